#include "gaming_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "win32/machine.h"
#include "win32/wts.h"

namespace tressick {
namespace {

// Closes a descriptor at the end of the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string StateFileName(uint32_t session, uid_t uid) {
  return std::to_string(session) + "." + std::to_string(uid);
}

std::optional<bool> ParseState(const std::string& text) {
  std::string word = text;
  if (!word.empty() && word.back() == '\n') word.pop_back();
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

bool IsOn(uint32_t session, uid_t uid) {
  Fd folder{win32::machine::OpenOwnedFolder(kFolder, kFolderMode)};
  if (folder.fd < 0) return false;
  Fd file{::openat(folder.fd, StateFileName(session, uid).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return false;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
      st.st_size > static_cast<off_t>(kMaxStateBytes))
    return false;
  char buffer[kMaxStateBytes] = {};
  const ssize_t got = ::pread(file.fd, buffer, sizeof buffer, 0);
  if (got < 0) return false;
  return ParseState(std::string(buffer, static_cast<size_t>(got))).value_or(false);
}

bool IsOnInAnActiveSession() {
  for (const win32::wts::Session& session : win32::wts::ReadSessions())
    if (session.id != 0 && session.state == WTSActive && session.uid &&
        IsOn(session.id, *session.uid))
      return true;
  return false;
}

int WriteState(uint32_t session, uid_t uid, bool on) {
  Fd folder{win32::machine::OpenOwnedFolder(kFolder, kFolderMode)};
  if (folder.fd < 0) return errno != 0 ? errno : EACCES;
  // A name of its own for the new text; the folder is shared, so a name taken is tried again.
  std::random_device random;
  std::string temporary;
  Fd file;
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    temporary = "." + StateFileName(session, uid) + "." + std::to_string(random());
    file.fd = ::openat(folder.fd, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0 && errno != EEXIST) return errno;
  }
  if (file.fd < 0) return EEXIST;
  const std::string text = on ? "on\n" : "off\n";
  int error = 0;
  if (::write(file.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    error = errno != 0 ? errno : EIO;
  if (error == 0 && ::geteuid() == 0 && ::fchown(file.fd, uid, static_cast<gid_t>(-1)) != 0)
    error = errno;
  if (error == 0 && ::fsync(file.fd) != 0) error = errno;
  if (error == 0) {
    const std::string name = StateFileName(session, uid);
    // A file of that name that another account made is not this account's state: the sticky
    // folder refuses the replacement, and that is said loudly rather than taken for success.
    struct stat existing {};
    if (::fstatat(folder.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        existing.st_uid != uid && ::geteuid() != 0)
      error = EEXIST;
    else if (::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0)
      error = errno == EPERM || errno == EACCES ? EEXIST : errno;
  }
  if (error != 0) ::unlinkat(folder.fd, temporary.c_str(), 0);
  return error;
}

}  // namespace tressick
