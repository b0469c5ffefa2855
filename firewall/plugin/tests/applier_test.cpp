// The applier with its settings-change thread against the real Windows Firewall stand-in (its
// service under the machine's service manager) and the real store, through a provider started
// with the applier as its delegate: which passes the pending keys make, what reaches the policy
// (read back with `winfw show --json`), the published status, the whitelisted-process rules, the
// removal of the rules at the stop, and a firewall service that goes away and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "fw_constants.h"
#include "fw_settings.h"
#include "install.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/com.h"
#include "win32/service.h"
#include "win_fw.h"
#include "winfw/netfw.h"
#include "winfw_fixture.h"

namespace applier_test {
namespace {

using brastow_test::FirewallTest;
using nlohmann::json;
using win32::testing::WaitFor;
using winfw_test::WinfwTest;

constexpr int kWaitMs = 30000;

std::string U8(const std::u16string& text) { return NorvString::WideToUtf8(text); }

// The provider, counting the status it publishes.
class CountingSettings : public FWSettings {
 public:
  void publishStatus(const FWCurrentSettings& settings, bool isolation, bool enabledByGpo,
                     bool serviceRunning) override {
    FWSettings::publishStatus(settings, isolation, enabledByGpo, serviceRunning);
    std::lock_guard<std::mutex> guard(lock_);
    ++published_;
  }
  int published() {
    std::lock_guard<std::mutex> guard(lock_);
    return published_;
  }

 private:
  std::mutex lock_;
  int published_ = 0;
};

class CountingHandlers : public NetworkIsolationHandlers {
 public:
  explicit CountingHandlers(std::function<void()> onRun) : onRun_(std::move(onRun)) {}
  void executeAll() override {
    NetworkIsolationHandlers::executeAll();
    onRun_();
  }

 private:
  std::function<void()> onRun_;
};

// The real observer, counting how often its watches were armed.
class ArmCountingObserver : public FirewallStatusObserver {
 public:
  explicit ArmCountingObserver(std::shared_ptr<std::atomic<int>> armed)
      : armed_(std::move(armed)) {}
  LSTATUS watchPolicies() override {
    LSTATUS status = FirewallStatusObserver::watchPolicies();
    ++*armed_;
    return status;
  }

 private:
  std::shared_ptr<std::atomic<int>> armed_;
};

// The applier with a record of its passes: the keys each pass found pending, the rule passes
// and settings passes, the isolation handler runs, the policy objects made; and a gate that
// holds the thread at the end of a pass until the test lets it go.
class TestApplier : public WinFW {
 public:
  struct Counts {
    int passes = 0;
    int rulePasses = 0;
    // Of those, the passes that only a filter change asked for: the event monitor turns the
    // service's filter changes, also those of the applier's own writes, into reapply requests,
    // which come whenever the service's events do.
    int filterReapplies = 0;
    int settingsPasses = 0;
    int handlerRuns = 0;
    int policiesMade = 0;
  };

  // Counted once the key is recorded: a pass that begins after the count shows has it in hand.
  void onFWSettingChanged(const std::u16string& key) override {
    WinFW::onFWSettingChanged(key);
    std::lock_guard<std::mutex> guard(lock_);
    ++reports_[key];
  }
  void onFWSettingChangedImpl() override {
    std::set<std::u16string> pending;
    std::map<std::u16string, int> reportsAtStart;
    {
      std::lock_guard<std::mutex> guard(lock_);
      reportsAtStart = reports_;
    }
    {
      std::lock_guard<std::recursive_mutex> guard(mLock);
      pending = mChangedKeys;
    }
    filtersOnly_ = pending == std::set<std::u16string>{u"windows.firewall.trigger_filters_reapply"};
    WinFW::onFWSettingChangedImpl();
    filtersOnly_ = false;
    std::unique_lock<std::mutex> lock(lock_);
    keysSeen_.push_back(pending);
    reportsTakenIn_ = std::move(reportsAtStart);
    ++counts_.passes;
    changed_.notify_all();
    if (holdNext_) {
      holdNext_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
  }
  // A thread held at the end of a pass is let go first, so that a test that ends early still
  // stops.
  void stop() override {
    release();
    WinFW::stop();
  }
  void applyCurrentRules() override {
    WinFW::applyCurrentRules();
    bump(&Counts::rulePasses);
    if (filtersOnly_) bump(&Counts::filterReapplies);
  }
  void applyCurrentSettings(bool profileChanged, bool forced) override {
    WinFW::applyCurrentSettings(profileChanged, forced);
    bump(&Counts::settingsPasses);
  }
  std::shared_ptr<FirewallStatusObserver> createFWStatusObserver() override {
    return std::make_shared<ArmCountingObserver>(armed_);
  }
  // How often the observer's watches were armed.
  int armed() const { return armed_->load(); }
  std::shared_ptr<NetworkIsolationHandlers> createNetworkIsolationHandlers() override {
    return std::make_shared<CountingHandlers>([this] { bump(&Counts::handlerRuns); });
  }
  INetFwPolicy2* initializeFWPolicy() override {
    INetFwPolicy2* policy = WinFW::initializeFWPolicy();
    bump(&Counts::policiesMade);
    return policy;
  }

  Counts counts() {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_;
  }
  std::vector<std::set<std::u16string>> keysSeen() {
    std::lock_guard<std::mutex> guard(lock_);
    return keysSeen_;
  }
  bool waitForPasses(int passes) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return counts_.passes >= passes; });
  }
  // Waits until a pass that began once every key had been reported at least `times` times has
  // ended: no report made before then can start another pass. The counts are since the start.
  bool waitUntilTaken(const std::map<std::u16string, int>& times) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (const auto& [key, count] : times) {
        auto taken = reportsTakenIn_.find(key);
        if (taken == reportsTakenIn_.end() || taken->second < count) return false;
      }
      return true;
    });
  }
  int reports(const std::u16string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = reports_.find(key);
    return found == reports_.end() ? 0 : found->second;
  }
  // The next pass stops at its end until release(); true once the thread is held there.
  void holdNextPass() {
    std::lock_guard<std::mutex> guard(lock_);
    holdNext_ = true;
  }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
    holdNext_ = false;
    changed_.notify_all();
  }
  bool hasPolicy() {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    return mFWPolicy != nullptr;
  }
  HANDLE engineHandle() const { return engineHandleForTesting(); }

 private:
  void bump(int Counts::*field) {
    std::lock_guard<std::mutex> guard(lock_);
    ++(counts_.*field);
    changed_.notify_all();
  }

  std::shared_ptr<std::atomic<int>> armed_ = std::make_shared<std::atomic<int>>(0);
  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  Counts counts_;
  std::vector<std::set<std::u16string>> keysSeen_;
  std::map<std::u16string, int> reports_;         // the reports of each key so far
  std::map<std::u16string, int> reportsTakenIn_;  // reports_ when the last ended pass began
  bool holdNext_ = false;
  bool held_ = false;
  bool filtersOnly_ = false;  // the settings thread's alone: its pass is a filter reapply
};

