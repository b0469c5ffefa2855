/*
 * Keeps the list of hosted plug-ins, starts them in dependency order and holds the host's main
 * loop until they have stopped. Run starts the list and then sleeps on events; the Notify
 * functions wake it to look again, and StopAll asks it to end. lock_ guards the list and
 * pendingPairs_, which pairs a waiting plug-in with the one it waits for. StopAll blocks until Run
 * has been through its first starts, so the two need different threads.
 */
#include "plugin_manager.h"

#include <algorithm>

#include "control_channel.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "plugin.h"
#include "plugin_config.h"
#include "win32/sync.h"
#include "win32/thread_annotations.h"

namespace garrow {

PluginManager& PluginManager::GetInstance() {
  // Never destroyed: plug-in threads and detached event threads may still reach it while the
  // process exits.
  static PluginManager* instance = new PluginManager;
  return *instance;
}

// The events are manual-reset, so testing one does not use it up. allStoppedEvent_ starts set
// because no plug-in runs yet.
PluginManager::PluginManager()
    : runningEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      allStoppedEvent_(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      stoppingEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      wakeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

PluginManager::~PluginManager() {}

void PluginManager::Configure(bool forked, int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                              bool skipDelays, bool unloadOnStop) {
  // The first call wins; later ones return with the settings unchanged.
  if (configured_.exchange(true)) return;
  forked_ = forked;
  familyId_ = familyId;
  hosterId_ = hosterId;
  sessionId_ = sessionId;
  skipDelays_ = skipDelays;
  unloadOnStop_ = unloadOnStop;
  if (skipDelays)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Skipping delays in plugin startups",
                       u"PluginManager::Configure");
}

void PluginManager::NotifyPluginStarting(const std::u16string&) { SetEvent(wakeEvent_.get()); }
void PluginManager::NotifyPluginStopping(const std::u16string&) { SetEvent(wakeEvent_.get()); }

void PluginManager::NotifyPluginStopped(const std::u16string& identity) {
  {
    win32::RecursiveMutexLock guard(lock_);
    std::erase_if(pendingPairs_, [&](const auto& pair) { return pair.first == identity; });
  }
  LONG count = --runningCount_;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Plugin [%s] notify stopped; %ld plugins running",
                     u"PluginManager::NotifyPluginStopped", identity.c_str(), count);
  if (count == 0) {
    SetEvent(allStoppedEvent_.get());
    // A forked host ends with its last plug-in: setting this event lets Run leave without a
    // StopAll.
    if (forked_) SetEvent(stoppingEvent_.get());
  }
  // Set last, so that Run, once woken, already sees the removed pairs and the new count.
  SetEvent(wakeEvent_.get());
}

// Tells whether the waiter has to wait, and records the wait if so. A dependency not hosted here
// is pending too; ResolveExternalDependencies looks for it in other hosts. The test and the insert
// share one hold of lock_, so an UpdatePluginStatus that takes the lock afterwards finds the pair.
bool PluginManager::IsDependencyPending(const std::u16string& waiter,
                                        const std::u16string& dependency) {
  if (forked_) return false;
  win32::RecursiveMutexLock guard(lock_);
  std::shared_ptr<IPlugin> plugin = FindPlugin(dependency);
  if (plugin && plugin->GetStatus() == ThreadStatus::kStarted) return false;
  pendingPairs_.emplace_back(waiter, dependency);
  return true;
}

// Callers such as AddPlugin already hold lock_, so it has to be recursive. The returned shared_ptr
// keeps the plug-in alive after the lock is released.
std::shared_ptr<IPlugin> PluginManager::FindPlugin(const std::u16string& identity) {
  win32::RecursiveMutexLock guard(lock_);
  for (auto& [name, plugin] : plugins_)
    if (NorvString::EqualsIgnoreCase(name, identity)) return plugin;
  return nullptr;
}

std::vector<std::shared_ptr<IPlugin>> PluginManager::GetPlugins() {
  win32::RecursiveMutexLock guard(lock_);
  std::vector<std::shared_ptr<IPlugin>> result;
  for (auto& entry : plugins_) result.push_back(entry.second);
  return result;
}

