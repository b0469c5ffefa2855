// A real Garrow process on a fresh machine: its log, its channel, the instance guard, the host
// settings and the command mode, driven by a scripted client.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bexlo/bexlo.h"
#include "host_fixture.h"

namespace host_test {
namespace {

const std::string kChannel = "TOLMHoster_7_3_0";
const std::vector<std::string> kAppArgs = {"-app", "-pointappfamily:7", "-hosterid:3"};

class HostProcessTest : public HostTest {
 protected:
  // Starts the per-user host of family 7, host id 3 and waits for its channel.
  pid_t StartHost() {
    pid_t pid = StartGarrow(kAppArgs);
    EXPECT_TRUE(WaitForChannel(kChannel)) << ReadLog(u"Hoster_7");
    return pid;
  }
  // Stops it over the channel and returns its exit code.
  int StopHost(pid_t pid) {
    std::vector<uint8_t> response;
    EXPECT_EQ(Send(kChannel, 5, {}, &response), 0);
    EXPECT_EQ(response.size(), 4u);
    return WaitGarrow(pid);
  }
};

TEST_F(HostProcessTest, PerUserHostLogsToItsFamilyAndServesItsChannel) {
  // A plug-in that takes a while to stop keeps the channel up for the second request.
  Register(7, {u"s", u"Slow", u"", 3, {{u"StopDelayMs", 500}}, {{u"LogComponent", u"Slow"}}});
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kChannel, u"Slow", 4), 4);
  std::vector<uint8_t> response;
  ASSERT_EQ(Send(kChannel, 5, {}, &response), 0);
  ASSERT_EQ(response.size(), 4u);
  uint32_t reported = response[0] | response[1] << 8 | response[2] << 16 | response[3] << 24;
  EXPECT_EQ(reported, static_cast<uint32_t>(pid));
  // A second stop answers with the process id as well and starts nothing new.
  EXPECT_EQ(Send(kChannel, 5, {}, &response), 0);
  EXPECT_EQ(WaitGarrow(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  EXPECT_NE(log.find("Binary version: 1.00.0.0, compilation time: "), std::string::npos);
  EXPECT_NE(log.find("InitializeHosterLogging: Cmdline: -app -pointappfamily:7 -hosterid:3"),
            std::string::npos);
  EXPECT_NE(log.find("Hoster::Run: Running [#3 / 0x0] (S-1-5-18)"), std::string::npos);
  EXPECT_EQ(CountInLog(u"Hoster_7", "Hoster::StopPlugins: Stopping all plugins"), 1u);
  EXPECT_NE(log.find("Hoster::Run: Exit [#3 / 0x0]"), std::string::npos);
  EXPECT_FALSE(LogContains(u"Hoster", "Running"));
}

// Plug-ins the host does not unload may leave threads behind; the host's end must not tear the
// process's modules down beside them.
TEST_F(HostProcessTest, AThreadAPlugInLeavesRunningNeverSeesTheModulesTornDown) {
  const std::string marker = (root() / "torn-down").string();
  Register(7, {u"t",
               u"Threaded",
               u"",
               3,
               {},
               {{u"TeardownMarker", std::u16string(marker.begin(), marker.end())}}});
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kChannel, u"Threaded", 4), 4);
  EXPECT_EQ(StopHost(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(HostProcessTest, SecondCopyOfTheSameHostEndsAtOnce) {
  pid_t pid = StartHost();
  EXPECT_EQ(RunGarrow(kAppArgs), 0);
  EXPECT_TRUE(
      LogContains(u"Hoster_7", "Hoster::Run: Another instance is already running [#3 / 0x0]"));
  // The same host in another session is another host.
  pid_t session2 = StartGarrow(kAppArgs, static_cast<uid_t>(-1), {"TOLM_SESSION_ID=2"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (BexloIsServerRunning("TOLMHoster_7_3_2", BEXLO_SCOPE_USER_SESSION) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(BexloIsServerRunning("TOLMHoster_7_3_2", BEXLO_SCOPE_USER_SESSION), 0);
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hoster::Run: Running [#3 / 0x2]"));
  // The end of the user's session stops that host cleanly.
  ::kill(session2, SIGTERM);
  EXPECT_EQ(WaitGarrow(session2), 0);
  EXPECT_TRUE(LogContains(u"Hoster_7", "HosterApp::RunPlugins: Session ends"));
  // Another host id of the family is another host.
  pid_t other = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:4"});
  EXPECT_TRUE(WaitForChannel("TOLMHoster_7_4_0"));
  EXPECT_EQ(Send("TOLMHoster_7_4_0", 5, {}), 0);
  EXPECT_EQ(WaitGarrow(other), 0);
  EXPECT_EQ(StopHost(pid), 0);
}

// An ordinary account that starts a host by hand outside its session (session 0 is the
// services') may not create the host's guard there: the host ends with 1 and says why on
// standard error, where the account sees it (the log may be out of its reach).
TEST_F(HostProcessTest, AnOrdinaryAccountsHostOutsideItsSessionSaysWhyItEnds) {
  constexpr uid_t kUser = 65534;
  win32::testing::ProgramRun run =
      win32::testing::RunProgram(GARROW_PATH, kAppArgs, {.uid = kUser, .gid = kUser});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("in session 0"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("wts logon USER"), std::string::npos) << run.err;
}

TEST_F(HostProcessTest, ExitOnStartEndsTheHostWithoutLoadingPlugins) {
  Register(7, {u"a", u"A", u"", 3});
  SetHostDword(7, u"ExitOnStart", 1);
  EXPECT_EQ(RunGarrow(kAppArgs), 0);
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hoster::Run: Exiting because detected ExitOnStart option"));
  EXPECT_FALSE(LogContains(u"Hoster_7", "Found"));
  // Any other value is ignored.
  SetHostDword(7, u"ExitOnStart", 2);
  pid_t pid = StartHost();
  EXPECT_EQ(StopHost(pid), 0);
}

TEST_F(HostProcessTest, FamilyAndLogNameFollowTheOptions) {
  SetHostDword(100, u"ExitOnStart", 1);
  SetHostDword(-3, u"ExitOnStart", 1);
  EXPECT_EQ(RunGarrow({"-app", "-pointappfamily:100"}), 0);
  EXPECT_EQ(RunGarrow({"-app", "-pointappfamily:abc"}), 0);
  EXPECT_EQ(CountInLog(u"Hoster", "Exiting because detected ExitOnStart option"), 2u);
  EXPECT_EQ(RunGarrow({"-app", "-PointAppFamily:-3", "-HOSTERID:1"}), 0);
  EXPECT_TRUE(LogContains(u"Hoster_-3", "Exiting because detected ExitOnStart option"));
}

TEST_F(HostProcessTest, UnmatchedQuoteExitsWithOneAndLogsToHoster) {
  EXPECT_EQ(RunGarrow({"-app", "-hostForkedPlugin:\"x"}), 1);
  EXPECT_TRUE(LogContains(
      u"Hoster", "wWinMain: Cmd line parsing failed. Cmd line: -app -hostForkedPlugin:\"x"));
}

TEST_F(HostProcessTest, WithoutModeTheServiceDispatcherFailsWithTwo) {
  EXPECT_EQ(RunGarrow({"app"}), 2);
  EXPECT_TRUE(LogContains(
      u"Hoster", "HosterService::RunService: StartServiceCtrlDispatcher failed, error: 1063"));
}

TEST_F(HostProcessTest, MissingMessagingLibraryIsAFailure) {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  registry.DeleteValue(std::u16string(u"Software\\Norvane\\TOLM\\Delay Loading\\7"),
                       std::u16string(u"Bexlo.dll"));
  EXPECT_EQ(RunGarrow(kAppArgs), 1);
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hoster::LoadIPC: Failed to delay load 'Bexlo.dll': 1"));
}

TEST_F(HostProcessTest, UnknownMessagesAnswerNotHandled) {
  pid_t pid = StartHost();
  EXPECT_EQ(Send(kChannel, 0, {}), 999);
  EXPECT_EQ(Send(kChannel, 8, {}), 999);
  EXPECT_EQ(Send(kChannel, 1, std::vector<uint8_t>(16, 0)), 999);  // not a forked child
  EXPECT_EQ(Send(kChannel, 7, {}), 999);
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  EXPECT_NE(log.find("Hoster::IpcCallback: Message 0 not handled"), std::string::npos);
  EXPECT_NE(log.find("Hoster::IpcCallback: Message 8 not handled"), std::string::npos);
  EXPECT_NE(log.find("Hoster::OnIPCSystemEvent: Ignored"), std::string::npos);
  EXPECT_NE(log.find("Hoster::OnIPCUnprotectHoster: Ignored"), std::string::npos);
}

TEST_F(HostProcessTest, MalformedNamePayloadsAreBadRequests) {
  pid_t pid = StartHost();
  std::vector<uint8_t> oddLength = NamePayload(u"AB");
  oddLength[0] = 3;
  oddLength.pop_back();
  std::vector<uint8_t> sizeMismatch = NamePayload(u"AB");
  sizeMismatch.push_back(0);
  std::vector<uint8_t> over1024 = NamePayload(std::u16string(513, u'x'));
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
  } cases[] = {{"empty", {}},
               {"zero length", NamePayload(u"")},
               {"size not n + 4", sizeMismatch},
               {"over 1024 bytes", over1024},
               {"three bytes", {0, 0, 0}}};
  for (const Case& c : cases) {
    EXPECT_EQ(Send(kChannel, 2, c.payload), 1) << c.what;  // start
    EXPECT_EQ(Send(kChannel, 3, c.payload), 1) << c.what;  // stop
    EXPECT_EQ(Send(kChannel, 6, c.payload), 1) << c.what;  // restart
    EXPECT_EQ(Send(kChannel, 4, c.payload), 0) << c.what;  // query
  }
  // An odd length names the whole characters it holds: 'A' is not registered.
  EXPECT_EQ(Send(kChannel, 4, oddLength), 1);
  EXPECT_EQ(StopHost(pid), 0);
}

TEST_F(HostProcessTest, RequestsForPluginsOfOtherHostsAndUnknownNames) {
  Register(7, {u"o", u"Other", u"", 9});
  pid_t pid = StartHost();
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Other")), 1);
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Nobody")), 1);
  EXPECT_EQ(Send(kChannel, 2, NamePayload(u"Other")), 1);
  EXPECT_EQ(Send(kChannel, 3, NamePayload(u"Nobody")), 2);
  EXPECT_EQ(Send(kChannel, 6, NamePayload(u"Nobody")), 2);
  EXPECT_EQ(StopHost(pid), 0);
  EXPECT_TRUE(LogContains(u"Hoster_7",
                          "Hoster::OnIPCStartPlugin: Could not find plugin '7\\Other' config"));
}

TEST_F(HostProcessTest, RegistrationsWithRelativeLibraryNamesAreRefused) {
  Register(7, {u"r", u"Relative", u"TestPlugin.dll", 3});
  pid_t pid = StartHost();
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Relative")), 2);  // registered, not loaded
  EXPECT_EQ(Send(kChannel, 2, NamePayload(u"Relative")), 1);
  EXPECT_EQ(StopHost(pid), 0);
  EXPECT_TRUE(LogContains(
      u"Hoster_7",
      "Hoster::AddPlugin: [7\\Relative] Refused: DLL 'TestPlugin.dll' is not a full path"));
}

TEST_F(HostProcessTest, DisabledPluginIsNotLoadedButCanBeStarted) {
  Register(7, {u"d", u"Sleeper", u"", 3, {{u"Disabled", 1}}, {{u"LogComponent", u"Sleeper"}}});
  pid_t pid = StartHost();
  EXPECT_TRUE(WaitForLog(u"Hoster_7", "Found 0 plugins (familyId=7) [#3 / 0x0]"));
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Sleeper")), 2);
  EXPECT_EQ(Send(kChannel, 3, NamePayload(u"Sleeper")), 0);  // registered, not loaded
  EXPECT_EQ(Send(kChannel, 2, NamePayload(u"Sleeper")), 0);  // added and started
  EXPECT_EQ(WaitForQuery(kChannel, u"Sleeper", 4), 4);
  EXPECT_EQ(Send(kChannel, 2, NamePayload(u"sleeper")), 2);  // already started
  EXPECT_EQ(StopHost(pid), 0);
}

// A sender that is neither an administrator nor the host's own user.
TOLM_TEST_CHILD(UnprivilegedSender) {
  int start = HostTest::Send(args.at(0), 2, HostTest::NamePayload(u"Sleeper"));
  int stop = HostTest::Send(args.at(0), 3, HostTest::NamePayload(u"Sleeper"));
  int restart = HostTest::Send(args.at(0), 6, HostTest::NamePayload(u"Sleeper"));
  int hoster = HostTest::Send(args.at(0), 5, {});
  int query = HostTest::Send(args.at(0), 4, HostTest::NamePayload(u"Sleeper"));
  return start == 1 && stop == 1 && restart == 1 && hoster == 999 && query == 4 ? 0 : 10;
}

TEST_F(HostProcessTest, RefusedSenderGetsNoChange) {
  Register(7, {u"s", u"Sleeper", u"", 3, {}, {{u"LogComponent", u"Sleeper"}}});
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kChannel, u"Sleeper", 4), 4);
  pid_t child =
      win32::testing::SpawnChild("UnprivilegedSender", {kChannel}, {.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child, 10000), 0);
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Sleeper")), 4);
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  EXPECT_NE(log.find("Hoster::OnIPCStartPlugin: Reject start plugin 'Sleeper' due to permissions"),
            std::string::npos);
  EXPECT_NE(log.find("Hoster::OnIPCStopPlugin: Reject stop plugin 'Sleeper' due to permissions"),
            std::string::npos);
  EXPECT_NE(log.find("Hoster::OnIPCRestartPlugin: Reject stop plugin 'Sleeper' due to permissions"),
            std::string::npos);
  EXPECT_NE(log.find("Hoster::OnIPCStopHoster: Reject stop hoster due to permissions"),
            std::string::npos);
}

TEST_F(HostProcessTest, CommandModeReturnsTheOutcome) {
  Register(
      7, {u"s", u"Sleeper", u"", 3, {{u"StartupDelay", 4294968}}, {{u"LogComponent", u"Sleeper"}}});
  Register(8, {u"x", u"Elsewhere", u"", 3});
  Register(7, {u"b",
               u"Broken",
               u"",
               3,
               {{u"StartupDelay", 4294968}, {u"InitializeFails", 1}},
               {{u"LogComponent", u"Broken"}}});
  // No host runs: start and stop fail, and say so.
  for (const char* command : {"-start:Sleeper", "-stop:Sleeper"}) {
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(GARROW_PATH, {"-pointappfamily:7", command}, {});
    EXPECT_EQ(run.exitCode, 1) << command;
    EXPECT_NE(run.err.find(std::string(command) + " failed: its host is not running"),
              std::string::npos)
        << run.err;
  }
  pid_t pid = StartHost();
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Sleeper")), 2);  // waits for a manual start
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-start:Sleeper"}), 0);
  EXPECT_EQ(WaitForQuery(kChannel, u"Sleeper", 4), 4);
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-start:Sleeper"}), 0);    // already running
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-start:Elsewhere"}), 1);  // other family
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-start:Nobody"}), 1);
  // A plug-in that fails at once is a failed start, though the host took the request.
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-start:Broken"}), 1);
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-restart:Sleeper"}), 0);
  EXPECT_EQ(WaitForQuery(kChannel, u"Sleeper", 4), 4);
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-stop:Sleeper", "-start:Sleeper"}), 0);  // start first
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Sleeper")), 4);
  // The per-user host of session 2 does not run: the command asks the host of session 0.
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-restart:Sleeper", "-session:2"}), 0);
  EXPECT_EQ(WaitForQuery(kChannel, u"Sleeper", 4), 4);
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-stop:Sleeper", "-session:0"}), 0);
  EXPECT_EQ(WaitForQuery(kChannel, u"Sleeper", 2), 2);
  EXPECT_EQ(StopHost(pid), 0);
}

TEST_F(HostProcessTest, CommandReportsAStopThatOutlastsTheDefaultSendTimeOut) {
  // The stop takes 7 s, longer than the messaging library's default wait (5 s) and well within
  // the plug-in's hang time-out (125 s): the host completes it, so the command succeeds.
  Register(7, {u"s", u"Slow", u"", 3, {{u"StopDelayMs", 7000}}, {{u"LogComponent", u"Slow"}}});
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kChannel, u"Slow", 4), 4);
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-stop:Slow"}, 30000), 0);
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Slow")), 2);
  EXPECT_TRUE(LogContains(u"Hoster_7", "Plugin::ThreadFunction: [7\\Slow] Stopped in "));
  EXPECT_EQ(Send(kChannel, 2, NamePayload(u"Slow")), 0);
  ASSERT_EQ(WaitForQuery(kChannel, u"Slow", 4), 4);
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-restart:Slow"}, 30000), 0);
  EXPECT_EQ(WaitForQuery(kChannel, u"Slow", 4), 4);
  EXPECT_EQ(CountInLog(u"Slow", "TestPlugin: Main returns"), 2u);
  EXPECT_EQ(Send(kChannel, 5, {}), 0);
  EXPECT_EQ(WaitGarrow(pid, 30000), 0);
}

TEST_F(HostProcessTest, PluginThatSendsToItsOwnStoppingHostNeverDeadlocksIt) {
  // The plug-in's stop asks the host's channel while the host's handler waits for that stop: the
  // send gives up after the messaging library's default time-out, the stop completes, and the
  // command that asked for it succeeds.
  Register(7, {u"c",
               u"Caller",
               u"",
               3,
               {},
               {{u"LogComponent", u"Caller"}, {u"SendToOwnHostOnStop", u"TOLMHoster_7_3_0"}}});
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kChannel, u"Caller", 4), 4);
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-stop:Caller"}, 30000), 0);
  EXPECT_TRUE(LogContains(u"Caller", "TestPlugin: Sent to own host: 4")) << ReadLog(u"Caller");
  EXPECT_EQ(Send(kChannel, 4, NamePayload(u"Caller")), 2);
  EXPECT_EQ(StopHost(pid), 0);
}

