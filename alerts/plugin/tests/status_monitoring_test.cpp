// The status monitor against the real store, with the metrics plug-in posting its documents to
// the back-end simulator: monitors built in the test process (their clock moved on by the test,
// the timer period shortened) show full and partial statuses, the trigger event and setting, the
// interval between requested full statuses, the held protection status, the database-outdated
// alert and the period after a restart; the plug-in itself sends its first full status and answers
// the trigger event set by another account's process.
#include "status_monitoring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "status_testing.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace {

using nlohmann::json;
using status_test::RecordingSender;

constexpr int64_t kUnits = StatusMonitoring::kUnitsPerSecond;
constexpr uid_t kOtherUid = 65534;

int64_t StatusNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FixedFacts : public IStatusFacts {
 public:
  std::string getUserName() override { return "DOMAIN\\user"; }
  std::string getComputerName() override { return "HOSTNB"; }
  std::string getProductVersion() override { return "21.3"; }
  std::string getClientVersion() override { return "2.1.168.0"; }
  std::string getInstallerVersion(int productId) override {
    return productId == 1700 ? "5.0.2" : getClientVersion();
  }
  std::string getOsVersion() override { return "10.0.19045"; }
  std::string getReleaseId() override { return "22H2"; }
  int getPlatformType() override { return 1; }
  int getPlatformTypeExtended() override { return 48; }
  bool isWow64() override { return false; }
  std::string getServicePackVersion() override { return "0.0"; }
  std::string getComputerNameEx(int format) override {
    return format == 4 ? "HOSTNB" : format == 7 ? "hostnb.example.test" : "";
  }
  std::string getIPAddresses() override { return "192.0.2.10 192.0.2.11"; }
  bool isDomainJoined() override { return false; }
  bool getAdHostNameAndGuid(std::string& dn, std::string& guid) override {
    dn.clear();
    guid.clear();
    return true;
  }
};

// The members every full status carries with these facts, but the counter.
json FixedFullStatus() {
  return json::parse(R"({
    "status.full_status": true,
    "status.windows.products.product_version": "21.3",
    "status.windows.products.varn": "2.1.168.0",
    "status.windows.products.management_agent": "2.1.168.0",
    "status.windows.products.firewall": "2.1.168.0",
    "status.windows.products.trabo": "5.0.2",
    "status.windows.jelko.days_for_db_to_become_old": 7,
    "status.windows.jelko.enabled": true,
    "status.windows.jelko.version": "2.1.168.0",
    "platform.server_product": false,
    "platform.platform": 1,
    "platform.version": "10.0.19045",
    "platform.release_id": "22H2",
    "platform.type": 1,
    "platform.type_extended": 48,
    "platform.architecture": 0,
    "platform.service_pack_version": "0.0",
    "platform.wins_address": "HOSTNB",
    "platform.dns_address": "hostnb.example.test",
    "platform.ip_addresses": "192.0.2.10 192.0.2.11",
    "platform.current_user": "DOMAIN\\user",
    "status.platform.ad_distinguished_name": "",
    "status.platform.ad_guid": "",
    "status.windows.av.current_security_level": "1.3.6.1.4.1.99999.1.1"
  })");
}

constexpr char kCounter[] = "status.windows.settings_upstream.upstreams_count";

// A monitor whose clock runs `offset` ahead of the system's, whose timer fires every 100 ms, and
// which counts the calls the tests wait for.
class TestMonitor : public StatusMonitoring {
 public:
  TestMonitor(IAlertSender& sender, IStatusFacts& facts) : StatusMonitoring(sender, &facts) {}
  ~TestMonitor() override { stop(); }  // before the overrides go

  int64_t getCurrentTime() override { return StatusMonitoring::getCurrentTime() + offset.load(); }
  uint32_t getTimerPeriod() override { return 100; }
  DWORD getFullStatusRetryMs() override { return 100; }
  int64_t getRequestedFullStatusInterval() override { return interval.load(); }
  bool isDelayedSettingsDue() override {
    ++dueChecks;
    return StatusMonitoring::isDelayedSettingsDue();
  }
  void scheduleDelayedSettings() override {
    StatusMonitoring::scheduleDelayedSettings();
    ++schedules;
  }
  void start() override {
    startedAt = StatusMonitoring::getCurrentTime();
    StatusMonitoring::start();
  }
  void doPeriodicCheck() override {
    // The first pass finds the clock that far past the start, however long the thread took to
    // get there.
    if (periodicChecks.load() == 0 && firstPassTakes.load() != 0)
      offset = startedAt.load() + firstPassTakes.load() - StatusMonitoring::getCurrentTime();
    StatusMonitoring::doPeriodicCheck();
    ++periodicChecks;
  }
  void subscribeForAllZendraSettingChanges() override {
    StatusMonitoring::subscribeForAllZendraSettingChanges();
    ++subscriptionPasses;
  }
  void checkDatabaseOutdated() override {
    StatusMonitoring::checkDatabaseOutdated();
    ++databaseChecks;
  }
  void Advance(int64_t seconds) { offset += seconds * kUnits; }
  // Waits until the timer routine has run `ticks` more times.
  bool WaitForTicks(int ticks) {
    int target = dueChecks.load() + ticks;
    return win32::testing::WaitFor([&] { return dueChecks.load() >= target; }, 30000);
  }

