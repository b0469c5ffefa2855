// Hoster: the object one Garrow host process is built around, whatever its mode. It holds the
// host's identity (family, host id, session), reads its registry settings, guards against a second
// instance, loads the plug-ins registered for it into the plug-in manager, runs them until they
// stop, serves the control channel, passes system events on, and stops everything under a hang
// watchdog. The modes derive from it and override a few operations.
// Threads: Run on the main (or service) thread; IpcCallback on the messaging library's threads,
// serialised by hostMutex_; StopPlugins and OnSystemEvent from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd_line_parser.h"
#include "norv/plugin_contract.h"
#include "plugin_config.h"
#include "win32/base.h"
#include "win32/owners.h"
#include "win32/thread_annotations.h"

namespace garrow {

class IPlugin;
class IPluginManager;

// The host's registry values under SOFTWARE\Norvane\TOLM\DLLHoster\<family> (HKLM, the process's
// own view). Nothing is cached. Thread-safe.
class HosterSettings {
 public:
  explicit HosterSettings(int32_t familyId);

  uint32_t GetDWORDValue(const std::u16string& keyPath, const std::u16string& name,
                         uint32_t defaultValue) const;
  // "Count_<host id>" under the restart key, created when missing.
  bool SetDWORDValue(uint32_t hosterId, uint32_t value) const;
  bool IsExitOnStart() const;

  const std::u16string& settingsKey() const { return settingsKey_; }
  const std::u16string& restartKey() const { return restartKey_; }

 private:
  std::u16string settingsKey_;
  std::u16string restartKey_;
};

// Creates the object of a forked plug-in (a plug-in run in a child host of its own). Until forked
// plug-ins are available no factory is set and a forking host leaves its plug-ins out.
using ForkedPluginFactory = std::shared_ptr<IPlugin> (*)(IPluginManager* manager,
                                                         const HosterCallbacks* callbacks,
                                                         const PluginConfig& config,
                                                         uint32_t sessionId);
void SetForkedPluginFactory(ForkedPluginFactory factory);

class Hoster {
 public:
  static constexpr uint32_t kRestartLimit = 2;
  static constexpr uint32_t kDefaultProcessHangTimeout = 120;

  explicit Hoster(CmdLineParser& options);
  virtual ~Hoster();
  Hoster(const Hoster&) = delete;
  Hoster& operator=(const Hoster&) = delete;

  // The start-up sequence; 0 normal end, another instance (ResultBesideAnotherInstance), or
  // ExitOnStart; 1 plug-ins could not be loaded, the instance mutex is not ours to take, or the
  // control channel cannot run (its name is held by another server).
  virtual int Run();
  // Starts the stop (once) and returns at once; the stop thread's watchdog ends the process with
  // exit code 2 when the stop overruns ProcessHangTimeout.
  virtual void StopPlugins();
  virtual void InitializeCrashDumping();
  virtual bool LoadPlugins();
  virtual bool AddPlugin(const PluginConfig& config);
  virtual bool IsAnotherInstanceRunning();
  virtual void Configure();
  virtual void RunPlugins();
  virtual bool IsForked() = 0;
  virtual bool LoadIPC();
  virtual std::string GetIPCChannelName();
  virtual bool StartIPCService();
  virtual void StopIPCService();
  virtual int OnIPCStartPlugin(const std::vector<uint8_t>& payload, HANDLE message);
  virtual int OnIPCStopPlugin(const std::vector<uint8_t>& payload, HANDLE message);
  virtual int OnIPCQueryPlugin(const std::vector<uint8_t>& payload, HANDLE message);
  virtual int OnIPCStopHoster(const std::vector<uint8_t>& payload, HANDLE message);
  virtual int OnIPCRestartPlugin(const std::vector<uint8_t>& payload, HANDLE message);
  virtual int OnIPCSystemEvent(const std::vector<uint8_t>& payload, HANDLE message);
  virtual int OnIPCUnprotectHoster(const std::vector<uint8_t>& payload, HANDLE message);
  // Hands the event to the plug-ins on a detached thread of its own; returns at once.
  virtual void OnSystemEvent(uint32_t controlCode, uint32_t eventType, uintptr_t eventData);
  virtual bool WaitForStop(uint32_t seconds);
  virtual uint32_t GetRestartCount();
  virtual uint32_t GetProcessHangTimeout();
  virtual bool WasStartedBefore();
  virtual bool IsAdmin();
  // Run's result when another instance holds the instance mutex: 0 (a second copy has nothing
  // to do).
  virtual int ResultBesideAnotherInstance() { return 0; }

  static int IpcCallback(unsigned messageId, const void* data, size_t size, HANDLE message,
                         void* context);

  int32_t familyId() const { return familyId_; }
  uint32_t hosterId() const { return hosterId_; }
  uint32_t sessionId() const { return sessionId_; }
  std::u16string MakePluginIdentity(const std::u16string& name) const;

 protected:
  // Sender checks of the control channel.
  static bool IsSenderAdmin(HANDLE message);
  static bool IsSenderCurrentUser(HANDLE message);
  HANDLE stoppedEvent() const { return stoppedEvent_.get(); }

  std::unique_ptr<HosterCallbacks> callbacks_;
  std::unique_ptr<HosterSettings> settings_;
  HANDLE ipcServer_ = nullptr;
  bool forking_ = false;
  int32_t familyId_;
  uint32_t hosterId_;
  uint32_t sessionId_;
  IPluginManager& manager_;

 private:
  void StopThread();

  win32::UniqueHandle stoppedEvent_;
  std::thread stopThread_;
  win32::UniqueHandle instanceMutex_;
  DWORD instanceError_ = 0;
  std::atomic<int32_t> stopCount_{0};
  win32::Mutex hostMutex_;  // one control-channel handler at a time, never during the stop worker
};

}  // namespace garrow