const char kDefaults[] =
    R"({"fw_enabled":true,"block_all_inbound":false,"allow_unknown_inbound":false,)"
    R"("allow_unknown_outbound":true,"allow_interactive_notifications":true,)"
    R"("allow_unicast_responses_to_multicast":true})";

class ApplierTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    StartStore();
    ASSERT_EQ(winfw::install::Install(winfw_test::ProgramFolder()), 0u);
    manager_ = win32::testing::SpawnChild("WinfwServiceManager");
    ASSERT_TRUE(win32::testing::WaitFor([] { return win32::scm::IsManagerRunning(); }));
    ASSERT_TRUE(WinfwTest::WaitForServiceState(SERVICE_RUNNING));
    ASSERT_TRUE(WinfwTest::WaitUntilAnswering());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    NorvTolmLog_OpenW(u"Firewall", u"ApplierTest", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    StopApplier();
    NorvTolmLog_Close();
    CoUninitialize();
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
    }
    FirewallTest::TearDown();
  }

  // The provider with the applier as its delegate, then the applier; waits for the first pass.
  void StartApplier(bool waitForFirstPass = true) {
    settings_ = std::make_shared<CountingSettings>();
    applier_ = std::make_shared<TestApplier>();
    ASSERT_TRUE(settings_->start({applier_})) << Log();
    ASSERT_TRUE(applier_->start(settings_)) << Log();
    if (waitForFirstPass) {
      ASSERT_TRUE(applier_->waitForPasses(1)) << Log();
      ASSERT_TRUE(WaitFor([&] { return settings_->published() >= 1; }, kWaitMs));
    }
  }
  void StopApplier() {
    if (applier_) applier_->stop();
    if (settings_) settings_->stop();
    applier_.reset();
    settings_.reset();
  }

  static std::string Log() { return FirewallLog(u"ApplierTest"); }
  static size_t CountInLog(const std::string& text) {
    return CountInFirewallLog(text, u"ApplierTest");
  }

  static win32::testing::ProgramRun Tool(const std::vector<std::string>& args) {
    return win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw", args);
  }
  static void ToolOk(const std::vector<std::string>& args) {
    win32::testing::ProgramRun run = Tool(args);
    ASSERT_EQ(0, run.exitCode) << run.err;
  }
  static json Shown() {
    win32::testing::ProgramRun run = Tool({"show", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return json::parse(run.out, nullptr, false);
  }
  static json ShownRule(const std::string& name) {
    json shown = Shown();
    for (const json& rule : shown["rules"])
      if (rule["Name"] == name) return rule;
    return json();
  }
  static std::set<std::string> ShownRuleNames() {
    std::set<std::string> names;
    const json shown = Shown();
    for (const json& rule : shown["rules"]) names.insert(rule["Name"].get<std::string>());
    return names;
  }
  // The six values of one profile type ("1", "2" or "4").
  static json ShownProfile(const std::string& type) { return Shown()["profiles"][type]; }

  // The current profile "office" with its rules and one set of defaults for every network type.
  void SetProfile(const std::string& rules, const std::string& defaults = kDefaults,
                  bool allowOtherRules = true) {
    SetJson(u"windows.firewall.profiles",
            std::string(R"([{"profile_name":"office","profile_visible_name":"Office",)") +
                R"("allow_other_rules":)" + (allowOtherRules ? "true" : "false") + R"(,"rules":)" +
                rules + R"(,"defaults":{"public_network":)" + defaults + R"(,"private_network":)" +
                defaults + R"(,"domain_network":)" + defaults + "}}]");
    ASSERT_EQ(TolmZendra_SetString(Handle(), u"windows.firewall.current_profile_name", u"office"),
              0);
  }
  void SetBool(const std::u16string& path, bool value) {
    ASSERT_EQ(TolmZendra_SetBool(Handle(), path.c_str(), value), 0) << U8(path);
  }
  bool StoredBool(const std::u16string& path, bool defaultValue) {
    return TolmZendra_GetBool(Handle(), path.c_str(), defaultValue, nullptr);
  }
  std::vector<std::string> StoredList(const std::u16string& key) {
    int error = 0;
    char* text = TolmZendra_GetObjectAsStringUtf8(Handle(), key.c_str(), &error);
    std::string stored = text != nullptr ? text : "";
    TolmZendra_FreeString(text);
    std::vector<std::string> names;
    json value = json::parse(stored, nullptr, false);
    if (error == 0 && value.is_array())
      for (const auto& item : value)
        if (item.is_string()) names.push_back(item.get<std::string>());
    return names;
  }
  // Sets one value in every profile type, as someone else would with the firewall's console.
  static void SetEveryProfile(const std::string& assignment) { ToolOk({"set", "all", assignment}); }
  // The firewall's own policy key and the group-policy tree, which Windows always has; the
  // stand-in makes the first at its first change.
  static void CreateFirewallPolicyKey() {
    Win32Registry registry;
    ASSERT_TRUE(registry.CreateKey(std::u16string(fw_constants::kFirewallPolicyKey)));
    ASSERT_TRUE(registry.CreateKey(std::u16string(fw_constants::kPoliciesKey)));
  }
  static void SetUninstalling(uint32_t value) {
    Win32Registry registry;
    ASSERT_TRUE(registry.CreateSubKey("SOFTWARE\\Norvane\\TOLM", "OBRIK"));
    ASSERT_TRUE(registry.WriteDword(U8(fw_constants::kBusinessProductKey),
                                    U8(fw_constants::kUninstallingValue), value));
  }

  pid_t manager_ = -1;
  std::shared_ptr<CountingSettings> settings_;
  std::shared_ptr<TestApplier> applier_;
};

std::set<std::string> BuiltInNames() {
  std::set<std::string> names;
  for (const char16_t* name : fw_constants::kBuiltInRuleNames) names.insert(U8(name));
  return names;
}

bool Includes(const std::set<std::string>& all, const std::set<std::string>& part) {
  for (const std::string& name : part)
    if (all.count(name) == 0) return false;
  return true;
}

TEST_F(ApplierTest, TheFirstPassAppliesEverythingAndPublishesTheStatus) {
  SetProfile(R"([{"name":"Office web out","direction":"out","protocol":"6","remote_ports":"443"}])",
             R"({"block_all_inbound":true,"allow_unknown_outbound":false})");
  StartApplier();
  ASSERT_NE(applier_->engineHandle(), nullptr);
  // The three keys of the start in the first pass; the built-in rules beside the profile's.
  ASSERT_FALSE(applier_->keysSeen().empty());
  EXPECT_EQ(applier_->keysSeen()[0],
            (std::set<std::u16string>{u"windows.firewall.trigger_settings_reapply",
                                      u"windows.firewall.profiles",
                                      u"status.windows.firewall.network_isolation."
                                      u"whitelisted_processes"}));
  std::set<std::string> names = ShownRuleNames();
  EXPECT_TRUE(Includes(names, BuiltInNames())) << Shown().dump();
  EXPECT_EQ(names.count("Office web out"), 1u);
  for (const char* type : {"1", "2", "4"}) {
    json profile = ShownProfile(type);
    EXPECT_EQ(profile["BlockAllInboundTraffic"], true) << type;
    EXPECT_EQ(profile["DefaultOutboundAction"], NET_FW_ACTION_BLOCK) << type;
    EXPECT_EQ(profile["FirewallEnabled"], true) << type;
  }
  EXPECT_EQ(CountInLog("WinFW::applyNorvaneDefaultRules: Applying rules: 6"), 1u) << Log();
  // The status of the pass.
  int error = 0;
  char16_t* level = TolmZendra_GetString(
      Handle(), u"status.windows.firewall.current_security_level", u"", &error);
  EXPECT_EQ(U8(level != nullptr ? level : u""), "office");
  TolmZendra_FreeString(level);
  EXPECT_TRUE(StoredBool(u"status.windows.firewall.combined.enabled", false));
  EXPECT_TRUE(StoredBool(u"status.windows.firewall.enabled", false));
  EXPECT_FALSE(StoredBool(u"status.windows.firewall.network_isolation.enabled", true));
  EXPECT_TRUE(StoredBool(u"status.windows.firewall.enabled_by_gpo", false));
}

TEST_F(ApplierTest, TheSameKeyReportedThreeTimesBeforeTheThreadWakesMakesOnePass) {
  SetProfile("[]");
  StartApplier();
  const int before = applier_->counts().passes;
  applier_->holdNextPass();
  applier_->onFWSettingChanged(u"windows.firewall.trigger_settings_reapply");
  ASSERT_TRUE(applier_->waitUntilHeld());
  for (int report = 0; report < 3; ++report)
    applier_->onFWSettingChanged(u"windows.firewall.current_profile_name");
  applier_->release();
  ASSERT_TRUE(applier_->waitForPasses(before + 2));
  // A key of its own shows that no further pass came between.
  applier_->onFWSettingChanged(u"windows.firewall.trigger_filters_reapply");
  ASSERT_TRUE(applier_->waitForPasses(before + 3));
  std::vector<std::set<std::u16string>> seen = applier_->keysSeen();
  ASSERT_EQ(seen.size(), static_cast<size_t>(before + 3));
  EXPECT_EQ(seen[before + 1], std::set<std::u16string>{u"windows.firewall.current_profile_name"});
  EXPECT_EQ(seen[before + 2],
            std::set<std::u16string>{u"windows.firewall.trigger_filters_reapply"});
  EXPECT_EQ(CountInLog("WinFW::onFWSettingChanged: Changed: windows.firewall.current_profile_name"),
            3u)
      << Log();
  // The reapply triggers are not logged as changes.
  EXPECT_EQ(CountInLog("Changed: windows.firewall.trigger_"), 0u);
}

TEST_F(ApplierTest, WhichPassThePendingKeysMake) {
  SetProfile(
      R"([{"name":"Office web out","direction":"out","protocol":"6","remote_ports":"443"}])");
  StartApplier();
  struct Case {
    const char* situation;
    std::vector<std::u16string> keys;
    int rulePasses;      // more rule passes than before
    int settingsPasses;  // more settings passes
    int published;       // more published states
  };
  const std::vector<Case> cases = {
      {"filters only: the rules, no status",
       {u"windows.firewall.trigger_filters_reapply"},
       1,
       0,
       0},
      {"filters with a second key: the full pass",
       {u"windows.firewall.trigger_filters_reapply", u"windows.sensor.activated"},
       0,
       1,
       1},
      {"a key below the profiles: the rules although the snapshot is equal",
       {u"windows.firewall.profiles[0].rules"},
       1,
       1,
       1},
      {"a key below the isolation record counts as a profile change",
       {u"windows.firewall.network_isolation.allow_other_rules"},
       1,
       1,
       1},
      {"an unrelated key with an equal snapshot: nothing written, the status published",
       {u"windows.firewall.winfw_enabled"},
       0,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    TestApplier::Counts before = applier_->counts();
    const int publishedBefore = settings_->published();
    const size_t applyingBefore = CountInLog("Applying FW settings");
    applier_->holdNextPass();
    applier_->onFWSettingChanged(u"windows.firewall.trigger_settings_reapply");
    ASSERT_TRUE(applier_->waitUntilHeld());
    before = applier_->counts();
    const int publishedHeld = settings_->published();
    for (const std::u16string& key : c.keys) applier_->onFWSettingChanged(key);
    applier_->release();
    ASSERT_TRUE(applier_->waitForPasses(before.passes + 1));
    TestApplier::Counts after = applier_->counts();
    EXPECT_EQ(after.rulePasses - before.rulePasses, c.rulePasses);
    EXPECT_EQ(after.settingsPasses - before.settingsPasses, c.settingsPasses);
    EXPECT_EQ(settings_->published() - publishedHeld, c.published);
    // The forced pass that held the thread wrote everything once; the pass of the case never.
    EXPECT_EQ(CountInLog("Applying FW settings") - applyingBefore, 1u);
    EXPECT_GE(publishedHeld - publishedBefore, 1);
  }
}

TEST_F(ApplierTest, WhatTheDefaultsOfTheThreeNetworkTypesWrite) {
  SetProfile("[]");
  StartApplier();
  ASSERT_TRUE(StoredBool(u"status.windows.firewall.enabled", false));
  ASSERT_TRUE(StoredBool(u"status.windows.firewall.winfw_enabled", false));

  // Product firewall on, Windows Firewall to be off: only FirewallEnabled, per type in order.
  SetEveryProfile("BlockAllInboundTraffic=true");
  size_t mark = Log().size();
  int published = settings_->published();
  SetBool(u"windows.firewall.winfw_enabled", false);
  ASSERT_TRUE(WaitFor([&] { return settings_->published() > published; }, kWaitMs));
  std::string since = Log().substr(mark);
  size_t four = since.find("Disable firewall for 4");
  size_t two = since.find("Disable firewall for 2");
  size_t one = since.find("Disable firewall for 1");
  ASSERT_NE(four, std::string::npos) << since;
  ASSERT_NE(two, std::string::npos) << since;
  ASSERT_NE(one, std::string::npos) << since;
  EXPECT_LT(four, two);
  EXPECT_LT(two, one);
  for (const char* type : {"1", "2", "4"}) {
    json profile = ShownProfile(type);
    EXPECT_EQ(profile["FirewallEnabled"], false) << type;
    EXPECT_EQ(profile["BlockAllInboundTraffic"], true) << type << ": not written";
  }

  // Back on: FirewallEnabled and the five defaults of each type.
  published = settings_->published();
  SetBool(u"windows.firewall.winfw_enabled", true);
  ASSERT_TRUE(WaitFor([&] { return settings_->published() > published; }, kWaitMs));
  for (const char* type : {"1", "2", "4"}) {
    json profile = ShownProfile(type);
    EXPECT_EQ(profile["FirewallEnabled"], true) << type;
    EXPECT_EQ(profile["BlockAllInboundTraffic"], false) << type;
  }

  // Both switched off while the status still says on: the firewall off for every type and the
  // five defaults written as well.
  ASSERT_TRUE(StoredBool(u"status.windows.firewall.winfw_enabled", false));
  SetEveryProfile("BlockAllInboundTraffic=true");
  SetEveryProfile("NotificationsDisabled=true");
  applier_->holdNextPass();
  applier_->onFWSettingChanged(u"windows.firewall.current_profile_name");
  ASSERT_TRUE(applier_->waitUntilHeld());
  const int passes = applier_->counts().passes;
  const int enabledReports = applier_->reports(u"windows.firewall.enabled");
  const int winfwReports = applier_->reports(u"windows.firewall.winfw_enabled");
  SetBool(u"windows.firewall.enabled", false);
  SetBool(u"windows.firewall.winfw_enabled", false);
  applier_->onFWSettingChanged(u"windows.firewall.enabled");
  applier_->release();
  ASSERT_TRUE(applier_->waitForPasses(passes + 1));
  for (const char* type : {"1", "2", "4"}) {
    json profile = ShownProfile(type);
    EXPECT_EQ(profile["FirewallEnabled"], false) << type;
    EXPECT_EQ(profile["BlockAllInboundTraffic"], false) << type;
    EXPECT_EQ(profile["NotificationsDisabled"], false) << type;
  }
  ASSERT_TRUE(
      WaitFor([&] { return !StoredBool(u"status.windows.firewall.enabled", true); }, kWaitMs));

  // Both snapshots off and nothing forced: nothing applied, the status still published. The
  // store reports the two switches as well, whenever its notifications come: the count starts
  // once the passes they start are over.
  ASSERT_TRUE(applier_->waitUntilTaken({{u"windows.firewall.enabled", enabledReports + 2},
                                        {u"windows.firewall.winfw_enabled", winfwReports + 1}}));
  const size_t applying = CountInLog("Applying FW settings");
  TestApplier::Counts before = applier_->counts();
  published = settings_->published();
  applier_->onFWSettingChanged(u"windows.firewall.current_profile_name");
  ASSERT_TRUE(applier_->waitForPasses(before.passes + 1));
  ASSERT_TRUE(WaitFor([&] { return settings_->published() > published; }, kWaitMs));
  EXPECT_EQ(CountInLog("Applying FW settings"), applying);
  TestApplier::Counts after = applier_->counts();
  EXPECT_EQ(after.rulePasses - after.filterReapplies, before.rulePasses - before.filterReapplies);
}

TEST_F(ApplierTest, EnteringAndLeavingIsolationRunsTheHandlersOnceEach) {
  SetProfile("[]");
  SetJson(u"windows.firewall.network_isolation",
          R"({"enabled":false,"allow_other_rules":true,"profile_name":"isolated",)"
          R"("rules":[{"name":"Isolation peer echo","direction":"out","protocol":"6",)"
          R"("remote_addresses":"198.18.0.1","remote_ports":"7"}]})");
  StartApplier();
  EXPECT_EQ(applier_->counts().handlerRuns, 0);

  SetBool(u"windows.firewall.network_isolation.local.enabled", true);
  // The last value of the published status.
  ASSERT_TRUE(WaitFor(
      [&] {
        return StoredBool(u"status.windows.firewall.network_isolation.profile_isolation", false);
      },
      kWaitMs))
      << Log();
  EXPECT_TRUE(StoredBool(u"status.windows.firewall.network_isolation.enabled", false));
  EXPECT_EQ(applier_->counts().handlerRuns, 1);
  EXPECT_TRUE(ShownRule("Isolation peer echo").is_object()) << Shown().dump();
  for (const char* type : {"1", "2", "4"})
    EXPECT_EQ(ShownProfile(type)["DefaultOutboundAction"], NET_FW_ACTION_BLOCK) << type;
  // A pass in isolation that changes nothing runs no handler.
  const int passes = applier_->counts().passes;
  applier_->onFWSettingChanged(u"windows.firewall.trigger_settings_reapply");
  ASSERT_TRUE(applier_->waitForPasses(passes + 1));
  EXPECT_EQ(applier_->counts().handlerRuns, 1);

  SetBool(u"windows.firewall.network_isolation.local.enabled", false);
  ASSERT_TRUE(WaitFor(
      [&] {
        return !StoredBool(u"status.windows.firewall.network_isolation.profile_isolation", true);
      },
      kWaitMs));
  EXPECT_FALSE(StoredBool(u"status.windows.firewall.network_isolation.enabled", true));
  ASSERT_TRUE(WaitFor([&] { return applier_->counts().handlerRuns == 2; }, kWaitMs));
  EXPECT_FALSE(ShownRule("Isolation peer echo").is_object());
  for (const char* type : {"1", "2", "4"})
    EXPECT_EQ(ShownProfile(type)["DefaultOutboundAction"], NET_FW_ACTION_ALLOW) << type;
  EXPECT_EQ(applier_->counts().handlerRuns, 2);
}

TEST_F(ApplierTest, WhitelistedProgramsOfOneFileNameEachKeepARuleAndOneThatLeftIsRemoved) {
  SetProfile("[]");
  SetJson(u"status.windows.firewall.network_isolation.whitelisted_processes",
          R"(["C:\\Tools\\agent.exe","C:\\Other\\AGENT.EXE"])");
  SetJson(u"status.windows.firewall.network_isolation.additional_whitelisted_processes",
          R"(["C:\\Program Files\\Helper\\helper.exe"])");
  StartApplier();
  const std::string prefix = U8(fw_constants::kWhitelistedProcessRulePrefix);
  const std::vector<std::string> wanted = {prefix + "C:\\Tools\\agent.exe",
                                           prefix + "C:\\Other\\AGENT.EXE", prefix + "helper.exe"};
  for (const std::string& name : wanted) {
    json rule = ShownRule(name);
    ASSERT_TRUE(rule.is_object()) << name << "\n" << Shown().dump();
    EXPECT_EQ(rule["Direction"], NET_FW_RULE_DIR_OUT);
    EXPECT_EQ(rule["Action"], NET_FW_ACTION_ALLOW);
    EXPECT_EQ(rule["Protocol"], 6);
    EXPECT_EQ(rule["Enabled"], true);
  }
  EXPECT_EQ(ShownRule(wanted[0])["ApplicationName"], "C:\\Tools\\agent.exe");
  EXPECT_EQ(ShownRule(wanted[1])["ApplicationName"], "C:\\Other\\AGENT.EXE");
  EXPECT_EQ(StoredList(fw_constants::kInstalledFennickRules), wanted);

  // One program leaves the whitelist: its rule leaves the firewall and the stored list; the
  // other of the same file name keeps its rule under its path.
  SetJson(u"status.windows.firewall.network_isolation.whitelisted_processes",
          R"(["C:\\Other\\AGENT.EXE"])");
  ASSERT_TRUE(WaitFor([&] { return !ShownRule(wanted[0]).is_object(); }, kWaitMs)) << Log();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::vector<std::string> stored = StoredList(fw_constants::kInstalledFennickRules);
        return std::set<std::string>(stored.begin(), stored.end()) ==
               std::set<std::string>{prefix + "AGENT.EXE", prefix + "helper.exe"};
      },
      kWaitMs))
      << Log();
  EXPECT_EQ(ShownRule(prefix + "AGENT.EXE")["ApplicationName"], "C:\\Other\\AGENT.EXE");
  EXPECT_FALSE(ShownRule(wanted[1]).is_object());
  EXPECT_TRUE(ShownRule(prefix + "helper.exe").is_object());
}

