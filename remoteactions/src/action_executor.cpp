/*
 * Carries out one action at a time on a worker thread and returns a state text that the
 * catalogue's tables can translate. executeAction looks the action up in a dispatch table and runs
 * the matching method, which starts a program, writes a setting, or calls a library loaded on
 * demand. Long waits also watch the plug-in's stop event, so that stopping is not held up by a
 * running program or a silent peer. Software updater work is a handshake through settings:
 * subscribe to the acknowledgement, write the parameters, write the start value, wait, then read
 * the result.
 */
#include "remoteactions/action_executor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "bexlo/bexlo.h"
#include "jelkoapi/jelkoapi.h"
#include "kavo_api/kavoapi_imports.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/path.h"
#include "norv/process.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "remoteactions/action_catalogue.h"
#include "remoteactions/client_imports.h"
#include "remoteactions/diagnostics/collect.h"
#include "remoteactions/result_telemetry.h"
#include "remoteactions/zendra_setting.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace remoteactions {

namespace bexlo {
// Loaded on first need rather than with the plug-in, so a machine without the library can still
// run the other actions. BexloSend may be called only after delayLoadIPC has returned true.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary,
                  int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
}  // namespace bexlo

namespace jelko {
// The same arrangement for the update agent: checkForMOSSEL2Updates loads the library first and
// calls the other imports only if that succeeded.
NORV_DELAY_LOAD_LIBRARY(kLibrary, "Jelkoapi.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kLibrary, void(), NORVJELKO_DelayLoadInitialize);
NORV_DELAY_IMPORT(kLibrary, int(const char*, const char*, uint32_t, uint32_t, NORVJELKO_HANDLE*),
                  NORVJELKO_Initialize);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE), NORVJELKO_ForceCheckNow);
NORV_DELAY_IMPORT(kLibrary, int(NORVJELKO_HANDLE), NORVJELKO_Uninitialize);
}  // namespace jelko

namespace {

using norv::logging::LogMessage;

constexpr int kMessagingFamily = 100;
constexpr uint32_t kSynchroniseMessage = 3;
// How long a statistics reset waits for the engine: 50 attempts 100 ms apart.
constexpr int kConnectAttempts = 50;
// 50 attempts with 100 ms after each make about 5 seconds of waiting, plus the time the commands
// themselves take.
constexpr DWORD kConnectRetryMs = 100;

// A handle (a process, an event) closed on every path.
class OwnedHandle {
 public:
  // Accepts null and INVALID_HANDLE_VALUE, so the result of a start that failed can be wrapped
  // without a check.
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  // A copy would close the same handle twice, and the second close could hit a handle that the
  // system has since given to something else.
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// True only when the process has ended and its code was read. False leaves `exitCode` untouched
// for an invalid handle or an unreadable code, and sets kStillRunningExitCode when the wait ends
// otherwise. The process is not terminated, and its handle stays the caller's to close.
bool waitForProcess(HANDLE process, HANDLE stopEvent, uint32_t& exitCode) {
  constexpr char16_t kPrefix[] = u"waitForProcess";
  if (process == nullptr || process == INVALID_HANDLE_VALUE) {
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"The process handle is invalid";
    return false;
  }
  // The stop event comes first because the wait reports the lowest signalled index: if both are
  // signalled, stopping wins over the exit code.
  HANDLE handles[2] = {stopEvent, process};
  DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (result == WAIT_OBJECT_0 + 1) {
    DWORD code = 0;
    if (GetExitCodeProcess(process, &code)) {
      exitCode = code;
      return true;
    }
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Failed to get process exit code";
    return false;
  }
  LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Process still running but shutdown requested!";
  exitCode = kStillRunningExitCode;
  return false;
}

// Must return true before either sendIpcMsgToKnownChannelName overload is called, since those go
// straight to the imported function.
bool delayLoadIPC() {
  int code = DelayLoadLibrary(kMessagingFamily, bexlo::BexloDelayLoadInitialize, nullptr);
  if (code != 0) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"delayLoadIPC") << u"Bexlo API failed to load " << code;
    return false;
  }
  return true;
}

// Asks the update agent for an immediate check; true when it was asked.
bool checkForMOSSEL2Updates() {
  constexpr char16_t kPrefix[] = u"checkForMOSSEL2Updates";
  int code = DelayLoadLibrary(kMessagingFamily, jelko::NORVJELKO_DelayLoadInitialize, nullptr);
  if (code != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"JELKO API failed to load " << code;
    return false;
  }
  NORVJELKO_HANDLE agent = 0;
  code = jelko::NORVJELKO_Initialize("remote_action_handler", "1,0", 0, 0, &agent);
  if (code != 0) {
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Initializing jelko failed with error: " << code;
    return false;
  }
  code = jelko::NORVJELKO_ForceCheckNow(agent);
  // A refused check is only logged here, so that the agent handle is still released below; `code`
  // keeps the outcome for the return value.
  if (code != 0)
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Triggering jelko failed with error: " << code;
  jelko::NORVJELKO_Uninitialize(agent);
  return code == 0;
}

