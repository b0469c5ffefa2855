/*
 * Takes one plug-in through its life on a thread of its own. Start creates the thread;
 * ThreadFunction sits out the delay, loads the module, waits for dependencies and calls the
 * table's Main, again when a restart is asked for. StatusChange brings in news from outside: it
 * turns starting into started and ticks off dependencies. Stop wakes the thread from its waits or
 * calls the table's Stop. WaitForStop then closes the ended thread and sets the state back to
 * idle, which a new Start and Unload both need.
 */
#include "plugin.h"

#include <cstring>

#include "crash_handling.h"
#include "low_address.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "plugin_manager.h"
#include "thread_entry.h"
#include "win32/service.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/thread_annotations.h"

namespace garrow {
namespace {

std::u16string JoinComma(const std::vector<std::u16string>& items) {
  return NorvString::Join(items, u',');
}

}  // namespace

// All four events are manual-reset and begin unsignalled: once set, an event stays set for every
// waiter until ResetEvent, so a signal sent before the other side waits is not lost.
Plugin::Plugin(IPluginManager* manager, const HosterCallbacks* callbacks,
               const PluginConfig& config)
    : operations_(new PluginOperations),
      callbacks_(callbacks),
      manager_(manager),
      config_(config),
      stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      startedEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      skipDelayEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      dependenciesEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      stateTime_(Clock::now()),
      lastReportTime_(stateTime_) {
  // Entries that loading does not fill in stay null, which is what the null tests in Unload and
  // DispatchSystemEvent rely on.
  std::memset(operations_.get(), 0, sizeof(PluginOperations));
}

// The thread works on this object through a plain pointer, so the owner has to stop it and have
// WaitForStop clear thread_ before deleting the plug-in.
Plugin::~Plugin() {
  if (thread_.load() != nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: [%s] Deleted with active thread",
                       u"Plugin::~Plugin", config_.identity.c_str());
  }
}

// Starts a new phase: SecondsInPhase counts from here, and the next "still waiting" report is a
// full interval away.
void Plugin::StampTime() {
  stateTime_ = Clock::now();
  lastReportTime_ = stateTime_;
}

void Plugin::SetReportInterval(int64_t seconds) {
  win32::RecursiveMutexLock guard(stateLock_);
  reportIntervalSeconds_ = seconds;
}

double Plugin::SecondsInPhase() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - stateTime_).count();
  return static_cast<double>(ns) / 1000000000.0;
}

unsigned Plugin::ThreadProc(void* self) {
  RunThreadEntry(u"Plugin::ThreadProc", [self] { static_cast<Plugin*>(self)->ThreadFunction(); });
  return 0;
}

// A thread that has ended still counts as present until WaitForStop clears thread_, so a start in
// between returns kFailed. So does one during the delay without skipDelay.
StartResult Plugin::Start(bool skipDelay) {
  win32::RecursiveMutexLock guard(stateLock_);
  if (thread_.load() != nullptr) {
    int state = state_.load();
    if (state == kStarting || state == kStarted || state == kWaitingForDependencies)
      return StartResult::kAlreadyRunning;
    if (state == kPreparing && skipDelay) {
      SetEvent(skipDelayEvent_.get());
      return StartResult::kDelaySkipped;
    }
    return StartResult::kFailed;
  }
  // Set before the thread exists, so that the wait in Prepare returns at once.
  if (skipDelay) SetEvent(skipDelayEvent_.get());
  // The event is still set from the last Stop; without the reset the new thread would leave again
  // in Prepare.
  ResetEvent(stopEvent_.get());
  // The state is Preparing before the thread runs, so that a status query made right after the
  // start sees a plug-in that is starting.
  state_ = kPreparing;
  uintptr_t handle = _beginthreadex(nullptr, 0, &Plugin::ThreadProc, this, 0, nullptr);
  if (handle == 0) {
    state_ = kIdle;
    return StartResult::kFailed;
  }
  thread_ = reinterpret_cast<HANDLE>(handle);
  return StartResult::kThreadStarted;
}

