// The task scheduler on a clock the tests move: hour-long delays pass in one call, and a waiting
// Run wakes when the clock moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norv/task_scheduler.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kMs = 10000;  // 100-ns units per millisecond
constexpr int64_t kStart =
    134000000000000000 / 10;  // some time in 2012, in 100-ns units since 1970
// A real pause that gives the runner thread time to do something it should not. On a slow machine
// it may miss an early run, but it cannot fail a correct scheduler.
constexpr auto kBriefly = std::chrono::milliseconds(50);
constexpr int64_t kHourMs = 60LL * 60 * 1000;

// What ran, in order, with the clock's time when it ran.
class RunLog {
 public:
  // The lock is released before notifying, so a woken waiter does not at once block on the mutex.
  void Add(const std::string& name, int64_t when) {
    {
      std::lock_guard lock(mutex_);
      names_.push_back(name);
      times_.push_back(when);
    }
    changed_.notify_all();
  }
  // Returns a copy made under the lock, since the runner thread may still be adding.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  int64_t TimeOf(size_t index) const {
    std::lock_guard lock(mutex_);
    return times_.at(index);
  }
  // Returns false after five real seconds without enough entries, so a task that never runs fails
  // the test instead of hanging it.
  bool WaitForCount(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return names_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<int64_t> times_;
};

// Counts NotingTask objects only. FuncTask and UniqueFuncTask do not change it.
std::atomic<int> liveTasks{0};

// A task that notes its run and counts its instances, to show which ones the scheduler deleted.
class NotingTask : public Norv::Task {
 public:
  NotingTask(std::string name, bool unique, RunLog* log, Norv::Clock* clock,
             std::function<void()> also = {})
      : Task(std::move(name), unique), log_(log), clock_(clock), also_(std::move(also)) {
    ++liveTasks;
  }
  ~NotingTask() override { --liveTasks; }
  void Run() override {
    // The run is logged before the extra callable starts, so it stays on record even if the
    // callable throws. The time is the clock's at the moment of running, not the due time.
    if (log_) log_->Add(name, clock_->Now());
    if (also_) also_();
  }

 private:
  RunLog* log_;
  Norv::Clock* clock_;
  std::function<void()> also_;
};

class TaskSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { liveTasks = 0; }
  // The order matters: the runner is stopped and joined before the scheduler is destroyed under
  // it. After that no task may be left alive, which checks in every test that the scheduler
  // deletes what it owns.
  void TearDown() override {
    StopRunning();
    scheduler.reset();
    EXPECT_EQ(liveTasks.load(), 0);
  }

  // The task keeps plain pointers to the fixture's log and clock, so it must not outlive the
  // fixture.
  std::unique_ptr<Norv::Task> Task(const std::string& name, bool unique = false,
                                   std::function<void()> also = {}) {
    return std::make_unique<NotingTask>(name, unique, &log, clock.get(), std::move(also));
  }
  int64_t Add(const std::string& name, int64_t delayMs, bool unique = false) {
    return scheduler->AddTask(Task(name, unique), delayMs);
  }

  void StartRunning() {
    runner = std::thread([this] {
      // An exception that escaped the thread's function would end the whole test program, so its
      // text is kept instead.
      try {
        scheduler->Run();
      } catch (const std::exception& error) {
        runError = error.what();
      }
    });
  }
  // Stop has to come before join, because Run could otherwise wait forever on a clock that nobody
  // moves. The joinable check covers tests that never started the runner or have already joined
  // it.
  void StopRunning() {
    if (!scheduler) return;
    scheduler->Stop();
    if (runner.joinable()) runner.join();
  }

  // The queue's order, read by letting every task fall due and taking them one by one.
  std::vector<std::string> TakeAll(size_t count) {
    // Use this without the runner thread, which would take tasks from the same queue. The clock
    // stays at its maximum afterwards.
    clock->Set(std::numeric_limits<int64_t>::max());
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
      auto task = scheduler->WaitForNextTask();
      if (!task) break;
      names.push_back(task->name);
    }
    return names;
  }

  // Declared before the scheduler because members are initialized in this order and the
  // scheduler's initializer uses the clock.
  std::shared_ptr<Norv::ManualClock> clock = std::make_shared<Norv::ManualClock>(kStart);
  std::unique_ptr<Norv::TaskScheduler> scheduler = std::make_unique<Norv::TaskScheduler>(clock);
  RunLog log;
  std::thread runner;
  std::string runError;
};

