// Test plug-ins loaded into a real Garrow process: the start-up delay, the restart loop, system
// events, stop and unload, the hang watchdog, dependencies, a failing entry and the callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host_fixture.h"
#include "win32/path.h"

namespace host_test {
namespace {

using Clock = std::chrono::steady_clock;

// Each test writes registrations, starts a host process, drives it with numbered requests over its
// named channel, and then judges it by its replies, exit code and log files. Requests used here
// are 1 for a system event, 2 start, 3 unload, 4 query, 5 stop the host and 6 restart a plug-in. A
// query answers 2 for a plug-in that is not running, 3 while it is starting and 4 once it has
// started. Registrations must be in place before the host starts, and the channel must exist
// before the first request.
const std::string kRunChannel = "TOLMHoster_7_3_0";
// Family 7 and host id 3 must agree with the registrations: the Plugin helper below registers for
// host 3, and the tests register under family 7.
const std::vector<std::string> kRunAppArgs = {"-app", "-pointappfamily:7", "-hosterid:3"};

// Packs four 32-bit words, low byte first, into 16 bytes; the last word is zero. Control 13, for
// example, becomes the bytes 13, 0, 0, 0.
std::vector<uint8_t> EventPayload(uint32_t control, uint32_t type, uint32_t data) {
  std::vector<uint8_t> payload;
  for (uint32_t word : {control, type, data, 0u})
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(word >> (8 * i)));
  return payload;
}

class PluginRunTest : public HostTest {
 protected:
  // Returns once the channel is up, so a test can send at once. If it never appears, the host's
  // log is printed with the failure.
  pid_t StartHost() {
    pid_t pid = StartGarrow(kRunAppArgs);
    EXPECT_TRUE(WaitForChannel(kRunChannel)) << ReadLog(u"Hoster_7");
    return pid;
  }
  // The forked child host of family 7, host id 3 for one plug-in, and its channel.
  pid_t StartForked(const std::string& name, std::string* channel) {
    *channel = kRunChannel + "_" + name;
    pid_t pid =
        StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3", "-hostForkedPlugin:" + name});
    EXPECT_TRUE(WaitForChannel(*channel)) << ReadLog(u"Hoster_7");
    return pid;
  }
  // Asks the host to stop and returns its exit code, which is 0 for an orderly stop. The process
  // is also reaped here, so a test must not wait for it again.
  int StopHost(pid_t pid, const std::string& channel = kRunChannel) {
    EXPECT_EQ(Send(channel, 5, {}), 0);
    return WaitGarrow(pid);
  }
  // The name serves as both registry subkey and plug-in name. The log component decides which file
  // the plug-in's own lines go to, apart from the host's log.
  static Registration Plugin(const std::u16string& name, const std::u16string& log,
                             std::map<std::u16string, uint32_t> dwords = {}) {
    return {name, name, u"", 3, std::move(dwords), {{u"LogComponent", log}}};
  }
};

TEST_F(PluginRunTest, PluginStartsAfterItsDelay) {
  Register(7, Plugin(u"Late", u"Late", {{u"StartupDelay", 1}}));
  auto begin = Clock::now();
  pid_t pid = StartHost();
  EXPECT_EQ(WaitForQuery(kRunChannel, u"Late", 3), 3);  // thread in its delay: starting
  EXPECT_FALSE(LogContains(u"Late", "Initialize"));
  ASSERT_EQ(WaitForQuery(kRunChannel, u"Late", 4, 5000), 4);
  // The clock was read before the host started, so the measured time includes the whole delay and
  // start-up cost can only lengthen it.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1000));
  EXPECT_TRUE(LogContains(u"Late", "TestPlugin: Initialize 7\\Late"));
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  EXPECT_NE(log.find("Plugin::StatusChange: [7\\Late] Started in "), std::string::npos);
  EXPECT_NE(log.find("Plugin::Stop: [7\\Late] signal stop done"), std::string::npos);
  EXPECT_NE(log.find("Plugin::ThreadFunction: [7\\Late] Stopped in "), std::string::npos);
  EXPECT_TRUE(LogContains(u"Late", "TestPlugin: Main returns"));
}

TEST_F(PluginRunTest, RestartRequestsRunMainAgainWithoutReloading) {
  Register(7, Plugin(u"Again", u"Again", {{u"RestartCount", 3}}));
  pid_t pid = StartHost();
  // Three restart requests mean four runs of Main, so the fourth entry marks the end of the
  // restart loop.
  ASSERT_TRUE(WaitForLog(u"Again", "TestPlugin: Main 4"));
  ASSERT_EQ(WaitForQuery(kRunChannel, u"Again", 4), 4);
  // No call is left counted after the restarts: the unload goes through.
  EXPECT_EQ(Send(kRunChannel, 3, NamePayload(u"Again")), 0);
  EXPECT_TRUE(LogContains(u"Again", "TestPlugin: Destroyed"));
  EXPECT_EQ(StopHost(pid), 0);
  EXPECT_EQ(CountInLog(u"Hoster_7", "[7\\Again] PluginMain >> Entering"), 4u);
  EXPECT_EQ(CountInLog(u"Hoster_7", "[7\\Again] PluginMain << return request restart"), 3u);
  // One library load and one initialisation against four entries show that a restart requested by
  // Main stays inside the loaded plug-in.
  EXPECT_EQ(CountInLog(u"Hoster_7", "PluginDirect::InitializeImpl: [7\\Again] DLL '"), 1u);
  EXPECT_EQ(CountInLog(u"Hoster_7", "[7\\Again] Initialized"), 1u);
}

TEST_F(PluginRunTest, ResumeReachesAFullTableThroughPowerEventAndResume) {
  Register(7, {u"Raw", u"Raw", RawPluginPath(), 3, {}, {{u"LogComponent", u"Raw"}}});
  Register(7, Plugin(u"Based", u"Based"));
  std::string rawChannel, basedChannel;
  pid_t raw = StartForked("Raw", &rawChannel);
  pid_t based = StartForked("Based", &basedChannel);
  ASSERT_EQ(WaitForQuery(rawChannel, u"Raw", 4), 4);
  ASSERT_EQ(WaitForQuery(basedChannel, u"Based", 4), 4);
  EXPECT_TRUE(LogContains(u"Raw", "RawPlugin: Entry 7\\Raw size 36 callbacks 20"));
  // One event with control 13 and type 18 reaches the raw plug-in twice, as Resume and as
  // PowerEvent, because its table fills both entries. Control 14 arrives as SessionChange with its
  // type and data.
  EXPECT_EQ(Send(rawChannel, 1, EventPayload(13, 18, 0)), 0);
  EXPECT_EQ(Send(rawChannel, 1, EventPayload(14, 5, 3)), 0);
  EXPECT_EQ(Send(basedChannel, 1, EventPayload(13, 18, 0)), 0);
  // One byte short of the 16-byte event, so the host refuses it with 999 and the plug-in sees no
  // second power event.
  EXPECT_EQ(Send(basedChannel, 1, std::vector<uint8_t>(15, 0)), 999);
  ASSERT_TRUE(WaitForLog(u"Raw", "RawPlugin: Resume"));
  EXPECT_TRUE(WaitForLog(u"Raw", "RawPlugin: PowerEvent 18 0"));
  EXPECT_TRUE(WaitForLog(u"Raw", "RawPlugin: SessionChange 5 3"));
  ASSERT_TRUE(WaitForLog(u"Based", "TestPlugin: PowerEvent 18 0 ends"));
  // Unloading calls the table's Uninitialize; the forked child ends with its plug-in.
  EXPECT_EQ(Send(rawChannel, 3, NamePayload(u"Raw")), 0);
  EXPECT_EQ(WaitGarrow(raw), 0);
  EXPECT_EQ(StopHost(based, basedChannel), 0);
  // The plug-in base fills no Resume for a 36-byte table: the resume came once, as a power event.
  EXPECT_EQ(CountInLog(u"Based", "TestPlugin: PowerEvent 18 0 begins"), 1u);
  EXPECT_TRUE(LogContains(u"Raw", "RawPlugin: Uninitialize"));
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hoster::RunPlugins: Plugins stopped [#3 / 0x0 (forked)]"));
}

TEST_F(PluginRunTest, StopAndUnloadWaitForTheCallInProgress) {
  Register(7, Plugin(u"Busy", u"Busy", {{u"PowerEventSleepMs", 1500}}));
  std::string channel;
  pid_t pid = StartForked("Busy", &channel);
  ASSERT_EQ(WaitForQuery(channel, u"Busy", 4), 4);
  EXPECT_EQ(Send(channel, 1, EventPayload(13, 7, 0)), 0);
  // The unload may be sent only after the handler has begun its 1500 ms sleep; sent earlier, it
  // could finish before there was a call to wait for.
  ASSERT_TRUE(WaitForLog(u"Busy", "TestPlugin: PowerEvent 7 0 begins"));
  EXPECT_EQ(Send(channel, 3, NamePayload(u"Busy")), 0);
  // The log is read straight after the reply, without polling, because the unload request is
  // answered only when the unload is done.
  std::string log = ReadLog(u"Busy");
  size_t ends = log.find("TestPlugin: PowerEvent 7 0 ends");
  size_t destroyed = log.find("TestPlugin: Destroyed");
  ASSERT_NE(ends, std::string::npos);
  ASSERT_NE(destroyed, std::string::npos);
  // The object must outlive the call running in it: destroying it first would pull the code and
  // data from under the handler.
  EXPECT_LT(ends, destroyed);
  EXPECT_EQ(WaitGarrow(pid), 0);  // a forked child ends with its plug-in
  EXPECT_TRUE(LogContains(u"Hoster_7", "PluginDirect::UninitializeImpl: [7\\Busy] DLL '"));
}

TEST_F(PluginRunTest, StuckStopLeavesADumpAndExitsWithTwo) {
  Register(7, Plugin(u"Stuck", u"Stuck", {{u"StopHangs", 1}}));
  SetHostDword(7, u"ProcessHangTimeout", 1);
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kRunChannel, u"Stuck", 4), 4);
  // The request is sent directly because this exit needs its own 40 s limit and ends with code 2.
  // The reply is still 0: it accepts the stop and does not wait for it to finish.
  EXPECT_EQ(Send(kRunChannel, 5, {}), 0);
  EXPECT_EQ(WaitGarrow(pid, 40000), 2);
  EXPECT_TRUE(LogContains(u"Stuck", "TestPlugin: Stop"));
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hang detected (1s) [#3 / 0x0]")) << ReadLog(u"Hoster_7");
  EXPECT_TRUE(LogContains(u"Hoster_7",
                          "CrashHandler::RegisterCrashHooks: Dump path: "
                          "'C:\\ProgramData\\Norvane\\CrashDumps\\Garrow32_7_3.dmp'"));
  // The log shows the Windows form of the path; the file check needs the matching path on the real
  // file system.
  auto dump = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\CrashDumps\\Garrow32_7_3.dmp");
  ASSERT_TRUE(dump);
  EXPECT_TRUE(std::filesystem::exists(*dump)) << ReadLog(u"Hoster_7");
}

TEST_F(PluginRunTest, StopDuringTheDelayEndsAsStoppedWhilePreparing) {
  Register(7, Plugin(u"Slow", u"Slow", {{u"StartupDelay", 30}}));
  pid_t pid = StartHost();
  EXPECT_EQ(WaitForQuery(kRunChannel, u"Slow", 3), 3);
  auto begin = Clock::now();
  EXPECT_EQ(StopHost(pid), 0);
  // The bound lies well below the 30 s delay, so passing it shows that a stop request wakes the
  // waiting thread.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));  // not the 30 s delay
  EXPECT_TRUE(
      LogContains(u"Hoster_7", "Plugin::ThreadFunction: [7\\Slow] Stopped while preparing"));
  // The library is loaded only after the delay, so a plug-in stopped during it leaves no DLL line
  // and no log of its own.
  EXPECT_FALSE(LogContains(u"Hoster_7", "[7\\Slow] DLL"));
  EXPECT_EQ(ReadLog(u"Slow"), "");
}

TEST_F(PluginRunTest, DelayThatNeverEndsWaitsForAStartRequest) {
  Register(7, Plugin(u"Manual", u"Manual", {{u"StartupDelay", 0xFFFFFFFF}}));
  pid_t pid = StartHost();
  EXPECT_TRUE(WaitForLog(u"Hoster_7", "PluginManager::Run: [7\\Manual] Requires manual start"));
  // A delay of 0xFFFFFFFF means no automatic start, so the query still gives 2 until the start
  // request, which skips the delay.
  EXPECT_EQ(Send(kRunChannel, 4, NamePayload(u"Manual")), 2);
  EXPECT_EQ(Send(kRunChannel, 2, NamePayload(u"Manual")), 0);
  EXPECT_EQ(WaitForQuery(kRunChannel, u"Manual", 4), 4);
  EXPECT_EQ(StopHost(pid), 0);
  EXPECT_TRUE(LogContains(u"Hoster_7", "Plugin::Prepare: [7\\Manual] Delay skipped"));
}

TEST_F(PluginRunTest, DependencyIsReleasedWhenItsPluginReportsStarted) {
  Registration waiter = Plugin(u"B", u"PluginB");
  waiter.dependOnModules = {u"7\\A"};
  // The waiting plug-in is registered first and has no delay, while A starts a second later, so B
  // really has to wait.
  Register(7, waiter);
  Register(7, Plugin(u"A", u"PluginA", {{u"StartupDelay", 1}}));
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kRunChannel, u"B", 4, 5000), 4);
  // No polling is needed for A: B is released only by A reporting started, so A must already be in
  // state 4.
  EXPECT_EQ(Send(kRunChannel, 4, NamePayload(u"A")), 4);
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  size_t waiting =
      log.find("Plugin::WaitForDependencies: [7\\B] Waiting for 1 dependencies [7\\A]");
  size_t released = log.find("Plugin::StatusChange: [7\\B] All dependencies satisfied");
  ASSERT_NE(waiting, std::string::npos);
  ASSERT_NE(released, std::string::npos);
  EXPECT_LT(waiting, released);
  EXPECT_LT(log.find("[7\\A] Started in"), log.find("[7\\B] Started in"));
}

