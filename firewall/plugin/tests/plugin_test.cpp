// Brastow in a real Garrow (family 100, host 1) beside the store in host 0: it polls a store that
// never synchronised until it is stopped; once the simulator has synchronised the store it starts
// the provider, every subscribed key reaches both delegates in order, and a stop ends it cleanly;
// an applier that fails to start ends the run as failed with the provider's handles closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "automatic_profile_selection.h"
#include "brastow_fixture.h"
#include "fw_constants.h"
#include "fw_settings.h"
#include "install.h"
#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "win32/service.h"
#include "winfw_fixture.h"

namespace brastow_test {
namespace {

using win32::testing::WaitFor;

// Drives the plug-in inside a host process of its own and judges it from outside, by the answers
// on its channel, the text of the plug-in's log and the host's log, and the values left in the
// store. The fixture adds nothing to FirewallTest, which supplies the processes, the store handle
// and the log readers. Each case registers its plug-in before the host starts and stops the store
// near its end. The logs keep growing during a case, so order is proved by comparing offsets
// within one copy of a log, and repetition by counting lines.
class BrastowPluginTest : public FirewallTest {};

TEST_F(BrastowPluginTest, WithAStoreThatNeverSynchronisedItPollsUntilAStopEndsItCleanly) {
  RegisterFirewall(u"Brastow", BRASTOW_PATH);
  pid_t store = StartStore();
  pid_t host = StartFirewallHost();
  // The timestamp missing, then stored as 0 and the plug-in started again.
  for (size_t run = 1; run <= 2; ++run) {
    // The run number doubles as the expected number of log lines: nothing clears the logs between
    // the runs, so the second run waits for the second occurrence of each line.
    SCOPED_TRACE(run == 1 ? "timestamp missing" : "timestamp 0");
    if (run == 2) {
      ASSERT_EQ(TolmZendra_SetInt64(Handle(),
                                    u"status.windows.zendra.last_successful_update_timestamp", 0),
                0);
      // The first run begins without any command from the test; after its stop the plug-in has to
      // be started by name.
      EXPECT_EQ(Send("TOLMHoster_100_1_0", 2, NamePayload(u"Brastow")), 0);
    }
    ASSERT_TRUE(WaitForFirewallLog(
        "FWHosterPlugin::PluginMain: Starting: 100\\Brastow. Version: 1.2.176.0", run))
        << FirewallLog();
    // The stop below is only sent once the host answers 4 for the plug-in, so that it meets a run
    // that is under way.
    ASSERT_EQ(WaitForQuery("TOLMHoster_100_1_0", u"Brastow", 4, 30000), 4) << ReadLog(u"Hoster");

    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(StopFirewall(u"Brastow"), 0);
    EXPECT_TRUE(
        WaitForFirewallLog("FWHosterPlugin::PluginMain: Exiting before zendra is connected", run))
        << FirewallLog();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - before);
    // The duration is printed and not checked, so a slow stop fails only through the time limits
    // of the waits.
    std::printf("a stop of the polling plug-in ended its main after %lld ms\n",
                static_cast<long long>(took.count()));
    // An exact count without a wait: the exit line awaited above comes after the signal, and a
    // stop signalled twice in one run would fail here.
    EXPECT_EQ(CountInFirewallLog("FWHosterPlugin::PluginStop: Stop signaled"), run);
    // The host writes this line to its own log, separately from the plug-in's, so it needs a wait
    // of its own.
    EXPECT_TRUE(WaitFor([&] { return CountInLog(u"Hoster", "Brastow] Stopped in") == run; }))
        << ReadLog(u"Hoster");
  }
  // Nothing was started: no provider, no failure.
  EXPECT_EQ(FirewallLog().find("Failed to start!"), std::string::npos);
  EXPECT_FALSE(LogContains(u"Hoster", "Brastow] PluginMain << return failed"));
  // Message 5 goes without a payload because it concerns the host and not one plug-in; the host's
  // exit code 0 is awaited next.
  EXPECT_EQ(Send("TOLMHoster_100_1_0", 5, {}), 0);
  EXPECT_EQ(WaitGarrow(host, 30000), 0);
  EXPECT_EQ(StopStore(store), 0);
}

// Uses the recording delegates, which log the key of each change they receive. The table is walked
// in the order of the subscribed keys, one write at a time, and each write must show up in both
// delegates before the next one is made.
TEST_F(BrastowPluginTest, OnceTheStoreSynchronisedEveryKeyReachesBothDelegatesInOrder) {
  StartBackend();
  RegisterFirewall(u"BrastowRecording", BRASTOW_RECORDING_PATH);
  pid_t store = StartStore();
  // Without this the plug-in would keep polling, as in the case above, and the applier's start
  // line would never come.
  WaitForSynchronisedStore();
  StartFirewallHost();
  // The recording applier logs this from its start, so no key is written before the delegates are
  // in use.
  ASSERT_TRUE(WaitForFirewallLog("RecordingDelegate: WinFW started")) << FirewallLog();
  ASSERT_EQ(WaitForQuery("TOLMHoster_100_1_0", u"BrastowRecording", 4, 30000), 4);

  // One write below each subscribed key, of the kind the key holds.
  struct Change {
    std::u16string path;
    std::string json;  // written as an object or array; empty: a bool or an integer below
    int kind;          // 0 json, 1 bool true, 2 integer 7, 3 string
  };
  // Row i belongs to subscribed key i, so the rows must keep the order of
  // FWSettings::SubscribedKeys(). A path may be longer than its key, since the write may lie below
  // it.
  const std::vector<Change> changes = {
      {u"windows.firewall.trigger_filters_reapply", "", 2},
      {u"windows.firewall.trigger_settings_reapply", "", 2},
      {u"windows.firewall.profiles", R"([{"profile_name":"office"}])", 0},
      {u"windows.firewall.current_profile_name", "", 3},
      {u"windows.firewall.current_autoselected_profile_name", "", 3},
      {u"windows.firewall.winfw_enabled", "", 1},
      {u"windows.firewall.enabled", "", 1},
      {u"windows.firewall.activated", "", 1},
      {u"windows.firewall.automatic_profile_selection.enabled", "", 1},
      {u"windows.firewall.network_isolation.enabled", "", 1},
      {u"status.windows.firewall.network_isolation.dns_isolation", "", 1},
      {u"windows.sensor.activated", "", 1},
      {u"status.windows.firewall.network_isolation.whitelisted_processes", R"(["a.exe"])", 0},
      {u"status.windows.firewall.network_isolation.additional_whitelisted_processes",
       R"(["b.exe"])", 0},
  };
  // Makes a newly subscribed key without a row fail here, and keeps the index into
  // SubscribedKeys() within range in the loop.
  ASSERT_EQ(changes.size(), FWSettings::SubscribedKeys().size());
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& change = changes[i];
    // A search from the end that may start only at position 0 is a prefix test: it gives 0 when
    // the path begins with the key and npos otherwise.
    ASSERT_EQ(change.path.rfind(FWSettings::SubscribedKeys()[i], 0), 0u);
    std::string path = NorvString::WideToUtf8(change.path);
    SCOPED_TRACE(path);
    switch (change.kind) {
      case 0:
        SetJson(change.path, change.json);
        break;
      case 1:
        // Written false first where the value may be true already, so that it changes.
        ASSERT_EQ(TolmZendra_SetBool(Handle(), change.path.c_str(), false), 0);
        ASSERT_EQ(TolmZendra_SetBool(Handle(), change.path.c_str(), true), 0);
        break;
      case 2:
        ASSERT_EQ(TolmZendra_SetInt32(Handle(), change.path.c_str(), 7), 0);
        break;
      default:
        ASSERT_EQ(TolmZendra_SetString(Handle(), change.path.c_str(), u"office"), 0);
        break;
    }
    // The recorded lines hold the path but not the value, so each path may appear only once in the
    // table; a repeated one would be satisfied by its earlier line.
    const std::string applier = "RecordingDelegate: WinFW got [" + path + "]";
    const std::string selection = "RecordingDelegate: AutomaticProfileSelection got [" + path + "]";
    // Waits for the second delegate only. The applier comes first, so its line must already be in
    // the copy of the log taken next.
    ASSERT_TRUE(WaitForFirewallLog(selection)) << FirewallLog();
    std::string log = FirewallLog();
    ASSERT_NE(log.find(applier), std::string::npos) << log;
    // Both offsets come from the same copy, so the smaller one is the earlier line. The check for
    // npos must come before, as npos is the largest size_t.
    EXPECT_LT(log.find(applier), log.find(selection));
  }