  std::atomic<int64_t> offset{0};
  std::atomic<int64_t> firstPassTakes{0};  // time units
  std::atomic<int64_t> startedAt{0};       // the system clock's time units at start()
  std::atomic<int64_t> interval{60 * kUnits};
  std::atomic<int> dueChecks{0};
  std::atomic<int> schedules{0};
  std::atomic<int> periodicChecks{0};
  std::atomic<int> databaseChecks{0};
  std::atomic<int> subscriptionPasses{0};
};

// Sets the trigger event from a process of another account (args: none). 0 when it was set.
TOLM_TEST_CHILD(SetTriggerEventProgram) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, kTriggerStatusEventName);
  if (event == nullptr) return 100 + static_cast<int>(GetLastError() % 100);
  BOOL set = SetEvent(event);
  CloseHandle(event);
  return set ? 0 : 99;
}

class StatusMonitoringTest : public status_test::UpstreamTest {
 protected:
  void TearDown() override {
    monitor_.reset();
    if (host_ > 0) {
      EXPECT_EQ(StopServices(host_), 0);
    }
    UpstreamTest::TearDown();
  }
  void StartServicesAndBind() {
    host_ = StartAll();
    BindDataPipeline();
  }
  TestMonitor& StartMonitor() {
    monitor_ = std::make_unique<TestMonitor>(sender_, facts_);
    monitor_->start();
    EXPECT_TRUE(monitor_->isStarted());
    return *monitor_;
  }
  static int64_t StoredInt(const std::u16string& path) {
    norv::ZendraPtr zendra;
    zendra.open(u"test");
    return zendra.getInt64(path, -1);
  }
  static void SetTriggerFromOtherAccount() {
    win32::testing::ChildOptions options;
    options.uid = kOtherUid;
    options.gid = kOtherUid;
    ASSERT_EQ(win32::testing::WaitChild(
                  win32::testing::SpawnChild("SetTriggerEventProgram", {}, options)),
              0);
  }
  // The profile log of the store's product (UTF-16) as UTF-8.
  static std::string ProfileLog() {
    auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\zendra\\profile.log");
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      char16_t c = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8);
      text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return text;
  }

  FixedFacts facts_;
  RecordingSender sender_;
  std::unique_ptr<TestMonitor> monitor_;
  pid_t host_ = 0;
};

TEST_F(StatusMonitoringTest, FirstStartOnAnEmptyStoreSendsTheFixedFullStatusToTheBackEnd) {
  StartServicesAndBind();
  int64_t before = StatusNowSeconds();
  StartMonitor();
  ASSERT_TRUE(sender_.WaitForCount(1));
  json expected = FixedFullStatus();
  expected[kCounter] = 1;
  json document = sender_.Documents()[0].value;
  EXPECT_EQ(document, expected) << document.dump(1);
  // The time of the full status (stored once it went) and the cached platform facts stay in
  // the store.
  int64_t lastSent = -1;
  EXPECT_TRUE(win32::testing::WaitFor([&] {
    lastSent = StoredInt(u"status.windows.settings_upstream.last_sent_timestamp");
    return lastSent > 0;
  }));
  EXPECT_GE(lastSent, before);
  EXPECT_LE(lastSent, StatusNowSeconds());
  EXPECT_EQ(StoredInt(u"status.windows.settings_upstream.upstreams_count"), 1);
  norv::ZendraPtr zendra;
  zendra.open(u"test");
  EXPECT_EQ(zendra.getObject(u"platform").value("wins_address", ""), "HOSTNB");
  // The same document arrives at the ingestion service as the "status" topic.
  ASSERT_TRUE(WaitForIngested("status", "obrik-status-message-v1", 1)) << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(IngestedStatuses()[0], expected);
}

