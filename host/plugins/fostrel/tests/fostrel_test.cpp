// Fostrel beside the real store: the plug-in in its own Garrow (family 100, host id 1), the store
// in the service family's host, and the controlled test plug-ins in hosts of family 8, host id 2,
// in session 0 and in the user session 2. Settings written through the client library switch the
// plug-ins' "Disabled" values and start and stop them in both hosts; the store killed and started
// again is followed. And the decision table of one controlled plug-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "activation.h"
#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "win32/wts.h"

namespace {

using fostrel::Activation;
using fostrel::BoolRead;
using fostrel::DecideActivation;
using win32::testing::WaitFor;

TEST(FostrelActivationTest, SettingAndStatusReadsDecide) {
  struct Case {
    BoolRead setting, status;
    Activation expected;
  };
  const Case cases[] = {
      {{0, true}, {0, true}, Activation::kEnable},
      {{0, true}, {0, false}, Activation::kEnable},
      {{0, false}, {0, true}, Activation::kEnable},
      {{0, false}, {0, false}, Activation::kDisable},
      // The setting cannot be read: nothing changes.
      {{3, false}, {0, true}, Activation::kLeaveAlone},
      {{10, false}, {0, false}, Activation::kLeaveAlone},
      // The status cannot reach the store: nothing changes.
      {{0, true}, {3, false}, Activation::kLeaveAlone},
      {{0, false}, {3, false}, Activation::kLeaveAlone},
      // Any other failure of the status read takes the setting's value.
      {{0, true}, {10, false}, Activation::kEnable},
      {{0, false}, {10, false}, Activation::kDisable},
      {{0, true}, {11, false}, Activation::kEnable},
      {{0, false}, {5, false}, Activation::kDisable},
      {{0, false}, {1, false}, Activation::kDisable},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecideActivation(c.setting, c.status), c.expected)
        << c.setting.error << "/" << c.setting.value << " " << c.status.error << "/"
        << c.status.value;
}

constexpr uid_t kUser = 65534;
constexpr char16_t kList[] = u"windows.hoster.controlled_plugins";
constexpr char kSessionHost[] = "TOLMHoster_8_2_0";
constexpr char kUserHost[] = "TOLMHoster_8_2_2";
constexpr char16_t kInstanceKey[] = u"SOFTWARE\\Norvane\\TOLM\\ZENDRA\\Instance";

class FostrelTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    RegisterStore();
    host_test::Registration fostrel{u"Fostrel", u"Fostrel", WindowsPath(FOSTREL_PATH), 1, {}, {}};
    Register(100, fostrel);
    // The controlled plug-ins, disabled to begin with.
    for (const char16_t* name : {u"Alpha", u"Beta"})
      Register(8, {name, name, u"", 2, {{u"Disabled", 1}}, {}});
    DWORD assigned = 0;
    ASSERT_EQ(win32::wts::Logon(kUser, 2, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
  }

  void TearDown() override {
    if (writer_ != nullptr) TolmZendra_CloseHandle(writer_);
    StoreTest::TearDown();
  }

  // The store, the two hosts of the controlled plug-ins and Fostrel's host; Fostrel has read the
  // (missing) list once.
  void StartAll() {
    storePid_ = StartStoreMarked();
    StartGarrow({"-app", "-pointappfamily:8", "-hosterid:2"});
    StartGarrow({"-app", "-pointappfamily:8", "-hosterid:2"}, kUser, {"TOLM_SESSION_ID=2"});
    ASSERT_TRUE(WaitForChannel(kSessionHost));
    ASSERT_TRUE(WaitForChannel(kUserHost, 30000, BEXLO_SCOPE_USER_SESSION));
    StartGarrow({"-app", "-hosterid:1"});
    ASSERT_EQ(WaitForQuery("TOLMHoster_100_1_0", u"Fostrel", 4, 30000), 4)
        << ReadLog(u"Fostrel") << ReadLog(u"Hoster");
    ASSERT_TRUE(WaitForLog(u"Fostrel",
                           "Fostrel::InitModuleMap: Failed to get setting "
                           "'windows.hoster.controlled_plugins'. Error: NotFound"))
        << ReadLog(u"Fostrel");
    ASSERT_TRUE(WaitForLog(u"Fostrel",
                           "`anonymous-namespace'::CreateMapFromZendraObj: Setting is not an "
                           "array."))
        << ReadLog(u"Fostrel");
    int error = -1;
    writer_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"fostrel-test", &error);
    ASSERT_NE(writer_, nullptr) << error;
  }

