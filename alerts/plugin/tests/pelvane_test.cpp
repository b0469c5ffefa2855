// The alert plug-in Pelvane in a real Garrow beside the settings store, with a recording server
// standing for the metrics service: records queued by an Amberlin program reach the metrics
// channel as the "alert" telemetry and are deleted; records queued while the plug-in was stopped
// go out at its start; records wait while the metrics channel is down and all go out once it is
// back; the sink's filters follow the store; malformed records stay; missing libraries fail the
// start; and without an engine the plug-in waits for its stop.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "alert_sender_plugin.h"
#include "amberlin/alert_api.h"
#include "norv/logging/log.h"
#include "norv/win32_registry.h"
#include "pelvane_testing.h"
#include "win32/sync.h"

namespace {

using nlohmann::json;
using pelvane_test::RecordingServer;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An Amberlin program: queues one alert (args: type, data) and exits with the result.
TOLM_TEST_CHILD(AmberlinProgram) {
  void* module = ::dlopen(AMBERLIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 101;
  auto send = reinterpret_cast<decltype(&NorvAlertApi_SendAlert)>(
      ::dlsym(module, "NorvAlertApi_SendAlert"));
  if (send == nullptr) return 102;
  return send(args.at(0).c_str(), args.size() > 1 ? args[1].c_str() : nullptr);
}

namespace {

class PelvaneHostTest : public pelvane_test::PelvaneTest {
 protected:
  // The store and the plug-in in one host; waits until the plug-in's processor runs.
  pid_t StartHost() {
    pid_t pid = StartStore();
    EXPECT_TRUE(WaitForPelvaneLog("Connected to ZENDRA sucessfully"))
        << PelvaneLog() << ReadLog(u"Hoster");
    return pid;
  }
  int QueueWithAmberlin(const std::string& type, const std::string& data) {
    return win32::testing::WaitChild(win32::testing::SpawnChild("AmberlinProgram", {type, data}));
  }
  // Waits as long as the queue keeps shrinking: a long queue on a slow build (the sanitizer's,
  // on a loaded machine) takes minutes; false once 30 s pass without one alert going.
  // (A store that does not answer is no progress.)
  bool WaitForEmptyQueue() {
    auto count = [] {
      json pending = Pending();
      return pending.is_object() ? pending.size() : SIZE_MAX;
    };
    size_t left = count();
    while (left != 0) {
      if (!win32::testing::WaitFor([&] { return count() < left; }, 30000)) return false;
      left = count();
    }
    return true;
  }
};

TEST_F(PelvaneHostTest, AnAmberlinRecordReachesTheMetricsChannelAndIsDeleted) {
  RecordingServer metrics;
  RegisterPelvane();
  pid_t host = StartHost();
  int64_t before = NowMs();
  ASSERT_EQ(QueueWithAmberlin("on_access_scanner.engine.updates.outdated", R"({"days":9})"), 0);
  ASSERT_TRUE(metrics.WaitForCount(1)) << PelvaneLog();
  std::vector<pelvane_test::Received> messages = metrics.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 1u);
  EXPECT_EQ(messages[0].body["name"], "alert");
  EXPECT_EQ(messages[0].body["version"], "obrik-alert-message-v1");
  std::vector<json> alerts = metrics.Alerts();
  ASSERT_EQ(alerts.size(), 1u) << messages[0].body.dump();
  EXPECT_EQ(alerts[0]["alertType"], "on_access_scanner.engine.updates.outdated");
  EXPECT_EQ(alerts[0]["alertData"], json::parse(R"({"days":9})"));
  ASSERT_TRUE(alerts[0]["clientDate"].is_number_integer());
  EXPECT_GE(alerts[0]["clientDate"].get<int64_t>(), before);
  EXPECT_LE(alerts[0]["clientDate"].get<int64_t>(), NowMs());
  EXPECT_EQ(alerts[0].size(), 3u);
  EXPECT_TRUE(WaitForEmptyQueue()) << Pending().dump();
  EXPECT_EQ(StopStore(host), 0);
}

TEST_F(PelvaneHostTest, RecordsQueuedWhileThePlugInWasStoppedGoOutAtItsStart) {
  RecordingServer metrics;
  pid_t store = StartStore();
  Queue("alert_200_aa", "while.stopped.b", 1700000000123, json{{"k", "v"}});
  Queue("alert_100_bb", "while.stopped.a", 1700000000000);
  ASSERT_EQ(StopStore(store), 0);
  RegisterPelvane();
  pid_t host = StartHost();
  ASSERT_TRUE(metrics.WaitForCount(2)) << PelvaneLog();
  std::vector<json> alerts = metrics.Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  for (const json& alert : alerts) {
    if (alert["alertType"] == "while.stopped.b") {
      EXPECT_EQ(alert["clientDate"], 1700000000123);
      EXPECT_EQ(alert["alertData"], (json{{"k", "v"}}));
    } else {
      EXPECT_EQ(alert["alertType"], "while.stopped.a");
    }
  }
  EXPECT_TRUE(WaitForEmptyQueue());
  // Stopped within the running host, then queued to, then started again.
  ASSERT_EQ(RunGarrow({"-stop:Pelvane"}), 0) << ReadLog(u"Hoster");
  ASSERT_EQ(QueueWithAmberlin("while.stopped.c", "{}"), 0);
  ASSERT_EQ(RunGarrow({"-start:Pelvane"}), 0) << ReadLog(u"Hoster");
  ASSERT_TRUE(metrics.WaitForCount(3)) << PelvaneLog();
  EXPECT_EQ(metrics.Alerts().back()["alertType"], "while.stopped.c");
  EXPECT_TRUE(WaitForEmptyQueue());
  EXPECT_EQ(StopStore(host), 0);
}

TEST_F(PelvaneHostTest, RecordsWaitWhileTheMetricsChannelIsDownAndAllGoOutOnceItIsBack) {
  RegisterPelvane();
  pid_t host = StartHost();
  ASSERT_EQ(QueueWithAmberlin("metrics.down.one", "{}"), 0);
  ASSERT_EQ(QueueWithAmberlin("metrics.down.two", "{}"), 0);
  ASSERT_TRUE(WaitForPelvaneLog("Alerts procession failed: '")) << PelvaneLog();
  EXPECT_EQ(Pending().size(), 2u);
  EXPECT_NE(PelvaneLog().find("Repeat in (sec): 10"), std::string::npos) << PelvaneLog();
  RecordingServer metrics;
  // The retry comes within the 10-second delay.
  ASSERT_TRUE(metrics.WaitForCount(2, 40000)) << PelvaneLog();
  std::vector<json> alerts = metrics.Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_TRUE(WaitForEmptyQueue());
  EXPECT_EQ(StopStore(host), 0);
}

TEST_F(PelvaneHostTest, AKillDuringAPassLosesNoAlert) {
  RecordingServer metrics;
  constexpr int kCount = 400;
  json queue = json::object();
  for (int i = 0; i < kCount; ++i) {
    queue["alert_" + std::to_string(1000 + i) + "_k"] = {
        {"alertType", "killed.pass." + std::to_string(i)},
        {"clientDate", i},
        {"alertData", json::object()}};
  }
  // Queued and written out by a store alone, then delivered by the plug-in until the kill.
  pid_t store = StartStore();
  Store(u"windows.alerts.pending", queue);
  ASSERT_EQ(StopStore(store), 0);
  RegisterPelvane();
  // The pass stops at the third alert until the kill has come.
  metrics.HoldFrom(3);
  pid_t host = StartHost();
  ASSERT_TRUE(metrics.WaitForCount(3)) << PelvaneLog();
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  EXPECT_EQ(WaitGarrow(host), 128 + SIGKILL);
  EXPECT_LT(metrics.Count(), static_cast<size_t>(kCount)) << "the pass ended before the kill";
  metrics.Release();
  host = StartHost();
  // The log already holds the first start's line: wait for the second one, since an unreachable
  // store would read as an empty queue.
  ASSERT_TRUE(WaitForPelvaneLog("Connected to ZENDRA sucessfully", 2)) << PelvaneLog();
  ASSERT_TRUE(WaitForEmptyQueue()) << Pending().size();
  // An alert leaves the queue once its post is answered, and the messaging library answers a post
  // before the recording server's callback runs: the last ones may still be on their way to it.
  // An answered post is the server's to deliver, so every type comes; a lost one never does.
  std::set<std::string> types;
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] {
        types.clear();
        for (const json& alert : metrics.Alerts())
          types.insert(alert["alertType"].get<std::string>());
        return types.size() == static_cast<size_t>(kCount);
      },
      30000));
  EXPECT_EQ(types.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(StopStore(host), 0);
}

