/*
 * Runs a host as a service under the service manager. The dispatcher enters ServiceMain, which
 * builds the host and calls Run; Run registers the control handler, reports that it is starting
 * and hands over to the base class, which comes back through RunPlugins and WaitForStop. Controls
 * can arrive while Run is still inside the base class, so both sides change one status record
 * under statusMutex_. Registration has to come first, because no status can be reported without
 * the handle it yields.
 */
#include "hoster_service.h"

#include <algorithm>
#include <memory>

#include "control_channel.h"
#include "norv/logging/log.h"
#include "plugin_manager.h"
#include "thread_entry.h"
#include "win32/boundary.h"
#include "win32/sync.h"
#include "win32/thread_annotations.h"
#include "win32/time.h"

namespace garrow {
namespace {

constexpr uint32_t kStartWaitHintMs = 3000;
constexpr uint32_t kStopWaitHintMs = 30000;
constexpr uint32_t kRunEndWaitHintMs = 2000;
constexpr uint32_t kExitOnStartRunMs = 4000;
constexpr uint32_t kExitOnStartStopHintMs = 100;
constexpr uint32_t kWatchdogSliceMs = 15000;
constexpr uint32_t kWatchdogOverrunHintMs = 10000;

// Stop and shutdown stay accepted while a stop is pending, whereas power and session events are
// taken only while running. During start-up the result is 0, so no stop can cut into the loading
// of plug-ins.
uint32_t AcceptedControls(uint32_t state) {
  switch (state) {
    case SERVICE_RUNNING:
      return SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT |
             SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_STOP_PENDING:
      return SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    default:
      return 0;
  }
}

// Widening char by char is enough because decimal digits are ASCII: 17 becomes u"17".
std::u16string Decimal(uint32_t value) {
  std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

HosterService::HosterService(CmdLineParser& options) : Hoster(options) {}

void HosterService::ServiceMain(DWORD argc, LPWSTR* argv) {
  RunThreadEntry(u"HosterService::ServiceMain", [&] {
    std::u16string name;
    if (argc != 0 && argv != nullptr && argv[0] != nullptr) {
      name = argv[0];
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Service name: %ls",
                         u"HosterService::ServiceMain", name.c_str());
    }
    auto host = std::make_unique<HosterService>(CmdLineParser::Instance());
    host->SetServiceName(name);
    host->Run();
  });
}

bool HosterService::RunDispatcher() {
  static char16_t name[] = u"hosterservice";
  // The null pair marks the end of the table.
  const SERVICE_TABLE_ENTRYW table[] = {{name, &HosterService::ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) != FALSE;
}

int HosterService::Run() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: ", u"HosterService::Run");
  if (!RegisterService()) return 1;
  SetState(SERVICE_START_PENDING);
  ReportStatus(kStartWaitHintMs);
  // This path skips Hoster::Run, so no plug-in is loaded; the service shows as running for up to 4
  // seconds and then as stopped.
  if (settings_->IsExitOnStart()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Exiting because detected ExitOnStart option",
                       u"HosterService::Run");
    SetState(SERVICE_RUNNING);
    ReportStatus(0);
    DoSleep(kExitOnStartRunMs);
    SetState(SERVICE_STOPPED);
    ReportStatus(kExitOnStartStopHintMs);
    SetEvent(stoppedEvent());
    return 0;
  }
  int result = Hoster::Run();
  // The count goes back to 0 whatever the result, so it stays raised only when the process ends
  // before getting here. It is cleared before the stopped state is reported, since a new start may
  // follow that report.
  ResetRestartCount();
  {
    // Held over all three steps so that an interrogation in between cannot report the stopped
    // state without its exit codes. A result of 1 reaches the service manager as
    // ERROR_SERVICE_SPECIFIC_ERROR with specific code 1.
    win32::RecursiveMutexLock guard(statusMutex_);
    SetState(SERVICE_STOPPED);
    if (result != 0) SetExitCodes(ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(result));
    ReportStatus(0);
  }
  return result;
}

void HosterService::RunPlugins() {
  SetState(SERVICE_RUNNING);
  ReportStatus(0);
  Hoster::RunPlugins();
  // Only the hint changes here: the state is still stop pending after a stop control, or running
  // if the plug-ins ended by themselves.
  ReportStatus(kRunEndWaitHintMs);
}

bool HosterService::RegisterService() {
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(kServiceName, &HosterService::ServiceControlHandler, this);
  if (handle == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Failed to register ServiceCtrlHandlerEx: %lu",
                       u"HosterService::RegisterService", GetLastError());
    return false;
  }
  win32::RecursiveMutexLock guard(statusMutex_);
  statusHandle_ = handle;
  return true;
}