// The engine platform's context of this plug-in, only for the statistics reset: no callbacks.
class KavoApi {
 public:
  // A constructor that fails returns early with context_ still 0. The object remains usable: the
  // reset then answers false and the destructor has nothing to release.
  KavoApi() {
    constexpr char16_t kPrefix[] = u"KavoApi::Impl::Impl";
    DelayLoadErrorInfo record{};
    int code = DelayLoadLibrary(kavo_api::imports::kKavoFamily,
                                kavo_api::imports::NORVKAVO_DelayLoadInitialize, &record);
    if (code != 0) {
      LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
          << u"kavoapi delayload error: " << code << u"; load error: "
          << static_cast<unsigned long>(record.code) << u" " << record.library << u" "
          << record.procedure;
      return;
    }
    NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=0", this, nullptr, nullptr};
    NORVKAVO_HANDLE handle = 0;
    NORVKAVO_Status status =
        kavo_api::imports::NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle);
    if (status != 0) {
      LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
          << u"NORVKAVO_InitializeScanningPlatformContext error: "
          << static_cast<unsigned long>(status);
      return;
    }
    // Stored only after the platform has accepted the context, so a nonzero context_ means there
    // is one to uninitialise.
    context_ = handle;
  }
  ~KavoApi() {
    if (context_ != 0) kavo_api::imports::NORVKAVO_UninitializeScanningPlatformContext(context_);
  }
  KavoApi(const KavoApi&) = delete;
  KavoApi& operator=(const KavoApi&) = delete;

  // A context without callbacks cannot be told when it has connected: a command that finds it
  // not yet connected is asked again for a while, unless the stop event ends the wait.
  bool resetAntivirusStatistics(HANDLE stopEvent) {
    if (context_ == 0) return false;
    NORVKAVO_Status status = NORVKAVO_CONNECTION_ERROR;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      status = kavo_api::imports::NORVKAVO_ExecuteCommand(context_, NORVKAVO_CMD_RESET_STATISTICS,
                                                          nullptr, 0);
      // Only a missing connection is worth asking again. Success and every other error end the
      // loop at once.
      if (status != NORVKAVO_CONNECTION_ERROR) break;
      // Serves as both the pause and the stop check. A stop leaves the status at the connection
      // error, so the reset is reported as failed.
      if (WaitForSingleObject(stopEvent, kConnectRetryMs) != WAIT_TIMEOUT) break;
    }
    if (status == 0) return true;
    LogMessage(NORV_TOLM_LOG_ERROR, u"KavoApi::Impl::resetAntivirusStatistics")
        << u"NORVKAVO_ExecuteCommand reset_counters failed with code "
        << static_cast<unsigned long>(status);
    return false;
  }

 private:
  NORVKAVO_HANDLE context_ = 0;
};

// The registry value under HKLM in the plug-in's (32-bit) view; false with the wrapper's error
// code.
bool ReadRegistryString(const std::u16string& key, const std::u16string& name,
                        std::u16string& value, int& error) {
  Win32Registry registry;
  // Reads the 32-bit view on 64-bit Windows whatever the bitness of this process, so values
  // written only to the 64-bit view are not found.
  registry.SetViewFlags(KEY_WOW64_32KEY);
  error = 0;
  return registry.ReadString(key, name, value, &error);
}

// Outside text for one log line: at most 4,096 characters, control characters shown as '?', so
// that params cannot forge lines of their own.
std::u16string Printable(const std::u16string& text) {
  // For log lines only: "a", a line feed and "b" are shown as "a?b". The programs and settings
  // still get the unchanged text.
  std::u16string shown = text.substr(0, 4096);
  for (char16_t& c : shown)
    if (c < 0x20 || c == 0x7f) c = u'?';
  return shown;
}

std::u16string JoinForLog(const std::u16string& program, const std::u16string& arguments) {
  return arguments.empty() ? program : program + u" " + arguments;
}

}  // namespace

// Exit code 3 is a completed scan with findings, not an error: it becomes "infections_found",
// which the catalogue reports as "Finished". A code with no case of its own, such as 1, is
// "failed".
std::u16string ScanStateOf(uint32_t exitCode) {
  switch (exitCode) {
    case 0:
      return u"infections_not_found";
    case 3:
      return u"infections_found";
    case kStillRunningExitCode:
      return u"unknown";
    default:
      return u"failed";
  }
}

std::u16string UninstallStateOf(uint32_t exitCode) {
  return exitCode == 0 || exitCode == kStillRunningExitCode ? u"success" : u"failed";
}

