// Fostrel, the host-manager plug-in: follows the machine setting
// `windows.hoster.controlled_plugins` (a list of controlled plug-ins, each tied to an activation
// setting) and enables or disables each listed plug-in: its "Disabled" registry value, and a start
// or stop request to its host in every active or disconnected session.
// Threads: settings notifications arrive on the settings client's callback thread and only post
// tasks; every settings read, registry write and host request runs on the plug-in thread, one task
// at a time in posting order. PluginStop may come from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "norv/plugin_base.h"
#include "win32/base.h"

namespace fostrel {

// One valid entry of the controlled plug-ins' list.
struct ModuleInfo {
  std::u16string activatedSetting;
  std::u16string pluginName;
  std::u16string activatedStatus;  // the activatedSetting path when the entry names none
  int32_t familyId = 0;
};

class Fostrel : public HosterPlugin {
 public:
  using Task = std::function<void()>;

  Fostrel();
  ~Fostrel() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginStop() override;

  // Ask the host of (family, host id, session) to start or stop the plug-in; the answer is logged.
  virtual void HosterStartPlugin(int32_t familyId, uint32_t session, uint32_t hosterId,
                                 const std::u16string& pluginName);
  virtual void HosterStopPlugin(int32_t familyId, uint32_t session, uint32_t hosterId,
                                const std::u16string& pluginName);

  // Appends the task and wakes the plug-in thread. Any thread.
  void PostTask(Task task);
  // The module-map task and the check task for a path (every module for the empty path).
  void PostInitModuleMap();
  void PostCheckModules(std::u16string path);

 private:
  void InitZendra();
  void ZendraSubscribe(const std::u16string& path);
  bool TakeTask(Task& task);
  void InitModuleMap();
  void SubscribeMap(const std::vector<ModuleInfo>& newModules);
  void CheckModules(const std::u16string& path);
  void CheckModule(const ModuleInfo& module);
  void EnableLoadPlugin(const ModuleInfo& module);
  void DisableUnloadPlugin(const ModuleInfo& module);

  bool running = true;  // false once stop was asked; under tasksLock
  bool ipcReady = false;
  HANDLE workEvent;  // auto-reset
  void* settingsHandle = nullptr;
  std::vector<ModuleInfo> modules;  // plug-in thread only
  std::mutex tasksLock;             // guards tasks and running
  std::deque<Task> tasks;
};

}  // namespace fostrel
