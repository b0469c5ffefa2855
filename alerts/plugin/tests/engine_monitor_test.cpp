// The engine monitor in a real Garrow hosting the store, client authentication, the metrics
// plug-in and the alert plug-in, beside the engine service and the back-end simulator; events and
// engine status records are published with the kavo tool. An on-access alert reaches the
// simulator (as a queued record in the new scheme, as a flat alert in the old one) and the event
// log; the monitor's calls stand in the engine's command log; an engine that comes back, a refused
// callback registration and the offload scanning agent's status changes are followed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "engine_process.h"
#include "status_testing.h"
#include "win32/machine.h"
#include "win32/sid.h"
#include "win32/utf.h"
#include "win32/wts.h"

namespace {

using nlohmann::json;

constexpr char kAlertTopic[] = "alert";
constexpr char kAlertFormat[] = "obrik-alert-message-v1";
constexpr char kInitiated[] = "Connection to scanning platform initiated";
constexpr uint32_t kRefused = 0x80000007u;
constexpr char kNoAlert[] = "No Marlix connection alert";

// The on-access alert of a deleted infection in the session.
std::string InfectionEvent(DWORD session) {
  return R"({"rl":"kavo.evt.oas.alert","rv":{"act":"del","ifmly":"virus",)"
         R"("obj":{"ref":"C:\\a\\eicar.com","sha1":"3395856ce81f2b7382dee72602f798b642f14140"},)"
         R"("iname":"EICAR-Test-File","itype":"virus","engi":7,"accesspid":4242,"termsess":)" +
         std::to_string(session) + "}}";
}

class EngineMonitorTest : public status_test::UpstreamTest {
 protected:
  void SetUp() override {
    UpstreamTest::SetUp();
    if (HasFatalFailure()) return;
    // The plug-in's debug lines are part of what the tests look at.
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    ASSERT_TRUE(registry.WriteDword(u"SOFTWARE\\Norvane\\TOLM\\Logging\\OBRIK\\AlertSenderPlugin",
                                    u"LogLevel", 5));
    ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
    ASSERT_TRUE(engine_.Start());
    win32::machine::OpenOwnedFolder("eventlog", 01777);
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(EVENTLOG_TOOL, {"install", PROVIDERS_MANIFEST}, {});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  static void SetClientConfiguration(const std::u16string& config) {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    ASSERT_TRUE(registry.CreateKey(u"SOFTWARE\\Norvane\\Halvrin"));
    ASSERT_TRUE(registry.WriteString(u"SOFTWARE\\Norvane\\Halvrin", u"Config", config));
  }
  static void Kavo(const std::vector<std::string>& arguments) {
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(kavo_test::EngineProcess::ToolPath(), arguments, {});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  static std::string SessionName(pid_t host) {
    return "PirrickBaseHosterPluginSession" + std::to_string(host);
  }
  // The engine shows the host's context with the monitor's session and topics.
  bool WaitEngineConnected(pid_t host) {
    return engine_.WaitForState(
        [&](const json& state) {
          for (const json& connection : state["connections"])
            if (connection.value("pid", -1) == host && connection.value("kind", "") == "context" &&
                connection["sessions"].dump().find(SessionName(host)) != std::string::npos &&
                connection["topics"].dump().find("kavo.stat.engine") != std::string::npos)
              return true;
          return false;
        },
        60000);
  }
  // The host up with the monitor connected to the engine; its pid.
  pid_t StartConnected() {
    RegisterPelvane();
    pid_t host = StartAll();
    EXPECT_TRUE(WaitForPelvaneLog(kInitiated, 1, 60000)) << PelvaneLog();
    EXPECT_TRUE(WaitEngineConnected(host)) << engine_.Tool({{"op", "state"}}).dump();
    return host;
  }
  // The command log's lines of the host.
  std::vector<json> HostLog(pid_t host) {
    std::vector<json> lines;
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == host) lines.push_back(line);
    return lines;
  }
  // The alert types the simulator took in, in arrival order.
  std::vector<std::string> IngestedTypes() {
    std::vector<std::string> types;
    for (const json& alert : IngestedAlerts()) types.push_back(alert.value("alertType", ""));
    return types;
  }
  // The stored offload state: -1 when nothing is stored.
  static int StoredOffloadState() {
    zendra::IpcMessage request =
        store_test::MakeRequest(zendra::IpcMessageType::GetValue, u"vessa", u"S-1-5-18",
                                "internal.offload_scanning_agent.connected");
    request.client = u"test";
    store_test::Answer answer = store_test::Request(request);
    if (answer.result() == 10) return -1;
    if (answer.result() != 0 || !answer.response) return -2;
    return zendra::ReadBool(answer.response->payload) ? 1 : 0;
  }
  static std::string Domain() { return win32::Utf16ToUtf8(win32::security::ComputerNetbiosName()); }

  kavo_test::EngineProcess engine_;
};

TEST_F(EngineMonitorTest, NewSchemeAlertIsQueuedAndReachesTheSimulatorAndTheEventLog) {
  SetClientConfiguration(u"ZW");
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(65534, std::nullopt, &session), 0u);
  pid_t host = StartConnected();