// The dispatch entries capture `this`, so the object must stay where it was built; a copied or
// moved table would still call the first object. The handle and the stop event are used while an
// action runs and must outlive it.
RemoteActionExecutor::RemoteActionExecutor(TolmZendraHandle handle, HANDLE stopEvent)
    : handle_(handle), stopEvent_(stopEvent) {
  // Wraps a pointer to a member function as a callable taking only the request, so that methods
  // and the isolation lambdas below can share one table.
  auto bind = [this](std::u16string (RemoteActionExecutor::*means)(const ActionExecutionRequest&)) {
    return [this, means](const ActionExecutionRequest& request) { return (this->*means)(request); };
  };
  // The keys must match the catalogue's action names exactly, or an action that the catalogue
  // accepts ends as "not_implemented". Both isolation actions lead to one method and differ only
  // in the flag. The local malware scan uses the same row as the remote one.
  dispatch_ = {
      {u"scan_for_updates", bind(&RemoteActionExecutor::doScanForUpdates)},
      {u"scan_for_avdb_updates", bind(&RemoteActionExecutor::doScanForAvdbUpdates)},
      {u"scan_for_software_updates", bind(&RemoteActionExecutor::doScanForSoftwareUpdates)},
      {u"scan_for_malware", bind(&RemoteActionExecutor::doScanForMalware)},
      {u"reset_antivirus_statistics", bind(&RemoteActionExecutor::doResetAntivirusStatistics)},
      {u"collect_norvdiag", bind(&RemoteActionExecutor::doCollectDiagnostics)},
      {u"send_full_status", bind(&RemoteActionExecutor::doSendStatusUpdate)},
      {u"isolate_from_network",
       [this](const ActionExecutionRequest&) { return doIsolateFromNetwork(true); }},
      {u"release_from_network_isolation",
       [this](const ActionExecutionRequest&) { return doIsolateFromNetwork(false); }},
      {u"install_software_updates", bind(&RemoteActionExecutor::doInstallSoftwareUpdates)},
      {u"uninstall", bind(&RemoteActionExecutor::doUninstall)},
      {u"install_hotfix", bind(&RemoteActionExecutor::doInstallHotfix)},
  };
}

RemoteActionExecutor::~RemoteActionExecutor() = default;

std::u16string RemoteActionExecutor::executeAction(const std::u16string& action,
                                                   const ActionExecutionRequest& request) {
  auto row = dispatch_.find(action);
  // An unknown name is answered with a state the catalogue can translate, so the order still gets
  // a final result.
  if (row == dispatch_.end()) {
    LogMessage(NORV_TOLM_LOG_WARNING, u"RemoteActionExecutor::executeAction")
        << u"Unknown action received: " << action;
    return u"not_implemented";
  }
  try {
    return row->second(request);
  } catch (const std::exception& e) {
    // Nothing reaches the worker: an action that throws (out of memory) has failed.
    LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionExecutor::executeAction")
        << u"Action " << action << u" failed: " << e.what();
    return u"failed";
  }
}

// Both arguments are state names, not finished texts, and each goes through its own table:
// "ongoing" with "scanning_for_viruses" is sent as "Ongoing" and "VirusScanInProgress". The send
// result is ignored, so a lost progress message does not affect the action.
void RemoteActionExecutor::sendProgressStatus(const ActionExecutionRequest& request,
                                              const std::u16string& status,
                                              const std::u16string& taskStatus) {
  // A local scan runs through the same methods as a remote one but has no back-end command to
  // report on.
  if (request.descriptor.kind != ActionDescriptor::kRemote) return;
  const std::u16string& action = request.descriptor.action;
  buildCommandStatus(request.commandId,
                     Actions::getValueFromMap(ActionCommandNames(), action, action, false),
                     Actions::getValueFromMap(StateToStatus(), status, status, true),
                     Actions::getValueFromMap(StateToTaskStatus(), taskStatus, taskStatus, true));
}

// Tries two registry places in turn. An empty InstallPath counts as missing, while the second
// value is returned as it was read. The result may thus be empty, which executeAsSystem turns into
// a null working folder.
std::u16string RemoteActionExecutor::getInstallationFolder() {
  std::u16string folder;
  int error = 0;
  if (ReadRegistryString(kHalvrinKey, u"InstallPath", folder, error) && !folder.empty())
    return folder;
  // Drops whatever the first read left behind before the second one fills the variable.
  folder.clear();
  if (ReadRegistryString(kTolmKey, u"InstallationFolder", folder, error)) return folder;
  LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionExecutor::getInstallationFolder")
      << u"Failed to read installation folder: " << error;
  return {};
}

// Runs a program without a console and blocks until it ends or the plug-in stops. A false return
// covers a failed start, an unreadable exit code and a stop alike, so `exitCode` counts as the
// program's own only after true.
bool RemoteActionExecutor::executeAsSystem(const std::u16string& program,
                                           const std::vector<std::u16string>& arguments,
                                           const std::u16string& folder, HANDLE stopEvent,
                                           uint32_t& exitCode) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::executeAsSystem");
  // BuildArguments makes one command line from the separate arguments, so callers pass them
  // unquoted.
  std::u16string line = BuildArguments(arguments);
  OwnedHandle process(NorvProcess::Start(program.c_str(), line.empty() ? nullptr : line.c_str(),
                                         DETACHED_PROCESS,
                                         folder.empty() ? nullptr : folder.c_str(), nullptr));
  // The path is set only by doScanForMalware, and only for an order with a record; the uninstall
  // and hotfix programs leave no process id behind.
  if (!processMarkPath_.empty() && process.get() != nullptr &&
      process.get() != INVALID_HANDLE_VALUE) {
    // Kept on the record while the program runs: a start that finds the record still executing
    // ends the program that a killed process left behind.
    const DWORD id = GetProcessId(process.get());
    // GetProcessId gives 0 on failure, and storing that would mark a process that does not exist.
    if (id != 0) ZendraSetting(handle_, processMarkPath_).setInt64(static_cast<int64_t>(id));
  }
  // A start that failed needs no branch of its own, because waitForProcess refuses a null or
  // invalid handle and returns false.
  return waitForProcess(process.get(), stopEvent, exitCode);
}

