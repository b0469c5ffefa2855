/*
 * Runs the firewall plug-in's life cycle on the host's plug-in thread. PluginMain polls until the
 * settings store is ready, builds the four parts, registers the applier and the profile selection
 * as delegates of the settings provider, starts them and then sleeps until PluginStop sets the
 * stop event. That event is the only signal between the two threads, and since it is never reset,
 * a stop that arrives during start-up is still seen by the final wait.
 */
#include "fw_hoster_plugin.h"

#include "fw_constants.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "win32/sync.h"
#include "zendra_access.h"

using norv::logging::LogMessage;

namespace {

constexpr char16_t kConnectClient[] = u"Brastow connect";
constexpr char16_t kLastSuccessfulUpdate[] =
    u"status.windows.zendra.last_successful_update_timestamp";
constexpr DWORD kStorePollMs = 100;

}  // namespace

FWHosterPlugin::FWHosterPlugin() : stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  NorvTolmLog_OpenW(u"Firewall", u"FirewallPlugin", NORV_TOLM_LOG_INFO, 0);
}

FWHosterPlugin::~FWHosterPlugin() {
  if (stopEvent != nullptr) CloseHandle(stopEvent);
  // Normally empty already after stopAll; whatever is left is released before the log closes.
  automaticProfileSelection.reset();
  winFW.reset();
  networkSettings.reset();
  fwSettings.reset();
  NorvTolmLog_Close();
}

bool FWHosterPlugin::PluginInitialize() { return true; }

void FWHosterPlugin::PluginUninitialize() {}

void FWHosterPlugin::PluginPowerEvent(int, int) {}

void FWHosterPlugin::PluginSessionChangeEvent(int, int) {}

void FWHosterPlugin::PluginStop() {
  LogMessage(kLevelInfo, u"FWHosterPlugin::PluginStop") << "Stop signaled";
  SetEvent(stopEvent);
}

std::shared_ptr<WinFW> FWHosterPlugin::createWinFW() { return std::make_shared<WinFW>(); }

std::shared_ptr<FWSettings> FWHosterPlugin::createFWSettings() {
  return std::make_shared<FWSettings>();
}

std::shared_ptr<NetworkSettings> FWHosterPlugin::createNetworkSettings() {
  auto settings = std::make_shared<NetworkSettings>();
  settings->refresh();
  return settings;
}

std::shared_ptr<AutomaticProfileSelection> FWHosterPlugin::createAutomaticProfileSelection(
    std::shared_ptr<FWSettings> settings, std::shared_ptr<NetworkSettings> networkSettings) {
  return std::make_shared<AutomaticProfileSelection>(std::move(settings),
                                                     std::move(networkSettings));
}

bool FWHosterPlugin::waitForSettingsStore() {
  for (;;) {
    // A library that cannot be bound counts as a failed open and is tried again.
    DelayLoadErrorInfo loadError{};
    if (fwkeltra::LoadZendraLibrary(&loadError) == 0) {
      int error = 0;
      void* handle = fwkeltra::TolmZendra_OpenHandle(kZendraProduct, kZendraMachineAccount,
                                                     kConnectClient, &error);
      if (handle != nullptr) {
        // The default 0 stands for "not synchronised yet", so a store without this timestamp is
        // polled again.
        int64_t synchronised =
            fwkeltra::TolmZendra_GetInt64(handle, kLastSuccessfulUpdate, 0, nullptr);
        // Closed in each round, whatever was read; the next round opens a new handle.
        fwkeltra::TolmZendra_CloseHandle(handle);
        if (synchronised != 0) return true;
      }
    }
    // Doubles as the pause between polls and the check for a stop; any result but a timeout ends
    // the polling.
    if (WaitForSingleObject(stopEvent, kStorePollMs) != WAIT_TIMEOUT) return false;
  }
}

bool FWHosterPlugin::PluginMain() {
  static constexpr const char16_t* kFunction = u"FWHosterPlugin::PluginMain";
  const char* identity = GetIdentity() != nullptr ? GetIdentity() : "";
  LogMessage(kLevelInfo, kFunction)
      << "Starting: " << identity << ". Version: " << fw_constants::kPluginVersion;
  if (!waitForSettingsStore()) {
    LogMessage(kLevelInfo, kFunction) << "Exiting before zendra is connected";
    // A stop before the store was ready is a normal end, not a failure.
    return true;
  }
  fwSettings = createFWSettings();
  networkSettings = createNetworkSettings();
  winFW = createWinFW();
  automaticProfileSelection = createAutomaticProfileSelection(fwSettings, networkSettings);
  {
    // The list shares ownership of both delegates. Its scope ends before the long wait, so that
    // the resets in stopAll are not held back by a forgotten reference here.
    FWSettings::DelegateList delegates = {winFW, automaticProfileSelection};
    // The applier is started only if the settings provider did start.
    bool started = fwSettings->start(delegates) && winFW->start(fwSettings);
    if (!started) {
      LogMessage(kLevelError, kFunction) << "Failed to start!";
      // Drops the local references first, for the same reason, as stopAll runs inside the scope
      // here.
      delegates.clear();
      stopAll();
      return false;
    }
  }
  automaticProfileSelection->start();
  WaitForSingleObject(stopEvent, INFINITE);
  stopAll();
  LogMessage(kLevelInfo, kFunction) << "Stopped: " << identity;
  return true;
}

// Stops all three parts before releasing any, so none is released while another still runs. It
// also serves the failed start, where the profile selection was never started and the applier
// perhaps not either; their stop has to cope with that.
void FWHosterPlugin::stopAll() {
  if (automaticProfileSelection) automaticProfileSelection->stop();
  if (winFW) winFW->stop();
  if (fwSettings) fwSettings->stop();
  winFW.reset();
  automaticProfileSelection.reset();
  fwSettings.reset();
  networkSettings.reset();
}
