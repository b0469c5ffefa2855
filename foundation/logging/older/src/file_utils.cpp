// File-system operations of the older generation's log files.
#include <cstdarg>

#include "norv/logging/file_system.h"
#include "norv/logging/older/file_access.h"
#include "win32/debug.h"
#include "win32/file.h"
#include "win32/format.h"

namespace NorvTolmLogging {

void detail::DebugMessage(const char16_t* format, ...) {
  char16_t text[1024];
  va_list args;
  va_start(args, format);
  int n = _vsnwprintf_s(text, sizeof(text) / sizeof(text[0]), _TRUNCATE, format, args);
  va_end(args);
  // A cut message is still worth showing; an unformattable one is empty.
  if (n < 0 && text[0] == 0) return;
  OutputDebugStringW(text);
}

bool FileUtilsWin32::FileExists(const char16_t* name) {
  return name != nullptr && FileSystem::Path().FileExists(name);
}

// Both generations rename and delete log files in their checked folders directly (a lock
// another account holds on a file it may read never stops a rotation), falling back to the
// stand-in's functions and, for a delete, to the deletion at the next restart.
bool FileUtilsWin32::FileDelete(const char16_t* name) {
  if (name == nullptr) return false;
  FileSystem::Path path;
  path.DeleteFile(name);
  return !path.FileExists(name);
}

bool FileUtilsWin32::FileRename(const char16_t* from, const char16_t* to) {
  if (from == nullptr || to == nullptr) return false;
  if (FileSystem::Path().MoveFile(from, to)) return true;
  DWORD error = GetLastError();
  detail::DebugMessage(
      u"norv_tolm_log!FileUtilsWin32::FileRename(): MoveFileEx '%s' -> '%s' failed with Win32 "
      u"error: %lu\n",
      from, to, error);
  return false;
}

bool FileUtilsWin32::DirectoryCreate(const char16_t* path, SECURITY_ATTRIBUTES* security) {
  if (path == nullptr || path[0] == 0) return false;
  // Every missing folder along the path with the same security, through the checked walk that
  // follows no link and takes no other account's folder; a folder another writer (of the other
  // generation) made meanwhile is taken as it is.
  return FileSystem::Path().CreateDirectoryTree(path, security);
}

bool FileUtilsWin32::DirectoryExists(const char16_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace NorvTolmLogging
