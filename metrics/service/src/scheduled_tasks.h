// The plug-in's periodic events: a launch event at start, a heartbeat about once a day and the
// usage counters of each period, each queued as an internal event for the listener's worker.
// Threads: Add on the plug-in thread before the scheduler runs; the tasks run on the scheduler's
// thread and only queue.
#pragma once

#include <cstdint>
#include <memory>

#include "event_listener.h"
#include "norv/task_scheduler.h"

namespace dulvane {

inline constexpr int64_t kDefaultSendInterval = 21600;
inline constexpr int64_t kHeartbeatSeconds = 82800;
inline constexpr int64_t kHeartbeatSpreadSeconds = 3600;

class ScheduledTasks {
 public:
  // `sendInterval` in seconds; one that is not positive, or longer than ten years, is taken as
  // the default (a zero interval would queue counters without pause).
  ScheduledTasks(std::shared_ptr<Norv::TaskScheduler> scheduler,
                 std::shared_ptr<EventListener> listener, int64_t sendInterval);

  // Queues the first run of every task.
  void Add();

  int64_t SendInterval() const { return sendInterval_; }

 private:
  void AddHeartbeat(int64_t delayMs, int64_t extraMs);
  void AddMetrics(int64_t delayMs, int64_t extraMs);

  // The tasks live in the scheduler's queue: they hold it weakly, so that it can be deleted.
  std::weak_ptr<Norv::TaskScheduler> scheduler_;
  std::shared_ptr<EventListener> listener_;
  int64_t sendInterval_;
};

// "windows.datapipeline.send_interval" of the machine's settings in seconds; the default (with
// the error line) when it cannot be read. The settings client must be loaded.
int64_t ReadSendInterval();

}  // namespace dulvane
