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

  std::vector<std::string> auth;
  std::vector<json> alerts = IngestedAlerts(&auth);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(auth, (std::vector<std::string>{"ok", "ok", "ok"}));
  std::multiset<std::string> types;
  for (const json& alert : alerts) types.insert(alert.value("alertType", ""));
  EXPECT_EQ(types, (std::multiset<std::string>{"queued.before.start.a", "queued.before.start.b",
                                               "on_access_scanner.engine.updates.outdated"}));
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

}  // namespace
}  // namespace alert_road_test
