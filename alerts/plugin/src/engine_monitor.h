// The engine-event parsers' interface and the engine monitor: the alert plug-in's one link to the
// scanning engine. The monitor loads the engine platform library (family 1400), opens an
// asynchronous platform context, registers its setting and event callbacks, subscribes to the
// engine's event and status topics and opens a scanning session; every engine event goes to the
// parser unchanged, and the offload scanning agent's connection state is mirrored into the
// settings store (with an alert when the agent is activated and enabled).
// Threads: construction, start, stop and destruction on the plug-in's main thread; the connection
// thread brings the connection up; the engine's callbacks come on the library's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "kavoapi/kavoapi.h"
#include "pelmo_sink.h"
#include "win32/base.h"

class IKAVOSDKAlertParser {
 public:
  virtual ~IKAVOSDKAlertParser() = default;
  // One engine event: its UTF-8 JSON text (may be null) and values handed on untouched. Called on
  // the engine's callback threads.
  virtual void onOASAlert(const char* eventJson, void* value1, uint32_t value2,
                          uint32_t extraDataSize) = 0;
};

class PirrickMonitoring {
 public:
  // Only the parser (not owned) is used; opens the settings handle (logged when it fails).
  PirrickMonitoring(IAlertSender& sender, IKAVOSDKAlertParser& parser);
  virtual ~PirrickMonitoring();
  PirrickMonitoring(const PirrickMonitoring&) = delete;
  PirrickMonitoring& operator=(const PirrickMonitoring&) = delete;

  // Loads the engine library (every 200 ms until it loads or the stop event is set), then starts
  // the connection; running afterwards only when the library was loaded.
  virtual void start(HANDLE stopEvent);
  // Ends the connection thread, disposes of the session and releases the context.
  virtual void stop();
  virtual bool isRunning() const { return running_.load(); }
  virtual bool isConnected() const { return connected_.load(); }
  virtual void retryConnectionToApiThreadProc();
  virtual void callbackOnConnect();
  virtual void callbackOnDisconnect();
  virtual void callbackOnTaskAccepted(uint32_t taskId, void* value);
  virtual void callbackOnTaskCompleted(uint32_t taskId, void* value, uint32_t status,
                                       const char* json);
  virtual void callbackOnTaskEvent(uint32_t taskId, uint32_t type, const char* json, void* value,
                                   uint32_t value1, uint32_t value2);
  virtual void callbackOnOASAlert(const char* eventJson, void* value1, uint32_t value2,
                                  uint32_t extraDataSize);
  virtual void callbackOnSettingChanged(void* value, const char* json);
  virtual void loadFennickSDK();

  // The engine status records of one status change; the offload agent's state follows them.
  void updateOffloadScanningAgentIsConnected(const nlohmann::json& engine);
  // "PirrickBaseHosterPluginSession" and the process id.
  static std::string sessionName();
  // The engine subscription the monitor makes, exactly as sent.
  static const char* subscriptionText();

 private:
  bool initHandles();
  bool initScanningPlatform();
  void connectScanningPlatform();
  bool initializeConnection();
  bool createScanningSession(const std::string& name);
  void disposeScanningSession();
  void stopWorkingThread();
  // Called with the offload mutex held.
  void setOffloadScanningAgentIsConnected(bool connected);

  void* settingsHandle_ = nullptr;  // null when opening failed
  bool engineLoaded_ = false;
  IKAVOSDKAlertParser& parser_;  // not owned
  std::mutex lock_;              // guards context_
  NORVKAVO_HANDLE context_ = 0;
  HANDLE retryThread_ = nullptr;
  HANDLE connectionThreadExitEvent_ = nullptr;  // manual reset
  HANDLE onConnectEvent_ = nullptr;             // auto reset, set by the connect callback
  // The connection thread's wait, changed by whichever thread tries to connect.
  std::atomic<int32_t> waitTimeout_{-1};
  std::atomic<bool> running_{false};
  std::atomic<bool> platformInitialised_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopRequested_{false};
};
