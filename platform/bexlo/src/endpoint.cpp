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
#include "win32/debug.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/trusted_folder.h"
#include "win32/wts.h"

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

// A socket address for a leaf of an opened folder: /proc/self/fd/<n>/<leaf> reaches exactly that
// folder whatever happens to the path that led there, and keeps sun_path short.
bool SetAddress(sockaddr_un* addr, int folderFd, const std::string& leaf) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  int n = std::snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", folderFd,
                        leaf.c_str());
  return n > 0 && static_cast<size_t>(n) < sizeof addr->sun_path;
}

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

std::vector<std::string> LeadingScopeNamespaces(int scope, uint32_t senderSession,
                                                std::string_view name) {
  std::vector<std::string> out;
  switch (scope) {
    case BEXLO_SCOPE_MACHINE:
      out.push_back(SessionNamespace(0));
      if (senderSession != 0) out.push_back(SessionNamespace(senderSession));
      break;
    case BEXLO_SCOPE_SERVICES:
      out.push_back(SessionNamespace(0));
      break;
    case BEXLO_SCOPE_USER_SESSION:
      // A sender in session 0 looks in every user session first, which takes a listing.
      if (senderSession != 0) out.push_back(SessionNamespace(senderSession));
      break;
    case BEXLO_SCOPE_CALLBACK:
      out.push_back(kCallbackNamespace);
      if (!CallbackNameOwner(name)) out.push_back(SessionNamespace(senderSession));
      break;
    default:
      break;
  }
  return out;
}

std::vector<std::string> ScopeNamespaces(int scope, uint32_t senderSession, std::string_view name) {
  std::vector<std::string> out = LeadingScopeNamespaces(scope, senderSession, name);
  if (scope == BEXLO_SCOPE_CALLBACK && CallbackNameOwner(name)) return out;
  switch (scope) {
    case BEXLO_SCOPE_USER_SESSION:
      if (senderSession == 0) {
        for (uint32_t s : ExistingSessions())
          if (s != 0) out.push_back(SessionNamespace(s));
        out.push_back(SessionNamespace(0));
      }
      break;
    case BEXLO_SCOPE_CALLBACK:
      for (uint32_t s : ExistingSessions())
        if (s != senderSession) out.push_back(SessionNamespace(s));
      break;
    default:
      break;
  }
  return out;
}

fs::path MachineRoot() { return win32::machine::Root(); }

fs::path NamespaceFolder(const std::string& ns) { return MachineRoot() / "bexlo" / ns; }

void DebugLine(const std::string& text) { OutputDebugStringA(("Bexlo: " + text).c_str()); }

namespace {

constexpr const char* kSessionPrefix = "session-";

// Who may own a folder, and what mode it must have.
struct FolderRule {
  uid_t owner = 0;                 // the owner a new folder gets
  std::optional<uid_t> alsoOwner;  // another owner that is accepted (a session's user)
  mode_t mode = 0755;              // the mode a new folder gets
};

uid_t MachineOwner() {
  struct stat st {};
  return ::stat(MachineRoot().c_str(), &st) == 0 ? st.st_uid : 0;
}

bool Trusted(const struct stat& st, const FolderRule& rule) {
  if (!S_ISDIR(st.st_mode)) return false;
  bool ownerOk =
      st.st_uid == 0 || st.st_uid == rule.owner || (rule.alsoOwner && st.st_uid == *rule.alsoOwner);
  // Writable by others only with the sticky bit, and only where the rule makes it so.
  bool othersWrite = (st.st_mode & 0022) != 0;
  bool modeOk = !othersWrite || ((rule.mode & 0022) != 0 && (st.st_mode & S_ISVTX) != 0);
  return ownerOk && modeOk;
}

std::optional<FolderRule> RuleFor(const std::string& ns) {
  FolderRule rule;
  rule.owner = MachineOwner();
  if (ns == kCallbackNamespace) {
    rule.mode = 01777;
    return rule;
  }
  unsigned long session = 0;
  char tail = 0;
  if (std::sscanf(ns.c_str(), "session-%lu%c", &session, &tail) != 1 || session > 0xFFFFFFFFul ||
      ns != SessionNamespace(static_cast<uint32_t>(session)))
    return std::nullopt;
  if (session != 0) {
    // A user session's namespace belongs to the account logged on to it; without one, only to
    // the machine's administrators.
    if (auto found = win32::wts::FindSession(static_cast<DWORD>(session)); found && found->uid) {
      rule.alsoOwner = *found->uid;
      if (*found->uid != 0) rule.owner = *found->uid;
    }
  }
  return rule;
}

std::string Describe(const struct stat& st) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "owner uid %u, mode %04o%s", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777),
                S_ISDIR(st.st_mode) ? "" : ", not a folder");
  return buf;
}