TEST_F(PelvaneHostTest, TheOffFilterDropsMatchingTypesWhichAreStillDeleted) {
  RecordingServer metrics;
  pid_t store = StartStore();
  Store(u"windows.alerts.recipients.pelmo.filters.off",
        json{{"enabled", true}, {"list", {"sentrel."}}});
  ASSERT_EQ(StopStore(store), 0);
  RegisterPelvane();
  pid_t host = StartHost();
  ASSERT_EQ(QueueWithAmberlin("sentrel.malware.block", "{}"), 0);
  ASSERT_EQ(QueueWithAmberlin("sentrel", "{}"), 0);
  ASSERT_EQ(QueueWithAmberlin("on_access_scanner.error", "{}"), 0);
  ASSERT_TRUE(WaitForEmptyQueue()) << Pending().dump() << PelvaneLog();
  ASSERT_TRUE(metrics.WaitForCount(2));
  std::vector<std::string> types;
  for (const json& alert : metrics.Alerts()) types.push_back(alert["alertType"]);
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"on_access_scanner.error", "sentrel"}));
  // Switched off live: the next matching alert goes out.
  Store(u"windows.alerts.recipients.pelmo.filters.off",
        json{{"enabled", false}, {"list", {"sentrel."}}});
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    if (!Pending().empty()) return false;
    if (QueueWithAmberlin("sentrel.malware.block", "{}") != 0) return false;
    return metrics.WaitForCount(3, 3000);
  }));
  EXPECT_EQ(StopStore(host), 0);
}

