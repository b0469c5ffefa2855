// Runs a component's delayed work on one thread: tasks are queued with a delay and an optional
// random spread, run in order of their due times by the thread in `Run`, removed by name, pushed
// back after a resume from sleep. Time is the system clock in 100-ns units since 1970-01-01 UTC,
// read through a `Clock` that tests replace with a `ManualClock`.
// Thread-safety: every operation may be called from any thread, also from inside a running task;
// only one thread should call `Run` (or `WaitForNextTask`) at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace Norv {

// The scheduler's source of time, and of the wake-ups a waiter needs when time moves other than
// by itself. Thread-safe.
class Clock {
 public:
  // Told when the clock's time moves by other means than the passing of real time.
  class Listener {
   public:
    virtual void OnClockChanged() = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~Clock() = default;
  // Now, in 100-ns units since 1970-01-01 UTC.
  virtual int64_t Now() const = 0;
  // Waits on `wake` (with `lock` held on entry and on return) until notified, or at most until
  // this clock could have reached `due`. May return early; the caller re-checks. A waiter on a
  // clock that moves by other means is a listener that notifies `wake` under `lock`.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         int64_t due) = 0;
  // Listeners must be removed before they are destroyed. Neither call may be made while holding
  // a lock that the listener's OnClockChanged takes.
  virtual void AddListener(Listener* listener) {}
  virtual void RemoveListener(Listener* listener) {}
};

// The system clock; the process-wide default.
class SystemClock : public Clock {
 public:
  int64_t Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 int64_t due) override;
  static std::shared_ptr<SystemClock> Instance();
};

// A clock that stands still until told to move, for tests: an hour's delay passes in one call.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start = 0);
  int64_t Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 int64_t due) override;
  void AddListener(Listener* listener) override;
  void RemoveListener(Listener* listener) override;

  // Moves the clock (either way) and tells every listener.
  void Advance(int64_t units);
  void AdvanceMs(int64_t ms) { Advance(ms * 10000); }
  void Set(int64_t now);

 private:
  void Notify();

  std::atomic<int64_t> now_;  // read without a lock: waiters read it holding their own locks
  std::mutex mutex_;          // guards listeners_; taken before any listener's own lock
  std::set<Listener*> listeners_;
};

// A unit of work the scheduler runs once. `name` is what `RemoveTasks` and the unique rule match.
class Task {
 public:
  Task(std::string name, bool unique) : name(std::move(name)), unique(unique) {}
  virtual ~Task() = default;
  virtual void Run() = 0;

  const std::string name;
  // When set, the scheduler keeps at most one queued task of this name.
  const bool unique;
};

// Runs a callable; an empty callable throws std::bad_function_call. Named "FuncTask", not unique.
class FuncTask : public Task {
 public:
  explicit FuncTask(std::function<void()> function);
  void Run() override;

 private:
  std::function<void()> function;
};

// Runs a callable under a name of which the scheduler keeps at most one queued task.
class UniqueFuncTask : public Task {
 public:
  UniqueFuncTask(std::string name, std::function<void()> function);
  void Run() override;

 private:
  std::function<void()> function;
};

class TaskScheduler : private Clock::Listener {
 public:
  // Uses the system clock. Throws what the standard random device throws when the system's
  // random source fails.
  TaskScheduler();
  explicit TaskScheduler(std::shared_ptr<Clock> clock);
  // Deletes every queued task; stop the scheduler and let its Run thread end first.
  virtual ~TaskScheduler();

  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Queues `task` to run `delayMs` from now plus a random 0..`maxExtraMs` ms. A unique task whose
  // name is already queued replaces that entry only when it is due strictly earlier; otherwise it
  // is dropped. Returns the due time of the queued entry (for a dropped unique task, that of the
  // entry that stays). A null task queues nothing and returns 0.
  virtual int64_t AddTask(std::unique_ptr<Task> task, int64_t delayMs, int64_t maxExtraMs = 0);
  // Deletes queued tasks of this name, earliest first, at most `maxCount` (0 = all); returns the
  // number deleted. A task already handed out to run is not touched.
  virtual uint32_t RemoveTasks(const std::string& name, uint32_t maxCount = 0);
  // Moves every task due within `ms` from now (overdue ones too) to now + `ms`.
  virtual void PostponeTasks(int64_t ms);
  // Runs due tasks one after the other until Stop. An exception from a task deletes that task and
  // leaves Run; the scheduler and the rest of the queue stay usable.
  virtual void Run();
  // Blocks until the first task is due and hands it out (the caller owns it), or returns null
  // once the scheduler is stopped, even when tasks are due.
  virtual std::unique_ptr<Task> WaitForNextTask();
  virtual void Stop();
  virtual bool IsStopped();
  // Deletes every queued task and clears the stop, so that the scheduler can run again.
  virtual void Reset();

  // The clock the scheduler reads.
  const std::shared_ptr<Clock>& GetClock() const { return clock; }

 private:
  struct Entry {
    int64_t due;
    std::unique_ptr<Task> task;
  };

  void OnClockChanged() override;
  void SortQueue();

  std::shared_ptr<Clock> clock;
  std::mutex lock;               // guards everything below but `stopped`'s reads in IsStopped
  std::condition_variable wake;  // waited on by WaitForNextTask
  std::list<Entry> queue;        // ascending due time; ties in the order queued
  std::atomic<bool> stopped{false};
  bool changed = false;  // set by every change of the queue or the flags
  std::mt19937 random;
};

}  // namespace Norv
