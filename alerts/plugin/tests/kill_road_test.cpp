// Kills on the alert's road with the real client-authentication service: the metrics plug-in's
// host killed (alone, or with the alert plug-in in it) while alerts are queued, and a kill of
// the plug-ins' host while the simulator is down and the alerts wait in the metrics spool. Every
// alert arrives after the restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_road_testing.h"
#include "metrics_test_support.h"
#include "win32/path.h"

namespace alert_road_test {
namespace {

std::filesystem::path SpoolFile() {
  return *win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\DataPipelineCache") / "cache";
}
// The alerts in the spool. The alert plug-in's status messages wait there too while the back end
// is down, whenever one falls due.
std::string SpooledCount() {
  return metrics_test::Sqlite(SpoolFile(),
                              "SELECT count(*) FROM pelmo_event WHERE topic = 'alert'");
}

// Milliseconds of the day of a log line ("YYYY-MM-DD HH:MM:SS.mmm ..."); -1 when it has none.
int64_t LineMs(const std::string& line) {
  int hours = 0, minutes = 0, seconds = 0, ms = 0;
  if (line.size() < 23 ||
      std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &hours, &minutes, &seconds, &ms) != 4)
    return -1;
  return ((hours * 60 + minutes) * 60 + seconds) * 1000 + ms;
}

// In the metrics plug-in's log from `from` on: for every failed send that set a delay, the gap
// to the next try, beside the delay (both in ms).
std::vector<std::pair<int64_t, int64_t>> RetryGaps(const std::string& log, size_t from) {
  std::vector<std::pair<int64_t, int64_t>> gaps;
  std::istringstream in(log.substr(std::min(from, log.size())));
  int64_t failedAt = -1, delay = 0;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("Spooler::BackoffManager::Apply: Failure ");
    unsigned failures = 0, seconds = 0;
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at,
                    "Spooler::BackoffManager::Apply: Failure %u, next send in %u s", &failures,
                    &seconds) == 2) {
      failedAt = LineMs(line);
      delay = seconds * 1000;
    } else if (failedAt >= 0 && line.find("AsyncSendRequest failed") != std::string::npos) {
      gaps.push_back({LineMs(line) - failedAt, delay});
      failedAt = -1;
    }
  }
  return gaps;
}

class KilledMetricsHostTest : public AlertRoadTest,
                              public ::testing::WithParamInterface<Placement> {};

TEST_P(KilledMetricsHostTest, AlertsQueuedWhileItIsDownStayPendingAndAllArriveAfterItsRestart) {
  RegisterPlugins(GetParam());
  pid_t services = StartServicesLoggedOn();
  pid_t plugins = StartPluginHost();
  ASSERT_EQ(QueueWithAmberlin("before.kill"), 0);
  ASSERT_TRUE(WaitForIngested(1)) << Logs();
  ASSERT_EQ(::kill(plugins, SIGKILL), 0);
  EXPECT_EQ(WaitGarrow(plugins), 128 + SIGKILL);
  size_t refused = Pelvane::CountInPelvaneLog("Cannot send alert, error: 3");
  for (const char* type : {"while.down.1", "while.down.2", "while.down.3"})
    ASSERT_EQ(QueueWithAmberlin(type), 0);
  if (GetParam() == Placement::kMetricsOwnHost) {
    // The alert plug-in runs on and is told the metrics service cannot be reached.
    ASSERT_TRUE(Pelvane::WaitForPelvaneLog("Cannot send alert, error: 3", refused + 1))
        << Pelvane::PelvaneLog();
  }
  EXPECT_EQ(Pelvane::Pending().size(), 3u) << Pelvane::Pending().dump();
  plugins = StartPluginHost();
  // Pelvane beside the store resends at its 10-second retry.
  ASSERT_TRUE(WaitForIngested(4)) << Logs();
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pelvane::Pending().empty(); }))
      << Pelvane::Pending().dump();
  // The kill may come between the simulator taking "before.kill" and the host removing it from
  // its journal: at least once, so it may arrive a second time.
  ExpectIngestedOnceEach({"before.kill", "while.down.1", "while.down.2", "while.down.3"},
                         {"before.kill"});
  EXPECT_EQ(StopPluginHost(plugins), 0);
  EXPECT_EQ(StopServices(services), 0);
}