TEST_F(PluginRunTest, EntryFailureUnloadsTheLibraryAndLogsTheResult) {
  Register(
      7, {u"Bad", u"Bad", RawPluginPath(), 3, {{u"EntryResult", 3}}, {{u"LogComponent", u"Bad"}}});
  pid_t pid = StartHost();
  ASSERT_TRUE(WaitForLog(u"Hoster_7", "[7\\Bad] Stopped while preparing"));
  // A failed entry ends this plug-in alone; the host keeps answering and later exits with 0.
  EXPECT_EQ(WaitForQuery(kRunChannel, u"Bad", 2), 2);
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  size_t failed =
      log.find("PluginDirect::InitializeModule: [7\\Bad] TOLMPluginInitialize failed: 3");
  size_t unloaded = log.find("PluginDirect::UninitializeImpl: [7\\Bad] DLL '");
  ASSERT_NE(failed, std::string::npos);
  ASSERT_NE(unloaded, std::string::npos);
  // The entry's result is logged before the library is released, so a failed start leaves no
  // library loaded.
  EXPECT_LT(failed, unloaded);
  EXPECT_TRUE(LogContains(u"Bad", "RawPlugin: Entry 7\\Bad size 36"));
}

TEST_F(PluginRunTest, TableWithoutStopIsRefused) {
  Register(7, {u"NoStop",
               u"NoStop",
               RawPluginPath(),
               3,
               {{u"LeaveStopEmpty", 1}},
               {{u"LogComponent", u"NoStop"}}});
  pid_t pid = StartHost();
  ASSERT_TRUE(WaitForLog(u"Hoster_7", "[7\\NoStop] Stopped while preparing"));
  EXPECT_EQ(StopHost(pid), 0);
  EXPECT_TRUE(LogContains(u"Hoster_7", "[7\\NoStop] TOLMPluginInitialize left Main or Stop empty"));
  // The entry itself succeeded here and only the table was refused, so Uninitialize is still
  // called to let the plug-in release what it set up.
  EXPECT_TRUE(LogContains(u"NoStop", "RawPlugin: Uninitialize"));
}

