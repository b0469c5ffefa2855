// The statistics collector: scopes counted per type and originator, records in the machine hive's
// "statistics" section switched by windows.zendra.statistics_on, snapshots a minute apart, all on
// a manual clock.
#include "statistics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "change_notifier.h"
#include "settings.h"
#include "storage.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zendra::Settings;
using zendra::Statistics;
using zendra::ZendraPath;

// The clock counts in units of 100 nanoseconds: 10,000,000 to a second and 10,000 to a
// millisecond.
constexpr int64_t kSecond = 10000000;
constexpr int64_t kMs = 10000;
// 2021-02-03 09:05:07 UTC.
constexpr int64_t kFebruary2021 = 1612343107LL * kSecond;

class StatisticsTest : public win32::testing::MachineTest {
 protected:
  // The base fixture is set up first and torn down last, so the steps here run inside its
  // lifetime.
  void SetUp() override {
    MachineTest::SetUp();
    // The record's texts are local time; UTC makes them predictable.
    previousTz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    setenv("TZ", "UTC", 1);
    // The C library reads TZ again only on tzset, so the call has to follow the change here and in
    // TearDown.
    tzset();
    clock_ = std::make_shared<Norv::ManualClock>(kFebruary2021);
    statistics_ = std::make_unique<Statistics>(clock_);
  }
  // TZ belongs to the whole process and would carry over into later tests, so the earlier state is
  // put back.
  void TearDown() override {
    statistics_.reset();
    if (previousTz_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", previousTz_.c_str(), 1);
    tzset();
    MachineTest::TearDown();
  }
  // The scope measures from its construction to its destruction at the end of this method, so the
  // advance in between is exactly the recorded duration.
  void Measure(int32_t type, const std::string& originator, int64_t units) {
    // The scope needs a name; an unnamed temporary would end on this line, before the clock moves.
    Statistics::Scope scope(statistics_.get(), type, originator);
    clock_->Advance(units);
  }

  // Holds a copy, because the pointer from getenv may become invalid once setenv changes the
  // variable.
  std::string previousTz_;
  // Shared with the collector, so advancing it here moves the collector's time without any real
  // waiting.
  std::shared_ptr<Norv::ManualClock> clock_;
  std::unique_ptr<Statistics> statistics_;
};

// Parts of a millisecond are rounded up: 0.2 ms and 3 ms give 4 for client-a, and one unit more
// than 1 ms gives 2, while a scope of no length adds 0. Type 6 has no name and is filed under
// "Unknown", yet it counts in client-a's total of 3.
TEST_F(StatisticsTest, ScopesAreCountedPerTypeAndOriginatorInWholeMilliseconds) {
  json section = json::array();
  statistics_->Rollover(u"vessa", true, section);
  ASSERT_EQ(section, json::array({json::object()}));
  Measure(2, "client-a", 2 * kMs / 10);  // 0.2 ms
  Measure(2, "client-a", 3 * kMs);
  Measure(2, "client-b", 0);
  Measure(zendra::kStatisticsTypeBaseUpdate, zendra::kStatisticsBaseUpdater, kMs + 1);
  Measure(6, "client-a", kMs);
  json record = statistics_->EndSession();
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(record["by_type"]["GetValue"]["client-a"], (json{{"count", 2}, {"duration", 4}}));
  EXPECT_EQ(record["by_type"]["GetValue"]["client-b"], (json{{"count", 1}, {"duration", 0}}));
  EXPECT_EQ(record["by_type"]["GetValue"]["total_count"], 3);
  EXPECT_EQ(record["by_type"]["GetValue"]["total_duration"], 4);
  EXPECT_EQ(record["by_type"]["base_update"]["base_updater"],
            (json{{"count", 1}, {"duration", 2}}));
  EXPECT_EQ(record["by_type"]["Unknown"]["client-a"]["count"], 1);
  EXPECT_EQ(record["by_originator"]["base_updater"]["base_update"]["count"], 1);
  EXPECT_EQ(record["by_originator"]["client-a"]["total_count"], 3);
  EXPECT_EQ(record["by_originator"]["client-a"]["GetValue"]["duration"], 4);
  EXPECT_EQ(record["start"], "2021-2-3 9:5:7");
  // Signed and unsigned numbers compare equal in this JSON library, so the kind needs a check of
  // its own.
  EXPECT_TRUE(record["by_type"]["GetValue"]["total_count"].is_number_unsigned());
  // The first call closed the session, so a second one has no record to return.
  EXPECT_TRUE(statistics_->EndSession().is_null());
}

// The section ends with two entries: the finished record of the first session and the empty
// placeholder of the second.
TEST_F(StatisticsTest, NothingIsRecordedWhileSwitchedOffOrIntoAnEndedSession) {
  Measure(2, "a", kMs);
  json section = json::array();
  statistics_->Rollover(u"vessa", false, section);
  EXPECT_EQ(section, json::array());
  statistics_->Rollover(u"vessa", true, section);
  {
    // A scope that outlives its session records into that session only.
    Statistics::Scope longRunning(statistics_.get(), 3, "late");
    statistics_->Rollover(u"vessa", false, section);
    statistics_->Rollover(u"vessa", true, section);
  }
  Measure(2, "b", kMs);
  json record = statistics_->EndSession();
  // Type 3 appears as "SetValue". Its scope began in the first session and ended during the
  // second, and the second must not show it.
  EXPECT_FALSE(record["by_type"].contains("SetValue"));
  EXPECT_EQ(record["by_type"]["GetValue"]["b"]["count"], 1);
  EXPECT_EQ(section.size(), 2u);
}

TEST_F(StatisticsTest, ScopesEndingOnManyThreadsAreAllCounted) {
  json section = json::array();
  statistics_->Rollover(u"vessa", true, section);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this] {
      // The scope is the loop's body, so it is built and destroyed on each of the 1000 rounds.
      for (int i = 0; i < 1000; ++i) Statistics::Scope scope(statistics_.get(), 2, "x");
    });
  // Sessions end and start while the scopes run.
  for (int i = 0; i < 100; ++i) {
    statistics_->Rollover(u"vessa", false, section);
    statistics_->Rollover(u"vessa", true, section);
  }
  for (auto& thread : threads) thread.join();
  // Switching on appends an entry and switching off fills the existing one: 1 from the start plus
  // 100 from the loop.
  EXPECT_EQ(section.size(), 101u);
}