ManagerResult PluginManager::AddPlugin(std::shared_ptr<IPlugin> plugin) {
  if (!plugin) return ManagerResult::kFailed;
  std::u16string identity = plugin->GetName();
  win32::RecursiveMutexLock guard(lock_);
  if (WaitForSingleObject(stoppingEvent_.get(), 0) == WAIT_OBJECT_0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Can't add plugin [%s], shutting down",
                       u"PluginManager::AddPlugin", identity.c_str());
    return ManagerResult::kFailed;
  }
  if (FindPlugin(identity)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Attempt to add plugin [%s] but it already exists",
                       u"PluginManager::AddPlugin", identity.c_str());
    return ManagerResult::kAlready;
  }
  plugins_.emplace_back(identity, plugin);
  // Once Run has set runningEvent_, a newcomer is started here, without its delay. It stays in the
  // list even if this start fails, so StartPluginByName can try again.
  if (WaitForSingleObject(runningEvent_.get(), 0) == WAIT_OBJECT_0)
    return StartPlugin(plugin, true);
  return ManagerResult::kDone;
}

ManagerResult PluginManager::StartPlugin(std::shared_ptr<IPlugin> plugin, bool skipDelay) {
  if (WaitForSingleObject(stoppingEvent_.get(), 0) == WAIT_OBJECT_0) return ManagerResult::kFailed;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Plugin [%s] starting%s",
                     u"PluginManager::StartPlugin", plugin->GetName().c_str(),
                     skipDelays_ || skipDelay ? u" without delay" : u"");
  // The count goes up before Start because the new thread may end and call NotifyPluginStopped
  // before Start returns. If this call started no thread, the step is undone: for a lone plug-in
  // that already runs, the count goes from 1 to 2 and back to 1, and allStoppedEvent_ stays reset.
  ResetEvent(allStoppedEvent_.get());
  ++runningCount_;
  StartResult result = plugin->Start(skipDelays_ || skipDelay);
  if (result != StartResult::kThreadStarted) {
    if (--runningCount_ == 0) SetEvent(allStoppedEvent_.get());
  }
  SetEvent(wakeEvent_.get());
  switch (result) {
    case StartResult::kThreadStarted:
    case StartResult::kDelaySkipped:
      return ManagerResult::kDone;
    case StartResult::kAlreadyRunning:
      return ManagerResult::kAlready;
    case StartResult::kFailed:
      break;
  }
  return ManagerResult::kFailed;
}

ManagerResult PluginManager::StartPluginByName(const std::u16string& identity) {
  std::shared_ptr<IPlugin> plugin = FindPlugin(identity);
  if (!plugin) return ManagerResult::kNotFound;
  return StartPlugin(plugin, true);
}

ManagerResult PluginManager::UnloadPlugin(const std::u16string& identity) {
  std::shared_ptr<IPlugin> plugin = FindPlugin(identity);
  if (!plugin) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Plugin [%s] not found",
                       u"PluginManager::UnloadPlugin", identity.c_str());
    return ManagerResult::kNotFound;
  }
  switch (plugin->StopAndUnload(true)) {
    case UnloadResult::kUnloaded:
      return ManagerResult::kDone;
    case UnloadResult::kNotLoaded:
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Plugin [%s] already unloaded",
                         u"PluginManager::UnloadPlugin", identity.c_str());
      return ManagerResult::kAlready;
    case UnloadResult::kThreadPresent:
      break;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Plugin [%s] failed to stop and unload",
                     u"PluginManager::UnloadPlugin", identity.c_str());
  return ManagerResult::kFailed;
}

