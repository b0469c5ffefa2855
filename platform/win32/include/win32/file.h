// Files, folders and the process environment as the Windows interfaces give them, over the
// machine's drives (paths map through win32/path.h). File handles are kernel objects of the
// process's handle table, closed with CloseHandle. Share modes are enforced between all handles
// of all processes: a handle records its access and sharing with open-file-description locks on
// the file, which the kernel drops when the holder closes or dies, and CreateFileW, MoveFileExW
// and DeleteFileW refuse what an existing handle does not share. No call follows a symbolic link
// below the drives (ERROR_ACCESS_DENIED), or one outside the machine in a folder that another
// account can change, and no open waits on a FIFO. Thread-safe.
#pragma once

#include "win32/base.h"
#include "win32/path.h"
#include "win32/time.h"

// Declared by whichever part of the stand-in defines it; the file calls accept only null.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_ADD_FILE = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
constexpr DWORD FILE_READ_EA = 0x0008;
constexpr DWORD FILE_WRITE_EA = 0x0010;
constexpr DWORD FILE_EXECUTE = 0x0020;
constexpr DWORD FILE_TRAVERSE = 0x0020;
constexpr DWORD FILE_DELETE_CHILD = 0x0040;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;
constexpr DWORD FILE_GENERIC_READ = 0x00120089;
constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;
constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0;

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes and flags.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// File pointer moves.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// File types.
constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

// MoveFileExW flags.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x00000004;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
using LPWIN32_FILE_ATTRIBUTE_DATA = WIN32_FILE_ATTRIBUTE_DATA*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };

// Files. CreateFileW returns INVALID_HANDLE_VALUE on failure: ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS (CREATE_NEW), ERROR_SHARING_VIOLATION,
// ERROR_ACCESS_DENIED (also for a folder without FILE_FLAG_BACKUP_SEMANTICS and for writing a
// read-only file), ERROR_INVALID_PARAMETER (bad disposition, share or flag bits),
// ERROR_INVALID_NAME. On success with CREATE_ALWAYS or OPEN_ALWAYS the last error is
// ERROR_ALREADY_EXISTS when the file existed, else 0. A FILE_APPEND_DATA handle without
// FILE_WRITE_DATA appends every write atomically. FILE_FLAG_DELETE_ON_CLOSE deletes the file when
// this handle closes (when its name still names it). Security attributes with a descriptor give a
// file that this call creates (and a folder of CreateDirectoryW) that access list, kept with the
// file and mapped onto its owner, group and mode (win32/sddl.h); a malformed one gives
// ERROR_INVALID_SECURITY_DESCR. Handles are never inherited by started programs.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// ReadFile at end of file: TRUE with 0 bytes read. The overlapped argument must be null.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer,
                      DWORD moveMethod);
// Returns the low part of the new position, or INVALID_SET_FILE_POINTER with the last error set
// (the last error is 0 when the low part is genuinely 0xFFFFFFFF).
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
BOOL FlushFileBuffers(HANDLE file);
DWORD GetFileType(HANDLE file);
BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime,
                 LPFILETIME lastWriteTime);
// The creation time cannot be set on Linux and is ignored.
BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);

// Names. MoveFileExW without MOVEFILE_REPLACE_EXISTING fails with ERROR_ALREADY_EXISTS when the
// target exists; a source that a handle holds without FILE_SHARE_DELETE gives
// ERROR_SHARING_VIOLATION, such a target ERROR_ACCESS_DENIED. MOVEFILE_DELAY_UNTIL_REBOOT (new name
// null: delete) records the rename for the next start of the machine; it needs the right to write
// the machine's state (root) and otherwise fails with ERROR_ACCESS_DENIED.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
// Fails with ERROR_FILE_EXISTS when failIfExists and the target exists.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
BOOL DeleteFileW(LPCWSTR fileName);
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
BOOL RemoveDirectoryW(LPCWSTR pathName);

// Folder listing: "*" and "?" wildcards in the last component, matched without regard to case
// ("*.*" matches every name). A folder other than a drive root also lists "." and "..".
// FindFirstFileW returns INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches;
// FindNextFileW gives FALSE with ERROR_NO_MORE_FILES at the end.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findFileData);
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findFileData);
BOOL FindClose(HANDLE findFile);

// Attributes: FILE_ATTRIBUTE_DIRECTORY from the file type, FILE_ATTRIBUTE_READONLY from the
// mode (no write bit set), HIDDEN, SYSTEM, ARCHIVE, TEMPORARY and NOT_CONTENT_INDEXED kept in an
// extended attribute where the file system allows (a regular file without one reports ARCHIVE).
DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel,
                          LPVOID fileInformation);
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD fileAttributes);

// Path queries. All follow the Windows size protocol: on success the length without the
// terminating NUL; when the buffer is too small the size needed including it (nothing is
// written); 0 on failure.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
// The full path with each existing component spelled as on disk; ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when the path does not exist.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength);
// TMP, then TEMP, then USERPROFILE, then C:\Windows; always ends in a backslash; by default
// "C:\Windows\Temp" and a backslash.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// "<path>\<up to 3 prefix characters><hex>.TMP"; with unique 0 a new empty file is created and
// its number chosen; returns the number used, 0 on failure. The buffer must hold MAX_PATH.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
// Changes the current directory of this process only (the POSIX working directory is not
// touched); ERROR_DIRECTORY when the path is not a folder.
BOOL SetCurrentDirectoryW(LPCWSTR pathName);
// "C:\Windows\System32", "C:\Windows", "C:\Windows\SysWOW64" (sizes as above).
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size);

// Environment: the process environment (names compared without regard to case) over Windows
// defaults for the variables a Windows process always has (SystemRoot, windir, SystemDrive,
// ProgramData, ALLUSERSPROFILE, ProgramFiles, ProgramFiles(x86), ProgramW6432,
// CommonProgramFiles, CommonProgramFiles(x86), PUBLIC, TEMP, TMP, USERNAME, USERPROFILE, APPDATA,
// LOCALAPPDATA, COMPUTERNAME, OS, PATHEXT). USERPROFILE is
// C:\Windows\System32\config\systemprofile for root and C:\Users\<login> for other users.
// ExpandEnvironmentStringsW returns the size needed including the NUL (writing only when it
// fits); unknown variables are left as written.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
// 0 with ERROR_ENVVAR_NOT_FOUND when unset.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable (including a default). The change is seen by child processes.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);

namespace win32 {

// The POSIX descriptor behind a file handle of CreateFileW, owned by the handle (do not close
// it); -1 with ERROR_INVALID_HANDLE for anything else. For parts of the stand-in that must hand
// a file to the kernel (standard handles of a started process, memory mapping).
int FileDescriptorForHandle(HANDLE file);

}  // namespace win32
