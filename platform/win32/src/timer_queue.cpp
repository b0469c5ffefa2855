// Timer queues: a thread per queue that runs its due routines. The queues and their timers live
// in one process-wide table under one mutex; a handle is a number from it, so an unknown or
// deleted handle is refused, never followed.
#include "win32/timer_queue.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  uintptr_t queue = 0;
  WAITORTIMERCALLBACK callback = nullptr;
  PVOID parameter = nullptr;
  Clock::time_point due;
  DWORD period = 0;
  bool armed = true;
  bool deleted = false;
  bool running = false;
  HANDLE completion = nullptr;  // set once a running routine of a deleted timer returns
};

struct Queue {
  std::thread thread;
  std::thread::id threadId;
  bool stopping = false;
  std::condition_variable wake;  // a timer was added, changed or deleted, or the queue stops
};

struct Table {
  std::mutex mutex;                  // guards everything below and every Queue and Timer
  std::condition_variable finished;  // a routine returned
  uintptr_t next = 0x1000;
  std::map<uintptr_t, std::shared_ptr<Queue>> queues;
  std::map<uintptr_t, Timer> timers;
  uintptr_t defaultQueue = 0;
};

Table& GetTable() {
  static auto* table = new Table;  // never destroyed: the default queue runs until exit
  return *table;
}

HANDLE AsHandle(uintptr_t id) { return reinterpret_cast<HANDLE>(id); }
uintptr_t AsId(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

void RunQueue(uintptr_t id, std::shared_ptr<Queue> queue) {
  Table& t = GetTable();
  std::unique_lock<std::mutex> lock(t.mutex);
  while (!queue->stopping) {
    // The earliest armed timer of this queue.
    auto next = t.timers.end();
    for (auto it = t.timers.begin(); it != t.timers.end(); ++it) {
      const Timer& timer = it->second;
      if (timer.queue == id && timer.armed && !timer.deleted &&
          (next == t.timers.end() || timer.due < next->second.due))
        next = it;
    }
    if (next == t.timers.end()) {
      queue->wake.wait(lock);
      continue;
    }
    // A copy: the timer may be deleted while the queue waits for it.
    const Clock::time_point due = next->second.due;
    if (Clock::now() < due) {
      queue->wake.wait_until(lock, due);
      continue;
    }
    uintptr_t timerId = next->first;
    Timer& timer = next->second;
    timer.running = true;
    if (timer.period == 0) {
      timer.armed = false;
    } else {
      timer.due = std::max(timer.due + std::chrono::milliseconds(timer.period), Clock::now());
    }
    WAITORTIMERCALLBACK callback = timer.callback;
    PVOID parameter = timer.parameter;
    lock.unlock();
    callback(parameter, 1);
    lock.lock();
    auto done = t.timers.find(timerId);
    if (done != t.timers.end()) {
      done->second.running = false;
      if (done->second.deleted) {
        if (done->second.completion != nullptr) SetEvent(done->second.completion);
        t.timers.erase(done);
      }
    }
    t.finished.notify_all();
  }
}

uintptr_t StartQueue(Table& t) {
  uintptr_t id = t.next++;
  auto queue = std::make_shared<Queue>();
  queue->thread = std::thread(RunQueue, id, queue);
  queue->threadId = queue->thread.get_id();
  t.queues[id] = queue;
  return id;
}

// The queue a handle names (null: the default queue, made on first use); 0 when unknown.
uintptr_t QueueOf(Table& t, HANDLE handle) {
  if (handle == nullptr) {
    if (t.defaultQueue == 0) {
      t.defaultQueue = StartQueue(t);
      t.queues[t.defaultQueue]->thread.detach();
    }
    return t.defaultQueue;
  }
  return t.queues.count(AsId(handle)) ? AsId(handle) : 0;
}

bool OnQueueThread(Table& t, uintptr_t queue) {
  auto it = t.queues.find(queue);
  return it != t.queues.end() && it->second->threadId == std::this_thread::get_id();
}

// Marks a timer deleted; waits for its running routine when asked to (and not on its own
// thread). False with ERROR_IO_PENDING when the routine still runs on return.
bool DeleteTimerLocked(Table& t, std::unique_lock<std::mutex>& lock, uintptr_t id,
                       HANDLE completion) {
  Timer& timer = t.timers[id];
  timer.deleted = true;
  t.queues[timer.queue]->wake.notify_all();
  if (!timer.running) {
    t.timers.erase(id);
    if (completion != nullptr && completion != INVALID_HANDLE_VALUE) SetEvent(completion);
    return true;
  }
  if (completion == INVALID_HANDLE_VALUE && !OnQueueThread(t, timer.queue)) {
    t.finished.wait(lock, [&] { return t.timers.count(id) == 0; });
    return true;
  }
  if (completion != INVALID_HANDLE_VALUE) timer.completion = completion;
  SetLastError(ERROR_IO_PENDING);
  return false;
}

}  // namespace

