// Forked plug-ins: the parent's plug-in object starting a real child Garrow for one plug-in,
// watching it, forwarding events and stopping it; and the child host's side of the channel.
#include "forked_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "bexlo/bexlo.h"
#include "bexlo_imports.h"
#include "control_channel.h"
#include "host_fixture.h"
#include "norv/logging/log.h"
#include "norv/process.h"
#include "norv/string.h"
#include "picked_kill.h"
#include "plugin_config.h"
#include "plugin_manager.h"

namespace host_test {
namespace {

using garrow::PluginAsProcess;
using garrow::StartResult;
using garrow::ThreadStatus;
using garrow::UnloadResult;
using Clock = std::chrono::steady_clock;

const std::string kParentChannel = "TOLMHoster_7_3_0";
const std::string kChildChannel = "TOLMHoster_7_3_0_Sleeper";
const std::vector<std::string> kChildArgs = {"-app", "-pointappfamily:7", "-hosterid:3",
                                             "-hostForkedPlugin:Sleeper"};

// The test stands in for the parent host: its callbacks record the reports of the plug-in object
// and hand them back to it as the manager would.
std::mutex gLock;
std::vector<int> gReports;
PluginAsProcess* gPlugin = nullptr;

void RecordStatus(const char* identity, int running) {
  {
    std::lock_guard<std::mutex> guard(gLock);
    gReports.push_back(running);
  }
  if (gPlugin != nullptr) gPlugin->StatusChange(NorvString::AnsiToWide(identity), running != 0);
}
int NotStarted(const char*) { return 0; }
void NoPath(const char*, char* buffer, int size) {
  if (size > 0) buffer[0] = '\0';
}
int NotShuttingDown() { return 0; }
const HosterCallbacks kCallbacks{20, &RecordStatus, &NotStarted, &NoPath, &NotShuttingDown};

std::vector<int> Reports() {
  std::lock_guard<std::mutex> guard(gLock);
  return gReports;
}

using win32::testing::ReadProcFile;

// Whether the process is a child host of this machine still alive (an ended child has no
// command line left).
bool IsForkedChild(pid_t pid, const std::string& root) {
  const std::string name = "/proc/" + std::to_string(pid);
  std::string cmdline = ReadProcFile(name + "/cmdline");
  if (cmdline.find("-hostForkedPlugin:") == std::string::npos) return false;
  std::string environment = ReadProcFile(name + "/environ");
  return environment.find(std::string("TOLM_ROOT=") + root + '\0') != std::string::npos;
}

std::vector<pid_t> ForkedChildren(const std::string& root) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (IsForkedChild(static_cast<pid_t>(std::stoi(pid)), root))
      children.push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  ::closedir(proc);
  return children;
}

// Kills the child hosts of this machine, each as it is found: a number kept from a scan may name
// another test's process by the time it is used.
void KillForkedChildren(const std::string& root) {
  win32::testing::KillProcessesWhere([&](pid_t pid) { return IsForkedChild(pid, root); });
}

// -1 when the processes cannot be looked at.
int LiveForkedChildren(const std::string& root) {
  if (::access("/proc/self", F_OK) != 0) return -1;
  return static_cast<int>(ForkedChildren(root).size());
}

class ForkedPluginTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    DelayLoadErrorInfo error{};
    ASSERT_EQ(garrow::bexlo::LoadMessagingLibrary(7, &error), 0) << error.library;
    PluginAsProcess::SetChildExecutableForTesting(WindowsPath(GARROW_PATH));
    std::lock_guard<std::mutex> guard(gLock);
    gReports.clear();
  }
  void TearDown() override {
    if (plugin_) (void)plugin_->StopAndUnload(false);
    // A child that a failed test left behind (not a child of this process) ends with the test.
    KillForkedChildren(root().string());
    gPlugin = nullptr;
    plugin_.reset();
    PluginAsProcess::SetStopGraceForTesting(0);
    PluginAsProcess::SetChildExecutableForTesting(u"");
    NorvTolmLog_Close();
    HostTest::TearDown();
  }

  // In both views: the child hosts read the 32-bit one, this process the 64-bit one.
  void RegisterSleeper(std::map<std::u16string, uint32_t> dwords = {}) {
    Registration sleeper{u"s", u"Sleeper",        u"",
                         3,    std::move(dwords), {{u"LogComponent", u"Sleeper"}}};
    Register(7, sleeper);
    Register(7, sleeper, true);
  }

  // The object in this process, standing for the parent host (whose log is "Parent").
  PluginAsProcess& StartForked() {
    NorvTolmLog_OpenW(u"TOLM", u"Parent", NORV_TOLM_LOG_INFO, 0);
    garrow::PluginConfig config = garrow::PluginConfig::LoadByName(7, u"Sleeper", false);
    EXPECT_TRUE(config.valid);
    plugin_ = std::make_shared<PluginAsProcess>(&garrow::PluginManager::GetInstance(), &kCallbacks,
                                                config, 0);
    gPlugin = plugin_.get();
    EXPECT_EQ(plugin_->Start(true), StartResult::kThreadStarted);
    return *plugin_;
  }

  bool WaitStarted(int timeoutMs = 8000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (plugin_->GetStatus() == ThreadStatus::kStarted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Stops and unloads the plug-in; the seconds it took.
  double StopAndUnload() {
    auto begin = Clock::now();
    EXPECT_EQ(plugin_->StopAndUnload(false), UnloadResult::kUnloaded);
    return std::chrono::duration<double>(Clock::now() - begin).count();
  }

  std::shared_ptr<PluginAsProcess> plugin_;
};

TEST_F(ForkedPluginTest, ChildArgumentsNameFamilyHostIdAndQuotedPluginName) {
  std::optional<std::u16string> arguments =
      PluginAsProcess::FormatChildArguments(100, 3, u"Sample");
  ASSERT_TRUE(arguments);
  EXPECT_EQ(*arguments, u"-app -PointAppFamily:100 -HosterID:3 -hostForkedPlugin:\"Sample\"");
  char16_t* line =
      NorvProcess::BuildCommandLine(u"C:\\Program Files\\Garrow.exe", arguments->c_str());
  EXPECT_EQ(std::u16string(line),
            u"\"C:\\Program Files\\Garrow.exe\" -app -PointAppFamily:100 -HosterID:3 "
            u"-hostForkedPlugin:\"Sample\"");
  delete[] line;
  EXPECT_TRUE(PluginAsProcess::FormatChildArguments(-3, 4294967295u, std::u16string(180, u'n')));
  EXPECT_FALSE(PluginAsProcess::FormatChildArguments(100, 3, std::u16string(200, u'n')));
}

TEST_F(ForkedPluginTest, ChildRunsThePluginGetsEachEventAsOneMessageAndStops) {
  RegisterSleeper();
  PluginAsProcess& plugin = StartForked();
  ASSERT_TRUE(WaitStarted()) << ReadLog(u"Parent") << ReadLog(u"Hoster_7");
  EXPECT_EQ(Reports(), std::vector<int>{1});
  EXPECT_TRUE(LogContains(u"Parent",
                          "PluginAsProcess::PluginMain: [7\\Sleeper] Process has reached 'running' "
                          "state"));
  EXPECT_EQ(Send(kChildChannel, 4, NamePayload(u"Sleeper")), 4);
  EXPECT_EQ(LiveForkedChildren(root().string()), 1);

  plugin.DispatchSystemEvent(13, 18, 7);
  EXPECT_TRUE(WaitForLog(u"Sleeper", "TestPlugin: PowerEvent 18 7 ends"));
  plugin.DispatchSystemEvent(14, 5, 2);
  EXPECT_TRUE(WaitForLog(u"Sleeper", "TestPlugin: SessionChange 5 2"));
  // A power-setting change carries its record along, and the child's plug-in reads it whole
  // through the event's data word.
  std::vector<uint8_t> record(16, 0xAB);
  record.insert(record.end(), {4, 0, 0, 0, 1, 2, 3, 4});
  plugin.DispatchSystemEvent(13, 0x8013, reinterpret_cast<uintptr_t>(record.data()));
  EXPECT_TRUE(WaitForLog(u"Sleeper", "TestPlugin: PowerEvent 32787"));
  EXPECT_TRUE(LogContains(u"Sleeper",
                          "TestPlugin: PowerSetting abababababababababababababababab 4 01020304"))
      << ReadLog(u"Sleeper");
  EXPECT_EQ(CountInLog(u"Sleeper", "TestPlugin: PowerEvent 18 7 begins"), 1u);
  EXPECT_EQ(CountInLog(u"Sleeper", "TestPlugin: SessionChange"), 1u);

  // Well below the 30 s grace, with room for a loaded machine.
  EXPECT_LT(StopAndUnload(), 20.0);
  EXPECT_EQ(Reports(), (std::vector<int>{1, 0}));
  EXPECT_TRUE(LogContains(u"Sleeper", "TestPlugin: Main returns"));
  EXPECT_FALSE(LogContains(u"Parent", "terminating"));
  EXPECT_EQ(LiveForkedChildren(root().string()), 0);
  // Unloading frees no library and leaves nothing to run: the child is not started again.
  EXPECT_EQ(plugin.GetStatus(), ThreadStatus::kNoThread);
  EXPECT_EQ(CountInLog(u"Sleeper", "TestPlugin: Initialize"), 1u);
}

TEST_F(ForkedPluginTest, ChildThatIgnoresTheStopIsTerminatedAfterTheGrace) {
  PluginAsProcess::SetStopGraceForTesting(1500);
  RegisterSleeper({{u"StopHangs", 1}});
  StartForked();
  ASSERT_TRUE(WaitStarted()) << ReadLog(u"Parent");
  double seconds = StopAndUnload();
  EXPECT_GE(seconds, 1.4);
  EXPECT_LT(seconds, 20.0);  // the grace set here, not the 30 s default
  EXPECT_TRUE(LogContains(u"Sleeper", "TestPlugin: Stop"));
  EXPECT_TRUE(LogContains(u"Parent",
                          "PluginAsProcess::PluginMain: [7\\Sleeper] Process did not exit in 30s, "
                          "terminating"));
  EXPECT_EQ(Reports(), (std::vector<int>{1, 0}));
  EXPECT_EQ(LiveForkedChildren(root().string()), 0);
}

TEST_F(ForkedPluginTest, StopBeforeTheChildRunsStillStopsItCleanly) {
  PluginAsProcess::SetStopGraceForTesting(30000);
  RegisterSleeper();
  StartForked();
  // The child exists but has not been asked yet whether its plug-in runs (once a second).
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (LiveForkedChildren(root().string()) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(LiveForkedChildren(root().string()), 1);
  EXPECT_LT(StopAndUnload(), 20.0);  // well below the grace
  EXPECT_FALSE(LogContains(u"Parent", "terminating"));
  EXPECT_EQ(Reports(), std::vector<int>{0});
  EXPECT_EQ(LiveForkedChildren(root().string()), 0);
}

TEST_F(ForkedPluginTest, ChildThatCannotBeStartedFailsTheMainFunction) {
  PluginAsProcess::SetChildExecutableForTesting(WindowsPath((root() / "no-such-host").string()));
  RegisterSleeper();
  StartForked();
  EXPECT_TRUE(WaitForLog(u"Parent",
                         "PluginAsProcess::PluginMain: [7\\Sleeper] Failed to create "
                         "forked hoster process: 2"));
  EXPECT_TRUE(WaitForLog(u"Parent", "PluginMain << return failed"));
  StopAndUnload();
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ForkedPluginTest, ChildThatEndsByItselfIsReportedStoppedAndNotStartedAgain) {
  RegisterSleeper();
  PluginAsProcess& plugin = StartForked();
  ASSERT_TRUE(WaitStarted());
  // The child goes away behind the parent's back; the parent notices its end.
  ASSERT_EQ(Send(kChildChannel, 5, {}), 0);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (plugin.GetStatus() == ThreadStatus::kStarted && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(plugin.GetStatus(), ThreadStatus::kStarted);
  EXPECT_EQ(Reports(), (std::vector<int>{1, 0}));
  StopAndUnload();
  EXPECT_EQ(CountInLog(u"Sleeper", "TestPlugin: Initialize"), 1u);  // not started again
}

TEST_F(ForkedPluginTest, ChildThatDiesIsStartedAgainWithALogLine) {
  RegisterSleeper();
  PluginAsProcess& plugin = StartForked();
  ASSERT_TRUE(WaitStarted());
  std::vector<pid_t> children = ForkedChildren(root().string());
  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(win32::testing::KillIfPicked(
      children[0], [&](pid_t pid) { return IsForkedChild(pid, root().string()); }));
  EXPECT_TRUE(WaitForLog(u"Parent",
                         "PluginAsProcess::PluginMain: [7\\Sleeper] Process ended unexpectedly "
                         "(exit code"))
      << ReadLog(u"Parent");
  // A new child, which runs the plug-in again and answers on the plug-in's channel.
  EXPECT_TRUE(win32::testing::WaitFor(
      [&] { return CountInLog(u"Sleeper", "TestPlugin: Initialize") == 2u; }, 15000))
      << ReadLog(u"Parent");
  EXPECT_EQ(WaitForQuery(kChildChannel, u"Sleeper", 4, 8000), 4) << ReadLog(u"Parent");
  EXPECT_EQ(plugin.GetStatus(), ThreadStatus::kStarted);
  StopAndUnload();
  EXPECT_EQ(LiveForkedChildren(root().string()), 0);
  EXPECT_EQ(CountInLog(u"Sleeper", "TestPlugin: Initialize"), 2u);
}

TEST_F(ForkedPluginTest, ForkingHostRunsItsPluginInAChildHost) {
  SetHostDword(7, u"ForkControl", 1);
  RegisterSleeper();
  pid_t parent = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"});
  ASSERT_TRUE(WaitForChannel(kParentChannel));
  EXPECT_EQ(WaitForQuery(kParentChannel, u"Sleeper", 4, 8000), 4) << ReadLog(u"Hoster_7");
  EXPECT_EQ(Send(kChildChannel, 4, NamePayload(u"Sleeper")), 4);
  EXPECT_TRUE(
      LogContains(u"Hoster_7", "HosterFork::LoadPlugins: Running forked plugin: '7\\Sleeper'"));
  EXPECT_EQ(Send(kParentChannel, 5, {}), 0);
  EXPECT_EQ(WaitGarrow(parent), 0);
  EXPECT_TRUE(LogContains(u"Sleeper", "TestPlugin: Main returns"));
  EXPECT_EQ(LiveForkedChildren(root().string()), 0);
}

TEST_F(ForkedPluginTest, ChildEndsWithAParentThatIsKilled) {
  SetHostDword(7, u"ForkControl", 1);
  RegisterSleeper();
  for (int round = 0; round < 2; ++round) {
    pid_t parent = StartGarrow({"-app", "-pointappfamily:7", "-hosterid:3"});
    ASSERT_TRUE(WaitForChannel(kParentChannel));
    // A child left over from the killed parent would hold the plug-in's channel.
    ASSERT_EQ(WaitForQuery(kParentChannel, u"Sleeper", 4, 8000), 4) << ReadLog(u"Hoster_7");
    ASSERT_EQ(LiveForkedChildren(root().string()), 1);
    ::kill(parent, SIGKILL);
    EXPECT_EQ(WaitGarrow(parent), 128 + SIGKILL);
    EXPECT_TRUE(win32::testing::WaitFor([&] { return LiveForkedChildren(root().string()) == 0; }))
        << "a forked child outlived its parent";
  }
}

TEST_F(ForkedPluginTest, ChildWhoseParentIsGoneDoesNotRun) {
  RegisterSleeper();
  // The child starts as an orphan: its parent (an intermediate process) ends at once, and the
  // child waits until it has been handed to the system's reaper before it runs the host.
  std::string reaperFile = (root() / "reaper").string();
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t original = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < 5000 && ::getppid() == original; ++i) ::usleep(1000);
      std::ofstream(reaperFile) << ::getppid();
      std::vector<std::string> args = kChildArgs;
      std::vector<char*> argv{const_cast<char*>(GARROW_PATH)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(GARROW_PATH, argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  EXPECT_EQ(WaitGarrow(middle), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    std::ifstream in(reaperFile);
    pid_t reaper = 0;
    return static_cast<bool>(in >> reaper);
  }));
  std::ifstream in(reaperFile);
  pid_t reaper = 0;
  in >> reaper;
  // Under a reaper of its own (a subreaper) an orphan cannot tell that its parent has gone.
  if (reaper != 1) GTEST_SKIP() << "orphans go to " << reaper << " here, not to the system";
  EXPECT_TRUE(WaitForLog(u"Hoster_7", "HosterFork::LoadPlugins: The parent host has ended"));
  EXPECT_TRUE(WaitForLog(u"Hoster_7", "Hoster::Run: Failed to load plugins"));
  EXPECT_FALSE(LogContains(u"Sleeper", "TestPlugin: Initialize"));
}

std::vector<uint8_t> EventPayload(uint32_t control, uint32_t type, uint32_t data,
                                  const std::vector<uint8_t>& bytes, int64_t lengthField = -1) {
  std::vector<uint8_t> payload;
  auto put = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(control);
  put(type);
  put(data);
  put(lengthField >= 0 ? static_cast<uint32_t>(lengthField) : static_cast<uint32_t>(bytes.size()));
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return payload;
}

// A sender under another account than the child host's, not an administrator.
TOLM_TEST_CHILD(SendsSystemEvent) {
  return HostTest::Send(args.at(0), 1, EventPayload(13, 18, 9, {}));
}

TEST_F(ForkedPluginTest, ChildHostRefusesMalformedEventsAndForeignSenders) {
  RegisterSleeper();
  pid_t child = StartGarrow(kChildArgs);
  ASSERT_TRUE(WaitForChannel(kChildChannel));
  ASSERT_EQ(WaitForQuery(kChildChannel, u"Sleeper", 4), 4);

  std::vector<uint8_t> shortRecord(16, 0);
  shortRecord.insert(shortRecord.end(), {9, 0, 0, 0});  // names 9 bytes, carries none
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"15 bytes", std::vector<uint8_t>(15, 0)},
      {"length field 10241", EventPayload(13, 18, 0, std::vector<uint8_t>(10241, 0))},
      {"length field beyond the payload", EventPayload(13, 18, 0, {1, 2}, 3)},
      {"short power-setting record", EventPayload(13, 0x8013, 0, shortRecord)},
      {"power-setting change without record", EventPayload(13, 0x8013, 0, {})},
  };
  for (const Case& c : cases) EXPECT_EQ(Send(kChildChannel, 1, c.payload), 999) << c.what;
  EXPECT_FALSE(LogContains(u"Sleeper", "TestPlugin: PowerEvent"));

  // Another account may not send events; the host's own account and administrators may.
  pid_t sender =
      win32::testing::SpawnChild("SendsSystemEvent", {kChildChannel}, {.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(sender, 10000), 999 & 0xFF);
  EXPECT_TRUE(WaitForLog(u"Hoster_7",
                         "HosterFork::OnIPCSystemEvent: Reject system event due to "
                         "permissions"));
  EXPECT_EQ(Send(kChildChannel, 1, EventPayload(13, 18, 9, {})), 0);
  EXPECT_TRUE(WaitForLog(u"Sleeper", "TestPlugin: PowerEvent 18 9 ends"));
  EXPECT_EQ(CountInLog(u"Sleeper", "TestPlugin: PowerEvent"), 2u);  // begins and ends, once
  EXPECT_EQ(Send(kChildChannel, 5, {}), 0);
  EXPECT_EQ(WaitGarrow(child), 0);
}

TEST_F(ForkedPluginTest, ChildHostAcceptsEventsFromItsOwnAccount) {
  constexpr uid_t kUser = 65534;
  // An ordinary account's hosts run in the session it is logged on to; session 0 is the services'.
  const std::string channel = "TOLMHoster_7_3_1_Sleeper";
  RegisterSleeper();
  pid_t child = StartGarrow(kChildArgs, kUser, {"TOLM_SESSION_ID=1"});
  ASSERT_TRUE(WaitForChannel(channel, 30000, BEXLO_SCOPE_USER_SESSION));
  ASSERT_EQ(WaitForQuery(channel, u"Sleeper", 4, 5000, BEXLO_SCOPE_USER_SESSION), 4);
  pid_t sender =
      win32::testing::SpawnChild("SendsSystemEvent", {channel},
                                 {.uid = kUser, .gid = kUser, .extraEnv = {"TOLM_SESSION_ID=1"}});
  // 0: accepted and handed to the plug-in (the host cannot write its log as this account here).
  EXPECT_EQ(win32::testing::WaitChild(sender, 10000), 0);
  EXPECT_EQ(Send(channel, 5, {}, nullptr, BEXLO_SCOPE_USER_SESSION), 0);
  EXPECT_EQ(WaitGarrow(child), 0);
}

TEST_F(ForkedPluginTest, UnregisteredChildPluginExitsWithOne) {
  EXPECT_EQ(RunGarrow({"-app", "-pointappfamily:7", "-hosterid:3", "-hostForkedPlugin:Nobody"}), 1);
  EXPECT_TRUE(LogContains(u"Hoster_7",
                          "HosterFork::LoadPlugins: Failed to find plugin config: '7\\Nobody'"));
}

}  // namespace
}  // namespace host_test
