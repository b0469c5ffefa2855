// The metrics plug-in Dulvane: serves "NORV_GALW_METRICS_PLUGIN_SERVER", queues what arrives
// there for the event listener's worker, and runs the task scheduler on its own thread.
// Threads: the host calls the entries; the messaging library calls the server's callback on its
// threads, which only check the sender and queue (answering whether the message was taken).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "event_listener.h"
#include "norv/plugin_base.h"
#include "norv/task_scheduler.h"
#include "win32/base.h"

namespace dulvane {

inline constexpr char kChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";

class IpcServer {
 public:
  IpcServer(EventListener* listener, bool telemetryEnabled)
      : listener_(listener), telemetryEnabled_(telemetryEnabled) {}
  virtual ~IpcServer() { Stop(); }
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  virtual bool Start();
  virtual void Stop();
  // The callback's answer to the sender: 0 when the message was taken or is ignored as the
  // channel's rules say; ERROR_BUSY when it could not be taken now (the queue or the sender's
  // share of it full, or the intake journal failing); ERROR_NOT_ENOUGH_QUOTA when the sender's
  // events leave the machine faster than its rate; BEXLO_MESSAGE_TOO_LARGE for a body beyond the
  // largest event.
  int OnIpcMessage(unsigned type, const void* data, size_t length, HANDLE message);

 private:
  // Logs once per telemetry name that its events are dropped while telemetry is off.
  void NoteTelemetryDropped(const std::string& body);
  static int Callback(unsigned type, const void* data, size_t length, HANDLE message,
                      void* context);
  HANDLE server_ = nullptr;
  EventListener* listener_;
  bool telemetryEnabled_;
  std::mutex droppedLock_;              // guards droppedKinds_
  std::set<std::string> droppedKinds_;  // telemetry names already logged as dropped
};

}  // namespace dulvane

class TOLMMetricsPlugin : public HosterPlugin {
 public:
  TOLMMetricsPlugin();
  ~TOLMMetricsPlugin() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;

  static std::u16string GetTenant();

 private:
  std::shared_ptr<dulvane::EventListener> listener_;
  std::unique_ptr<dulvane::IpcServer> server_;
  std::shared_ptr<Norv::TaskScheduler> scheduler_;
};