// The metrics plug-in's host killed again and again in the middle of a burst of alerts, which the
// back end refuses meanwhile, so that each one waits in the metrics spool: an alert that the
// metrics service took and whose answer (or whose removal from the alert plug-in's queue) the
// kill cut off is offered again ("Cannot send alert, error: 3"), and one left in both the spool
// and the intake journal is handled again at the start. After the last restart, with the back
// end taking them, every alert arrives exactly once.
TEST_P(KilledMetricsHostTest, KillsMidBurstLeaveEveryAlertIngestedExactlyOnce) {
  RegisterPlugins(GetParam());
  pid_t services = StartServicesLoggedOn();
  pid_t plugins = StartPluginHost();
  ASSERT_EQ(QueueWithAmberlin("before.burst"), 0);
  ASSERT_TRUE(WaitForIngested(1)) << Logs();
  std::multiset<std::string> expected{"before.burst"};
  Backend().Fault("pelmo.ingest status=503");
  constexpr int kRounds = 3;
  constexpr int kBurst = 8;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(::kill(plugins, SIGKILL), 0);
    EXPECT_EQ(WaitGarrow(plugins), 128 + SIGKILL);
    // Kept by the alert plug-in while the metrics service is down (or queued while both are),
    // then sent in one burst by its next pass once the service is back.
    for (int i = 0; i < kBurst; ++i) {
      std::string type = "burst." + std::to_string(round) + "." + std::to_string(i);
      ASSERT_EQ(QueueWithAmberlin(type), 0);
      expected.insert(type);
    }
    std::string spooled = SpooledCount();
    plugins = StartPluginHost(false);
    // Killed once the burst has begun to reach the spool.
    ASSERT_TRUE(win32::testing::WaitFor([&] { return SpooledCount() != spooled; }, 60000))
        << Logs();
  }
  ASSERT_EQ(::kill(plugins, SIGKILL), 0);
  EXPECT_EQ(WaitGarrow(plugins), 128 + SIGKILL);
  plugins = StartPluginHost(false);
  Backend().ClearFaults();
  ASSERT_TRUE(WaitForIngested(expected.size())) << Logs();
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pelvane::Pending().empty(); }, 60000))
      << Pelvane::Pending().dump();
  EXPECT_TRUE(win32::testing::WaitFor([] { return SpooledCount() == "0"; }, 60000))
      << SpooledCount();
  EXPECT_EQ(IngestedTypes(), expected) << Logs();
  EXPECT_EQ(StopPluginHost(plugins), 0);
  EXPECT_EQ(StopServices(services), 0);
}

INSTANTIATE_TEST_SUITE_P(Placements, KilledMetricsHostTest,
                         ::testing::Values(Placement::kOwnHost, Placement::kMetricsOwnHost),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                           return info.param == Placement::kOwnHost ? "WithTheAlertPlugIn"
                                                                    : "MetricsAlone";
                         });

TEST_F(AlertRoadTest, WithTheSimulatorDownAlertsWaitInTheSpoolThroughAKillOfTheirHost) {
  RegisterPlugins(Placement::kOwnHost);
  pid_t services = StartServicesLoggedOn();
  pid_t plugins = StartPluginHost();
  ASSERT_EQ(QueueWithAmberlin("before.down"), 0);
  ASSERT_TRUE(WaitForIngested(1)) << Logs();
  // The simulator's request list starts afresh when it starts again.
  std::multiset<std::string> arrived = IngestedTypes();
  ASSERT_EQ(Backend().Stop(), 0);
  std::multiset<std::string> expected{"before.down"};
  for (int i = 0; i < 5; ++i) {
    std::string type = "while.offline." + std::to_string(i);
    ASSERT_EQ(QueueWithAmberlin(type), 0);
    expected.insert(type);
  }
  // Handed to the metrics plug-in and deleted from the queue, then spooled there.
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pelvane::Pending().empty(); }))
      << Pelvane::Pending().dump();
  ASSERT_TRUE(win32::testing::WaitFor([] { return SpooledCount() == "5"; }, 30000))
      << SpooledCount() << ReadLog(u"MetricsPlugin");
  // Its retries keep to their back-off (at most 2 s here): a few of them, each after its delay.
  size_t from = ReadLog(u"MetricsPlugin").size();
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return RetryGaps(ReadLog(u"MetricsPlugin"), from).size() >= 3; }, 30000))
      << ReadLog(u"MetricsPlugin").substr(from);
  for (auto [gap, delay] : RetryGaps(ReadLog(u"MetricsPlugin"), from))
    EXPECT_GE(gap, delay - 20) << ReadLog(u"MetricsPlugin").substr(from);

  ASSERT_EQ(::kill(plugins, SIGKILL), 0);
  EXPECT_EQ(WaitGarrow(plugins), 128 + SIGKILL);
  EXPECT_EQ(SpooledCount(), "5");
  plugins = StartPluginHost();
  Backend().Restart();
  ASSERT_TRUE(WaitForIngested(5)) << Logs();
  EXPECT_TRUE(win32::testing::WaitFor([] { return SpooledCount() == "0"; }, 30000))
      << SpooledCount();
  for (const std::string& type : IngestedTypes()) arrived.insert(type);
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(StopPluginHost(plugins), 0);
  EXPECT_EQ(StopServices(services), 0);
}

}  // namespace
}  // namespace alert_road_test
