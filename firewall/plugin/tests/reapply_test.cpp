// The reapply triggers of the settings provider against the real store: a burst of requests of
// one kind becomes one increment of its key after the debounce time, the filters trigger is served
// before the settings trigger, a missing key becomes 2, and a stop during the debounce time
// increments nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "fw_settings.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"

namespace brastow_test {
namespace {

constexpr char16_t kFilters[] = u"windows.firewall.trigger_filters_reapply";
constexpr char16_t kSettings[] = u"windows.firewall.trigger_settings_reapply";

class ReapplyTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    StartStore();
    NorvTolmLog_OpenW(u"Firewall", u"ReapplyTest", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    FirewallTest::TearDown();
  }
  // The key's value; -1 when it is not stored.
  int32_t Value(const char16_t* key) {
    int error = 0;
    int32_t value = TolmZendra_GetInt32(Handle(), key, -1, &error);
    return error == 0 ? value : -1;
  }
  static std::string Log() { return FirewallLog(u"ReapplyTest"); }
  static size_t Count(const std::string& text) { return CountInFirewallLog(text, u"ReapplyTest"); }
};

TEST_F(ReapplyTest, ABurstOfSettingsRequestsGivesOneIncrementAfterTheDebounceTime) {
  ASSERT_EQ(TolmZendra_SetInt32(Handle(), kSettings, 41), 0);
  // Requests made before the provider started are served too, with a handle of their own.
  auto settings = std::make_shared<FWSettings>();
  Recorder recorder(Handle(), kSettings);
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) settings->triggerSettingsReapply();
  ASSERT_TRUE(recorder.WaitForCount(1)) << Log();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - first);
  std::printf("ten settings requests: one increment after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_GE(took.count(), 2000);
  EXPECT_EQ(Value(kSettings), 42);
  // The increment came after the trigger was reset: nothing more is pending.
  ASSERT_TRUE(win32::testing::WaitFor([] { return Count("Start waiting") >= 2; })) << Log();
  EXPECT_EQ(Count("Got signal, waiting a bit"), 1u);
  EXPECT_EQ(Count("Triggering change"), 1u);
  settings.reset();
  EXPECT_TRUE(win32::testing::WaitFor([] { return Count("Exit signaled. obj=0") == 1; })) << Log();
  EXPECT_EQ(Count("Got signal, waiting a bit"), 1u);
  EXPECT_EQ(Value(kSettings), 42);
  EXPECT_EQ(recorder.Paths().size(), 1u);
}

TEST_F(ReapplyTest, TheFiltersTriggerIsServedFirstAndAMissingKeyBecomesTwo) {
  auto settings = std::make_shared<FWSettings>();
  ASSERT_TRUE(settings->start({})) << Log();
  Recorder recorder(Handle(), u"windows.firewall");
  auto first = std::chrono::steady_clock::now();
  settings->triggerFiltersReapply();
  settings->triggerSettingsReapply();
  ASSERT_TRUE(recorder.WaitForCount(2, 60000)) << Log();
  // One after the other: the settings request waits out the filters request's time, then its own.
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - first);
  EXPECT_GE(took.count(), 7000);
  EXPECT_EQ(recorder.Paths(),
            (std::vector<std::string>{"windows.firewall.trigger_filters_reapply",
                                      "windows.firewall.trigger_settings_reapply"}));
  EXPECT_EQ(Value(kFilters), 2);
  EXPECT_EQ(Value(kSettings), 2);
  settings->stop();
}

TEST_F(ReapplyTest, AStopDuringTheDebounceTimeIncrementsNothing) {
  struct Case {
    void (FWSettings::*trigger)();
    const char16_t* key;
  };
  const Case cases[] = {{&FWSettings::triggerFiltersReapply, kFilters},
                        {&FWSettings::triggerSettingsReapply, kSettings}};
  size_t run = 0;
  for (const Case& c : cases) {
    ++run;
    auto settings = std::make_shared<FWSettings>();
    ASSERT_TRUE(settings->start({})) << Log();
    (settings.get()->*c.trigger)();
    ASSERT_TRUE(WaitForFirewallLog("Got signal, waiting a bit", run, u"ReapplyTest")) << Log();
    settings->stop();
    EXPECT_TRUE(WaitForFirewallLog("FWSettings::triggerReapplyFiltersThreadFunc: Stop signaled",
                                   run, u"ReapplyTest"))
        << Log();
    settings.reset();
    EXPECT_EQ(Count("Triggering change"), 0u);
    EXPECT_EQ(Value(c.key), -1);
  }
}

}  // namespace
}  // namespace brastow_test