// A sender under the same account as the host, not an administrator.
TOLM_TEST_CHILD(SameUserStopsHoster) { return HostTest::Send(args.at(0), 5, {}) == 0 ? 0 : 10; }

TEST_F(HostProcessTest, StopHosterFromTheSameUserIsForForkedChildrenOnly) {
  constexpr uid_t kUser = 65534;
  // An ordinary account's hosts run in the session it is logged on to; session 0 is the services'.
  const std::string channel = "TOLMHoster_7_3_1";
  const std::vector<std::string> session = {"TOLM_SESSION_ID=1"};
  const win32::testing::ChildOptions user{.uid = kUser, .gid = kUser, .extraEnv = session};
  Register(7, {u"s", u"Sleeper", u"", 3});
  pid_t app = StartGarrow(kAppArgs, kUser, session);
  ASSERT_TRUE(WaitForChannel(channel, 30000, BEXLO_SCOPE_USER_SESSION));
  pid_t child = win32::testing::SpawnChild("SameUserStopsHoster", {channel}, user);
  EXPECT_EQ(win32::testing::WaitChild(child, 10000), 10);                 // refused: 999
  EXPECT_EQ(Send(channel, 5, {}, nullptr, BEXLO_SCOPE_USER_SESSION), 0);  // an administrator may
  EXPECT_EQ(WaitGarrow(app), 0);

  std::string forked = channel + "_Sleeper";
  pid_t fork = StartGarrow(
      {"-app", "-pointappfamily:7", "-hosterid:3", "-hostForkedPlugin:Sleeper"}, kUser, session);
  ASSERT_TRUE(WaitForChannel(forked, 30000, BEXLO_SCOPE_USER_SESSION));
  child = win32::testing::SpawnChild("SameUserStopsHoster", {forked}, user);
  EXPECT_EQ(win32::testing::WaitChild(child, 10000), 0);
  EXPECT_EQ(WaitGarrow(fork), 0);
}