  // Starts the store's host and waits until the store has marked its start.
  pid_t StartStoreMarked() {
    std::optional<uint32_t> before = InstanceMark();
    pid_t pid = StoreTest::StartStore();
    EXPECT_TRUE(WaitFor(
        [&] {
          std::optional<uint32_t> now = InstanceMark();
          return now && now != before;
        },
        30000))
        << StoreLog();
    return pid;
  }
  static std::optional<uint32_t> InstanceMark() {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    uint32_t value = 0;
    if (!registry.ReadDword(std::u16string(kInstanceKey), u"StartTime", &value))
      return std::nullopt;
    return value;
  }

  void SetList(const std::string& json) {
    ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(writer_, kList, json.c_str()), 0) << json;
  }
  void SetBool(const char16_t* path, bool value) {
    ASSERT_EQ(TolmZendra_SetBool(writer_, path, value), 0);
  }

  static std::optional<uint32_t> Disabled(const std::u16string& name) {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    uint32_t value = 0;
    if (!registry.ReadDword(u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\8\\Plugins\\" + name, u"Disabled",
                            &value))
      return std::nullopt;
    return value;
  }
  static int Query(const char* channel, const std::u16string& name, int scope) {
    return Send(channel, 4, NamePayload(name), nullptr, scope);
  }
  static bool Running(const char* channel, const std::u16string& name, int scope) {
    int status = Query(channel, name, scope);
    return status == 3 || status == 4;
  }
  // Enabled in the registry and running in both sessions' hosts (or disabled and running in
  // neither); waits for it.
  static bool WaitForState(const std::u16string& name, bool enabled) {
    return WaitFor([&] {
      return Disabled(name) == std::optional<uint32_t>(enabled ? 0 : 1) &&
             Running(kSessionHost, name, 0) == enabled &&
             Running(kUserHost, name, BEXLO_SCOPE_USER_SESSION) == enabled;
    });
  }

  TolmZendraHandle writer_ = nullptr;
  pid_t storePid_ = -1;
};

TEST_F(FostrelTest, TheListAndTheActivationSettingsSwitchPluginsInEverySession) {
  StartAll();
  SetBool(u"test.alpha.on", true);
  SetBool(u"test.beta.on", false);
  // Alpha has no status path of its own; Beta's status is not stored yet (NotFound: the setting's
  // value stands for it). Three entries are invalid and skipped.
  SetList(R"([{"family_id":8,"plugin_name":"Alpha","activated_setting":"test.alpha.on"},)"
          R"({"family_id":0,"plugin_name":"Alpha","activated_setting":"test.x"},)"
          R"({"family_id":8,"plugin_name":"","activated_setting":"test.x"},)"
          R"({"family_id":8,"plugin_name":"Beta"},)"
          R"({"family_id":8,"plugin_name":"Beta","activated_setting":"test.beta.on",)"
          R"("activated_status":"test.beta.status"},)"
          R"({"family_id":8,"plugin_name":"Gamma","activated_setting":"test.alpha.on"}])");
  EXPECT_TRUE(WaitForState(u"Alpha", true)) << ReadLog(u"Fostrel");
  EXPECT_TRUE(WaitForLog(u"Fostrel", "Fostrel::HosterStopPlugin: '8\\Beta' session:2 - OK"))
      << ReadLog(u"Fostrel");
  EXPECT_TRUE(WaitForState(u"Beta", false));
  std::string log = ReadLog(u"Fostrel");
  EXPECT_NE(log.find("Fostrel::HosterStartPlugin: '8\\Alpha' session:0 - OK"), std::string::npos);
  EXPECT_NE(log.find("Fostrel::HosterStartPlugin: '8\\Alpha' session:2 - OK"), std::string::npos);
  EXPECT_NE(log.find("Fostrel::CheckModule: Read status settig for Beta. Error: 10"),
            std::string::npos);
  EXPECT_NE(log.find("Got an invalid node value. Name: 'Alpha', activate setting: 'test.x', "
                     "status setting: 'test.x', family: '0'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Got an invalid node value. Name: '', activate setting: 'test.x'"),
            std::string::npos);
  EXPECT_NE(log.find("Got an invalid node value. Name: 'Beta', activate setting: ''"),
            std::string::npos);
  // A name without a registration only logs (it is checked last, in list order).
  EXPECT_TRUE(WaitForLog(
      u"Fostrel", "Fostrel::EnableLoadPlugin: Config for 'Gamma' (8) is not a valid config."));

  // The status alone switches Beta on; both false switch it off again.
  SetBool(u"test.beta.status", true);
  EXPECT_TRUE(WaitForState(u"Beta", true)) << ReadLog(u"Fostrel");
  SetBool(u"test.alpha.on", false);
  EXPECT_TRUE(WaitForState(u"Alpha", false)) << ReadLog(u"Fostrel");
  SetBool(u"test.beta.status", false);
  EXPECT_TRUE(WaitForState(u"Beta", false)) << ReadLog(u"Fostrel");
  // A status of another type falls back to the setting's value when read; its notification is
  // refused. (The store keeps a value's type: it is deleted first.)
  ASSERT_EQ(TolmZendra_DeleteValue(writer_, u"test.beta.status"), 0);
  ASSERT_EQ(TolmZendra_SetStringUtf8(writer_, u"test.beta.status", "yes"), 0);
  EXPECT_TRUE(WaitForLog(u"Fostrel", "Invalid type (3) for 'test.beta.status'. Expected: bool"));
  SetBool(u"test.beta.on", true);
  EXPECT_TRUE(WaitForState(u"Beta", true)) << ReadLog(u"Fostrel");
  EXPECT_TRUE(WaitForLog(u"Fostrel", "Read status settig for Beta. Error: 11"));

  // A list that is not a JSON value changes nothing.
  ASSERT_EQ(TolmZendra_DeleteValue(writer_, kList), 0);
  ASSERT_EQ(TolmZendra_SetStringUtf8(writer_, kList, "none"), 0);
  EXPECT_TRUE(WaitForLog(u"Fostrel",
                         "OnMainObjectChanged: Invalid type (3) for "
                         "'windows.hoster.controlled_plugins'. Expected: object"));
  SetBool(u"test.beta.on", false);
  EXPECT_TRUE(WaitForState(u"Beta", false)) << ReadLog(u"Fostrel");
}

