// The alert processor: one thread that connects to the settings store, follows
// `windows.alerts.pending` and, once at start and after every change, offers each pending record
// to every sink in turn and deletes it. start, stop and the destructor are called on the plug-in's
// main thread; run and processAlerts on the processor's own thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alert_types.h"
#include "norv/zendra_ptr.h"
#include "win32/base.h"

namespace norv::alerts {

inline constexpr char16_t kPendingAlertsPath[] = u"windows.alerts.pending";
// The setting that bounds the queue and its default: past it the oldest records are dropped.
inline constexpr char16_t kPendingLimitPath[] = u"windows.alerts.pending_limit";
inline constexpr int64_t kDefaultPendingLimit = 10000;

class AlertProcessor {
 public:
  using DeleteFunction = std::function<void(const std::u16string& id)>;

  explicit AlertProcessor(std::vector<std::shared_ptr<IAlertSink>> sinks);
  virtual ~AlertProcessor();
  AlertProcessor(const AlertProcessor&) = delete;
  AlertProcessor& operator=(const AlertProcessor&) = delete;

  // Time to wait after a failed pass, in milliseconds.
  virtual uint32_t retryDelay() { return 10000; }
  virtual void run();
  // One pass; raises sink_unavailable (after the pass) when a sink could not be reached, so that
  // run tries again after retryDelay.
  virtual void processAlerts(const std::vector<PendingAlert>& alerts,
                             const DeleteFunction& deleteAlert);

  void start();
  void stop();

 protected:
  // The queue as it is now, in the member names' byte order; malformed members are logged and
  // left out (and in the store).
  std::vector<PendingAlert> getAlerts(ZendraPtr& zendra);
  // Deletes the oldest records beyond the limit (logged) and leaves the rest in `alerts`.
  void dropOverLimit(std::vector<PendingAlert>& alerts, int64_t limit,
                     const DeleteFunction& deleteAlert);
  int64_t readPendingLimit(ZendraPtr& zendra);
  bool stopRequested() const { return stopFlag_.load(); }

 private:
  void connectToZendra(ZendraPtr& zendra);

  std::vector<std::shared_ptr<IAlertSink>> sinks_;
  std::atomic<bool> stopFlag_{false};
  HANDLE wakeEvent_ = nullptr;  // manual reset; set by stop
  std::thread thread_;
};

}  // namespace norv::alerts