TEST_F(PelvaneHostTest, AStringValuedRecordIsLoggedOnEveryPassAndKept) {
  RecordingServer metrics;
  RegisterPelvane();
  pid_t host = StartHost();
  StoreRaw("windows.alerts.pending.alert_5_bad", "not a record");
  ASSERT_TRUE(WaitForPelvaneLog("Failed to parse alert id: alert_5_bad, error: ")) << PelvaneLog();
  ASSERT_EQ(QueueWithAmberlin("after.bad", "{}"), 0);
  ASSERT_TRUE(metrics.WaitForCount(1)) << PelvaneLog();
  EXPECT_EQ(metrics.Alerts().at(0)["alertType"], "after.bad");
  ASSERT_TRUE(WaitForPelvaneLog("Failed to parse alert id: alert_5_bad, error: ", 2))
      << PelvaneLog();
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pending().size() == 1; }));
  EXPECT_TRUE(Pending().contains("alert_5_bad"));
  EXPECT_EQ(StopStore(host), 0);
}

TEST_F(PelvaneHostTest, WithoutTheEngineServiceThePlugInWaitsForItsStopAndEndsCleanly) {
  RegisterPelvane();
  pid_t host = StartHost();
  EXPECT_TRUE(WaitForPelvaneLog("Monitoring started")) << PelvaneLog();
  EXPECT_EQ(StopStore(host), 0);
  std::string log = PelvaneLog();
  EXPECT_NE(log.find("Starting: 100\\Pelvane. Version: 2.1.168.0"), std::string::npos) << log;
  EXPECT_NE(log.find("Using old alerts scheme."), std::string::npos) << log;
  // The library is there, the engine is not: the connection waits for the engine's return.
  EXPECT_NE(log.find("initializeConnection FAILED"), std::string::npos) << log;
  EXPECT_EQ(log.find("Connection to scanning platform initiated"), std::string::npos) << log;
  EXPECT_NE(log.find("Stop signaled"), std::string::npos) << log;
  EXPECT_NE(log.find("Monitoring stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopped: 100\\Pelvane"), std::string::npos) << log;
}

// Takes nothing: the engine monitor uses only its parser.
class IdleAlertSender : public IAlertSender {
 public:
  void sendAlert(const nlohmann::json&) override {}
  bool sendSettingsUpstream(const nlohmann::json&) override { return true; }
};