TEST_F(PluginRunTest, CallbacksAnswerForThisHostOnly) {
  Register(7, {u"Raw",
               u"Raw",
               RawPluginPath(),
               3,
               {},
               {{u"LogComponent", u"Raw"}, {u"OtherPlugin", u"7\\Other"}}});
  Register(7, Plugin(u"Other", u"Other"));
  // Plugin() registered Other for host 3; moving it to host 9 keeps this host from running it, so
  // IsPluginStarted answers 0 for it.
  SetPluginDword(7, u"Other", u"HosterID", 9);
  pid_t pid = StartHost();
  // Stopping only after this line appears ensures the callbacks were asked while the host was
  // running, which is why IsShuttingDown is expected to be 0.
  ASSERT_TRUE(WaitForLog(u"Raw", "IsShuttingDown="));
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Raw");
  // A buffer as long as the path has no room for its end: it stays empty; size 0 leaves it alone.
  EXPECT_NE(log.find("RawPlugin: ExactBuffer '' ZeroBuffer 'xxx'"), std::string::npos);
  EXPECT_NE(log.find("RawPlugin: IsPluginStarted(7\\Other)=0"), std::string::npos);
  EXPECT_NE(log.find("RawPlugin: IsPluginStarted(self)=1 IsShuttingDown=0"), std::string::npos);
}

