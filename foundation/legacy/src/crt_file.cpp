/*
 * Answers Windows file-status calls by turning the path into a POSIX one and asking the system
 * through access and statx. Null arguments give EINVAL, a path that cannot be translated gives
 * ENOENT, and a failed system call leaves its own errno.
 */
#include "crt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win32/path.h"

namespace {
constexpr DWORD kErrorResourceTypeNotFound = 1813;
}

int _waccess(const char16_t* path, int mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto posix = win32::ToPosixPath(path);
  if (!posix) {
    errno = ENOENT;
    return -1;
  }
  // F_OK is 0, so mode 0 tests existence alone, while mode 6 becomes R_OK | W_OK.
  int posixMode = F_OK;
  if (mode & kAccessRead) posixMode |= R_OK;
  if (mode & kAccessWrite) posixMode |= W_OK;
  return access(posix->c_str(), posixMode) == 0 ? 0 : -1;
}

int _wstat64(const char16_t* path, struct _stat64* status) {
  if (path == nullptr || status == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto posix = win32::ToPosixPath(path);
  if (!posix) {
    errno = ENOENT;
    return -1;
  }
  struct statx info {};
  if (statx(AT_FDCWD, posix->c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) return -1;
  status->size = info.stx_size;
  status->lastWriteTime = info.stx_mtime.tv_sec;
  status->lastAccessTime = info.stx_atime.tv_sec;
  // Asking for the birth time does not guarantee it; stx_mask tells whether it was filled in.
  status->creationTime =
      (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_ctime.tv_sec;
  return 0;
}

namespace norv::legacy {
bool ReadFixedFileInfo(const char16_t* path, VS_FIXEDFILEINFO* info) {
  SetLastError(kErrorResourceTypeNotFound);
  return false;
}
}  // namespace norv::legacy
