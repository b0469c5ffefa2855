// The alert processor in the test process against the settings store in a real Garrow, with
// sinks of the test's own: the order of a pass, what a record without a time or with a malformed
// value becomes, a stop during a pass, sinks that refuse, fail or cannot be reached, the bound of
// the queue, a store that comes up after the processor, and one that restarts holding a record it
// never announced.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alert_processor.h"
#include "pelvane_testing.h"

namespace {

using nlohmann::json;
using norv::alerts::AlertProcessor;
using norv::alerts::AlertRecord;

// A sink that records what it was offered and answers as told. Thread-safe.
class ScriptedSink : public norv::alerts::IAlertSink {
 public:
  enum class Answer { kDeliver, kRefuse, kThrow, kUnavailable };

  std::u16string getName() const override { return u"scripted"; }
  bool sendAlert(const AlertRecord& alert) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      offered_.push_back(alert);
    }
    if (onOffer) onOffer(alert);
    switch (answer.load()) {
      case Answer::kRefuse:
        return false;
      case Answer::kThrow:
        throw std::runtime_error("sink failed");
      case Answer::kUnavailable:
        throw norv::alerts::sink_unavailable("service down");
      default:
        return true;
    }
  }
  std::vector<AlertRecord> Offered() {
    std::lock_guard<std::mutex> guard(lock_);
    return offered_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return offered_.size();
  }
  std::vector<std::string> Types() {
    std::vector<std::string> types;
    for (const AlertRecord& record : Offered()) types.push_back(record.alertType);
    return types;
  }

  std::atomic<Answer> answer{Answer::kDeliver};
  std::function<void(const AlertRecord&)> onOffer;  // set before the processor starts

 private:
  std::mutex lock_;  // guards offered_
  std::vector<AlertRecord> offered_;
};

// A processor whose retry comes quickly, with its stop flag visible to the test.
class TestProcessor : public AlertProcessor {
 public:
  using AlertProcessor::AlertProcessor;
  uint32_t retryDelay() override { return 300; }
  bool Stopping() const { return stopRequested(); }
};

// A processor that looks at its idle queue again within the test's waits.
class RecheckingProcessor : public TestProcessor {
 public:
  using TestProcessor::TestProcessor;
  uint32_t idleRecheckDelay() override { return 500; }
};

// A processor whose full retry delay would outlast the test: only the quick retry after a pass
// with progress can deliver a queue that a sink takes in parts.
class BusyProcessor : public AlertProcessor {
 public:
  using AlertProcessor::AlertProcessor;
  uint32_t retryDelay() override { return 3600 * 1000; }
  uint32_t busyRetryDelay() override { return 20; }
};

class ProcessorTest : public pelvane_test::PelvaneTest {
 protected:
  void SetUp() override {
    PelvaneTest::SetUp();
    sink_ = std::make_shared<ScriptedSink>();
  }
  std::unique_ptr<TestProcessor> MakeProcessor() {
    return std::make_unique<TestProcessor>(
        std::vector<std::shared_ptr<norv::alerts::IAlertSink>>{sink_});
  }
  std::shared_ptr<ScriptedSink> sink_;
};

// Two sinks, the first of which cannot be reached: the second still takes each alert once, and
// the first alone is offered it again until it takes it.
class TwoSinkTest : public ProcessorTest {
 protected:
  void SetUp() override {
    ProcessorTest::SetUp();
    second_ = std::make_shared<ScriptedSink>();
  }
  std::unique_ptr<TestProcessor> MakeTwoSinkProcessor() {
    return std::make_unique<TestProcessor>(
        std::vector<std::shared_ptr<norv::alerts::IAlertSink>>{sink_, second_});
  }
  std::shared_ptr<ScriptedSink> second_;
};

