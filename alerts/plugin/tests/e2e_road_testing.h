// Test support of the alert's whole road on one machine: the settings store and the real
// client-authentication service Quessa in the service family's host (host id 0), the metrics
// plug-in Dulvane and the alert plug-in Pelvane in a host of their own (host id 1) or beside the
// store, and the back-end simulator accepting only tokens its token endpoint issued, so that an
// alert reaches it only with the machine's token from Quessa. Not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "pelvane_testing.h"
#include "quessa_fixture.h"

namespace alert_road_test {

using nlohmann::json;

constexpr char kMachine[] = "S-1-5-18";
constexpr char kMachineUuid[] = "machine-uuid";
constexpr char kMachinePassword[] = "machine-password";
constexpr char kMetricsChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";
constexpr char kPluginHostChannel[] = "TOLMHoster_100_1_0";
constexpr char kConnected[] = "Connected to ZENDRA sucessfully";

// An Amberlin program of this test binary queues one alert of the type with the data; its exit
// code (the send's result).
int QueueWithAmberlin(const std::string& type, const std::string& data = "{}");

// The alert plug-in fixture's helpers, which need nothing of its set-up.
struct Pelvane : pelvane_test::PelvaneTest {
  using PelvaneTest::CountInPelvaneLog;
  using PelvaneTest::PelvaneLog;
  using PelvaneTest::Pending;
  using PelvaneTest::Queue;
  using PelvaneTest::WaitForPelvaneLog;
};

// Where the plug-ins live.
enum class Placement {
  kOwnHost,         // Dulvane and Pelvane in host 1
  kMetricsOwnHost,  // Dulvane in host 1, Pelvane beside the store
  kNoMetrics,       // Pelvane beside the store, no metrics plug-in on the machine
};
inline void PrintTo(Placement placement, std::ostream* out) {
  *out << (placement == Placement::kOwnHost          ? "both in host 1"
           : placement == Placement::kMetricsOwnHost ? "Dulvane alone in host 1"
                                                     : "no Dulvane");
}

class AlertRoadTest : public quessa_test::QuessaTest {
 protected:
  std::vector<std::string> BackendArguments() const override {
    return {"--install", "--issued-tokens"};
  }

  void SetUp() override {
    QuessaTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_64.dll", KELTRA_64_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    RegisterStore();
    AddAccount(kMachineUuid, kMachinePassword);
    // The machine's data-pipeline settings, written with the store alone. No anonymous key for
    // "alert": the ingestion service takes it only with a bearer token.
    pid_t store = StartStore();
    PointDataPipelineAtBackend();
    ASSERT_EQ(StopStore(store), 0);
    RegisterQuessa();
  }

  void RegisterPlugins(Placement placement) {
    if (placement != Placement::kNoMetrics) {
      host_test::Registration metrics;
      metrics.key = u"Dulvane";
      metrics.name = u"Dulvane";
      metrics.dllName = WindowsPath(DULVANE_PATH);
      metrics.hosterId = 1;
      Register(100, metrics);
    }
    host_test::Registration pelvane;
    pelvane.key = u"Pelvane";
    pelvane.name = u"Pelvane";
    pelvane.dllName = WindowsPath(PELVANE_PATH);
    if (placement == Placement::kOwnHost)
      pelvane.hosterId = 1;
    else
      pelvane.dependOnModules = {u"100\\Zendra"};
    Register(100, pelvane);
    pelvaneInPluginHost_ = placement == Placement::kOwnHost;
  }

  // The store and Quessa, with the machine logged on; the host's pid.
  pid_t StartServicesLoggedOn() {
    size_t connected = Pelvane::CountInPelvaneLog(kConnected);
    pid_t pid = StartServices();
    EXPECT_EQ(Login(kMachine, kMachineUuid, kMachinePassword), 0) << QuessaLog();
    if (!pelvaneInPluginHost_) WaitForPelvaneConnected(connected);
    return pid;
  }
  // Host 1; with `waitConnected`, waits until Pelvane in it has reached the store.
  pid_t StartPluginHost(bool waitConnected = true) {
    size_t connected = Pelvane::CountInPelvaneLog(kConnected);
    pid_t pid = StartGarrow({"-app", "-hosterid:1"});
    EXPECT_TRUE(WaitForChannel(kMetricsChannel)) << ReadLog(u"Hoster") << ReadLog(u"MetricsPlugin");
    if (pelvaneInPluginHost_ && waitConnected) WaitForPelvaneConnected(connected);
    return pid;
  }
  int StopPluginHost(pid_t pid) {
    EXPECT_EQ(Send(kPluginHostChannel, 5, {}), 0);
    return WaitGarrow(pid, 30000);
  }
  // The bound leaves room for a loaded machine; the wait ends as soon as the line is there.
  static void WaitForPelvaneConnected(size_t before) {
    EXPECT_TRUE(Pelvane::WaitForPelvaneLog(kConnected, before + 1, 90000)) << Pelvane::PelvaneLog();
  }

