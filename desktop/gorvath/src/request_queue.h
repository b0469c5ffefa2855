// The helper's one worker thread: posted callables run one at a time in posting order. The lock
// is held for a whole batch, so a post made while a batch runs waits and runs in the next one.
// Post and Stop may be called from any thread; a callable must not post to its own queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace gorvath {

class RequestQueue {
 public:
  using Task = std::function<void()>;

  RequestQueue() = default;
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;
  // Stops the worker; callables still queued are destroyed without running.
  ~RequestQueue();

  // Stops a running worker, then starts a new one; returns once it runs.
  void Start();
  void Post(Task task);
  // Clears the running flag and joins the worker, which finishes its current batch first.
  // Callables still queued stay queued.
  void Stop();

 private:
  void WorkerLoop();

  std::mutex mutex_;
  std::thread worker_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool running_ = false;
};

}  // namespace gorvath
