// Service control: the client calls that open, query, start and control the services registered
// under HKLM\SYSTEM\CurrentControlSet\Services, the dispatcher calls a service process makes
// (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW, SetServiceStatus), and the
// service manager itself (win32::scm::RunManager, run by the `scm` tool). The manager listens on
// <root>/machine/scm.sock; querying is open to every account, starting and controlling needs an
// administrator (checked by the manager from the peer's credentials). A service process is one the
// manager started: it inherits a private channel to the manager, and the dispatcher fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in any other process. Thread-safe: every call may be
// made from any thread; the control handler runs on the thread inside StartServiceCtrlDispatcherW.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/file.h"  // GENERIC_READ, GENERIC_ALL, ...

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

constexpr DWORD ERROR_INVALID_LEVEL = 124;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_LOGON_FAILED = 1069;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_WIN32 = 0x00000030;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

// Start types (registry value "Start").
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;
constexpr DWORD SERVICE_CONTROL_TIMECHANGE = 16;

// Accepted controls.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x00000008;
constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x00000010;
constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x00000020;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x00000040;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x00000080;
constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x00000100;
constexpr DWORD SERVICE_ACCEPT_TIMECHANGE = 0x00000200;

// Access rights of the manager and of a service.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Session-change event types (the eventType of SERVICE_CONTROL_SESSIONCHANGE).
constexpr DWORD WTS_CONSOLE_CONNECT = 0x1;
constexpr DWORD WTS_CONSOLE_DISCONNECT = 0x2;
constexpr DWORD WTS_REMOTE_CONNECT = 0x3;
constexpr DWORD WTS_REMOTE_DISCONNECT = 0x4;
constexpr DWORD WTS_SESSION_LOGON = 0x5;
constexpr DWORD WTS_SESSION_LOGOFF = 0x6;
constexpr DWORD WTS_SESSION_LOCK = 0x7;
constexpr DWORD WTS_SESSION_UNLOCK = 0x8;
constexpr DWORD WTS_SESSION_REMOTE_CONTROL = 0x9;

// Power event types (the eventType of SERVICE_CONTROL_POWEREVENT).
constexpr DWORD PBT_APMSUSPEND = 0x0004;
constexpr DWORD PBT_APMRESUMESUSPEND = 0x0007;
constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0x000A;
constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x0012;
constexpr DWORD PBT_POWERSETTINGCHANGE = 0x8013;

// Recovery actions (registry value "FailureActions").
constexpr DWORD SC_ACTION_NONE = 0;
constexpr DWORD SC_ACTION_RESTART = 1;
constexpr DWORD SC_ACTION_REBOOT = 2;
constexpr DWORD SC_ACTION_RUN_COMMAND = 3;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

// The event data of SERVICE_CONTROL_SESSIONCHANGE.
struct WTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
};
using PWTSSESSION_NOTIFICATION = WTSSESSION_NOTIFICATION*;

// ControlServiceExW, level SERVICE_CONTROL_STATUS_REASON_INFO.
constexpr DWORD SERVICE_CONTROL_STATUS_REASON_INFO = 1;
struct SERVICE_CONTROL_STATUS_REASON_PARAMSW {
  DWORD dwReason;
  LPWSTR pszComment;
  SERVICE_STATUS_PROCESS ServiceStatus;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYW = SERVICE_TABLE_ENTRYW*;
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData,
                                        LPVOID context);

// --- Client calls -------------------------------------------------------------------------------

// machine must be null (this computer) and database null or "ServicesActive"
// (ERROR_INVALID_PARAMETER otherwise, ERROR_INVALID_NAME for another database). Access beyond
// reading (SC_MANAGER_CONNECT, ENUMERATE, QUERY_LOCK_STATUS, GENERIC_READ) needs an
// administrator: ERROR_ACCESS_DENIED. Works whether or not the manager runs.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST when no key of that name (case-insensitive) is registered,
// ERROR_INVALID_NAME for an empty name or one with '\' or '/', ERROR_ACCESS_DENIED for rights
// beyond querying and interrogating without an administrator.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);
// The service's status as the manager holds it; SERVICE_STOPPED when the manager does not run.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// Level SC_STATUS_PROCESS_INFO only (ERROR_INVALID_LEVEL); a buffer below
// sizeof(SERVICE_STATUS_PROCESS) gives ERROR_INSUFFICIENT_BUFFER with *bytesNeeded set.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                          DWORD bufferSize, LPDWORD bytesNeeded);
// Starts the service process and returns once its dispatcher has connected and ServiceMain runs
// (argv[0] of ServiceMain is the service name, then these arguments). Errors:
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_FILE_NOT_FOUND (no program),
// ERROR_SERVICE_LOGON_FAILED / ERROR_INVALID_SERVICE_ACCOUNT (account), ERROR_PROCESS_ABORTED
// (the process ended before it connected), ERROR_SERVICE_REQUEST_TIMEOUT, RPC_S_SERVER_UNAVAILABLE
// (no manager), ERROR_ACCESS_DENIED.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// Sends a control and fills status with the status afterwards. The control must be one the service
// accepts in its state (ERROR_INVALID_SERVICE_CONTROL; ERROR_SERVICE_CANNOT_ACCEPT_CTRL while
// start or stop is pending; ERROR_SERVICE_NOT_ACTIVE when stopped). Only STOP, PAUSE, CONTINUE,
// INTERROGATE, PARAMCHANGE, the NETBIND controls and user codes 128-255 may be sent by a client
// (ERROR_INVALID_PARAMETER for the others, which only the manager sends). A handler's error result
// becomes the call's error; ERROR_SERVICE_REQUEST_TIMEOUT when it does not answer within 30 s.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL ControlServiceExW(SC_HANDLE service, DWORD control, DWORD infoLevel, PVOID controlParams);