  // The alert records the simulator took in (status 200), in order; with `auth`, how each was
  // authorised ("ok": a token the token endpoint issued).
  std::vector<json> IngestedAlerts(std::vector<std::string>* auth = nullptr) {
    std::vector<json> alerts;
    for (const json& entry : Backend().Requests()) {
      if (entry.value("endpoint", "") != "pelmo.ingest" || entry.value("status", 0) != 200)
        continue;
      if (entry.value("path", "") !=
          "/pelmo/v1/tenant/0/topic/alert/contentformat/obrik-alert-message-v1")
        continue;
      json body = json::parse(entry.value("body", ""), nullptr, false);
      if (!body.is_array() || body.size() != 1) continue;
      alerts.push_back(body[0]);
      if (auth != nullptr) auth->push_back(entry.value("auth", ""));
    }
    return alerts;
  }
  // The alert types the simulator took in, each once per arrival.
  std::multiset<std::string> IngestedTypes() {
    std::multiset<std::string> types;
    for (const json& alert : IngestedAlerts()) types.insert(alert.value("alertType", ""));
    return types;
  }
  bool WaitForIngested(size_t count, int timeoutMs = 60000) {
    return win32::testing::WaitFor([&] { return IngestedAlerts().size() >= count; }, timeoutMs);
  }
  // Sends to the metrics plug-in that ran out of time waiting for its answer. The plug-in may have
  // taken such an alert all the same (it answers once the alert is durable, which a loaded disk
  // can hold up past the send's time-out); the alert plug-in, told it was not delivered, offers it
  // again, so that alert arrives twice: at least once, never lost.
  size_t TimedOutSends() {
    const std::string line = std::string("Failed to send to '") + kMetricsChannel + "': 4";
    size_t count = 0;
    for (const std::string& log : {ReadLog(u"Hoster"), ReadLog(u"Ostrel"), Pelvane::PelvaneLog()}) {
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++count;
    }
    return count;
  }
  // Every expected alert arrived, each once unless a send of it timed out; the alerts named in
  // `inFlightAtAKill` may arrive once more: a host killed after the simulator took such an alert
  // and before it removed the alert from its journal sends it again after its restart.
  void ExpectIngestedOnceEach(const std::multiset<std::string>& expected,
                              const std::set<std::string>& inFlightAtAKill = {}) {
    auto complete = [&] {
      const std::multiset<std::string> arrived = IngestedTypes();
      for (const std::string& type : expected)
        if (arrived.count(type) < expected.count(type)) return false;
      return true;
    };
    EXPECT_TRUE(win32::testing::WaitFor(complete, 60000)) << Logs();
    const std::multiset<std::string> arrived = IngestedTypes();
    std::set<std::string> distinct(arrived.begin(), arrived.end());
    EXPECT_EQ(distinct, std::set<std::string>(expected.begin(), expected.end()));
    for (const std::string& type : expected)
      EXPECT_GE(arrived.count(type), expected.count(type)) << type;
    EXPECT_LE(arrived.size(), expected.size() + TimedOutSends() + inFlightAtAKill.size()) << Logs();
    for (const std::string& type : inFlightAtAKill)
      EXPECT_LE(arrived.count(type), expected.count(type) + 1 + TimedOutSends()) << type;
  }

  std::string Logs() {
    return ReadLog(u"Hoster") + ReadLog(u"MetricsPlugin") + Pelvane::PelvaneLog() + QuessaLog();
  }

  bool pelvaneInPluginHost_ = true;
};

}  // namespace alert_road_test