// Sits out the start-up delay. A timeout is the normal way through, the skip event a shortcut; a
// stop or a failed wait returns false, and the module is then not loaded.
bool Plugin::Prepare() {
  state_ = kPreparing;
  HANDLE events[2] = {stopEvent_.get(), skipDelayEvent_.get()};
  DWORD wait = WaitForMultipleObjects(2, events, FALSE, config_.startupDelayMs);
  // With a delay of 0 there was nothing to skip, so nothing is logged.
  if (wait == WAIT_OBJECT_0 + 1 && config_.startupDelayMs != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] Delay skipped", u"Plugin::Prepare",
                       config_.identity.c_str());
  }
  if (wait == WAIT_OBJECT_0 || wait == WAIT_FAILED) return false;
  // Both set: the stop wins.
  if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) return false;
  return true;
}

void Plugin::ThreadFunction() {
  std::u16string identity = Identity();
  bool ready = Prepare();
  if (ready) {
    // Initialize takes this lock again, which works because the mutex is recursive. Holding it
    // here makes loading and the change to kWaitingForDependencies one step for other threads.
    win32::RecursiveMutexLock guard(stateLock_);
    if (!Initialize()) {
      ready = false;
    } else {
      state_ = kWaitingForDependencies;
      StampTime();
      // Initialize may have replaced config_ with a fresh read, so the name is taken again.
      identity = config_.identity;
      manager_->NotifyPluginStarting(identity);
    }
  }
  if (ready) ready = WaitForDependencies();
  // Also reached when loading failed. Main has not run, so the manager hears only that the plug-in
  // stopped; WaitForStop later turns kStopping into kIdle.
  if (!ready) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Stopped while preparing",
                       u"Plugin::ThreadFunction", identity.c_str());
    state_ = kStopping;
    manager_->NotifyPluginStopped(identity);
    return;
  }
  for (;;) {
    {
      win32::RecursiveMutexLock guard(stateLock_);
      state_ = kStarting;
      StampTime();
      // Counted under the lock before Main is entered, so that a caller in Unload cannot take the
      // module away during the call.
      ++callsInProgress_;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] PluginMain >> Entering",
                       u"Plugin::ThreadFunction", identity.c_str());
    int result = operations_->Main(operations_.get());
    --callsInProgress_;
    if (result == norv::plugin_contract::kPluginMainFailed) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: [%s] PluginMain << return failed",
                         u"Plugin::ThreadFunction", identity.c_str());
    } else if (result == norv::plugin_contract::kPluginMainRestart) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] PluginMain << return request restart",
                         u"Plugin::ThreadFunction", identity.c_str());
    } else {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] PluginMain << return",
                         u"Plugin::ThreadFunction", identity.c_str());
    }
    // A restart request is honoured only while no stop is pending; otherwise a plug-in that keeps
    // asking for restarts could not be stopped.
    if (result == norv::plugin_contract::kPluginMainRestart &&
        WaitForSingleObject(stopEvent_.get(), 0) != WAIT_OBJECT_0)
      continue;
    break;
  }
  {
    win32::RecursiveMutexLock guard(stateLock_);
    // A Stop that arrives from now on must wait for the thread's end and not be let through by an
    // old start signal.
    ResetEvent(startedEvent_.get());
    state_ = kStopping;
  }
  manager_->NotifyPluginStopping(identity);
  double seconds;
  {
    win32::RecursiveMutexLock guard(stateLock_);
    // When Stop was called, the time runs from its stamp, so the log shows how long the stop took.
    seconds = SecondsInPhase();
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Stopped in %0.3fs", u"Plugin::ThreadFunction",
                     identity.c_str(), seconds);
  manager_->NotifyPluginStopped(identity);
}

