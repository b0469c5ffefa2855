// Privileges of access tokens, the thread tokens that ImpersonateSelf makes, and the restart of
// the computer that a holder of "SeShutdownPrivilege" may ask for (ExitWindowsEx).
//
// The machine's privileges: "SeShutdownPrivilege" is held by the administrators and by every
// account that <root>/machine/accounts does not name in a "shutdown_denied=" line (a login name
// or a uid, one account a line); "SeChangeNotifyPrivilege" by everyone; the others of the table
// below by the administrators alone. A token's privileges start disabled; AdjustTokenPrivileges
// enables or disables the held ones. The process token's states are shared by every handle of
// the process; a thread token (ImpersonateSelf) has states of its own until RevertToSelf.
//
// ExitWindowsEx with EWX_REBOOT, from a caller whose effective token (the thread's when it
// impersonates, else the process's) holds "SeShutdownPrivilege" enabled, records the request
// (account, session, reason) in <root>/machine/restarts, asks a running service manager to shut
// the services down and starts a new boot as `machine restart` does. A caller other than root
// hands the request to the service manager, which checks the account's right itself (the caller's
// enabled state is the caller's own concern); without a running manager such a caller gets
// RPC_S_SERVER_UNAVAILABLE. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win32/base.h"

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr DWORD ERROR_CANT_OPEN_ANONYMOUS = 1347;

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation
};

inline constexpr char16_t SE_SHUTDOWN_NAME[] = u"SeShutdownPrivilege";

// The calling thread's token (thread: GetCurrentThread()); ERROR_NO_TOKEN when the thread does
// not impersonate, ERROR_INVALID_HANDLE for another thread. Close it with CloseHandle.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);
// Gives the calling thread a token of the process's identity with privileges of its own.
// ERROR_CANT_OPEN_ANONYMOUS for SecurityAnonymous.
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
// Ends the calling thread's impersonation (also when there is none).
BOOL RevertToSelf();
// The LUID of a privilege name (case-insensitive); ERROR_NO_SUCH_PRIVILEGE for an unknown one.
// Only the local system (null or empty system name) is known.
BOOL LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, PLUID luid);
// Enables or disables the listed privileges (or, with disableAll, every one). TRUE also when some
// were not held: last error ERROR_NOT_ALL_ASSIGNED then, else ERROR_SUCCESS. previousState (may
// be null) gets the earlier states of the privileges changed; ERROR_INSUFFICIENT_BUFFER with
// *returnLength the size needed when bufferLength is too small (nothing is changed then).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, const TOKEN_PRIVILEGES* newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           DWORD* returnLength);

constexpr UINT EWX_LOGOFF = 0x00000000;
constexpr UINT EWX_SHUTDOWN = 0x00000001;
constexpr UINT EWX_REBOOT = 0x00000002;
constexpr UINT EWX_FORCE = 0x00000004;
constexpr UINT EWX_POWEROFF = 0x00000008;
constexpr UINT EWX_FORCEIFHUNG = 0x00000010;

// EWX_REBOOT (with or without the force flags) only: ERROR_NOT_SUPPORTED for the other actions.
// ERROR_PRIVILEGE_NOT_HELD without "SeShutdownPrivilege" enabled in the effective token.
BOOL ExitWindowsEx(UINT flags, DWORD reason);

namespace win32::privilege {

// Whether the account holds the privilege (by name, case-insensitive).
bool AccountHolds(uid_t uid, std::u16string_view privilege);

// One restart request as <root>/machine/restarts keeps it (one line each, tab-separated).
struct RestartRecord {
  std::string account;  // the account name
  DWORD session = 0;    // the session it was asked from
  DWORD reason = 0;     // the shutdown reason code
  uint64_t boot = 0;    // the boot generation it ended
};
std::vector<RestartRecord> ListRestarts();
// Records the request and restarts the machine as root does (the service manager calls it after
// its services shut down when the request came through it). False when it cannot be recorded.
bool RecordRestart(uid_t uid, DWORD session, DWORD reason);

}  // namespace win32::privilege
