/*
 * Runs a plug-in in a child host process while presenting it through the same operations table as
 * any other plug-in. InitializeImpl fills that table with static functions, which find their
 * object again through Context. The main function stays in RunChild for as long as the plug-in
 * lives, and RunChildOnce takes one child from start to end by watching its process handle and the
 * stop event. Stops and events travel apart from that, as messages on the child's control channel,
 * addressed by the family, host id, session and name copied before the main function runs.
 */
#include "forked_plugin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "control_channel.h"
#include "hoster.h"
#include "norv/logging/log.h"
#include "norv/process.h"
#include "win32/format.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/thread_annotations.h"

namespace garrow {
namespace {

constexpr int32_t kQueryRunning = 4;
// How often a child stopped before it runs is asked to stop until its channel answers.
constexpr DWORD kStopRetryMs = 100;

// Atomic because a setter may run on another thread than the plug-in threads that read it.
// RunChildOnce loads it once per child, so a later change does not alter a grace already being
// counted.
std::atomic<DWORD> gStopGraceMs{PluginAsProcess::kStopGraceMs};
win32::Mutex gExecutableLock;
std::u16string gChildExecutable GUARDED_BY(gExecutableLock);  // empty: our own executable

// Returns empty when the path cannot be read or fills the whole buffer, since a cut-off path could
// name another program. RunChildOnce treats empty as a failed start. It is called for each start,
// so a restarted child picks up a changed override.
std::u16string ChildExecutable() {
  {
    win32::MutexLock guard(gExecutableLock);
    if (!gChildExecutable.empty()) return gChildExecutable;
  }
  char16_t buffer[4096];
  DWORD length = GetModuleFileNameW(nullptr, buffer, 4096);
  if (length == 0 || length >= 4096) return {};
  return std::u16string(buffer, length);
}

// Null for a missing table or one that UninitializeImpl has cleared, so each table function checks
// the result before using it.
PluginAsProcess* Self(PluginOperations* operations) {
  return operations != nullptr ? static_cast<PluginAsProcess*>(operations->Context) : nullptr;
}

}  // namespace

// Only the session id is fixed here; the other fields that address the child stay empty until
// InitializeImpl.
PluginAsProcess::PluginAsProcess(IPluginManager* manager, const HosterCallbacks* callbacks,
                                 const PluginConfig& config, uint32_t sessionId)
    : Plugin(manager, callbacks, config), sessionId_(sessionId) {}

PluginAsProcess::~PluginAsProcess() = default;

std::shared_ptr<IPlugin> PluginAsProcess::Create(IPluginManager* manager,
                                                 const HosterCallbacks* callbacks,
                                                 const PluginConfig& config, uint32_t sessionId) {
  return std::make_shared<PluginAsProcess>(manager, callbacks, config, sessionId);
}

void PluginAsProcess::SetStopGraceForTesting(DWORD ms) {
  gStopGraceMs = ms == 0 ? kStopGraceMs : ms;
}

void PluginAsProcess::SetChildExecutableForTesting(const std::u16string& windowsPath) {
  win32::MutexLock guard(gExecutableLock);
  gChildExecutable = windowsPath;
}

// The buffer holds 255 characters and the NUL. The fixed text takes 53, so family 7 and host id 12
// (three digits together) leave 199 characters for the name. A longer one gives nullopt, and the
// plug-in's main function then fails without starting a child.
std::optional<std::u16string> PluginAsProcess::FormatChildArguments(int32_t familyId,
                                                                    uint32_t hosterId,
                                                                    const std::u16string& name) {
  char16_t buffer[kArgumentsBufferSize];
  int written = swprintf_s(buffer, kArgumentsBufferSize,
                           u"-app -PointAppFamily:%d -HosterID:%lu -hostForkedPlugin:\"%s\"",
                           familyId, static_cast<unsigned long>(hosterId), name.c_str());
  if (written < 0) return std::nullopt;
  return std::u16string(buffer, static_cast<size_t>(written));
}

bool PluginAsProcess::InitializeImpl() {
  // Runs under the plug-in's state lock, before the main function: the fields copied here do not
  // change while the table's functions run.
  familyId_ = config_.familyId;
  hosterId_ = config_.hosterId;
  name_ = config_.name;
  identity_ = config_.identity;
  identityNarrow_ = config_.identityNarrow;
  // Cleared first so that table members not assigned below are zero rather than left over.
  std::memset(operations_.get(), 0, sizeof(PluginOperations));
  operations_->Size = norv::plugin_contract::kPluginOperationsSize;
  operations_->Entry = &PluginAsProcess::PluginEntry;
  operations_->Main = &PluginAsProcess::PluginMain;
  operations_->Stop = &PluginAsProcess::PluginStop;
  // Stored as this class's own pointer type, which is what Self casts back to.
  operations_->Context = this;
  operations_->PowerEvent = &PluginAsProcess::PluginPowerEvent;
  operations_->SessionChange = &PluginAsProcess::PluginSessionChange;
  return true;
}

void PluginAsProcess::UninitializeImpl() {
  std::memset(operations_.get(), 0, sizeof(PluginOperations));
}

// Nothing to do at entry: InitializeImpl has already filled the table.
int PluginAsProcess::PluginEntry(const char*, const HosterCallbacks*, PluginOperations*) {
  return 0;
}

int PluginAsProcess::PluginMain(PluginOperations* operations) {
  PluginAsProcess* self = Self(operations);
  return self != nullptr ? self->RunChild() : norv::plugin_contract::kPluginMainFailed;
}

int PluginAsProcess::PluginStop(PluginOperations* operations) {
  PluginAsProcess* self = Self(operations);
  return self != nullptr ? self->SignalStop() : 1;
}

// The result is 0 whether or not the event reached the child; a failure shows only in the log.
int PluginAsProcess::PluginPowerEvent(PluginOperations* operations, uint32_t eventType,
                                      uint32_t eventData) {
  PluginAsProcess* self = Self(operations);
  if (self == nullptr) return 0;
  // Through the table the data is one 32-bit word: a power-setting record cannot be reached from
  // it where pointers are wider, so such an event is not forwarded from here (the host's own
  // event path hands over the whole pointer).
  if (sizeof(void*) > sizeof(uint32_t) && eventType == kPowerSettingChange) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Sending event %lu failed",
                       u"PluginAsProcess::PluginSystemEvent", self->identity_.c_str(),
                       static_cast<unsigned long>(kControlPowerEvent));
    return 0;
  }
  self->PluginSystemEvent(kControlPowerEvent, eventType, eventData);
  return 0;
}

