// The filtering engine's event monitor in the test process, over a session of the real engine
// stand-in whose firewall service runs under the machine's service manager, with the provider
// over the real store: network events reported with `winfw event` become lines of Blocks.log
// and Events.log, rules added and removed with the winfw tool become filter changes that ask for
// reapplies (debounced into the trigger key), and faults of the subscriptions and options are
// logged. The line's pieces as a table of records.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "client.h"
#include "fw_settings.h"
#include "install.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win_api.h"
#include "win32/com.h"
#include "win32/service.h"
#include "win32/shell.h"
#include "win32/sid.h"
#include "win_fw.h"
#include "win_fw_event_monitor.h"
#include "winfw_fixture.h"

namespace event_monitor_test {
namespace {

using brastow_test::FirewallTest;
using nlohmann::json;
using win32::testing::WaitFor;
using winfw_test::WinfwTest;

constexpr char16_t kLog[] = u"EventMonitorTest";
constexpr char16_t kTrigger[] = u"windows.firewall.trigger_filters_reapply";

// The real provider, counting the reapply requests.
class CountingProvider : public FWSettings {
 public:
  void triggerFiltersReapply() override {
    ++requests;
    FWSettings::triggerFiltersReapply();
  }
  std::atomic<int> requests{0};
};

// The monitor whose handling of an addition can be held until the test lets it go on.
class GatedMonitor : public WinFWEventMonitor {
 public:
  using WinFWEventMonitor::WinFWEventMonitor;
  void onFWFilterChanged(const FWPM_FILTER_CHANGE0* change) override {
    if (change->changeType == FWPM_CHANGE_ADD) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++arrived_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    WinFWEventMonitor::onFWFilterChanged(change);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  bool WaitArrived(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int arrived_ = 0;
};

class EventMonitorTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    StartStore();
    ASSERT_EQ(winfw::install::Install(winfw_test::ProgramFolder()), 0u);
    manager_ = win32::testing::SpawnChild("WinfwServiceManager");
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
    ASSERT_TRUE(WinfwTest::WaitForServiceState(SERVICE_RUNNING));
    ASSERT_TRUE(WinfwTest::WaitUntilAnswering());
    NorvTolmLog_OpenW(u"Firewall", kLog, NORV_TOLM_LOG_DEBUG, 0);
    provider_ = std::make_shared<CountingProvider>();
    ASSERT_TRUE(provider_->start({})) << Log();
    FWPM_SESSION0 session{};
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine_), 0u);
    sessionKey_ = session.sessionKey;
  }
  void TearDown() override {
    if (monitor_) monitor_->stopMonitoring();
    monitor_.reset();
    if (engine_ != nullptr) FwpmEngineClose0(engine_);
    if (provider_) provider_->stop();
    provider_.reset();
    NorvTolmLog_Close();
    NorvOs::ResetSystemVersionForTesting();
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
    }
    FirewallTest::TearDown();
  }
  static std::string Log() { return FirewallLog(kLog); }
  static win32::testing::ProgramRun Winfw(const std::vector<std::string>& args) {
    return win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw", args);
  }
  static void WinfwOk(const std::vector<std::string>& args) {
    win32::testing::ProgramRun run = Winfw(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // The engine's side as the service reports it.
  static json Engine() {
    winfw::wire::Request request;
    request.op = winfw::wire::Op::kState;
    json answer;
    if (FAILED(winfw::client::Call(request, &answer))) return json::object();
    return answer["value"]["engine"];
  }
  static bool Subscribed(int netEvents, int filters) {
    json engine = Engine();
    return engine.value("netEventSubscribers", -1) == netEvents &&
           engine.value("filterSubscribers", -1) == filters;
  }
  static json FilterNamed(const std::string& name) {
    const json engine = Engine();
    for (const json& filter : engine["filters"])
      if (filter.value("name", std::string()) == name) return filter;
    return nullptr;
  }
  template <typename Monitor = WinFWEventMonitor>
  Monitor* StartMonitor(int netEvents = 1, int filters = 1) {
    auto monitor = std::make_shared<Monitor>(engine_, sessionKey_);
    Monitor* raw = monitor.get();
    monitor_ = monitor;
    EXPECT_TRUE(monitor_->startMonitoring(provider_)) << Log();
    EXPECT_TRUE(WaitFor([&] { return Subscribed(netEvents, filters); })) << Engine().dump();
    return raw;
  }
  // The provider counts on from 1 when the key is not there.
  int64_t Trigger() { return TolmZendra_GetInt64(Handle(), kTrigger, 1, nullptr); }

  pid_t manager_ = -1;
  HANDLE engine_ = nullptr;
  GUID sessionKey_{};
  std::shared_ptr<CountingProvider> provider_;
  std::shared_ptr<WinFWEventMonitor> monitor_;
};

// Reported events become one line each, in the log their type chooses.
TEST_F(EventMonitorTest, ReportedEventsBecomeLinesOfTheirLogs) {
  WinfwOk({"rule", "add", "Block the peer's discard port", "Direction=out", "Action=block",
           "Protocol=tcp", "RemotePorts=9", "Description=Keeps port 9 closed"});
  StartMonitor();
  EXPECT_TRUE(
      WaitForFirewallLog("WinFWEventMonitor::startMonitoring: Monitoring started", 1, u"Events"));
  const json filter = FilterNamed("Block the peer's discard port");
  ASSERT_TRUE(filter.is_object()) << Engine().dump();
  const std::string filterId = std::to_string(filter["id"].get<uint64_t>());
  struct Case {
    std::vector<std::string> args;
    const char16_t* log;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"classify-drop", "protocol=6", "localAddress=198.18.0.2", "remoteAddress=198.18.0.1",
        "localPort=40000", "remotePort=9", "filterId=" + filterId, "layerId=48", "direction=0",
        "user=S-1-5-18"},
       u"Blocks",
       "Type: FWPM_NET_EVENT_TYPE_CLASSIFY_DROP. Dropped by filter: Block the peer's discard "
       "port, Keeps port 9 closed. Dropped by layer: ALE Connect v4 Layer. Direction: outbound. "
       "Local port: 40000. Remote port: 9. IPv4 local address: 198.18.0.2. IPv4 remote address: "
       "198.18.0.1. User SID: S-1-5-18. Protocol: TCP. "},
      {{"classify-drop", "protocol=17", "filterId=999999", "layerId=7", "direction=0x3900",
        "ipVersion=6", "remoteAddress=fe80::1", "application=C:\\x.exe"},
       u"Blocks",
       "Type: FWPM_NET_EVENT_TYPE_CLASSIFY_DROP. Direction: inbound. IPv6 remote address: "
       "fe80::1. Application: C:\\x.exeProtocol: UDP. "},
      {{"classify-drop", "protocol=1", "loopback=on"},
       u"Blocks",
       "Type: FWPM_NET_EVENT_TYPE_CLASSIFY_DROP. Loopback. Protocol: ICMP. "},
      {{"classify-drop", "protocol=6", "direction=77"},
       u"Blocks",
       "Type: FWPM_NET_EVENT_TYPE_CLASSIFY_DROP. Direction: unknown - 77. Protocol: TCP. "},
      {{"classify-allow", "protocol=6", "remotePort=7"},
       u"Events",
       "Type: FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW. Remote port: 7. Protocol: TCP. "},
      {{"ike-mm-failure", "protocol=59"},
       u"Events",
       "Type: FWPM_NET_EVENT_TYPE_IKEEXT_MM_FAILURE. Protocol: 59\r\n"},
      {{"ipsec-kernel-drop", "protocol=78"},
       u"Blocks",
       "Type: FWPM_NET_EVENT_TYPE_IPSEC_KERNEL_DROP. Protocol: ICLFXBM\r\n"},
      {{"capability-allow", "protocol=58"},
       u"Events",
       "Type: FWPM_NET_EVENT_TYPE_CAPABILITY_ALLOW. Protocol: ICMPv6. "},
      {{"42", "protocol=132"}, u"Events", "Type: 42. Protocol: SCTP. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"event"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    WinfwOk(args);
    EXPECT_TRUE(WaitForFirewallLog(c.line, 1, c.log)) << FirewallLog(c.log);
    const char16_t* other = std::u16string(c.log) == u"Blocks" ? u"Events" : u"Blocks";
    EXPECT_EQ(CountInFirewallLog(c.line, other), 0u);
  }
}

