// Terminal Services sessions: the machine's session table (session 0 for services and the user
// sessions, each with its state and logged-on account), read by WTSEnumerateSessionsW,
// WTSQuerySessionInformationW and WTSGetActiveConsoleSessionId, and WTSQueryUserToken, which gives
// the service running as SYSTEM a token of a session's user. The table is a text file of the
// machine root (machine/sessions), changed by the `wts` tool and the win32::wts functions below;
// only SYSTEM (root) may change it. Thread-safe; every call reads the table afresh, so changes
// made by other processes are seen at once.
//
// Table format, one session per line, fields separated by one tab:
//   <id> <state> <uid or -> <station name>
// state is one of Active Connected ConnectQuery Shadow Disconnected Idle Listen Reset Down Init;
// '#' starts a comment line. Without a table file the machine has session 0 ("Services",
// Disconnected) and session 1 ("Console", Connected, nobody logged on).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "win32/base.h"

inline HANDLE const WTS_CURRENT_SERVER_HANDLE = nullptr;
constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFF;
constexpr DWORD WTS_NO_SESSION = 0xFFFFFFFF;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

enum WTS_CONNECTSTATE_CLASS {
  WTSActive = 0,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit,
};

enum WTS_INFO_CLASS {
  WTSInitialProgram = 0,
  WTSApplicationName,
  WTSWorkingDirectory,
  WTSOEMId,
  WTSSessionId,
  WTSUserName,
  WTSWinStationName,
  WTSDomainName,
  WTSConnectState,
  WTSClientBuildNumber,
  WTSClientName,
  WTSClientDirectory,
  WTSClientProductId,
  WTSClientHardwareId,
  WTSClientAddress,
  WTSClientDisplay,
  WTSClientProtocolType,
  WTSIdleTime,
  WTSLogonTime,
  WTSIncomingBytes,
  WTSOutgoingBytes,
  WTSIncomingFrames,
  WTSOutgoingFrames,
  WTSClientInfo,
  WTSSessionInfo,
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;

// The sessions of the table in id order, in one block freed with WTSFreeMemory. server must be
// WTS_CURRENT_SERVER_HANDLE, reserved 0 and version 1 (else ERROR_INVALID_PARAMETER).
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           PWTS_SESSION_INFOW* sessionInfo, DWORD* count);
// Text classes (WTSUserName, WTSDomainName, WTSWinStationName, WTSInitialProgram, ...) give a
// UTF-16 string ("" when there is none, such as the user of a session nobody is logged on to);
// WTSSessionId and WTSConnectState a DWORD / WTS_CONNECTSTATE_CLASS; WTSClientProtocolType a
// USHORT (0, the console). *bytes counts the block including any NUL; free it with WTSFreeMemory.
// ERROR_FILE_NOT_FOUND for a session that does not exist, ERROR_NOT_SUPPORTED for other classes.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                 LPWSTR* buffer, DWORD* bytes);
void WTSFreeMemory(PVOID memory);
// The session attached to the console ("Console" station), or 0xFFFFFFFF when there is none.
DWORD WTSGetActiveConsoleSessionId();
// A primary token of the user logged on to the session, for CreateProcessAsUserW,
// LoadUserProfileW and CreateEnvironmentBlock (close it with CloseHandle). Only a caller running
// as SYSTEM may ask: ERROR_PRIVILEGE_NOT_HELD otherwise; ERROR_FILE_NOT_FOUND for an unknown
// session, ERROR_NO_TOKEN when nobody is logged on to it, ERROR_INVALID_PARAMETER for a null
// out-pointer.
BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token);

