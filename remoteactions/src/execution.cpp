/*
 * Runs remote actions on one background thread and turns a signalled Windows handle into a
 * function call. enqueue() wraps a request in a scheduler task, and the thread made by start()
 * runs the scheduler loop that hands it to the remote executor. AsyncWaiter works apart from this:
 * it registers a thread-pool wait and owns its handle until destruction.
 */
#include "remoteactions/execution.h"

#include <memory>
#include <utility>

#include "norv/logging/log_message.h"
#include "win32/wait_registration.h"

namespace remoteactions {

using norv::logging::LogMessage;

void AsyncActionExecutor::execute(std::function<void()> callable) {
  scheduler_.AddTask(std::make_unique<Norv::FuncTask>(std::move(callable)), 0, 0);
}

ActionExecutionWorker::ActionExecutionWorker(IRemoteActionExecutor& executor)
    : remoteExecutor_(executor) {}

ActionExecutionWorker::~ActionExecutionWorker() { join(); }

void ActionExecutionWorker::enqueue(const ActionExecutionRequest& request) {
  // The request is copied into the task, so the caller's object may go away first; `this` is a
  // bare pointer, so the worker must outlive its queued tasks.
  executor_.execute([this, request] { remoteExecutor_.executeRemoteAction(request); });
}

void ActionExecutionWorker::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { executor_.scheduler().Run(); });
}

void ActionExecutionWorker::join() {
  if (thread_.joinable()) thread_.join();
}

AsyncWaiter::AsyncWaiter(HANDLE handle, bool executeOnce, std::function<void()> callable)
    : handle_(handle), callable_(std::move(callable)) {
  constexpr char16_t kPrefix[] = u"AsyncWaiter::AsyncWaiter";
  if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Invalid waitable handle";
    return;
  }
  if (!RegisterWaitForSingleObject(&wait_, handle_, &AsyncWaiter::Callback, this, INFINITE,
                                   executeOnce ? WT_EXECUTEONLYONCE : WT_EXECUTEDEFAULT)) {
    wait_ = nullptr;
    LogMessage(NORV_TOLM_LOG_WARNING, kPrefix) << u"Failed to start waiting for the handle.";
  }
}

AsyncWaiter::~AsyncWaiter() {
  // INVALID_HANDLE_VALUE makes this call wait for running callbacks, hence its place before the
  // callable and handle are released. Destroying the waiter inside its own callback would wait on
  // itself.
  if (wait_ != nullptr && !UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE))
    LogMessage(NORV_TOLM_LOG_ERROR, u"AsyncWaiter::~AsyncWaiter")
        << u"Failed to unregister wait: " << static_cast<unsigned long>(GetLastError());
  callable_ = nullptr;
  if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

void AsyncWaiter::Callback(void* context, BOOLEAN timedOut) {
  auto* self = static_cast<AsyncWaiter*>(context);
  if (!timedOut && self->callable_) self->callable_();
}

}  // namespace remoteactions