TEST_F(FostrelTest, AfterTheStoresHostIsKilledAndStartedAgainChangesStillApply) {
  StartAll();
  SetBool(u"test.alpha.on", true);
  SetList(R"([{"family_id":8,"plugin_name":"Alpha","activated_setting":"test.alpha.on"}])");
  ASSERT_TRUE(WaitForState(u"Alpha", true)) << ReadLog(u"Fostrel");

  for (int restart = 1; restart <= 2; ++restart) {
    size_t resubscribed = CountInLog(u"Zendra", "ZendraHandle::Resubscribe");
    ASSERT_EQ(::kill(storePid_, SIGKILL), 0);
    EXPECT_EQ(WaitGarrow(storePid_, 10000), 128 + SIGKILL);
    storePid_ = StartStoreMarked();
    ASSERT_TRUE(WaitFor([&] {
      return CountInLog(u"Zendra", "ZendraHandle::Resubscribe") > resubscribed;
    })) << ReadLog(u"Zendra");
    // Once the list's subscription is back, a new list reaches the plug-in; probe until it does.
    int probe = restart * 100;
    ASSERT_TRUE(WaitFor(
        [&] {
          size_t seen = CountInLog(u"Fostrel", "Change array value for");
          ++probe;
          SetList(R"([{"family_id":8,"plugin_name":"Alpha","activated_setting":"test.alpha.on",)"
                  R"("probe":)" +
                  std::to_string(probe) + "}]");
          return WaitFor([&] { return CountInLog(u"Fostrel", "Change array value for") > seen; },
                         500);
        },
        30000))
        << ReadLog(u"Fostrel");
    bool enabled = restart % 2 == 0;
    SetBool(u"test.alpha.on", enabled);
    EXPECT_TRUE(WaitForState(u"Alpha", enabled)) << "restart " << restart << ReadLog(u"Fostrel");
  }
  StopStore(storePid_);
}

TEST_F(FostrelTest, InTheStoresOwnHostItStartsAfterTheStore) {
  // As the run command registers it: in the service family's host, depending on the store.
  Register(100, {u"Fostrel", u"Fostrel", WindowsPath(FOSTREL_PATH), 0, {}, {}, {u"100\\Zendra"}});
  StartGarrow({"-app", "-pointappfamily:8", "-hosterid:2"});
  StartGarrow({"-app", "-pointappfamily:8", "-hosterid:2"}, kUser, {"TOLM_SESSION_ID=2"});
  ASSERT_TRUE(WaitForChannel(kSessionHost));
  ASSERT_TRUE(WaitForChannel(kUserHost, 30000, BEXLO_SCOPE_USER_SESSION));
  storePid_ = StartStoreMarked();
  ASSERT_EQ(WaitForQuery(store_test::kHostChannel, u"Fostrel", 4, 30000), 4)
      << ReadLog(u"Fostrel") << ReadLog(u"Hoster");
  int error = -1;
  writer_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"fostrel-test", &error);
  ASSERT_NE(writer_, nullptr) << error;
  SetBool(u"test.beta.on", true);
  SetList(R"([{"family_id":8,"plugin_name":"Beta","activated_setting":"test.beta.on"}])");
  EXPECT_TRUE(WaitForState(u"Beta", true)) << ReadLog(u"Fostrel");
  EXPECT_FALSE(LogContains(u"Fostrel", "Failed to init zendra"));
  EXPECT_EQ(StopStore(storePid_), 0);
}

}  // namespace