DWORD HosterService::ServiceControlHandler(DWORD control, DWORD eventType, LPVOID eventData,
                                           LPVOID context) {
  return win32::AtBoundary<DWORD>([&]() -> DWORD {
    // The context is the host pointer that RegisterService passed in.
    auto* host = static_cast<HosterService*>(context);
    if (host == nullptr) return ERROR_INVALID_PARAMETER;
    switch (control) {
      case SERVICE_CONTROL_STOP:
        host->OnServiceStop();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        host->OnInterrogate();
        return NO_ERROR;
      case SERVICE_CONTROL_SHUTDOWN:
        // Plug-ins learn through their IsShuttingDown callback that the machine goes down; a
        // shutdown is a clean end, so the next start is not counted as a restart after a failure.
        host->manager_.SetShuttingDown(true);
        // Run clears the count too, but only once Hoster::Run has returned, which may be too late
        // when the machine goes down.
        host->ResetRestartCount();
        host->OnServiceStop();
        return NO_ERROR;
      case SERVICE_CONTROL_POWEREVENT:
      case SERVICE_CONTROL_SESSIONCHANGE:
        host->OnServiceSystemEvent(control, eventType, eventData);
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  });
}

// Tells the service manager first, then starts the stop. The lock is released before StopPlugins
// so that the stop thread's own status reports need not wait for it. A repeated stop control finds
// the state unchanged and just reports again with a higher checkpoint.
void HosterService::OnServiceStop() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: ", u"HosterService::OnServiceStop");
  {
    win32::RecursiveMutexLock guard(statusMutex_);
    SetState(SERVICE_STOP_PENDING);
    ReportStatus(kStopWaitHintMs);
  }
  StopPlugins();
}

void HosterService::OnInterrogate() {
  win32::RecursiveMutexLock guard(statusMutex_);
  // Repeats the hint of the last report, because ReportStatus overwrites the field with its
  // argument.
  ReportStatus(status_.dwWaitHint);
}

void HosterService::OnServiceSystemEvent(uint32_t controlCode, uint32_t eventType,
                                         void* eventData) {
  if (controlCode == SERVICE_CONTROL_SESSIONCHANGE) {
    // The session id comes from the notification record; without one there is nothing to pass.
    const auto* notification = static_cast<const WTSSESSION_NOTIFICATION*>(eventData);
    if (notification == nullptr) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Session change %lu without session",
                         u"HosterService::OnServiceSystemEvent", eventType);
      return;
    }
    // The id is passed by value, not as a pointer to the record, because the plug-ins get the
    // event on another thread after this handler may have returned.
    OnSystemEvent(controlCode, eventType, notification->dwSessionId);
    return;
  }
  if (controlCode == SERVICE_CONTROL_POWEREVENT && eventType == PBT_APMRESUMEAUTOMATIC)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Resume from sleep/hibernate",
                       u"HosterService::OnServiceSystemEvent");
  OnSystemEvent(controlCode, eventType, reinterpret_cast<uintptr_t>(eventData));
}

// Changes the record without reporting it; a ReportStatus call must follow. Setting the current
// state again returns early and so keeps the checkpoint counting, while a new state restarts it at
// 0.
void HosterService::SetState(uint32_t state) {
  win32::RecursiveMutexLock guard(statusMutex_);
  if (status_.dwCurrentState == state) return;
  status_.dwCurrentState = state;
  status_.dwControlsAccepted = AcceptedControls(state);
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = 0;
}

void HosterService::SetExitCodes(DWORD win32ExitCode, DWORD serviceSpecificExitCode) {
  win32::RecursiveMutexLock guard(statusMutex_);
  status_.dwWin32ExitCode = win32ExitCode;
  status_.dwServiceSpecificExitCode = serviceSpecificExitCode;
}