// The engine monitor in this process, whose folder holds no engine library, with the map pointing
// nowhere: the load is tried again every 200 ms until the stop event is set.
TEST_F(PelvaneHostTest, WithoutTheEngineLibraryTheMonitorRetriesUntilItsStopEvent) {
  ASSERT_TRUE(
      win32::testing::MapDelayLoadLibrary(1400, u"kavoapi32.dll", "/nonexistent/missing.so"));
  NorvTolmLog_OpenW(u"OBRIK", u"AlertSenderPlugin", NORV_TOLM_LOG_DEBUG, 0);
  IdleAlertSender sender;
  KAVOSDKAlertParser2 parser;
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(stop, nullptr);
  std::thread stopper([&] {
    EXPECT_TRUE(WaitForPelvaneLog("Fennick SDK failed to load", 3)) << PelvaneLog();
    SetEvent(stop);
  });
  {
    PirrickMonitoring monitor(sender, parser);
    monitor.start(stop);
    EXPECT_FALSE(monitor.isRunning());
  }
  stopper.join();
  CloseHandle(stop);
  NorvTolmLog_Close();
  EXPECT_GE(CountInPelvaneLog("Fennick SDK failed to load"), 3u);
  EXPECT_EQ(CountInPelvaneLog("Fennick SDK is not available but stop requested! Exiting..."), 1u)
      << PelvaneLog();
  EXPECT_EQ(CountInPelvaneLog("Monitoring started"), 0u);
}

// The plug-in object in a process of its own whose folder holds none of the libraries: the start
// with one client library pointed nowhere (args: the library's name or "none"); exits 0 when
// PluginInitialize succeeded, 1 when it failed.
TOLM_TEST_CHILD(PelvaneInitialize) {
  if (args.at(0) != "none") {
    std::u16string name(args[0].begin(), args[0].end());
    if (!win32::testing::MapDelayLoadLibrary(100, name, "/nonexistent/missing.so")) return 10;
  }
  AlertSenderPlugin plugin;
  return plugin.PluginInitialize() ? 0 : 1;
}

// The scheme the plug-in object chooses in a fresh process: 1 new, 0 old.
TOLM_TEST_CHILD(PelvaneScheme) {
  AlertSenderPlugin plugin;
  return plugin.isNewSchemeUsed() ? 1 : 0;
}

struct MissingLibrary {
  const char* library;
  int expected;
  const char* logLine;  // null: none expected
};

TEST_F(PelvaneHostTest, AMissingClientLibraryFailsTheStartNamingIt) {
  const MissingLibrary cases[] = {
      {"none", 0, nullptr},
      {"Keltra_32.dll", 1,
       "AlertSenderPlugin::PluginInitialize: DelayLoadLibrary failed: 1: Keltra_32.dll"},
      {"Ostrel_32.dll", 1,
       "AlertSenderPlugin::PluginInitialize: Failed to delay load 'Ostrel_32.dll': 1"},
  };
  for (const MissingLibrary& c : cases) {
    SCOPED_TRACE(c.library);
    pid_t child = win32::testing::SpawnChild("PelvaneInitialize", {c.library});
    EXPECT_EQ(win32::testing::WaitChild(child), c.expected);
    if (c.logLine != nullptr) {
      EXPECT_EQ(CountInPelvaneLog(c.logLine), 1u) << PelvaneLog();
    }
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
  }
}

TEST_F(PelvaneHostTest, TheConfigurationCodeChoosesTheScheme) {
  struct Case {
    const char* config;  // null: no value
    int expected;
  } cases[] = {{"ZW", 1}, {"QJ", 1}, {"JXR", 1}, {"zw", 0}, {" ZW", 0}, {"ZW ", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config != nullptr ? c.config : "(none)");
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"));
    if (c.config != nullptr) {
      std::u16string value(c.config, c.config + std::strlen(c.config));
      ASSERT_TRUE(registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                                       std::u16string(u"Config"), value));
    } else {
      registry.DeleteValue(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                           std::u16string(u"Config"));
    }
    EXPECT_EQ(norv::alerts::getClientConfiguration(), c.config != nullptr ? c.config : "");
    EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("PelvaneScheme")), c.expected);
  }
}

}  // namespace
