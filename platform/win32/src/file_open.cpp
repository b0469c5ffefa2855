// Opens of resolved paths that follow no link another account could plant. Below the drives no
// link is followed at all (openat2 with RESOLVE_NO_SYMLINKS and RESOLVE_BENEATH from the drive's
// folder, or a walk of O_NOFOLLOW opens where the kernel lacks openat2); outside the machine a
// link is followed only where it lies in a folder that nobody but root or the caller can change.
// Every open is non-blocking until the file's type is known, so a FIFO never holds a caller up.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>

#include "file_internal.h"
#include "win32/no_follow.h"

namespace win32::detail {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxLinks = 40;
std::atomic<bool> openat2Missing{false};

void CloseKeepingErrno(int fd) {
  int err = errno;
  if (fd >= 0) ::close(fd);
  errno = err;
}

std::deque<std::string> Components(const fs::path& relative) {
  std::deque<std::string> parts;
  for (const auto& part : relative) {
    std::string name = part.string();
    if (!name.empty() && name != "/" && name != ".") parts.push_back(std::move(name));
  }
  return parts;
}

// Opens `name` in the folder `dirFd` as the last component (with the caller's flags) or as a
// folder on the way; never follows a link at it.
int OpenComponent(int dirFd, const std::string& name, bool last, int flags, mode_t mode) {
  if (!last) return nofollow::OpenFolderEntry(dirFd, name.c_str());
  return nofollow::OpenEntry(dirFd, name.c_str(), flags, mode);
}

// The walk below a trusted folder that follows no link in any component and never climbs above
// the folder it starts from.
int WalkBeneath(int baseFd, const fs::path& relative, int flags, mode_t mode) {
  std::deque<std::string> parts = Components(relative);
  if (parts.empty()) return ::openat(baseFd, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC, mode);
  std::string leaf = std::move(parts.back());
  parts.pop_back();
  if (leaf == "..") {  // resolved paths hold none; refused rather than climbing
    errno = EXDEV;
    return -1;
  }
  fs::path folders;
  for (const auto& part : parts) folders /= part;
  int fd = nofollow::WalkFolders(baseFd, {}, folders);
  if (fd < 0) return -1;
  int opened = OpenComponent(fd, leaf, true, flags, mode);
  CloseKeepingErrno(fd);
  return opened;
}

int OpenBeneath(int baseFd, const fs::path& relative, int flags, mode_t mode) {
  if (!openat2Missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    std::string text = relative.empty() ? std::string(".") : relative.string();
    long fd = ::syscall(SYS_openat2, baseFd, text.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    openat2Missing = true;
  }
  return WalkBeneath(baseFd, relative, flags, mode);
}

// A folder whose links may be followed: nobody but its owner can change it, and the owner is
// root or the caller.
bool TrustedFolder(int dirFd) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

// The walk outside the machine: from "/", following links only in trusted folders.
int WalkOutside(const fs::path& path, int flags, mode_t mode) {
  std::deque<std::string> parts = Components(path.relative_path());
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parts.empty()) {
    int opened = ::openat(fd, ".", flags & ~(O_CREAT | O_EXCL), mode);
    CloseKeepingErrno(fd);
    return opened;
  }
  int links = 0;
  while (fd >= 0 && !parts.empty()) {
    std::string name = std::move(parts.front());
    parts.pop_front();
    if (name == "..") {
      int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      CloseKeepingErrno(fd);
      fd = up;
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = -1;
      if (TrustedFolder(fd) && ++links <= kMaxLinks)
        n = ::readlinkat(fd, name.c_str(), target, sizeof target - 1);
      if (n <= 0) {
        CloseKeepingErrno(fd);
        errno = ELOOP;
        return -1;
      }
      fs::path link(std::string(target, static_cast<size_t>(n)));
      std::deque<std::string> more = Components(link.is_absolute() ? link.relative_path() : link);
      parts.insert(parts.begin(), more.begin(), more.end());
      if (link.is_absolute()) {
        int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        CloseKeepingErrno(fd);
        fd = top;
      }
      if (parts.empty()) {  // a link to "/" or to the folder itself
        int opened = ::openat(fd, ".", flags & ~(O_CREAT | O_EXCL), mode);
        CloseKeepingErrno(fd);
        return opened;
      }
      continue;
    }
    int next = OpenComponent(fd, name, parts.empty(), flags, mode);
    CloseKeepingErrno(fd);
    fd = next;
  }
  return fd;
}

// The folder a resolved path starts from and the rest of it.
struct Start {
  fs::path base;
  fs::path relative;
};

std::optional<Start> StartOf(const ParsedPath& parsed, const fs::path& posix) {
  if (parsed.unix) return Start{"/", posix.relative_path()};
  auto drive = DriveRoot(parsed);
  if (!drive) {
    errno = ENOENT;
    return std::nullopt;
  }
  return Start{*drive, posix.lexically_relative(*drive)};
}

}  // namespace

int OpenResolved(const ParsedPath& parsed, const fs::path& posix, int flags, mode_t mode) {
  auto start = StartOf(parsed, posix);
  if (!start) return -1;
  flags |= O_CLOEXEC | O_NOCTTY;
  const bool pathOnly = (flags & O_PATH) != 0;
  if (pathOnly)
    flags &= O_PATH | O_DIRECTORY | O_CLOEXEC;
  else
    flags |= O_NONBLOCK;
  int fd;
  if (parsed.unix) {
    fd = WalkOutside(posix, flags, mode);
  } else {
    int base = ::open(start->base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return -1;
    fd = OpenBeneath(base, start->relative, flags, mode);
    CloseKeepingErrno(base);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  // Files of the drives are files and folders; outside the machine devices are taken too.
  bool accepted = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
                  (parsed.unix && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)));
  if (!accepted) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  if (!pathOnly) {
    int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

int OpenResolvedParent(const ParsedPath& parsed, const fs::path& posix, std::string* name) {
  if (!posix.has_filename() || (!parsed.unix && parsed.IsRoot())) {
    errno = EINVAL;
    return -1;
  }
  *name = posix.filename().string();
  ParsedPath parent = parsed;
  if (!parent.components.empty()) parent.components.pop_back();
  return OpenResolved(parent, posix.parent_path(), O_PATH | O_DIRECTORY);
}

bool StatResolved(const ParsedPath& parsed, const fs::path& posix, struct stat* st) {
  int fd = OpenResolved(parsed, posix, O_PATH);
  if (fd < 0) return false;
  bool ok = ::fstat(fd, st) == 0;
  CloseKeepingErrno(fd);
  return ok;
}

int OpenFolderBeneath(const fs::path& base, const fs::path& folder) {
  fs::path relative = folder.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") {
    errno = EXDEV;
    return -1;
  }
  int baseFd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) return -1;
  int fd = OpenBeneath(baseFd, relative, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  CloseKeepingErrno(baseFd);
  return fd;
}

DWORD ErrorForResolved(int err, const fs::path& posix) {
  // A link refused, or a path that would leave its drive.
  if (err == ELOOP || err == EXDEV || err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
  if (err == ENOENT || err == ENOTDIR) return NotFoundError(posix);
  return Win32ErrorFromErrno(err);
}

}  // namespace win32::detail
