// The alert processor: one thread that connects to the settings store, follows
// `windows.alerts.pending` and, once at start, after every change and now and then while idle,
// offers each pending record to every sink in turn and deletes it once every sink has taken it. A
// sink that cannot be reached keeps the record for that sink alone: the others are still offered
// it in the same pass and are not offered it again. start, stop and the destructor are called on
// the plug-in's main thread; run and processAlerts on the processor's own thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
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

// The records of the queue's object (any process may have queued them), in the member names'
// byte order; a member that is not a record is logged and left out. Nothing for a non-object.
std::vector<PendingAlert> ParsePendingAlerts(const nlohmann::json& pending);

class AlertProcessor {
 public:
  using DeleteFunction = std::function<void(const std::u16string& id)>;

  explicit AlertProcessor(std::vector<std::shared_ptr<IAlertSink>> sinks);
  virtual ~AlertProcessor();
  AlertProcessor(const AlertProcessor&) = delete;
  AlertProcessor& operator=(const AlertProcessor&) = delete;

  // Time to wait after a failed pass, in milliseconds.
  virtual uint32_t retryDelay() { return 10000; }
  // Time to wait after a pass in which a sink took some alerts before it could take no more (a
  // full queue on its way rather than a service that is down), in milliseconds.
  virtual uint32_t busyRetryDelay() { return 200; }
  // Time after which an idle processor reads the queue again although no change was announced,
  // in milliseconds: the store tells its subscribers of a change only after it has taken it, so a
  // store killed in between (or one whose queue of notifications was full) leaves a record that
  // no notification will ever announce.
  virtual uint32_t idleRecheckDelay() { return 30000; }
  virtual void run();
  // One pass: every alert is offered to every sink that has not yet taken it; a sink that
  // cannot be reached is left out for the rest of the pass. Raises sink_unavailable (after the
  // pass) when a sink could not be reached, so that run tries again after retryDelay (or
  // busyRetryDelay when that sink took alerts in this pass), and a runtime_error when a handled
  // record could not be deleted (the store down), so that the retry deletes it.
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
  // The sinks (by their place in the list) that have already taken the pending record `id`.
  std::vector<bool> deliveredTo(const std::u16string& id) const;

 private:
  void connectToZendra(ZendraPtr& zendra);
  // The subscription to the queue, asked for until the store grants it; null when the processor
  // was stopped first.
  ZendraPtr::Subscription* subscribeToQueue(ZendraPtr& zendra, HANDLE changeEvent);
  // Forgets what was delivered of records that are no longer pending.
  void forgetGone(const std::vector<PendingAlert>& alerts);

  std::vector<std::shared_ptr<IAlertSink>> sinks_;
  // Per pending record kept for a sink that could not be reached: which sinks have taken it.
  // Only the processor's thread touches it (and tests through deliveredTo, between passes).
  std::map<std::u16string, std::vector<bool>> delivered_;
  bool lastPassProgressed_ = false;  // a sink that failed in the last pass had taken alerts in it
  // Quick retries left after a pass with progress: a way that was full at the start of a pass is
  // most likely still draining, not closed (processor's thread only).
  int quickRetriesLeft_ = 0;
  std::atomic<bool> stopFlag_{false};
  HANDLE wakeEvent_ = nullptr;  // manual reset; set by stop
  std::thread thread_;
};

}  // namespace norv::alerts
