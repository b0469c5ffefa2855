// Larkwell in a real Garrow beside the store, with the engine service: the settings decide the
// engine's update-channel subscriptions and the status value; the engine library found late, a
// stop while it is awaited, a missing settings client, a store that goes away, refusals of the
// engine and an engine that restarts; settings changed from two threads at once settle on the
// last values.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "larkwell_fixture.h"
#include "norv/string.h"
#include "spam_control_configuration.h"
#include "win32_testing.h"

namespace larkwell_test {
namespace {

using larkwell::kActivatedPath;
using larkwell::kEnabledPath;
using nlohmann::json;
using win32::testing::WaitFor;

constexpr char kWaitingLine[] =
    "SpamControlConfiguration::WaitForKavoApiToInstall: DelayLoadLibrary failed: ";
constexpr char kWaitingEnd[] = " Waiting for KAVOAPI to install...";
constexpr char kInitFailed[] =
    "EmailScanningPlugin::PluginMain: Failed to initialize SpamControlConfiguration. Exiting...";
constexpr char kMainFailed[] = "[100\\Larkwell] PluginMain << return failed";

class LarkwellHostTest : public LarkwellTest {
 protected:
  // The engine library mapped, the host up and the plug-in's first reading applied.
  void StartMapped() {
    ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
    StartHost();
    OpenWriter();
    ASSERT_TRUE(WaitFor([] { return StatusWrites() >= 1; }, 30000)) << Log();
    writes_ = StatusWrites();
  }
  // Writes a setting and waits until the plug-in has applied the change it makes.
  void Change(const std::u16string& path, bool value) {
    ASSERT_EQ(SetBool(path, value), 0);
    ++writes_;
    ASSERT_TRUE(WaitFor([&] { return StatusWrites() >= writes_; }, 30000)) << Log();
  }
  // The plug-in's calls so far have the records of both modules for the channels' suffix, in
  // order, from `from` on.
  void ExpectRecordPairs(const std::vector<json>& calls, size_t from, const std::string& suffix) {
    ASSERT_EQ((calls.size() - from) % 2, 0u);
    for (size_t i = from; i < calls.size(); i += 2) {
      EXPECT_EQ(calls[i].value("text", ""), Record("qelf2", "qelfcore" + suffix));
      EXPECT_EQ(calls[i + 1].value("text", ""), Record("antispam", "antispam" + suffix));
    }
  }
  static bool HostLogHas(const std::string& text) { return LogContains(u"Hoster", text); }

