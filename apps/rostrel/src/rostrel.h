// Rostrel, the restart plug-in of the service host: at each start of the host it announces again
// a restart that the restart notifier recorded as pending but that was not carried out, by
// starting the notifier ("RestartCommand") with the recorded type and forced time. It does its
// work in PluginMain and ends at once; it never fails its host.
#pragma once

#include <string>

#include "norv/plugin_base.h"

class Rostrel : public HosterPlugin {
 public:
  Rostrel();
  ~Rostrel() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginPowerEvent(int event, int data) override;
  void PluginSessionChangeEvent(int event, int data) override;

  virtual void LaunchPendingRestarts();
  virtual bool LaunchProcess(const std::u16string& program, const std::u16string& arguments);
};
