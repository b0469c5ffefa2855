// The alert plug-in's object and its entry.
#include "alert_sender_plugin.h"

#include <mutex>
#include <string>

#include "evt_sink.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "norv/zendra_ptr.h"
#include "ostrel_imports.h"
#include "system_info.h"
#include "win32/sync.h"

namespace {

using norv::logging::LogMessage;

constexpr int kDelayLoadFamily = 100;
constexpr char kVersion[] = "2.1.168.0";
// Compared whole and case-sensitively in isNewSchemeUsed; any other code, an empty one included,
// selects the old scheme.
const char* const kNewSchemeEditions[] = {"QJ", "ZW", "JXR"};

std::once_flag g_logOnce;
void OpenLog() {
  std::call_once(g_logOnce,
                 [] { NorvTolmLog_OpenW(u"OBRIK", u"AlertSenderPlugin", NORV_TOLM_LOG_INFO, 0); });
}
// Tied to the module rather than to the plug-in object: after a close on object destruction, the
// once flag would keep a later object from opening the log again.
__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

}  // namespace

std::string norv::alerts::getClientConfiguration() { return Helpers::getClientConfiguration(); }

// Manual reset matters: the event stays set once PluginStop has signalled it, so a stop that
// arrives before PluginMain reaches its wait is not lost.
AlertSenderPlugin::AlertSenderPlugin() : stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

AlertSenderPlugin::~AlertSenderPlugin() {
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  // The monitors go before the sender and the parser they were created with. Left to the implicit
  // order, the reverse of declaration, the parser and the sender would be destroyed first.
  statusMonitor_.reset();
  engineMonitor_.reset();
  alertSender_.reset();
  alertParser_.reset();
}

bool AlertSenderPlugin::PluginInitialize() {
  OpenLog();
  constexpr const char16_t* kFunction = u"AlertSenderPlugin::PluginInitialize";
  std::string library;
  if (int code = norv::LoadSettingsClient(&library); code != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "DelayLoadLibrary failed: " << code << ": " << library;
    return false;
  }
  DelayLoadErrorInfo error{};
  if (int code = DelayLoadLibrary(kDelayLoadFamily,
                                  norv::alerts::ostrel::TolmDpApi_DelayLoadInitialize, &error);
      code != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to delay load '" << error.library << "': " << code;
    return false;
  }
  return true;
}

bool AlertSenderPlugin::PluginMain() {
  constexpr const char16_t* kFunction = u"AlertSenderPlugin::PluginMain";
  const char* identity = GetIdentity() != nullptr ? GetIdentity() : "";
  LogMessage(NORV_TOLM_LOG_INFO, kFunction)
      << "Starting: " << identity << ". Version: " << kVersion;
  // The sender comes first because the parser and both monitors are created from it; the engine
  // monitor also needs the parser.
  alertSender_.reset(createAlertSender());
  alertParser_.reset(createAlertParser(alertSender_.get()));
  statusMonitor_.reset(createStatusMonitor(alertSender_.get()));
  statusMonitor_->start();
  std::unique_ptr<norv::alerts::AlertProcessor> processor;
  createAlertProcessor(processor);
  // Null when createAlertProcessor failed; the plug-in then runs on without a processor, hence the
  // checks here and at the stop.
  if (processor != nullptr) processor->start();
  engineMonitor_.reset(createEngineMonitor(alertSender_.get(), alertParser_.get()));
  engineMonitor_->start(stopEvent_);
  // If the engine monitor is not running after start, the wait is skipped and the method goes on
  // to stop what was started before it.
  if (engineMonitor_->isRunning()) {
    WaitForSingleObject(stopEvent_, INFINITE);
    engineMonitor_->stop();
  }
  statusMonitor_->stop();
  if (processor != nullptr) processor->stop();
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Stopped: " << identity;
  processor.reset();
  return true;
}

void AlertSenderPlugin::PluginStop() {
  LogMessage(NORV_TOLM_LOG_INFO, u"AlertSenderPlugin::PluginStop") << "Stop signaled";
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
}

IAlertSender* AlertSenderPlugin::createAlertSender() { return new AlertSenderTelemetry(*this); }

IKAVOSDKAlertParser* AlertSenderPlugin::createAlertParser(IAlertSender* sender) {
  if (isNewSchemeUsed()) return new KAVOSDKAlertParser2();
  return new KAVOSDKAlertParser(*sender);
}

PirrickMonitoring* AlertSenderPlugin::createEngineMonitor(IAlertSender* sender,
                                                          IKAVOSDKAlertParser* parser) {
  return new PirrickMonitoring(*sender, *parser);
}

StatusMonitoring* AlertSenderPlugin::createStatusMonitor(IAlertSender* sender) {
  return new StatusMonitoring(*sender);
}

void AlertSenderPlugin::createAlertProcessor(std::unique_ptr<norv::alerts::AlertProcessor>& out) {
  try {
    std::vector<std::shared_ptr<norv::alerts::IAlertSink>> sinks;
    sinks.push_back(std::make_shared<norv::alerts::TolmPelmoAlertSink>());
    sinks.push_back(std::make_shared<norv::alerts::TolmEvtAlertSink>());
    out = std::make_unique<norv::alerts::AlertProcessor>(std::move(sinks));
  } catch (const std::exception& error) {
    LogMessage(NORV_TOLM_LOG_ERROR, u"AlertSenderPlugin::createAlertProcessor")
        << "Failed to create alert processor: " << error.what();
    out.reset();
  }
}

bool AlertSenderPlugin::isNewSchemeUsed() {
  // Decided once for the process: a later change of the configuration code has no effect until the
  // next start. The log line below is written at each call.
  static const bool newScheme = [] {
    std::string code = norv::alerts::getClientConfiguration();
    for (const char* edition : kNewSchemeEditions)
      if (code == edition) return true;
    return false;
  }();
  LogMessage(NORV_TOLM_LOG_INFO, u"AlertSenderPlugin::isNewSchemeUsed")
      << (newScheme ? "Using new alerts scheme." : "Using old alerts scheme.");
  return newScheme;
}

bool AlertSenderPlugin::isSendingAllowed() {
  const HosterCallbacks* callbacks = GetHostCallbacks();
  if (callbacks == nullptr) return false;
  // Without a callback table the answer is no; a table that lacks IsShuttingDown counts as not
  // shutting down.
  return callbacks->IsShuttingDown == nullptr || callbacks->IsShuttingDown() == 0;
}