TEST_F(ProcessorTest, APassFollowsTheByteOrderOfTheIdsSoCounter100ComesBefore99) {
  pid_t store = StartStore();
  Queue("alert_99_ff", "counter.99", 1);
  Queue("alert_100_ff", "counter.100", 2);
  Queue("alert_101_ff", "counter.101", 3);
  auto processor = MakeProcessor();
  processor->start();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 3; }));
  EXPECT_EQ(sink_->Types(), (std::vector<std::string>{"counter.100", "counter.101", "counter.99"}));
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, MembersAreReadLeniently) {
  pid_t store = StartStore();
  Store(u"windows.alerts.pending.alert_1_a", json{{"alertType", "no.date"}});
  Store(u"windows.alerts.pending.alert_2_a",
        json{{"alertType", 5}, {"clientDate", "soon"}, {"alertData", {1, 2}}});
  Queue("alert_3_a", "with.date", 1700000000123, json{{"x", 1}});
  auto processor = MakeProcessor();
  processor->start();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 3; }));
  std::vector<AlertRecord> offered = sink_->Offered();
  EXPECT_EQ(offered[0].alertType, "no.date");
  EXPECT_EQ(offered[0].clientDate, 0);
  EXPECT_EQ(offered[0].alertData, json::object());
  EXPECT_EQ(offered[1].alertType, "");
  EXPECT_EQ(offered[1].clientDate, 0);
  EXPECT_EQ(offered[1].alertData, json::object());
  EXPECT_EQ(offered[2].clientDate, 17000000001230000);
  EXPECT_EQ(offered[2].alertData, (json{{"x", 1}}));
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST(PendingAlertRecords, ATimeThatHundredNanosecondUnitsCannotHoldCountsAsNone) {
  constexpr int64_t kMaxMs = INT64_MAX / 10000;
  const std::vector<std::pair<json, int64_t>> cases = {
      {json(1700000000123), 17000000001230000},
      {json(-1), -10000},
      {json(kMaxMs), kMaxMs * 10000},
      {json(-kMaxMs), -kMaxMs * 10000},
      {json(kMaxMs + 1), 0},
      {json(-kMaxMs - 1), 0},
      {json(INT64_MAX), 0},
      {json(INT64_MIN), 0},
      {json(UINT64_MAX), 0},
  };
  for (const auto& [date, expected] : cases) {
    SCOPED_TRACE(date.dump());
    json pending = {{"alert_1_a", {{"alertType", "t"}, {"clientDate", date}}}};
    std::vector<norv::alerts::PendingAlert> alerts = norv::alerts::ParsePendingAlerts(pending);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].record.clientDate, expected);
    EXPECT_EQ(alerts[0].record.alertType, "t");
  }
  EXPECT_TRUE(norv::alerts::ParsePendingAlerts(json::array({1})).empty());
}