bool HosterService::ReportStatus(uint32_t waitHintMs) {
  win32::RecursiveMutexLock guard(statusMutex_);
  if (statusHandle_ == nullptr) return false;
  status_.dwWaitHint = waitHintMs;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG,
                     u"%s: Status: %lu, controls: %lu, waitHint: %lu, checkPoint: %lu",
                     u"HosterService::ReportStatus", status_.dwCurrentState,
                     status_.dwControlsAccepted, status_.dwWaitHint, status_.dwCheckPoint);
  SERVICE_STATUS copy = status_;
  bool reported = SetServiceStatus(statusHandle_, &copy) != FALSE;
  // A rising checkpoint shows the service manager that a pending operation still makes progress.
  // Two reports while starting send 0 and then 1; a failed report leaves the number for the next
  // try, and in the running state it stays 0.
  if (reported && status_.dwCurrentState != SERVICE_RUNNING) ++status_.dwCheckPoint;
  return reported;
}

// Ends early once the stopped event is set; a failed wait also returns at once and is logged the
// same way.
void HosterService::DoSleep(uint32_t ms) {
  DWORD result = WaitForSingleObject(stoppedEvent(), ms);
  if (result != WAIT_TIMEOUT)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Wait terminated: %u", u"HosterService::DoSleep",
                       result);
}

// Waits in slices so that the service manager keeps hearing from a slow stop. For 40 seconds the
// slices are about 15, 15 and 10 seconds, with hints of 16000, 16000 and 11000 ms, each outlasting
// its wait by a second. With 0 seconds it returns false without looking at the event.
bool HosterService::WaitForStop(uint32_t seconds) {
  // Widened before multiplying, as a 32-bit product would overflow above 4294967 seconds.
  const uint64_t total = static_cast<uint64_t>(seconds) * 1000;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    uint64_t elapsed = GetTickCount64() - start;
    if (elapsed >= total) break;
    auto slice = static_cast<uint32_t>(std::min<uint64_t>(total - elapsed, kWatchdogSliceMs));
    ReportStatus(slice + 1000);
    if (WaitForSingleObject(stoppedEvent(), slice) == WAIT_OBJECT_0) return true;
  }
  ReportStatus(kWatchdogOverrunHintMs);
  return false;
}

// Reading also counts: the stored value goes up by one and the old one is returned, so call it
// once per start. If a run dies after storing 1, the next start gets 1 and stores 2. The name
// built here must match the one SetDWORDValue writes, such as Count_17 for host id 17.
uint32_t HosterService::GetRestartCount() {
  uint32_t count =
      settings_->GetDWORDValue(settings_->restartKey(), u"Count_" + Decimal(hosterId_), 0);
  settings_->SetDWORDValue(hosterId_, count + 1);
  return count;
}

void HosterService::ResetRestartCount() { settings_->SetDWORDValue(hosterId_, 0); }

uint32_t HosterService::GetProcessHangTimeout() {
  return Hoster::GetProcessHangTimeout() + kExtraHangTimeout;
}

// The base class answers 0, which Run would report as a normal stop; 1 makes the service manager
// see a failed service.
int HosterService::ResultBesideAnotherInstance() {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL,
                     u"%s: The service cannot run while another process holds its instance "
                     u"mutex [#%lu / 0x%x]",
                     u"HosterService::Run", hosterId_, sessionId_);
  return 1;
}

// The sender is not looked at, so an administrator is refused as well.
int HosterService::OnIPCStopHoster(const std::vector<uint8_t>&, HANDLE) {
  // Only the service manager stops the service host.
  return kResultNotHandled;
}

int HosterService::OnIPCUnprotectHoster(const std::vector<uint8_t>&, HANDLE message) {
  if (!IsSenderAdmin(message)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Reject unprotecting hoster due to permissions",
                       u"HosterService::OnIPCUnprotectHoster");
    return kResultNotHandled;
  }
  // The service host carries no protection against tampering of its own here, so there is
  // nothing to lift: the host is unprotected.
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: No protection to lift",
                     u"HosterService::OnIPCUnprotectHoster");
  return 0;
}

}  // namespace garrow
