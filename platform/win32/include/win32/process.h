// Processes: CreateProcessW and CreateProcessAsUserW start Linux programs (fork and exec) with a
// Windows command line split by the C runtime's rules into the program's arguments, the creation
// flags, an environment block and a current folder; a process started with a user's token really
// runs as that account (uid, its groups) and in the token's session (TOLM_SESSION_ID in its
// environment). Process handles are waitable kernel objects (signalled when the process ends).
// OpenProcess, GetExitCodeProcess, TerminateProcess and a process snapshot
// (CreateToolhelp32Snapshot) complete the set. Thread-safe.
//
// Program names: a Windows path maps through win32/path.h; "X.exe" runs the file X when no file
// X.exe exists (deliverables keep their names without extension), and a snapshot shows a program
// file without extension as "X.exe". Handles other than standard handles are not inherited.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"
#include "win32/thread.h"

// Creation flags.
constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD DEBUG_ONLY_THIS_PROCESS = 0x00000002;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

// Process access rights.
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
constexpr DWORD PROCESS_VM_OPERATION = 0x0008;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_VM_WRITE = 0x0020;
constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
constexpr DWORD PROCESS_CREATE_PROCESS = 0x0080;
constexpr DWORD PROCESS_SET_QUOTA = 0x0100;
constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_SUSPEND_RESUME = 0x0800;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts a program. applicationName (may be null: the first token of commandLine, found in the
// caller's folder, the current folder, C:\Windows\System32 and C:\Windows; never a longer guess
// at an unquoted path with spaces) names the file; commandLine (may be null: the quoted
// application name) gives the arguments. environment: null for the caller's environment, else a
// block of "NAME=VALUE" strings (UTF-16 with CREATE_UNICODE_ENVIRONMENT, else code page 1252);
// TOLM_ROOT, the session and the current folder are always set by the machine. currentDirectory:
// null for the caller's. With inheritHandles and STARTF_USESTDHANDLES the file handles given
// become the program's standard input, output and error; DETACHED_PROCESS and CREATE_NO_WINDOW
// give it none (the null device). Errors: ERROR_FILE_NOT_FOUND (no program), ERROR_ACCESS_DENIED
// (not executable, a folder), ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (bad current folder),
// ERROR_INVALID_PARAMETER (null startup or process information, unknown or contradictory flags,
// CREATE_SUSPENDED and the debug flags, which this machine does not offer, a malformed
// environment block), ERROR_INVALID_HANDLE (bad standard handles).
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// As CreateProcessW, as the token's account in the token's session (tokens of WTSQueryUserToken
// or OpenProcessToken). Starting another account's program, or one in another session, needs a
// caller running as SYSTEM: ERROR_PRIVILEGE_NOT_HELD otherwise. ERROR_INVALID_HANDLE for a
// handle that is not a token.
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);

// A handle of a running process (or of a child of this process that ended and was not yet
// forgotten). ERROR_INVALID_PARAMETER for a process id that names no process; ERROR_ACCESS_DENIED
// when rights beyond querying and waiting (PROCESS_QUERY_*, SYNCHRONIZE) are asked for a process
// of another account by a caller other than SYSTEM.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// STILL_ACTIVE while the process runs; then its exit code: the code it ended with, the code
// TerminateProcess gave, 0xC0000005 for a crash on a bad address (SIGSEGV, SIGBUS), 0xC000001D
// (SIGILL), 0xC0000094 (SIGFPE), 3 (SIGABRT), 0xC000013A (SIGINT), 1 for any other signal.
// Only this process's children have an exit code to read: for another process that ended,
// FALSE with ERROR_NOT_SUPPORTED.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Ends the process (SIGKILL); its exit code becomes exitCode for this process's readers.
// ERROR_ACCESS_DENIED for a process the caller may not end (another account's, unless SYSTEM).
// The current-process pseudo-handle ends the caller.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);

// Process snapshots.
constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

// TH32CS_SNAPPROCESS only (ERROR_INVALID_PARAMETER otherwise); returns INVALID_HANDLE_VALUE on
// failure. Entries are in process-id order; close with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must be sizeof(PROCESSENTRY32W); FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

namespace win32::process {

// A command line split as the C runtime splits it for main: the program name up to the next
// space outside quotes (no escapes), then arguments where 2n backslashes before a quote give n
// backslashes and toggle quoting, 2n+1 give n and a literal quote, and "" inside quotes is one
// literal quote.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);
// One argument quoted so that SplitCommandLine gives it back unchanged.
std::u16string QuoteArgument(std::u16string_view argument);

// The POSIX file that runs for a program's Windows path, or nothing (last error set).
std::optional<std::filesystem::path> ProgramFile(std::u16string_view windowsPath);

}  // namespace win32::process
