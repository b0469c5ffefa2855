// The network isolation handlers against the real registry, the session table of the machine and
// real programs: who each group runs as and how, in which order, and what is logged when a key, a
// logged-on user or the user-interface launcher is missing or a value is not usable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "fw_constants.h"
#include "network_isolation_handlers.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace isolation_handlers_test {
namespace {

namespace fs = std::filesystem;
using brastow_test::FirewallTest;
using win32::testing::WaitFor;
using win32::wts::Session;

constexpr char16_t kFolder[] = u"C:\\Program Files\\Norvane\\";

class IsolationHandlersTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    win32::registry::SetProcessView(win32::registry::View::k32);
    win32::machine::Root();
    win32::shell::RegisterSystemLibraries();
    records_ = root() / "drive_c/Records";
    fs::create_directories(records_);
    ::chmod(records_.c_str(), 01777);
    NorvTolmLog_OpenW(u"Firewall", u"HandlersTest", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    NorvTolmLog_Close();
    win32::registry::SetProcessView(win32::registry::View::k64);
    FirewallTest::TearDown();
  }

  // A program in the product's folder that appends one line per start to its record: the
  // account, the session and its arguments.
  void InstallRecorder(const std::string& file) {
    fs::path folder = root() / "drive_c/Program Files/Norvane";
    fs::create_directories(folder);
    std::ofstream(folder / file) << "#!/bin/sh\nprintf '%s %s %s\\n' \"$(id -u)\" "
                                    "\"${TOLM_SESSION_ID:-none}\" \"$*\" >> \""
                                 << records_.string() << "/" << file
                                 << ".${TOLM_SESSION_ID:-none}\"\n";
    ::chmod((folder / file).c_str(), 0755);
  }
  static void InstallLauncherFolder() {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    ASSERT_TRUE(registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\TOLM")));
    ASSERT_TRUE(registry.WriteString(u"SOFTWARE\\Norvane\\TOLM", u"InstallationFolder",
                                     std::u16string(kFolder)));
  }
  static void Register(const char16_t* key, const char16_t* name, const std::u16string& data) {
    Win32Registry registry;
    ASSERT_TRUE(registry.CreateKey(std::u16string(key)));
    ASSERT_TRUE(registry.WriteString(key, name, data));
  }
  static void TwoUsers() {
    ASSERT_EQ(win32::wts::WriteSessions({Session{0, WTSActive, std::nullopt, u"Services"},
                                         Session{1, WTSActive, 65534, u"Console"},
                                         Session{2, WTSActive, 1, u"RDP-Tcp#2"}}),
              ERROR_SUCCESS);
  }
  // Every start of the program, from the records of all sessions (one file per session, so
  // that each account writes a file of its own), sorted.
  std::vector<std::string> Record(const std::string& file) {
    std::vector<std::string> lines;
    for (const fs::directory_entry& entry : fs::directory_iterator(records_)) {
      if (entry.path().filename().string().rfind(file + ".", 0) != 0) continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  bool WaitForRecord(const std::string& file, size_t lines) {
    return WaitFor([&] { return Record(file).size() >= lines; }, 30000);
  }
  static std::string Log() { return FirewallLog(u"HandlersTest"); }
  static size_t Count(const std::string& text) { return CountInFirewallLog(text, u"HandlersTest"); }

  fs::path records_;
};

TEST_F(IsolationHandlersTest, EachTransitionStartsEveryGroupInOrderAsItsAccount) {
  TwoUsers();
  for (const char* file : {"user_handler", "ui_handler", "system_handler", "Lanth_32.exe"})
    InstallRecorder(file);
  InstallLauncherFolder();
  const std::u16string folder = kFolder;
  Register(fw_constants::kIsolationHandlersSystem, u"Sys", folder + u"system_handler");
  Register(fw_constants::kIsolationHandlersUi, u"Ui", folder + u"ui_handler");
  Register(fw_constants::kIsolationHandlersUser, u"User", folder + u"user_handler");

  // Entering isolation, then leaving it.
  NetworkIsolationHandlers().executeAll();
  NetworkIsolationHandlers().executeAll();

  ASSERT_TRUE(WaitForRecord("user_handler", 4)) << Log();
  ASSERT_TRUE(WaitForRecord("Lanth_32.exe", 4)) << Log();
  ASSERT_TRUE(WaitForRecord("system_handler", 2)) << Log();
  std::vector<std::string> user = Record("user_handler");
  EXPECT_EQ(user, (std::vector<std::string>{"1 2 ", "1 2 ", "65534 1 ", "65534 1 "}));
  std::vector<std::string> ui = Record("Lanth_32.exe");
  const std::string uiArgs = "--run_dotnet_app C:\\Program Files\\Norvane\\ui_handler";
  EXPECT_EQ(ui, (std::vector<std::string>{"1 2 " + uiArgs, "1 2 " + uiArgs, "65534 1 " + uiArgs,
                                          "65534 1 " + uiArgs}));
  EXPECT_TRUE(Record("ui_handler").empty()) << "the launcher, not the handler, is started";
  EXPECT_EQ(Record("system_handler"), (std::vector<std::string>{"0 0 ", "0 0 "}));

  // The order of the groups in each run: User, Ui, System.
  const std::string log = Log();
  const std::string executing = "executeNetworkIsolationHandlers: Executing '";
  size_t at = 0;
  for (int run = 0; run < 2; ++run) {
    for (const char* name : {"User", "Ui", "Sys"}) {
      at = log.find(executing + name + "': ", at);
      ASSERT_NE(at, std::string::npos) << name << " in run " << run << "\n" << log;
      ++at;
    }
  }
  EXPECT_EQ(Count("Failed to"), 0u) << Log();
}

TEST_F(IsolationHandlersTest, MissingKeysUsersOrLauncherAndUnusableValuesAreLogged) {
  // All three keys missing.
  NetworkIsolationHandlers().executeAll();
  for (const char16_t* key :
       {fw_constants::kIsolationHandlersUser, fw_constants::kIsolationHandlersUi,
        fw_constants::kIsolationHandlersSystem})
    EXPECT_EQ(Count("Did not find handlers in: " + NorvString::WideToUtf8(key)), 1u) << Log();
  EXPECT_EQ(Count("Executing '"), 0u);

  // Nobody logged on and no launcher installed; a value that is not a string; a path with
  // arguments after it.
  ASSERT_EQ(win32::wts::WriteSessions({Session{0, WTSActive, std::nullopt, u"Services"}}),
            ERROR_SUCCESS);
  InstallRecorder("user_handler");
  InstallRecorder("system_handler");
  const std::u16string folder = kFolder;
  Register(fw_constants::kIsolationHandlersUser, u"User", folder + u"user_handler");
  Register(fw_constants::kIsolationHandlersUi, u"Ui", folder + u"ui_handler");
  Register(fw_constants::kIsolationHandlersSystem, u"WithArgs", folder + u"system_handler --now");
  {
    Win32Registry registry;
    ASSERT_TRUE(registry.WriteDword(fw_constants::kIsolationHandlersSystem, u"Number", 5));
  }
  Register(fw_constants::kIsolationHandlersSystem, u"Zlast", folder + u"system_handler");
  NetworkIsolationHandlers().executeAll();
  EXPECT_EQ(Count("launchAppForAllLoggedInUsers: Failed to start: "
                  "\"C:\\\\Program Files\\\\Norvane\\\\user_handler\""),
            1u)
      << Log();
  EXPECT_EQ(Count("launchUI: Failed to launch C:\\Program Files\\Norvane\\ui_handler"), 1u)
      << Log();
  EXPECT_EQ(Count("launchSystem: Failed to start: "
                  "\"C:\\\\Program Files\\\\Norvane\\\\system_handler --now\""),
            1u)
      << Log();
  EXPECT_EQ(Count("Error reading handler Number: "), 1u) << Log();
  // The handler after the unusable ones still runs.
  ASSERT_TRUE(WaitForRecord("system_handler", 1)) << Log();
  EXPECT_EQ(Record("system_handler"), std::vector<std::string>{"0 0 "});
  EXPECT_TRUE(Record("user_handler").empty());

  // With users and the launcher: arguments after a User path fail the same way; a Ui handler's
  // text reaches the launcher as it is.
  TwoUsers();
  InstallRecorder("Lanth_32.exe");
  InstallLauncherFolder();
  Register(fw_constants::kIsolationHandlersUser, u"User", folder + u"user_handler --now");
  Register(fw_constants::kIsolationHandlersUi, u"Ui", folder + u"ui_handler --now");
  {
    Win32Registry registry;
    ASSERT_TRUE(
        registry.DeleteKeyTree(u"SOFTWARE\\Norvane\\NetworkIsolation\\Handlers", u"System"));
  }
  NetworkIsolationHandlers().executeAll();
  EXPECT_EQ(Count("launchAppForAllLoggedInUsers: Failed to start: "
                  "\"C:\\\\Program Files\\\\Norvane\\\\user_handler --now\""),
            1u)
      << Log();
  ASSERT_TRUE(WaitForRecord("Lanth_32.exe", 2)) << Log();
  for (const std::string& line : Record("Lanth_32.exe"))
    EXPECT_NE(line.find(" --run_dotnet_app C:\\Program Files\\Norvane\\ui_handler --now"),
              std::string::npos)
        << line;
  EXPECT_TRUE(Record("user_handler").empty());
}

}  // namespace
}  // namespace isolation_handlers_test
