// FWHosterPlugin, the plug-in object of Brastow: waits until the settings store has synchronised
// once, builds and starts the settings provider, the network facts, the applier and the automatic
// profile selection, waits for the stop, and stops them again in reverse order.
// Threads: PluginMain runs on the host's plug-in thread; PluginStop comes from another host
// thread and only sets the stop event. The create operations are called by PluginMain alone; a
// derived plug-in (the tests') may replace them.
#pragma once

#include <memory>

#include "automatic_profile_selection.h"
#include "fw_settings.h"
#include "network_settings.h"
#include "norv/plugin_base.h"
#include "win32/base.h"
#include "win_fw.h"

class FWHosterPlugin : public HosterPlugin {
 public:
  // Opens the plug-in's log (Firewall\FirewallPlugin) and creates the stop event.
  FWHosterPlugin();
  ~FWHosterPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int event, int data) override;
  void PluginSessionChangeEvent(int event, int data) override;

  virtual std::shared_ptr<WinFW> createWinFW();
  virtual std::shared_ptr<FWSettings> createFWSettings();
  // The facts are gathered once before anything reads them.
  virtual std::shared_ptr<NetworkSettings> createNetworkSettings();
  virtual std::shared_ptr<AutomaticProfileSelection> createAutomaticProfileSelection(
      std::shared_ptr<FWSettings> settings, std::shared_ptr<NetworkSettings> networkSettings);
  // Polls the store every 100 ms; true once it has synchronised at least once, false when the
  // stop came first.
  virtual bool waitForSettingsStore();

 private:
  void stopAll();

  HANDLE stopEvent;  // manual-reset
  std::shared_ptr<WinFW> winFW;
  std::shared_ptr<FWSettings> fwSettings;
  std::shared_ptr<NetworkSettings> networkSettings;
  std::shared_ptr<AutomaticProfileSelection> automaticProfileSelection;
};