  // An event without text is handed on and ignored.
  Kavo({"publish", "kavo.evt.oas.alert"});
  ASSERT_TRUE(WaitForPelvaneLog("Got OAS alert with JSON: null. Extra data size: 0"))
      << PelvaneLog();
  Kavo({"publish", "kavo.evt.oas.alert", InfectionEvent(session)});
  ASSERT_TRUE(WaitForIngested(kAlertTopic, kAlertFormat, 1)) << PelvaneLog();
  EXPECT_TRUE(WaitForPelvaneLog("Successfully send alert to API")) << PelvaneLog();
  EXPECT_TRUE(win32::testing::WaitFor([] { return Pending().empty(); })) << Pending().dump();

  std::vector<json> alerts = IngestedAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  const json& alert = alerts[0];
  EXPECT_EQ(alert.value("alertType", ""), "on_access_scanner.file_infection.delete");
  EXPECT_TRUE(alert["clientDate"].is_number_integer()) << alert.dump();
  const json expected = {{"engineId", 7},
                         {"infectionName", "EICAR-Test-File"},
                         {"infectionType", "virus"},
                         {"path", "C:\\a\\eicar.com"},
                         {"processId", 4242},
                         {"sessionId", session},
                         {"sha1", "3395856ce81f2b7382dee72602f798b642f14140"},
                         {"userName", Domain() + "\\nobody"}};
  EXPECT_EQ(alert["alertData"].dump(), expected.dump());