namespace win32::wts {

struct Session {
  DWORD id = 0;
  WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
  std::optional<uid_t> uid;  // the logged-on account
  std::u16string station;    // "Services", "Console", "RDP-Tcp#3", ...
};

// The table as it stands, in id order (the default sessions when there is no table file).
std::vector<Session> ReadSessions();
// The table file's text: one session a line ("id<TAB>state<TAB>uid or -[<TAB>station]"), blank
// lines and '#' comments skipped; malformed lines and repeated ids are left out, at most
// kMaxSessions are read, in id order.
std::vector<Session> ParseSessionTable(std::istream& in);
std::optional<Session> FindSession(DWORD id);

// Changes, each under the table's lock; they return ERROR_SUCCESS or a Windows error:
// ERROR_ACCESS_DENIED when the caller is not SYSTEM, ERROR_FILE_NOT_FOUND for an unknown session,
// ERROR_INVALID_PARAMETER for bad arguments, ERROR_NOT_ENOUGH_QUOTA past kMaxSessions.
constexpr size_t kMaxSessions = 256;
// Logs the account on to a session: the given one (created when missing, or taken over when
// nobody is logged on to it) or, with sessionId null, the console session when it is free, else a
// new session numbered after the highest. The session becomes Active. *assigned gets its id.
// From a logon on (this or any change of the table that puts an account in a session), the
// session's names are that account's: what other accounts left for the session (named objects,
// gaming-mode states) or under the names of the account's event log is taken away first.
DWORD Logon(uid_t uid, std::optional<DWORD> sessionId, DWORD* assigned);
// Ends the user's logon: the console session stays, Connected and without a user; any other
// session is removed. Session 0 cannot be logged off.
DWORD Logoff(DWORD sessionId);
// Sets a session's state (Disconnected, Active, ...); creates it when missing (with station).
DWORD SetState(DWORD sessionId, WTS_CONNECTSTATE_CLASS state, const std::u16string& station = u"");
// Locks or unlocks the desktop of a session with a user: records WTS_SESSION_LOCK or
// WTS_SESSION_UNLOCK (service.h) among the session events, which the session's programs follow.
// ERROR_FILE_NOT_FOUND for a session without a user; only SYSTEM may.
DWORD SetLocked(DWORD sessionId, bool locked);
// Writes a whole table (tests seed sessions with it).
DWORD WriteSessions(const std::vector<Session>& sessions);

// Session changes as the service host hears them (the codes of WM_WTSSESSION_CHANGE /
// SERVICE_CONTROL_SESSIONCHANGE). Every change of the table records the changes it makes, in
// machine/session-events (the newest kMaxSessionEvents are kept), so that a service manager can
// deliver them as session-change controls.
constexpr DWORD WTS_CONSOLE_CONNECT = 0x1;
constexpr DWORD WTS_CONSOLE_DISCONNECT = 0x2;
constexpr DWORD WTS_REMOTE_CONNECT = 0x3;
constexpr DWORD WTS_REMOTE_DISCONNECT = 0x4;
constexpr DWORD WTS_SESSION_LOGON = 0x5;
constexpr DWORD WTS_SESSION_LOGOFF = 0x6;
constexpr size_t kMaxSessionEvents = 256;
struct SessionEvent {
  uint64_t sequence = 0;  // grows by one per event, machine-wide
  DWORD code = 0;
  DWORD sessionId = 0;
  bool operator==(const SessionEvent&) const = default;
};
// The recorded events after the given sequence number (0: all that are kept), oldest first.
std::vector<SessionEvent> SessionEventsSince(uint64_t sequence);
// The event record's text: "sequence<TAB>code<TAB>session" a line; other lines are left out.
std::vector<SessionEvent> ParseSessionEvents(std::istream& in);

// The table's file and state names, for the tool.
std::string StateName(WTS_CONNECTSTATE_CLASS state);
std::optional<WTS_CONNECTSTATE_CLASS> StateFromName(std::string_view name);

// The account and session of a token handle that WTSQueryUserToken or OpenProcessToken gave;
// false with ERROR_INVALID_HANDLE for any other handle.
bool TokenAccount(HANDLE token, uid_t* uid, DWORD* sessionId);
// A primary token of an account in a session, as WTSQueryUserToken makes them (for the stand-in's
// own tools and tests; no check of the caller).
HANDLE CreateSessionToken(uid_t uid, DWORD sessionId);

}  // namespace win32::wts