TEST_F(HostProcessTest, ForkedChildWhoseChannelNameDoesNotFitFails) {
  std::u16string longName(250, u'L');
  Register(7, {u"l", longName, u"", 3});
  EXPECT_EQ(RunGarrow({"-app", "-pointappfamily:7", "-hosterid:3",
                       "-hostForkedPlugin:" + std::string(250, 'L')}),
            1);
  EXPECT_TRUE(LogContains(u"Hoster_7", "failed to create IPC server channel ''. ErrorCode=123"));
  // A forked child for a plug-in that is not registered fails as well.
  EXPECT_EQ(RunGarrow({"-app", "-pointappfamily:7", "-hostForkedPlugin:Nobody"}), 1);
  EXPECT_TRUE(LogContains(u"Hoster_7",
                          "HosterFork::LoadPlugins: Failed to find plugin config: '7\\Nobody'"));
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hoster::Run: Failed to load plugins"));
}

TEST_F(HostProcessTest, HostSettingsChooseDelaysForkingAndCrashHooks) {
  CreateHostSubkey(7, u"JustInstalled");
  SetHostDword(7, u"ForkControl", 1);
  Register(7, {u"s", u"Sleeper", u"", 3, {{u"StartupDelay", 30}}, {{u"LogComponent", u"Sleeper"}}});
  pid_t pid = StartHost();
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  EXPECT_NE(log.find("PluginManager::Configure: Skipping delays in plugin startups"),
            std::string::npos);
  EXPECT_NE(log.find("Hoster::Configure: Restarts: 0 / 2 - FORKING"), std::string::npos);
  EXPECT_EQ(log.find("Hooking crash"), std::string::npos);
  // The plug-in runs in a child host of its own.
  EXPECT_EQ(log.find("Forked plugins are not available"), std::string::npos);

  SetHostDword(7, u"ForkControl", 2);
  SetHostDword(7, u"DisableCrashHandling", 1);
  pid = StartHost();
  EXPECT_EQ(StopHost(pid), 0);
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hoster::InitializeCrashDumping: Crash handling disabled"));
}

}  // namespace
}  // namespace host_test