// The session belongs to "vessa", so "other" can neither end it nor start one beside it, and the
// section of "other" stays empty.
TEST_F(StatisticsTest, OnlyTheMachineHiveThatStartedASessionEndsOrSnapshotsIt) {
  json first = json::array(), second = json::array();
  statistics_->Rollover(u"vessa", true, first);
  statistics_->Rollover(u"other", false, second);
  statistics_->Rollover(u"other", true, second);
  EXPECT_TRUE(statistics_->Recording());
  EXPECT_EQ(second, json::array());
  // 61 seconds exceed the minute between snapshots, so the null for "other" comes from the name
  // and not from the interval.
  clock_->Advance(61 * kSecond);
  EXPECT_TRUE(statistics_->Snapshot(u"other").is_null());
  EXPECT_FALSE(statistics_->Snapshot(u"vessa").is_null());
}

// The whole road through the machine hive's document: the switch, the flushes, the file.
class StatisticsDocumentTest : public StatisticsTest {
 protected:
  void SetUp() override {
    StatisticsTest::SetUp();
    fs::create_directories(root() / "drive_c" / "data");
    storage_ = std::make_unique<zendra::Storage>(u"C:\\data");
    // A manual-reset event that starts unsignalled.
    wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    notifier_ = std::make_unique<zendra::ChangeNotifier>(nullptr);
  }
  void TearDown() override {
    CloseHandle(wake_);
    StatisticsTest::TearDown();
  }
  // The document keeps raw pointers to the fixture's members, so it must be destroyed before
  // TearDown releases the collector. The tests ensure this by holding it in a local variable.
  std::unique_ptr<Settings> Open() {
    return std::make_unique<Settings>(u"vessa", u"S-1-5-18", storage_.get(), notifier_.get(), wake_,
                                      statistics_.get(), clock_);
  }
  json Section(Settings& document) {
    return document.LocalDocumentForTesting().value("statistics", json());
  }

