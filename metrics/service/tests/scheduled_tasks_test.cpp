// The periodic events on the real task scheduler with a clock that the test moves: the launch at
// once, the heartbeat at 30 s and then every 82800 s plus up to 3600 s, the counters at 120 s plus
// up to 60 s and then every half interval plus up to one interval, each queued for the worker as
// an internal event of the machine's account.
#include "scheduled_tasks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "win32_testing.h"

namespace {

constexpr int64_t kUnitsPerMs = 10000;

struct Added {
  std::string name;
  int64_t delayMs;
  int64_t extraMs;
  int64_t at;   // the clock when the task was added
  int64_t due;  // what the scheduler chose
};

class RecordingScheduler : public Norv::TaskScheduler {
 public:
  using TaskScheduler::TaskScheduler;
  int64_t AddTask(std::unique_ptr<Norv::Task> task, int64_t delayMs,
                  int64_t maxExtraMs = 0) override {
    std::string name = task != nullptr ? task->name : std::string();
    int64_t at = GetClock()->Now();
    int64_t due = TaskScheduler::AddTask(std::move(task), delayMs, maxExtraMs);
    std::lock_guard<std::mutex> guard(lock_);
    added_.push_back({name, delayMs, maxExtraMs, at, due});
    return due;
  }
  std::vector<Added> AddedOf(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Added> out;
    for (const Added& added : added_)
      if (added.name == name) out.push_back(added);
    return out;
  }

 private:
  std::mutex lock_;  // guards added_
  std::vector<Added> added_;
};

struct Queued {
  uint32_t type;
  std::string sid;
  int64_t at;
};

class RecordingListener : public dulvane::EventListener {
 public:
  explicit RecordingListener(std::shared_ptr<Norv::Clock> clock) : clock_(std::move(clock)) {}
  bool AddEventToTheQueue(uint32_t type, std::string body, std::string sid) override {
    std::lock_guard<std::mutex> guard(lock_);
    queued_.push_back({type, sid, clock_->Now()});
    return body.empty();
  }
  std::vector<Queued> Of(uint32_t type) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Queued> out;
    for (const Queued& item : queued_)
      if (item.type == type) out.push_back(item);
    return out;
  }

 private:
  std::shared_ptr<Norv::Clock> clock_;
  std::mutex lock_;  // guards queued_
  std::vector<Queued> queued_;
};

class ScheduledTasksTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    clock_ = std::make_shared<Norv::ManualClock>(int64_t{13'000'000'000} * 10'000'000);
    scheduler_ = std::make_shared<RecordingScheduler>(clock_);
    listener_ = std::make_shared<RecordingListener>(clock_);
  }
  void TearDown() override {
    scheduler_->Stop();
    if (runner_.joinable()) runner_.join();
    scheduler_->Reset();
    MachineTest::TearDown();
  }
  void Run() {
    runner_ = std::thread([this] { scheduler_->Run(); });
  }
  // Moves the clock to the task's latest due time and waits until its event was queued `count`
  // times and the task added its next run.
  void RunUntil(const std::string& task, uint32_t type, size_t count) {
    size_t added = scheduler_->AddedOf(task).size();
    clock_->Set(scheduler_->AddedOf(task).back().due);
    ASSERT_TRUE(win32::testing::WaitFor([&] {
      return listener_->Of(type).size() == count && scheduler_->AddedOf(task).size() == added + 1;
    })) << task;
  }
  static void ExpectWithin(const Added& added, int64_t fromSeconds, int64_t toSeconds) {
    EXPECT_GE(added.due - added.at, fromSeconds * 1000 * kUnitsPerMs) << added.name;
    EXPECT_LE(added.due - added.at, toSeconds * 1000 * kUnitsPerMs) << added.name;
  }

  std::shared_ptr<Norv::ManualClock> clock_;
  std::shared_ptr<RecordingScheduler> scheduler_;
  std::shared_ptr<RecordingListener> listener_;
  std::thread runner_;
};

TEST_F(ScheduledTasksTest, LaunchAtOnceHeartbeatDailyAndCountersEveryHalfToOneAndAHalfIntervals) {
  dulvane::ScheduledTasks(scheduler_, listener_, 3600).Add();
  int64_t start = clock_->Now();
  Run();
  // The launch without the clock moving.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return listener_->Of(12).size() == 1; }));
  EXPECT_EQ(listener_->Of(12)[0].sid, "S-1-5-18");
  EXPECT_EQ(listener_->Of(12)[0].at, start);
  EXPECT_EQ(scheduler_->AddedOf("SendLaunchEvent").size(), 1u);

  auto heartbeat = scheduler_->AddedOf("SendHeartbeatEvent");
  ASSERT_EQ(heartbeat.size(), 1u);
  EXPECT_EQ(heartbeat[0].delayMs, 30000);
  EXPECT_EQ(heartbeat[0].extraMs, 0);
  EXPECT_EQ(heartbeat[0].due, start + 30000 * kUnitsPerMs);
  for (size_t run = 1; run <= 3; ++run) {
    RunUntil("SendHeartbeatEvent", 13, run);
    heartbeat = scheduler_->AddedOf("SendHeartbeatEvent");
    ASSERT_EQ(heartbeat.size(), run + 1);
    EXPECT_EQ(heartbeat.back().delayMs, 82800 * 1000);
    EXPECT_EQ(heartbeat.back().extraMs, 3600 * 1000);
    ExpectWithin(heartbeat.back(), 82800, 86400);
  }
  EXPECT_EQ(listener_->Of(13).back().sid, "S-1-5-18");

  // The heartbeats moved the clock a few days: the counters' first run was long due, and ran.
  auto metrics = scheduler_->AddedOf("SendMetrics");
  ASSERT_GE(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].delayMs, 120000);
  EXPECT_EQ(metrics[0].extraMs, 60000);
  ExpectWithin(metrics[0], 120, 180);
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return listener_->Of(11).size() + 1 == scheduler_->AddedOf("SendMetrics").size(); }));
  for (int run = 0; run < 5; ++run) {
    size_t queued = listener_->Of(11).size();
    RunUntil("SendMetrics", 11, queued + 1);
    Added next = scheduler_->AddedOf("SendMetrics").back();
    EXPECT_EQ(next.delayMs, 1800 * 1000);
    EXPECT_EQ(next.extraMs, 3600 * 1000);
    ExpectWithin(next, 1800, 5400);
  }
  EXPECT_EQ(listener_->Of(11).back().sid, "S-1-5-18");
}

TEST_F(ScheduledTasksTest, AnIntervalOutOfRangeIsTakenAsTheDefault) {
  for (int64_t interval : {int64_t{0}, int64_t{-5}, int64_t{1} << 50})
    EXPECT_EQ(dulvane::ScheduledTasks(scheduler_, listener_, interval).SendInterval(),
              dulvane::kDefaultSendInterval)
        << interval;
  EXPECT_EQ(dulvane::ScheduledTasks(scheduler_, listener_, 1).SendInterval(), 1);
  dulvane::ScheduledTasks(scheduler_, listener_, 0).Add();
  Run();
  RunUntil("SendMetrics", 11, 1);
  Added next = scheduler_->AddedOf("SendMetrics").back();
  EXPECT_EQ(next.delayMs, 10800 * 1000);
  EXPECT_EQ(next.extraMs, 21600 * 1000);
}

}  // namespace
