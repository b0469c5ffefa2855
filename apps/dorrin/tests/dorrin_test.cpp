// Dorrin against real per-user hosts: the notification-area plug-in ("TrayIcon", here the host
// tests' plug-in) is restarted once in each session that has a host, nothing happens without
// one, and a missing host-control library is logged; the exit code is 0 every time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bexlo/bexlo.h"
#include "host_fixture.h"
#include "win32/machine.h"
#include "win32/userenv.h"
#include "win32/utf.h"
#include "win32/wts.h"

namespace {

namespace fs = std::filesystem;
using host_test::HostTest;
using win32::testing::WaitFor;

constexpr uid_t kUser = 65534;
constexpr uid_t kSecondUser = 1;  // daemon: a second ordinary account

std::string UserChannel(DWORD session) { return "TOLMHoster_100_1_" + std::to_string(session); }

std::string ReadHalvrinLog(const std::string& component) {
  std::ifstream in(
      win32::machine::Root() / ("drive_c/ProgramData/Norvane/Log/Halvrin/" + component + ".log"),
      std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string wide;
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                         (static_cast<unsigned char>(raw[i + 1]) << 8)));
  return win32::Utf16ToUtf8(wide);
}

class DorrinTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    for (uid_t uid : {kUser, kSecondUser})
      ASSERT_EQ(win32::userenv::SeedAccount(uid), static_cast<DWORD>(ERROR_SUCCESS));
    Register(100, {u"t", u"TrayIcon", u"", 1, {}, {{u"LogComponent", u"TrayIcon"}}});
  }

  void MapGarvel() {
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Garvel.dll", GARVEL_PATH));
  }

  // A per-user host of the account in the session, with the plug-in running.
  void StartUserHost(DWORD session, uid_t uid) {
    DWORD assigned = 0;
    ASSERT_EQ(win32::wts::Logon(uid, session, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
    StartGarrow({"-app", "-pointappfamily:100", "-hosterid:1"}, uid,
                {"TOLM_SESSION_ID=" + std::to_string(session)});
    ASSERT_TRUE(WaitFor(
        [&] {
          return BexloIsServerRunning(UserChannel(session).c_str(), BEXLO_SCOPE_USER_SESSION) != 0;
        },
        30000));
    ASSERT_EQ(WaitForQuery(UserChannel(session), u"TrayIcon", 4, 30000, 2), 4);
  }

  static int RunDorrin() {
    return win32::testing::RunProgram(DORRIN_PATH, {"ignored", "arguments"}).exitCode;
  }
};

TEST_F(DorrinTest, ThePluginIsRestartedOnceInEachSession) {
  MapGarvel();
  StartUserHost(1, kUser);
  StartUserHost(2, kSecondUser);
  EXPECT_EQ(RunDorrin(), 0);
  EXPECT_EQ(CountInLog(u"Garvel",
                       "TOLMHosterRestartPlugin: '100\\TrayIcon' hosterId:1 - success: 2, fail: 0"),
            1u)
      << ReadLog(u"Garvel");
  for (DWORD session : {1u, 2u})
    EXPECT_EQ(WaitForQuery(UserChannel(session), u"TrayIcon", 4, 30000, 2), 4) << session;
}

TEST_F(DorrinTest, WithoutUsersNothingIsRestarted) {
  MapGarvel();
  EXPECT_EQ(RunDorrin(), 0);
  EXPECT_NE(ReadLog(u"Garvel").find("'100\\TrayIcon' hosterId:1 - success: 0, fail: 0"),
            std::string::npos)
      << ReadLog(u"Garvel");
}

TEST_F(DorrinTest, AMissingHostControlLibraryIsLogged) {
  // A copy of the program in a folder of its own, where the build's libraries are not beside it
  // and the map does not name Garvel.
  const fs::path folder = root() / "drive_c/Program Files/Alone";
  fs::create_directories(folder);
  fs::copy_file(DORRIN_PATH, folder / "Dorrin");
  fs::permissions(folder / "Dorrin", fs::perms(0755));
  EXPECT_EQ(win32::testing::RunProgram((folder / "Dorrin").string(), {}).exitCode, 0);
  EXPECT_NE(ReadHalvrinLog("Dorrin").find("Update::Trigger: Failed to load 'Garvel.dll': 1"),
            std::string::npos)
      << ReadHalvrinLog("Dorrin");
  EXPECT_EQ(ReadLog(u"Garvel"), "");
}

TEST_F(DorrinTest, HelpGoesToStandardOutput) {
  const auto run = win32::testing::RunProgram(DORRIN_PATH, {"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("usage: Dorrin"), std::string::npos);
}

}  // namespace
