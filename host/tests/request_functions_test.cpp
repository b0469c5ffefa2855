// The client side of the control channel, as the host-control library and the commands use it,
// against a real host.
#include <gtest/gtest.h>
#include <unistd.h>

#include "bexlo_imports.h"
#include "control_channel.h"
#include "host_fixture.h"

namespace host_test {
namespace {

// Drives the Send functions with no host running and then against a real host process of family 7,
// host id 3. Once a host is started, a test waits for its channel and then for the plug-in's state
// 4 before sending requests, since both come up after the process does. The messaging library is
// loaded in SetUp, ahead of the first request.
class RequestFunctionsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    DelayLoadErrorInfo error{};
    ASSERT_EQ(garrow::bexlo::LoadMessagingLibrary(7, &error), 0) << error.library;
  }
};

TEST_F(RequestFunctionsTest, RequestsReachTheHostAndMissingHostsGiveTheirSubstitutes) {
  // Nothing is registered or started yet, so these are the substitutes: 1 for query and start, 2
  // for stop and restart, false for stopping the host.
  EXPECT_EQ(garrow::SendQueryPlugin(7, 3, 0, u"Sleeper", false), 1);
  EXPECT_EQ(garrow::SendStartPlugin(7, 3, 0, u"Sleeper"), 1);
  EXPECT_EQ(garrow::SendStopPlugin(7, 3, 0, u"Sleeper"), 2);
  EXPECT_EQ(garrow::SendRestartPlugin(7, 3, 0, u"Sleeper"), 2);
  EXPECT_FALSE(garrow::SendStopHoster(7, 3, 0, u"", nullptr));
  EXPECT_EQ(garrow::SendQueryPlugin(7, 3, 5, u"Sleeper", false), 1);  // session 5: scope 2 only

  Register(7, {u"s", u"Sleeper", u"", 3, {}, {{u"LogComponent", u"Sleeper"}}});
  pid_t host = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"});
  ASSERT_TRUE(WaitForChannel("TOLMHoster_7_3_0"));
  ASSERT_EQ(WaitForQuery("TOLMHoster_7_3_0", u"Sleeper", 4), 4);
  // Order matters: starting a running plug-in gives 2, the stop takes its state from 4 to 2, and
  // the restart then succeeds from stopped.
  EXPECT_EQ(garrow::SendStartPlugin(7, 3, 0, u"Sleeper"), 2);
  EXPECT_EQ(garrow::SendStopPlugin(7, 3, 0, u"Sleeper"), 0);
  EXPECT_EQ(garrow::SendQueryPlugin(7, 3, 0, u"Sleeper", false), 2);
  EXPECT_EQ(garrow::SendRestartPlugin(7, 3, 0, u"Sleeper"), 0);
  uint32_t processId = 0;
  EXPECT_TRUE(garrow::SendStopHoster(7, 3, 0, u"", &processId));
  EXPECT_EQ(processId, static_cast<uint32_t>(host));
  EXPECT_EQ(WaitGarrow(host), 0);
}

TEST_F(RequestFunctionsTest, ForkedChildIsReachedOnItsOwnChannel) {
  Register(7, {u"s", u"A\\B", u"", 3, {}, {{u"LogComponent", u"Forked"}}});
  pid_t child = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3", "-hostForkedPlugin:A\\B"});
  // The backslash turns into an underscore in the channel name, so A\B adds the suffix _A_B.
  ASSERT_TRUE(WaitForChannel("TOLMHoster_7_3_0_A_B"));
  ASSERT_EQ(WaitForQuery("TOLMHoster_7_3_0_A_B", u"A\\B", 4), 4);
  EXPECT_EQ(garrow::SendQueryPlugin(7, 3, 0, u"A\\B", true), 4);
  EXPECT_EQ(garrow::SendQueryPlugin(7, 3, 0, u"A\\B", false), 1);  // no host of its own
  garrow::SystemEvent logon(14, 5, 2);
  EXPECT_EQ(garrow::SendSystemEventMessage(7, 3, 0, u"A\\B", logon), 0);
  // The 0 above is only the send's result; the plug-in's own log line shows that 5 and 2 arrived.
  EXPECT_TRUE(WaitForLog(u"Forked", "TestPlugin: SessionChange 5 2"));
  EXPECT_TRUE(garrow::SendStopHoster(7, 3, 0, u"A\\B", nullptr));
  EXPECT_EQ(WaitGarrow(child), 0);
}

}  // namespace
}  // namespace host_test