TEST_F(StatusMonitoringTest, AFirstFullStatusThatCouldNotBeHandedOverIsSentAgainAtTheNextTurn) {
  StartServicesAndBind();
  sender_.refuseNext = 2;
  StartMonitor();
  ASSERT_TRUE(sender_.WaitForCount(3));
  // Not counted as sent until the third went: the stored time is written only then, and the
  // back end gets that one.
  std::vector<RecordingSender::Document> documents = sender_.Documents();
  for (const auto& document : documents)
    EXPECT_EQ(document.value.value("status.full_status", false), true) << document.value.dump();
  ASSERT_TRUE(WaitForIngested("status", "obrik-status-message-v1", 1)) << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return StoredInt(u"status.windows.settings_upstream.last_sent_timestamp") > 0; }));
  // Once sent, the next full status waits for the period again.
  EXPECT_EQ(sender_.Count(), 3u);
  EXPECT_EQ(IngestedStatuses().size(), 1u);
}

TEST_F(StatusMonitoringTest, TriggerEventFromAnotherAccountAndTriggerSettingSendFullStatuses) {
  StartServicesAndBind();
  StartMonitor();
  ASSERT_TRUE(sender_.WaitForCount(1));
  SetTriggerFromOtherAccount();
  ASSERT_TRUE(sender_.WaitForCount(2));
  EXPECT_EQ(sender_.Documents()[1].value.value("status.full_status", false), true);
  EXPECT_EQ(sender_.Documents()[1].value[kCounter], 2);

  // The setting goes through the 200 ms debounce; a new interval lets it through at once.
  monitor_->interval = 1;
  auto written = std::chrono::steady_clock::now();
  StoreRaw("windows.trigger_status_update", 1);
  ASSERT_TRUE(sender_.WaitForCount(3));
  RecordingSender::Document third = sender_.Documents()[2];
  EXPECT_EQ(third.value.value("status.full_status", false), true);
  EXPECT_GE(third.at - written, std::chrono::milliseconds(200));
  ASSERT_TRUE(WaitForIngested("status", "obrik-status-message-v1", 3)) << ReadLog(u"MetricsPlugin");
}

TEST_F(StatusMonitoringTest, TwoRequestsWithinTheIntervalGiveOneFullStatusNowAndOneAtItsEnd) {
  StartServicesAndBind();
  TestMonitor& monitor = StartMonitor();
  monitor.interval = 3 * kUnits;
  ASSERT_TRUE(sender_.WaitForCount(1));
  // The interval counts from the request, which comes after this moment; building the first
  // document takes time of its own, so its hand-over is no measure of the start.
  auto requested = std::chrono::steady_clock::now();
  SetTriggerFromOtherAccount();
  ASSERT_TRUE(sender_.WaitForCount(2));
  // Both the event and the setting inside the interval: one full status when it ends.
  SetTriggerFromOtherAccount();
  StoreRaw("windows.trigger_status_update", 2);
  ASSERT_TRUE(sender_.WaitForCount(3));
  RecordingSender::Document deferred = sender_.Documents()[2];
  EXPECT_EQ(deferred.value.value("status.full_status", false), true);
  EXPECT_GE(deferred.at - requested, std::chrono::milliseconds(2900));
}

TEST_F(StatusMonitoringTest, ChangeBelowAConfiguredNameSendsThatNameWithItsWholeValue) {
  StartServicesAndBind();
  StoreRaw("windows.settings_upstream.settings_to_upstream", json::array({"a.b", "x.y", "", 5}));
  StoreRaw("a.b", json{{"c", 1}, {"d", "t"}});
  StartMonitor();
  ASSERT_TRUE(sender_.WaitForCount(1));
  json full = sender_.Documents()[0].value;
  EXPECT_EQ(full["a.b"], (json{{"c", 1}, {"d", "t"}}));
  EXPECT_FALSE(full.contains("x.y"));  // not stored
  StoreRaw("a.b.c", 2);
  ASSERT_TRUE(sender_.WaitForCount(2));
  json expected = {{"a.b", {{"c", 2}, {"d", "t"}}}, {kCounter, 2}};
  EXPECT_EQ(sender_.Documents()[1].value, expected);
  EXPECT_EQ(StoredInt(u"status.windows.settings_upstream.upstreams_count"), 2);
  // A name added to the list is followed from then on: once the monitor has subscribed anew.
  const int passes = monitor_->subscriptionPasses.load();
  StoreRaw("windows.settings_upstream.settings_to_upstream", json::array({"a.b", "x.y"}));
  ASSERT_TRUE(
      win32::testing::WaitFor([&] { return monitor_->subscriptionPasses.load() > passes; }, 30000));
  StoreRaw("x.y", true);
  ASSERT_TRUE(sender_.WaitForCount(3));
  EXPECT_EQ(sender_.Documents()[2].value, (json{{"x.y", true}, {kCounter, 3}}));
  ASSERT_TRUE(WaitForIngested("status", "obrik-status-message-v1", 3)) << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(IngestedStatuses()[2], sender_.Documents()[2].value);
}