bool RemoteActionExecutor::executeUi(const std::u16string& application, HANDLE stopEvent,
                                     uint32_t& exitCode) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::executeUi");
  constexpr char16_t kPrefix[] = u"RemoteActionExecutor::executeUi";
  // Without an active session there is no one to show the application to, so the loop looks again
  // every 10 seconds. It has no limit of its own: the action occupies its queue until a session
  // appears or the plug-in stops.
  for (;;) {
    DWORD session = NorvProcess::GetActiveSessionId();
    if (session != NorvProcess::kNoSession) {
      HANDLE started = nullptr;
      if (!NorvProcess::StartUiApp(application, u"", session, started) || started == nullptr) {
        // The start can report failure and still have handed over a handle, which must not leak.
        if (started != nullptr) CloseHandle(started);
        // Set only when the start itself failed. A stop while waiting for a session leaves the
        // caller's value as it was, so the two cases can be told apart.
        exitCode = 2;
        return false;
      }
      OwnedHandle process(started);
      return waitForProcess(process.get(), stopEvent, exitCode);
    }
    // Waiting on the stop event instead of sleeping lets a stop end the pause immediately.
    DWORD wait = WaitForSingleObject(stopEvent, 10000);
    if (wait == WAIT_OBJECT_0) {
      LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Stophandle signaled, skipping";
      return false;
    }
    if (wait != WAIT_TIMEOUT) {
      LogMessage(NORV_TOLM_LOG_WARNING, kPrefix)
          << u"WaitForSingleObject failed: " << static_cast<unsigned long>(wait);
      return false;
    }
  }
}

std::u16string RemoteActionExecutor::doScanForUpdates(const ActionExecutionRequest& request) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doScanForUpdates");
  // Kept in a variable instead of being chained with the message below, so that a failed agent
  // check does not keep the message from being sent.
  bool checked = checkForMOSSEL2Updates();
  // The library is loaded first; if that fails, the send is skipped and the action counts as
  // failed.
  bool sent = delayLoadIPC() &&
              sendIpcMsgToKnownChannelName(kCoreChannel, kSynchroniseMessage, std::string("{}"));
  // The software updater scans too; its outcome does not change this action's state.
  doSoftwareUpdaterOperation(request, ScanOperation());
  // Reached only after the software updater has acknowledged, failed or run out of time, so the
  // final state can come much later than the two requests it describes.
  return checked && sent ? u"success" : u"failed";
}

std::u16string RemoteActionExecutor::doScanForAvdbUpdates(const ActionExecutionRequest&) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doScanForAvdbUpdates");
  return checkForMOSSEL2Updates() ? u"success" : u"failed";
}

std::u16string RemoteActionExecutor::doScanForSoftwareUpdates(
    const ActionExecutionRequest& request) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doScanForSoftwareUpdates");
  // Here the updater's outcome is the action's own state, unlike in doScanForUpdates, where the
  // same operation is only a side task.
  return doSoftwareUpdaterOperation(request, ScanOperation());
}

std::u16string RemoteActionExecutor::doInstallSoftwareUpdates(
    const ActionExecutionRequest& request) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doInstallSoftwareUpdates");
  return doSoftwareUpdaterOperation(request, InstallOperation());
}

// Scan and install share doSoftwareUpdaterOperation and differ only in these keys and wait limits.
// The record is static, so the reference held by the unsubscribe guard and the view of the key in
// AckContext stay valid throughout the operation.
const SoftwareUpdaterOperation& ScanOperation() {
  static const SoftwareUpdaterOperation operation{
      u"windows.software_updater.remote_operations.scan_for_updates.ack",
      u"windows.software_updater.remote_operations.scan_for_updates.start",
      u"",
      u"windows.software_updater.remote_operations.scan_for_updates.result",
      kScanWaitSetting,
      kDefaultScanWaitSeconds};
  return operation;
}

const SoftwareUpdaterOperation& InstallOperation() {
  static const SoftwareUpdaterOperation operation{
      u"windows.software_updater.remote_operations.install_updates.ack",
      u"windows.software_updater.remote_operations.install_updates.start",
      u"windows.software_updater.remote_operations.install_updates.updates_to_install",
      u"windows.software_updater.remote_operations.install_updates.result",
      kInstallWaitSetting,
      kDefaultInstallWaitSeconds};
  return operation;
}

// Only three results are special and any other text counts as success, so the caller must sort out
// an unreadable result beforehand. "reboot_needed" becomes "trabo_reboot_needed", which is
// reported as "Finished" with "TRABORebootNeeded".
std::u16string toSoftwareUpdaterState(const std::u16string& result) {
  if (result == u"failed") return u"failed";
  if (result == u"partial_failed") return u"trabo_partial_failed";
  if (result == u"reboot_needed") return u"trabo_reboot_needed";
  return u"success";
}