TEST_F(ApplierTest, ValuesOfWrongTypesApplyWhatIsUsable) {
  // Defaults whose flags are texts and numbers, a profile name that is a number, rules that are
  // no list, whitelists with items that are no paths.
  SetJson(u"windows.firewall.profiles",
          R"([{"profile_name":7},{"profile_name":"office","allow_other_rules":"no",)"
          R"("rules":{"name":"not an array"},"defaults":{"public_network":)"
          R"({"block_all_inbound":"yes","allow_unknown_outbound":false},)"
          R"("private_network":[true],"domain_network":12}}])");
  ASSERT_EQ(TolmZendra_SetString(Handle(), u"windows.firewall.current_profile_name", u"office"), 0);
  SetJson(u"status.windows.firewall.network_isolation.whitelisted_processes",
          R"([1,"",{"path":"C:\\x.exe"},"C:\\Apps\\good.exe",["C:\\y.exe"],"C:\\Apps\\"])");
  SetJson(u"status.windows.firewall.network_isolation.additional_whitelisted_processes",
          R"({"not":"a list"})");
  StartApplier();
  const std::string prefix = U8(fw_constants::kWhitelistedProcessRulePrefix);
  EXPECT_EQ(StoredList(fw_constants::kInstalledFennickRules),
            std::vector<std::string>{prefix + "good.exe"});
  // No rule without a program: that would let every program out.
  const json shown = Shown();
  for (const json& rule : shown["rules"]) {
    const std::string name = rule["Name"].get<std::string>();
    if (name.rfind(prefix, 0) == 0) {
      EXPECT_EQ(name, prefix + "good.exe");
      EXPECT_EQ(rule["ApplicationName"], "C:\\Apps\\good.exe");
    }
  }
  // The usable flag of the public defaults is applied; the unusable ones keep their defaults.
  EXPECT_EQ(ShownProfile("4")["DefaultOutboundAction"], NET_FW_ACTION_BLOCK);
  EXPECT_EQ(ShownProfile("4")["BlockAllInboundTraffic"], false);
  EXPECT_EQ(ShownProfile("2")["DefaultOutboundAction"], NET_FW_ACTION_ALLOW);
  EXPECT_TRUE(StoredBool(u"status.windows.firewall.enabled", false));
  // Still serving.
  const int passes = applier_->counts().passes;
  applier_->onFWSettingChanged(u"windows.firewall.trigger_settings_reapply");
  EXPECT_TRUE(applier_->waitForPasses(passes + 1));
}

