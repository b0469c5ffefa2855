// The execution means of the remote-action plug-in: the task runner over a scheduler
// (`AsyncActionExecutor`), one queued execution (`ActionExecutionRequest`), the execution queues
// (`ActionExecutionWorker`, one thread each) and the registered wait on a kernel handle
// (`AsyncWaiter`). Thread-safety: execute and enqueue may be called from any thread; a worker's
// thread is started and joined by the plug-in's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "norv/task_scheduler.h"
#include "remoteactions/action_catalogue.h"
#include "win32/base.h"

namespace remoteactions {

class CommonRemoteActionImplSide;

// Runs callables on whichever thread runs its scheduler.
class AsyncActionExecutor {
 public:
  // Queues the callable with no delay.
  void execute(std::function<void()> callable);
  Norv::TaskScheduler& scheduler() { return scheduler_; }

 private:
  Norv::TaskScheduler scheduler_;
};

// One execution, copied by value into its queue.
struct ActionExecutionRequest {
  ActionDescriptor descriptor;
  int64_t trigger = 0;
  int64_t commandId = 0;  // 0 when the descriptor has no command id key
  std::u16string params;  // the params value as text
  CommonRemoteActionImplSide* executingSide = nullptr;  // null for a local action; not owned
};

class IRemoteActionExecutor {
 public:
  virtual void executeRemoteAction(const ActionExecutionRequest& request) = 0;

 protected:
  ~IRemoteActionExecutor() = default;
};

// One execution queue: its own scheduler, run by its own thread once started.
class ActionExecutionWorker {
 public:
  explicit ActionExecutionWorker(IRemoteActionExecutor& executor);
  // Joins a started thread (stop the scheduler first).
  ~ActionExecutionWorker();
  ActionExecutionWorker(const ActionExecutionWorker&) = delete;
  ActionExecutionWorker& operator=(const ActionExecutionWorker&) = delete;

  // Queues the request; the worker thread runs it after the ones queued before it.
  void enqueue(const ActionExecutionRequest& request);
  void start();
  void stop() { executor_.scheduler().Stop(); }
  void join();

 private:
  IRemoteActionExecutor& remoteExecutor_;
  AsyncActionExecutor executor_;
  std::thread thread_;
};

// A registered wait on a kernel handle (owned: closed by the destructor) that runs the callable
// on a wait thread each time the handle is seen signalled (or once). The callable should only
// queue work. The destructor returns only once no call of the callable runs.
class AsyncWaiter {
 public:
  AsyncWaiter(HANDLE handle, bool executeOnce, std::function<void()> callable);
  ~AsyncWaiter();
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;

  bool registered() const { return wait_ != nullptr; }

 private:
  static void Callback(void* context, BOOLEAN timedOut);

  HANDLE handle_;
  std::function<void()> callable_;
  HANDLE wait_ = nullptr;
};

}  // namespace remoteactions