TEST_F(StatusMonitoringTest, ProfileVersionChangeSendsBothProfileMembersAndWritesTheProfileLine) {
  StartServicesAndBind();
  StoreRaw("common.profile_management.current_profile", "profile-7");
  StoreRaw("common.profile_management.profile_version", "1700000000");
  StoreRaw("common.profile_management.profile_name", "Office");
  StartMonitor();
  ASSERT_TRUE(sender_.WaitForCount(1));
  StoreRaw("common.profile_management.profile_version", "1700000600");
  ASSERT_TRUE(sender_.WaitForCount(2));
  json expected = {{"common.profile_management.current_profile", "profile-7"},
                   {"common.profile_management.profile_version", "1700000600"},
                   {kCounter, 2}};
  EXPECT_EQ(sender_.Documents()[1].value, expected);
  EXPECT_TRUE(win32::testing::WaitFor([] {
    return ProfileLog().find(
               "Current profile 'Office' id=profile-7 (changed 2023-11-14 "
               "22:23:20), last successful zendra update") != std::string::npos;
  })) << ProfileLog();
}

TEST_F(StatusMonitoringTest, DegradedProtectionStatusIsHeldThirtySecondsAndARecoveryGoesAtOnce) {
  StartServicesAndBind();
  StoreRaw("windows.settings_upstream.settings_to_upstream",
           json::array({"status.windows.av.virus_protection_status"}));
  StoreRaw("status.windows.av.virus_protection_status", 32);
  TestMonitor& monitor = StartMonitor();
  ASSERT_TRUE(sender_.WaitForCount(1));
  EXPECT_EQ(sender_.Documents()[0].value["status.windows.av.virus_protection_status"], 32);

  // 33: held; a document holding nothing else is neither sent nor counted.
  StoreRaw("status.windows.av.virus_protection_status", 33);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return monitor.schedules.load() >= 1; }));
  monitor.Advance(29);
  ASSERT_TRUE(monitor.WaitForTicks(3));
  EXPECT_EQ(sender_.Count(), 1u);
  EXPECT_EQ(StoredInt(u"status.windows.settings_upstream.upstreams_count"), 1);
  monitor.Advance(2);
  ASSERT_TRUE(sender_.WaitForCount(2));
  EXPECT_EQ(sender_.Documents()[1].value,
            (json{{"status.windows.av.virus_protection_status", 33}, {kCounter, 2}}));

  // 34 held, then back to 32 before the hold ends: 32 goes at once and nothing follows.
  StoreRaw("status.windows.av.virus_protection_status", 34);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return monitor.schedules.load() >= 2; }));
  StoreRaw("status.windows.av.virus_protection_status", 32);
  ASSERT_TRUE(sender_.WaitForCount(3));
  EXPECT_EQ(sender_.Documents()[2].value,
            (json{{"status.windows.av.virus_protection_status", 32}, {kCounter, 3}}));
  monitor.Advance(31);
  ASSERT_TRUE(monitor.WaitForTicks(3));
  EXPECT_EQ(sender_.Count(), 3u);
}

TEST_F(StatusMonitoringTest, DatabaseOutdatedAlertAfterTheGracePeriodAtMostOnceADay) {
  StartServicesAndBind();
  StoreRaw("status.windows.av.virus_protection_status", 34);
  StoreRaw("status.windows.scanning_platform.latest_update.time", StatusNowSeconds() - 10 * 86400);
  TestMonitor& monitor = StartMonitor();
  // The thread's own first check is done (and it sleeps until the grace period ends).
  ASSERT_TRUE(win32::testing::WaitFor([&] { return monitor.databaseChecks.load() >= 1; }));
  // Within the start-up grace period: nothing.
  monitor.checkDatabaseOutdated();
  EXPECT_TRUE(Pending().empty()) << Pending().dump();

  monitor.Advance(601);
  monitor.checkDatabaseOutdated();
  json pending = Pending();
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  json record = pending.begin().value();
  EXPECT_EQ(record["alertType"], "on_access_scanner.engine.updates.outdated");
  EXPECT_EQ(record["alertData"], json::parse(R"({"daysFromLastUpdate":10})"));
  EXPECT_NEAR(static_cast<double>(StoredInt(u"status.windows.zendra.dbold_alert_timestamp")),
              static_cast<double>(StatusNowSeconds() + 601), 5.0);
  // Not again within a day.
  monitor.Advance(86000);
  monitor.checkDatabaseOutdated();
  EXPECT_EQ(Pending().size(), 1u);

  // A day on, with no known update time: 7 days.
  Delete(u"status.windows.scanning_platform.latest_update.time");
  monitor.Advance(401);
  monitor.checkDatabaseOutdated();
  pending = Pending();
  ASSERT_EQ(pending.size(), 2u) << pending.dump();
  bool sevenDays = false;
  for (const json& entry : pending)
    sevenDays = sevenDays || entry["alertData"] == json::parse(R"({"daysFromLastUpdate":7})");
  EXPECT_TRUE(sevenDays) << pending.dump();

  // Protected again: nothing, whatever the time.
  StoreRaw("status.windows.av.virus_protection_status", 32);
  monitor.Advance(2 * 86400);
  monitor.checkDatabaseOutdated();
  EXPECT_EQ(Pending().size(), 2u);
}