// Returns true when the start may go on and false when the stop event ended the wait.
bool Plugin::WaitForDependencies() {
  // The state lock and the dependency lock are never held together: the configuration is copied
  // first, and the list is built under the dependency lock alone (which the manager's lock may
  // follow, never precede).
  std::vector<std::u16string> dependencies;
  std::u16string identity;
  {
    win32::RecursiveMutexLock state(stateLock_);
    dependencies = config_.dependOnModules;
    identity = config_.identity;
  }
  if (dependencies.empty()) return true;
  {
    win32::RecursiveMutexLock guard(dependencyLock_);
    pendingDependencies_.clear();
    for (const std::u16string& entry : dependencies)
      if (manager_->IsDependencyPending(identity, entry)) pendingDependencies_.push_back(entry);
    if (pendingDependencies_.empty()) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] All dependencies satisfied",
                         u"Plugin::WaitForDependencies", identity.c_str());
      return true;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Waiting for %Iu dependencies [%s]",
                       u"Plugin::WaitForDependencies", identity.c_str(),
                       pendingDependencies_.size(), JoinComma(pendingDependencies_).c_str());
    // Reset while dependencyLock_ is still held: StatusChange needs that lock to set the event, so
    // a dependency that starts during the check is ticked off afterwards and its signal is not
    // wiped out.
    ResetEvent(dependenciesEvent_.get());
  }
  HANDLE events[2] = {stopEvent_.get(), dependenciesEvent_.get()};
  DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  // When both events are set the wait reports the lower index, so the stop wins.
  return wait != WAIT_OBJECT_0;
}

// News about this plug-in itself moves its state to kStarted; news about another one can only
// shorten the waiting list. The two parts use different locks, one after the other.
void Plugin::StatusChange(const std::u16string& identity, bool running) {
  std::u16string self;
  {
    win32::RecursiveMutexLock guard(stateLock_);
    self = config_.identity;
    if (identity == self) {
      int state = state_.load();
      if (running && state != kStarted) {
        state_ = kStarted;
        SetEvent(startedEvent_.get());
        NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Started in %0.3fs",
                           u"Plugin::StatusChange", identity.c_str(), SecondsInPhase());
      } else if (running) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] 'started'", u"Plugin::StatusChange",
                           identity.c_str());
      } else if (state != kStopping) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] Not 'started'", u"Plugin::StatusChange",
                           identity.c_str());
        StampTime();
      }
      return;
    }
  }
  // A dependency that stops again is not put back on the list; it only has to have been running
  // once.
  if (!running) return;
  win32::RecursiveMutexLock guard(dependencyLock_);
  for (auto it = pendingDependencies_.begin(); it != pendingDependencies_.end(); ++it) {
    if (!NorvString::EqualsIgnoreCase(*it, identity)) continue;
    pendingDependencies_.erase(it);
    // With A and B pending, news of A leaves one and the thread sleeps on; news of B empties the
    // list and wakes it.
    if (pendingDependencies_.empty()) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] All dependencies satisfied",
                         u"Plugin::StatusChange", self.c_str());
      SetEvent(dependenciesEvent_.get());
    } else {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] Still waiting for %Iu dependencies",
                         u"Plugin::StatusChange", self.c_str(), pendingDependencies_.size());
    }
    return;
  }
}

StopResult Plugin::Stop() {
  // Set before taking the lock, because loading may hold that lock for a long time and the thread
  // should find the stop as soon as it is done.
  SetEvent(stopEvent_.get());
  HANDLE thread;
  {
    win32::RecursiveMutexLock guard(stateLock_);
    thread = thread_.load();
    if (thread == nullptr) return StopResult::kNoThread;
    // Set again: a Start that held the lock in the meantime may have reset the event.
    SetEvent(stopEvent_.get());
    StampTime();
  }
  // The table's Stop is not called on a plug-in still starting up. The wait ends when it reports
  // started, when its thread ends, or when IsStable sets the started event for a slow start.
  HANDLE events[2] = {startedEvent_.get(), thread};
  DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (wait != WAIT_OBJECT_0) return StopResult::kHandled;
  bool signal = false;
  {
    win32::RecursiveMutexLock guard(stateLock_);
    int state = state_.load();
    // Main may have returned since the wait ended, or another Stop may have come first. Moving to
    // kStopping under the lock lets only one caller signal this run.
    if (state == kStarting || state == kStarted) {
      manager_->NotifyPluginStopping(config_.identity);
      state_ = kStopping;
      ++callsInProgress_;
      signal = true;
    }
  }
  if (signal) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] signal stop", u"Plugin::Stop",
                       config_.identity.c_str());
    operations_->Stop(operations_.get());
    --callsInProgress_;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] signal stop done", u"Plugin::Stop",
                       config_.identity.c_str());
  }
  // Without this setting Stop returns while Main may still be winding down; with it, the caller is
  // held until the thread has ended, however long that takes.
  if (config_.isolatedStop != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] requires isolated stop", u"Plugin::Stop",
                       config_.identity.c_str());
    WaitForStop(INFINITE);
  }
  return StopResult::kHandled;
}