// Filters added and deleted ask for reapplies; a run of additions of one name is logged once.
TEST_F(EventMonitorTest, FilterChangesAskForReappliesAndARunOfOneNameIsLoggedOnce) {
  const int64_t before = Trigger();
  StartMonitor();
  // A rule of all three profiles is three filters of its name.
  WinfwOk({"rule", "add", "Inbound service port", "Protocol=tcp", "LocalPorts=1001"});
  EXPECT_TRUE(WaitFor([&] { return provider_->requests >= 3; })) << Log();
  EXPECT_TRUE(WaitForFirewallLog("Changed filter: Inbound service port (", 1, u"Events"));
  EXPECT_TRUE(WaitFor([&] { return Trigger() == before + 1; }, 30000));
  EXPECT_EQ(provider_->requests, 3);
  EXPECT_EQ(CountInFirewallLog("Changed filter: Inbound service port (", u"Events"), 1u);

  // A deletion of a rule of one profile, one filter: a request, no line.
  WinfwOk(
      {"rule", "add", "Public service port", "Protocol=tcp", "LocalPorts=1002", "Profiles=public"});
  EXPECT_TRUE(WaitFor([&] { return provider_->requests >= 4; })) << Log();
  EXPECT_TRUE(WaitForFirewallLog("Changed filter: Public service port (", 1, u"Events"));
  const size_t lines = CountInFirewallLog("Changed filter:", u"Events");
  WinfwOk({"rule", "delete", "Public service port"});
  EXPECT_TRUE(WaitFor([&] { return provider_->requests >= 5; })) << Log();
  EXPECT_TRUE(WaitFor([&] { return Trigger() == before + 2; }, 30000));
  EXPECT_EQ(provider_->requests, 5);
  EXPECT_EQ(CountInFirewallLog("Changed filter:", u"Events"), lines);
}

