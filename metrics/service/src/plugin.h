// The metrics plug-in Dulvane: serves "NORV_GALW_METRICS_PLUGIN_SERVER", queues what arrives
// there for the event listener's worker, and runs the task scheduler on its own thread.
// Threads: the host calls the entries; the messaging library calls the server's callback on its
// threads, which only check the sender and queue.
#pragma once

#include <memory>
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
  void OnIpcMessage(unsigned type, const void* data, size_t length, HANDLE message);

 private:
  static int Callback(unsigned type, const void* data, size_t length, HANDLE message,
                      void* context);
  HANDLE server_ = nullptr;
  EventListener* listener_;
  bool telemetryEnabled_;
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
