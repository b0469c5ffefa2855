// The alert's whole road with the real client-authentication service: Dulvane and Pelvane in a
// host of their own, the store and Quessa in the service family's host, the simulator taking only
// tokens its token endpoint issued. Records queued before the plug-ins ever ran go out at their
// start; an Amberlin program's record follows; each arrives once as the "alert" topic with the
// machine's token and is deleted.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "amberlin/alert_api.h"
#include "e2e_road_testing.h"
#include "win32/eventlog.h"
#include "win32/machine.h"

// An Amberlin program: queues one alert (args: type, data) and exits with the result.
TOLM_TEST_CHILD(RoadAmberlinProgram) {
  void* module = ::dlopen(AMBERLIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 101;
  auto send = reinterpret_cast<decltype(&NorvAlertApi_SendAlert)>(
      ::dlsym(module, "NorvAlertApi_SendAlert"));
  return send != nullptr ? send(args.at(0).c_str(), args.at(1).c_str()) : 102;
}

namespace alert_road_test {

int QueueWithAmberlin(const std::string& type, const std::string& data) {
  return win32::testing::WaitChild(win32::testing::SpawnChild("RoadAmberlinProgram", {type, data}));
}

namespace {

TEST_F(AlertRoadTest, AlertsGoOutWithQuessasTokenFromAHostOfTheirOwn) {
  RegisterPlugins(Placement::kOwnHost);
  // Queued while the plug-ins never ran.
  pid_t services = StartServicesLoggedOn();
  Pelvane::Queue("alert_100_aa", "queued.before.start.a", 1700000000000);
  Pelvane::Queue("alert_200_bb", "queued.before.start.b", 1700000000123, json{{"k", "v"}});
  // The metrics plug-in opens its settings handle as it starts, so its host follows the store.
  pid_t plugins = StartPluginHost();
  ASSERT_TRUE(WaitForIngested(2)) << Logs();
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pelvane::Pending().empty(); }))
      << Pelvane::Pending().dump();
  ASSERT_EQ(QueueWithAmberlin("on_access_scanner.engine.updates.outdated", R"({"days":9})"), 0);
  ASSERT_TRUE(WaitForIngested(3)) << Logs();
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pelvane::Pending().empty(); }))
      << Pelvane::Pending().dump();

  ExpectIngestedOnceEach({"queued.before.start.a", "queued.before.start.b",
                          "on_access_scanner.engine.updates.outdated"});
  std::vector<std::string> auth;
  std::vector<json> alerts = IngestedAlerts(&auth);
  ASSERT_GE(alerts.size(), 3u);
  EXPECT_EQ(auth, std::vector<std::string>(alerts.size(), "ok"));
  for (const json& alert : alerts) {
    EXPECT_EQ(alert.size(), 3u) << alert.dump();
    ASSERT_TRUE(alert["clientDate"].is_number_integer()) << alert.dump();
    if (alert["alertType"] == "queued.before.start.b") {
      EXPECT_EQ(alert["clientDate"], 1700000000123);
      EXPECT_EQ(alert["alertData"], (json{{"k", "v"}}));
    }
    if (alert["alertType"] == "on_access_scanner.engine.updates.outdated") {
      EXPECT_EQ(alert["alertData"], json::parse(R"({"days":9})"));
      EXPECT_GT(alert["clientDate"].get<int64_t>(), 1700000000000);
    }
  }
  // The token came from Quessa's login at the token endpoint, not from a key of the topic.
  size_t logins = 0;
  for (const json& entry : Backend().Requests())
    logins += entry.value("endpoint", "") == "dumra.token" && entry.value("status", 0) == 200;
  EXPECT_GE(logins, 1u);
  EXPECT_EQ(StopPluginHost(plugins), 0);
  EXPECT_EQ(StopServices(services), 0);
}

// With and without the metrics plug-in: every alert of a type the event log lists is written
// there once, in the first pass; the data pipeline gets them all when it runs, and otherwise
// they stay queued for it alone, the event log not written again on the retries.
class EventLogRoadTest : public AlertRoadTest, public ::testing::WithParamInterface<Placement> {
 protected:
  void SetUp() override {
    AlertRoadTest::SetUp();
    win32::machine::OpenOwnedFolder("eventlog", 01777);
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(EVENTLOG_TOOL, {"install", PROVIDERS_MANIFEST}, {});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // The alert types of the events written, each once per event.
  static std::multiset<std::string> LoggedTypes() {
    std::multiset<std::string> types;
    for (const win32::eventlog::Record& record : win32::eventlog::ReadRecords({}))
      if (record.fields.size() == 4) types.insert(win32::eventlog::FieldText(record.fields[2]));
    return types;
  }
};

TEST_P(EventLogRoadTest, EveryAlertReachesTheEventLogOnceWithOrWithoutTheMetricsPlugIn) {
  const bool metrics = GetParam() != Placement::kNoMetrics;
  RegisterPlugins(GetParam());
  const std::multiset<std::string> expected = {
      "sentrel.malware.block", "network_interceptor.dns.block",
      "on_access_scanner.file_infection.block", "device_control.device.blocked"};
  pid_t services = StartServicesLoggedOn();
  Pelvane::Queue("alert_100_ev", "sentrel.malware.block", 1700000000000,
                 json{{"path", "C:\\bad.exe"}, {"sha1", "ab"}});
  Pelvane::Queue("alert_200_ev", "network_interceptor.dns.block", 1700000000001,
                 json{{"dnsName", "bad.example"}});
  Pelvane::Queue("alert_300_ev", "on_access_scanner.file_infection.block", 1700000000002,
                 json{{"path", "C:\\x"}, {"infectionName", "EICAR"}});
  ASSERT_EQ(QueueWithAmberlin("device_control.device.blocked", R"({"deviceName":"stick"})"), 0);
  pid_t plugins = metrics ? StartPluginHost() : -1;
  ASSERT_TRUE(win32::testing::WaitFor([&] { return LoggedTypes() == expected; }, 60000)) << Logs();
  if (metrics) {
    ASSERT_TRUE(WaitForIngested(expected.size())) << Logs();
    ExpectIngestedOnceEach(expected);
    EXPECT_TRUE(win32::testing::WaitFor([] { return Pelvane::Pending().empty(); }))
        << Pelvane::Pending().dump();
  } else {
    // Kept for the data pipeline, tried again (its first record, once per retry), and the event
    // log is not written again.
    size_t kept = Pelvane::CountInPelvaneLog("Alert kept for a later pass");
    ASSERT_TRUE(Pelvane::WaitForPelvaneLog("Alert kept for a later pass", kept + 1, 60000))
        << Pelvane::PelvaneLog();
    EXPECT_EQ(Pelvane::Pending().size(), expected.size());
  }
  EXPECT_EQ(LoggedTypes(), expected);
  if (plugins > 0) {
    EXPECT_EQ(StopPluginHost(plugins), 0);
  }
  EXPECT_EQ(StopServices(services), 0);
}

INSTANTIATE_TEST_SUITE_P(Placements, EventLogRoadTest,
                         ::testing::Values(Placement::kMetricsOwnHost, Placement::kNoMetrics));

}  // namespace
}  // namespace alert_road_test