  size_t writes_ = 0;
};

TEST_F(LarkwellHostTest, StartsWithItsIdentityAndVersionAndStopsOnRequest) {
  StartMapped();
  EXPECT_EQ(CountInLog("EmailScanningPlugin::PluginMain: Starting: 100\\Larkwell. Version: "
                       "1.1.113.0"),
            1u)
      << Log();
  EXPECT_EQ(Send(store_test::kHostChannel, kStopPlugin, NamePayload(kPluginName)), 0);
  EXPECT_TRUE(WaitForLog("EmailScanningPlugin::PluginStop: Stop signaled")) << Log();
  EXPECT_TRUE(WaitForLog("EmailScanningPlugin::PluginMain: Stopped: 100\\Larkwell")) << Log();
  EXPECT_FALSE(HostLogHas(kMainFailed)) << ReadLog(u"Hoster");
  // Started again in the same host: a new object, whose logger opens again, applies again.
  EXPECT_EQ(Send(store_test::kHostChannel, kStartPlugin, NamePayload(kPluginName)), 0);
  EXPECT_TRUE(WaitForLog("Starting: 100\\Larkwell", 2)) << Log();
  EXPECT_TRUE(WaitFor([&] { return StatusWrites() >= writes_ + 1; }, 30000)) << Log();
}

// Each row changes one setting (or writes it as a string); the plug-in reads both again.
TEST_F(LarkwellHostTest, BothSettingsTrueSubscribeBothChannelsAndSetTheStatus) {
  StartMapped();
  // Neither setting exists yet: both readings fail and count as false.
  EXPECT_EQ(CountInLog("Zendra::LoadBoolValue: Failed to load "
                       "'windows.email_scanning.spam_control.activated'. Error: NotFound"),
            1u)
      << Log();
  EXPECT_EQ(Status(), false);
  struct Step {
    const char16_t* path;
    bool value;
    bool asString;  // the value written as the text "true" or "false"
    bool status;
  };
  const Step steps[] = {
      {kActivatedPath, true, false, false},   // activated, enabled missing
      {kEnabledPath, false, false, false},    // activated true, enabled false
      {kActivatedPath, false, false, false},  // both false
      {kEnabledPath, true, false, false},     // activated false, enabled true
      {kActivatedPath, true, false, true},    // both true
      {kEnabledPath, false, false, false},    // true and false again: nothing unsubscribed
      {kEnabledPath, true, false, true},      // both true once more: sent again
      {kActivatedPath, true, true, false},    // activated written as a string
  };
  size_t calls = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(NorvString::WideToUtf8(step.path) + "=" + (step.value ? "true" : "false") +
                 (step.asString ? " (string)" : ""));
    if (step.asString) {
      // The store keeps a value's type: the bool goes first (a change of its own), then the text
      // comes in its place.
      ASSERT_EQ(test_imports::TolmZendra_DeleteValue(writer_, step.path), 0);
      ++writes_;
      ASSERT_TRUE(WaitFor([&] { return StatusWrites() >= writes_; }, 30000)) << Log();
      ASSERT_EQ(
          test_imports::TolmZendra_SetString(writer_, step.path, step.value ? u"true" : u"false"),
          0);
      ++writes_;
      ASSERT_TRUE(WaitFor([&] { return StatusWrites() >= writes_; }, 30000)) << Log();
    } else {
      Change(step.path, step.value);
    }
    EXPECT_EQ(Status(), step.status);
    std::vector<json> made = Subscriptions(host_);
    ASSERT_EQ(made.size(), calls + (step.status ? 2 : 0)) << Log();
    ExpectRecordPairs(made, calls, "-win32");
    for (const json& call : made) EXPECT_EQ(call.value("r", 1u), 0u) << call.dump();
    calls = made.size();
  }
  EXPECT_GE(CountInLog("Zendra::LoadBoolValue: Failed to load "
                       "'windows.email_scanning.spam_control.activated'. Error: InvalidType"),
            1u)
      << Log();
  EXPECT_GE(CountInLog("Zendra::SetBoolValue: status.windows.email_scanning.spam_control.enabled="
                       "true"),
            2u);
}

TEST_F(LarkwellHostTest, RefusalsAreLoggedWithCodeAndNameAndTheStatusStaysTrue) {
  StartMapped();
  Change(kActivatedPath, true);
  Change(kEnabledPath, true);
  struct Refusal {
    uint32_t first;   // 0: accepted
    uint32_t second;  // 0: accepted
    size_t calls;     // calls the plug-in makes
    const char* line;
  };
  const Refusal refusals[] = {
      {0x80000006u, 0, 1,
       "NORVKAVO_UpdateChannelSubscription(qelf2) error: -2147483642 (Access denied)"},
      {0, 0x80000005u, 2,
       "NORVKAVO_UpdateChannelSubscription(antispam) error: -2147483643 (Connection error)"},
      {0, 7u, 2, "NORVKAVO_UpdateChannelSubscription(antispam) error: 7 (Unexpected)"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.line);
    Change(kEnabledPath, false);
    size_t before = Subscriptions(host_).size();
    ScriptSubscriptionFault(refusal.first);
    if (refusal.second != 0) ScriptSubscriptionFault(refusal.second);
    Change(kEnabledPath, true);
    EXPECT_EQ(CountInLog("SpamControlConfiguration::EnableAntispamInKavoApi: " +
                         std::string(refusal.line)),
              1u)
        << Log();
    std::vector<json> made = Subscriptions(host_);
    ASSERT_EQ(made.size(), before + refusal.calls);
    EXPECT_EQ(made[before].value("r", 0u), refusal.first);
    if (refusal.calls == 2) {
      EXPECT_EQ(made[before + 1].value("r", 0u), refusal.second);
    }
    EXPECT_EQ(Status(), true);
    EXPECT_EQ(engine_.Tool({{"op", "clear-faults"}}).value("r", 1u), 0u);
  }
}

// Two writers toggle one setting each; after every quiet moment (every notification applied)
// the status is activated and enabled of the last values, and every reading of both true sent
// both records.
TEST_F(LarkwellHostTest, SettingsToggledFromTwoThreadsSettleOnTheLastValues) {
  StartMapped();
  Change(kActivatedPath, false);
  Change(kEnabledPath, false);
  constexpr int kRounds = 40;  // an even count: each writer ends on false
  auto toggle = [&](const char16_t* path, const char16_t* client) {
    int error = -1;
    TolmZendraHandle handle =
        larkwell::keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", client, &error);
    ASSERT_NE(handle, nullptr) << error;
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(SetBool(handle, path, i % 2 == 0), 0);
    larkwell::keltra::TolmZendra_CloseHandle(handle);
  };
  std::thread first(toggle, kActivatedPath, u"TogglerA");
  std::thread second(toggle, kEnabledPath, u"TogglerB");
  first.join();
  second.join();
  writes_ += 2 * kRounds;
  auto quiet = [&] { return StatusWrites() >= writes_; };
  ASSERT_TRUE(WaitFor(quiet, 60000)) << StatusWrites() << " of " << writes_;
  EXPECT_EQ(Status(), false);
  Change(kActivatedPath, true);
  Change(kEnabledPath, true);
  EXPECT_EQ(Status(), true);
  Change(kActivatedPath, false);
  EXPECT_EQ(Status(), false);
  EXPECT_EQ(StatusWrites(), writes_);

  // The readings come in pairs (activated, then enabled), one Apply at a time; a failed one
  // (a setting not yet written) reads false.
  std::vector<std::string> readings = LinesWith("Zendra::LoadBoolValue: ");
  ASSERT_EQ(readings.size(), 2 * writes_);
  size_t bothTrue = 0;
  for (size_t i = 0; i < readings.size(); i += 2) {
    ASSERT_NE(readings[i].find("spam_control.activated"), std::string::npos) << readings[i];
    ASSERT_NE(readings[i + 1].find("spam_control.enabled"), std::string::npos) << readings[i + 1];
    if (readings[i].find("=true") != std::string::npos &&
        readings[i + 1].find("=true") != std::string::npos)
      ++bothTrue;
  }
  EXPECT_GE(bothTrue, 1u);
  std::vector<json> made = Subscriptions(host_);
  EXPECT_EQ(made.size(), 2 * bothTrue);
  ExpectRecordPairs(made, 0, "-win32");
}

TEST_F(LarkwellHostTest, TheEngineLibraryMappedLaterIsPickedUpAndTheSettingsApplied) {
  StartHost();
  OpenWriter();
  ASSERT_EQ(SetBool(kActivatedPath, true), 0);
  ASSERT_EQ(SetBool(kEnabledPath, true), 0);
  ASSERT_TRUE(WaitForLog(kWaitingLine, 3)) << Log();
  std::vector<std::string> waiting = LinesWith(kWaitingLine);
  EXPECT_NE(waiting[0].find("DelayLoadLibrary failed: 1;kavoapi32.dll;"), std::string::npos)
      << waiting[0];
  EXPECT_NE(waiting[0].find(kWaitingEnd), std::string::npos) << waiting[0];
  EXPECT_EQ(StatusWrites(), 0u);
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  ASSERT_TRUE(WaitFor([] { return StatusWrites() >= 1; }, 30000)) << Log();
  size_t waited = CountInLog(kWaitingLine);
  EXPECT_EQ(Status(), true);
  std::vector<json> made = Subscriptions(host_);
  ASSERT_EQ(made.size(), 2u);
  ExpectRecordPairs(made, 0, "-win32");
  // The waiting is over.
  Change(kEnabledPath, false);
  EXPECT_EQ(CountInLog(kWaitingLine), waited);
}

TEST_F(LarkwellHostTest, AStopWhileTheEngineLibraryIsAwaitedEndsTheMainAsAFailure) {
  StartHost();
  ASSERT_TRUE(WaitForLog(kWaitingLine)) << Log();
  EXPECT_EQ(Send(store_test::kHostChannel, kStopPlugin, NamePayload(kPluginName)), 0);
  EXPECT_TRUE(WaitForLog("EmailScanningPlugin::PluginStop: Stop signaled")) << Log();
  EXPECT_TRUE(WaitForLog(kInitFailed)) << Log();
  EXPECT_TRUE(WaitFor([] { return HostLogHas(kMainFailed); }, 30000)) << ReadLog(u"Hoster");
  EXPECT_EQ(CountInLog("Stopped: 100\\Larkwell"), 0u);
}

TEST_F(LarkwellHostTest, WithoutTheSettingsClientTheStartFails) {
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  ASSERT_TRUE(
      win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", "/nonexistent/missing.so"));
  StartHost();
  EXPECT_TRUE(WaitForLog("TryDelayLoadLibrary: DelayLoadLibrary failed: 1;Keltra_32.dll;"))
      << Log();
  EXPECT_TRUE(WaitFor([] { return HostLogHas(kMainFailed); }, 30000)) << ReadLog(u"Hoster");
  EXPECT_EQ(CountInLog("Starting: "), 0u) << Log();
}

// The store goes away while the plug-in waits for the engine library; once the library is there,
// the handle cannot be opened (the open asks the store), the start fails with its lines, and the
// host runs on. (The subscription and status-write failures of a handle whose store went later
// are shown in the configuration's own tests.)
TEST_F(LarkwellHostTest, TheStoreGoneWhileTheLibraryIsAwaitedFailsTheStartWithoutACrash) {
  StartHost();
  ASSERT_TRUE(WaitForLog(kWaitingLine)) << Log();
  EXPECT_EQ(Send(store_test::kHostChannel, kStopPlugin, NamePayload(u"Zendra")), 0);
  ASSERT_TRUE(WaitFor([] { return BexloIsServerRunning("ZENDRA_SERVICE", 0) == 0; }, 30000));
  ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
  EXPECT_TRUE(
      WaitForLog("SpamControlConfiguration::InitializeZendra: Failed to open zendra "
                 "handle: ServerUnreachable"))
      << Log();
  EXPECT_TRUE(WaitForLog(kInitFailed)) << Log();
  EXPECT_TRUE(WaitFor([] { return HostLogHas(kMainFailed); }, 30000)) << ReadLog(u"Hoster");
  EXPECT_EQ(::kill(host_, 0), 0);
  EXPECT_GE(Send(store_test::kHostChannel, kQueryPlugin, NamePayload(kPluginName)), 0);
  EXPECT_TRUE(Subscriptions(host_).empty());
}

// Whether a subscription outlives the engine's restart is the engine's business: the plug-in runs
// on and sends again only on the next change.
TEST_F(LarkwellHostTest, AnEngineRestartLeavesThePluginRunningUntilTheNextChange) {
  StartMapped();
  Change(kActivatedPath, true);
  Change(kEnabledPath, true);
  ASSERT_EQ(Subscriptions(host_).size(), 2u);
  engine_.Kill();
  ASSERT_TRUE(engine_.Start());
  EXPECT_EQ(WaitForQuery(store_test::kHostChannel, kPluginName, 4), 4);
  size_t afterRestart = Subscriptions(host_).size();
  EXPECT_EQ(StatusWrites(), writes_);
  Change(kEnabledPath, false);
  EXPECT_EQ(Subscriptions(host_).size(), afterRestart);
  Change(kEnabledPath, true);
  std::vector<json> made = Subscriptions(host_);
  ASSERT_EQ(made.size(), afterRestart + 2);
  ExpectRecordPairs(made, afterRestart, "-win32");
  EXPECT_EQ(made.back().value("r", 1u), 0u);
  EXPECT_EQ(Status(), true);
}

}  // namespace
}  // namespace larkwell_test