HANDLE CreateTimerQueue() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  try {
    return AsHandle(StartQueue(t));
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL CreateTimerQueueTimer(PHANDLE newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback,
                           PVOID parameter, DWORD dueTime, DWORD period, ULONG flags) {
  if (newTimer == nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  uintptr_t queue = QueueOf(t, timerQueue);
  if (queue == 0 || t.queues[queue]->stopping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uintptr_t id = t.next++;
  Timer& timer = t.timers[id];
  timer.queue = queue;
  timer.callback = callback;
  timer.parameter = parameter;
  timer.due = Clock::now() + std::chrono::milliseconds(dueTime);
  timer.period = (flags & WT_EXECUTEONLYONCE) != 0 ? 0 : period;
  t.queues[queue]->wake.notify_all();
  *newTimer = AsHandle(id);
  return TRUE;
}

BOOL ChangeTimerQueueTimer(HANDLE timerQueue, HANDLE timer, ULONG dueTime, ULONG period) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.timers.find(AsId(timer));
  if (it == t.timers.end() || it->second.deleted) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  it->second.due = Clock::now() + std::chrono::milliseconds(dueTime);
  it->second.period = period;
  it->second.armed = true;
  t.queues[it->second.queue]->wake.notify_all();
  return TRUE;
}

BOOL DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timer, HANDLE completionEvent) {
  Table& t = GetTable();
  std::unique_lock<std::mutex> lock(t.mutex);
  auto it = t.timers.find(AsId(timer));
  if (it == t.timers.end() || it->second.deleted) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return DeleteTimerLocked(t, lock, it->first, completionEvent) ? TRUE : FALSE;
}

BOOL DeleteTimerQueueEx(HANDLE timerQueue, HANDLE completionEvent) {
  Table& t = GetTable();
  std::unique_lock<std::mutex> lock(t.mutex);
  uintptr_t id = AsId(timerQueue);
  auto found = t.queues.find(id);
  if (timerQueue == nullptr || found == t.queues.end() || id == t.defaultQueue) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<Queue> queue = found->second;
  const bool own = queue->threadId == std::this_thread::get_id();
  bool pending = false;
  std::vector<uintptr_t> timers;
  for (const auto& [timerId, timer] : t.timers) {
    if (timer.queue == id && !timer.deleted) timers.push_back(timerId);
  }
  for (uintptr_t timerId : timers) {
    // From another thread the running routines are always waited for (the queue's thread is
    // joined next); the completion event is set once, below.
    if (!DeleteTimerLocked(t, lock, timerId, own ? nullptr : INVALID_HANDLE_VALUE)) pending = true;
  }
  queue->stopping = true;
  queue->wake.notify_all();
  t.queues.erase(id);
  lock.unlock();
  if (own) {
    queue->thread.detach();
  } else {
    queue->thread.join();
  }
  if (completionEvent != nullptr && completionEvent != INVALID_HANDLE_VALUE)
    SetEvent(completionEvent);
  if (pending) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteTimerQueue(HANDLE timerQueue) { return DeleteTimerQueueEx(timerQueue, nullptr); }