  std::unique_ptr<zendra::Storage> storage_;
  HANDLE wake_ = nullptr;
  std::unique_ptr<zendra::ChangeNotifier> notifier_;
};

// Switching on happens at 9:05:07. The flush after 50 seconds comes too early and leaves the
// placeholder; the one after 60 seconds stores a record that finishes at 9:06:07.
TEST_F(StatisticsDocumentTest, RecordsAreStoredSixtySecondsAfterSwitchingOn) {
  const zendra::DocumentAccess admin{true, true, true};
  auto document = Open();
  ASSERT_EQ(
      document->SetValue(ZendraPath::FromText("windows.zendra.statistics_on"), true, admin, "tool"),
      0);
  EXPECT_EQ(Section(*document), json::array({json::object()}));
  Measure(2, "client", 5 * kMs);
  clock_->Advance(50 * kSecond);
  ASSERT_EQ(document->Flush(), 0);
  EXPECT_EQ(Section(*document), json::array({json::object()}));
  clock_->Advance(10 * kSecond);
  ASSERT_EQ(document->Flush(), 0);
  json record = Section(*document).back();
  EXPECT_EQ(record["by_type"]["GetValue"]["client"]["duration"], 5);
  EXPECT_EQ(record["finish"], "2021-2-3 9:6:7");
  // The record reaches the file with that flush.
  auto reopened = std::make_unique<zendra::Storage>(u"C:\\data");
  EXPECT_EQ(reopened->LoadLocal(u"vessa", u"S-1-5-18")["statistics"].back(), record);
  // A flush within the next minute leaves the record as it is.
  Measure(2, "client", kMs);
  clock_->Advance(30 * kSecond);
  // Only 30 seconds have passed since the last snapshot, so the new scope is counted in memory but
  // not yet written.
  ASSERT_EQ(document->Flush(), 0);
  EXPECT_EQ(Section(*document).back(), record);
  // Switching off finishes it at once; switching on again appends a second one.
  ASSERT_EQ(document->SetValue(ZendraPath::FromText("windows.zendra.statistics_on"), false, admin,
                               "tool"),
            0);
  // The earlier snapshot did not reset the counts, so the finished record holds both scopes.
  json finished = Section(*document).back();
  EXPECT_EQ(finished["finish"], "2021-2-3 9:6:37");
  EXPECT_EQ(finished["by_type"]["GetValue"]["client"]["count"], 2);
  EXPECT_FALSE(statistics_->Recording());
  ASSERT_EQ(
      document->SetValue(ZendraPath::FromText("windows.zendra.statistics_on"), true, admin, "tool"),
      0);
  EXPECT_EQ(Section(*document).size(), 2u);
}

TEST_F(StatisticsDocumentTest, ASwitchAlreadyOnAtStartRecordsNothingUntilItChanges) {
  {
    const zendra::DocumentAccess admin{true, true, true};
    auto document = Open();
    ASSERT_EQ(document->SetValue(ZendraPath::FromText("windows.zendra.statistics_on"), true, admin,
                                 "tool"),
              0);
    // Ends the session in the collector alone. The document still says the switch is on and keeps
    // its empty placeholder, which is the state a restart would find.
    statistics_->EndSession();
    ASSERT_EQ(document->Flush(), 0);
  }
  auto document = Open();
  EXPECT_FALSE(statistics_->Recording());
  Measure(2, "client", kMs);
  clock_->Advance(120 * kSecond);
  ASSERT_EQ(document->Flush(), 0);
  // Even a flush 120 seconds later adds nothing, because a session starts when the switch changes
  // and not because it is found on.
  EXPECT_EQ(Section(*document), json::array({json::object()}));
}

}  // namespace