TEST_F(TaskSchedulerTest, AddTaskReturnsNowPlusTheDelay) {
  // 1500 ms is 15,000,000 clock units. Zero is due at once, and a negative delay gives a due time
  // in the past without being clamped.
  EXPECT_EQ(Add("a", 1500), kStart + 1500 * kMs);
  EXPECT_EQ(Add("b", 0), kStart);
  EXPECT_EQ(Add("overdue", -20), kStart - 20 * kMs);
}

TEST_F(TaskSchedulerTest, HourLongDelayRunsWhenTheClockReachesIt) {
  StartRunning();
  const int64_t due = Add("hourly", kHourMs);
  // One unit, 100 ns, short of the due time must not be enough.
  clock->Set(due - 1);
  std::this_thread::sleep_for(kBriefly);
  EXPECT_THAT(log.Names(), IsEmpty());
  clock->Advance(1);
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_EQ(log.TimeOf(0), due);
}

TEST_F(TaskSchedulerTest, TasksRunInDueOrderAndEqualTimesInTheOrderAdded) {
  // The latest task is added first, so neither insertion order nor its reverse gives the expected
  // result.
  Add("late", 3000);
  Add("first", 1000);
  Add("second", 1000);
  Add("third", 1000);
  StartRunning();
  clock->AdvanceMs(3000);
  ASSERT_TRUE(log.WaitForCount(4));
  EXPECT_THAT(log.Names(), ElementsAre("first", "second", "third", "late"));
}

TEST_F(TaskSchedulerTest, EarlierTaskAddedWhileWaitingRunsFirst) {
  StartRunning();
  Add("later", kHourMs);
  // Lets the runner settle into its hour-long wait, so the next AddTask has to wake it. The clock
  // never moves, and the hourly task is still queued at teardown.
  std::this_thread::sleep_for(kBriefly);
  Add("now", 0);
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_THAT(log.Names(), ElementsAre("now"));
}

struct UniqueCase {
  const char* label;
  int64_t newDelayMs;  // the queued one is due in 5000 ms
  bool replaces;
};
// GoogleTest finds this function by overload and prints the label instead of the raw bytes of the
// struct.
void PrintTo(const UniqueCase& c, std::ostream* out) { *out << c.label; }

class UniqueTaskTest : public TaskSchedulerTest,
                       public ::testing::WithParamInterface<UniqueCase> {};

TEST_P(UniqueTaskTest, QueuedTaskOfTheSameNameIsReplacedOnlyByAnEarlierOne) {
  const UniqueCase c = GetParam();
  Add("before", 2000);
  const int64_t queuedDue = Add("job", 5000, true);
  Add("after", 8000);
  ASSERT_EQ(liveTasks.load(), 3);

  // The queue holds tasks due at 2000, 5000 and 8000 ms. A new job at 6000 or 5000 is dropped and
  // the queued due time comes back. One at 1000 replaces the old job and moves ahead of before.
  const int64_t due = scheduler->AddTask(Task("job", true), c.newDelayMs);

  EXPECT_EQ(due, c.replaces ? kStart + c.newDelayMs * kMs : queuedDue);
  EXPECT_EQ(liveTasks.load(), 3);  // the old one or the new one was deleted
  if (c.replaces)
    EXPECT_THAT(TakeAll(3), ElementsAre("job", "before", "after"));
  else
    EXPECT_THAT(TakeAll(3), ElementsAre("before", "job", "after"));
}

