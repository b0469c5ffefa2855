/*
 * Opens files and folders relative to an open folder descriptor while refusing to follow a
 * symbolic link in the opened name. WalkFolders goes down one component at a time through
 * OpenFolderEntry, letting the caller's hooks check a step before and after its open. Results are
 * descriptors the caller must close; failures are -1 with errno kept across the cleanup.
 */
#include "win32/no_follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace win32::nofollow {
namespace {

void CloseKeepingErrno(int fd) {
  int err = errno;
  if (fd >= 0) ::close(fd);
  errno = err;
}

}  // namespace

int OpenEntry(int folderFd, const char* name, int flags, mode_t mode) {
  const bool pathOnly = (flags & O_PATH) != 0;
  const bool keepNonBlocking = (flags & O_NONBLOCK) != 0;
  int open = flags | O_NOFOLLOW | O_CLOEXEC;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; it is cleared again below
  // unless the caller asked for it.
  if (!pathOnly) open |= O_NOCTTY | O_NONBLOCK;
  int fd = ::openat(folderFd, name, open, mode);
  if (fd < 0) return -1;
  if (pathOnly) {
    // O_PATH with O_NOFOLLOW opens a link itself.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      errno = ELOOP;
      return -1;
    }
  } else if (!keepNonBlocking) {
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

int OpenFolderEntry(int folderFd, const char* name, bool readable) {
  return ::openat(folderFd, name,
                  (readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int WalkFolders(int baseFd, const std::filesystem::path& shown,
                const std::filesystem::path& relative, const WalkHooks& hooks) {
  // Works on a duplicate, so baseFd stays open for the caller and an empty relative path still
  // yields a descriptor of its own.
  int fd = ::fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
  std::filesystem::path path = shown;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string name = part.string();
    if (!name.empty() && name != "/" && name != ".") parts.push_back(std::move(name));
  }
  for (size_t i = 0; i < parts.size() && fd >= 0; ++i) {
    const std::string& name = parts[i];
    if (name == "..") {  // resolved paths hold none; refused rather than climbing
      CloseKeepingErrno(fd);
      errno = EXDEV;
      return -1;
    }
    path /= name;
    WalkStep step{fd, name, path, i + 1 == parts.size()};
    if (hooks.before && !hooks.before(step)) {
      CloseKeepingErrno(fd);
      return -1;
    }
    int next = OpenFolderEntry(fd, name.c_str(), hooks.readable);
    // The parent descriptor is closed only after this hook has run, so the hook can still use both
    // folders.
    if (next >= 0 && hooks.after) {
      struct stat st {};
      if (::fstat(next, &st) != 0 || !hooks.after(step, next, st)) {
        CloseKeepingErrno(next);
        next = -1;
      }
    }
    CloseKeepingErrno(fd);
    fd = next;
  }
  return fd;
}

}  // namespace win32::nofollow
