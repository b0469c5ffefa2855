#include "restart_atom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/machine.h"
#include "win32/no_follow.h"
#include "win32/wts.h"

namespace garrow {
namespace {

constexpr const char16_t* kFunction = u"RestartAtom::FindOrAdd";
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kMaxMarkerBytes = 64;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::u16string Utf16(const std::string& text) { return NorvString::Utf8ToWide(text); }

void Refuse(const std::string& what, const char16_t* why) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Restart marker folder '%s' refused: %s", kFunction,
                     Utf16(what).c_str(), why);
}

// What a folder found at a name must be: a folder (never a link) of an accepted owner that no
// other account can empty (not writable by others, or sticky).
struct FolderRule {
  mode_t mode;        // the mode it is created with
  uid_t owner;        // the account that creates it
  bool rootAccepted;  // root's folder of the name is accepted too
};

bool Trusted(const struct stat& st, const FolderRule& rule) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != rule.owner && !(rule.rootAccepted && st.st_uid == 0)) return false;
  return (st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Moves an untrusted entry out of the way and removes it, without following any link inside it.
// Only root may do this to another account's entry.
bool TakeBack(int parentFd, const std::string& parentPath, const std::string& name) {
  std::string stale = "." + name + ".stale." + std::to_string(::getpid());
  if (::renameat(parentFd, name.c_str(), parentFd, stale.c_str()) != 0) return false;
  std::error_code error;
  std::filesystem::remove_all(std::filesystem::path(parentPath) / stale, error);
  return true;
}

// Opens (creating it when missing) the folder `name` below parentFd as the rule says. A wrong one
// is taken back when this process is root, else refused (-1, logged).
int OpenFolder(int parentFd, const std::string& parentPath, const std::string& name,
               const FolderRule& rule) {
  const std::string path = parentPath + "/" + name;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parentFd, name.c_str(), rule.mode) != 0 && errno != EEXIST) {
      Refuse(path, u"cannot be created");
      return -1;
    }
    int fd = win32::nofollow::OpenFolderEntry(parentFd, name.c_str(), /*readable=*/true);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && Trusted(st, rule)) {
      // mkdir applied the umask: a folder of this account gets its mode through the descriptor,
      // so no other entry can be changed by it.
      if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != rule.mode) ::fchmod(fd, rule.mode);
      return fd;
    }
    if (fd >= 0) ::close(fd);
    if (::geteuid() != 0) {
      Refuse(path, u"another account's, or open to others");
      return -1;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: Restart marker folder '%s' has the wrong owner or mode; taken back",
                       kFunction, Utf16(path).c_str());
    if (!TakeBack(parentFd, parentPath, name)) {
      Refuse(path, u"cannot be taken back");
      return -1;
    }
  }
  Refuse(path, u"cannot be made safe");
  return -1;
}

// The marker's text: the boot and the account logged on to the session, so that a new logon to a
// reused session number starts a new table, as a new window station would.
std::string MarkerText(uint32_t sessionId) {
  std::string user = "-";
  if (auto session = win32::wts::FindSession(sessionId); session && session->uid)
    user = std::to_string(*session->uid);
  return std::to_string(win32::machine::BootGeneration()) + " " + user + "\n";
}

std::string FileName(const std::u16string& name, uint32_t sessionId) {
  std::string file = std::to_string(sessionId) + "_" + NorvString::WideToUtf8(name);
  for (char& c : file)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return file;
}

}  // namespace

bool FindOrAddRestartAtom(const std::u16string& name, uint32_t sessionId) {
  const uid_t self = ::geteuid();
  const std::string root = win32::machine::Root().string();
  Fd rootFd(::open(root.c_str(), kDirectoryFlags));
  if (rootFd.get() < 0) {
    Refuse(root, u"the machine root cannot be opened");
    return false;
  }
  // The shared folder belongs to root; an account that came first makes its own, which root
  // takes back later.
  Fd tables(OpenFolder(rootFd.get(), root, "atoms", {01777, self, true}));
  if (tables.get() < 0) return false;
  const std::string tablesPath = root + "/atoms";
  Fd own(OpenFolder(tables.get(), tablesPath, std::to_string(self), {0700, self, false}));
  if (own.get() < 0) return false;

  const std::string file = FileName(name, sessionId);
  const std::string text = MarkerText(sessionId);
  Fd fd(win32::nofollow::OpenEntry(own.get(), file.c_str(), O_RDWR | O_CREAT | O_NONBLOCK, 0600));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self ||
      st.st_nlink != 1) {
    std::string path = tablesPath + "/" + std::to_string(self) + "/" + file;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Restart marker '%s' refused: not a file of this account", kFunction,
                       Utf16(path).c_str());
    return false;
  }
  char stored[kMaxMarkerBytes] = {};
  ssize_t got = ::pread(fd.get(), stored, sizeof(stored), 0);
  if (got > 0 && std::string(stored, static_cast<size_t>(got)) == text) return true;
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Restart marker '%s' cannot be written: %d",
                       kFunction, Utf16(file).c_str(), errno);
  }
  return false;
}

}  // namespace garrow