TEST_F(ProcessorTest, AStopDuringAPassLeavesTheRestQueuedForTheNextStart) {
  pid_t store = StartStore();
  for (int i = 0; i < 5; ++i) Queue("alert_1" + std::to_string(i) + "_s", "stop.pass", i);
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  TestProcessor* current = nullptr;
  sink_->onOffer = [&](const AlertRecord&) {
    if (entered.exchange(true)) return;
    win32::testing::WaitFor([&] { return release.load(); });
  };
  auto processor = MakeProcessor();
  current = processor.get();
  processor->start();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return entered.load(); }));
  std::thread stopper([&] { current->stop(); });
  ASSERT_TRUE(win32::testing::WaitFor([&] { return current->Stopping(); }));
  release = true;
  stopper.join();
  // The alert at hand was finished and deleted; the others stay.
  EXPECT_EQ(sink_->Count(), 1u);
  EXPECT_EQ(Pending().size(), 4u);
  processor.reset();
  auto next = MakeProcessor();
  next->start();
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
  EXPECT_EQ(sink_->Count(), 5u);
  next->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, ARefusingSinkStillHasTheRecordDeletedAFailingOneKeepsIt) {
  pid_t store = StartStore();
  sink_->answer = ScriptedSink::Answer::kRefuse;
  Queue("alert_1_r", "refused", 1);
  auto processor = MakeProcessor();
  processor->start();
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
  sink_->answer = ScriptedSink::Answer::kThrow;
  Queue("alert_2_t", "thrown", 2);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 2; }));
  EXPECT_TRUE(Pending().contains("alert_2_t"));
  // Offered again at the next change of the queue, then delivered.
  sink_->answer = ScriptedSink::Answer::kDeliver;
  Queue("alert_3_d", "delivered", 3);
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, AnUnreachableSinkKeepsTheQueueInOrderAndTheRetryDeliversIt) {
  pid_t store = StartStore();
  sink_->answer = ScriptedSink::Answer::kUnavailable;
  Queue("alert_1_u", "first", 1);
  Queue("alert_2_u", "second", 2);
  auto processor = MakeProcessor();
  processor->start();
  // Retried without any change of the queue, each time stopping at the first alert.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 3; }));
  for (const std::string& type : sink_->Types()) EXPECT_EQ(type, "first");
  EXPECT_EQ(Pending().size(), 2u);
  sink_->answer = ScriptedSink::Answer::kDeliver;
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
  std::vector<std::string> types = sink_->Types();
  EXPECT_EQ(types.back(), "second");
  EXPECT_EQ(types[types.size() - 2], "first");
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, PastTheLimitTheOldestRecordsAreDropped) {
  pid_t store = StartStore();
  StoreRaw("windows.alerts.pending_limit", 3);
  Queue("alert_9_x", "age.9", 1);
  Queue("alert_10_x", "age.10", 1);
  Queue("alert_11_x", "age.11", 1);
  Queue("alert_8_x", "age.8", 1);
  Queue("alert_12_x", "age.12", 1);
  auto processor = MakeProcessor();
  processor->start();
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
  std::vector<std::string> types = sink_->Types();
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"age.10", "age.11", "age.12"}));
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, AStoreThatComesUpLaterIsConnectedToAndItsQueueDelivered) {
  pid_t store = StartStore();
  Queue("alert_1_l", "late.store", 1);
  ASSERT_EQ(StopStore(store), 0);
  auto processor = MakeProcessor();
  processor->start();
  store = StartStore();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 1; }));
  EXPECT_EQ(sink_->Types().front(), "late.store");
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, ARefusedSubscriptionIsAskedForAgainAndLaterAlertsAreDelivered) {
  pid_t store = StartStore();
  // The account's subscriptions fill the store's quota, so that the processor's own is refused
  // after its connection has been made: as when the store goes away between the two.
  norv::ZendraPtr filler;
  filler.open(u"filler");
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 100000) << "no quota of subscriptions";
    try {
      const std::string name = "test.fill.n" + std::to_string(i);
      filler.subscribe(std::u16string(name.begin(), name.end()), [](const std::u16string&) {});
    } catch (const norv::zendra_error& error) {
      ASSERT_EQ(error.code(), zendra::TolmZendraSizeQuotaExceeded) << error.what();
      break;
    }
  }
  auto processor = MakeProcessor();
  processor->start();
  // The filler's last refusal, then two of the processor's: it goes on asking.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return CountInLog(u"ZendraPlugin", "Subscription limit of") >= 3; }));
  filler.close();
  Queue("alert_1_s", "after.refusal", 1);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 1; }))
      << "the alert queued after the refusals never woke the processor";
  EXPECT_EQ(sink_->Types().front(), "after.refusal");
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, ARecordTheStoreTookButNeverAnnouncedIsDeliveredAfterItsRestart) {
  // The store's files as a store leaves them that took a record and was killed before it told its
  // subscribers: the record is in them, and no notification of it will ever come.
  namespace fs = std::filesystem;
  const fs::path data = DataFile("");
  const fs::path taken = data.parent_path().parent_path() / "ZendraTaken";
  pid_t store = StartStore();
  Queue("alert_1_u", "unannounced", 1);
  ASSERT_EQ(StopStore(store), 0);
  fs::copy(data, taken, fs::copy_options::recursive);
  store = StartStore();
  Delete(u"windows.alerts.pending.alert_1_u");
  auto processor = std::make_unique<RecheckingProcessor>(
      std::vector<std::shared_ptr<norv::alerts::IAlertSink>>{sink_});
  processor->start();
  // It subscribes before its first pass: once a record is offered, the subscription stands.
  Queue("alert_2_p", "probe", 2);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 1; }));
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); })) << Pending().dump();
  ASSERT_EQ(StopStore(store), 0);
  fs::remove_all(data);
  fs::copy(taken, data, fs::copy_options::recursive);
  store = StartStore();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 2; }))
      << "the record the restarted store holds was never offered";
  EXPECT_EQ(sink_->Types(), (std::vector<std::string>{"probe", "unannounced"}));
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); })) << Pending().dump();
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, ARecordWhoseDeletionTheStoresKillCutOffIsDeletedOnceTheStoreIsBack) {
  pid_t store = StartStore();
  Queue("alert_1_k", "killed.store", 1);
  // The store's host dies while the sink takes the record: its deletion cannot reach the store.
  std::atomic<bool> killed{false};
  sink_->onOffer = [&](const AlertRecord&) {
    if (killed.load()) return;
    EXPECT_EQ(::kill(store, SIGKILL), 0);
    EXPECT_EQ(WaitGarrow(store), 128 + SIGKILL);
    killed = true;
  };
  auto processor = MakeProcessor();
  processor->start();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return killed.load(); }));
  store = StartStore();
  // Nothing changes the queue from here on: only a retry of the failed pass can delete it, and
  // the sink that took it is not offered it again.
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); })) << Pending().dump();
  EXPECT_EQ(sink_->Count(), 1u);
  processor->stop();
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ProcessorTest, AStopWhileConnectingEndsTheThread) {
  auto processor = MakeProcessor();
  processor->start();
  processor->stop();  // joins: the connection loop saw the stop
  EXPECT_EQ(sink_->Count(), 0u);
}

