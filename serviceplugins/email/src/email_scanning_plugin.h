// EmailScanningPlugin, the plug-in object of Larkwell: its main function waits for the engine
// platform library, opens the settings and runs the spam-control configuration until the host
// stops it.
// Threads: PluginInitialize and PluginMain on the plug-in's thread, PluginStop from the host's
// control thread; the stop event is the only state they share.
#pragma once

#include "norv/plugin_base.h"
#include "spam_control_configuration.h"
#include "win32/base.h"

class EmailScanningPlugin : public HosterPlugin {
 public:
  // Opens the process-wide logger and creates the stop event (manual reset, unsignalled).
  EmailScanningPlugin();
  // Closes the stop event and the logger.
  ~EmailScanningPlugin() override;

  // Binds the settings client; false when it cannot be loaded.
  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override {}
  void PluginStop() override;
  void PluginPowerEvent(int, int) override {}
  void PluginSessionChangeEvent(int, int) override {}

 private:
  HANDLE stopEvent_;
  larkwell::SpamControlConfiguration configuration_;
};
