// The exclusion of detections against the real store (Zorvel in a real Garrow) and the admin relay
// Wardel: an item added to an empty list, a name listed in other letter case, nested elevations
// that keep one relay until the last is given back, a non-administrator whose elevation fails, a
// controller that is gone and a list the store locks.
#include "scanner/infections/exclusions.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "win32/debug.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

using nlohmann::json;
using win32::testing::ReadProcFile;
using win32::testing::WaitFor;

// Used as user id, group id and logon account of the child process, so that it runs without
// administrator rights.
constexpr uid_t kUser = 65534;
constexpr char16_t kExcludedApps[] = u"windows.varnek.internal.excluded_apps";

// The process ids of the running relays of this test's machine.
std::vector<pid_t> MachineRelays() {
  std::vector<pid_t> pids;
  const char* root = std::getenv("TOLM_ROOT");
  // Tests on one host each have their own TOLM_ROOT. A relay inherits it in its environment, which
  // is how the relays of this machine are told from those of others.
  const std::string ours = std::string("TOLM_ROOT=") + (root != nullptr ? root : "");
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    // Entries of /proc with a purely numeric name are processes; the rest is skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string raw = ReadProcFile("/proc/" + pid + "/cmdline");
    // The kernel separates the arguments with zero bytes. Turning them into spaces lets one search
    // match the end of the program's name together with its first option.
    for (char& c : raw)
      if (c == 0) c = ' ';
    if (raw.find("Wardel --") == std::string::npos) continue;
    std::string env = ReadProcFile("/proc/" + pid + "/environ");
    // The variable must match as a whole entry, at the start or after a zero byte and with a zero
    // byte behind it. Otherwise the root /tmp/a would also match a process whose root is /tmp/ab.
    if (env.find(ours + '\0') == 0 || env.find('\0' + ours + '\0') != std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  ::closedir(proc);
  return pids;
}

// As the account it runs as: a scanner's controller and one elevation. Exit code 1 when the
// elevation succeeded, 0 when it failed.
TOLM_TEST_CHILD(ElevatingScanner) {
  NorvTolmLog_OpenA("Varnek\\NORVGUI", "ExclusionsChild", NORV_TOLM_LOG_VERBOSE, 0);
  // The child opens its own controller under its own account; nothing of the parent's elevation or
  // handles is used.
  auto controller =
      std::make_shared<Exclusions::Controller>(u"vessa", u"S-1-5-18", u"Tavrel", false);
  Exclusions exclusions(controller);
  bool elevated = exclusions.TryElevate();
  NorvTolmLog_Close();
  return elevated ? 1 : 0;
}

class ExclusionsTest : public store_test::StoreTest {
 protected:
  // The store is registered here but not started. Each test calls Start itself, which leaves room
  // to write the store's data file beforehand.
  void SetUp() override {
    StoreTest::SetUp();
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      std::u16string key = u"Software\\Norvane\\TOLM\\Zendra";
      registry.CreateKey(key);
      registry.WriteString(key, std::u16string(u"WardelPath"), WindowsPath(WARDEL_PATH));
      // Every line of the processes' logs also goes to the machine's debugger output.
      std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
      registry.CreateKey(logging);
      registry.WriteDword(logging, u"DebugOutputLogging", 1);
    }
    RegisterStore();
  }
  void TearDown() override {
    // The controller and the raw handle are given up while the store is still running, and the
    // store is stopped last.
    controller_.reset();
    if (raw_ != nullptr) TolmZendra_CloseHandle(raw_);
    if (store_ > 0) StopStore(store_);
    StoreTest::TearDown();
  }

  void Start() {
    store_ = StartStore();
    ASSERT_GT(store_, 0);
    int error = -1;
    // The store marks its start before it answers; a handle opened earlier may miss it.
    ASSERT_TRUE(WaitFor(
        [&] {
          raw_ = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"ExclusionsTestRaw", &error);
          return raw_ != nullptr;
        },
        30000))
        << error;
    // Made after raw_ has opened, which shows that the store is answering.
    controller_ = std::make_shared<Exclusions::Controller>(u"vessa", u"S-1-5-18", u"Tavrel", false);
    ASSERT_TRUE(controller_->IsValid());
  }

  // Gives a null value when the read fails, a discarded value when the text is not JSON, and the
  // list otherwise. Tests use is_null() to state that no list was stored.
  json StoredList() {
    int error = -1;
    char16_t* text = TolmZendra_GetObjectAsString(raw_, kExcludedApps, &error);
    std::string utf8 = text != nullptr ? NorvString::WideToUtf8(text) : std::string();
    TolmZendra_FreeString(text);
    if (error != 0) return json();
    return json::parse(utf8, nullptr, false);
  }
  // Writes through the raw handle, past the class under test, to give a test its starting list.
  void StoreList(const json& list) {
    ASSERT_EQ(TolmZendra_SetObjectFromStringUtf8(raw_, kExcludedApps, list.dump().c_str()), 0);
  }

  pid_t store_ = -1;
  TolmZendraHandle raw_ = nullptr;
  std::shared_ptr<Exclusions::Controller> controller_;
};