// A filter deleted before the monitor looked it up: nothing for the addition, a request for the
// deletion.
TEST_F(EventMonitorTest, AFilterGoneBeforeItsLookupIsLeftOut) {
  GatedMonitor* monitor = StartMonitor<GatedMonitor>();
  monitor->Hold();
  WinfwOk(
      {"rule", "add", "Short-lived rule", "Protocol=udp", "LocalPorts=5000", "Profiles=private"});
  ASSERT_TRUE(monitor->WaitArrived(1));
  WinfwOk({"rule", "delete", "Short-lived rule"});
  monitor->Release();
  EXPECT_TRUE(WaitFor([&] { return provider_->requests >= 1; })) << Log();
  monitor_->stopMonitoring();
  EXPECT_EQ(provider_->requests, 1);
  EXPECT_EQ(CountInFirewallLog("Changed filter:", u"Events"), 0u);
}

// Faults: the options are each logged; a failed net-event subscription ends the start, a failed
// filter subscription leaves the events monitored. On Windows 7 only collection is asked for.
TEST_F(EventMonitorTest, FaultsOfOptionsAndSubscriptionsAreLogged) {
  const std::string collect =
      "FwpmEngineSetOption(FWPM_ENGINE_COLLECT_NET_EVENTS) failed with error: ";
  const std::string keywords = "FwpmEngineSetOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS)";
  const std::string ipsec = "FwpmEngineSetOption(FWPM_ENGINE_MONITOR_IPSEC_CONNECTIONS)";
  WinfwOk({"fault", "--call", "FwpmEngineSetOption0", "--code", "0x80070005"});
  NorvOs::SetSystemVersionForTesting(6, 1, 7601, 1, 1);
  StartMonitor();
  monitor_->stopMonitoring();
  EXPECT_EQ(CountInFirewallLog(collect + "5"), 0u);
  EXPECT_EQ(CountInFirewallLog(collect + "5", kLog), 1u) << Log();
  EXPECT_EQ(CountInFirewallLog(keywords, kLog), 0u);
  EXPECT_EQ(CountInFirewallLog(ipsec, kLog), 0u);
  NorvOs::ResetSystemVersionForTesting();
  StartMonitor();
  monitor_->stopMonitoring();
  EXPECT_EQ(CountInFirewallLog(collect + "5", kLog), 2u);
  EXPECT_EQ(CountInFirewallLog(keywords + " failed: 5", kLog), 1u) << Log();
  EXPECT_EQ(CountInFirewallLog(ipsec + " failed: 5", kLog), 1u);
  WinfwOk({"fault", "clear"});

  // The filter subscription fails: logged, and reported events are still written.
  WinfwOk(
      {"fault", "--call", "FwpmFilterSubscribeChanges0", "--code", "0x80070005", "--times", "1"});
  StartMonitor(1, 0);
  EXPECT_EQ(CountInFirewallLog(
                "Failed to start filter changed. FwpmFilterSubscribeChanges returned 5", kLog),
            1u)
      << Log();
  WinfwOk({"event", "classify-allow", "protocol=17"});
  EXPECT_TRUE(WaitForFirewallLog("Type: FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW. Protocol: UDP. ", 1,
                                 u"Events"));
  monitor_->stopMonitoring();
  EXPECT_TRUE(WaitFor([] { return Subscribed(0, 0); }));

  // The net-event subscription fails: the start ends without monitoring.
  WinfwOk({"fault", "--call", "FwpmNetEventSubscribe0", "--code", "0x80070005", "--times", "1"});
  WinFWEventMonitor failing(engine_, sessionKey_);
  EXPECT_FALSE(failing.startMonitoring(provider_));
  EXPECT_EQ(CountInFirewallLog("Failed to start monitoring. FwpmNetEventSubscribe returned 5. "
                               "Continuing without monitoring",
                               kLog),
            1u)
      << Log();
  failing.stopMonitoring();
  EXPECT_TRUE(Subscribed(0, 0));
}

