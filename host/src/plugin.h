// IPlugin, the interface through which the plug-in manager drives one plug-in, and Plugin, its
// base: the plug-in's own thread (start-up delay, loading, dependency wait, the main function with
// its restart requests), stop, unload with hang detection, system-event delivery, and the status
// and stability answers. Thread-safe: the manager, the stop thread, control-channel threads, event
// threads and plug-in threads all call in; stateLock_ and dependencyLock_ (never held together;
// the manager's lock may be taken under dependencyLock_, never the reverse) guard the state.
// Loading and unloading run under stateLock_: the library's entry (InitializeImpl) and the
// table's Uninitialize. The table's other functions (Main, Stop, Resume, PowerEvent,
// SessionChange) are called with no lock held, counted so that Unload waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "norv/plugin_contract.h"
#include "plugin_config.h"
#include "results.h"
#include "win32/base.h"
#include "win32/owners.h"
#include "win32/thread_annotations.h"

namespace garrow {

class IPluginManager;

enum PluginState : int {
  kIdle = 0,
  kPreparing = 1,
  kWaitingForDependencies = 2,
  kStarting = 3,
  kStarted = 4,
  kStopping = 5,
};

class IPlugin {
 public:
  virtual StartResult Start(bool skipDelay) = 0;
  virtual StopResult Stop() = 0;
  virtual UnloadResult StopAndUnload(bool useHangTimeout) = 0;
  virtual void DispatchSystemEvent(uint32_t controlCode, uint32_t eventType,
                                   uintptr_t eventData) = 0;
  virtual void StatusChange(const std::u16string& identity, bool running) = 0;
  virtual ThreadStatus GetStatus() = 0;
  virtual bool IsStable() = 0;
  virtual bool DependsOn(const std::u16string& identity) = 0;
  virtual std::u16string GetName() = 0;
  virtual uint32_t GetPriority() = 0;
  virtual std::u16string GetConfigurationPath() = 0;
  virtual bool RequiresManualStart() = 0;
  virtual ~IPlugin() = default;
  virtual bool Initialize() = 0;
  virtual UnloadResult Unload() = 0;
};

class Plugin : public IPlugin {
 public:
  Plugin(IPluginManager* manager, const HosterCallbacks* callbacks, const PluginConfig& config);
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  StartResult Start(bool skipDelay) override;
  StopResult Stop() override;
  UnloadResult StopAndUnload(bool useHangTimeout) override;
  void DispatchSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData) override;
  void StatusChange(const std::u16string& identity, bool running) override;
  ThreadStatus GetStatus() override;
  bool IsStable() override;
  bool DependsOn(const std::u16string& identity) override;
  std::u16string GetName() override;
  uint32_t GetPriority() override;
  std::u16string GetConfigurationPath() override;
  bool RequiresManualStart() override;
  bool Initialize() override;
  UnloadResult Unload() override;

 protected:
  // Called under the state lock, by Initialize and Unload.
  virtual bool InitializeImpl() REQUIRES(stateLock_) = 0;
  virtual void UninitializeImpl() REQUIRES(stateLock_) = 0;
  virtual void ThreadFunction();
  // Set when the plug-in is to stop; a main function that waits on more than its own stop waits
  // on this.
  HANDLE stopEvent() const { return stopEvent_.get(); }
  // How often the stability check reports a plug-in that still waits (20 s); tests shorten it.
  void SetReportInterval(int64_t seconds);

  // Calls into the table while counted, so that Unload waits for them.
  const std::unique_ptr<PluginOperations> operations_;  // always the whole table
  const HosterCallbacks* callbacks_;
  IPluginManager* manager_;
  PluginConfig config_;

 private:
  using Clock = std::chrono::steady_clock;
  static unsigned ThreadProc(void* self);
  bool Prepare();
  bool WaitForDependencies();
  bool WaitForStop(DWORD timeoutMs);
  void StampTime() REQUIRES(stateLock_);
  double SecondsInPhase() const REQUIRES(stateLock_);
  std::u16string Identity() const { return config_.identity; }

  std::atomic<int> state_{kIdle};
  bool initialized_ GUARDED_BY(stateLock_) = false;
  std::atomic<HANDLE> thread_{nullptr};
  win32::UniqueHandle stopEvent_;
  win32::UniqueHandle startedEvent_;
  win32::UniqueHandle skipDelayEvent_;
  win32::UniqueHandle dependenciesEvent_;
  win32::RecursiveMutex stateLock_;       // state_, thread_, initialized_, the time stamps, config_
  win32::RecursiveMutex dependencyLock_;  // pendingDependencies_
  std::vector<std::u16string> pendingDependencies_ GUARDED_BY(dependencyLock_);
  std::atomic<int> callsInProgress_{0};
  Clock::time_point stateTime_ GUARDED_BY(stateLock_);
  Clock::time_point lastReportTime_ GUARDED_BY(stateLock_);
  int64_t reportIntervalSeconds_ GUARDED_BY(stateLock_) = 20;
};

}  // namespace garrow
