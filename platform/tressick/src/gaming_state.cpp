/*
 * Reads and replaces small text files that hold one fact per session and account. A query walks
 * the session table, builds the file name, reads the text through ReadOwnedText and parses it;
 * whatever is missing, foreign or malformed ends as off or 0. A change goes through
 * WriteOwnedText, which completes a temporary file and renames it into place, so a reader finds
 * the old text or the new one. Nothing is kept between calls.
 */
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
  // Negative means no open descriptor, and the destructor then does nothing. A copy would close
  // the same descriptor twice, so an Fd stays in the scope that opened it.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The dot keeps the two numbers apart: session 3 with uid 10 gives "3.10", session 31 with uid 0
// gives "31.0".
std::string StateFileName(uint32_t session, uid_t uid) {
  return std::to_string(session) + "." + std::to_string(uid);
}

// Takes off one newline at most, so "on\n" is true while "on\n\n" leaves "on\n" and is no state.
std::optional<bool> ParseState(const std::string& text) {
  std::string word = text;
  if (!word.empty() && word.back() == '\n') word.pop_back();
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

namespace {

// The text of a file of the folder that the account owns: none when it is missing, no regular
// file, another account's or longer than a state.
std::optional<std::string> ReadOwnedText(const std::string& name, uid_t uid) {
  Fd folder{win32::machine::OpenOwnedFolder(kFolder, kFolderMode)};
  if (folder.fd < 0) return std::nullopt;
  // Opened relative to the folder's descriptor, so it is a file of the very folder opened above.
  // O_NOFOLLOW refuses a link in the name's place, and O_NONBLOCK keeps a planted FIFO from
  // stalling the caller.
  Fd file{
      ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  // The checks look at the open descriptor and not at the name, so a file swapped in afterwards
  // cannot pass on another's result.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid ||
      st.st_size > static_cast<off_t>(kMaxStateBytes))
    return std::nullopt;
  char buffer[kMaxStateBytes] = {};
  // The read is bounded by the buffer even if the file has grown since the size check. An empty
  // file gives an empty text, which both parsers reject.
  const ssize_t got = ::pread(file.fd, buffer, sizeof buffer, 0);
  if (got < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(got));
}

// Declared early because the two public writers stand before its definition.
int WriteOwnedText(const std::string& name, uid_t uid, const std::string& text);

}  // namespace

bool IsOn(uint32_t session, uid_t uid) {
  std::optional<std::string> text = ReadOwnedText(StateFileName(session, uid), uid);
  return text && ParseState(*text).value_or(false);
}

std::string FullScreenFileName(uint32_t session, uid_t uid) {
  return StateFileName(session, uid) + ".fullscreen";
}

// "4242\n" gives 4242 and "off" gives 0. The text "0" gives none, so a cleared state has only one
// spelling.
std::optional<uint32_t> ParseFullScreenPid(const std::string& text) {
  std::string word = text;
  if (!word.empty() && word.back() == '\n') word.pop_back();
  if (word == "off") return 0;
  // The largest pid allowed, 2147483647, has 10 digits. The limit also keeps the sum below 10^10,
  // so the 64-bit value cannot overflow.
  if (word.empty() || word.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value == 0 || value > 0x7FFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(value);
}

uint32_t FullScreenPid(uint32_t session, uid_t uid) {
  std::optional<std::string> text = ReadOwnedText(FullScreenFileName(session, uid), uid);
  return text ? ParseFullScreenPid(*text).value_or(0) : 0;
}

uint32_t FullScreenPidInAnActiveSession() {
  // Session 0 is left out, and the account is tested before it is dereferenced. A session whose
  // pid is 0 does not end the search; the next one is tried.
  for (const win32::wts::Session& session : win32::wts::ReadSessions())
    if (session.id != 0 && session.state == WTSActive && session.uid)
      if (uint32_t pid = FullScreenPid(session.id, *session.uid)) return pid;
  return 0;
}

// Clearing writes "off" and does not remove the file; the digit 0 would not parse as a state.
int WriteFullScreenPid(uint32_t session, uid_t uid, uint32_t pid) {
  return WriteOwnedText(FullScreenFileName(session, uid), uid,
                        pid == 0 ? "off\n" : std::to_string(pid) + "\n");
}

bool IsOnInAnActiveSession() {
  for (const win32::wts::Session& session : win32::wts::ReadSessions())
    if (session.id != 0 && session.state == WTSActive && session.uid &&
        IsOn(session.id, *session.uid))
      return true;
  return false;
}

int WriteState(uint32_t session, uid_t uid, bool on) {
  return WriteOwnedText(StateFileName(session, uid), uid, on ? "on\n" : "off\n");
}

namespace {

// Returns 0 or an errno value. The steps run in a fixed order, write, change owner, flush, rename,
// and the first error skips the rest.
int WriteOwnedText(const std::string& name, uid_t uid, const std::string& text) {
  Fd folder{win32::machine::OpenOwnedFolder(kFolder, kFolderMode)};
  // EACCES stands in when errno is 0, so a failure is never returned as success.
  if (folder.fd < 0) return errno != 0 ? errno : EACCES;
  // A name of its own for the new text; the folder is shared, so a name taken is tried again.
  std::random_device random;
  std::string temporary;
  Fd file;
  // O_EXCL makes a taken name fail with EEXIST, which alone leads to another try, 16 in all; other
  // errors return at once.
  for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
    temporary = "." + name + "." + std::to_string(random());
    file.fd = ::openat(folder.fd, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0 && errno != EEXIST) return errno;
  }
  if (file.fd < 0) return EEXIST;
  int error = 0;
  // A short write counts as a failure too, and EIO covers the case where errno says nothing.
  if (::write(file.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    error = errno != 0 ? errno : EIO;
  // Root gives the file to the account before the rename, because a reader ignores a file with
  // another owner. The gid of -1 leaves the group as it is.
  if (error == 0 && ::geteuid() == 0 && ::fchown(file.fd, uid, static_cast<gid_t>(-1)) != 0)
    error = errno;
  // Flushed before the rename, so the name does not come to stand for a text that has not reached
  // the disk.
  if (error == 0 && ::fsync(file.fd) != 0) error = errno;
  if (error == 0) {
    // A file of that name that another account made is not this account's state: the sticky
    // folder refuses the replacement, and that is said loudly rather than taken for success.
    struct stat existing {};
    if (::fstatat(folder.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        existing.st_uid != uid && ::geteuid() != 0)
      error = EEXIST;
    else if (::renameat(folder.fd, temporary.c_str(), folder.fd, name.c_str()) != 0)
      error = errno == EPERM || errno == EACCES ? EEXIST : errno;
  }
  // After a successful rename the error is 0 and no temporary name is left; otherwise it is
  // removed here.
  if (error != 0) ::unlinkat(folder.fd, temporary.c_str(), 0);
  return error;
}

}  // namespace

}  // namespace tressick