// A subscription comes back by itself when the firewall service restarts, and none calls back
// once it was ended.
TEST_F(EventMonitorTest, SubscriptionsComeBackAfterTheServiceRestarts) {
  StartMonitor();
  WinfwTest::StopService();
  WinfwTest::StartService();
  ASSERT_TRUE(WinfwTest::WaitUntilAnswering());
  ASSERT_TRUE(WaitFor([] { return Subscribed(1, 1); })) << Engine().dump();
  WinfwOk({"event", "classify-drop", "protocol=6", "remotePort=9"});
  EXPECT_TRUE(WaitForFirewallLog(
      "Type: FWPM_NET_EVENT_TYPE_CLASSIFY_DROP. Direction: outbound. Remote port: 9. ", 1,
      u"Blocks"));
  WinfwOk({"rule", "add", "Added after the restart", "Protocol=tcp", "LocalPorts=8080",
           "Profiles=domain"});
  EXPECT_TRUE(WaitForFirewallLog("Changed filter: Added after the restart (", 1, u"Events"));
  monitor_->stopMonitoring();
  const int requests = provider_->requests;
  WinfwOk({"rule", "delete", "Added after the restart"});
  WinfwOk({"event", "classify-drop", "protocol=6", "remotePort=10"});
  EXPECT_TRUE(WaitFor([] { return Subscribed(0, 0); }));
  EXPECT_EQ(provider_->requests, requests);
  EXPECT_EQ(CountInFirewallLog("Remote port: 10. ", u"Blocks"), 0u);
}

