// The programs' settings roots against the real store: a full load of the product root, saving
// right after a load, notifications through the root's controller, the scanner's alert record
// and the shell extension's two roots.
#include "zendra_settings/roots.h"

#include <gtest/gtest.h>

#include <string>

#include "model_test_support.h"
#include "win32_testing.h"

namespace {

using model_test::ModelStoreTest;
using win32::testing::WaitFor;
using ZendraSettings::Controller;

class RootsTest : public ModelStoreTest {
 protected:
  void SetUp() override {
    ModelStoreTest::SetUp();
    Start();
  }
};

#if ZENDRA_SETTINGS_HAS_PRODUCT_ROOT

const char16_t* ProgramClient() {
  return ZENDRA_SETTINGS_PROGRAM == ZENDRA_SETTINGS_TAVREL ? Settings::kTavrelClient
                                                           : Settings::kGorvathClient;
}

TEST_F(RootsTest, TheProductRootLoadsEveryGroupFromTheStore) {
  struct {
    const char16_t* path;
    const char* json;
  } seeds[] = {
      {u"windows.access_control.internal.protected_paths", R"(["C:\\Docs","C:\\Pics"])"},
      {u"windows.realtime_scanning.sentrel.sentrel_enabled", "false"},
      {u"windows.scheduled_scanning.scan_frequency.monthly_frequency.second_scan.day", "15"},
      {u"windows.scheduled_scanning.start_scanning.start_time.hours", "23"},
      {u"windows.manual_scanning.priority", "false"},
      {u"common.partner_settings.icon_click_url", "\"https://partner.example/\""},
      {u"status.windows.firewall.current_security_level", "\"high\""},
      {u"windows.firewall.profiles", R"([{"profile_name":"b"},{"profile_name":"a"}])"},
      {u"status.windows.sensor.connected", "true"},
      {u"windows.varnek.internal.scheduled_scanning.last_exec_time", "60"},
      {u"windows.varnek.internal.statistics.start_time", "60"},
      {u"windows.varnek.internal.statistics.daily_counters",
       R"([{"julianDate":7,"oasFilesScanned":1},{"julianDate":7,"oasFilesScanned":2}])"},
      {u"windows.varnek.internal.excluded_apps", R"([{"name":"tool","type":"app"}])"},
      {u"internal.offload_scanning_agent.connected", "true"},
  };
  for (const auto& seed : seeds) ASSERT_EQ(SetJson(seed.path, seed.json), 0);
  auto controller = std::make_shared<Controller<VarnSettings>>(
      Settings::kProduct, Settings::kMachineAccount, ProgramClient(), false);
  ASSERT_TRUE(controller->Load()) << ModelLog();
  const VarnSettings& root = controller->Get();
  EXPECT_EQ(root.ransomware.protected_paths.Get(),
            (ZendraSettings::StringList{u"C:\\Docs", u"C:\\Pics"}));
  EXPECT_FALSE(root.sentrel.sentrel_enabled.Get());
  EXPECT_EQ(root.scheduled_scan.second_scan_day.Get(), 15);
  EXPECT_EQ(root.scheduled_scan.start_hours.Get(), 23);
  EXPECT_FALSE(root.manual_scan.priority.Get());
  EXPECT_EQ(root.partner_settings.icon_click_url.Get(), u"https://partner.example/");
  EXPECT_EQ(root.firewall.current_security_level.Get(), u"high");
#if ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES
  ASSERT_EQ(root.firewall.profiles.Get().size(), 2u);
  EXPECT_EQ(root.firewall.profiles.Get().begin()->profile_name, u"a");
#endif
#if ZENDRA_SETTINGS_HAS_SENSOR
  EXPECT_TRUE(root.internal.sensor_connected.Get());
#endif
  // The last scheduled scan is a time point, the statistics' start plain seconds.
  EXPECT_EQ(root.internal.scheduled_scanning_last_exec_time.Get().time_since_epoch().count(),
            60LL * 10000000);
  EXPECT_EQ(root.internal.statistics.start_time.Get(), 60);
  ASSERT_EQ(root.internal.statistics.daily_counters.Get().size(), 1u);
  EXPECT_EQ(root.internal.statistics.daily_counters.Get().begin()->oasFilesScanned, 1);
  EXPECT_EQ(root.internal.app_and_file_control.excluded_apps.Get().begin()->type, u"app");
  EXPECT_TRUE(root.internal.offload_scanning_agent_connected.Get());
  // Everything else keeps its default.
  EXPECT_TRUE(root.browsing_protection.enabled.Get());
  EXPECT_EQ(root.internal.varnek_protection_status.Get(), "OK");
  EXPECT_EQ(root.internal.virus_protection_status.Get(), 32);
  EXPECT_EQ(CountInModelLog("reading failed"), 0u) << ModelLog();

  // Saving right after the load writes nothing, the statistics included.
  ASSERT_EQ(SetJson(u"windows.varnek.internal.statistics.daily_counters", "[]"), 0);
  ASSERT_EQ(SetJson(u"windows.realtime_scanning.sentrel.sentrel_enabled", "true"), 0);
  EXPECT_TRUE(controller->Save());
  EXPECT_EQ(GetJson(u"windows.varnek.internal.statistics.daily_counters"), "[]");
  EXPECT_EQ(GetJson(u"windows.realtime_scanning.sentrel.sentrel_enabled"), "true");

  // A removed list empties its member on the next load; a removed bool keeps its last value.
  ASSERT_EQ(TolmZendra_DeleteValue(raw_, u"windows.access_control.internal.protected_paths"), 0);
  ASSERT_EQ(TolmZendra_DeleteValue(raw_, u"windows.realtime_scanning.sentrel.sentrel_enabled"), 0);
  ASSERT_TRUE(controller->Load());
  EXPECT_TRUE(root.ransomware.protected_paths.Get().empty());
  EXPECT_FALSE(root.sentrel.sentrel_enabled.Get());
}

TEST_F(RootsTest, NotificationsReachOnlyTheMemberOfTheirPath) {
  Controller<VarnSettings> controller(Settings::kProduct, Settings::kMachineAccount,
                                      ProgramClient(), false);
  ASSERT_TRUE(controller.Load());
  ASSERT_TRUE(controller.Subscribe(controller.Get()));
  VarnSettings& root = controller.Get();
  // The banking group's paths lie below the browsing group's; the groups stay independent.
  ASSERT_EQ(SetJson(u"windows.browsing_protection.enabled", "false"), 0);
  ASSERT_EQ(SetJson(u"internal.offload_scanning_agent.connected", "true"), 0);
  ASSERT_TRUE(WaitFor([&] {
    return !root.browsing_protection.enabled.Get() &&
           root.internal.offload_scanning_agent_connected.Get();
  })) << ModelLog();
  EXPECT_TRUE(root.banking_protection.enabled.Get());
  // A record set follows the store's array.
  ASSERT_EQ(SetJson(u"windows.varnek.internal.blocked_apps",
                    R"([{"path":"C:\\b.exe"},{"path":"C:\\a.exe"}])"),
            0);
  ASSERT_TRUE(WaitFor([&] {
    return root.internal.app_and_file_control.blocked_apps.Get().size() == 2;
  })) << ModelLog();
  EXPECT_EQ(root.internal.app_and_file_control.blocked_apps.Get().begin()->path, u"C:\\a.exe");
  // The program changes a list the way its components do: clear, insert, save.
  auto& blocked = root.internal.app_and_file_control.blocked_apps;
  blocked.Clear();
  blocked.Insert(Settings::BlockedApp(u"C:\\c.exe", u"1700000000", u"{}"));
  ASSERT_TRUE(controller.Save());
  EXPECT_EQ(GetJson(u"windows.varnek.internal.blocked_apps"),
            R"([{"details":"{}","path":"C:\\c.exe","time":"1700000000"}])");
}

#endif  // ZENDRA_SETTINGS_HAS_PRODUCT_ROOT

#if ZENDRA_SETTINGS_HAS_USER_ROOT
TEST_F(RootsTest, TheAlertRecordIsWrittenEvenWhenTheStoreHoldsTheSameText) {
  const std::string alert = R"({"infection":"EICAR","path":"C:\\x"})";
  ASSERT_TRUE(Settings::SaveLastOnAccessAlert(alert)) << ModelLog();
  // The scanner runs as SYSTEM here, so its own account is the machine's.
  std::string stored = GetJson(u"windows.varnek.internal.last_oas_alert_json");
  ASSERT_FALSE(stored.empty());
  // A second record with the same text: the fresh root holds its default, so it writes again.
  VarnUserSettings fresh;
  fresh.last_oas_alert_json.Set(alert);
  EXPECT_EQ(fresh.last_oas_alert_json.GetState(), ZendraSettings::PropertyState::Modified);
  ASSERT_TRUE(Settings::SaveLastOnAccessAlert(alert));
  EXPECT_EQ(GetJson(u"windows.varnek.internal.last_oas_alert_json"), stored);
  // Without the store the record is lost, with the scope's error line.
  Stop();
  EXPECT_FALSE(Settings::SaveLastOnAccessAlert(alert));
  EXPECT_EQ(CountInModelLog("ZendraSettings::ScopedSettings<class VarnUserSettings>::"
                            "ScopedSettings: Failed with error 3, zendra handle not available"),
            1u)
      << ModelLog();
}
#endif

#if !ZENDRA_SETTINGS_HAS_PRODUCT_ROOT
TEST_F(RootsTest, TheShellExtensionsFolderProtectionRootUsesItsOwnHandle) {
  ASSERT_EQ(SetJson(u"windows.access_control.enabled", "true"), 0);
  Controller<Settings::Ransomware> controller(Settings::kProduct, Settings::kMachineAccount,
                                              Settings::kShellExtensionClient, false);
  Settings::Ransomware& root = controller.Get();
  EXPECT_EQ(root.handle, controller.GetScope().handle());
  ASSERT_TRUE(controller.Load());
  EXPECT_TRUE(root.access_control_enabled.Get());
  EXPECT_TRUE(root.advanced_behavior_blocking_enabled.Get());
  root.add_paths.Set({u"C:\\Work"});
  // A member's own Save climbs to the root, which is the group itself.
  root.add_paths.Save();
  EXPECT_EQ(GetJson(u"windows.access_control.protected_paths.add_paths"), R"(["C:\\Work"])");
}

TEST_F(RootsTest, TheShellExtensionCountsTheProductEnabledOnlyForOn) {
  struct {
    const char* stored;  // null: nothing stored
    bool enabled;
  } cases[] = {{nullptr, false},  {"\"On\"", true},   {"\"on\"", false},
               {"\"ON\"", false}, {"\"On \"", false}, {"\"Off\"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    if (c.stored == nullptr)
      TolmZendra_DeleteValue(raw_, u"windows.varnek.internal.unload_status");
    else
      ASSERT_EQ(SetJson(u"windows.varnek.internal.unload_status", c.stored), 0);
    Controller<Settings::Internal> controller(Settings::kProduct, Settings::kMachineAccount,
                                              Settings::kShellExtensionClient, false);
    ASSERT_TRUE(controller.Load());
    EXPECT_EQ(controller.Get().IsProductEnabled(), c.enabled);
  }
}
#endif

}  // namespace
