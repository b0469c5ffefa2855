// The per-user host's hidden window: the end of its session and power broadcasts reach it from
// another process, as they reach a program's top-level windows.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "win32/window.h"
#include "win32/wts.h"

namespace host_test {
namespace {

class AppWindowTest : public HostTest {
 protected:
  // Broadcasts the power event until the host's window has heard it (its window exists a little
  // after the plug-ins start); false when no window of the host appears.
  static bool BroadcastPowerUntilHeard(DWORD event) {
    for (int i = 0; i < 500; ++i) {
      if (win32::window::BroadcastPowerEvent(event) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(AppWindowTest, PowerBroadcastReachesPluginsAndEndOfSessionStopsTheHost) {
  Register(7, {u"s", u"Sleeper", u"", 3, {}, {{u"LogComponent", u"Sleeper"}}});
  pid_t pid = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"}, static_cast<uid_t>(-1),
                          {"TOLM_SESSION_ID=1"});
  ASSERT_TRUE(WaitForLog(u"Sleeper", "TestPlugin: Main 1")) << ReadLog(u"Hoster_7");
  ASSERT_TRUE(BroadcastPowerUntilHeard(18));
  EXPECT_TRUE(WaitForLog(u"Sleeper", "TestPlugin: PowerEvent 18 0 ends")) << ReadLog(u"Hoster_7");

  // Another session's end leaves the host running.
  EXPECT_EQ(win32::window::BroadcastEndSession(2), 0);
  EXPECT_EQ(win32::window::BroadcastEndSession(1), 1);
  EXPECT_EQ(WaitGarrow(pid), 0) << ReadLog(u"Hoster_7");
  EXPECT_TRUE(LogContains(u"Hoster_7", "HosterApp::OnMessageEndSession: Stop"));
  EXPECT_TRUE(LogContains(u"Hoster_7", "HosterApp::MsgLoopThread: Message loop exited"));
  EXPECT_TRUE(LogContains(u"Sleeper", "TestPlugin: Stop"));
}

TEST_F(AppWindowTest, LogoffFromTheSessionToolStopsThatSessionsHost) {
  std::filesystem::path wts = std::filesystem::path(GARROW_PATH).parent_path() / "wts";
  if (!std::filesystem::exists(wts)) GTEST_SKIP() << "the session tool is not built";
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(65534, 1, &session), ERROR_SUCCESS);
  ASSERT_EQ(session, 1u);
  Register(7, {u"s", u"Sleeper", u"", 3, {}, {{u"LogComponent", u"Sleeper"}}});
  pid_t pid = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"}, static_cast<uid_t>(-1),
                          {"TOLM_SESSION_ID=1"});
  ASSERT_TRUE(WaitForLog(u"Sleeper", "TestPlugin: Main 1")) << ReadLog(u"Hoster_7");
  // The window exists once it hears a broadcast; then the logoff reaches it.
  ASSERT_TRUE(BroadcastPowerUntilHeard(10));
  std::string command = "'" + wts.string() + "' logoff 1 >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(WaitGarrow(pid), 0) << ReadLog(u"Hoster_7");
  EXPECT_TRUE(LogContains(u"Hoster_7", "HosterApp::OnMessageEndSession: Stop"));
}

TEST_F(AppWindowTest, HostOfAnOrdinaryUserHearsTheEndOfItsSession) {
  Register(7, {u"s", u"Sleeper", u"", 3});
  pid_t pid =
      StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"}, 65534, {"TOLM_SESSION_ID=1"});
  ASSERT_TRUE(BroadcastPowerUntilHeard(10)) << ReadLog(u"Hoster_7");
  EXPECT_EQ(win32::window::BroadcastEndSession(1), 1);
  EXPECT_EQ(WaitGarrow(pid), 0) << ReadLog(u"Hoster_7");
}

TEST_F(AppWindowTest, EndOfSessionSignalStillStopsTheHost) {
  Register(7, {u"s", u"Sleeper", u"", 3, {}, {{u"LogComponent", u"Sleeper"}}});
  pid_t pid = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"}, static_cast<uid_t>(-1),
                          {"TOLM_SESSION_ID=1"});
  ASSERT_TRUE(WaitForLog(u"Sleeper", "TestPlugin: Main 1")) << ReadLog(u"Hoster_7");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitGarrow(pid), 0);
  EXPECT_TRUE(LogContains(u"Hoster_7", "HosterApp::MsgLoopThread: Message loop exited"));
}

}  // namespace
}  // namespace host_test