TEST_F(PluginRunTest, TwoPluginsOfOneHostLogToTheirOwnFiles) {
  // Two libraries, each with the logging library built in, so each with a logger of its own.
  Register(7, Plugin(u"A", u"PluginA"));
  Registration second = Plugin(u"B", u"PluginB");
  // The second library file matters: two plug-ins from the same file would share one loaded image
  // and with it one logger.
  second.dllName = WindowsPath(HOST_TEST_PLUGIN_B_PATH);
  Register(7, second);
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kRunChannel, u"A", 4), 4);
  ASSERT_EQ(WaitForQuery(kRunChannel, u"B", 4), 4);
  EXPECT_EQ(StopHost(pid), 0);
  std::string a = ReadLog(u"PluginA");
  std::string b = ReadLog(u"PluginB");
  EXPECT_NE(a.find("TestPlugin: Initialize 7\\A"), std::string::npos);
  // The absence checks matter as much as the finds: a shared logger would put both plug-ins' lines
  // into one file.
  EXPECT_EQ(a.find("7\\B"), std::string::npos);
  EXPECT_NE(b.find("TestPlugin: Initialize 7\\B"), std::string::npos);
  EXPECT_EQ(b.find("7\\A"), std::string::npos);
  EXPECT_EQ(ReadLog(u"Hoster_7").find("TestPlugin:"), std::string::npos);
}