TEST_F(ApplierTest, AStopWhileTheFirewallServiceNeverRanInstallsNothingAndStillEnds) {
  WinfwTest::StopService();
  SetUninstalling(1);
  StartApplier(false);
  // The not-running status, published once while waiting.
  ASSERT_TRUE(WaitFor([&] { return settings_->published() == 1; }, kWaitMs)) << Log();
  EXPECT_FALSE(StoredBool(u"status.windows.firewall.combined.enabled", true));
  EXPECT_FALSE(applier_->hasPolicy());
  StopApplier();
  EXPECT_EQ(CountInLog("WinFW::onFWSettingsChangedThreadFunc: Done"), 1u) << Log();
  EXPECT_EQ(CountInLog("WinFW::handleRulesRemoval: Uninstall all rules"), 1u) << Log();
  EXPECT_EQ(CountInLog("Applying rules: "), 0u);
  WinfwTest::StartService();
  EXPECT_TRUE(Shown()["rules"].empty()) << Shown().dump();
}

TEST_F(ApplierTest, AtTheStopUninstallingRemovesEveryOwnRuleAndDeactivatedOnlyTheProfiles) {
  struct Case {
    const char* situation;
    bool uninstalling;
    bool builtInAndWhitelistStay;
  };
  for (const Case& c : {Case{"FW_UNINSTALLING 1", true, false},
                        Case{"windows.firewall.activated false", false, true}}) {
    SCOPED_TRACE(c.situation);
    ToolOk({"rule", "add", "Other software in", "Protocol=6", "LocalPorts=8080"});
    SetProfile(
        R"([{"name":"Office web out","direction":"out","protocol":"6","remote_ports":"443"}])",
        R"({"fw_enabled":false,"block_all_inbound":true,"allow_unknown_outbound":false,)"
        R"("allow_interactive_notifications":false})",
        false);
    SetJson(u"status.windows.firewall.network_isolation.whitelisted_processes",
            R"(["C:\\Tools\\agent.exe"])");
    StartApplier();
    const std::string whitelisted = U8(fw_constants::kWhitelistedProcessRulePrefix) + "agent.exe";
    ASSERT_EQ(ShownRule("Other software in")["Enabled"], false) << Shown().dump();
    ASSERT_TRUE(ShownRule("Office web out").is_object());
    ASSERT_TRUE(ShownRule(whitelisted).is_object());
    ASSERT_EQ(ShownProfile("4")["FirewallEnabled"], false);
    if (c.uninstalling) {
      SetUninstalling(1);
    } else {
      SetBool(u"windows.firewall.activated", false);
      ASSERT_TRUE(
          WaitFor([&] { return !StoredBool(u"status.windows.firewall.enabled", true); }, kWaitMs));
    }
    // Values of someone else's, so that the reset is seen to write each of them.
    for (const char* assignment :
         {"BlockAllInboundTraffic=true", "DefaultInboundAction=1", "DefaultOutboundAction=0",
          "NotificationsDisabled=true", "UnicastResponsesToMulticastBroadcastDisabled=true"})
      SetEveryProfile(assignment);
    StopApplier();

    std::set<std::string> names = ShownRuleNames();
    EXPECT_EQ(names.count("Office web out"), 0u) << Shown().dump();
    EXPECT_TRUE(StoredList(fw_constants::kInstalledRules).empty());
    EXPECT_EQ(Includes(names, BuiltInNames()), c.builtInAndWhitelistStay);
    EXPECT_EQ(names.count(whitelisted), c.builtInAndWhitelistStay ? 1u : 0u);
    EXPECT_EQ(StoredList(fw_constants::kInstalledFennickRules).size(),
              c.builtInAndWhitelistStay ? 1u : 0u);
    if (c.uninstalling) {
      EXPECT_EQ(ShownRule("Other software in")["Enabled"], true);
    }
    for (const char* type : {"1", "2", "4"}) {
      json profile = ShownProfile(type);
      EXPECT_EQ(profile["BlockAllInboundTraffic"], false) << type;
      EXPECT_EQ(profile["DefaultInboundAction"], NET_FW_ACTION_BLOCK) << type;
      EXPECT_EQ(profile["DefaultOutboundAction"], NET_FW_ACTION_ALLOW) << type;
      EXPECT_EQ(profile["NotificationsDisabled"], false) << type;
      EXPECT_EQ(profile["UnicastResponsesToMulticastBroadcastDisabled"], false) << type;
      EXPECT_EQ(profile["FirewallEnabled"], false) << type << ": left as it was";
    }

    // A clean slate for the next case.
    SetUninstalling(0);
    SetBool(u"windows.firewall.activated", true);
    for (const std::string& name : ShownRuleNames()) ToolOk({"rule", "delete", name});
    SetEveryProfile("FirewallEnabled=true");
    SetJson(fw_constants::kInstalledFennickRules, "[]");
    SetJson(fw_constants::kDisabledOtherRules, "[]");
    SetBool(u"status.windows.firewall.enabled", false);
    SetBool(u"status.windows.firewall.network_isolation.profile_isolation", false);
  }
}

