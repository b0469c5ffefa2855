/*
 * Runs functions as named tasks on one shared scheduler. execute, executeAfter and executeEach
 * wrap the function in a CallTask under a fresh name, made of a prefix and a counter value, and
 * queue it; run then calls the scheduler's Run. The name is what ties a queued task to its cancel
 * function, which removes tasks by it. A repetition is a chain of one-shot tasks that share one
 * name and one cancelled flag.
 */
#include <exception>
#include <string>
#include <utility>

#include "norv/legacy/async.h"
#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"

namespace norv::async {
namespace {

class CallTask : public Norv::Task {
 public:
  CallTask(std::string name, Function function)
      : Norv::Task(std::move(name), false), function(std::move(function)) {}
  void Run() override { function(); }  // an empty function throws std::bad_function_call

 private:
  Function function;
};

// One call of a repeated function: queues its successor, then calls the function. The
// cancelled flag is shared by every call of one executeEach and by its cancel function, so that
// a cancel that finds nothing queued (the successor not yet added) still ends the repetition.
class RepeatingCall {
 public:
  RepeatingCall(Norv::TaskScheduler* scheduler, std::chrono::milliseconds period, Function function,
                std::string name, std::shared_ptr<std::atomic<bool>> cancelled)
      : scheduler(scheduler),
        period(period),
        function(std::move(function)),
        name(std::move(name)),
        cancelled(std::move(cancelled)) {}

  void operator()() const {
    if (cancelled->load()) return;
    // Queued before the function runs, so a function that throws has already left its successor
    // behind. The successor copies this object now: state the function changes in its own by-value
    // captures does not reach the next call.
    scheduler->AddTask(std::make_unique<CallTask>(name, *this), period.count(), 0);
    // Catches a cancel that came after the first check. A successor that was added too late to be
    // removed ends at its own first check.
    if (cancelled->load()) return;
    function();
  }

 private:
  Norv::TaskScheduler* scheduler;  // owns the task this call runs in, so it outlives the call
  std::chrono::milliseconds period;
  Function function;
  std::string name;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

// The weak pointer lets a cancel function outlive the executor without keeping the scheduler
// alive; it then does no more than set the flag. One-shot tasks pass no flag, since removing the
// queued task is enough for them.
CancelFunction makeCancel(std::weak_ptr<Norv::TaskScheduler> scheduler, std::string name,
                          std::shared_ptr<std::atomic<bool>> cancelled = nullptr) {
  return [scheduler = std::move(scheduler), name = std::move(name),
          cancelled = std::move(cancelled)]() {
    // The flag goes first: in the reverse order a running call could queue its successor and call
    // the function between the two steps.
    if (cancelled) cancelled->store(true);
    if (auto alive = scheduler.lock()) alive->RemoveTasks(name, 0);
  };
}

}  // namespace

SyncIoServiceExecutor::TaskSchedulerImpl::~TaskSchedulerImpl() = default;

SyncIoServiceExecutor::SyncIoServiceExecutor() : scheduler(std::make_shared<TaskSchedulerImpl>()) {
  NORV_LOG_SCOPE("norv::async::SyncIoServiceExecutor::SyncIoServiceExecutor");
}

SyncIoServiceExecutor::~SyncIoServiceExecutor() {
  NORV_LOG_SCOPE("norv::async::SyncIoServiceExecutor::~SyncIoServiceExecutor");
  try {
    // Stop may throw, and an exception must not leave a destructor, so it is logged instead.
    scheduler->Stop();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Unexpected exception: " << getExceptionText(error);
  }
  // Drops this object's reference only; a run still in progress holds its own.
  scheduler.reset();
}

uint32_t SyncIoServiceExecutor::nextNumber() { return static_cast<uint32_t>(counter.fetch_add(1)); }

void SyncIoServiceExecutor::execute(Function function) {
  NORV_LOG_SCOPE("norv::async::SyncIoServiceExecutor::execute");
  std::string name = "ZeroTimeoutTask_" + std::to_string(nextNumber());
  scheduler->AddTask(std::make_unique<CallTask>(std::move(name), std::move(function)), 0, 0);
}

CancelFunction SyncIoServiceExecutor::executeAfter(std::chrono::milliseconds delay,
                                                   Function function) {
  NORV_LOG_SCOPE("norv::async::SyncIoServiceExecutor::executeAfter");
  std::string name = "OneShotTask_" + std::to_string(nextNumber());
  scheduler->AddTask(std::make_unique<CallTask>(name, std::move(function)), delay.count(), 0);
  return makeCancel(scheduler, std::move(name));
}

CancelFunction SyncIoServiceExecutor::executeEach(std::chrono::milliseconds period,
                                                  Function function) {
  NORV_LOG_SCOPE("norv::async::SyncIoServiceExecutor::executeEach");
  std::string name = "RepeatTask_" + std::to_string(nextNumber());
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The call gets a plain pointer because a shared one would form a cycle: the scheduler owns the
  // task, and the task would own the scheduler. The first call is queued one period from now, not
  // at once.
  RepeatingCall call(scheduler.get(), period, std::move(function), name, cancelled);
  scheduler->AddTask(std::make_unique<CallTask>(name, std::move(call)), period.count(), 0);
  return makeCancel(scheduler, std::move(name), std::move(cancelled));
}

void SyncIoServiceExecutor::run() {
  NORV_LOG_SCOPE("norv::async::SyncIoServiceExecutor::run");
  std::shared_ptr<TaskSchedulerImpl> running = scheduler;  // alive until Run returns
  running->Run();
}

void SyncIoServiceExecutor::stop() {
  NORV_LOG_SCOPE("norv::async::SyncIoServiceExecutor::stop");
  scheduler->Stop();
}

}  // namespace norv::async
