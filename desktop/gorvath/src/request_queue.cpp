/*
 * Runs posted callables on one worker thread. Start sets the flag before the thread exists, Post
 * wakes the worker, and Stop clears the flag and joins.
 */
#include "request_queue.h"

#include <future>

namespace gorvath {

RequestQueue::~RequestQueue() {
  Stop();
  std::deque<Task> unrun;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the callables are destroyed after the lock is released.
    unrun.swap(tasks_);
  }
}

void RequestQueue::Start() {
  Stop();
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  std::promise<void> started;
  auto ready = started.get_future();
  worker_ = std::thread([this, &started] {
    started.set_value();
    WorkerLoop();
  });
  ready.wait();
}

void RequestQueue::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void RequestQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void RequestQueue::WorkerLoop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!running_) return;
      // Stop also ends this wait; what is queued then still runs below before the flag is checked
      // again.
      wake_.wait(lock, [this] { return !tasks_.empty() || !running_; });
    }
    std::lock_guard lock(mutex_);
    while (!tasks_.empty()) {
      tasks_.front()();
      tasks_.pop_front();
    }
  }
}

}  // namespace gorvath