TEST_F(ApplierTest, AStoppedFirewallServiceIsPublishedAndANewPolicyAppliesTheKeptKeys) {
  SetProfile("[]");
  StartApplier();
  ASSERT_TRUE(StoredBool(u"status.windows.firewall.combined.enabled", false));
  const int policies = applier_->counts().policiesMade;

  WinfwTest::StopService();
  // A change while the service is away: the not-running status, the key kept.
  int published = settings_->published();
  SetProfile("[]", R"({"block_all_inbound":true})");
  ASSERT_TRUE(WaitFor([&] { return settings_->published() > published; }, kWaitMs)) << Log();
  ASSERT_TRUE(WaitFor(
      [&] { return !StoredBool(u"status.windows.firewall.combined.enabled", true); }, kWaitMs));
  EXPECT_FALSE(applier_->hasPolicy());
  EXPECT_GE(CountInLog("mFWPolicy is not alive, release"), 1u) << Log();
  EXPECT_TRUE(StoredBool(u"status.windows.firewall.enabled", false)) << "the settings' own value";

  WinfwTest::StartService();
  ASSERT_TRUE(WinfwTest::WaitUntilAnswering());
  EXPECT_EQ(ShownProfile("4")["BlockAllInboundTraffic"], false) << "nothing applied yet";
  // The first wake-up with the service back: a new policy object, and the kept profile key
  // makes a full pass although the wake-up itself only asks for the filters.
  const int passes = applier_->counts().passes;
  applier_->onFWSettingChanged(u"windows.firewall.trigger_filters_reapply");
  ASSERT_TRUE(applier_->waitForPasses(passes + 1)) << Log();
  EXPECT_GT(applier_->counts().policiesMade, policies);
  EXPECT_TRUE(applier_->hasPolicy());
  for (const char* type : {"1", "2", "4"})
    EXPECT_EQ(ShownProfile(type)["BlockAllInboundTraffic"], true) << type;
  EXPECT_TRUE(StoredBool(u"status.windows.firewall.combined.enabled", false));
}