TEST_F(ExclusionsTest, AnExclusionIntoAnEmptyListWritesOneObject) {
  Start();
  EXPECT_TRUE(StoredList().is_null());
  Exclusions exclusions(controller_);
  ASSERT_TRUE(exclusions.TryElevate()) << ReadLog(u"Wardel");
  // The relay runs as a separate process, started by the elevation. One elevation must give
  // exactly one.
  EXPECT_EQ(MachineRelays().size(), 1u);
  EXPECT_TRUE(exclusions.AddExcludedApp(u"Trojan.Win32.X", u"Virus"));
  exclusions.ReleaseElevation();
  EXPECT_EQ(StoredList(), json::parse(R"([{"name":"Trojan.Win32.X","type":"Virus"}])"));
  // The relay ends on its own after the release, so its disappearance is waited for instead of
  // being checked at once.
  EXPECT_TRUE(WaitFor([] { return MachineRelays().empty(); }));
}

TEST_F(ExclusionsTest, TheSameNameInOtherCaseAndTypeIsNotAddedAgain) {
  Start();
  const json listed = json::parse(R"([{"name":"Trojan.Win32.X","type":"Virus"},
                                      {"name":"Adware.Y","type":"Spyware"}])");
  StoreList(listed);
  Exclusions exclusions(controller_);
  ASSERT_TRUE(exclusions.TryElevate());
  // Names are compared without regard to case, and the type plays no part: the same name as
  // Riskware is still refused.
  EXPECT_FALSE(exclusions.AddExcludedApp(u"trojan.WIN32.x", u"Riskware"));
  // The new one joins the others, in the list's own order.
  EXPECT_TRUE(exclusions.AddExcludedApp(u"Tracker.Z", u"TrackingCookie"));
  exclusions.ReleaseElevation();
  json expected = listed;
  expected.push_back({{"name", "Tracker.Z"}, {"type", "TrackingCookie"}});
  json stored = StoredList();
  ASSERT_TRUE(stored.is_array());
  EXPECT_EQ(stored.size(), 3u);
  // Items are searched for one by one, since the store may return them in another order than they
  // were added. Together with the size of 3 this proves that nothing else is in the list.
  for (const json& item : expected)
    EXPECT_NE(std::find(stored.begin(), stored.end(), item), stored.end()) << item;
  // Riskware was given in the refused call and nowhere else, so finding it would mean that the
  // refused item was written.
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                          [](const json& item) { return item["type"] == "Riskware"; }),
            0);
}

TEST_F(ExclusionsTest, NestedElevationsKeepTheRelayUntilTheLastIsGivenBack) {
  Start();
  Exclusions exclusions(controller_);
  ASSERT_TRUE(exclusions.TryElevate());
  std::vector<pid_t> relays = MachineRelays();
  ASSERT_EQ(relays.size(), 1u);
  // Kept for comparison: the nested elevation has to reuse this handle and this relay instead of
  // opening new ones. The count goes from 1 to 2, back to 1 and then to 0, and the handle is
  // dropped at 0.
  TolmZendraHandle elevated = controller_->GetScope().elevatedHandle();
  ASSERT_NE(elevated, nullptr);
  ASSERT_TRUE(exclusions.TryElevate());
  EXPECT_EQ(controller_->GetScope().elevatedHandle(), elevated);
  EXPECT_EQ(MachineRelays(), relays);
  exclusions.ReleaseElevation();
  EXPECT_EQ(controller_->GetScope().elevationCount(), 1);
  EXPECT_EQ(controller_->GetScope().elevatedHandle(), elevated);
  EXPECT_EQ(MachineRelays(), relays);
  // Still writable through it.
  EXPECT_TRUE(exclusions.AddExcludedApp(u"Virus.A", u"Virus"));
  EXPECT_EQ(StoredList().size(), 1u);
  exclusions.ReleaseElevation();
  EXPECT_EQ(controller_->GetScope().elevatedHandle(), nullptr);
  EXPECT_TRUE(WaitFor([] { return MachineRelays().empty(); }));
  // Nothing more to give back.
  exclusions.ReleaseElevation();
  EXPECT_EQ(controller_->GetScope().elevationCount(), 0);
}

