// The client information tool as a program of its own against a seeded registry, the store and
// Quessa in a real Garrow with the back-end simulator: the whole report, the report of an account
// that is not an administrator, missing values, a stopped store, a missing library, and --help.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "norv/iso_timestamp.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "quessa_fixture.h"
#include "win32/identity.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace {

using clientauth::ClientAuthRequestType;
using quessa_test::AuthRequest;
using quessa_test::MakeAuthRequest;
using win32::testing::ProgramRun;
using win32::testing::RunProgram;
using win32::testing::WaitFor;

constexpr uid_t kUser = 65534;
constexpr char kMachine[] = "S-1-5-18";
constexpr char16_t kHalvrinKey[] = u"SOFTWARE\\Norvane\\Halvrin";

class TelvisTest : public quessa_test::QuessaTest {
 protected:
  void SetUp() override {
    QuessaTest::SetUp();
    // The installation's facts are in the 32-bit view, where the 32-bit tool reads them.
    win32::registry::SetProcessView(win32::registry::View::k32);
    userSid_ = NorvString::WideToUtf8(win32::identity::SidStringForUid(kUser));
  }
  void TearDown() override {
    for (TolmZendraHandle handle : handles_) TolmZendra_CloseHandle(handle);
    QuessaTest::TearDown();
  }

  static ProgramRun Telvis(const std::vector<std::string>& arguments = {},
                           uid_t uid = static_cast<uid_t>(-1), const char* path = TELVIS_PATH) {
    win32::testing::ChildOptions options;
    options.uid = uid;
    options.gid = uid;
    return RunProgram(path, arguments, options);
  }

  static void SetRegistryString(const std::u16string& key, const std::u16string& name,
                                const std::u16string& value) {
    Win32Registry registry;
    ASSERT_TRUE(registry.CreateKey(key));
    ASSERT_TRUE(registry.WriteString(key, name, value));
  }
  static void SetRegistryDword(const std::u16string& name, uint32_t value) {
    Win32Registry registry;
    ASSERT_TRUE(registry.CreateKey(std::u16string(kHalvrinKey)));
    ASSERT_TRUE(registry.WriteDword(std::u16string(kHalvrinKey), name, value));
  }
  void SeedRegistry() {
    SetRegistryString(kHalvrinKey, u"ProductName", u"Norvane Vessa Pr\u00e4mie");
    SetRegistryString(kHalvrinKey, u"FriendlyVersion", u"4.12");
    SetRegistryString(kHalvrinKey, u"Config", u"default");
    SetRegistryString(kHalvrinKey, u"Version", u"4.12.123.0");
    SetRegistryString(u"SOFTWARE\\Norvane\\Halvrin\\Hotfixes", u"InstalledHotfixes", u"HF1;HF2");
    SetRegistryString(kHalvrinKey, u"InstallPath", u"C:\\Program Files\\Norvane");
    SetRegistryString(kHalvrinKey, u"Language", u"de");
    SetRegistryDword(u"OperatorId", 123);
  }

  // A settings handle of the account, kept until the test ends.
  TolmZendraHandle Handle(const std::string& sid) {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", NorvString::Utf8ToWide(sid).c_str(),
                                                    u"telvis_test", &error);
    EXPECT_NE(handle, nullptr) << error;
    if (handle != nullptr) handles_.push_back(handle);
    return handle;
  }
  void SetString(const std::string& sid, const char16_t* path, const std::u16string& value) {
    EXPECT_EQ(TolmZendra_SetString(Handle(sid), path, value.c_str()), 0)
        << NorvString::WideToUtf8(path);
  }
  void SetInt64(const std::string& sid, const char16_t* path, int64_t value) {
    EXPECT_EQ(TolmZendra_SetInt64(Handle(sid), path, value), 0) << NorvString::WideToUtf8(path);
  }
  void SetJson(const std::string& sid, const char16_t* path, const char* json) {
    int error = 0;
    TolmZendraObject object = TolmZendra_CreateObjectFromStringUtf8(json, &error);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(TolmZendra_SetObject(Handle(sid), path, object), 0) << NorvString::WideToUtf8(path);
    TolmZendra_DeleteObject(object);
  }
  // The store's last successful synchronisation of the account; 0 while there was none.
  int64_t LastConnection(const std::string& sid) {
    int error = 0;
    return TolmZendra_GetInt64(
        Handle(sid), u"status.windows.zendra.last_successful_connection_timestamp", 0, &error);
  }

  // Logs the account in at client authentication with a profile name.
  void LoginWithProfile(const std::string& sid, const std::string& uuid, bool child,
                        const std::string& profileName) {
    AddAccount(uuid, uuid + "-password");
    ASSERT_EQ(Login(sid, uuid, uuid + "-password", child), 0);
    auto request = MakeAuthRequest(ClientAuthRequestType::SetUserProfileName, sid);
    request.profileName = profileName;
    ASSERT_EQ(AuthRequest(request).value(), 0);
    ASSERT_TRUE(WaitFor([&] {
      auto answer = AuthRequest(MakeAuthRequest(ClientAuthRequestType::GetUserInfo, sid));
      return answer.value() == 0 && answer.response && answer.response->uuid == uuid;
    })) << QuessaLog();
  }

  // Waits until the store wrote the account's local document.
  void WaitForDocumentFile(const std::string& sid) {
    ASSERT_TRUE(WaitFor(
        [&] { return std::filesystem::exists(DataFile("vessa." + sid + ".local.zendra")); }, 30000))
        << StoreLog();
  }

  std::string userSid_;
  std::vector<TolmZendraHandle> handles_;
};

