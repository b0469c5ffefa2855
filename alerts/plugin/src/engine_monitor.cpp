// The engine monitor's start: the events it needs, then the engine platform library loaded through
// the delay-load resolver with family 1400.
#include "engine_monitor.h"

#include "norv/delay_load.h"
#include "norv/logging/log_message.h"
#include "win32/sync.h"

namespace {

NORV_DELAY_LOAD_LIBRARY(kKavo, "kavoapi32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKavo, void(), NORVKAVO_DelayLoadInitialize);

using norv::logging::LogMessage;

constexpr int kEngineFamily = 1400;
constexpr DWORD kLoadRetryMs = 200;

}  // namespace

PirrickMonitoring::PirrickMonitoring(IAlertSender&, IKAVOSDKAlertParser& parser)
    : parser_(parser) {}

PirrickMonitoring::~PirrickMonitoring() {
  if (connectionThreadExitEvent_ != nullptr) {
    SetEvent(connectionThreadExitEvent_);
    CloseHandle(connectionThreadExitEvent_);
  }
  if (onConnectEvent_ != nullptr) CloseHandle(onConnectEvent_);
}

bool PirrickMonitoring::initHandles() {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::initHandles";
  connectionThreadExitEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (connectionThreadExitEvent_ == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "CreateEvent failed for ConnectionThreadExitEvent. Error: "
        << static_cast<unsigned long>(GetLastError());
    return false;
  }
  onConnectEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (onConnectEvent_ == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "CreateEvent failed for OnConnectEvent. Error: "
                                               << static_cast<unsigned long>(GetLastError());
    return false;
  }
  return true;
}

void PirrickMonitoring::loadFennickSDK() {
  engineLoaded_ = false;
  int result = DelayLoadLibrary(kEngineFamily, NORVKAVO_DelayLoadInitialize, nullptr);
  if (result != 0) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"PirrickMonitoring::loadFennickSDK")
        << "Fennick SDK failed to load " << result;
    return;
  }
  engineLoaded_ = true;
}

void PirrickMonitoring::start(HANDLE stopEvent) {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::start";
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Monitoring starting";
  if (!initHandles()) return;
  while (!engineLoaded_ && !stopRequested_.load()) {
    loadFennickSDK();
    if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction)
          << "Fennick SDK is not available but stop requested! Exiting...";
      return;
    }
    if (engineLoaded_) break;
    // Waiting on the stop event ends the pause at once when the plug-in stops.
    WaitForSingleObject(stopEvent, kLoadRetryMs);
  }
  if (!engineLoaded_ || stopRequested_.load()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Fennick SDK is not available! Exiting...";
    return;
  }
  running_.exchange(true);
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Monitoring started";
}

void PirrickMonitoring::stop() {
  LogMessage(NORV_TOLM_LOG_DEBUG, u"PirrickMonitoring::stop") << "Monitoring stopped";
  stopRequested_.exchange(true);
  running_.exchange(false);
  if (connectionThreadExitEvent_ != nullptr) SetEvent(connectionThreadExitEvent_);
  connected_.exchange(false);
}
