// SettingsConverterPlugin, the plug-in object of Vantrel: binds the settings client and the
// engine platform (the latter again every 100 ms until it loads), creates and starts the system
// converter, runs its task scheduler until the host stops it, and stops and deletes the converter
// on the way out.
// Threads: PluginMain, the engine-library retries, the converter's start and its
// product-information retries run on the host's plug-in thread inside the scheduler's loop;
// PluginStop comes from another host thread and only stops the scheduler.
#pragma once

#include <memory>
#include <vector>

#include "norv/plugin_base.h"
#include "norv/task_scheduler.h"
#include "settingssync/settings_converter.h"

class SystemSettingsConverter;

class SettingsConverterPlugin : public HosterPlugin {
 public:
  // Opens the process-wide log (TOLM\SettingsConverterPlugin).
  SettingsConverterPlugin();
  ~SettingsConverterPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int event, int data) override;
  void PluginSessionChangeEvent(int event, int data) override;

  // Binds the engine platform and starts the converters, or tries again 100 ms later.
  virtual void loadKavoAPI();
  virtual void StartConverters();
  // Runs the scheduler until PluginStop stops it.
  virtual void runScheduler();

 protected:
  // The system converter, on the plug-in's scheduler.
  virtual std::unique_ptr<SystemSettingsConverter> createSystemConverter();
  Norv::TaskScheduler& scheduler() { return scheduler_; }

 private:
  bool loadZendra();

  Norv::TaskScheduler scheduler_;
  // Filled by StartConverters, emptied by PluginMain after the scheduler stopped; the plug-in's
  // thread only.
  std::vector<std::unique_ptr<SettingsConverter>> converters_;
};
