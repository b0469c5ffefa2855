// The plug-in manager's interface, through which the host core, the plug-in objects and the host
// callbacks reach the one manager of the process, and PluginManager, the process's manager.
// Thread-safe: every operation may be called from any thread (Run blocks the host's main thread).
//
// Plug-ins start by priority (0 first) with every dependency before its dependants, and stop in
// the reverse order; a restart stops and starts the plug-ins that depend on the restarted one;
// dependencies on plug-ins of other hosts are released once that host answers "running".
// Lock order: a plug-in's dependency lock, then the manager's lock, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "results.h"
#include "win32/base.h"
#include "win32/owners.h"
#include "win32/thread_annotations.h"

namespace garrow {

class IPlugin;

class IPluginManager {
 public:
  virtual void NotifyPluginStarting(const std::u16string& identity) = 0;
  virtual void NotifyPluginStopping(const std::u16string& identity) = 0;
  virtual void NotifyPluginStopped(const std::u16string& identity) = 0;
  virtual bool IsDependencyPending(const std::u16string& waiter,
                                   const std::u16string& dependency) = 0;
  virtual ~IPluginManager() = default;
  // Done: added (and started when running); failed: refused or the start failed; already:
  // present or running.
  virtual ManagerResult AddPlugin(std::shared_ptr<IPlugin> plugin) = 0;
  // Done: stopped and unloaded; already: was not loaded.
  virtual ManagerResult UnloadPlugin(const std::u16string& identity) = 0;
  // Done: restarted; failed: its start failed.
  virtual ManagerResult RestartPlugin(const std::u16string& identity) = 0;
  // Returns when every plug-in has stopped after a stop request.
  virtual void Run() = 0;
  virtual void StopAll() = 0;
  virtual ManagerResult StartPluginByName(const std::u16string& identity) = 0;
  virtual HostedStatus GetPluginStatus(const std::u16string& identity) = 0;
  virtual void SetShuttingDown(bool value) = 0;
  virtual bool IsShuttingDown() = 0;
  virtual void SendSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData) = 0;
  virtual void Configure(bool forked, int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                         bool skipDelays, bool unloadOnStop) = 0;
  virtual void UpdatePluginStatus(const std::u16string& identity, bool running) = 0;
  virtual std::u16string GetPluginConfigurationPath(const std::u16string& identity) = 0;
  virtual std::shared_ptr<IPlugin> FindPlugin(const std::u16string& identity) = 0;
  // Done: started; failed: failed or shutting down; already: running.
  virtual ManagerResult StartPlugin(std::shared_ptr<IPlugin> plugin, bool skipDelay) = 0;
  virtual void UnloadAll() = 0;
  virtual std::vector<std::shared_ptr<IPlugin>> GetPlugins() = 0;
  virtual bool ResolveExternalDependencies() = 0;
  virtual bool IsPluginRunningElsewhere(const std::u16string& identity, const std::u16string& name,
                                        int32_t familyId) = 0;
  virtual bool AreAllStable() = 0;
};

class PluginManager : public IPluginManager {
 public:
  // The process's manager, created once on first use.
  static PluginManager& GetInstance();

  PluginManager();
  ~PluginManager() override;
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  void NotifyPluginStarting(const std::u16string& identity) override;
  void NotifyPluginStopping(const std::u16string& identity) override;
  void NotifyPluginStopped(const std::u16string& identity) override;
  bool IsDependencyPending(const std::u16string& waiter, const std::u16string& dependency) override;
  ManagerResult AddPlugin(std::shared_ptr<IPlugin> plugin) override;
  ManagerResult UnloadPlugin(const std::u16string& identity) override;
  ManagerResult RestartPlugin(const std::u16string& identity) override;
  void Run() override;
  void StopAll() override;
  ManagerResult StartPluginByName(const std::u16string& identity) override;
  HostedStatus GetPluginStatus(const std::u16string& identity) override;
  void SetShuttingDown(bool value) override;
  bool IsShuttingDown() override;
  void SendSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData) override;
  void Configure(bool forked, int32_t familyId, uint32_t hosterId, uint32_t sessionId,
                 bool skipDelays, bool unloadOnStop) override;
  void UpdatePluginStatus(const std::u16string& identity, bool running) override;
  std::u16string GetPluginConfigurationPath(const std::u16string& identity) override;
  std::shared_ptr<IPlugin> FindPlugin(const std::u16string& identity) override;
  ManagerResult StartPlugin(std::shared_ptr<IPlugin> plugin, bool skipDelay) override;
  void UnloadAll() override;
  std::vector<std::shared_ptr<IPlugin>> GetPlugins() override;
  bool ResolveExternalDependencies() override;
  bool IsPluginRunningElsewhere(const std::u16string& identity, const std::u16string& name,
                                int32_t familyId) override;
  bool AreAllStable() override;

  // Orders by ascending priority (stable), then places dependencies before their dependants;
  // with startOrder false the result is reversed (the stop order). Plug-ins caught in a cycle
  // are kept, after the placed ones, in priority order.
  static void SortPlugins(std::vector<std::shared_ptr<IPlugin>>& list, bool startOrder);
  // Every plug-in of list that depends on identity, directly or through another collected one.
  static void CollectDependents(const std::u16string& identity,
                                std::vector<std::shared_ptr<IPlugin>>& list);
  // "<family>\<name>" into its parts; without a backslash, family 100 and the whole text.
  static std::pair<int32_t, std::u16string> SplitIdentity(const std::u16string& text);

 private:
  std::atomic<int> runningCount_{0};
  win32::UniqueHandle runningEvent_;     // set while Run has started the plug-ins
  win32::UniqueHandle allStoppedEvent_;  // set when no started plug-in is left
  win32::UniqueHandle stoppingEvent_;    // a stop of the whole host is under way
  win32::UniqueHandle wakeEvent_;        // wakes the run loop
  win32::RecursiveMutex lock_;
  std::vector<std::pair<std::u16string, std::shared_ptr<IPlugin>>> plugins_ GUARDED_BY(lock_);
  // {waiter, dependency}
  std::vector<std::pair<std::u16string, std::u16string>> pendingPairs_ GUARDED_BY(lock_);
  std::atomic<bool> forked_{false};
  int32_t familyId_ = 100;
  uint32_t hosterId_ = 0;
  uint32_t sessionId_ = 0;
  uint32_t pollIntervalMs_ = 500;
  std::atomic<bool> shuttingDown_{false};
  bool skipDelays_ = false;
  std::atomic<bool> configured_{false};
  bool unloadOnStop_ = false;
};

}  // namespace garrow