// Used for log text only. A type number that is not listed is shown as the number itself.
std::u16string ZendraTypeName(int type) {
  switch (type) {
    case 0:
      return u"TolmZendraType_None";
    case 1:
      return u"TolmZendraType_Object";
    case 2:
      return u"TolmZendraType_Array";
    case 3:
      return u"TolmZendraType_String";
    case 4:
      return u"TolmZendraType_Int";
    case 5:
      return u"TolmZendraType_Bool";
    case 100:
      return u"TolmZendraType_Constraint";
    default:
      return u"Unknown zendra type " + NorvString::Utf8ToWide(std::to_string(type));
  }
}

// Gives a value above both stored ones and not before the clock. With now 1000, start 1005 and
// acknowledgement 1010, the value goes from 1000 to 1006 and then to 1011.
int64_t NextStartValue(int64_t now, int64_t storedStart, int64_t storedAck) {
  int64_t value = now;
  // An overflowing stored value gives no later one: the clock's value is used then.
  if (storedStart < INT64_MAX && storedStart >= value) value = storedStart + 1;
  // Compares with the value already raised above, so the result also passes the stored start.
  // Skipping INT64_MAX avoids signed overflow in the addition.
  if (storedAck < INT64_MAX && storedAck >= value) value = storedAck + 1;
  return value;
}

namespace {

// What the acknowledgement callback needs; lives on the operation's stack while subscribed.
struct AckContext {
  HANDLE event;
  // The acknowledgement must repeat this exact number, which ties it to this run and not to an
  // earlier one.
  int64_t startValue;
  // A view, so the comparison with the notified path goes by content and not by pointer.
  std::u16string_view ackKey;
};

// Runs while doSoftwareUpdaterOperation waits. It signals the event only for an integer at the
// acknowledgement key that equals the start value; everything else is ignored or logged, and the
// wait goes on.
void softwareUpdaterOperationAckChanged(const char16_t* path, int type, const void* value,
                                        void* context) {
  constexpr char16_t kPrefix[] = u"softwareUpdaterOperationAckChanged";
  auto* ack = static_cast<AckContext*>(context);
  if (ack == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Invalid context value";
    return;
  }
  // A member of an object written at the key (notified one by one) is no acknowledgement.
  if (path == nullptr || ack->ackKey != path) return;
  // A removed value comes without one, whatever its type says.
  if (type != 4 || value == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Invalid value type. Expected: int, Actual: " << ZendraTypeName(value ? type : 0);
    return;
  }
  if (ack->event == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Invalid event handle in install updates context";
    return;
  }
  int64_t acknowledged = 0;
  // The value arrives as an untyped pointer, and copying the bytes makes no assumption about its
  // alignment.
  std::memcpy(&acknowledged, value, sizeof acknowledged);
  if (acknowledged != ack->startValue) return;  // an earlier operation's acknowledgement
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Install operation acknowledged";
  // The acknowledgement may come before the wait has begun. The event stays signalled, so the wait
  // then returns at once.
  SetEvent(ack->event);
}

// The plug-in's own bound of an operation's wait, in seconds: the machine setting when it holds a
// positive integer, else the default.
int64_t WaitBoundSeconds(TolmZendraHandle handle, const SoftwareUpdaterOperation& operation) {
  int error = 0;
  int64_t seconds = keltra::TolmZendra_GetInt64(handle, operation.waitSetting,
                                                operation.defaultWaitSeconds, &error);
  // An unreadable, zero or negative setting falls back to the default, so a bad value cannot turn
  // the wait into an immediate timeout.
  if (error != 0 || seconds <= 0) return operation.defaultWaitSeconds;
  // The caller multiplies the seconds by 1000 and casts to a DWORD. The limit, and likewise the
  // default, must therefore stay at or below 4,294,967 seconds, or the wait would wrap to a short
  // one.
  return std::min<int64_t>(seconds, kLongestWaitSeconds);
}

}  // namespace

