/*
 * Turns a UTF-16 folder path into a POSIX one, opens or creates the folder, and reports a Win32
 * error code with a refusal text. Both Prepare functions go through Open with creation on and
 * close the descriptor themselves; a direct caller of Open owns the descriptor it gets.
 */
#include "norv/data_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win32/path.h"
#include "win32/trusted_folder.h"
#include "win32/utf.h"

namespace NorvDataFolder {

DWORD Open(const std::u16string& folder, mode_t mode, bool create, std::u16string* refusal,
           int* fd) {
  refusal->clear();
  *fd = -1;
  auto posix = win32::ToPosixPath(folder);
  if (!posix) {
    *refusal = u"not a path of this machine";
    return ERROR_BAD_PATHNAME;
  }
  win32::trusted::FolderOptions options;
  options.mode = mode;
  options.create = create;
  options.setAside = create;
  std::string why;
  *fd = win32::trusted::OpenTrustedFolder(*posix, options, &why);
  // The text is passed on here too, so the result code decides success, not an empty refusal.
  if (*fd >= 0) {
    *refusal = win32::Utf8ToUtf16(why);
    return ERROR_SUCCESS;
  }
  // Saved first, because the string work below may change errno.
  int err = errno;
  *refusal = win32::Utf8ToUtf16(why.empty() ? std::string(std::strerror(err)) : why);
  if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
  if (err == ENOENT) return ERROR_PATH_NOT_FOUND;
  return Win32ErrorFromErrno(err);
}

DWORD Prepare(const std::u16string& folder, mode_t mode, std::u16string* refusal) {
  int fd = -1;
  DWORD result = Open(folder, mode, true, refusal, &fd);
  if (fd >= 0) ::close(fd);
  return result;
}

DWORD PrepareWithFiles(const std::u16string& folder, mode_t mode, mode_t fileMode,
                       std::u16string* refusal, int* narrowed) {
  int fd = -1;
  DWORD result = Open(folder, mode, true, refusal, &fd);
  if (fd < 0) return result;
  int count = win32::trusted::NarrowFiles(fd, fileMode);
  // Written only when the folder opened; on failure the caller's value stays untouched.
  if (narrowed != nullptr) *narrowed = count;
  ::close(fd);
  return ERROR_SUCCESS;
}

}  // namespace NorvDataFolder
