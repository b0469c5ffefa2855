// The sink filters in the test process against the settings store in a real Garrow: the off and
// flood filters' cases as tables (the flood filter's clock in the test's hand), and the live
// behaviour: reloads from inside the store's notification, removal, and malformed objects that
// keep the previous configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pelmo_sink.h"
#include "pelvane_testing.h"
#include "sink_filters.h"

namespace {

using nlohmann::json;
using norv::alerts::SinkFilterFlood;
using norv::alerts::SinkFilterOff;

constexpr char16_t kOffPath[] = u"windows.alerts.recipients.pelmo.filters.off";
constexpr char16_t kFloodPath[] = u"windows.alerts.recipients.pelmo.filters.flood";
// The flood filter's clock runs in nanoseconds while its period is stored in milliseconds, so the
// tests' times are multiplied by this.
constexpr int64_t kMs = 1000000;  // nanoseconds

// A flood filter whose clock the test sets.
class ClockedFlood : public SinkFilterFlood {
 public:
  using SinkFilterFlood::SinkFilterFlood;
  // Replaces the filter's clock, so a period of a minute passes without waiting. The value is
  // atomic because a filter may be used from the settings client's thread while the test sets it.
  int64_t now() override { return clock.load(); }
  std::atomic<int64_t> clock{1000 * kMs};
};

// Keeps a store running for the whole test body, so that filters made there can read their object
// and hear of its changes.
class FiltersTest : public pelvane_test::PelvaneTest {
 protected:
  void SetUp() override {
    PelvaneTest::SetUp();
    store_ = StartStore();
  }
  void TearDown() override {
    if (store_ > 0) StopStore(store_);
    PelvaneTest::TearDown();
  }
  pid_t store_ = 0;
};

struct OffCase {
  const char* what;
  json object;  // null: nothing stored
  std::vector<std::pair<std::string, bool>> types;
};

TEST_F(FiltersTest, OffFilterCases) {
  // An entry matches as a plain prefix, so "sentrel." stops "sentrel.malware.block" but not the
  // shorter "sentrel". The empty entry would be a prefix of everything, yet it switches the filter
  // off instead of stopping all alerts. Only a real boolean true enables the filter.
  const std::vector<OffCase> cases = {
      {"enabled with one prefix",
       {{"enabled", true}, {"list", {"sentrel."}}},
       {{"sentrel.malware.block", false}, {"sentrel", true}, {"on_access_scanner.error", true}}},
      {"enabled with an empty list", {{"enabled", true}, {"list", json::array()}}, {{"a.b", true}}},
      {"disabled", {{"enabled", false}, {"list", {"a."}}}, {{"a.b", true}}},
      {"enabled given as a string", {{"enabled", "true"}, {"list", {"a."}}}, {{"a.b", true}}},
      {"the empty entry passes everything",
       {{"enabled", true}, {"list", {"", "a."}}},
       {{"a.b", true}, {"", true}}},
      {"prefixes are case-sensitive", {{"enabled", true}, {"list", {"A."}}}, {{"a.b", true}}},
      {"nothing stored", nullptr, {{"a.b", true}}},
  };
  for (const OffCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The object of the case before is still in the store, so the case with nothing stored has to
    // delete it.
    if (c.object.is_null()) {
      Delete(kOffPath);
    } else {
      Store(kOffPath, c.object);
    }
    // Made after the object is stored: the filter reads it while being built, so no wait is needed
    // before the checks.
    SinkFilterOff filter(kOffPath);
    EXPECT_EQ(filter.getName(), "Off filter");
    for (const auto& [type, allowed] : c.types) EXPECT_EQ(filter.isAllowed(type), allowed) << type;
  }
}

// The steps of a case run in order on one filter, and each pass changes the outcome of those after
// it, so they cannot be reordered.
struct FloodStep {
  int64_t atMs;
  std::string type;
  bool allowed;
};

struct FloodCase {
  const char* what;
  json object;
  std::vector<FloodStep> steps;
};

TEST_F(FiltersTest, FloodFilterCases) {
  const json oneMinute = {{"enabled", true}, {"period", 60000}, {"list", {"on_access_scanner"}}};
  // An alert is dropped while the time since the last pass is at most the period, so 60000 ms is
  // dropped and 60001 passes. Dropped alerts do not extend the period: the one at 30000 leaves the
  // pass at 60001 alone, and from there 120001 is 60000 later and dropped. The largest periods do
  // not fit in 64 bits as nanoseconds and must count as endless, not wrap to a small or negative
  // value.
  const std::vector<FloodCase> cases = {
      {"59 999 ms later is dropped",
       oneMinute,
       {{0, "on_access_scanner.x", true}, {59999, "on_access_scanner.y", false}}},
      {"60 000 ms later is still dropped",
       oneMinute,
       {{0, "on_access_scanner.x", true}, {60000, "on_access_scanner.x", false}}},
      {"60 001 ms later passes and starts a new period",
       oneMinute,
       {{0, "on_access_scanner.x", true},
        {30000, "on_access_scanner.x", false},
        {60001, "on_access_scanner.x", true},
        {120001, "on_access_scanner.x", false},
        {120002, "on_access_scanner.x", true}}},
      {"other types are not throttled",
       oneMinute,
       {{0, "on_access_scanner.x", true}, {1, "sentrel.block", true}, {2, "sentrel.block", true}}},
      {"both entries share the first entry's period",
       {{"enabled", true}, {"period", 60000}, {"list", {"on_access_scanner", "on_access"}}},
       {{0, "on_access.a", true}, {10, "on_access_scanner.b", false}}},
      {"a period given as a string counts as 0",
       {{"enabled", true}, {"period", "60000"}, {"list", {"x"}}},
       {{0, "x.a", true}, {0, "x.a", false}, {1, "x.a", true}}},
      {"the empty entry passes everything",
       {{"enabled", true}, {"period", 60000}, {"list", {"", "x"}}},
       {{0, "x.a", true}, {1, "x.a", true}}},
      {"disabled",
       {{"enabled", false}, {"period", 60000}, {"list", {"x"}}},
       {{0, "x.a", true}, {1, "x.a", true}}},
      {"the largest period drops every later alert",
       {{"enabled", true}, {"period", INT64_MAX}, {"list", {"x"}}},
       {{0, "x.a", true}, {1, "x.a", false}, {1000000000, "x.a", false}}},
      {"a period beyond the signed range drops every later alert",
       {{"enabled", true}, {"period", UINT64_MAX}, {"list", {"x"}}},
       {{0, "x.a", true}, {1000000000, "x.a", false}}},
      {"the most negative period drops nothing",
       {{"enabled", true}, {"period", INT64_MIN + 1}, {"list", {"x"}}},
       {{0, "x.a", true}, {0, "x.a", true}, {1, "x.a", true}}},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.what);
    Store(kFloodPath, c.object);
    // A new filter for each case, so no pass time is carried over.
    ClockedFlood filter(kFloodPath);
    EXPECT_EQ(filter.getName(), "Flood filter");
    for (const FloodStep& step : c.steps) {
      filter.clock = 1000 * kMs + step.atMs * kMs;
      EXPECT_EQ(filter.isAllowed(step.type), step.allowed) << step.type << " at " << step.atMs;
    }
  }
}