// Stops direct and indirect dependents first, restarts the plug-in, then starts the dependents in
// the opposite order. If the plug-in does not come back, the stopped dependents stay down; a
// dependent that fails to start is logged and the result is still kDone.
ManagerResult PluginManager::RestartPlugin(const std::u16string& identity) {
  std::shared_ptr<IPlugin> plugin = FindPlugin(identity);
  if (!plugin) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Plugin [%s] not found",
                       u"PluginManager::RestartPlugin", identity.c_str());
    return ManagerResult::kNotFound;
  }
  std::vector<std::shared_ptr<IPlugin>> dependents = GetPlugins();
  CollectDependents(identity, dependents);
  SortPlugins(dependents, false);
  std::vector<std::shared_ptr<IPlugin>> stopped;
  // Only dependents that this call unloaded are noted for the restart, so one that was already
  // down stays down. The test against plugin matters in a cycle, where it turns up among its own
  // dependents.
  for (auto& dependent : dependents)
    if (dependent != plugin && dependent->StopAndUnload(true) == UnloadResult::kUnloaded)
      stopped.push_back(dependent);
  // Whatever the unload answers, the start below tells whether the restart worked.
  (void)plugin->StopAndUnload(true);
  if (StartPlugin(plugin, true) == ManagerResult::kFailed) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Plugin [%s] restart failed",
                       u"PluginManager::RestartPlugin", identity.c_str());
    return ManagerResult::kFailed;
  }
  std::reverse(stopped.begin(), stopped.end());
  for (auto& dependent : stopped) {
    if (StartPlugin(dependent, true) == ManagerResult::kFailed)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Plugin [%s] can't be started",
                         u"PluginManager::RestartPlugin", dependent->GetName().c_str());
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Plugin [%s] restart successful",
                     u"PluginManager::RestartPlugin", identity.c_str());
  return ManagerResult::kDone;
}

// Orders by priority, lower numbers first, but puts a plug-in after those in the list that it
// depends on; the stop order is the exact reverse. With A (priority 1, needs B), C (3) and B (5),
// A is blocked at first, so the start order is C, B, A. Dependencies outside the list hold nothing
// back.
void PluginManager::SortPlugins(std::vector<std::shared_ptr<IPlugin>>& list, bool startOrder) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a->GetPriority() < b->GetPriority();
  });
  std::vector<std::shared_ptr<IPlugin>> rest = list;
  std::vector<std::u16string> names;
  for (auto& plugin : rest) names.push_back(plugin->GetName());
  std::vector<std::shared_ptr<IPlugin>> result;
  result.reserve(rest.size());
  while (!rest.empty()) {
    size_t next = rest.size();
    for (size_t i = 0; i < rest.size() && next == rest.size(); ++i) {
      bool free = true;
      for (const std::u16string& name : names)
        if (rest[i]->DependsOn(name)) {
          free = false;
          break;
        }
      if (free) next = i;
    }
    if (next == rest.size()) {
      // The rest form or wait on a cycle: they keep their priority order, so that every plug-in
      // is still started and stopped; the cycle's members wait for each other until the stop.
      NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Circular dependency found",
                         u"PluginManager::SortPlugins");
      result.insert(result.end(), rest.begin(), rest.end());
      break;
    }
    result.push_back(rest[next]);
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(next));
    // names[i] must stay the name of rest[i], so both lose the same index. This removal is also
    // what frees the plug-ins that waited for this one.
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(next));
  }
  if (!startOrder) std::reverse(result.begin(), result.end());
  list = std::move(result);
}

// Takes the candidates in list and leaves those that depend on identity, directly or through
// others. If C needs B and B needs A, a call for A finds B, and B on the stack then finds C. The
// result is in order of discovery, so RestartPlugin sorts it.
void PluginManager::CollectDependents(const std::u16string& identity,
                                      std::vector<std::shared_ptr<IPlugin>>& list) {
  std::vector<std::shared_ptr<IPlugin>> remaining = std::move(list);
  std::vector<std::shared_ptr<IPlugin>> result;
  std::vector<std::u16string> stack{identity};
  while (!stack.empty()) {
    std::u16string current = std::move(stack.back());
    stack.pop_back();
    for (auto it = remaining.begin(); it != remaining.end();) {
      if ((*it)->DependsOn(current)) {
        stack.push_back((*it)->GetName());
        result.push_back(*it);
        // A found plug-in leaves remaining, so it is added once at most and the search ends even
        // when the dependencies form a cycle.
        it = remaining.erase(it);
      } else {
        ++it;
      }
    }
  }
  list = std::move(result);
}