TEST_F(ExclusionsTest, ANonAdministratorCannotElevate) {
  Start();
  win32::testing::ChildOptions options;
  options.uid = options.gid = kUser;
  DWORD session = 0;
  // The account needs a logon session of its own, whose id is handed to the child through the
  // environment.
  ASSERT_EQ(win32::wts::Logon(kUser, std::nullopt, &session), ERROR_SUCCESS);
  options.extraEnv = {"TOLM_SESSION_ID=" + std::to_string(session)};
  // 0 is the child's code for an elevation that failed, so a successful one would show as 1.
  EXPECT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild("ElevatingScanner", {}, options), 60000),
      0);
  EXPECT_TRUE(MachineRelays().empty());
  // The child's messages are read from the machine's debugger output, where SetUp sends every log
  // line through DebugOutputLogging.
  std::string output = ReadFile(win32::DebugOutputLogPath().string());
  EXPECT_NE(output.find("Exclusions::TryElevate: Trying to get zendra admin handle"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("ZendraSettings::ScopedSettings<class VarnSettings>::ElevateHandle: "
                        "Failed with error 20, zendra handle not available"),
            std::string::npos)
      << output;
  EXPECT_TRUE(StoredList().is_null());
}

TEST_F(ExclusionsTest, WithTheControllerGoneNothingIsElevatedOrWritten) {
  Start();
  Exclusions exclusions(controller_);
  // Drops the last reference to the controller. Exclusions does not keep it alive, so the calls
  // below find it gone.
  controller_.reset();
  EXPECT_FALSE(exclusions.TryElevate());
  EXPECT_TRUE(MachineRelays().empty());
  // The Part's answer: added, though there was nothing to write it to.
  EXPECT_TRUE(exclusions.AddExcludedApp(u"Virus.A", u"Virus"));
  exclusions.ReleaseElevation();
  EXPECT_TRUE(StoredList().is_null());
}

TEST_F(ExclusionsTest, AListTheStoreLocksStaysAsItIs) {
  // The store's schema makes the list read-only, with one item.
  WriteFile(DataFile("vessa.S-1-5-18.base.zendra"), R"({"data":{"eff_schema":{
      "windows":{"type":"object","properties":{"varnek":{"type":"object","properties":{
        "internal":{"type":"object","properties":{
          "excluded_apps":{"type":"array","readonly":true,
            "default":[{"name":"Locked.A","type":"Virus"}],"items":{"type":"object",
            "properties":{"name":{"type":"string"},"type":{"type":"string"}}}}}}}}}}},
      "values":{}}})");
  Start();
  const json before = StoredList();
  ASSERT_EQ(before, json::parse(R"([{"name":"Locked.A","type":"Virus"}])")) << StoreLog();
  Exclusions exclusions(controller_);
  ASSERT_TRUE(exclusions.TryElevate());
  // The result says that the name was not listed yet, not that it was stored: the store refuses
  // the change, and the list below is the same as before.
  EXPECT_TRUE(exclusions.AddExcludedApp(u"Virus.B", u"Virus"));
  // The locked default takes part in the comparison like any other item, so its name in other case
  // counts as listed.
  EXPECT_FALSE(exclusions.AddExcludedApp(u"LOCKED.a", u"Virus"));
  exclusions.ReleaseElevation();
  EXPECT_EQ(StoredList(), before);
  // The lowest bit of the constraints is set for a list that the schema marks as readonly.
  EXPECT_EQ(controller_->Get().internal.app_and_file_control.excluded_apps.GetConstraints() & 1u,
            1u);
}

}  // namespace
