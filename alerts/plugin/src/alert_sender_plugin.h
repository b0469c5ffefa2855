// The alert plug-in's object: delay-loads the settings and data-pipeline clients, builds the
// alert sender, the engine-event parser, the status monitor, the alert processor with its sinks
// and the engine monitor in that order, runs them until the host stops the plug-in, and decides
// the alert scheme. PluginMain runs on the plug-in's thread; PluginStop on the host's control
// thread (it only sets the stop event).
#pragma once

#include <memory>

#include "alert_processor.h"
#include "engine_event_translation.h"
#include "engine_monitor.h"
#include "legacy_parser.h"
#include "norv/plugin_base.h"
#include "pelmo_sink.h"
#include "status_monitoring.h"

class AlertSenderPlugin : public HosterPlugin, public IAlertSenderSettings {
 public:
  AlertSenderPlugin();
  ~AlertSenderPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginStop() override;

  virtual IAlertSender* createAlertSender();
  virtual IKAVOSDKAlertParser* createAlertParser(IAlertSender* sender);
  virtual PirrickMonitoring* createEngineMonitor(IAlertSender* sender, IKAVOSDKAlertParser* parser);
  virtual StatusMonitoring* createStatusMonitor(IAlertSender* sender);
  virtual void createAlertProcessor(std::unique_ptr<norv::alerts::AlertProcessor>& out);
  virtual bool isNewSchemeUsed();

  bool isSendingAllowed() override;

 private:
  HANDLE stopEvent_ = nullptr;  // manual reset; set by PluginStop
  std::unique_ptr<PirrickMonitoring> engineMonitor_;
  std::unique_ptr<StatusMonitoring> statusMonitor_;
  std::unique_ptr<IAlertSender> alertSender_;
  std::unique_ptr<IKAVOSDKAlertParser> alertParser_;
};

namespace norv::alerts {
// The client configuration code: the value "Config" of SOFTWARE\Norvane\Halvrin; empty when it
// cannot be read.
std::string getClientConfiguration();
}  // namespace norv::alerts
