// The engine-event parsers' interface, the new scheme's parser (which takes nothing yet) and the
// engine monitor, whose start already loads the engine platform library (family 1400), retrying
// every 200 ms until the plug-in's stop event. All are used on the plug-in's main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "pelmo_sink.h"
#include "win32/base.h"

class IKAVOSDKAlertParser {
 public:
  virtual ~IKAVOSDKAlertParser() = default;
  // One engine event: its UTF-8 JSON text (may be null) and values handed on untouched.
  virtual void onOASAlert(const char* eventJson, void* value1, uint32_t value2,
                          uint32_t extraDataSize) = 0;
};

// The new scheme's translating parser; translation comes with the engine's event texts.
class KAVOSDKAlertParser2 : public IKAVOSDKAlertParser {
 public:
  void onOASAlert(const char*, void*, uint32_t, uint32_t) override {}
};

class PirrickMonitoring {
 public:
  PirrickMonitoring(IAlertSender& sender, IKAVOSDKAlertParser& parser);
  virtual ~PirrickMonitoring();
  PirrickMonitoring(const PirrickMonitoring&) = delete;
  PirrickMonitoring& operator=(const PirrickMonitoring&) = delete;

  // Loads the engine library (every 200 ms until it loads or the stop event is set).
  virtual void start(HANDLE stopEvent);
  virtual void stop();
  virtual bool isRunning() const { return running_.load(); }
  virtual bool isConnected() const { return connected_.load(); }
  virtual void loadFennickSDK();

 private:
  bool initHandles();

  bool engineLoaded_ = false;
  // Not owned; the engine's events go to it once an engine library delivers them.
  [[maybe_unused]] IKAVOSDKAlertParser& parser_;
  HANDLE connectionThreadExitEvent_ = nullptr;
  HANDLE onConnectEvent_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopRequested_{false};
};