TEST_F(ApplierTest, TheObserverSeesTheFirewallServiceStopAndAnUnknownServiceAsRunning) {
  FirewallStatusObserver observer;
  EXPECT_TRUE(observer.isFirewallServiceRunning());
  WinfwTest::StopService();
  ASSERT_TRUE(WinfwTest::WaitForServiceState(SERVICE_STOPPED));
  EXPECT_FALSE(observer.isFirewallServiceRunning());
  // A service that cannot be opened does not hold the applier back.
  EXPECT_TRUE(FirewallStatusObserver(u"NoSuchFirewallService").isFirewallServiceRunning());
  WinfwTest::StartService();
  ASSERT_TRUE(WinfwTest::WaitUntilAnswering());
  EXPECT_TRUE(observer.isFirewallServiceRunning());
}

TEST_F(ApplierTest, GroupPolicyReachesThePublishedStatus) {
  CreateFirewallPolicyKey();
  SetProfile("[]");
  StartApplier();
  ASSERT_TRUE(StoredBool(u"status.windows.firewall.enabled_by_gpo", false));
  // Changes from here on are seen.
  ASSERT_TRUE(WaitFor([&] { return applier_->armed() >= 1; }, kWaitMs)) << Log();
  const std::u16string base = u"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\";
  struct Case {
    const char16_t* profile;
    uint32_t value;
    bool published;
  };
  const std::vector<Case> cases = {
      {u"DomainProfile", 0, false}, {u"PrivateProfile", 0, false}, {u"StandardProfile", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.profile));
    Win32Registry registry;
    registry.DeleteKeyTree(u"SOFTWARE\\Policies\\Microsoft", u"WindowsFirewall");
    ASSERT_TRUE(registry.CreateKey(base + c.profile));
    ASSERT_TRUE(registry.WriteDword(base + c.profile, u"EnableFirewall", c.value));
    ASSERT_TRUE(WaitFor(
        [&] {
          return StoredBool(u"status.windows.firewall.enabled_by_gpo", !c.published) == c.published;
        },
        kWaitMs))
        << Log();
  }
}

