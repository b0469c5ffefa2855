/*
 * Queues three kinds of internal event through a task scheduler and reads the interval the counter
 * event runs on. Add starts each kind once; the launch event ends there, while the heartbeat and
 * counter tasks queue their event and then add their own successor. Such a chain ends once the
 * weak scheduler reference can no longer be locked.
 */
#include "scheduled_tasks.h"

#include <string>

#include "imports.h"
#include "norv/logging/log.h"

namespace dulvane {
namespace {

constexpr char kMachineSidText[] = "S-1-5-18";
// In seconds, 316,224,000; the cap also keeps the multiplications by 1000 in AddMetrics far from
// int64_t overflow.
constexpr int64_t kMaximumInterval = 10ll * 366 * 86400;

}  // namespace

ScheduledTasks::ScheduledTasks(std::shared_ptr<Norv::TaskScheduler> scheduler,
                               std::shared_ptr<EventListener> listener, int64_t sendInterval)
    : scheduler_(scheduler), listener_(std::move(listener)), sendInterval_(sendInterval) {
  if (sendInterval_ <= 0 || sendInterval_ > kMaximumInterval) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Send interval %lld out of range, using %lld",
                       u"ScheduledTasks::ScheduledTasks", static_cast<long long>(sendInterval_),
                       static_cast<long long>(kDefaultSendInterval));
    sendInterval_ = kDefaultSendInterval;
  }
}

void ScheduledTasks::Add() {
  auto scheduler = scheduler_.lock();
  if (scheduler == nullptr) return;
  std::shared_ptr<EventListener> listener = listener_;
  scheduler->AddTask(
      std::make_unique<Norv::UniqueFuncTask>(
          "SendLaunchEvent",
          [listener] { listener->AddEventToTheQueue(kInternalLaunch, {}, kMachineSidText); }),
      0, 0);
  AddHeartbeat(30 * 1000, 0);
  AddMetrics(120 * 1000, 60 * 1000);
}

void ScheduledTasks::AddHeartbeat(int64_t delayMs, int64_t extraMs) {
  auto scheduler = scheduler_.lock();
  if (scheduler == nullptr) return;
  // The task may run after this object is gone, so it carries a copy. The copy's scheduler
  // reference is weak too, so a queued task does not keep the scheduler alive.
  ScheduledTasks self = *this;
  scheduler->AddTask(
      std::make_unique<Norv::UniqueFuncTask>(
          "SendHeartbeatEvent",
          [self]() mutable {
            self.listener_->AddEventToTheQueue(kInternalHeartbeat, {}, kMachineSidText);
            self.AddHeartbeat(kHeartbeatSeconds * 1000, kHeartbeatSpreadSeconds * 1000);
          }),
      delayMs, extraMs);
}

void ScheduledTasks::AddMetrics(int64_t delayMs, int64_t extraMs) {
  auto scheduler = scheduler_.lock();
  if (scheduler == nullptr) return;
  ScheduledTasks self = *this;
  scheduler->AddTask(
      std::make_unique<Norv::UniqueFuncTask>(
          "SendMetrics",
          [self]() mutable {
            self.listener_->AddEventToTheQueue(kInternalSendCounters, {}, kMachineSidText);
            // With the default of 21600 this passes a delay of 10,800,000 ms and an extra of
            // 21,600,000 ms. The halving is an integer division made before the factor 1000.
            self.AddMetrics(self.sendInterval_ / 2 * 1000, self.sendInterval_ * 1000);
          }),
      delayMs, extraMs);
}

// The value is returned without a range check, which the ScheduledTasks constructor makes. One
// error variable serves both calls, so a failed open and a failed read end in the same branch.
int64_t ReadSendInterval() {
  int error = 0;
  void* settings =
      dulvane_imports::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"Datapipeline", &error);
  int64_t interval = kDefaultSendInterval;
  if (settings != nullptr) {
    interval = dulvane_imports::TolmZendra_GetInt64(settings, u"windows.datapipeline.send_interval",
                                                    kDefaultSendInterval, &error);
    dulvane_imports::TolmZendra_CloseHandle(settings);
  }
  if (error != 0) {
    const char16_t* name = dulvane_imports::TolmZendra_ErrorAsString(error);
    // A send interval that is not set (10, NotFound) is the default's, not a failure.
    NorvTolmLog_PrintW(error == 10 ? NORV_TOLM_LOG_INFO : NORV_TOLM_LOG_ERROR,
                       u"%s: Error reading ZENDRA: %s", u"ScheduledTasks::ScheduledTasks",
                       name != nullptr ? name : u"");
    interval = kDefaultSendInterval;
  }
  return interval;
}

}  // namespace dulvane
