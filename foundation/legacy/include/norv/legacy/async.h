// The synchronous executor of build 3.2: the one thread that calls run executes every submitted
// function, one at a time, until stop. Functions run as soon as possible (execute), once after a
// delay (executeAfter) or every period (executeEach); the last two return a function that
// cancels what they submitted. Each submission is one named task of a private task scheduler.
// Threads: execute, executeAfter, executeEach, the cancel functions and stop may be called from
// any thread; run from one thread at a time. Exceptions of submitted functions leave run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "norv/task_scheduler.h"

namespace norv::async {

using Function = std::function<void()>;
using CancelFunction = std::function<void()>;

class IExecutor {
 public:
  virtual ~IExecutor() = default;
  virtual void execute(Function function) = 0;
};

class ITimedExecutor : public IExecutor {
 public:
  virtual CancelFunction executeAfter(std::chrono::milliseconds delay, Function function) = 0;
  virtual CancelFunction executeEach(std::chrono::milliseconds period, Function function) = 0;
};

class SyncIoServiceExecutor : public ITimedExecutor {
 public:
  class TaskSchedulerImpl : public Norv::TaskScheduler {
   public:
    using Norv::TaskScheduler::TaskScheduler;
    ~TaskSchedulerImpl() override;
  };

  SyncIoServiceExecutor();
  // Stops the scheduler; queued tasks go when the last owner of the scheduler lets go.
  ~SyncIoServiceExecutor() override;
  SyncIoServiceExecutor(const SyncIoServiceExecutor&) = delete;
  SyncIoServiceExecutor& operator=(const SyncIoServiceExecutor&) = delete;

  // Queued to run at once, after what is already due; cannot be cancelled.
  void execute(Function function) override;
  // Runs once after delay unless cancelled first. The cancel function may be called any number
  // of times, from any thread, also after the executor is gone.
  CancelFunction executeAfter(std::chrono::milliseconds delay, Function function) override;
  // Runs every period, the first time one period from now; a call that throws does not end the
  // repetition. Cancelling ends it, from any thread and at any moment; a call already running
  // is not interrupted.
  CancelFunction executeEach(std::chrono::milliseconds period, Function function) override;

  // Runs due functions on the calling thread until stop, or until one of them throws.
  void run();
  // Makes run return after the function that is running; does not wait.
  void stop();

  // The private scheduler, for tests that look at the queued task names.
  std::weak_ptr<Norv::TaskScheduler> schedulerForTesting() const { return scheduler; }

 private:
  uint32_t nextNumber();

  std::shared_ptr<TaskSchedulerImpl> scheduler;
  std::atomic<int32_t> counter{100};
};

}  // namespace norv::async