// Returns the updater's result as a state, "failed" when the operation could not be set up or
// waited for, and "unknown" when it was started but its outcome is not known. It blocks the worker
// thread for up to the wait limit.
std::u16string RemoteActionExecutor::doSoftwareUpdaterOperation(
    const ActionExecutionRequest& request, const SoftwareUpdaterOperation& operation) {
  constexpr char16_t kPrefix[] = u"RemoteActionExecutor::doSoftwareUpdaterOperation";
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
      << Printable(request.params) << u", Trabo operaration: " << operation.startKey;
  sendProgressStatus(request, u"ongoing", u"ongoing");

  // Manual-reset and initially unsignalled; a new event for each operation means no signal from an
  // earlier run can end this wait.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Cannot create event. LastError: " << static_cast<unsigned long>(GetLastError());
    return u"failed";
  }
  // The event is closed after the subscription has ended (the guard below is destroyed first).
  OwnedHandle eventGuard(event);

  // Later than any start and acknowledgement already stored: two operations within one second
  // get values of their own, and the updater's acknowledgement is always a change the store
  // notifies.
  int error = 0;
  const int64_t storedStart = keltra::TolmZendra_GetInt64(handle_, operation.startKey, 0, &error);
  error = 0;
  const int64_t storedAck = keltra::TolmZendra_GetInt64(handle_, operation.ackKey, 0, &error);
  AckContext context{
      event, NextStartValue(static_cast<int64_t>(std::time(nullptr)), storedStart, storedAck),
      operation.ackKey};

  // Subscribed before the start value is written; otherwise a fast updater could acknowledge
  // before anyone listens, and the operation would run into its time limit.
  error = keltra::TolmZendra_Subscribe(handle_, operation.ackKey,
                                       &softwareUpdaterOperationAckChanged, &context);
  if (error != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
        << u"Cannot subscribe for ack setting changes (" << operation.ackKey << u"). Zendra error: "
        << ZendraErrorText(error);
    return u"failed";
  }
  // Ends the subscription on every return below, including failed writes and timeouts. The context
  // lies on this stack, so a notification arriving after the return would use dead memory.
  // Function and context must be the same pair that was subscribed.
  struct Unsubscribe {
    TolmZendraHandle handle;
    const SoftwareUpdaterOperation& operation;
    AckContext* context;
    ~Unsubscribe() {
      int code = keltra::TolmZendra_Unsubscribe(handle, operation.ackKey,
                                                &softwareUpdaterOperationAckChanged, context);
      if (code != 0)
        LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionExecutor::doSoftwareUpdaterOperation")
            << u"Cannot unsubscribe from ack setting changes (" << operation.ackKey
            << u"). Zendra error: " << ZendraErrorText(code);
    }
  } unsubscribe{handle_, operation, &context};

  // The parameters go in before the start value, because the start is the updater's signal to read
  // them; in the other order it could act on the list of an earlier run.
  if (operation.paramsKey[0] != u'\0') {
    error = keltra::TolmZendra_SetString(handle_, operation.paramsKey, request.params.c_str());
    if (error != 0) {
      LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
          << u"Failed to set operation parameters (" << operation.paramsKey << u"). Zendra error: "
          << ZendraErrorText(error);
      return u"failed";
    }
  }
  // This write sets the operation going. From here on, giving up does not take the request back.
  error = keltra::TolmZendra_SetInt64(handle_, operation.startKey, context.startValue);
  if (error != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Failed to start operation (" << operation.startKey
                                             << u"). Zendra error: " << ZendraErrorText(error);
    return u"failed";
  }

  // Bounded: an updater that never answers must not hold the queue (and the actions behind it)
  // until the plug-in stops.
  const int64_t bound = WaitBoundSeconds(handle_, operation);
  // The stop event is first, so a stop wins when the acknowledgement has arrived as well.
  HANDLE handles[2] = {stopEvent_, event};
  const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(bound * 1000));
  if (wait == WAIT_OBJECT_0) {
    LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Operation is stopped.";
    // Not "failed": the updater has been asked and may still finish the work, only its outcome
    // will not be seen.
    return u"unknown";
  }
  if (wait == WAIT_TIMEOUT) {
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix)
        << u"The software updater did not acknowledge the operation within " << bound
        << u" seconds";
    return u"unknown";
  }
  if (wait != WAIT_OBJECT_0 + 1) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Wait for operation completetion is failed";
    return u"failed";
  }
  // Read only after the acknowledgement, so the updater has to store its result before it
  // acknowledges; otherwise the result of an earlier operation would be taken for this one.
  ZendraSetting resultSetting(handle_, operation.resultKey);
  int readError = 0;
  const std::u16string result = resultSetting.getString(u"", &readError);
  if (readError != 0) {
    // No result text to go by: the outcome is not known, rather than a success.
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Operation completed without a readable result";
    return u"unknown";
  }
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
      << u"Operation completed with status: " << Printable(result);
  return toSoftwareUpdaterState(result);
}

namespace {

// What the diagnostics collection asks of the executor, in the collection's terms: the tool's
// arguments come as one command-line text (its archive path already quoted as one argument), so
// they are handed to the process as they are rather than split and quoted again.
class DiagnosticsFunctions : public diagnostics::ICommonFunctions {
 public:
  // Keeps a reference only, so the executor must outlive this adapter.
  explicit DiagnosticsFunctions(RemoteActionExecutor& executor) : executor_(executor) {}
  void sendProgressStatus(const ActionExecutionRequest& request, const std::u16string& status,
                          const std::u16string& taskStatus) override {
    executor_.sendProgressStatus(request, status, taskStatus);
  }
  std::u16string getInstallationFolder() override { return executor_.getInstallationFolder(); }
  bool executeAsSystem(const std::u16string& program, const std::u16string& arguments,
                       const std::u16string& folder, HANDLE stopEvent, DWORD& exitCode) override {
    norv::logging::FunctionTracer trace(u"RemoteActionExecutor::executeAsSystem");
    OwnedHandle process(
        NorvProcess::Start(program.c_str(), arguments.empty() ? nullptr : arguments.c_str(),
                           DETACHED_PROCESS, folder.empty() ? nullptr : folder.c_str(), nullptr));
    // A local is needed because DWORD and uint32_t are different types on Windows, and a reference
    // to one cannot bind to the other. It starts at 0, so after a start that failed the caller
    // sees 0 and must go by the returned false.
    uint32_t code = 0;
    const bool ended = waitForProcess(process.get(), stopEvent, code);
    exitCode = code;
    return ended;
  }
  bool executeUi(const std::u16string& application, HANDLE stopEvent, DWORD& exitCode) override {
    // Starts from the caller's value, since executeUi may return without setting a code and the
    // caller's value must then survive.
    uint32_t code = exitCode;
    const bool ended = executor_.executeUi(application, stopEvent, code);
    exitCode = code;
    return ended;
  }

