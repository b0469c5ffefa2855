#include "endpoint.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bexlo/bexlo.h"
#include "win32/base.h"
#include "win32/machine.h"

namespace bexlo {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxLeafLength = 96;
constexpr size_t kLeafPrefixLength = 64;

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool IsPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

void MakeFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 01777) == 0) ::chmod(path.c_str(), 01777);
}

// A socket address for a path. sun_path holds 107 bytes; a longer path is reached through an
// open descriptor of its folder (/proc/self/fd/<n>/<leaf>), which stays open as long as this.
class SocketAddress {
 public:
  bool Set(const fs::path& path) {
    const std::string& s = path.native();
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    if (s.size() < sizeof addr_.sun_path) {
      std::memcpy(addr_.sun_path, s.data(), s.size());
    } else {
      folder_.Reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder_.valid()) return false;
      std::string leaf = path.filename().native();
      int n = std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "/proc/self/fd/%d/%s",
                            folder_.get(), leaf.c_str());
      if (n < 0 || static_cast<size_t>(n) >= sizeof addr_.sun_path) return false;
    }
    return true;
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  UniqueFd folder_;
};

int ErrnoResult(int err) { return static_cast<int>(Win32ErrorFromErrno(err)); }

std::atomic<uint64_t> g_tempCounter{0};

}  // namespace

bool IsValidName(std::string_view name) {
  return !name.empty() && name.size() <= BEXLO_MAX_NAME_LENGTH;
}

std::string EndpointLeaf(std::string_view name) {
  std::string leaf;
  leaf.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (IsPlain(c) && !(i == 0 && c == '.')) {
      leaf.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      leaf += buf;
    }
  }
  if (leaf.size() > kMaxLeafLength) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
    leaf = leaf.substr(0, kLeafPrefixLength) + hash;
  }
  return leaf;
}

std::string SessionNamespace(uint32_t session) { return "session-" + std::to_string(session); }

std::vector<std::string> ScopeNamespaces(int scope, uint32_t senderSession) {
  std::vector<std::string> out;
  switch (scope) {
    case 0:
      out.push_back(SessionNamespace(0));
      if (senderSession != 0) out.push_back(SessionNamespace(senderSession));
      break;
    case 1:
      out.push_back(SessionNamespace(0));
      break;
    case 2:
      if (senderSession != 0) {
        out.push_back(SessionNamespace(senderSession));
      } else {
        for (uint32_t s : ExistingSessions())
          if (s != 0) out.push_back(SessionNamespace(s));
        out.push_back(SessionNamespace(0));
      }
      break;
    case 3:
      out.push_back(kCallbackNamespace);
      out.push_back(SessionNamespace(senderSession));
      for (uint32_t s : ExistingSessions())
        if (s != senderSession) out.push_back(SessionNamespace(s));
      break;
    default:
      break;
  }
  return out;
}

fs::path MachineRoot() { return win32::machine::Root(); }

fs::path NamespaceFolder(const std::string& ns, bool create) {
  fs::path base = MachineRoot() / "bexlo";
  fs::path folder = base / ns;
  if (create) {
    MakeFolder(base);
    MakeFolder(folder);
  }
  return folder;
}

std::vector<uint32_t> ExistingSessions() {
  std::vector<uint32_t> sessions;
  fs::path base = MachineRoot() / "bexlo";
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return sessions;
  while (dirent* e = ::readdir(dir)) {
    unsigned long value = 0;
    char tail = 0;
    if (std::sscanf(e->d_name, "session-%lu%c", &value, &tail) == 1 && value <= 0xFFFFFFFFul &&
        std::string(e->d_name) == SessionNamespace(static_cast<uint32_t>(value)))
      sessions.push_back(static_cast<uint32_t>(value));
  }
  ::closedir(dir);
  std::sort(sessions.begin(), sessions.end());
  return sessions;
}

namespace {

// Opens the lock file of an endpoint without following links, creating it when missing.
int OpenLockFile(const fs::path& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0644);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EAGAIN;
  return -1;
}

