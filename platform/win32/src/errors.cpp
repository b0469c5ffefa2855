/*
 * Keeps the last error code of each thread and turns error codes into text. Win32ErrorFromErrno
 * translates errno values into the same codes but does not store them; its caller passes the
 * result to SetLastError if it should be seen. FormatMessageW gets a text from FindMessage, which
 * searches two fixed tables, adds the line ending and delivers it in the caller's buffer or in a
 * new block. Such a block belongs to the caller and goes back through LocalFree.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/base.h"
#include "win32/service.h"
#include "win32/wts.h"

namespace {
// One per thread, so a failure elsewhere cannot replace the code a thread is about to read.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// One table row. The texts are string literals, so FindMessage can return the pointer without
// anyone having to free it.
struct Message {
  DWORD code;
  // Must be plain ASCII, because FormatMessageW widens it char by char, and carries no line
  // ending, because that is added there.
  const char* text;
};

// The system texts of the errors the product's code reports or logs.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The specified program is not a valid application."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_ELEVATION_REQUIRED, "The requested operation requires elevation."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist."},
    {ERROR_BADKEY, "Configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_KEY_DELETED,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Cannot create a stable subkey under a volatile parent key."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_INVALID_SERVICE_ACCOUNT,
     "The account name is invalid or does not exist, or the password is invalid for the account "
     "name specified."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_LOGON_FAILED, "The service did not start due to a logon failure."},
    {ERROR_SERVICE_NOT_IN_EXE,
     "The executable program that this service is configured to run in does not implement the "
     "service."},
    {ERROR_SHUTDOWN_IN_PROGRESS, "A system shutdown is in progress."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_INVALID_LEVEL, "The system call level is not correct."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_REGISTRY_CORRUPT, "The registry is corrupted."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_INVALID_SID, "The security ID structure is invalid."},
    {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
};

// The texts of the COM results that callers report with the system's message.
constexpr Message kComMessages[] = {
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80010106u, "Cannot change thread mode after it is set."},
    {0x800401F0u, "CoInitialize has not been called."},
    {0x80040154u, "Class not registered"},
    {0x80041315u, "The Task Scheduler service is not running."},
    {0x8004130Au, "The Task Scheduler service is not connected."},
};

// Tries the code as a system error, then as a COM result, and last as a system error wrapped in a
// result. The first match wins; null means that no table has a text.
const char* FindMessage(DWORD code) {
  for (const auto& m : kMessages)
    if (m.code == code) return m.text;
  for (const auto& m : kComMessages)
    if (m.code == code) return m.text;
  // A system error carried as a result keeps the error's text.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    // For 0x80070005 the upper half matches and the lower half is 5, ERROR_ACCESS_DENIED, so the
    // text is "Access is denied." Only the system table is searched for the lower half.
    DWORD error = code & 0xFFFFu;
    for (const auto& m : kMessages)
      if (m.code == error) return m.text;
  }
  return nullptr;
}

}  // namespace

// Reading does not reset the code, so it can be read repeatedly until the thread sets another.
DWORD GetLastError() { return t_lastError; }
// Also accepts ERROR_SUCCESS, which lets a caller clear the code before a call whose return value
// alone does not show failure.
void SetLastError(DWORD code) { t_lastError = code; }

// Depends only on its argument, so errno should be read right after the failing call, before
// another call changes it. Several errno values share one result, so the mapping cannot be
// reversed.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    // POSIX also reports ENOENT when a folder along the path is missing, so that case gives
    // ERROR_FILE_NOT_FOUND too; ERROR_PATH_NOT_FOUND comes only from ENOTDIR.
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    // Gives ERROR_ALREADY_EXISTS and not ERROR_FILE_EXISTS, so callers must compare with the
    // former.
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    // Windows likewise denies access when a directory is opened as if it were a file.
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBUSY:
      return ERROR_BUSY;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    // rename and link fail this way when the two paths lie on different file systems.
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    // A non-blocking lock request fails with EAGAIN when another holder has the lock, hence the
    // lock error.
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    case ELOOP:
      return ERROR_BAD_PATHNAME;
    // Unlisted values still give a nonzero code, so a failure is not mistaken for success.
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Returns the number of characters without the terminator, or 0 with the reason in the last error.
// Source, language and insert arguments are ignored, so the texts are the tables' English ones,
// with nothing substituted.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     void*) {
  // Only system messages are served. The buffer is needed in both modes, since it receives either
  // the text or the address of the allocated block.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = FindMessage(messageId);
  // An unknown code fails before the buffer is written, so the caller must check for 0 before
  // using it.
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // System messages end with CR LF unless the caller caps the line width.
  std::u16string message(text, text + std::strlen(text));
  // "Access is denied." has 17 characters and becomes 19 here. Any width bits merely suppress the
  // ending; the text is not wrapped to that width.
  if ((flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0) message += u"\r\n";
  // In this mode buffer is really the address of the caller's pointer, passed under the type of a
  // text buffer.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    DWORD chars = static_cast<DWORD>(message.size()) + 1;
    // Here size is a minimum: 19 characters need 20 with the terminator, but a size of 64
    // allocates 64.
    if (chars < size) chars = size;
    // calloc matches the free in LocalFree, and its zero fill supplies the terminator that copy
    // does not write.
    auto* out = static_cast<char16_t*>(std::calloc(chars, sizeof(char16_t)));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    message.copy(out, message.size());
    *reinterpret_cast<char16_t**>(buffer) = out;
    return static_cast<DWORD>(message.size());
  }
  // The terminator must fit as well: a 19-character message fails with size 19 and fits with 20.
  // On failure nothing is written, so no cut-off text is delivered.
  if (message.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  message.copy(buffer, message.size());
  // copy writes only the characters, so the terminator is set separately.
  buffer[message.size()] = 0;
  return static_cast<DWORD>(message.size());
}

// Takes blocks from the C allocator, such as those FormatMessageW allocates. free ignores null,
// and the null result signals success. A BSTR must go to SysFreeString instead, since its pointer
// is not the start of its block.
HANDLE LocalFree(HANDLE mem) {
  std::free(mem);
  return nullptr;
}