 private:
  RemoteActionExecutor& executor_;
};

}  // namespace

std::u16string RemoteActionExecutor::doCollectDiagnostics(const ActionExecutionRequest& request) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doCollectDiagnostics");
  // Declared before the collector that uses it, so it is destroyed after it.
  DiagnosticsFunctions functions(*this);
  diagnostics::CollectNORVDiagExecutor collector(functions, stopEvent_, handle_);
  return collector.collectNORVDiag(request);
}

std::u16string RemoteActionExecutor::getScanForMalwareFolder() {
  std::u16string folder;
  int error = 0;
  // An optional override: without the value the result is empty, and doScanForMalware then starts
  // the scan without a target.
  if (!ReadRegistryString(kAutomatedTestingKey, kScanFolderValue, folder, error)) return {};
  return folder;
}

// Serves both the remote order and the local trigger. The local one has no executing side, so it
// sends no progress and leaves no process mark.
std::u16string RemoteActionExecutor::doScanForMalware(const ActionExecutionRequest& request) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doScanForMalware");
  constexpr char16_t kPrefix[] = u"RemoteActionExecutor::doScanForMalware";
  sendProgressStatus(request, u"ongoing", u"scanning_for_viruses");
  std::u16string folder = getInstallationFolder();
  std::u16string target = getScanForMalwareFolder();
  std::vector<std::u16string> arguments{u"-s", u"-f"};
  // With a target C:\Samples the arguments are -s -f -t C:\Samples; without one they are just -s
  // -f.
  if (!target.empty()) {
    arguments.emplace_back(u"-t");
    arguments.push_back(target);
  }
  std::u16string program = NorvPath::Combine(folder, u"Tavrel.exe");
  uint32_t code = 0;
  // A scan must not go on unnoticed after its order's process is gone: its process id stays on
  // the order's record while it runs.
  if (request.executingSide != nullptr)
    processMarkPath_ = ProcessMarkPath(request.executingSide->basePath());
  const bool ended = executeAsSystem(program, arguments, folder, stopEvent_, code);
  // Deleted only once the scanner is known to have ended. After a stop it may still be running,
  // and the stored process id is what lets the next start find it.
  if (!processMarkPath_.empty() && ended) ZendraSetting(handle_, processMarkPath_).deleteValue();
  // executeAsSystem reads this member, so it is cleared to keep a later program of this executor
  // from being recorded as the scan.
  processMarkPath_.clear();
  if (!ended) {
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Failed to start Tavrel.exe!";
    return u"failed";
  }
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
      << u"Tavrel.exe " << BuildArguments(arguments) << u" finished with exit code: "
      << static_cast<unsigned long>(code);
  return ScanStateOf(code);
}

std::u16string RemoteActionExecutor::doResetAntivirusStatistics(const ActionExecutionRequest&) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doResetAntivirusStatistics");
  // The temporary lives for this one statement: it opens the context, asks for the reset, waiting
  // about 5 seconds at most for the connection, and closes the context again.
  bool reset = KavoApi().resetAntivirusStatistics(stopEvent_);
  std::u16string state = reset ? u"success" : u"failed";
  LogMessage(NORV_TOLM_LOG_INFO, u"RemoteActionExecutor::doResetAntivirusStatistics") << state;
  return state;
}

std::u16string RemoteActionExecutor::doSendStatusUpdate(const ActionExecutionRequest&) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doSendStatusUpdate");
  // The update check and the message below are extra requests whose failures are only logged; the
  // returned state depends solely on the counter written at the end.
  checkForMOSSEL2Updates();
  if (delayLoadIPC())
    sendIpcMsgToKnownChannelName(kCoreChannel, kSynchroniseMessage, std::string("{}"));
  constexpr char16_t kPath[] = u"windows.trigger_status_update";
  int error = 0;
  int32_t value = keltra::TolmZendra_GetInt32(handle_, kPath, 0, &error);
  // The number itself carries no meaning; raising it, say from 7 to 8, makes each request a change
  // in the store.
  error = keltra::TolmZendra_SetInt32(handle_, kPath, value + 1);
  if (error == 0) return u"success";
  LogMessage(NORV_TOLM_LOG_ERROR, u"RemoteActionExecutor::doSendStatusUpdate")
      << u"Failed triggering status update. Error: " << ZendraErrorText(error);
  return u"failed";
}

// Success means that the setting was stored, not that the firewall has already acted on it. Asking
// for the state already in force is no error.
std::u16string RemoteActionExecutor::doIsolateFromNetwork(bool isolate) {
  constexpr char16_t kPrefix[] = u"RemoteActionExecutor::doIsolateFromNetwork";
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
      << (isolate ? u"isolating from network" : u"releasing network isolation");
  int error =
      keltra::TolmZendra_SetBool(handle_, u"windows.firewall.network_isolation.enabled", isolate);
  if (error == 0) return u"success";
  LogMessage(NORV_TOLM_LOG_ERROR, kPrefix)
      << u"Failed changing isolation status. Error: " << ZendraErrorText(error);
  return u"failed";
}

