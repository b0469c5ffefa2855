// The plug-in manager in real Garrow processes: start and stop order by priority and
// dependencies, restarts that take the dependants along, a dependency on a plug-in of another
// host, and plug-ins added while the host runs or stops.
#include <gtest/gtest.h>

#include "host_fixture.h"

namespace host_test {
namespace {

// Drives the plug-in manager from outside: registrations go into the registry, a host process is
// started, messages go over its channel, and the outcome is read from answer codes and the log.
// Registrations must be written before the host starts, and the log of a whole run is read once
// the host has ended. A query answers 4 for a running plug-in, 3 for one still starting and 2 for
// one that belongs to the host but is not loaded.
const std::string kManagerChannel = "TOLMHoster_7_3_0";
const std::string kOtherChannel = "TOLMHoster_7_4_0";

class ManagerProcessTest : public HostTest {
 protected:
  // The channel name joins family, host id and session, so host id 4 gives TOLMHoster_7_4_0. The
  // check is non-fatal, so the caller gets the pid even when the channel never shows up.
  pid_t StartHost(uint32_t hosterId = 3) {
    pid_t pid = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:" + std::to_string(hosterId)});
    EXPECT_TRUE(WaitForChannel("TOLMHoster_7_" + std::to_string(hosterId) + "_0"))
        << ReadLog(u"Hoster_7");
    return pid;
  }
  // Message 5 asks the host to stop. The exit code is left to the caller to check; -1 means the
  // host did not end in time and was killed.
  int StopHost(pid_t pid, const std::string& channel = kManagerChannel) {
    EXPECT_EQ(Send(channel, 5, {}), 0);
    return WaitGarrow(pid);
  }
  // The name doubles as the registry key, so "B" appears as 7\B in the log and in dependency
  // lists. Each plug-in writes to a log of its own, PluginSlow for "Slow", which keeps its lines
  // apart from the host's.
  static Registration Plugin(const std::u16string& name, std::map<std::u16string, uint32_t> dwords,
                             std::vector<std::u16string> dependOn = {}, uint32_t hosterId = 3) {
    return {name,
            name,
            u"",
            hosterId,
            std::move(dwords),
            {{u"LogComponent", u"Plugin" + name}},
            std::move(dependOn)};
  }
  // A (priority 5), B (priority 1), C (priority 5, depends on B), registered in that order.
  void RegisterThree() {
    Register(7, Plugin(u"A", {{u"Priority", 5}}));
    Register(7, Plugin(u"B", {{u"Priority", 1}}));
    Register(7, Plugin(u"C", {{u"Priority", 5}}, {u"7\\B"}));
  }
  // The fatal check leaves only this helper, not the test that called it. The names are waited for
  // one after another, each with its own time limit.
  void WaitAllRunning(const std::vector<std::u16string>& names) {
    for (const auto& name : names)
      ASSERT_EQ(WaitForQuery(kManagerChannel, name, 4), 4) << ReadLog(u"Hoster_7");
  }
  // Where each text first appears in the log after from; npos when missing.
  static std::vector<size_t> Positions(const std::string& log,
                                       const std::vector<std::string>& texts, size_t from = 0) {
    std::vector<size_t> result;
    for (const auto& text : texts) result.push_back(log.find(text, from));
    return result;
  }
  static void ExpectInOrder(const std::vector<size_t>& positions, const std::string& log) {
    // A missing text has to be ruled out first: npos is the largest size_t, so as the last
    // position it would pass the order check below.
    for (size_t i = 0; i < positions.size(); ++i) ASSERT_NE(positions[i], std::string::npos) << log;
    for (size_t i = 1; i < positions.size(); ++i) EXPECT_LT(positions[i - 1], positions[i]) << log;
  }
};

TEST_F(ManagerProcessTest, StartsByPriorityThenDependenciesAndStopsInReverse) {
  RegisterThree();
  pid_t pid = StartHost();
  WaitAllRunning({u"A", u"B", u"C"});
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  ExpectInOrder(Positions(log, {"PluginManager::StartPlugin: Plugin [7\\B] starting",
                                "PluginManager::StartPlugin: Plugin [7\\A] starting",
                                "PluginManager::StartPlugin: Plugin [7\\C] starting"}),
                log);
  // The exact reverse of the start order B, A, C: the dependant C goes first and its dependency B
  // last.
  ExpectInOrder(
      Positions(log, {"Plugin::Stop: [7\\C] signal stop", "Plugin::Stop: [7\\A] signal stop",
                      "Plugin::Stop: [7\\B] signal stop"}),
      log);
  EXPECT_FALSE(LogContains(u"Hoster_7", "Circular dependency found"));
}

TEST_F(ManagerProcessTest, RestartOfADependencyRestartsItsDependants) {
  RegisterThree();
  pid_t pid = StartHost();
  WaitAllRunning({u"A", u"B", u"C"});
  // The log already holds the lines of the first start. Searching from its present length finds
  // only what the restart adds.
  size_t from = ReadLog(u"Hoster_7").size();
  EXPECT_EQ(Send(kManagerChannel, 6, NamePayload(u"B")), 0);
  // The plug-ins run on their own threads, so their state is polled again instead of being
  // inferred from the answer to the restart.
  WaitAllRunning({u"A", u"B", u"C"});
  std::string log = ReadLog(u"Hoster_7");
  ExpectInOrder(Positions(log,
                          {"Plugin::Stop: [7\\C] signal stop", "Plugin::Stop: [7\\B] signal stop",
                           "PluginManager::StartPlugin: Plugin [7\\B] starting without delay",
                           "PluginManager::StartPlugin: Plugin [7\\C] starting without delay",
                           "PluginManager::RestartPlugin: Plugin [7\\B] restart successful"},
                          from),
                log);
  // A depends on nothing that was restarted and was left alone.
  EXPECT_EQ(log.find("Plugin::Stop: [7\\A] signal stop", from), std::string::npos);
  // These counts cover the whole log, first start included: one entry for A, two each for B and C.
  EXPECT_EQ(CountInLog(u"Hoster_7", "[7\\A] PluginMain >> Entering"), 1u);
  EXPECT_EQ(CountInLog(u"Hoster_7", "[7\\B] PluginMain >> Entering"), 2u);
  EXPECT_EQ(CountInLog(u"Hoster_7", "[7\\C] PluginMain >> Entering"), 2u);
  EXPECT_EQ(StopHost(pid), 0);
}

TEST_F(ManagerProcessTest, DependencyOnAPluginOfAnotherHostIsReleasedWhenThatHostAnswers) {
  // Both plug-ins belong to family 7, but Remote is registered for host id 4. Host 3 therefore
  // cannot start it and has to hold Waiter back until the other host runs.
  Register(7, Plugin(u"Waiter", {}, {u"7\\Remote"}));
  Register(7, Plugin(u"Remote", {}, {}, 4));
  pid_t host = StartHost();
  ASSERT_TRUE(WaitForLog(u"Hoster_7",
                         "Plugin::WaitForDependencies: [7\\Waiter] Waiting for 1 dependencies "
                         "[7\\Remote]"));
  EXPECT_EQ(Send(kManagerChannel, 4, NamePayload(u"Waiter")), 3);  // still starting
  pid_t other = StartHost(4);
  ASSERT_EQ(WaitForQuery(kOtherChannel, u"Remote", 4), 4);
  EXPECT_EQ(WaitForQuery(kManagerChannel, u"Waiter", 4, 5000), 4) << ReadLog(u"Hoster_7");
  EXPECT_TRUE(LogContains(u"Hoster_7", "[7\\Waiter] PluginMain >> Entering"));
  EXPECT_EQ(StopHost(host), 0);
  EXPECT_EQ(StopHost(other, kOtherChannel), 0);
}

TEST_F(ManagerProcessTest, PluginAddedWhileRunningStartsAtOnceWithoutItsDelay) {
  Register(7, Plugin(u"Base", {}));
  // Disabled keeps Late out of the host's own start, and the delay is there to be skipped by the
  // later request.
  Register(7, Plugin(u"Late", {{u"Disabled", 1}, {u"StartupDelay", 30}}));
  pid_t pid = StartHost();
  WaitAllRunning({u"Base"});
  EXPECT_EQ(Send(kManagerChannel, 4, NamePayload(u"Late")), 2);  // this host's, not loaded
  EXPECT_EQ(Send(kManagerChannel, 2, NamePayload(u"Late")), 0);
  EXPECT_EQ(WaitForQuery(kManagerChannel, u"Late", 4, 3000), 4);
  EXPECT_TRUE(LogContains(u"Hoster_7", "Plugin::Prepare: [7\\Late] Delay skipped"));
  EXPECT_EQ(StopHost(pid), 0);
}

TEST_F(ManagerProcessTest, PluginAddedWhileTheHostStopsIsRefused) {
  // The slow stop holds the host in its stop pass long enough for a start request to arrive in the
  // middle of it.
  Register(7, Plugin(u"Slow", {{u"StopDelayMs", 1500}}));
  Register(7, Plugin(u"Late", {{u"Disabled", 1}}));
  pid_t pid = StartHost();
  WaitAllRunning({u"Slow"});
  EXPECT_EQ(Send(kManagerChannel, 5, {}), 0);
  // Waiting for the plug-in's own line proves that the stop has reached it before the start
  // request is sent.
  ASSERT_TRUE(WaitForLog(u"PluginSlow", "TestPlugin: Stop"));
  int result = Send(kManagerChannel, 2, NamePayload(u"Late"));
  EXPECT_NE(result, 0);
  EXPECT_EQ(WaitGarrow(pid), 0);
  // The host may refuse with 1, or its channel may already be gone, which gives a negative result.
  // Only the refusal leaves a line in the log; in both cases Late must never enter its main
  // function.
  if (result == 1) {
    EXPECT_TRUE(LogContains(u"Hoster_7",
                            "PluginManager::AddPlugin: Can't add plugin [7\\Late], shutting down"));
  }
  EXPECT_FALSE(LogContains(u"Hoster_7", "[7\\Late] PluginMain >> Entering"));
}

}  // namespace
}  // namespace host_test