TEST_F(FiltersTest, FiltersFollowTheirObjectLiveFromInsideTheNotification) {
  Delete(kOffPath);
  SinkFilterOff filter(kOffPath);
  EXPECT_TRUE(filter.isAllowed("sentrel.block"));
  // The reload reads the object on the settings client's notification thread.
  Store(kOffPath, json{{"enabled", true}, {"list", {"sentrel."}}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !filter.isAllowed("sentrel.block"); }));
  // A number in the list: the reload fails and the previous configuration stays.
  Store(kOffPath, json{{"enabled", true}, {"list", {"other.", 7}}});
  // A failed reload changes nothing that a wait could see, so the reload is run here directly and
  // is finished when the call returns.
  filter.OnSettingChanged(kOffPath, 1, nullptr);  // the same reload, at a known moment
  EXPECT_FALSE(filter.isAllowed("sentrel.block"));
  // "other." is a valid entry ahead of the bad one, but a list is taken whole or not at all.
  EXPECT_TRUE(filter.isAllowed("other.x"));
  // Removed: delivery comes back at once.
  Delete(kOffPath);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return filter.isAllowed("sentrel.block"); }));
}

TEST_F(FiltersTest, RecreatingTheFloodObjectKeepsEarlierLastPassTimes) {
  Store(kFloodPath, json{{"enabled", true}, {"period", 60000}, {"list", {"x"}}});
  ClockedFlood filter(kFloodPath);
  EXPECT_TRUE(filter.isAllowed("x.a"));
  Delete(kFloodPath);
  // The clock stands still through the deletion, so once the object is back the pass at 1000 ms
  // still lies within its period and the filter holds alerts back again.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return filter.isAllowed("x.a"); }));
  Store(kFloodPath, json{{"enabled", true}, {"period", 60000}, {"list", {"x"}}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !filter.isAllowed("x.a"); }));
  // From 1000 ms to 61001 ms is 60001 ms, the first millisecond past the period.
  filter.clock = filter.clock + 60001 * kMs;
  EXPECT_TRUE(filter.isAllowed("x.a"));
}

TEST_F(FiltersTest, AnAlertKeptForARetryDoesNotStartItsFloodPeriod) {
  Store(kFloodPath, json{{"enabled", true}, {"period", 60000}, {"list", {"flood."}}});
  norv::alerts::TolmPelmoAlertSink sink;
  norv::alerts::AlertRecord alert;
  alert.alertType = "flood.first";
  // In 100-ns units; divided by 10000 it is the 1700000000123 ms that the server must receive.
  alert.clientDate = 17000000001230000;
  // No metrics channel: the alert is kept, and its try does not count as a pass.
  EXPECT_THROW(sink.sendAlert(alert), norv::alerts::sink_unavailable);
  pelvane_test::RecordingServer metrics;
  EXPECT_TRUE(sink.sendAlert(alert));
  ASSERT_TRUE(metrics.WaitForCount(1));
  EXPECT_EQ(metrics.Alerts().at(0)["clientDate"], 1700000000123);
  // The pass that went out starts the period.
  alert.alertType = "flood.second";
  // Another type under the same "flood." entry is held back and still reported as handled, so the
  // server's count, which stays at 1, is the real check.
  EXPECT_TRUE(sink.sendAlert(alert));
  EXPECT_EQ(metrics.Count(), 1u);
}

}  // namespace