// Splits at the first backslash, so "7\a\b" gives 7 and "a\b"; without one the family is 100. A
// family part that is no signed decimal number, or is beyond 2147483647 in size, gives 0, as
// "12x\a" and "\a" do.
std::pair<int32_t, std::u16string> PluginManager::SplitIdentity(const std::u16string& text) {
  size_t slash = text.find(u'\\');
  if (slash == std::u16string::npos) return {100, text};
  std::u16string family = text.substr(0, slash);
  int64_t value = 0;
  bool negative = false;
  size_t i = 0;
  if (i < family.size() && (family[i] == u'-' || family[i] == u'+')) negative = family[i++] == u'-';
  bool digits = i < family.size();
  for (; i < family.size(); ++i) {
    // The size test comes before the multiplication, so value is at most 2147483647 there and the
    // product stays well inside int64_t however many digits follow.
    if (family[i] < u'0' || family[i] > u'9' || value > 0x7FFFFFFF) {
      digits = false;
      break;
    }
    value = value * 10 + (family[i] - u'0');
  }
  if (!digits || value > 0x7FFFFFFF) value = 0;
  return {static_cast<int32_t>(negative ? -value : value), text.substr(slash + 1)};
}

HostedStatus PluginManager::GetPluginStatus(const std::u16string& identity) {
  std::shared_ptr<IPlugin> plugin = FindPlugin(identity);
  if (!plugin) return HostedStatus::kNotHosted;
  switch (plugin->GetStatus()) {
    case ThreadStatus::kStarted:
      return HostedStatus::kRunning;
    case ThreadStatus::kNotStarted:
      return HostedStatus::kStarting;
    case ThreadStatus::kNoThread:
      break;
  }
  return HostedStatus::kStopped;
}

// Only stores the flag for IsShuttingDown; Run does not look at it and leaves through
// stoppingEvent_.
void PluginManager::SetShuttingDown(bool value) { shuttingDown_ = value; }
bool PluginManager::IsShuttingDown() { return shuttingDown_.load(); }

void PluginManager::SendSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData) {
  for (auto& plugin : GetPlugins()) plugin->DispatchSystemEvent(controlCode, eventType, eventData);
}

// Passes the state to the plug-in itself and, on a start, releases those that wait for it.
// ResolveExternalDependencies calls it for plug-ins in other hosts too, so the first look-up may
// find nothing.
void PluginManager::UpdatePluginStatus(const std::u16string& identity, bool running) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Plugin [%s] status: %srunning",
                     u"PluginManager::UpdatePluginStatus", identity.c_str(),
                     running ? u"" : u"not ");
  if (std::shared_ptr<IPlugin> plugin = FindPlugin(identity))
    plugin->StatusChange(identity, running);
  if (!running) return;
  std::vector<std::u16string> waiters;
  {
    win32::RecursiveMutexLock guard(lock_);
    for (auto it = pendingPairs_.begin(); it != pendingPairs_.end();) {
      if (NorvString::EqualsIgnoreCase(it->first, identity)) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                           u"%s: Plugin [%s] has unresolved dependencies, but is running",
                           u"PluginManager::UpdatePluginStatus", identity.c_str());
        it = pendingPairs_.erase(it);
      } else if (NorvString::EqualsIgnoreCase(it->second, identity)) {
        waiters.push_back(it->first);
        it = pendingPairs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The waiters are told after the guard above is released. What they receive is the identity of
  // the dependency, not their own.
  for (const std::u16string& waiter : waiters)
    if (std::shared_ptr<IPlugin> plugin = FindPlugin(waiter)) plugin->StatusChange(identity, true);
}

std::u16string PluginManager::GetPluginConfigurationPath(const std::u16string& identity) {
  std::shared_ptr<IPlugin> plugin = FindPlugin(identity);
  return plugin ? plugin->GetConfigurationPath() : std::u16string();
}

void PluginManager::UnloadAll() {
  if (!unloadOnStop_) return;
  auto plugins = GetPlugins();
  SortPlugins(plugins, false);
  // The host is leaving: a plug-in that was not loaded or still has its thread is left as it is.
  for (auto& plugin : plugins) (void)plugin->StopAndUnload(false);
}

// Returns true when no dependency is left open, which includes having none. The names are copied
// first because UpdatePluginStatus erases pairs during the loop and the queries are made without
// this guard. Removing duplicates asks once for a dependency that several plug-ins share.
bool PluginManager::ResolveExternalDependencies() {
  std::vector<std::u16string> dependencies;
  {
    win32::RecursiveMutexLock guard(lock_);
    for (auto& pair : pendingPairs_) dependencies.push_back(pair.second);
  }
  std::sort(dependencies.begin(), dependencies.end());
  dependencies.erase(std::unique(dependencies.begin(), dependencies.end()), dependencies.end());
  bool resolved = true;
  for (const std::u16string& dependency : dependencies) {
    auto [family, name] = SplitIdentity(dependency);
    if (IsPluginRunningElsewhere(dependency, name, family))
      UpdatePluginStatus(dependency, true);
    else
      resolved = false;
  }
  return resolved;
}