// The labels become part of the test names, so they must be distinct and use only characters
// allowed there.
INSTANTIATE_TEST_SUITE_P(DueTimes, UniqueTaskTest,
                         ::testing::Values(UniqueCase{"Later", 6000, false},
                                           UniqueCase{"Equal", 5000, false},
                                           UniqueCase{"Earlier", 1000, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TaskSchedulerTest, ReplacingUniqueTaskIsTheOneThatRuns) {
  int ran = 0;
  scheduler->AddTask(std::make_unique<Norv::UniqueFuncTask>("job", [&] { ran = 1; }), 5000);
  scheduler->AddTask(std::make_unique<Norv::UniqueFuncTask>("job", [&] { ran = 2; }), 1000);
  clock->AdvanceMs(1000);
  // Both tasks share a name, so running the one taken is how the test tells which callable
  // survived.
  auto task = scheduler->WaitForNextTask();
  ASSERT_TRUE(task);
  task->Run();
  EXPECT_EQ(ran, 2);
  // Zero matches show that the replaced task did not stay in the queue.
  EXPECT_EQ(scheduler->RemoveTasks("job"), 0u);
}

// The new task decides: the later jobs are not unique, so they are added although a unique job is
// already waiting.
TEST_F(TaskSchedulerTest, NonUniqueTaskIsAlwaysAppended) {
  Add("job", 5000, true);
  Add("job", 9000);
  Add("job", 1000);
  EXPECT_EQ(liveTasks.load(), 3);
  scheduler->AddTask(std::make_unique<Norv::FuncTask>([] {}), 0);
  scheduler->AddTask(std::make_unique<Norv::FuncTask>([] {}), 0);
  // A FuncTask built without a name is queued as FuncTask, and both can be removed under it.
  EXPECT_EQ(scheduler->RemoveTasks("FuncTask"), 2u);
  EXPECT_EQ(scheduler->RemoveTasks("job"), 3u);
}

TEST_F(TaskSchedulerTest, RemoveTasksTakesTheEarliestFirstUpToTheMaximum) {
  Add("job", 3000);
  Add("other", 1000);
  Add("job", 1000);
  Add("job", 2000);
  // Three jobs are queued and the maximum is one, so two remain for the order check below.
  EXPECT_EQ(scheduler->RemoveTasks("job", 1), 1u);
  EXPECT_EQ(scheduler->RemoveTasks("none"), 0u);
  EXPECT_EQ(scheduler->RemoveTasks("Job"), 0u);  // names compare exactly
  EXPECT_THAT(TakeAll(3), ElementsAre("other", "job", "job"));
  EXPECT_EQ(scheduler->RemoveTasks("job", 0), 0u);
}

TEST_F(TaskSchedulerTest, RemoveTasksWithoutMaximumTakesAll) {
  Add("job", 3000);
  Add("other", 1000);
  Add("job", 1000);
  EXPECT_EQ(scheduler->RemoveTasks("job"), 2u);
  EXPECT_THAT(TakeAll(1), ElementsAre("other"));
}

TEST_F(TaskSchedulerTest, PostponeMovesOverdueAndNearTasksOnly) {
  Add("overdue", 0);
  Add("soon", 15000);
  Add("later", 125000);
  clock->AdvanceMs(5000);  // "overdue" is 5 s late, "soon" due in 10 s, "later" in 2 min
  const int64_t postponedAt = clock->Now();

  // The clock stands at 5 s, so the new earliest time is 65 s. Tasks due at 0 and 15 s both move
  // there and keep their order, while the one due at 125 s is beyond it and stays.
  scheduler->PostponeTasks(60000);
  StartRunning();
  clock->Set(postponedAt + 60000 * kMs - 1);
  std::this_thread::sleep_for(kBriefly);
  EXPECT_THAT(log.Names(), IsEmpty());

  clock->Advance(1);
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_THAT(log.Names(), ElementsAre("overdue", "soon"));
  EXPECT_EQ(log.TimeOf(1), postponedAt + 60000 * kMs);

  clock->Set(kStart + 125000 * kMs);
  ASSERT_TRUE(log.WaitForCount(3));
  EXPECT_EQ(log.TimeOf(2), kStart + 125000 * kMs);  // unchanged
}

TEST_F(TaskSchedulerTest, PostponeOfAnEmptyQueueIsHarmless) {
  scheduler->PostponeTasks(30000);
  // Postponing changes tasks already queued, not those added later.
  EXPECT_EQ(Add("job", 0), kStart);
}

TEST_F(TaskSchedulerTest, StopWinsOverDueTasksAndResetEmptiesTheQueue) {
  Add("due", 0);
  Add("due", -1000);
  // Stopping takes effect even though two tasks are overdue, and it leaves them queued. Only Reset
  // deletes them and clears the stopped state.
  scheduler->Stop();
  EXPECT_TRUE(scheduler->IsStopped());
  EXPECT_EQ(scheduler->WaitForNextTask(), nullptr);
  scheduler->Run();  // returns at once
  EXPECT_THAT(log.Names(), IsEmpty());
  EXPECT_EQ(liveTasks.load(), 2);  // still queued

  scheduler->Reset();
  EXPECT_FALSE(scheduler->IsStopped());
  EXPECT_EQ(liveTasks.load(), 0);
  Add("fresh", 0);
  StartRunning();
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_THAT(log.Names(), ElementsAre("fresh"));
}

TEST_F(TaskSchedulerTest, StopEndsAWaitingRunAndLeavesTheQueue) {
  Add("later", kHourMs);
  StartRunning();
  std::this_thread::sleep_for(kBriefly);
  scheduler->Stop();
  // Joined here because the queue check below is about the state after Run has returned. TearDown
  // then finds nothing to join.
  runner.join();
  EXPECT_THAT(log.Names(), IsEmpty());
  EXPECT_EQ(scheduler->RemoveTasks("later"), 1u);
}

TEST_F(TaskSchedulerTest, ExceptionFromATaskLeavesRunWithTheQueueIntact) {
  scheduler->AddTask(Task("throws", false, [] { throw std::runtime_error("task failed"); }), 0);
  Add("next", 1000);
  // Runs on the test's own thread, so the exception reaches this check directly.
  EXPECT_THROW(scheduler->Run(), std::runtime_error);
  EXPECT_THAT(log.Names(), ElementsAre("throws"));
  EXPECT_EQ(liveTasks.load(), 1);  // the thrower was deleted, "next" is still queued
  EXPECT_FALSE(scheduler->IsStopped());

  // An exception does not stop the scheduler, so Run can simply be called again and goes on with
  // what is left.
  StartRunning();
  clock->AdvanceMs(1000);
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_THAT(log.Names(), ElementsAre("throws", "next"));
}

TEST_F(TaskSchedulerTest, EmptyCallableThrowsBadFunctionCall) {
  // An empty callable is accepted when queued and fails only when the task runs.
  scheduler->AddTask(std::make_unique<Norv::FuncTask>(std::function<void()>()), 0);
  EXPECT_THROW(scheduler->Run(), std::bad_function_call);
}

TEST_F(TaskSchedulerTest, TaskMayQueueAndRemoveOnItsOwnScheduler) {
  // Periodic work queues its next run itself.
  int runs = 0;
  // A second log, written as the callable's last step. The fixture's log is filled before the
  // callable starts, so waiting on that one could move the clock before the next run was queued.
  RunLog done;
  std::function<void()> again = [&] {
    // The running tick has already left the queue, so a new unique task of that name does not
    // collide with it. Runs fall at 60, 120 and 180 s. These calls come from inside a task, so Run
    // must not hold a non-recursive lock while it runs one.
    if (++runs < 3) scheduler->AddTask(Task("tick", true, again), 60000);
    scheduler->RemoveTasks("doomed");
    scheduler->PostponeTasks(0);
    done.Add("tick", clock->Now());
  };
  scheduler->AddTask(Task("tick", true, again), 60000);
  Add("doomed", 200000);
  StartRunning();
  // The last step reaches 180 s, still short of doomed at 200 s, so its absence below comes from
  // removal and not from running.
  for (int i = 1; i <= 3; ++i) {
    clock->AdvanceMs(60000);
    ASSERT_TRUE(done.WaitForCount(i));
  }
  EXPECT_THAT(log.Names(), ElementsAre("tick", "tick", "tick"));
  EXPECT_EQ(scheduler->RemoveTasks("doomed"), 0u);
}

TEST_F(TaskSchedulerTest, SpreadAddsAtMostTheMaximum) {
  // The third argument is the largest extra delay in milliseconds, and zero leaves the due time
  // exact.
  EXPECT_EQ(scheduler->AddTask(Task("none"), 1000, 0), kStart + 1000 * kMs);
  bool sawZero = false, sawOne = false;
  // With a maximum of 1 the extra is 0 or 1 ms, both ends included. If both are equally likely,
  // 200 draws missing one of them is practically impossible.
  for (int i = 0; i < 200; ++i) {
    const int64_t due = scheduler->AddTask(Task("spread"), 1000, 1);
    ASSERT_TRUE(due == kStart + 1000 * kMs || due == kStart + 1001 * kMs) << due;
    (due == kStart + 1000 * kMs ? sawZero : sawOne) = true;
  }
  EXPECT_TRUE(sawZero);
  EXPECT_TRUE(sawOne);
  for (int i = 0; i < 50; ++i) {
    const int64_t due = scheduler->AddTask(Task("wide"), 0, 60000);
    ASSERT_GE(due, kStart);
    ASSERT_LE(due, kStart + 60000 * kMs);
  }
  // A negative maximum is no spread.
  EXPECT_EQ(scheduler->AddTask(Task("negative"), 1000, -5), kStart + 1000 * kMs);
}

TEST_F(TaskSchedulerTest, ExtremeDelaysSaturateInsteadOfOverflowing) {
  // The delay in clock units would not fit in 64 bits, so the due time stops at the maximum. For
  // the smallest delay the product stops at the minimum, and adding the positive start time still
  // fits.
  EXPECT_EQ(Add("never", std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Add("long ago", std::numeric_limits<int64_t>::min()),
            kStart + std::numeric_limits<int64_t>::min());
  // Moves the long overdue task to the far end as well, which is why the runner finds nothing to
  // run.
  scheduler->PostponeTasks(std::numeric_limits<int64_t>::max());
  StartRunning();
  std::this_thread::sleep_for(kBriefly);
  EXPECT_THAT(log.Names(), IsEmpty());
}

TEST_F(TaskSchedulerTest, NullTaskQueuesNothing) {
  EXPECT_EQ(scheduler->AddTask(nullptr, 0), 0);
  // Without the stop, the wait below would have an empty queue and nothing to end it.
  scheduler->Stop();
  EXPECT_EQ(scheduler->WaitForNextTask(), nullptr);
}

TEST(TaskSchedulerSystemClock, RunsAShortDelayOnRealTime) {
  Norv::TaskScheduler scheduler;
  std::atomic<bool> ran{false};
  const int64_t before = Norv::SystemClock().Now();
  // The task stops its own scheduler, which lets Run return and the join below finish.
  const int64_t due = scheduler.AddTask(std::make_unique<Norv::FuncTask>([&] {
                                          ran = true;
                                          scheduler.Stop();
                                        }),
                                        20);
  // The clock was read before AddTask, so the due time can be later than that reading plus 20 ms
  // but not earlier.
  EXPECT_GE(due, before + 20 * kMs);
  std::thread runner([&] { scheduler.Run(); });
  runner.join();
  EXPECT_TRUE(ran);
  EXPECT_GE(Norv::SystemClock().Now(), due);
}

}  // namespace
