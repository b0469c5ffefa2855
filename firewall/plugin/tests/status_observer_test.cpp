// The firewall status observer against the real registry and store: changes under the watched
// trees (written by the reg tool, another process) reach the settings provider as reapply
// requests, a stop ends the thread, a missing firewall key ends the watching; and the group-policy
// check over the policy values of the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "firewall_status_observer.h"
#include "fw_constants.h"
#include "fw_settings.h"
#include "gpo_monitor.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace status_observer_test {
namespace {

using brastow_test::FirewallTest;
using win32::testing::WaitFor;

constexpr char16_t kSettingsReapply[] = u"windows.firewall.trigger_settings_reapply";
constexpr char kDomainKey[] = "HKLM\\SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\DomainProfile";

std::string U8(const std::u16string& text) { return NorvString::WideToUtf8(text); }

// The observer with a count of the times its watches were armed and of the requests it passed on.
class CountingObserver : public FirewallStatusObserver {
 public:
  LSTATUS watchPolicies() override {
    LSTATUS status = FirewallStatusObserver::watchPolicies();
    ++armed;
    return status;
  }
  void notifyListener() override {
    ++notified;
    FirewallStatusObserver::notifyListener();
  }
  std::atomic<int> armed{0};
  std::atomic<int> notified{0};
};

// Runs the machine's reg tool in the plug-in's view.
void Reg(const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  all.push_back("/reg:32");
  win32::testing::ProgramRun run = win32::testing::RunProgram(REG_TOOL, all);
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

class StatusObserverTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    win32::registry::SetProcessView(win32::registry::View::k32);
    StartStore();
    NorvTolmLog_OpenW(u"Firewall", u"ObserverTest", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    win32::registry::SetProcessView(win32::registry::View::k64);
    FirewallTest::TearDown();
  }
  static void CreateKey(const char16_t* path) {
    Win32Registry registry;
    ASSERT_TRUE(registry.CreateKey(std::u16string(path))) << U8(path);
  }
  static std::string Log() { return FirewallLog(u"ObserverTest"); }
  static size_t Count(const std::string& text) { return CountInFirewallLog(text, u"ObserverTest"); }
  int32_t Value(const char16_t* key) {
    int error = 0;
    int32_t value = TolmZendra_GetInt32(Handle(), key, -1, &error);
    return error == 0 ? value : -1;
  }
};

TEST_F(StatusObserverTest, AGroupPolicyWriteAsksForOneReapplyAndABurstGivesOneIncrement) {
  CreateKey(fw_constants::kFirewallPolicyKey);
  CreateKey(fw_constants::kPoliciesKey);
  ASSERT_EQ(TolmZendra_SetInt32(Handle(), kSettingsReapply, 5), 0);
  auto settings = std::make_shared<FWSettings>();
  brastow_test::Recorder recorder(Handle(), kSettingsReapply);
  CountingObserver observer;
  ASSERT_TRUE(observer.start(settings));
  ASSERT_TRUE(WaitFor([&] { return observer.armed >= 1; })) << Log();

  // One write from another process: one request, one increment.
  Reg({"add", kDomainKey, "/v", "EnableFirewall", "/t", "REG_DWORD", "/d", "1", "/f"});
  ASSERT_TRUE(WaitFor([&] { return observer.notified >= 1; }, 30000)) << Log();
  ASSERT_TRUE(recorder.WaitForCount(1)) << Log();
  EXPECT_EQ(observer.notified.load(), 1);
  EXPECT_EQ(Value(kSettingsReapply), 6);
  // The watches are armed again after the request.
  ASSERT_TRUE(WaitFor([&] { return observer.armed >= 2; })) << Log();

  // A burst of writes: the debounce folds the requests into one increment.
  const int notified = observer.notified;
  const auto first = std::chrono::steady_clock::now();
  Win32Registry registry;
  const std::u16string domain = u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\DomainProfile";
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(registry.WriteDword(domain, u"Burst", i));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - first);
  ASSERT_TRUE(recorder.WaitForCount(2)) << Log();
  EXPECT_GE(observer.notified - notified, 1);
  std::printf("five watched writes in %lld ms\n", static_cast<long long>(took.count()));
  settings.reset();
  observer.stopMonitoring();
  // Requests within the debounce time make one increment; a burst slower than that may make more.
  if (took.count() < 1500) {
    EXPECT_EQ(recorder.Paths().size(), 2u);
    EXPECT_EQ(Value(kSettingsReapply), 7);
  }
}

TEST_F(StatusObserverTest, AStopWhileWaitingEndsTheThread) {
  CreateKey(fw_constants::kFirewallPolicyKey);
  auto settings = std::make_shared<FWSettings>();
  CountingObserver observer;
  ASSERT_TRUE(observer.start(settings));
  ASSERT_TRUE(WaitFor([&] { return observer.armed >= 1; })) << Log();
  observer.stopMonitoring();
  EXPECT_EQ(Count("FirewallStatusObserver::monitoringThreadFunc: Requested to exit"), 1u) << Log();
  // Without group policy the firewall's own key is still watched: only the second key failed.
  EXPECT_EQ(Count("Error in RegOpenKeyEx: "), 1u) << Log();
  EXPECT_EQ(observer.notified.load(), 0);
  // A second stop finds nothing to end.
  observer.stopMonitoring();
}