// Looks up which host registers the plug-in and asks it; 4 is the answer that counts as running.
// Session 0 is asked first, and an answer of 0 or 1 may lead on to this host's session: for
// another host's plug-in in session 3, a 1 causes a second query with session 3, while a 2 gives
// false at once.
bool PluginManager::IsPluginRunningElsewhere(const std::u16string& identity,
                                             const std::u16string& name, int32_t familyId) {
  PluginConfig config = PluginConfig::LoadByName(familyId, name, true);
  if (!config.valid) return false;
  bool own = config.familyId == familyId_ && config.hosterId == hosterId_;
  if (own) {
    if (std::shared_ptr<IPlugin> plugin = FindPlugin(identity))
      return plugin->GetStatus() == ThreadStatus::kStarted;
    // With the same family, host id and session 0, the query would be addressed to this host
    // itself. For the same reason own rules out the second query below.
    if (sessionId_ == 0) return false;
  }
  int32_t answer = SendQueryPlugin(config.familyId, config.hosterId, 0, name, false);
  if (answer != 0 && answer != 1) return answer == 4;
  if (sessionId_ != 0 && !own)
    return SendQueryPlugin(config.familyId, config.hosterId, sessionId_, name, false) == 4;
  return false;
}

bool PluginManager::AreAllStable() {
  bool stable = true;
  for (auto& plugin : GetPlugins())
    if (!plugin->IsStable()) stable = false;
  return stable;
}

void PluginManager::Run() {
  // Cleared before the first start, because StartPlugin refuses while it is set.
  ResetEvent(stoppingEvent_.get());
  std::vector<std::shared_ptr<IPlugin>> plugins = GetPlugins();
  SortPlugins(plugins, true);
  for (auto& plugin : plugins) {
    if (plugin->RequiresManualStart()) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: [%s] Requires manual start",
                         u"PluginManager::Run", plugin->GetName().c_str());
      continue;
    }
    // A plug-in that fails to start stays stopped; the others start all the same.
    (void)StartPlugin(plugin, false);
  }
  SetEvent(runningEvent_.get());
  for (bool leave = false; !leave;) {
    // Reset before the checks, not after: a change during them sets the event again and the wait
    // on it below returns at once. With a later reset that wake-up would be lost.
    ResetEvent(wakeEvent_.get());
    bool resolved = ResolveExternalDependencies();
    bool stable = AreAllStable();
    if (resolved && stable) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Stable status reached, going to sleep",
                         u"PluginManager::Run");
      if (WaitForSingleObject(allStoppedEvent_.get(), 0) == WAIT_OBJECT_0) {
        HANDLE events[2] = {stoppingEvent_.get(), wakeEvent_.get()};
        // stoppingEvent_ is waited for just when allStoppedEvent_ is set, so a stop request does
        // not end the loop while plug-ins still run. It stands first because
        // WaitForMultipleObjects reports the lowest index when both are set.
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) leave = true;
      } else {
        HANDLE events[2] = {allStoppedEvent_.get(), wakeEvent_.get()};
        WaitForMultipleObjects(2, events, FALSE, INFINITE);
      }
      NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Woken from sleep", u"PluginManager::Run");
    } else {
      // Something is still open or unstable, so the loop looks again after pollIntervalMs_ at the
      // latest.
      WaitForSingleObject(allStoppedEvent_.get(), pollIntervalMs_);
    }
  }
  UnloadAll();
  ResetEvent(runningEvent_.get());
}

void PluginManager::StopAll() {
  WaitForSingleObject(runningEvent_.get(), INFINITE);
  // Set before the list is copied: AddPlugin tests it under lock_, so a plug-in added meanwhile is
  // either refused or already in the copy and gets its Stop. Dependents are stopped before what
  // they depend on, unless they form a cycle.
  SetEvent(stoppingEvent_.get());
  auto plugins = GetPlugins();
  SortPlugins(plugins, false);
  for (auto& plugin : plugins) (void)plugin->Stop();  // one without a thread has nothing to stop
}

}  // namespace garrow