  // The event-log sink wrote it too.
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    win32::testing::ProgramRun run = win32::testing::RunProgram(EVENTLOG_TOOL, {"query"}, {});
    return run.exitCode == 0 &&
           run.out.find("on_access_scanner.file_infection.delete") != std::string::npos;
  })) << win32::testing::RunProgram(EVENTLOG_TOOL, {"query"}, {}).out;
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(EngineMonitorTest, OldSchemeEventReachesTheSimulatorAsAFlatAlert) {
  pid_t host = StartConnected();
  Kavo({"publish", "kavo.evt.oas.alert", InfectionEvent(0)});
  ASSERT_TRUE(WaitForIngested(kAlertTopic, kAlertFormat, 1)) << PelvaneLog();
  std::vector<json> alerts = IngestedAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].value("alertType", ""), "file");
  EXPECT_EQ(alerts[0].value("action", ""), "deleted");
  EXPECT_EQ(alerts[0].value("filePath", ""), "C:\\a\\eicar.com");
  EXPECT_EQ(alerts[0].value("name", ""), "EICAR-Test-File");
  EXPECT_FALSE(alerts[0].contains("alertData")) << alerts[0].dump();
  EXPECT_EQ(CountInPelvaneLog("Successfully send alert to API"), 0u);
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(EngineMonitorTest, TheCommandLogHoldsTheSubscriptionAndEventsFollowAnEngineThatCameBack) {
  SetClientConfiguration(u"ZW");
  pid_t host = StartConnected();
  const std::string subscription =
      R"({"sub" :["kavo.evt.oas","kavo.evt.ods.alert","kavo.evt.sr.block","kavo.evt.wts",)"
      R"("kavo.evt.trabo","kavo.evt.seppik","kavo.evt.oas.ac.file_block","kavo.evt.dns.block",)"
      R"("kavo.evt.ipaddress.block","kavo.stat.engine"]})";
  bool subscribed = false;
  bool session = false;
  for (const json& line : HostLog(host)) {
    if (line.value("call", "") == "ExecuteCommand" && line.value("ctl", -1) == 3 &&
        line.value("r", 1u) == 0)
      subscribed = subscribed || line.value("text", "") == subscription;
    if (line.value("call", "") == "CreateScanningSession" && line.value("r", 1u) == 0)
      session = session || line.value("name", "") == SessionName(host);
  }
  EXPECT_TRUE(subscribed) << json(engine_.Log()).dump(1);
  EXPECT_TRUE(session) << json(engine_.Log()).dump(1);

  // The library hands the returning engine the monitor's subscription and session again.
  size_t disconnected = CountInPelvaneLog("Disconnected");
  engine_.Kill();
  ASSERT_TRUE(WaitForPelvaneLog("Disconnected", disconnected + 1)) << PelvaneLog();
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(WaitEngineConnected(host)) << engine_.Tool({{"op", "state"}}).dump();
  Kavo({"publish", "kavo.evt.dns.block",
        R"({"rl":"kavo.evt.dns.block","rv":{"URL":"bad.example","SessionID":0}})"});
  ASSERT_TRUE(WaitForIngested(kAlertTopic, kAlertFormat, 1)) << PelvaneLog();
  std::vector<json> alerts = IngestedAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].value("alertType", ""), "network_interceptor.dns.block");
  EXPECT_EQ(alerts[0]["alertData"].dump(),
            json({{"dnsName", "bad.example"}, {"sessionId", 0}, {"userName", "System"}}).dump());
  // The plug-in went on as it was.
  EXPECT_EQ(::kill(host, 0), 0);
  EXPECT_EQ(CountInPelvaneLog("Monitoring started"), 1u);
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(EngineMonitorTest, ARefusedCallbackRegistrationIsMadeAgainAtTheNextConnect) {
  SetClientConfiguration(u"ZW");
  Kavo({"fault", "--ctl", "4", "--status", std::to_string(kRefused), "--times", "1"});
  RegisterPelvane();
  // The library connects its context in the background: a registration made before that is kept
  // in the library and never reaches the engine, whose fault then stays armed. The monitor's later
  // calls (the alert callback, the subscription, the session) reached the engine in that case;
  // the host is started again until the engine has seen, and refused, the first one.
  auto seen = [&](pid_t pid, bool* refused) {
    bool later = false;
    for (const json& line : HostLog(pid)) {
      const int control = line.value("ctl", -1);
      if (control == 4 && line.value("r", 0u) == kRefused) *refused = true;
      if (control == 8 || control == 3 || line.value("call", "") == "CreateScanningSession")
        later = true;
    }
    return *refused || later;
  };
  pid_t host = -1;
  bool refused = false;
  // The monitor's connection attempts that ended, and the engine's connect callbacks, as the log
  // counts them: the lines of earlier hosts are left out.
  auto ended = [&] {
    return CountInPelvaneLog("initializeConnection FAILED") + CountInPelvaneLog(kInitiated);
  };
  auto connects = [&] { return CountInPelvaneLog("callbackOnConnect: Connected"); };
  size_t endedBefore = 0;
  size_t connectsBefore = 0;
  for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
    if (host > 0) {
      ASSERT_EQ(StopServices(host), 0);
    }
    endedBefore = ended();
    connectsBefore = connects();
    host = StartAll();
    ASSERT_TRUE(win32::testing::WaitFor([&] { return seen(host, &refused); }, 60000))
        << json(engine_.Log()).dump(1);
  }
  ASSERT_TRUE(refused) << json(engine_.Log()).dump(1);
  ASSERT_TRUE(WaitForPelvaneLog("NORVKAVO_ExecuteCommand (set setting cb) FAILED: " +
                                std::to_string(kRefused)))
      << PelvaneLog();
  EXPECT_TRUE(WaitForPelvaneLog("initializeConnection FAILED")) << PelvaneLog();
  // The engine refused either the attempt at the start, when the context had reached it already
  // (then the connect callback's attempt follows, and succeeds), or the connect callback's
  // attempt (then the next comes with the engine's return). The engine is killed once every
  // attempt has ended, the one at the start and one per connect callback: a kill in the middle
  // of one would leave the monitor connected without the session that the library hands the next
  // engine.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        const size_t callbacks = connects() - connectsBefore;
        return callbacks >= 1 && ended() - endedBefore == 1 + callbacks;
      },
      60000))
      << PelvaneLog();
  engine_.Kill();
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(WaitEngineConnected(host)) << engine_.Tool({{"op", "state"}}).dump() << "\n"
                                         << PelvaneLog();
  Kavo({"publish", "kavo.evt.ipaddress.block",
        R"({"rl":"kavo.evt.ipaddress.block","rv":{"IP":"10.1.2.3"}})"});
  ASSERT_TRUE(WaitForIngested(kAlertTopic, kAlertFormat, 1)) << PelvaneLog();
  EXPECT_EQ(IngestedTypes(), std::vector<std::string>{"network_interceptor.ip.block"});
  EXPECT_EQ(CountInPelvaneLog("NORVKAVO_ExecuteCommand (set setting cb) FAILED"), 1u);
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(EngineMonitorTest, TheOffloadAgentsStateFollowsTheEngineStatusRecords) {
  pid_t host = StartConnected();
  const std::string established = "offload_scanning_agent.connection.established";
  const std::string error = "offload_scanning_agent.connection.error";
  struct Step {
    const char* what;
    std::vector<std::string> kavo;
    bool deleteStored;    // the stored state removed first
    bool enabled;         // windows.offload_scanning_agent.enabled
    bool activated;       // windows.offload_scanning_agent.activated
    int stored;           // the state stored afterwards (-1: none)
    std::string alert;    // the alert it sends (empty: none)
    const char* logLine;  // a line it logs (null: none checked)
  };
  const std::vector<Step> steps = {
      {"an empty engine list",
       {"set", "kavo.stat.engine", "[]"},
       false,
       true,
       true,
       -1,
       "",
       nullptr},
      {"the first connected status after it is skipped",
       {"engine", "10040", "2"},
       false,
       true,
       true,
       -1,
       "",
       "Skip first Marlix is connected status"},
      {"the next one is stored and reported",
       {"engine", "10040", "2", R"({"ver":"2"})"},
       false,
       true,
       true,
       1,
       established,
       nullptr},
      {"loaded but disabled", {"engine", "10040", "6"}, false, true, true, 0, error, nullptr},
      {"loaded again, not skipped",
       {"engine", "10040", "2", R"({"ver":"3"})"},
       false,
       true,
       true,
       1,
       established,
       nullptr},
      {"a list without the agent",
       {"set", "kavo.stat.engine", R"([{"id":1,"status":2}])"},
       false,
       true,
       true,
       0,
       error,
       nullptr},
      {"nothing stored and not connected",
       {"set", "kavo.stat.engine", R"([{"id":1,"status":2,"ver":"x"}])"},
       true,
       true,
       true,
       0,
       error,
       nullptr},
      {"a record of the wrong type counts as not connected",
       {"set", "kavo.stat.engine", R"([{"id":10040,"status":"2"}])"},
       true,
       true,
       true,
       0,
       error,
       "Failed to parse json: "},
      {"not enabled: stored, no alert",
       {"engine", "10040", "2", R"({"ver":"4"})"},
       false,
       false,
       true,
       1,
       "",
       nullptr},
      {"enabled again", {"engine", "10040", "6"}, false, true, true, 0, error, nullptr},
      {"not activated: stored, no alert",
       {"engine", "10040", "2", R"({"ver":"5"})"},
       false,
       true,
       false,
       1,
       "",
       nullptr},
      {"activated again", {"engine", "10040", "6"}, false, true, true, 0, error, nullptr},
  };
  std::vector<std::string> alerts;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.deleteStored) Delete(u"internal.offload_scanning_agent.connected");
    StoreRaw("windows.offload_scanning_agent.enabled", step.enabled);
    StoreRaw("windows.offload_scanning_agent.activated", step.activated);
    size_t changes = CountInPelvaneLog("Got callbackOnSettingChanged with JSON: ");
    size_t lines = step.logLine != nullptr ? CountInPelvaneLog(step.logLine) : 0;
    size_t noAlerts = CountInPelvaneLog(kNoAlert);
    Kavo(step.kavo);
    ASSERT_TRUE(WaitForPelvaneLog("Got callbackOnSettingChanged with JSON: ", changes + 1))
        << PelvaneLog();
    if (step.logLine != nullptr) {
      EXPECT_TRUE(WaitForPelvaneLog(step.logLine, lines + 1)) << PelvaneLog();
    }
    if (step.stored >= 0) {
      EXPECT_TRUE(win32::testing::WaitFor([&] { return StoredOffloadState() == step.stored; }))
          << StoredOffloadState() << PelvaneLog();
    } else {
      EXPECT_EQ(StoredOffloadState(), -1);
    }
    if (step.stored >= 0 && step.alert.empty() && !(step.enabled && step.activated)) {
      // The state is stored before the plug-in looks at whether to alert; the next step's
      // settings must not be written before it has looked.
      EXPECT_TRUE(WaitForPelvaneLog(kNoAlert, noAlerts + 1)) << PelvaneLog();
    }
    if (!step.alert.empty()) {
      alerts.push_back(step.alert);
      ASSERT_TRUE(WaitForIngested(kAlertTopic, kAlertFormat, alerts.size())) << PelvaneLog();
      EXPECT_EQ(IngestedTypes(), alerts);
    }
  }
  EXPECT_EQ(IngestedTypes(), alerts);
  for (const json& alert : IngestedAlerts()) EXPECT_EQ(alert["alertData"], json::object());
  EXPECT_EQ(StopServices(host), 0);
}

}  // namespace
