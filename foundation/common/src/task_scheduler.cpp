#include "norv/task_scheduler.h"

#include <chrono>
#include <limits>

namespace Norv {
namespace {

constexpr int64_t kUnitsPerMs = 10000;  // 100-ns units in a millisecond
// The longest real sleep between two looks at the system clock, so that a far due time never
// overflows the wait's own arithmetic and a changed system time is noticed within this bound.
constexpr int64_t kLongestSleepUnits = 60LL * 60 * 1000 * kUnitsPerMs;
// A clock that moves by other means wakes its waiters itself; this only bounds a missed wake-up.
constexpr auto kManualClockPoll = std::chrono::milliseconds(100);

// Due times saturate instead of overflowing, whatever delay a caller passes.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_add_overflow(a, b, &result))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return result;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t result;
  if (__builtin_sub_overflow(a, b, &result))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return result;
}

int64_t MsToUnits(int64_t ms) {
  int64_t result;
  if (__builtin_mul_overflow(ms, kUnitsPerMs, &result))
    return ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return result;
}

uint32_t SeedFromSystem() {
  std::random_device device;
  return device();
}

}  // namespace

// --- clocks ---

int64_t SystemClock::Now() const {
  using Units = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            int64_t due) {
  const int64_t now = Now();
  if (due <= now) return;
  const int64_t until = due - now > kLongestSleepUnits ? now + kLongestSleepUnits : due;
  using Units = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  const std::chrono::system_clock::time_point deadline(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Units(until)));
  wake.wait_until(lock, deadline);
}

std::shared_ptr<SystemClock> SystemClock::Instance() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(int64_t start) : now_(start) {}

int64_t ManualClock::Now() const { return now_.load(); }

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            int64_t due) {
  if (due <= Now()) return;
  wake.wait_for(lock, kManualClockPoll);
}

void ManualClock::AddListener(Listener* listener) {
  std::lock_guard guard(mutex_);
  listeners_.insert(listener);
}

void ManualClock::RemoveListener(Listener* listener) {
  std::lock_guard guard(mutex_);
  listeners_.erase(listener);
}

void ManualClock::Advance(int64_t units) {
  now_.store(SaturatingAdd(now_.load(), units));
  Notify();
}

void ManualClock::Set(int64_t now) {
  now_.store(now);
  Notify();
}

void ManualClock::Notify() {
  std::lock_guard guard(mutex_);
  for (Listener* listener : listeners_) listener->OnClockChanged();
}

// --- tasks ---

FuncTask::FuncTask(std::function<void()> function)
    : Task("FuncTask", false), function(std::move(function)) {}

void FuncTask::Run() { function(); }

UniqueFuncTask::UniqueFuncTask(std::string name, std::function<void()> function)
    : Task(std::move(name), true), function(std::move(function)) {}

void UniqueFuncTask::Run() { function(); }

// --- scheduler ---

TaskScheduler::TaskScheduler() : TaskScheduler(SystemClock::Instance()) {}

TaskScheduler::TaskScheduler(std::shared_ptr<Clock> clock)
    : clock(clock ? std::move(clock) : SystemClock::Instance()), random(SeedFromSystem()) {
  this->clock->AddListener(this);
}

TaskScheduler::~TaskScheduler() { clock->RemoveListener(this); }

void TaskScheduler::OnClockChanged() {
  // Taking the lock orders this wake-up after a waiter's look at the clock, so it is not lost.
  { std::lock_guard guard(lock); }
  wake.notify_all();
}

void TaskScheduler::SortQueue() {
  // std::list::sort is stable: an entry stays behind those queued before it with the same time.
  queue.sort([](const Entry& a, const Entry& b) { return a.due < b.due; });
}

int64_t TaskScheduler::AddTask(std::unique_ptr<Task> task, int64_t delayMs, int64_t maxExtraMs) {
  if (!task) return 0;
  std::lock_guard guard(lock);
  int64_t delay = delayMs;
  // A negative spread cannot be drawn from; it adds nothing, as 0 does.
  if (maxExtraMs > 0) {
    std::uniform_int_distribution<int64_t> spread(0, maxExtraMs);
    delay = SaturatingAdd(delay, spread(random));
  }
  const int64_t due = SaturatingAdd(clock->Now(), MsToUnits(delay));

  bool replaced = false;
  if (task->unique) {
    for (Entry& entry : queue) {
      if (entry.task->name != task->name) continue;
      if (due >= entry.due) return entry.due;  // the queued one stays; the new task is deleted
      entry.due = due;
      entry.task.swap(task);  // the old task is deleted with `task`, after the lock is released
      replaced = true;
      break;
    }
  }
  if (!replaced) queue.push_back(Entry{due, std::move(task)});
  SortQueue();
  changed = true;
  wake.notify_one();
  return due;
}

uint32_t TaskScheduler::RemoveTasks(const std::string& name, uint32_t maxCount) {
  std::list<Entry> doomed;  // deleted after the lock is released: a task's destructor may call back
  std::lock_guard guard(lock);
  uint32_t removed = 0;
  for (auto it = queue.begin(); it != queue.end() && (maxCount == 0 || removed < maxCount);) {
    if (it->task->name == name) {
      doomed.splice(doomed.end(), queue, it++);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) {
    changed = true;
    wake.notify_one();
  }
  return removed;
}

void TaskScheduler::PostponeTasks(int64_t ms) {
  std::lock_guard guard(lock);
  const int64_t now = clock->Now();
  const int64_t delta = MsToUnits(ms);
  const int64_t postponed = SaturatingAdd(now, delta);
  // The moved entries are the front of the queue and all get one time that no unmoved entry
  // precedes, so the order holds without sorting.
  for (Entry& entry : queue) {
    if (SaturatingSub(entry.due, now) < delta) entry.due = postponed;
  }
  changed = true;
  wake.notify_one();
}

std::unique_ptr<Task> TaskScheduler::WaitForNextTask() {
  std::unique_lock guard(lock);
  for (;;) {
    changed = false;
    if (queue.empty()) {
      wake.wait(guard, [&] { return stopped.load() || changed; });
    } else {
      const int64_t due = queue.front().due;
      while (!stopped.load() && !changed && clock->Now() < due) clock->WaitUntil(guard, wake, due);
    }
    if (stopped.load()) return nullptr;
    if (changed) continue;
    std::unique_ptr<Task> task = std::move(queue.front().task);
    queue.pop_front();
    return task;
  }
}

void TaskScheduler::Run() {
  while (!IsStopped()) {
    // Deleted when it returns or throws; an exception leaves Run with the queue intact.
    if (std::unique_ptr<Task> task = WaitForNextTask()) task->Run();
  }
}

void TaskScheduler::Stop() {
  std::lock_guard guard(lock);
  stopped.store(true);
  wake.notify_all();
}

bool TaskScheduler::IsStopped() { return stopped.load(); }

void TaskScheduler::Reset() {
  std::list<Entry> doomed;  // deleted outside the lock: a task's destructor may call back
  {
    std::lock_guard guard(lock);
    doomed.swap(queue);
    stopped.store(false);
    changed = true;
    wake.notify_all();
  }
}

}  // namespace Norv
