// The crawler's scheduler in the test process on a manual clock, against the real store: when the
// crawls come, the interval's bounds, and how a stop and a stopped store end or spare them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camberl.h"
#include "camberl_fixture.h"
#include "settings_crawler_scheduler.h"
#include "win32_testing.h"

namespace camberl_test {
namespace {

using camberl::SettingsCrawlerScheduler;
using nlohmann::json;

constexpr int64_t kSecond = 10000000;  // clock units
constexpr int64_t kStart = 1700000000LL * kSecond;
constexpr char kSchedulerSystem[] = "settings.zendra.system";

class SchedulerTest : public CamberlTest {
 protected:
  void SetUp() override {
    CamberlTest::SetUp();
    clock_ = std::make_shared<Norv::ManualClock>(kStart);
    sender_.SetClock(clock_);
  }
  void TearDown() override {
    StopRunning();
    scheduler_.reset();
    CamberlTest::TearDown();
  }

  std::unique_ptr<SettingsCrawlerScheduler> MakeScheduler() {
    SettingsCrawlerScheduler::Options options;
    options.clock = clock_;
    options.sender = &sender_;
    return std::make_unique<SettingsCrawlerScheduler>(options);
  }
  void StartRunning() {
    scheduler_ = MakeScheduler();
    runner_ = std::thread([this] { scheduler_->Run(); });
  }
  void StopRunning() {
    if (scheduler_) scheduler_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  // Moves the clock to the queued crawl's due time and waits until that crawl has run and queued
  // the next one; false when it does not come.
  bool CrawlOnce() {
    const uint64_t done = scheduler_->Crawls();
    clock_->Set(scheduler_->NextCrawlDue());
    return win32::testing::WaitFor([&] { return scheduler_->Crawls() > done; }, 30000);
  }

  std::shared_ptr<Norv::ManualClock> clock_;
  std::unique_ptr<SettingsCrawlerScheduler> scheduler_;
  std::thread runner_;
};

TEST_F(SchedulerTest, TheFirstCrawlComesAfterTwoToThreeMinutesAndTheNextOnesAroundAnInterval) {
  // An interval that cannot be read as an integer leaves the default.
  Set(camberl::kCrawlIntervalPath, "daily");
  Set(camberl::kMachineKeysPath, json::array({"t.ok"}));
  Set(u"t.ok", 1);
  StartRunning();
  std::vector<std::string> failed =
      LinesWith("Failed to read crawl interval (11), we'll use the default one");
  ASSERT_EQ(failed.size(), 1u) << ReadLog(u"Camberl");
  EXPECT_EQ(LevelOf(failed[0]), 3);
  EXPECT_EQ(CountInCamberlLog("Settings crawl interval: 86400 seconds"), 1u);
  EXPECT_EQ(scheduler_->CrawlInterval(), 86400);

  int64_t due = scheduler_->NextCrawlDue();
  EXPECT_GE(due, kStart + 120 * kSecond);
  EXPECT_LE(due, kStart + 180 * kSecond);
  // Just before its time nothing has run; at its time it runs once.
  clock_->Set(due - 1);
  EXPECT_EQ(scheduler_->Crawls(), 0u);
  for (int crawl = 1; crawl <= 4; ++crawl) {
    SCOPED_TRACE(crawl);
    ASSERT_TRUE(CrawlOnce());
    EXPECT_EQ(scheduler_->LastCrawlStart(), due);
    const int64_t next = scheduler_->NextCrawlDue();
    EXPECT_GE(next, due + 43200 * kSecond);
    EXPECT_LE(next, due + (43200 + 86400) * kSecond);
    due = next;
  }
  std::vector<SentEvent> events = sender_.EventsOf(kSchedulerSystem);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].payload, (json{{"metadata", {{"user_count", 0}}}, {"t.ok", 1}}));
}

TEST_F(SchedulerTest, TheIntervalIsHeldWithinAMinuteAndAYear) {
  struct Case {
    int64_t stored;
    int64_t interval;
    const char* line;  // the warning, null: none
  } cases[] = {
      {0, 86400, "Crawl interval 0 is not positive, we'll use the default one"},
      {-5, 86400, "Crawl interval -5 is not positive, we'll use the default one"},
      {30, 60, "Crawl interval 30 is shorter than 60 seconds"},
      {int64_t{1} << 62, 31536000, "Crawl interval 4611686018427387904 is longer than 31536000"},
      {59, 60, "Crawl interval 59 is shorter than 60 seconds"},
      {60, 60, nullptr},
      {3600, 3600, nullptr},
      {31536000, 31536000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Set(camberl::kCrawlIntervalPath, c.stored);
    const size_t warnings = LinesWith(".W: ").size();
    StartRunning();
    EXPECT_EQ(scheduler_->CrawlInterval(), c.interval);
    if (c.line != nullptr) {
      std::vector<std::string> lines = LinesWith(c.line);
      ASSERT_EQ(lines.size(), 1u) << ReadLog(u"Camberl");
      EXPECT_EQ(LevelOf(lines[0]), 3);
    } else {
      EXPECT_EQ(LinesWith(".W: ").size(), warnings) << ReadLog(u"Camberl");
    }
    // The next crawl after the first lies half to one and a half intervals on, never before.
    ASSERT_TRUE(CrawlOnce());
    const int64_t due = scheduler_->LastCrawlStart();
    const int64_t next = scheduler_->NextCrawlDue();
    EXPECT_GE(next, due + c.interval / 2 * kSecond);
    EXPECT_LE(next, due + (c.interval / 2 + c.interval) * kSecond);
    StopRunning();
    scheduler_.reset();
  }
}

TEST_F(SchedulerTest, AStoppedStoreSkipsOneCrawlAndTheNextOneStillComes) {
  Set(camberl::kMachineKeysPath, json::array({"t.ok"}));
  Set(u"t.ok", "v");
  StartRunning();
  StopStoreNow();
  ASSERT_TRUE(CrawlOnce());
  EXPECT_TRUE(sender_.Events().empty());
  const int64_t skipped = scheduler_->LastCrawlStart();
  EXPECT_GT(scheduler_->NextCrawlDue(), skipped);
  StartStoreAndWait();
  ASSERT_TRUE(CrawlOnce());
  std::vector<SentEvent> events = sender_.EventsOf(kSchedulerSystem);
  ASSERT_EQ(events.size(), 1u) << ReadLog(u"Camberl");
  EXPECT_EQ(events[0].payload, (json{{"metadata", {{"user_count", 0}}}, {"t.ok", "v"}}));
}

// The plug-in object with schedulers of this test's clock and sender.
class PluginStopTest : public SchedulerTest {
 protected:
  camberl::Camberl::SchedulerFactory Factory() {
    return [this] {
      auto scheduler = MakeScheduler();
      made_.store(scheduler.get());
      return scheduler;
    };
  }
  std::atomic<SettingsCrawlerScheduler*> made_{nullptr};
};

TEST_F(PluginStopTest, AStopBeforeTheFirstCrawlEndsTheMainWithNothingSent) {
  Set(camberl::kMachineKeysPath, json::array({"t.ok"}));
  Set(u"t.ok", 1);
  for (bool beforeMain : {true, false}) {
    SCOPED_TRACE(beforeMain ? "stop before the main" : "stop while the first crawl waits");
    made_.store(nullptr);
    camberl::Camberl plugin(Factory());
    ASSERT_TRUE(plugin.PluginInitialize());
    if (beforeMain) plugin.PluginStop();
    std::future<bool> main = std::async(std::launch::async, [&] { return plugin.PluginMain(); });
    ASSERT_TRUE(win32::testing::WaitFor([&] { return made_.load() != nullptr; }, 30000));
    if (!beforeMain) plugin.PluginStop();
    EXPECT_TRUE(main.get());
    EXPECT_EQ(made_.load()->Crawls(), 0u);
  }
  EXPECT_TRUE(sender_.Events().empty());
}

TEST_F(PluginStopTest, AStopDuringACrawlLetsItEndAndNoOtherFollows) {
  Set(camberl::kMachineKeysPath, json::array({"t.ok"}));
  Set(u"t.ok", 1);
  camberl::Camberl plugin(Factory());
  ASSERT_TRUE(plugin.PluginInitialize());
  sender_.HoldNextSend();
  std::future<bool> main = std::async(std::launch::async, [&] { return plugin.PluginMain(); });
  ASSERT_TRUE(win32::testing::WaitFor([&] { return made_.load() != nullptr; }, 30000));
  clock_->Set(made_.load()->NextCrawlDue());
  ASSERT_TRUE(sender_.WaitHeld());
  plugin.PluginStop();
  sender_.Release();
  EXPECT_TRUE(main.get());
  SettingsCrawlerScheduler* scheduler = made_.load();
  EXPECT_EQ(scheduler->Crawls(), 1u);
  EXPECT_EQ(sender_.EventsOf(kSchedulerSystem).size(), 1u);
  // The next crawl was queued, but the loop that would run it has ended.
  clock_->Set(scheduler->NextCrawlDue() + kSecond);
  EXPECT_EQ(scheduler->Crawls(), 1u);
  EXPECT_EQ(CountInCamberlLog("SettingsCrawler::Crawl: Stopped."), 1u);
}

}  // namespace
}  // namespace camberl_test