int PluginAsProcess::PluginSessionChange(PluginOperations* operations, uint32_t eventType,
                                         uint32_t eventData) {
  PluginAsProcess* self = Self(operations);
  if (self != nullptr) self->PluginSystemEvent(kControlSessionChange, eventType, eventData);
  return 0;
}

// Calls PluginSystemEvent directly instead of going through the table, so a record pointer keeps
// its full width. Control codes other than power and session changes are dropped without a log
// entry.
void PluginAsProcess::DispatchSystemEvent(uint32_t controlCode, uint32_t eventType,
                                          uintptr_t eventData) {
  if (GetStatus() != ThreadStatus::kStarted) return;  // only a started plug-in receives events
  if (controlCode != kControlPowerEvent && controlCode != kControlSessionChange) return;
  // The child gets the event as it is; it never receives a separate resume call.
  PluginSystemEvent(controlCode, eventType, eventData);
}

// The SystemEvent constructor copies a power-setting record, so the caller's record must be valid
// when this is called. A failed send is logged and not repeated.
void PluginAsProcess::PluginSystemEvent(uint32_t controlCode, uint32_t eventType,
                                        uintptr_t eventData) {
  SystemEvent event(controlCode, eventType, eventData);
  int32_t result = SendSystemEventMessage(familyId_, hosterId_, sessionId_, name_, event);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Sending event %lu failed",
                       u"PluginAsProcess::PluginSystemEvent", identity_.c_str(),
                       static_cast<unsigned long>(controlCode));
  }
}

// Success means only that the stop message was delivered; RunChildOnce, on the plug-in's thread,
// waits for the child to end. After a failure here the child is still terminated once the grace
// has passed.
int PluginAsProcess::SignalStop() {
  if (!SendStopHoster(familyId_, hosterId_, sessionId_, name_, nullptr)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Failed to signal forked hoster to stop",
                       u"PluginAsProcess::PluginStop", identity_.c_str());
    return 1;
  }
  return 0;
}

// Only a child that was started and then died is run again. A start that fails, even on a later
// round, returns at once and ends the plug-in's main function.
int PluginAsProcess::RunChild() {
  DWORD delay = kRestartFirstDelayMs;
  for (;;) {
    auto started = std::chrono::steady_clock::now();
    DWORD exitCode = 0;
    int result = RunChildOnce(&exitCode);
    if (result != norv::plugin_contract::kPluginMainDone) return result;
    // A child that ended by itself with success ended as its plug-in's main function would; one
    // that died (a crash, a kill, a failure) is started again, as a restart would, unless the
    // plug-in is being stopped.
    if (exitCode == 0 || WaitForSingleObject(stopEvent(), 0) == WAIT_OBJECT_0) return result;
    if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kRestartResetMs))
      delay = kRestartFirstDelayMs;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: [%s] Process ended unexpectedly (exit code %lu), restarting in %lu ms",
                       u"PluginAsProcess::PluginMain", identity_.c_str(),
                       static_cast<unsigned long>(exitCode), static_cast<unsigned long>(delay));
    // Waiting on the stop event lets a stop cut the delay short.
    if (WaitForSingleObject(stopEvent(), delay) == WAIT_OBJECT_0) return result;
    // Deaths in a row give 1000, 2000, 4000 and so on to 32000 ms; the next doubling, 64000, is
    // held at 60000.
    delay = std::min<DWORD>(delay * 2, kRestartMaxDelayMs);
  }
}