TEST_F(ApplierTest, AChangeMadeWithTheFirewallToolIsUndoneAndTheApplierOwnWritesEndTheRound) {
  CreateFirewallPolicyKey();
  SetProfile("[]");
  brastow_test::Recorder recorder(Handle(), u"windows.firewall.trigger_settings_reapply");
  StartApplier();
  ASSERT_EQ(ShownProfile("4")["BlockAllInboundTraffic"], false);
  ASSERT_TRUE(WaitFor([&] { return applier_->armed() >= 1; }, kWaitMs)) << Log();
  const size_t requests = recorder.Paths().size();
  // The passes that served a reapply request.
  auto ReapplyPasses = [&] {
    int count = 0;
    for (const std::set<std::u16string>& keys : applier_->keysSeen())
      count += keys.count(u"windows.firewall.trigger_settings_reapply") != 0 ? 1 : 0;
    return count;
  };
  const int reapplyPasses = ReapplyPasses();

  // Someone else changes the firewall: the service writes its key, the observer asks for a
  // reapply and the forced pass writes the product's defaults back.
  SetEveryProfile("BlockAllInboundTraffic=true");
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const char* type : {"1", "2", "4"})
          if (ShownProfile(type)["BlockAllInboundTraffic"] != false) return false;
        return true;
      },
      kWaitMs))
      << Log();
  // The write-back is itself a change of the firewall's key: one more request, whose pass
  // writes only equal values.
  ASSERT_TRUE(recorder.WaitForCount(requests + 2)) << Log();
  ASSERT_TRUE(WaitFor([&] { return ReapplyPasses() >= reapplyPasses + 2; }, kWaitMs)) << Log();
  const int passes = applier_->counts().passes;
  const unsigned long settled = WinfwTest::SettledCounter();
  // Another forced pass over the same settings leaves the firewall as it is.
  applier_->onFWSettingChanged(u"windows.firewall.trigger_settings_reapply");
  ASSERT_TRUE(applier_->waitForPasses(passes + 1)) << Log();
  EXPECT_EQ(WinfwTest::SettledCounter(), settled);
  for (const char* type : {"1", "2", "4"})
    EXPECT_EQ(ShownProfile(type)["BlockAllInboundTraffic"], false) << type;
}

}  // namespace
}  // namespace applier_test