// --- Service process ----------------------------------------------------------------------------

// Connects to the manager that started this process, runs the table's first entry (an
// own-process service) on a new thread with the start arguments, delivers controls to the
// registered handler on this thread, and returns TRUE once the service has reported
// SERVICE_STOPPED. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started by the
// manager; ERROR_SERVICE_ALREADY_RUNNING on a second call; ERROR_INVALID_PARAMETER for an empty
// table.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);
// The status handle of the running service; null with ERROR_SERVICE_NOT_IN_EXE outside a
// dispatched service process, ERROR_INVALID_PARAMETER for a null handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context);
// Reports the service's status. ERROR_INVALID_HANDLE for an unknown handle, ERROR_INVALID_DATA for
// a state outside 1-7 or a service type other than an own or shared process.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status);

namespace win32::scm {

// Where the manager listens, and the status file it keeps for when it does not run.
std::filesystem::path SocketPath();
std::filesystem::path StatusFilePath();

// True when a manager answers on the machine's socket.
bool IsManagerRunning();

// Tells the manager of a session change (WTS_SESSION_LOGON, WTS_SESSION_LOGOFF, ...): it sends
// SERVICE_CONTROL_SESSIONCHANGE with a WTSSESSION_NOTIFICATION of that session to every running
// service that accepts it, and returns when they have answered. Only SYSTEM (root) may tell it:
// ERROR_ACCESS_DENIED otherwise; RPC_S_SERVER_UNAVAILABLE when no manager runs. The session tool
// calls this after it changed the session table.
DWORD NotifySessionChange(DWORD eventType, DWORD sessionId);
// Sends SERVICE_CONTROL_POWEREVENT (eventType, data as the event data; empty for none) to every
// running service that accepts it. Administrators only.
DWORD BroadcastPowerEvent(DWORD eventType, const std::vector<uint8_t>& data = {});

// Sends any control to one service, as the manager itself would: with force, even one the service
// does not accept in its state (so a handler's answer to pause or pre-shutdown can be seen).
// Returns ERROR_SUCCESS, the manager's refusal, or the handler's non-zero result; *status (may be
// null) gets the status afterwards. Administrators only (anyone for SERVICE_CONTROL_INTERROGATE).
// eventData: the control's data bytes, passed to the handler as its event data (null when empty;
// for a session change without data the manager passes a WTSSESSION_NOTIFICATION of session 0).
DWORD SendControl(std::u16string_view serviceName, DWORD control, DWORD eventType,
                  const std::vector<uint8_t>& eventData, bool force,
                  SERVICE_STATUS_PROCESS* status = nullptr);

struct ServiceEntry {
  std::u16string name;  // as registered
  DWORD startType = SERVICE_DEMAND_START;
  SERVICE_STATUS_PROCESS status{};
  int64_t restartInMs = -1;  // a recovery restart is due in this many ms; -1: none pending
};
// Every registered service with its status (from the manager, or from the registry with the last
// recorded states when it does not run; *managerRunning tells which).
std::vector<ServiceEntry> ListServices(bool* managerRunning = nullptr);

// Asks the manager to shut down as the machine would: pre-shutdown, then shutdown, to the services
// that accept them, then it ends. Administrators only.
DWORD ShutdownManager();

// The "FailureActions" registry bytes for a reset period (seconds, INFINITE for never) and
// actions of {SC_ACTION_*, delay in ms}.
struct FailureAction {
  DWORD type;
  DWORD delayMs;
};
std::vector<uint8_t> EncodeFailureActions(DWORD resetPeriodSeconds,
                                          const std::vector<FailureAction>& actions);

// The manager: starts the auto-start services, serves the socket until ShutdownManager or
// SIGTERM/SIGINT, then shuts the services down. Returns the process exit code (0; 1 when it
// cannot listen or another manager runs). Logs to standard error.
struct ManagerOptions {
  bool startAutoServices = true;
};
int RunManager(const ManagerOptions& options = {});

}  // namespace win32::scm