// A filter's name is asked for once: its later drops are named without a lookup, also once the
// filter was deleted (the drop was its). The filters of a rule made again, and those of a
// restarted service, have ids that no earlier filter had, so a name once found stays right.
TEST_F(EventMonitorTest, AFilterIsAskedForOnceAndNoIdIsGivenTwice) {
  const std::string name = "Block the peer's discard port";
  const std::vector<std::string> add = {"rule",
                                        "add",
                                        name,
                                        "Direction=out",
                                        "Action=block",
                                        "Protocol=tcp",
                                        "RemotePorts=9",
                                        "Description=Keeps port 9 closed"};
  WinfwOk(add);
  StartMonitor();
  auto idOf = [&] {
    const json filter = FilterNamed(name);
    return filter.is_object() ? filter["id"].get<uint64_t>() : 0;
  };
  auto drop = [&](uint64_t filter, int port) {
    WinfwOk({"event", "classify-drop", "protocol=6", "remotePort=" + std::to_string(port),
             "filterId=" + std::to_string(filter)});
    return "Direction: outbound. Remote port: " + std::to_string(port) + ". Protocol: TCP. ";
  };
  const std::string type = "Type: FWPM_NET_EVENT_TYPE_CLASSIFY_DROP. ";
  const std::string named = type + "Dropped by filter: " + name + ", Keeps port 9 closed. ";
  const uint64_t first = idOf();
  ASSERT_NE(first, 0u) << Engine().dump();
  EXPECT_TRUE(WaitForFirewallLog(named + drop(first, 1), 1, u"Blocks")) << FirewallLog(u"Blocks");

  // From now on every lookup fails: the filter asked for before is named all the same, the
  // default block's filter, never asked for, is not.
  WinfwOk({"fault", "--call", "FwpmFilterGetById0", "--code", "0x80070005"});
  WinfwOk({"rule", "delete", name});
  ASSERT_TRUE(WaitFor([&] { return idOf() == 0; })) << Engine().dump();
  EXPECT_TRUE(WaitForFirewallLog(named + drop(first, 2), 1, u"Blocks")) << FirewallLog(u"Blocks");
  EXPECT_TRUE(WaitForFirewallLog(type + drop(65001, 3), 1, u"Blocks")) << FirewallLog(u"Blocks");
  WinfwOk({"fault", "clear"});

  WinfwOk(add);
  ASSERT_TRUE(WaitFor([&] { return idOf() != 0; })) << Engine().dump();
  const uint64_t again = idOf();
  EXPECT_GT(again, first);
  WinfwTest::StopService();
  WinfwTest::StartService();
  ASSERT_TRUE(WinfwTest::WaitUntilAnswering());
  ASSERT_TRUE(WaitFor([] { return Subscribed(1, 1); })) << Engine().dump();
  const uint64_t restarted = idOf();
  EXPECT_GT(restarted, again);
  EXPECT_TRUE(WaitForFirewallLog(named + drop(restarted, 4), 1, u"Blocks"))
      << FirewallLog(u"Blocks");
}

// The applier's own rule writes are filter changes that ask for one reapply; its pass for it
// writes nothing, so no further change comes: the trigger key moves once and then stays.
TEST_F(EventMonitorTest, TheAppliersOwnRewritesDieOutAfterOneRound) {
  SetJson(u"windows.firewall.profiles",
          R"([{"profile_name":"standard","profile_visible_name":"Standard","rules":[)"
          R"({"name":"Inbound web server port","direction":"in","action":"allow",)"
          R"("protocol":"6","local_ports":"8080"}]}])");
  ASSERT_EQ(TolmZendra_SetString(Handle(), u"windows.firewall.current_profile_name", u"standard"),
            0);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  const int64_t before = Trigger();
  provider_->stop();
  provider_ = std::make_shared<CountingProvider>();
  auto applier = std::make_shared<WinFW>();
  ASSERT_TRUE(provider_->start({applier})) << Log();
  ASSERT_TRUE(applier->start(provider_)) << Log();
  EXPECT_TRUE(WaitFor([&] { return Trigger() == before + 1; }, 60000)) << Log();
  const int requests = provider_->requests;
  EXPECT_GE(requests, 1);
  // A later change of the profile's shown name is a pass after the one the trigger asked for;
  // once its status is there, that pass wrote nothing that came back as a filter change.
  SetJson(u"windows.firewall.profiles",
          R"([{"profile_name":"standard","profile_visible_name":"Standard again","rules":[)"
          R"({"name":"Inbound web server port","direction":"in","action":"allow",)"
          R"("protocol":"6","local_ports":"8080"}]}])");
  EXPECT_TRUE(WaitFor(
      [&] {
        char16_t* name = TolmZendra_GetString(
            Handle(), u"status.windows.firewall.current_security_level_name", u"", nullptr);
        std::u16string value = name != nullptr ? name : u"";
        TolmZendra_FreeString(name);
        return value == u"Standard again";
      },
      60000))
      << Log();
  applier->stop();
  EXPECT_EQ(provider_->requests, requests) << Log();
  EXPECT_EQ(Trigger(), before + 1);
  CoUninitialize();
}

}  // namespace
}  // namespace event_monitor_test