TEST_F(PluginRunTest, RestartRequestLoadsThePluginAgain) {
  Register(7, Plugin(u"Again", u"Again"));
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kRunChannel, u"Again", 4), 4);
  EXPECT_EQ(Send(kRunChannel, 6, NamePayload(u"Again")), 0);
  ASSERT_EQ(WaitForQuery(kRunChannel, u"Again", 4), 4);
  EXPECT_EQ(StopHost(pid), 0);
  // Unlike a restart requested by Main, request 6 destroys the instance and initialises a new one:
  // two initialisations, one destruction. The second instance logs no destruction when the host
  // stops.
  EXPECT_EQ(CountInLog(u"Hoster_7", "[7\\Again] Initialized"), 2u);
  EXPECT_EQ(CountInLog(u"Again", "TestPlugin: Destroyed"), 1u);
}

TEST_F(PluginRunTest, FailedInitialisationNeverStartsAndIsNotStopped) {
  Register(7, Plugin(u"Broken", u"Broken", {{u"InitializeFails", 1}}));
  pid_t pid = StartHost();
  ASSERT_TRUE(
      WaitForLog(u"Hoster_7", "Plugin::ThreadFunction: [7\\Broken] PluginMain << return failed"));
  EXPECT_EQ(WaitForQuery(kRunChannel, u"Broken", 2), 2);
  EXPECT_EQ(StopHost(pid), 0);
  // A failed initialisation is final: PluginMain is entered once and not retried. As the plug-in
  // never reached the started state, the host's stop does not call its Stop.
  EXPECT_EQ(CountInLog(u"Hoster_7", "[7\\Broken] PluginMain >> Entering"), 1u);
  EXPECT_FALSE(LogContains(u"Hoster_7", "[7\\Broken] Started in"));
  EXPECT_FALSE(LogContains(u"Broken", "TestPlugin: Stop"));
}

TEST_F(PluginRunTest, IsolatedStopReturnsOnlyOnceTheThreadHasEnded) {
  // Stopped in reverse registration order: Last first, then First.
  Register(7, Plugin(u"First", u"First"));
  // The 500 ms exit delay keeps this thread alive after its stop signal. Without the isolated
  // stop, First would be signalled during that time and the order checked below would be reversed.
  Register(7, Plugin(u"Last", u"Last", {{u"IsolatedStop", 1}, {u"MainExitDelayMs", 500}}));
  pid_t pid = StartHost();
  ASSERT_EQ(WaitForQuery(kRunChannel, u"First", 4), 4);
  ASSERT_EQ(WaitForQuery(kRunChannel, u"Last", 4), 4);
  EXPECT_EQ(StopHost(pid), 0);
  std::string log = ReadLog(u"Hoster_7");
  size_t isolated = log.find("Plugin::Stop: [7\\Last] requires isolated stop");
  size_t lastEnded = log.find("Plugin::ThreadFunction: [7\\Last] Stopped in");
  size_t firstSignalled = log.find("Plugin::Stop: [7\\First] signal stop");
  ASSERT_NE(isolated, std::string::npos);
  ASSERT_NE(lastEnded, std::string::npos);
  ASSERT_NE(firstSignalled, std::string::npos);
  EXPECT_LT(lastEnded, firstSignalled);
}

}  // namespace
}  // namespace host_test