std::u16string RemoteActionExecutor::doUninstall(const ActionExecutionRequest& request) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doUninstall");
  constexpr char16_t kPrefix[] = u"RemoteActionExecutor::doUninstall";
  sendProgressStatus(request, u"ongoing", u"ongoing");
  std::u16string command;
  int error = 0;
  // The value is used as the program to start, with -s passed as a separate argument. There is no
  // fallback command, so a missing value ends the action before anything is launched.
  if (!ReadRegistryString(kHalvrinKey, u"UninstallCommand", command, error)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Failed to read uninstallation command: " << error;
    return u"failed";
  }
  std::u16string folder = getInstallationFolder();
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix) << u"Launching uninstall command: " << command << u" -s";
  uint32_t code = 0;
  if (!executeAsSystem(command, {u"-s"}, folder, stopEvent_, code)) return u"failed";
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
      << command << u"-s" << u" finished with exit code: " << static_cast<unsigned long>(code);
  return UninstallStateOf(code);
}

std::u16string RemoteActionExecutor::doInstallHotfix(const ActionExecutionRequest& request) {
  norv::logging::FunctionTracer trace(u"RemoteActionExecutor::doInstallHotfix");
  constexpr char16_t kPrefix[] = u"RemoteActionExecutor::doInstallHotfix";
  sendProgressStatus(request, u"ongoing", u"ongoing");
  std::u16string command;
  int error = 0;
  // Read before the URL is looked at, so a machine without a hotfix command answers "failed" even
  // when the URL is wrong as well.
  if (!ReadRegistryString(kHotfixesKey, u"HotfixCommand", command, error)) {
    LogMessage(NORV_TOLM_LOG_ERROR, kPrefix) << u"Failed to read hotfix command: " << error;
    return u"failed";
  }
  std::string jsonError;
  std::string url = HotfixUrlFromParams(request.params, &jsonError);
  // A JSON error is only logged; the URL check that follows decides whether the action goes on.
  if (!jsonError.empty())
    LogMessage(NORV_TOLM_LOG_WARNING, u"getHotfixURLFromParams")
        << u"Processing action params have thrown a JSON exception: " << jsonError;
  // Checked before anything is launched, and answered with a state of its own: the back end sees
  // "Failed" with "WrongHotfixUrl" and can tell a bad order from a failed installation.
  if (!IsAcceptableHotfixUrl(url)) {
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix)
        << u"Wrong url provided in params: " << Printable(request.params);
    return u"install_hotfix_wrong_url";
  }
  // The URL comes from the order's params, so it is passed as an argument of its own for
  // BuildArguments to quote and is not joined to the switch as text.
  std::vector<std::u16string> arguments{u"--download_and_install", NorvString::Utf8ToWide(url)};
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
      << u"Launching command: " << JoinForLog(command, BuildArguments(arguments));
  uint32_t code = 0;
  if (!executeAsSystem(command, arguments, getInstallationFolder(), stopEvent_, code)) {
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"hotfix failed to execute";
    return u"failed";
  }
  LogMessage(NORV_TOLM_LOG_INFO, kPrefix)
      << u" hotfix finished with exit code: " << static_cast<unsigned long>(code);
  return code == 0 ? u"success" : u"failed";
}

// The payload is sent as its bytes without a terminating null, so the receiver has to go by the
// size.
bool RemoteActionExecutor::sendIpcMsgToKnownChannelName(const std::string& channel, uint32_t id,
                                                        const std::string& payload) {
  int code =
      bexlo::BexloSend(channel.c_str(), 0, id, payload.data(), payload.size(), nullptr, nullptr);
  if (code == 0) return true;
  LogMessage(NORV_TOLM_LOG_WARNING, u"RemoteActionExecutor::sendIpcMsgToKnownChannelName")
      << u"Failed to send: id=" << static_cast<unsigned long>(id) << u", channel=" << channel
      << u", msg=" << payload << u", BexloErrorCode=" << code;
  return false;
}

// The UTF-16 counterpart: the size is counted in bytes, not characters, so "{}" is sent as 4 bytes
// here and as 2 by the overload above.
bool RemoteActionExecutor::sendIpcMsgToKnownChannelName(const std::string& channel, uint32_t id,
                                                        const std::u16string& payload) {
  int code = bexlo::BexloSend(channel.c_str(), 0, id, payload.data(),
                              payload.size() * sizeof(char16_t), nullptr, nullptr);
  if (code == 0) return true;
  LogMessage(NORV_TOLM_LOG_WARNING, u"RemoteActionExecutor::sendIpcMsgToKnownChannelName")
      << u"Failed to send: id=" << static_cast<unsigned long>(id) << u", channel=" << channel
      << u", msg=" << payload << u", BexloErrorCode = " << code;
  return false;
}

// The plug-in's default factory. Each action gets a new executor, so the process mark path held in
// it belongs to a single action and is not shared between the worker threads.
std::unique_ptr<IActionExecutor> MakeRemoteActionExecutor(TolmZendraHandle handle,
                                                          HANDLE stopEvent) {
  return std::make_unique<RemoteActionExecutor>(handle, stopEvent);
}

}  // namespace remoteactions
