// An alert from an Amberlin program to the back end's ingestion service: Pelvane and the metrics
// plug-in Dulvane beside the settings store in a real Garrow, a scripted client-authentication
// service handing out the machine's token, and the back-end simulator. The record arrives under
// the topic "alert" in the content format "obrik-alert-message-v1" as a one-element array and is
// deleted.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "amberlin/alert_api.h"
#include "backend_process.h"
#include "fake_client_auth.h"
#include "pelvane_testing.h"

namespace {

using backend::testing::BackendProcess;
using nlohmann::json;

constexpr char kToken[] = "machine-token";

// An Amberlin program: queues one alert (args: type, data) and exits with the result.
int QueueWithAmberlin(const std::string& type, const std::string& data) {
  return win32::testing::WaitChild(
      win32::testing::SpawnChild("IngestionAmberlinProgram", {type, data}));
}

}  // namespace

TOLM_TEST_CHILD(IngestionAmberlinProgram) {
  void* module = ::dlopen(AMBERLIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 101;
  auto send = reinterpret_cast<decltype(&NorvAlertApi_SendAlert)>(
      ::dlsym(module, "NorvAlertApi_SendAlert"));
  return send != nullptr ? send(args.at(0).c_str(), args.at(1).c_str()) : 102;
}

namespace {

class IngestionTest : public pelvane_test::PelvaneTest {
 protected:
  void SetUp() override {
    PelvaneTest::SetUp();
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend", std::vector<std::string>{"--install", "--token", kToken});
    auth_ = std::make_unique<metrics_test::FakeClientAuth>();
    ASSERT_TRUE(auth_->running());
    auth_->SetToken("S-1-5-18", 0, kToken);
    ASSERT_EQ(backend_->Control("PUT", "/_sim/pelmo/apikeys/alert", "alert-key").status, 204);
    // The machine's data-pipeline settings, written with the store alone.
    pid_t store = StartStore();
    std::string server = "127.0.0.1:" + std::to_string(backend_->Port());
    StoreRaw("windows.datapipeline.enabled", true);
    StoreRaw("windows.datapipeline.telemetry.enabled", true);
    StoreRaw("windows.pelmo.server", server);
    StoreRaw("windows.pelmo.anonymous_token.alert", "alert-key");
    StoreRaw("windows.pelmo.maximum_backoff", 2);
    ASSERT_EQ(StopStore(store), 0);
  }
  // The metrics and alert plug-ins in the store's host, or in a second host (host id 1) of
  // their own.
  void RegisterPlugins(bool ownHost) {
    host_test::Registration metrics;
    metrics.key = u"Dulvane";
    metrics.name = u"Dulvane";
    metrics.dllName = WindowsPath(DULVANE_PATH);
    host_test::Registration pelvane;
    pelvane.key = u"Pelvane";
    pelvane.name = u"Pelvane";
    pelvane.dllName = WindowsPath(PELVANE_PATH);
    if (ownHost) {
      metrics.hosterId = pelvane.hosterId = 1;
    } else {
      metrics.dependOnModules = pelvane.dependOnModules = {u"100\\Zendra"};
    }
    Register(100, metrics);
    Register(100, pelvane);
  }
  void TearDown() override {
    auth_.reset();
    backend_.reset();
    PelvaneTest::TearDown();
  }
  pid_t StartHost() {
    pid_t pid = StartStore();
    EXPECT_TRUE(WaitForChannel("NORV_GALW_METRICS_PLUGIN_SERVER"))
        << ReadLog(u"Hoster") << ReadLog(u"MetricsPlugin");
    EXPECT_TRUE(WaitForPelvaneLog("Connected to ZENDRA sucessfully")) << PelvaneLog();
    return pid;
  }
  // The alert records the simulator took in, in order.
  std::vector<json> IngestedAlerts(std::vector<std::string>* paths = nullptr) const {
    std::vector<json> alerts;
    for (const json& entry : backend_->Requests()) {
      if (entry.value("endpoint", "") != "pelmo.ingest" || entry["status"] != 200) continue;
      std::string path = entry.value("path", "");
      if (path.find("/topic/alert/") == std::string::npos) continue;
      if (paths != nullptr) paths->push_back(path);
      json body = json::parse(entry.value("body", ""), nullptr, false);
      if (body.is_array() && body.size() == 1) alerts.push_back(body[0]);
    }
    return alerts;
  }

  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<metrics_test::FakeClientAuth> auth_;
};

TEST_F(IngestionTest, AnAmberlinAlertReachesTheIngestionServiceAndIsDeleted) {
  RegisterPlugins(false);
  pid_t host = StartHost();
  ASSERT_EQ(QueueWithAmberlin("on_access_scanner.engine.updates.outdated", R"({"days":9})"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !IngestedAlerts().empty(); }, 30000))
      << ReadLog(u"MetricsPlugin") << PelvaneLog();
  std::vector<std::string> paths;
  std::vector<json> alerts = IngestedAlerts(&paths);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(paths[0], "/pelmo/v1/tenant/0/topic/alert/contentformat/obrik-alert-message-v1");
  EXPECT_EQ(alerts[0]["alertType"], "on_access_scanner.engine.updates.outdated");
  EXPECT_EQ(alerts[0]["alertData"], json::parse(R"({"days":9})"));
  EXPECT_TRUE(alerts[0]["clientDate"].is_number_integer());
  EXPECT_GT(alerts[0]["clientDate"].get<int64_t>(), 1700000000000);
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); }));
  EXPECT_EQ(StopStore(host), 0);
}

}  // namespace