bool SameFile(int fd, const fs::path& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

bool LockHeldElsewhere(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

int Registration::Register(const std::string& ns, const std::string& name, int backlog,
                           UniqueFd* listenFd) {
  Release();
  fs::path folder = NamespaceFolder(ns, true);
  std::string leaf = EndpointLeaf(name);
  fs::path lockPath = folder / (leaf + ".lock");
  fs::path socketPath = folder / leaf;

  // The lock is held for the server's life and the kernel drops it when the process dies, so
  // holding it proves that whatever socket file is left there belongs to a dead server.
  UniqueFd lock;
  for (int attempt = 0;; ++attempt) {
    lock.Reset(OpenLockFile(lockPath));
    if (!lock.valid()) return errno == EACCES || errno == EPERM ? 5 : ErrnoResult(errno);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(lock.get(), F_OFD_SETLK, &fl) != 0) {
      if (errno == EAGAIN || errno == EACCES) return static_cast<int>(ERROR_ALREADY_EXISTS);
      return ErrnoResult(errno);
    }
    if (SameFile(lock.get(), lockPath)) break;
    // The file was replaced while we took the lock (a server released the name); take the new one.
    if (attempt > 8) return static_cast<int>(ERROR_BUSY);
  }

  // Bind under a temporary name, make it reachable for every account, listen, and only then
  // move it into place, so that a socket at the endpoint's path always accepts connections and
  // a stale one is replaced in one step.
  char temp[64];
  std::snprintf(temp, sizeof temp, ".t%d-%llu", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(g_tempCounter.fetch_add(1)));
  fs::path tempPath = folder / temp;
  SocketAddress addr;
  if (!addr.Set(tempPath)) return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return ErrnoResult(errno);
  ::unlink(tempPath.c_str());
  if (::bind(sock.get(), addr.get(), addr.size()) != 0) return ErrnoResult(errno);
  int result = 0;
  if (::chmod(tempPath.c_str(), 0666) != 0 || ::listen(sock.get(), backlog) != 0) {
    result = ErrnoResult(errno);
  } else if (::rename(tempPath.c_str(), socketPath.c_str()) != 0) {
    result = (errno == EACCES || errno == EPERM) ? 5 : ErrnoResult(errno);
  }
  if (result != 0) {
    ::unlink(tempPath.c_str());
    return result;
  }
  struct stat st {};
  ::lstat(socketPath.c_str(), &st);
  socketIno_ = st.st_ino;
  socketDev_ = st.st_dev;
  socketPath_ = socketPath;
  lockPath_ = lockPath;
  lockFd_ = std::move(lock);
  published_ = true;
  *listenFd = std::move(sock);
  return 0;
}

void Registration::Unpublish() {
  if (!published_) return;
  published_ = false;
  // Only our own socket: while we hold the lock nobody else can have put one there, but a
  // careless removal of the folder's contents must not make us delete a stranger's file.
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_ino == socketIno_ && st.st_dev == socketDev_)
    ::unlink(socketPath_.c_str());
}

void Registration::Release() {
  Unpublish();
  if (lockFd_.valid()) {
    if (SameFile(lockFd_.get(), lockPath_)) ::unlink(lockPath_.c_str());
    lockFd_.Reset();
  }
}

bool IsRegistered(const std::string& ns, const std::string& name) {
  fs::path folder = NamespaceFolder(ns, false);
  std::string leaf = EndpointLeaf(name);
  UniqueFd lock(::open((folder / (leaf + ".lock")).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid() || !LockHeldElsewhere(lock.get())) return false;
  struct stat st {};
  return ::lstat((folder / leaf).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int ConnectEndpoint(const std::string& ns, const std::string& name, const Deadline& deadline,
                    UniqueFd* out) {
  fs::path path = NamespaceFolder(ns, false) / EndpointLeaf(name);
  SocketAddress addr;
  if (!addr.Set(path)) return errno == ENOENT ? 3 : static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return ErrnoResult(errno);
  int pause = 1;
  for (;;) {
    if (::connect(sock.get(), addr.get(), addr.size()) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return 3;
    if (err == EACCES || err == EPERM) return 5;
    if (err != EAGAIN) return ErrnoResult(err);
    // The server's queue is full: try again until the deadline.
    if (deadline.Passed()) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    pause = std::min(pause * 2, 20);
  }
  *out = std::move(sock);
  return 0;
}

std::optional<pid_t> ListenerPid(const std::string& ns, const std::string& name) {
  UniqueFd sock;
  if (ConnectEndpoint(ns, name, Deadline::AfterMs(0), &sock) != 0) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.pid;
}

}  // namespace bexlo