int PluginAsProcess::RunChildOnce(DWORD* exitCode) {
  const char16_t* function = u"PluginAsProcess::PluginMain";
  std::optional<std::u16string> arguments = FormatChildArguments(familyId_, hosterId_, name_);
  if (!arguments) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Failed to generate command-line", function,
                       identity_.c_str());
    return norv::plugin_contract::kPluginMainFailed;
  }
  std::u16string executable = ChildExecutable();
  HANDLE process = nullptr;
  if (executable.empty()) {
    // Sets an error code for the shared failure log below, which prints the last error.
    SetLastError(ERROR_FILE_NOT_FOUND);
  } else {
    process = NorvProcess::Start(executable.c_str(), arguments->c_str(), DETACHED_PROCESS, nullptr,
                                 nullptr);
  }
  if (process == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Failed to create forked hoster process: %lu",
                       function, identity_.c_str(), static_cast<unsigned long>(GetLastError()));
    return norv::plugin_contract::kPluginMainFailed;
  }
  // With both signaled, the wait reports the lower index, so a stop takes precedence over the
  // child's end. The stop event must stay signaled once set, because it is waited on again below
  // and in RunChild.
  HANDLE events[2] = {stopEvent(), process};
  bool waitFailed = false;
  bool stoppedBeforeRunning = false;
  for (;;) {
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, kStatusPollMs);
    if (wait == WAIT_FAILED) waitFailed = true;
    if (wait == WAIT_OBJECT_0) {
      stoppedBeforeRunning = true;
      break;
    }
    // Leaves the loop when the child has ended or the wait failed; only a timeout leads to the
    // status query.
    if (wait != WAIT_TIMEOUT) break;
    if (SendQueryPlugin(familyId_, hosterId_, sessionId_, name_, true) == kQueryRunning) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Process has reached 'running' state",
                         function, identity_.c_str());
      // Sent at most once per child. The report of 0 below follows for every child that was
      // started, even one that never got this far.
      callbacks_->ReportPluginStatus(identityNarrow_.c_str(), 1);
      break;
    }
  }
  // A wait that cannot be made must not leave the child unwatched: it is then given the grace
  // and terminated like a child that ignores the stop.
  if (!waitFailed && WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_FAILED)
    waitFailed = true;
  DWORD grace = gStopGraceMs.load();
  if (stoppedBeforeRunning) {
    // Stopped before the child said it runs: the stop function is called only for a started
    // plug-in, so the child is told here, as soon as its channel is up, rather than terminated.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace);
    bool told = false;
    while (!told && WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
           std::chrono::steady_clock::now() < deadline) {
      told = SendStopHoster(familyId_, hosterId_, sessionId_, name_, nullptr);
      // Pauses on the process handle so that a child ending meanwhile is noticed at once.
      if (!told) WaitForSingleObject(process, kStopRetryMs);
    }
    if (!told && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Failed to signal forked hoster to stop",
                         u"PluginAsProcess::PluginStop", identity_.c_str());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Telling the child and waiting for it share one deadline: with a grace of 30000 ms, 4000 ms
    // spent on telling leave 26000. A passed deadline gives 0, not a negative number that would
    // turn into a huge wait.
    grace = left > 0 ? static_cast<DWORD>(left) : 0;
  }
  if (WaitForSingleObject(process, grace) != WAIT_OBJECT_0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] Process did not exit in 30s, terminating",
                       function, identity_.c_str());
    TerminateProcess(process, 1);
    // Termination completes asynchronously, so the exit code is read after a wait, bounded so that
    // this thread cannot hang here.
    WaitForSingleObject(process, 5000);
  }
  // An unknown code counts as 1, so RunChild sees a death and restarts the child unless the
  // plug-in is being stopped.
  if (!GetExitCodeProcess(process, exitCode) || *exitCode == STILL_ACTIVE) *exitCode = 1;
  CloseHandle(process);
  callbacks_->ReportPluginStatus(identityNarrow_.c_str(), 0);
  return norv::plugin_contract::kPluginMainDone;
}

void RegisterForkedPlugins() { SetForkedPluginFactory(&PluginAsProcess::Create); }

}  // namespace garrow