  EXPECT_EQ(StopFirewall(u"BrastowRecording"), 0);
  EXPECT_TRUE(WaitForLog(u"Hoster", "BrastowRecording] Stopped in")) << ReadLog(u"Hoster");
  std::string log = FirewallLog();
  size_t stop = log.find("FWHosterPlugin::PluginStop: Stop signaled");
  size_t stopped = log.find("FWHosterPlugin::PluginMain: Stopped: 100\\BrastowRecording");
  ASSERT_NE(stop, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  // The signal has to precede the end of the main function; the opposite order would mean that the
  // run ended by itself.
  EXPECT_LT(stop, stopped);
  EXPECT_FALSE(LogContains(u"Hoster", "BrastowRecording] PluginMain << return failed"));
  EXPECT_EQ(StopStore(store), 0);
}

// The failing applier keeps the provider it is given, returns false from its start and logs the
// state of the handles from its destructor. The provider therefore has to be closed before the
// applier is dropped, or the line would say true.
TEST_F(BrastowPluginTest, AnApplierThatFailsToStartEndsTheRunAsFailedWithTheHandlesClosed) {
  StartBackend();
  RegisterFirewall(u"BrastowFailing", BRASTOW_FAILING_PATH);
  pid_t store = StartStore();
  WaitForSynchronisedStore();
  StartFirewallHost();
  EXPECT_TRUE(WaitForLog(u"Hoster", "BrastowFailing] PluginMain << return failed"))
      << ReadLog(u"Hoster");
  // Read once without a further wait, so both lines must be written before the host reports the
  // failed return.
  std::string log = FirewallLog();
  size_t failed = log.find("FWHosterPlugin::PluginMain: Failed to start!");
  size_t closed = log.find("FailingWinFW: Provider handles open: false");
  ASSERT_NE(failed, std::string::npos) << log;
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_LT(failed, closed);
  // A failed run must not also report the ending of a normal one. No stop is sent in this case,
  // because the run is already over.
  EXPECT_EQ(log.find("Stopped: "), std::string::npos);
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(BrastowPluginTest, BesideTheFirewallServiceItAppliesTheServersProfileOnceTheEngineOpens) {
  ASSERT_EQ(winfw::install::Install(winfw_test::ProgramFolder()), 0u);
  const std::string winfw = winfw_test::ProgramFolder() + "/winfw";
  // Runs the winfw program and returns its output. A non-zero exit code is recorded without ending
  // the case, because a fatal assertion cannot be used in a lambda that returns a value.
  auto tool = [&](const std::vector<std::string>& args) {
    win32::testing::ProgramRun run = win32::testing::RunProgram(winfw, args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
  };
  // Set before the service manager starts, and kept until "fault clear", so that the plug-in's
  // first start meets the failing call.
  tool({"fault", "--call", "FwpmEngineOpen0", "--code", "0x80070005"});
  pid_t manager = win32::testing::SpawnChild("WinfwServiceManager");
  ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
  ASSERT_TRUE(winfw_test::WinfwTest::WaitForServiceState(SERVICE_RUNNING));
  StartBackend();
  RegisterFirewall(u"Brastow", BRASTOW_PATH);
  pid_t store = StartStore();
  WaitForSynchronisedStore();
  StartFirewallHost();

  // No engine session: the plug-in's start fails.
  ASSERT_TRUE(WaitForLog(u"Hoster", "Brastow] PluginMain << return failed")) << ReadLog(u"Hoster");
  std::string log = FirewallLog();
  size_t engine = log.find("WinFW::start: FwpmEngineOpen failed with error ");
  size_t failed = log.find("FWHosterPlugin::PluginMain: Failed to start!");
  ASSERT_NE(engine, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(engine, failed);

  // Started again with the engine back: the server's profile applied and published, the six
  // built-in rules in the firewall.
  tool({"fault", "clear"});
  // The host outlives the failed plug-in and takes a new start for it. The fault must be cleared
  // first, or this run would fail like the one before.
  EXPECT_EQ(Send("TOLMHoster_100_1_0", 2, NamePayload(u"Brastow")), 0);
  auto securityLevel = [&] {
    int error = 0;
    char16_t* level = TolmZendra_GetString(
        Handle(), u"status.windows.firewall.current_security_level", u"", &error);
    std::u16string value = level != nullptr ? level : u"";
    // The text was copied into value above, so freeing it leaves the result intact.
    TolmZendra_FreeString(level);
    return value;
  };
  // The simulator's document selects its profile by the network: the one its rules pick for
  // this machine's networks.
  NetworkSettings facts;
  facts.refresh();
  const std::u16string expected =
      profile_selection::matchMethod(facts, u"default_gateway_ip_address", u"198.18.0.1")
          ? u"office"
          : (profile_selection::matchMethod(facts, u"my_network", u"*.*.*.*") ? u"home"
                                                                              : u"standard");
  ASSERT_TRUE(WaitFor([&] { return securityLevel() == expected; }, 30000)) << FirewallLog();
  // Written after the level, in the same publication.
  EXPECT_TRUE(WaitFor(
      [&] {
        return TolmZendra_GetBool(Handle(), u"status.windows.firewall.combined.enabled", false,
                                  nullptr);
      },
      30000));
  // The line break is part of the searched text, so a rule whose name merely begins with a
  // built-in name does not count.
  const std::string shown = tool({"show"});
  for (const char16_t* name : fw_constants::kBuiltInRuleNames)
    EXPECT_NE(shown.find(NorvString::WideToUtf8(name) + "\n"), std::string::npos) << shown;

  EXPECT_EQ(StopFirewall(u"Brastow"), 0);
  EXPECT_TRUE(WaitForLog(u"Hoster", "Brastow] Stopped in")) << ReadLog(u"Hoster");
  // Read again, because the earlier copy ends with the failed first run.
  log = FirewallLog();
  EXPECT_NE(log.find("WinFW::stop: "), std::string::npos) << log;
  EXPECT_NE(log.find("FWHosterPlugin::PluginMain: Stopped: 100\\Brastow"), std::string::npos);
  EXPECT_EQ(StopStore(store), 0);
  win32::scm::ShutdownManager();
  EXPECT_EQ(win32::testing::WaitChild(manager, 30000), 0);
}

}  // namespace
}  // namespace brastow_test