TEST_F(TwoSinkTest, AnUnreachableOrFailingFirstSinkLeavesTheSecondOfferedEveryAlertOnce) {
  struct Case {
    const char* name;
    ScriptedSink::Answer firstAnswer;
  };
  pid_t store = StartStore();
  // Unreachable (the data pipeline down) and failing with another error: either way the other
  // sink takes every alert in the first pass and is never offered it again.
  for (const Case& c : {Case{"unavailable", ScriptedSink::Answer::kUnavailable},
                        Case{"throwing", ScriptedSink::Answer::kThrow}}) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<ScriptedSink>();
    second_ = std::make_shared<ScriptedSink>();
    bool throwing = c.firstAnswer == ScriptedSink::Answer::kThrow;
    sink_->answer = c.firstAnswer;
    std::string tag = std::string("_") + c.name;
    for (int i = 0; i < 4; ++i) Queue("alert_" + std::to_string(i + 1) + tag, c.name, i);
    auto processor = MakeTwoSinkProcessor();
    processor->start();
    ASSERT_TRUE(win32::testing::WaitFor([&] { return second_->Count() >= 4; }));
    // The first sink is offered the records again (on the retry, or at the next change after a
    // failure that is not a closed door) while they stay pending; the second is not.
    size_t offeredFirst = sink_->Count();
    if (throwing) Queue("alert_9" + tag, c.name, 9);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() > offeredFirst; }));
    EXPECT_EQ(Pending().size(), throwing ? 5u : 4u);
    sink_->answer = ScriptedSink::Answer::kDeliver;
    if (throwing) Queue("alert_10" + tag, c.name, 10);
    ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
    processor->stop();
    EXPECT_EQ(second_->Count(), throwing ? 6u : 4u);
    std::set<int64_t> seen;
    for (const AlertRecord& record : second_->Offered())
      EXPECT_TRUE(seen.insert(record.clientDate).second) << record.clientDate;
  }
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(TwoSinkTest, AnUnreachableFirstSinkOnlySeesTheFirstAlertOfEachPass) {
  pid_t store = StartStore();
  sink_->answer = ScriptedSink::Answer::kUnavailable;
  Queue("alert_1_c", "closed.1", 1);
  Queue("alert_2_c", "closed.2", 2);
  Queue("alert_3_c", "closed.3", 3);
  auto processor = MakeTwoSinkProcessor();
  processor->start();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return sink_->Count() >= 2; }));
  // The closed door is met once per pass, at the first record.
  for (const std::string& type : sink_->Types()) EXPECT_EQ(type, "closed.1");
  EXPECT_EQ(second_->Count(), 3u);
  processor->stop();
  EXPECT_EQ(Pending().size(), 3u);
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(TwoSinkTest, ASinkThatTakesSomeAlertsBeforeItFillsUpIsRetriedSoon) {
  pid_t store = StartStore();
  // The first sink takes two alerts per pass, then its way is full.
  std::atomic<int> takenInPass{0};
  sink_->onOffer = [&](const AlertRecord&) {
    sink_->answer = takenInPass.fetch_add(1) % 3 == 2 ? ScriptedSink::Answer::kUnavailable
                                                      : ScriptedSink::Answer::kDeliver;
  };
  for (int i = 0; i < 9; ++i) Queue("alert_" + std::to_string(i + 1) + "_b", "burst", i);
  auto processor = std::make_unique<BusyProcessor>(
      std::vector<std::shared_ptr<norv::alerts::IAlertSink>>{sink_, second_});
  processor->start();
  // With the full retry delay (an hour here) this could only finish through the quick retry.
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
  processor->stop();
  EXPECT_EQ(second_->Count(), 9u);
  EXPECT_EQ(StopStore(store), 0);
}

}  // namespace