// Opens (and, with `create`, makes or takes back) the folder `leaf` of `parentFd` under `rule`.
// 0, 3 missing, 5 refused.
int OpenFolder(int parentFd, const fs::path& path, const std::string& leaf, const FolderRule& rule,
               bool create, NamespaceDir* out) {
  const bool root = ::geteuid() == 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd fd(::openat(parentFd, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && Trusted(st, rule)) {
      out->fd = std::move(fd);
      out->owner = st.st_uid;
      return 0;
    }
    bool missing = !fd.valid() && errno == ENOENT;
    if (!missing && !fd.valid() && ::fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      missing = errno == ENOENT;
    if (!missing) {
      // Something else holds the folder's place: a link, a file, or a folder of the wrong owner
      // or mode. Nobody uses it; root takes the place back, putting the folder as it must be in
      // its place in one step (the old one is moved aside for its owner to remove).
      if (!root) {
        DebugLine("refused " + path.native() + ": " + Describe(st));
        return BEXLO_ACCESS_DENIED;
      }
      std::string aside;
      UniqueFd made(win32::trusted::ReplaceFolder(parentFd, leaf, rule.mode, rule.owner, &aside));
      if (!made.valid()) {
        DebugLine("refused " + path.native() + ": " + Describe(st) + "; cannot move it aside");
        return BEXLO_ACCESS_DENIED;
      }
      DebugLine("took back " + path.native() + " (" + Describe(st) + "), moved aside as " + aside);
      continue;  // opened and checked again
    }
    if (!create) return BEXLO_NO_SUCH_SERVER;
    const uid_t me = ::geteuid();
    if (!root && me != rule.owner && !(rule.alsoOwner && me == *rule.alsoOwner))
      return BEXLO_ACCESS_DENIED;
    // Made with no access for anyone else, then given its owner and mode, so no other account
    // can act in it before it is what it must be.
    if (::mkdirat(parentFd, leaf.c_str(), root ? 0 : 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno == EACCES || errno == EPERM || errno == EROFS ? BEXLO_ACCESS_DENIED
                                                                 : BEXLO_NO_SUCH_SERVER;
    }
    UniqueFd made(
        ::openat(parentFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid()) return BEXLO_ACCESS_DENIED;
    if (root && ::fchown(made.get(), rule.owner, static_cast<gid_t>(-1)) != 0)
      return BEXLO_ACCESS_DENIED;
    if (::fchmod(made.get(), rule.mode) != 0) return BEXLO_ACCESS_DENIED;
  }
  return BEXLO_ACCESS_DENIED;
}

// The opened <root>/bexlo.
int OpenBase(bool create, NamespaceDir* out) {
  fs::path root = MachineRoot();
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return BEXLO_NO_SUCH_SERVER;
  FolderRule rule;
  rule.owner = MachineOwner();
  rule.mode = 01777;  // any account may make its own session's folder here
  return OpenFolder(rootFd.get(), root / "bexlo", "bexlo", rule, create, out);
}

}  // namespace

int OpenNamespace(const std::string& ns, bool create, NamespaceDir* out) {
  auto rule = RuleFor(ns);
  if (!rule) return BEXLO_NO_SUCH_SERVER;
  NamespaceDir base;
  if (int r = OpenBase(create, &base); r != 0) return r;
  return OpenFolder(base.fd.get(), NamespaceFolder(ns), ns, *rule, create, out);
}

std::vector<uint32_t> ExistingSessions() {
  std::vector<uint32_t> sessions;
  NamespaceDir base;
  if (OpenBase(false, &base) != 0) return sessions;
  int listFd = ::openat(base.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return sessions;
  }
  while (dirent* e = ::readdir(dir)) {
    unsigned long value = 0;
    char tail = 0;
    if (std::strncmp(e->d_name, kSessionPrefix, std::strlen(kSessionPrefix)) == 0 &&
        std::sscanf(e->d_name, "session-%lu%c", &value, &tail) == 1 && value <= 0xFFFFFFFFul &&
        std::string(e->d_name) == SessionNamespace(static_cast<uint32_t>(value)))
      sessions.push_back(static_cast<uint32_t>(value));
  }
  ::closedir(dir);
  std::sort(sessions.begin(), sessions.end());
  return sessions;
}

namespace {

// Opens the lock file of an endpoint without following links, creating it when missing. Only a
// regular file is used (O_NONBLOCK: nothing planted there can block the open).
int OpenLockFile(int folderFd, const std::string& leaf) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(folderFd, leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(folderFd, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd >= 0) ::fchmod(fd, 0644);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

bool SameFile(int fd, int folderFd, const std::string& leaf) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::fstatat(folderFd, leaf.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

bool LockHeldElsewhere(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Whether a live server holds the name `leaf` of an opened folder (its lock file is locked).
bool NameHeld(int folderFd, const std::string& leaf) {
  UniqueFd lock(
      ::openat(folderFd, (leaf + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  return lock.valid() && ::fstat(lock.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         LockHeldElsewhere(lock.get());
}

// Connects to the socket `leaf` of an opened folder; 0, 3 none there, 5, 4, else an error.
int ConnectIn(int folderFd, const std::string& leaf, const Deadline& deadline, UniqueFd* out,
              ServerPeer* peer) {
  struct stat st {};
  // connect() would follow a link: only a socket itself is a server's endpoint.
  if (::fstatat(folderFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
    return BEXLO_NO_SUCH_SERVER;
  sockaddr_un addr{};
  if (!SetAddress(&addr, folderFd, leaf)) return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return ErrnoResult(errno);
  int pause = 1;
  for (;;) {
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return BEXLO_NO_SUCH_SERVER;
    if (err == EACCES || err == EPERM) return BEXLO_ACCESS_DENIED;
    if (err != EAGAIN) return ErrnoResult(err);
    // The server's queue is full: try again until the deadline.
    if (deadline.Passed()) return BEXLO_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    pause = std::min(pause * 2, 20);
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return ErrnoResult(errno);
  if (peer != nullptr) *peer = ServerPeer{cred.pid, cred.uid};
  *out = std::move(sock);
  return 0;
}

}  // namespace

std::string CallbackName(uint32_t counter, uint32_t random) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "bexlo-%x-%x-%x-%08x", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(::geteuid()), counter, random);
  return buf;
}

std::optional<CallbackOwner> CallbackNameOwner(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::nullopt;
  std::string text(name);
  unsigned pid = 0, uid = 0, counter = 0, random = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "bexlo-%x-%x-%x-%x%n", &pid, &uid, &counter, &random, &used) != 4 ||
      static_cast<size_t>(used) != text.size() || pid == 0 || pid > 0x7FFFFFFFu)
    return std::nullopt;
  return CallbackOwner{static_cast<pid_t>(pid), static_cast<uid_t>(uid)};
}

int Registration::Register(const std::string& ns, const std::string& name, int backlog,
                           UniqueFd* listenFd) {
  Release();
  NamespaceDir folder;
  if (int r = OpenNamespace(ns, true, &folder); r != 0)
    return r == BEXLO_NO_SUCH_SERVER ? BEXLO_ACCESS_DENIED : r;
  const int dir = folder.fd.get();
  std::string leaf = EndpointLeaf(name);
  std::string lockLeaf = leaf + ".lock";

  // The lock is held for the server's life and the kernel drops it when the process dies, so
  // holding it proves that whatever socket file is left there belongs to a dead server.
  UniqueFd lock;
  for (int attempt = 0;; ++attempt) {
    lock.Reset(OpenLockFile(dir, lockLeaf));
    if (!lock.valid())
      return errno == EACCES || errno == EPERM ? BEXLO_ACCESS_DENIED : ErrnoResult(errno);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(lock.get(), F_OFD_SETLK, &fl) != 0) {
      if (errno != EAGAIN && errno != EACCES) return ErrnoResult(errno);
      // A live server holds the name. One of another account is not ours to share or replace:
      // say so where an administrator looks, and fail with a result of its own.
      UniqueFd probe;
      ServerPeer holder;
      if (ConnectIn(dir, leaf, Deadline::AfterMs(0), &probe, &holder) == 0 &&
          holder.uid != ::geteuid()) {
        DebugLine("channel '" + name + "' in " + ns + " is held by uid " +
                  std::to_string(holder.uid) + " (process " + std::to_string(holder.pid) + ")");
        return static_cast<int>(ERROR_ACCESS_DENIED);
      }
      return static_cast<int>(ERROR_ALREADY_EXISTS);
    }
    if (SameFile(lock.get(), dir, lockLeaf)) break;
    // The file was replaced while we took the lock (a server released the name); take the new one.
    if (attempt > 8) return static_cast<int>(ERROR_BUSY);
  }

  // Bind under a temporary name, make it reachable for every account, listen, and only then
  // move it into place, so that a socket at the endpoint's path always accepts connections and
  // a stale one is replaced in one step.
  char temp[64];
  std::snprintf(temp, sizeof temp, ".t%d-%llu", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(g_tempCounter.fetch_add(1)));
  sockaddr_un addr{};
  if (!SetAddress(&addr, dir, temp)) return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return ErrnoResult(errno);
  ::unlinkat(dir, temp, 0);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return ErrnoResult(errno);
  int result = 0;
  struct stat st {};
  if (::fstatat(dir, temp, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      ::fchmodat(dir, temp, 0666, 0) != 0 || ::listen(sock.get(), backlog) != 0) {
    result = ErrnoResult(errno);
  } else if (::renameat(dir, temp, dir, leaf.c_str()) != 0) {
    result = (errno == EACCES || errno == EPERM) ? BEXLO_ACCESS_DENIED : ErrnoResult(errno);
  }
  if (result != 0) {
    ::unlinkat(dir, temp, 0);
    return result;
  }
  socketIno_ = st.st_ino;
  socketDev_ = st.st_dev;
  folder_ = std::move(folder.fd);
  leaf_ = leaf;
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
  if (::fstatat(folder_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_ino == socketIno_ && st.st_dev == socketDev_)
    ::unlinkat(folder_.get(), leaf_.c_str(), 0);
}

void Registration::Release() {
  Unpublish();
  if (lockFd_.valid()) {
    std::string lockLeaf = leaf_ + ".lock";
    if (SameFile(lockFd_.get(), folder_.get(), lockLeaf))
      ::unlinkat(folder_.get(), lockLeaf.c_str(), 0);
    lockFd_.Reset();
  }
  folder_.Reset();
}

bool IsRegistered(const std::string& ns, const std::string& name) {
  if (ns == kCallbackNamespace && !CallbackNameOwner(name)) return false;
  NamespaceDir folder;
  if (OpenNamespace(ns, false, &folder) != 0) return false;
  std::string leaf = EndpointLeaf(name);
  if (!NameHeld(folder.fd.get(), leaf)) return false;
  struct stat st {};
  return ::fstatat(folder.fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(st.st_mode);
}

int ConnectEndpoint(const std::string& ns, const std::string& name, const Deadline& deadline,
                    UniqueFd* out, ServerPeer* peer) {
  // The callback namespace holds only names the library chose.
  if (ns == kCallbackNamespace && !CallbackNameOwner(name)) return BEXLO_NO_SUCH_SERVER;
  NamespaceDir folder;
  if (OpenNamespace(ns, false, &folder) != 0) return BEXLO_NO_SUCH_SERVER;
  ServerPeer listener;
  UniqueFd sock;
  const std::string leaf = EndpointLeaf(name);
  for (int pause = 1;; pause = std::min(pause * 2, 20)) {
    int r = ConnectIn(folder.fd.get(), leaf, deadline, &sock, &listener);
    if (r == 0) break;
    // A server that has just taken the name holds its lock while it moves its socket into place
    // over the one a dead server left, and refuses connections until then: wait for it, within
    // the sender's time.
    if (r != BEXLO_NO_SUCH_SERVER || deadline.Passed() || !NameHeld(folder.fd.get(), leaf))
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  // Who listens must be allowed to serve this namespace: whatever else got a socket there is
  // not the server the sender asked for.
  bool allowed = false;
  if (ns == kCallbackNamespace) {
    // The process the name was chosen by, under the account it had then: a process that took
    // over a gone subscriber's process id under another account is not that subscriber.
    auto owner = CallbackNameOwner(name);
    allowed = owner && owner->pid == listener.pid && owner->uid == listener.uid;
  } else {
    allowed = listener.uid == folder.owner || listener.uid == MachineOwner() ||
              win32::identity::IsAdministratorUid(listener.uid);
  }
  if (!allowed) {
    DebugLine("refused the server of '" + name + "' in " + ns + ": uid " +
              std::to_string(listener.uid) + ", process " + std::to_string(listener.pid));
    return BEXLO_ACCESS_DENIED;
  }
  if (peer != nullptr) *peer = listener;
  *out = std::move(sock);
  return 0;
}

std::optional<pid_t> ListenerPid(const std::string& ns, const std::string& name) {
  UniqueFd sock;
  ServerPeer peer;
  if (ConnectEndpoint(ns, name, Deadline::AfterMs(0), &sock, &peer) != 0) return std::nullopt;
  return peer.pid;
}

}  // namespace bexlo
