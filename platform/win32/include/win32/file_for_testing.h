// Test-only failure injection for the file calls, for failures a healthy Linux machine does not
// produce (a full disk, a failing flush). Sharing refusals need no injection: they are real.
// Process-local. Thread-safe.
#pragma once

#include <string_view>

#include "win32/base.h"

namespace win32::testing_hooks {

enum class FileOperation {
  kOpen,             // CreateFileW
  kRead,             // ReadFile
  kWrite,            // WriteFile
  kFlush,            // FlushFileBuffers
  kMove,             // MoveFileExW, MoveFileW (the source's path)
  kCopy,             // CopyFileW (the source's path)
  kDelete,           // DeleteFileW
  kCreateDirectory,  // CreateDirectoryW
  kRemoveDirectory,  // RemoveDirectoryW
  kGetAttributes,    // GetFileAttributesW, GetFileAttributesExW
};

// From now on the operation on that path (compared as a full Windows path, without regard to
// case) fails with the error. For read, write and flush the path is the one the handle was
// opened with. A later injection for the same path and operation replaces the earlier one.
void InjectFileFailureForTesting(std::u16string_view windowsPath, FileOperation operation,
                                 DWORD error);
void ClearFileFailuresForTesting();

// The error injected for the operation on that path, or 0: for code that reaches a file through
// its own descriptor instead of the file calls.
DWORD InjectedFileFailureForTesting(std::u16string_view windowsPath, FileOperation operation);

}  // namespace win32::testing_hooks