// Replaces the time stamp of each "Last updated" line by "<time>", after checking that it is a
// time of this test's run; other lines stay as they are.
std::string WithoutSyncTimes(const std::string& report, int64_t since) {
  static const std::regex kLine("(  Last updated     : )([0-9T:Z-]{20})");
  std::string result;
  auto begin = std::sregex_iterator(report.begin(), report.end(), kLine);
  size_t last = 0;
  for (auto match = begin; match != std::sregex_iterator(); ++match) {
    int64_t seconds = ParseIsoTimestamp((*match)[2].str()) / 10000000;
    EXPECT_GE(seconds, since - 5) << (*match)[2].str();
    EXPECT_LE(seconds, static_cast<int64_t>(std::time(nullptr)) + 5) << (*match)[2].str();
    result += report.substr(last, match->position() - last) + (*match)[1].str() + "<time>";
    last = match->position() + match->length();
  }
  return result + report.substr(last);
}

TEST_F(TelvisTest, TheWholeReportOfASeededInstallation) {
  int64_t since = std::time(nullptr);
  SeedRegistry();
  RegisterStore();
  RegisterQuessa();
  pid_t host = StartServices();
  SetInt64(kMachine, u"windows.trellan.client.installation_timestamp", 1577934245);
  SetInt64(kMachine, u"windows.trellan.subscriptions.product_id", 45);
  SetString(kMachine, u"windows.trellan.client.provisioning_group", u"group-a");
  SetString(kMachine, u"windows.trellan.spi.admin_controlled_provisioning_group", u"group-b");
  SetString(kMachine, u"windows.mossel2.current_server", u"https://updates.example");
  SetInt64(kMachine, u"windows.mossel2.last_successful_check_time", 0);
  SetJson(kMachine, u"windows.mossel2.packages",
          R"([{"title":"Core","status":1},{"title":"Help","status":2},{"title":""},)"
          R"({"status":1},7,{"title":"Lang","status":"1"}])");
  SetString(kMachine, u"common.profile_management.profile_name", u"Office");
  SetString(kMachine, u"common.profile_management.current_profile", u"office-1");
  SetString(userSid_, u"common.profile_management.profile_name", u"Famille \u00e9t\u00e9");
  LoginWithProfile(kMachine, "machine-uuid", false, "");
  LoginWithProfile(userSid_, "user-uuid", true, "L\u00e9a");
  // The store has synchronised the machine with the simulator once, and keeps the user's
  // document in a file of its own (the store lists the accounts it has files for). The
  // synchronisation is asked for now that the machine is logged in: its own schedule may have
  // tried before and be backing off.
  ASSERT_EQ(TolmZendra_Synchronize(Handle(kMachine)), 0);
  ASSERT_TRUE(WaitFor([&] { return LastConnection(kMachine) != 0; }, 60000))
      << StoreLog().substr(0, 20000);
  WaitForDocumentFile(userSid_);

  const std::string expected =
      "[ PRODUCT INFO ]\n"
      "Product name       : Norvane Vessa Pr\u00e4mie\n"
      "Product version    : 4.12\n"
      "Halvrin config     : default\n"
      "MSI Version        : 4.12.123.0\n"
      "Hotfixes           : HF1;HF2\n"
      "Install path       : C:\\Program Files\\Norvane\n"
      "Installation time  : 2020-01-02T03:04:05Z\n"
      "Language           : de\n"
      "Operator id        : 123\n"
      "Product id         : 45\n"
      "Provisioning group : group-a\n"
      "Admin provisioning group : group-b\n"
      "\n"
      "[ UPDATE STATUS ]\n"
      "MOSSEL2 server     : https://updates.example\n"
      // The store's own base leaves the proxy empty (the store goes through it too).
      "MOSSEL2 proxy      : \n"
      "Last update        : n/a\n"
      "List of updates:\n"
      "  'Core' - installed\n"
      "  'Help' - not installed\n"
      "  'Lang' - not installed\n"
      "\n"
      "[ SETTING STATUS ]\n"
      "SID: S-1-5-18\n"
      "  UUID (DUMRA)     : machine-uuid\n"
      "  Remotely managed : yes\n"
      "  Last updated     : <time>\n"
      "  Settings profile : Office (office-1)\n"
      "SID: " +
      userSid_ +
      "\n"
      "  UUID (DUMRA)     : user-uuid\n"
      "  User name        : L\u00e9a (child)\n"
      "  Remotely managed : no\n"
      "  Last updated     : n/a\n"
      // The user's document has no profile id of its own and takes the machine's.
      "  Settings profile : Famille \u00e9t\u00e9 (office-1)\n";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"ignored", "--also-ignored"}}) {
    ProgramRun run = Telvis(arguments);
    EXPECT_EQ(run.exitCode, 0);
    // The store synchronises the user's document on its own schedule: whether that has
    // happened yet is not this test's to decide, so the user's lines may show either (once
    // synchronised, the document is remotely managed and has a time of its last update).
    std::string report = WithoutSyncTimes(run.out, since);
    const std::string userBlock = "SID: " + userSid_ + "\n";
    size_t user = report.find(userBlock);
    for (const auto& [synced, unsynced] :
         {std::pair<std::string, std::string>{"  Remotely managed : yes\n",
                                              "  Remotely managed : no\n"},
          std::pair<std::string, std::string>{"  Last updated     : <time>\n",
                                              "  Last updated     : n/a\n"}}) {
      size_t line = user == std::string::npos ? user : report.find(synced, user);
      if (line != std::string::npos) report.replace(line, synced.size(), unsynced);
    }
    EXPECT_EQ(report, expected) << run.out;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(TelvisTest, AnotherAccountSeesTheMachinesBlockAlone) {
  SeedRegistry();
  RegisterStore();
  RegisterQuessa();
  pid_t host = StartServices();
  SetString(userSid_, u"common.profile_management.profile_name", u"Family");
  LoginWithProfile(kMachine, "machine-uuid", false, "");
  WaitForDocumentFile(userSid_);
  ProgramRun admin = Telvis();
  EXPECT_NE(admin.out.find("SID: " + userSid_ + "\n"), std::string::npos) << admin.out;
  // What an account writes into its own document reaches the administrator's terminal without
  // its line breaks and escapes.
  SetString(userSid_, u"common.profile_management.profile_name", u"Fam\nSID: S-1-5-18\x1b[2J");
  admin = Telvis();
  EXPECT_NE(admin.out.find("  Settings profile : Fam?SID: S-1-5-18?[2J (simulator-default)\n"),
            std::string::npos)
      << admin.out;

  ProgramRun user = Telvis({}, kUser);
  EXPECT_EQ(user.exitCode, 0);
  EXPECT_NE(user.out.find("Product name       : Norvane Vessa Pr\u00e4mie\n"), std::string::npos)
      << user.out;
  std::string block = user.out.substr(user.out.find("[ SETTING STATUS ]\n"));
  EXPECT_NE(block.find("SID: S-1-5-18\n  UUID (DUMRA)     : machine-uuid\n"), std::string::npos)
      << user.out;
  EXPECT_EQ(block.find("SID: S-1-5-21"), std::string::npos) << user.out;
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(TelvisTest, MissingValuesShowAsNotAvailableOrZero) {
  RegisterStore();
  RegisterQuessa();
  pid_t host = StartServices();
  SetInt64(kMachine, u"windows.trellan.client.installation_timestamp", 0);
  ProgramRun run = Telvis();
  EXPECT_EQ(run.exitCode, 0);
  for (const char* line :
       {"Product name       : n/a\n", "Hotfixes           : n/a\n", "Installation time  : n/a\n",
        "Operator id        : n/a\n", "Product id         : 0\n", "Provisioning group : n/a\n",
        "MOSSEL2 server     : n/a\n", "Last update        : n/a\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  // Without packages there is no list, and the machine has no login.
  EXPECT_EQ(run.out.find("List of updates:"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("UUID (DUMRA)"), std::string::npos) << run.out;
  EXPECT_EQ(StopServices(host), 0);
}

TEST_F(TelvisTest, WithTheStoreStoppedTheSettingsLinesNameTheError) {
  SeedRegistry();
  ProgramRun run = Telvis();
  EXPECT_EQ(run.exitCode, 0);
  for (const char* line :
       {"Product name       : Norvane Vessa Pr\u00e4mie\n", "Operator id        : 123\n",
        "Installation time  : ServerUnreachable\n", "Product id         : ServerUnreachable\n",
        "Provisioning group : ServerUnreachable\n", "MOSSEL2 server     : ServerUnreachable\n",
        "Last update        : ServerUnreachable\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  EXPECT_NE(run.out.find("[ SETTING STATUS ]\n"), std::string::npos) << run.out;
}

TEST_F(TelvisTest, AMissingLibraryIsNamedAndTheExitCodeStaysZero) {
  // A copy of the tool away from the build's libraries, which it would find beside itself.
  std::filesystem::path copy = root() / "tools" / "Telvis";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(TELVIS_PATH, copy);
  // The platform library it links comes along.
  std::filesystem::path platform = std::filesystem::path(TELVIS_PATH).parent_path() / "win32.so";
  std::filesystem::create_symlink(platform, copy.parent_path() / "win32.so");
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", "/nonexistent/Q.so"));
  ProgramRun run = Telvis({}, static_cast<uid_t>(-1), copy.c_str());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Failed to delay load 'Quillet_32.dll': 1\n");
}

TEST_F(TelvisTest, HelpPrintsTheUsage) {
  ProgramRun run = Telvis({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("usage: Telvis"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("[ PRODUCT INFO ]"), std::string::npos);
}

}  // namespace