// Waits for the thread's end and clears up after it. False means only that the time ran out; with
// no thread it returns true at once.
bool Plugin::WaitForStop(DWORD timeoutMs) {
  HANDLE thread = thread_.load();
  if (thread == nullptr) return true;
  DWORD wait = WaitForSingleObject(thread, timeoutMs);
  if (wait == WAIT_TIMEOUT) return false;
  if (wait != WAIT_OBJECT_0) return true;
  win32::RecursiveMutexLock guard(stateLock_);
  // Several callers may wait on the same thread. The first to get here closes the handle and
  // clears thread_, so the others do not close it twice.
  if (thread_.load() == thread) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: [%s] has exited", u"Plugin::WaitForStop",
                       config_.identity.c_str());
    CloseHandle(thread);
    thread_ = nullptr;
    state_ = kIdle;
  }
  return true;
}

UnloadResult Plugin::StopAndUnload(bool useHangTimeout) {
  (void)Stop();  // a plug-in without a thread is unloaded all the same
  // With useHangTimeout a thread that outlives hangTimeoutMs ends the whole host, since its module
  // cannot be unloaded under it; otherwise the wait has no limit.
  if (!WaitForStop(useHangTimeout ? config_.hangTimeoutMs : INFINITE)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: [%s] Plugin hang detected",
                       u"Plugin::StopAndUnload", config_.identity.c_str());
    crash::DumpAndTerminate(2);
  }
  return Unload();
}

UnloadResult Plugin::Unload() {
  win32::RecursiveMutexLock guard(stateLock_);
  for (;;) {
    if (!initialized_) return UnloadResult::kNotLoaded;
    if (state_.load() != kIdle) return UnloadResult::kThreadPresent;
    if (callsInProgress_.load() == 0) break;
    // The lock is released while calls are running, so everything may have changed after the
    // sleep: another thread may have unloaded or restarted the plug-in. The loop therefore tests
    // all conditions again.
    guard.Unlock();
    Sleep(20);
    guard.Lock();
  }
  // The table's own clean-up comes before UninitializeImpl, while the module is still loaded.
  if (operations_->Uninitialize != nullptr) operations_->Uninitialize(operations_.get());
  UninitializeImpl();
  initialized_ = false;
  return UnloadResult::kUnloaded;
}

// Does nothing when already loaded, so each start can call it.
bool Plugin::Initialize() {
  win32::RecursiveMutexLock guard(stateLock_);
  if (initialized_) return true;
  PluginConfig fresh(config_.familyId);
  // Settings are read again just before loading, but kept only if the key still names the same
  // plug-in. The start-up delay has already passed by now, so a changed one counts from the next
  // start.
  if (fresh.PopulateFromRegistry(config_.keyPath, config_.registryView) && config_.valid &&
      NorvString::EqualsIgnoreCase(fresh.identity, config_.identity))
    config_ = fresh;
  initialized_ = InitializeImpl();
  return initialized_;
}

