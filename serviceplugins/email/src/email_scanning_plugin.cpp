/*
 * Runs the plug-in's life cycle around one stop event. PluginInitialize loads the delay-loaded
 * settings client, then PluginMain brings up the configuration in order, blocks until PluginStop
 * sets the event, and closes the settings. The constructor opens the logger that the other methods
 * write to, so the destructor closes it last.
 */
#include "email_scanning_plugin.h"

#include <string>

#include "larkwell_imports.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/logging/log_message.h"
#include "win32/sync.h"

namespace {

using norv::logging::LogMessage;

// The plug-in's own version, compiled in.
constexpr int kVersion[4] = {1, 1, 113, 0};

std::string VersionText() {
  return std::to_string(kVersion[0]) + "." + std::to_string(kVersion[1]) + "." +
         std::to_string(kVersion[2]) + "." + std::to_string(kVersion[3]);
}

}  // namespace

// CreateEventW returns null on failure; that is not reported here, so later uses test the handle
// and PluginMain returns false without it.
EmailScanningPlugin::EmailScanningPlugin()
    : stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  NorvTolmLog_OpenW(u"OBRIK", u"EmailScanningPlugin", NORV_TOLM_LOG_INFO, 0);
}

EmailScanningPlugin::~EmailScanningPlugin() {
  // The settings handle goes before the logger, so that its last lines are written.
  configuration_.CloseZendra();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  NorvTolmLog_Close();
}

bool EmailScanningPlugin::PluginInitialize() {
  DelayLoadErrorInfo error{};
  // Zero means success; otherwise error supplies the code, library and procedure logged below.
  if (DelayLoadLibrary(larkwell::keltra::kClientFamily,
                       larkwell::keltra::TolmZendra_DelayLoadInitialize, &error) == 0)
    return true;
  LogMessage(NORV_TOLM_LOG_ERROR, u"TryDelayLoadLibrary")
      << "DelayLoadLibrary failed: " << static_cast<unsigned>(error.code) << ";" << error.library
      << ";" << error.procedure;
  return false;
}

bool EmailScanningPlugin::PluginMain() {
  constexpr const char16_t* kFunction = u"EmailScanningPlugin::PluginMain";
  const char* identity = GetIdentity() != nullptr ? GetIdentity() : "";
  LogMessage(NORV_TOLM_LOG_INFO, kFunction)
      << "Starting: " << identity << ". Version: " << VersionText();
  // Short-circuit order matters: the settings are opened only after the wait for the library has
  // succeeded.
  if (stopEvent_ == nullptr || !configuration_.WaitForKavoApiToInstall(stopEvent_) ||
      !configuration_.InitializeZendra()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to initialize SpamControlConfiguration. Exiting...";
    return false;
  }
  configuration_.SetInitialized(true);
  if (!configuration_.Start()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to start SpamControlConfiguration. Exiting...";
    // The settings are already open on this path, so they are closed before returning.
    configuration_.CloseZendra();
    return false;
  }
  // The event is manual-reset, so a stop signalled during start-up stays set and this wait returns
  // at once.
  WaitForSingleObject(stopEvent_, INFINITE);
  configuration_.CloseZendra();
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Stopped: " << identity;
  return true;
}

void EmailScanningPlugin::PluginStop() {
  LogMessage(NORV_TOLM_LOG_INFO, u"EmailScanningPlugin::PluginStop") << "Stop signaled";
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
}

NORV_HOSTER_PLUGIN_ENTRY(EmailScanningPlugin)
