// The framework's host plug-in in a per-user host of an ordinary account: the framework runs in
// that session as that account while the plug-in runs, and ends when the host stops it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "bexlo/bexlo.h"
#include "control_protocol.h"
#include "host_fixture.h"
#include "win32_testing.h"

namespace {

class WendloHostPluginTest : public host_test::HostTest {};

TEST_F(WendloHostPluginTest, TheFrameworkRunsInTheSessionWhileThePluginRunsAndEndsWithIt) {
  Register(100, host_test::Registration{u"WENDLO", u"WENDLO", WindowsPath(WENDLO_PLUGIN_PATH), 1});
  ::setenv("TOLM_SESSION_ID", "1", 1);
  // An ordinary account's host cannot write the machine's log folder; root's shows the lines.
  // The account first: a channel name that root has used stays root's in that session.
  for (const uid_t uid : {static_cast<uid_t>(65534), static_cast<uid_t>(-1)}) {
    SCOPED_TRACE(static_cast<int>(uid));
    const pid_t host =
        StartGarrow({"-app", "-pointappfamily:100", "-hosterid:1"}, uid, {"TOLM_SESSION_ID=1"});
    ASSERT_TRUE(WaitForChannel(wendlo::kControlChannel, 30000, BEXLO_SCOPE_USER_SESSION))
        << ReadLog(u"Wendlo");
    ::kill(host, SIGTERM);
    EXPECT_EQ(WaitGarrow(host, 30000), 0) << ReadLog(u"Wendlo");
    EXPECT_EQ(BexloIsServerRunning(wendlo::kControlChannel, BEXLO_SCOPE_USER_SESSION), 0);
  }
  EXPECT_TRUE(LogContains(u"Wendlo", "Started the framework")) << ReadLog(u"Wendlo");
  EXPECT_TRUE(LogContains(u"Wendlo", "The framework ended (status 0)")) << ReadLog(u"Wendlo");
  ::unsetenv("TOLM_SESSION_ID");
}

}  // namespace
