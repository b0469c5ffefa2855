/*
 * Runs the settings converters on the plug-in's thread. PluginMain binds the settings client,
 * makes a first try at the engine platform and then stays in the scheduler's loop until PluginStop
 * ends it. When the engine library cannot be bound yet, loadKavoAPI queues itself on that
 * scheduler, so the converters may also be started from inside the loop. On the way out, queued
 * tasks are removed before the converters they could call are stopped and deleted.
 */
#include "settings_converter_plugin.h"

#include <exception>

#include "log.h"
#include "norv/logging/log.h"
#include "settingssync/system_settings_converter.h"

using namespace settingssync;

namespace {

constexpr int64_t kEngineLibraryRetryMs = 100;

std::u16string IdentityOf(const HosterPlugin& plugin) {
  return Wide(plugin.GetIdentity() != nullptr ? plugin.GetIdentity() : "");
}

}  // namespace

SettingsConverterPlugin::SettingsConverterPlugin() {
  NorvTolmLog_OpenW(u"TOLM", u"SettingsConverterPlugin", NORV_TOLM_LOG_INFO, 0);
}

SettingsConverterPlugin::~SettingsConverterPlugin() {
  // Queued retries point at this object and its converters; none may outlive them.
  scheduler_.Stop();
  scheduler_.RemoveTasks("FuncTask");
  converters_.clear();
}

bool SettingsConverterPlugin::PluginInitialize() { return true; }
void SettingsConverterPlugin::PluginUninitialize() {}
void SettingsConverterPlugin::PluginPowerEvent(int, int) {}
void SettingsConverterPlugin::PluginSessionChangeEvent(int, int) {}

bool SettingsConverterPlugin::PluginMain() {
  constexpr const char* kFunction = "SettingsConverterPlugin::PluginMain";
  SYNC_LOG(4, "%s: Starting: '%S'", kFunction, IdentityOf(*this).c_str());
  if (!loadZendra()) return false;
  // Has to come before the loop, because it either starts the converters or queues the retry that
  // the loop will run.
  loadKavoAPI();
  runScheduler();
  // Retries still queued would call into what is deleted below.
  scheduler_.RemoveTasks("FuncTask");
  for (const std::unique_ptr<SettingsConverter>& converter : converters_) {
    SYNC_LOG(4, "%s: Stopping converter for '%s'", kFunction, Narrow(converter->hive()).c_str());
    converter->Stop();
  }
  converters_.clear();
  SYNC_LOG(4, "%s: Stopped: '%S'", kFunction, IdentityOf(*this).c_str());
  return true;
}

void SettingsConverterPlugin::PluginStop() {
  SYNC_LOG(4, "%s: Stop signaled", "SettingsConverterPlugin::PluginStop");
  // Clean-up is left to PluginMain, which goes on once the loop has ended.
  scheduler_.Stop();
}

bool SettingsConverterPlugin::loadZendra() {
  int result = BindSettingsClient();
  if (result != 0) {
    SYNC_LOG(2, "%s: Failed to delay load zendra! Err: %d", "SettingsConverterPlugin::loadZendra",
             result);
    return false;
  }
  return true;
}

void SettingsConverterPlugin::loadKavoAPI() {
  int result = BindEnginePlatform();
  if (result == 0) {
    StartConverters();
    return;
  }
  SYNC_LOG(5, "%s: Failed to delay kavo api! Err: %d", "SettingsConverterPlugin::loadKavoAPI",
           result);
  // Each failed try queues one successor and a success queues none, so StartConverters is reached
  // once by this chain.
  scheduler_.AddTask(std::make_unique<Norv::FuncTask>([this] { loadKavoAPI(); }),
                     kEngineLibraryRetryMs, 0);
}

std::unique_ptr<SystemSettingsConverter> SettingsConverterPlugin::createSystemConverter() {
  return std::make_unique<SystemSettingsConverter>(&scheduler_);
}

void SettingsConverterPlugin::StartConverters() {
  converters_.push_back(createSystemConverter());
  for (const std::unique_ptr<SettingsConverter>& converter : converters_) {
    SYNC_LOG(4, "%s: Starting converter for '%s'", "SettingsConverterPlugin::StartConverters",
             Narrow(converter->hive()).c_str());
    // Can block this thread for up to ten seconds while the converter waits for the engine to
    // connect.
    converter->Start();
  }
}

void SettingsConverterPlugin::runScheduler() {
  // A task that throws leaves the scheduler's loop; the plug-in keeps running until it is
  // stopped, so the loop is entered again.
  while (!scheduler_.IsStopped()) {
    try {
      scheduler_.Run();
    } catch (const std::exception& e) {
      SYNC_LOG(2, "%s: Task failed: %hs", "SettingsConverterPlugin::runScheduler", e.what());
    } catch (...) {
      SYNC_LOG(2, "%s: Task failed", "SettingsConverterPlugin::runScheduler");
    }
  }
}