TEST_F(StatusMonitoringTest, TheLoopWakesWhenTheGracePeriodEndsAndRaisesTheOutdatedAlert) {
  StartServicesAndBind();
  StoreRaw("status.windows.av.virus_protection_status", 33);
  monitor_ = std::make_unique<TestMonitor>(sender_, facts_);
  monitor_->firstPassTakes = 597 * kUnits;  // three seconds of grace left
  monitor_->start();
  ASSERT_TRUE(win32::testing::WaitFor([] { return Pending().size() == 1; }, 30000))
      << Pending().dump();
  EXPECT_EQ(Pending().begin().value()["alertData"], json::parse(R"({"daysFromLastUpdate":7})"));
  // The alert is queued inside the check that counts it.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return monitor_->databaseChecks.load() >= 2; }))
      << monitor_->databaseChecks.load();
}

TEST_F(StatusMonitoringTest, AfterARestartThePeriodCountsFromTheStoredLastSentTime) {
  StartServicesAndBind();
  struct Case {
    const char* what;
    int64_t lastSentFromNow;  // seconds
    bool full;
  };
  // Far enough past the 43200-second period that a slow start of the monitor changes nothing.
  const Case cases[] = {{"sent 100 s ago", -100, false},
                        {"sent a period ago", -43201, true},
                        {"sent a period ahead", 43200 + 600, true}};
  size_t sent = 0;
  for (const Case& item : cases) {
    StoreRaw("status.windows.settings_upstream.last_sent_timestamp",
             StatusNowSeconds() + item.lastSentFromNow);
    TestMonitor& monitor = StartMonitor();
    ASSERT_TRUE(win32::testing::WaitFor([&] { return monitor.periodicChecks.load() >= 1; }));
    if (item.full) {
      ASSERT_TRUE(sender_.WaitForCount(++sent)) << item.what;
      EXPECT_EQ(sender_.Documents().back().value.value("status.full_status", false), true);
    }
    monitor_.reset();
    EXPECT_EQ(sender_.Count(), sent) << item.what;
  }
}

class PelvaneStatusTest : public status_test::UpstreamTest {};

TEST_F(PelvaneStatusTest, ThePlugInSendsItsFirstFullStatusAndAnswersAnotherAccountsTrigger) {
  // After the metrics plug-in it submits to, so that its first full status finds it.
  host_test::Registration pelvane;
  pelvane.key = u"Pelvane";
  pelvane.name = u"Pelvane";
  pelvane.dllName = WindowsPath(PELVANE_PATH);
  pelvane.dependOnModules = {u"100\\Zendra", u"100\\Dulvane"};
  Register(100, pelvane);
  pid_t host = StartAll();
  auto fullStatuses = [&] {
    size_t count = 0;
    for (const json& status : IngestedStatuses())
      if (status.value("status.full_status", false)) ++count;
    return count;
  };
  ASSERT_TRUE(win32::testing::WaitFor([&] { return fullStatuses() >= 1; }, 60000))
      << PelvaneLog() << ReadLog(u"MetricsPlugin");
  json first = IngestedStatuses()[0];
  EXPECT_EQ(first["platform.platform"], 1);
  EXPECT_EQ(first[kCounter], 1);
  EXPECT_TRUE(first["platform.version"].is_string());
  EXPECT_TRUE(first["status.windows.products.product_version"].is_string());
  // The plug-in made the event with rights for every user.
  win32::testing::ChildOptions options;
  options.uid = kOtherUid;
  options.gid = kOtherUid;
  ASSERT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild("SetTriggerEventProgram", {}, options)),
      0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return fullStatuses() >= 2; }, 60000)) << PelvaneLog();
  EXPECT_EQ(StopServices(host), 0);
}

}  // namespace