void Plugin::DispatchSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData) {
  // The table hands the data on as one 32-bit word. The host keeps every record it passes below
  // 2 GiB; data that would still be cut are not handed on, since the plug-in would read through
  // a pointer that is not the record's.
  if (!FitsDataWord(eventData)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: [%s] Event %lu/0x%x not delivered: its data do not fit the table",
                       u"Plugin::DispatchSystemEvent", GetName().c_str(), controlCode, eventType);
    return;
  }
  PluginTableFunction resume;
  PluginEventFunction power;
  PluginEventFunction session;
  {
    win32::RecursiveMutexLock guard(stateLock_);
    if (state_.load() != kStarted) return;
    // Counting and copying the pointers under one lock keeps them valid after it is released:
    // Unload waits until the count is back at zero.
    ++callsInProgress_;
    resume = operations_->Resume;
    power = operations_->PowerEvent;
    session = operations_->SessionChange;
  }
  auto data = static_cast<uint32_t>(eventData);
  if (controlCode == SERVICE_CONTROL_POWEREVENT) {
    // On an automatic resume a plug-in with both functions gets PowerEvent first, then Resume.
    if (power != nullptr) power(operations_.get(), eventType, data);
    if (resume != nullptr && eventType == norv::plugin_contract::kPowerEventResumeAutomatic)
      resume(operations_.get());
  } else if (controlCode == SERVICE_CONTROL_SESSIONCHANGE) {
    if (session != nullptr) session(operations_.get(), eventType, data);
  }
  --callsInProgress_;
}

// Tells whether the plug-in has settled. Idle, delayed and started ones have; a stopping one has
// once its thread is cleared away, which this call does itself.
bool Plugin::IsStable() {
  // The waiting list is reported after the state lock is released: the two locks are never held
  // together.
  std::u16string identity;
  {
    win32::RecursiveMutexLock guard(stateLock_);
    int state = state_.load();
    auto now = Clock::now();
    // Reports move lastReportTime_ but not stateTime_: with 20 s between them, the messages say
    // about 20 s, then 40 s.
    bool due = now - lastReportTime_ > std::chrono::seconds(reportIntervalSeconds_);
    if (state == kStopping) {
      // The zero timeout matters: the ending thread still needs stateLock_ for its last log line,
      // so waiting longer here would block it.
      if (WaitForStop(0) && thread_.load() == nullptr) return true;
      if (due) {
        lastReportTime_ = now;
        NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Still not stopped after %0.3fs",
                           u"Plugin::IsStable", config_.identity.c_str(), SecondsInPhase());
      }
      return false;
    }
    if (state != kWaitingForDependencies && state != kStarting) return true;
    if (!due) return false;
    lastReportTime_ = now;
    if (state == kStarting) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: [%s] Still not started after %0.3fs",
                         u"Plugin::IsStable", config_.identity.c_str(), SecondsInPhase());
      // Releases a Stop that is waiting for the start. The state stays kStarting, which Stop
      // accepts, so it goes on to signal the plug-in.
      SetEvent(startedEvent_.get());
      return false;
    }
    identity = config_.identity;
  }
  win32::RecursiveMutexLock dependencies(dependencyLock_);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Still waiting for %Iu dependencies: [%s]",
                     u"Plugin::IsStable", identity.c_str(), pendingDependencies_.size(),
                     JoinComma(pendingDependencies_).c_str());
  return false;
}

// Reads only atomics, so it answers even while loading holds stateLock_.
ThreadStatus Plugin::GetStatus() {
  if (state_.load() == kStarted) return ThreadStatus::kStarted;
  return thread_.load() != nullptr ? ThreadStatus::kNotStarted : ThreadStatus::kNoThread;
}

// Looks at this plug-in's own list only, not at what its dependencies depend on.
bool Plugin::DependsOn(const std::u16string& identity) {
  win32::RecursiveMutexLock guard(stateLock_);
  for (const std::u16string& entry : config_.dependOnModules)
    if (NorvString::EqualsIgnoreCase(entry, identity)) return true;
  return false;
}

// Returns a copy made under the lock, because Initialize may replace config_ at any start.
std::u16string Plugin::GetName() {
  win32::RecursiveMutexLock guard(stateLock_);
  return config_.identity;
}

uint32_t Plugin::GetPriority() {
  win32::RecursiveMutexLock guard(stateLock_);
  return config_.priority;
}

std::u16string Plugin::GetConfigurationPath() {
  win32::RecursiveMutexLock guard(stateLock_);
  return config_.keyPath;
}

// Start does not consult this; Prepare passes the same value to its wait as the timeout, which
// skipDelay cuts short.
bool Plugin::RequiresManualStart() {
  win32::RecursiveMutexLock guard(stateLock_);
  return config_.startupDelayMs == PluginConfig::kStartupDelayNever;
}

}  // namespace garrow