TEST_F(StatusObserverTest, AMissingFirewallKeyEndsTheWatchingAndLaterChangesReachNobody) {
  CreateKey(fw_constants::kPoliciesKey);
  auto settings = std::make_shared<FWSettings>();
  CountingObserver blind;
  ASSERT_TRUE(blind.start(settings));
  const std::string expected =
      "FirewallStatusObserver::startWatchingForChanges: Error in "
      "RegOpenKeyEx: 2 for " +
      U8(fw_constants::kFirewallPolicyKey);
  ASSERT_TRUE(WaitForFirewallLog(expected, 1, u"ObserverTest")) << Log();
  // The thread ended before it got to the second key.
  EXPECT_EQ(blind.armed.load(), 0);

  // A second observer, with the key there, shows when the change has been seen.
  CreateKey(fw_constants::kFirewallPolicyKey);
  CountingObserver witness;
  ASSERT_TRUE(witness.start(settings));
  ASSERT_TRUE(WaitFor([&] { return witness.armed >= 1; })) << Log();
  Reg({"add", "HKLM\\SOFTWARE\\Policies\\Microsoft", "/v", "Probe", "/t", "REG_SZ", "/d", "x",
       "/f"});
  ASSERT_TRUE(WaitFor([&] { return witness.notified >= 1; }, 30000)) << Log();
  EXPECT_EQ(blind.notified.load(), 0);
  EXPECT_EQ(Count("Requested to exit"), 0u);
  witness.stopMonitoring();
  blind.stopMonitoring();
}

class GpoTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    win32::registry::SetProcessView(win32::registry::View::k32);
    NorvTolmLog_OpenW(u"Firewall", u"GpoTest", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    win32::registry::SetProcessView(win32::registry::View::k64);
    FirewallTest::TearDown();
  }
};

TEST_F(GpoTest, WhichPolicyValuesSwitchTheFirewallOff) {
  struct Value {
    const char16_t* profile;
    std::optional<uint32_t> dword;  // none: a string value of the same name
  };
  struct Case {
    const char* situation;
    std::vector<Value> values;
    bool allowed;
    const char* domainLine;
    const char* othersLine;
  };
  const std::vector<Case> cases = {
      {"no policy", {}, true, "'Domain' profile: 1", "Using 'Standard' profile. 1"},
      {"domain off, the others on",
       {{u"DomainProfile", 0u}, {u"PublicProfile", 1u}, {u"PrivateProfile", 1u}},
       false,
       "'Domain' profile: 0",
       "Using 'Public/Private' profiles. 1"},
      {"only a private profile, off; the public value missing counts as on",
       {{u"PrivateProfile", 0u}},
       false,
       "'Domain' profile: 1",
       "Using 'Public/Private' profiles. 0"},
      {"the standard profile 2 counts as on",
       {{u"StandardProfile", 2u}},
       true,
       "'Domain' profile: 1",
       "Using 'Standard' profile. 2"},
      {"values of another type count as missing",
       {{u"DomainProfile", std::nullopt}, {u"StandardProfile", std::nullopt}},
       true,
       "'Domain' profile: 1",
       "Using 'Standard' profile. 1"},
  };
  const std::u16string base = u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    Win32Registry registry;
    registry.DeleteKeyTree(u"SOFTWARE\\Policies\\Microsoft", u"WindowsFirewall");
    for (const Value& v : c.values) {
      const std::u16string key = base + u"\\" + v.profile;
      ASSERT_TRUE(registry.CreateKey(key));
      if (v.dword)
        ASSERT_TRUE(registry.WriteDword(key, u"EnableFirewall", *v.dword));
      else
        ASSERT_TRUE(registry.WriteString(key, u"EnableFirewall", std::u16string(u"0")));
    }
    const size_t mark = FirewallLog(u"GpoTest").size();
    EXPECT_EQ(GpoMonitor::firewallChangesAllowed(), c.allowed);
    const std::string since = FirewallLog(u"GpoTest").substr(mark);
    EXPECT_NE(since.find(std::string("GpoMonitor::firewallChangesAllowed: ") + c.domainLine),
              std::string::npos)
        << since;
    EXPECT_NE(since.find(std::string("GpoMonitor::firewallChangesAllowed: ") + c.othersLine),
              std::string::npos)
        << since;
  }
  // A failed read keeps the value it was given.
  Win32Registry registry;
  uint32_t kept = 7;
  EXPECT_FALSE(GpoMonitor::regReadDword(registry, base + u"\\DomainProfile", u"Missing", kept));
  EXPECT_EQ(kept, 7u);
}

}  // namespace
}  // namespace status_observer_test
