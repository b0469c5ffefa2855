// Reads when a task of a name is due on a scheduler, without running anything. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "norv/task_scheduler.h"

namespace corlith_test {

// The due time (100-ns units of the scheduler's clock) of the earliest queued task of that name,
// or -1 when none is queued.
inline int64_t QueuedDue(Norv::TaskScheduler& scheduler, const std::string& name) {
  constexpr int64_t kFarMs = int64_t{1} << 40;
  const int64_t now = scheduler.GetClock()->Now();
  int64_t due = scheduler.AddTask(std::make_unique<Norv::UniqueFuncTask>(name, [] {}), kFarMs, 0);
  if (due >= now + kFarMs * 10000) {
    scheduler.RemoveTasks(name);
    return -1;
  }
  return due;
}

// Seconds from now until the task of that name is due; -1 when none is queued.
inline double DueInSeconds(Norv::TaskScheduler& scheduler, const std::string& name) {
  int64_t due = QueuedDue(scheduler, name);
  if (due < 0) return -1;
  return static_cast<double>(due - scheduler.GetClock()->Now()) / 1e7;
}

}  // namespace corlith_test
