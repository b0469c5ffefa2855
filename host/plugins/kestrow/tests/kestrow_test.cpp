// Kestrow in the service host under a real service manager: per-user hosts of family 8, host id 1
// for the sessions of the `wts` tool, started as the session's user, restarted after an unclean
// exit, left alone after a clean one, started for logons, stopped at logoff and at stop, started
// with its framework for a logon that comes while the session's host of the logoff still ends;
// many sessions at once and more sessions than one wait can watch. Most tests use the plug-in's
// test build, whose waits its registration shortens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "host_fixture.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "picked_kill.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/userenv.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace host_test {
namespace {

using win32::testing::WaitFor;
using Clock = std::chrono::steady_clock;

TOLM_TEST_CHILD(KestrowServiceManager) { return win32::scm::RunManager(); }

constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 65533;  // a second ordinary account
const std::u16string kService = u"hosterservice";
// The service host: family 7, host id 3; the per-user hosts: family 8, host id 1.
constexpr char kServiceChannel[] = "TOLMHoster_7_3_0";

std::string UserChannel(DWORD session) { return "TOLMHoster_8_1_" + std::to_string(session); }

bool UserHostRunning(DWORD session) {
  return BexloIsServerRunning(UserChannel(session).c_str(), BEXLO_SCOPE_USER_SESSION) != 0;
}

std::string ReadProcFile(pid_t pid, const char* name) {
  return win32::testing::ReadProcFile("/proc/" + std::to_string(pid) + "/" + name);
}

bool HasEntry(const std::string& block, const std::string& entry) {
  std::string wrapped = std::string(1, '\0') + block;
  return wrapped.find(std::string(1, '\0') + entry + '\0') != std::string::npos;
}

class KestrowTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(win32::userenv::SeedAccount(kUser), static_cast<DWORD>(ERROR_SUCCESS));
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    std::u16string family = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\8";
    ASSERT_TRUE(registry.CreateKey(family));
    ASSERT_TRUE(
        registry.WriteString(family, std::u16string(u"HosterPath"), WindowsPath(GARROW_PATH)));
  }

  void TearDown() override {
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 60000), 0);
    }
    // Nothing of this machine outlives the test, whatever it left behind.
    win32::testing::KillProcessesWhere([&](pid_t pid) { return IsMachineProcess(pid); });
    HostTest::TearDown();
  }

  // Kestrow (the test build unless realDeliverable) in the service host, with its registration's
  // values.
  void RegisterKestrow(std::map<std::u16string, uint32_t> values, bool realDeliverable = false) {
    values.emplace(u"TargetPointAppFamily", 8);
    values.emplace(u"TargetHosterID", 1);
    Register(7, {u"k",
                 u"Kestrow",
                 WindowsPath(realDeliverable ? KESTROW_PATH : KESTROW_FOR_TESTING_PATH),
                 3,
                 values,
                 {}});
  }

  // Shorter waits of the test build.
  static std::map<std::u16string, uint32_t> ShortWaits() {
    return {{u"UncleanRestartPauseMsForTesting", 1500},
            {u"LogonPauseMsForTesting", 200},
            {u"StopWaitMsForTesting", 30000}};
  }

  void RegisterService() {
    std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + kService;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto setText = [&](const char16_t* value, DWORD type, const std::u16string& text) {
      RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * 2));
    };
    auto setDword = [&](const char16_t* value, DWORD v) {
      RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    };
    setText(u"ImagePath", REG_EXPAND_SZ,
            u"\"" + WindowsPath(GARROW_PATH) + u"\" -pointappfamily:7 -hosterid:3");
    setDword(u"Type", SERVICE_WIN32_OWN_PROCESS);
    setDword(u"Start", SERVICE_DEMAND_START);
    setText(u"ObjectName", REG_SZ, u"LocalSystem");
    RegCloseKey(key);
  }

  // The service manager and the service host with Kestrow running in it.
  void StartService() {
    RegisterService();
    manager_ = win32::testing::SpawnChild("KestrowServiceManager");
    ASSERT_GT(manager_, 0);
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, kService.c_str(), SERVICE_ALL_ACCESS);
    ASSERT_TRUE(service != nullptr && StartServiceW(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_EQ(WaitForQuery(kServiceChannel, u"Kestrow", 4, 30000), 4) << ReadLog(u"Hoster_7");
  }

  static void StopService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, kService.c_str(), SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(WaitFor(
        [&] {
          return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
        },
        60000));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }

  // The `wts` tool, as a person runs it; its exit code.
  static int Wts(const std::vector<std::string>& args) {
    // Everything the child needs is made before the fork: it only redirects and executes.
    std::string program = WTS_TOOL_PATH;
    std::vector<std::string> copy = args;
    std::vector<char*> argv{program.data()};
    for (std::string& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 1);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    return win32::testing::WaitChild(pid, 30000);
  }

  static void Logon(DWORD session) {
    DWORD assigned = 0;
    ASSERT_EQ(win32::wts::Logon(kUser, session, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
  }

  // Whether the process is one of this machine (its TOLM_ROOT).
  bool IsMachineProcess(pid_t pid) const {
    return HasEntry(ReadProcFile(pid, "environ"), "TOLM_ROOT=" + root().string());
  }

  // Every process of this machine other than this one.
  std::vector<pid_t> MachineProcesses() const {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (pid != ::getpid() && IsMachineProcess(pid)) pids.push_back(pid);
    }
    return pids;
  }

  // The per-user hosts of family 8 running in the session.
  std::vector<pid_t> UserHosts(DWORD session) const {
    std::vector<pid_t> hosts;
    for (pid_t pid : MachineProcesses()) {
      std::string arguments = ReadProcFile(pid, "cmdline");
      if (arguments.find("-pointappfamily:8") == std::string::npos) continue;
      if (ReadProcFile(pid, "stat").find(") Z") != std::string::npos) continue;  // ended
      if (HasEntry(ReadProcFile(pid, "environ"), "TOLM_SESSION_ID=" + std::to_string(session)))
        hosts.push_back(pid);
    }
    return hosts;
  }

  // Waits until the session's host serves its channel and is not `other`; its pid, or 0.
  pid_t WaitForUserHost(DWORD session, pid_t other = 0, int timeoutMs = 30000) {
    pid_t found = 0;
    WaitFor(
        [&] {
          if (!UserHostRunning(session)) return false;
          std::vector<pid_t> hosts = UserHosts(session);
          found = hosts.size() == 1 && hosts[0] != other ? hosts[0] : 0;
          return found != 0;
        },
        timeoutMs);
    return found;
  }

  static uid_t ProcessUid(pid_t pid) {
    std::string status = ReadProcFile(pid, "status");
    size_t at = status.find("Uid:");
    return at == std::string::npos ? static_cast<uid_t>(-1)
                                   : static_cast<uid_t>(std::stoul(status.substr(at + 4)));
  }

  // Whether the host has announced its top-level windows in the session, from when on the
  // session's logoff reaches it.
  bool WindowsAnnounced(pid_t pid, DWORD session) const {
    std::error_code error;
    return std::filesystem::exists(
        root() / "objects/windows" / std::to_string(session) / std::to_string(pid), error);
  }

  // Whether the framework of the session answers its user's `wendlo list`.
  static bool FrameworkAnswers(DWORD session, uid_t account) {
    return win32::testing::RunProgram(WENDLO_PROGRAM_PATH, {"list"},
                                      {.uid = account,
                                       .gid = account,
                                       .extraEnv = {"TOLM_SESSION_ID=" + std::to_string(session)}})
               .exitCode == 0;
  }

  // Whether the loop has gone through the sessions since the nth logon to the session.
  static bool PassedAfterLogon(DWORD session, int nth) {
    char text[64];
    std::snprintf(text, sizeof text, "Login detected, session: 0x%x",
                  static_cast<unsigned>(session));
    const std::string log = ReadLog(u"Kestrow");
    size_t at = std::string::npos;
    for (int i = 0; i < nth; ++i) {
      at = log.find(text, at == std::string::npos ? 0 : at + 1);
      if (at == std::string::npos) return false;
    }
    return log.find("Kestrow::StartTargetHosters: Done", at) != std::string::npos;
  }

  static bool ProcessEnded(pid_t pid) {
    return ::kill(pid, 0) != 0 || ReadProcFile(pid, "stat").find(") Z") != std::string::npos;
  }

  // A server in session 2 takes the name of the session's host and answers a stop with
  // `answered`: the plug-in logs `expected`, waits for nothing, and serves the next logon.
  void ExpectAStopAnswerNotWaitedFor(uint32_t answered, const std::string& expected) {
    Logon(2);
    pid_t squatter =
        win32::testing::SpawnChild("HostNameSquatter", {UserChannel(2), std::to_string(answered)},
                                   {.uid = kUser, .gid = kUser, .extraEnv = {"TOLM_SESSION_ID=2"}});
    struct KillAtEnd {
      pid_t pid;
      ~KillAtEnd() { win32::testing::EndChild(pid); }
    } killAtEnd{squatter};
    ASSERT_TRUE(WaitForChannel(UserChannel(2), 30000, BEXLO_SCOPE_USER_SESSION));
    RegisterKestrow(ShortWaits());
    StartService();
    ASSERT_TRUE(WaitForLog(u"Kestrow", "Kestrow::StopTargetHosters: " + expected))
        << ReadLog(u"Kestrow");
    // The main loop runs on: a logon is served.
    ASSERT_EQ(Wts({"logon", std::to_string(kUser), "--session", "3"}), 0);
    EXPECT_NE(WaitForUserHost(3), 0) << ReadLog(u"Kestrow");
    EXPECT_FALSE(LogContains(u"Kestrow", "Waiting for 1 hosters to exit"));
  }

  pid_t manager_ = -1;
};

TEST_F(KestrowTest, ALogonOfTheWtsToolGetsTheUsersHostTwoSecondsLaterAndLogoffEndsIt) {
  RegisterKestrow({}, true);
  StartService();
  ASSERT_TRUE(WaitForLog(u"Kestrow", "Kestrow::PluginInitialize: Target familyId: 8, hosterId: 1"))
      << ReadLog(u"Hoster_7");
  // The first pass found no user session.
  ASSERT_TRUE(WaitForLog(u"Kestrow", "Kestrow::StartTargetHosters: No active sessions detected"));

  auto loggedOn = Clock::now();
  ASSERT_EQ(Wts({"logon", std::to_string(kUser), "--session", "2"}), 0);
  pid_t host = WaitForUserHost(2);
  ASSERT_NE(host, 0) << ReadLog(u"Kestrow");
  EXPECT_GE(Clock::now() - loggedOn, std::chrono::milliseconds(2000));
  EXPECT_EQ(ProcessUid(host), kUser);
  std::string log = ReadLog(u"Kestrow");
  EXPECT_NE(log.find("Kestrow::PluginSessionChangeEvent: Login detected, session: 0x2"),
            std::string::npos);
  EXPECT_NE(log.find("Kestrow::StartTargetHosters: Start hoster [#1 / 0x2]: '" +
                     NorvString::WideToUtf8(WindowsPath(GARROW_PATH)) +
                     "' '-app -pointappfamily:8 -hosterid:1'"),
            std::string::npos)
      << log;

  // The session's end ends its host, cleanly.
  ASSERT_EQ(Wts({"logoff", "2"}), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(host); }, 30000));
  EXPECT_TRUE(WaitForLog(u"Kestrow",
                         "Kestrow::PluginSessionChangeEvent: Logout detected, "
                         "session: 0x2"));
  EXPECT_TRUE(WaitForLog(u"Kestrow", "Kestrow::PluginMain: User hoster exit detected"));
  StopService();
  EXPECT_TRUE(LogContains(u"Hoster_7", "[7\\Kestrow]"));
}

TEST_F(KestrowTest, UncleanExitRestartsAfterThePauseAndACleanOneWaitsForTheNextEvent) {
  Logon(2);
  RegisterKestrow(ShortWaits());
  StartService();
  pid_t first = WaitForUserHost(2);
  ASSERT_NE(first, 0) << ReadLog(u"Kestrow");

  ASSERT_TRUE(
      win32::testing::KillIfPicked(first, [&](pid_t pid) { return IsMachineProcess(pid); }));
  auto killed = Clock::now();
  pid_t second = WaitForUserHost(2, first);
  ASSERT_NE(second, 0) << ReadLog(u"Kestrow");
  EXPECT_GE(Clock::now() - killed, std::chrono::milliseconds(1500));
  EXPECT_TRUE(LogContains(u"Kestrow",
                          "Kestrow::PluginMain: User hoster non-clean exit detected, "
                          "code: 1"));

  // A host that is asked to stop ends cleanly and is not started again in the next pass.
  std::vector<uint8_t> response;
  ASSERT_EQ(Send(UserChannel(2), 5, {}, &response, BEXLO_SCOPE_USER_SESSION), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(second); }, 30000));
  EXPECT_TRUE(WaitForLog(u"Kestrow", "Kestrow::PluginMain: User hoster exit detected"));
  EXPECT_FALSE(WaitFor([] { return UserHostRunning(2); }, 3 * 1500));
  EXPECT_EQ(CountInLog(u"Kestrow", "Start hoster [#1 / 0x2]"), 2u);

  // The next logon starts the new session's host and that of the session without one.
  ASSERT_EQ(Wts({"logon", std::to_string(kUser), "--session", "3"}), 0);
  EXPECT_NE(WaitForUserHost(3), 0) << ReadLog(u"Kestrow");
  EXPECT_NE(WaitForUserHost(2, second), 0);
}

TEST_F(KestrowTest, AnInstanceGuardAnotherAccountLeftForAFutureSessionDoesNotStopItsHost) {
  RegisterKestrow(ShortWaits());
  StartService();
  // Before anyone logs on to session 3, another account makes the files of its host's guard.
  const std::string guard = (root() / "objects" / "Session3.NORV_HOSTER_INSTANCE_8_1_3").string();
  auto run = win32::testing::RunProgram(
      "/bin/sh", {"-c", "printf TOLO > '" + guard + "' && : > '" + guard + ".sd'"},
      {.uid = 65533, .gid = 65533});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(Wts({"logon", std::to_string(kUser), "--session", "3"}), 0);
  pid_t host = WaitForUserHost(3);
  ASSERT_NE(host, 0) << ReadLog(u"Kestrow");
  EXPECT_EQ(ProcessUid(host), kUser);
  EXPECT_FALSE(LogContains(u"Kestrow", "User hoster non-clean exit detected"));
}

TEST_F(KestrowTest, EarlierHostsAreStoppedAtStartAndEveryHostAtStop) {
  pid_t earlier =
      StartGarrow({"-app", "-pointappfamily:8", "-hosterid:1"}, kUser, {"TOLM_SESSION_ID=2"});
  ASSERT_TRUE(WaitForChannel(UserChannel(2), 30000, BEXLO_SCOPE_USER_SESSION));
  Logon(3);
  RegisterKestrow(ShortWaits());
  StartService();
  EXPECT_EQ(WaitGarrow(earlier, 30000), 0);
  pid_t host2 = WaitForUserHost(2, earlier);
  pid_t host3 = WaitForUserHost(3);
  ASSERT_NE(host2, 0) << ReadLog(u"Kestrow");
  ASSERT_NE(host3, 0);
  std::string log = ReadLog(u"Kestrow");
  EXPECT_NE(log.find("Kestrow::StopTargetHosters: Stopping hoster [1 / 0x2]"), std::string::npos);
  // The earlier host is waited for, unless it ended between its answer and the look at it.
  const bool waited =
      log.find("Kestrow::StopTargetHosters: Waiting for 1 hosters to exit") != std::string::npos;
  EXPECT_TRUE(waited || log.find("Kestrow::StopTargetHosters: Hoster [1 / 0x2] has already "
                                 "exited") != std::string::npos)
      << log;

  StopService();
  EXPECT_TRUE(ProcessEnded(host2));
  EXPECT_TRUE(ProcessEnded(host3));
  EXPECT_FALSE(UserHostRunning(2));
  EXPECT_FALSE(UserHostRunning(3));
  EXPECT_TRUE(LogContains(u"Kestrow", "Kestrow::StopTargetHosters: Waiting for 2 hosters to exit"));
  EXPECT_GE(CountInLog(u"Kestrow", "Kestrow::StopTargetHosters: Done"), waited ? 2u : 1u);
}

TEST_F(KestrowTest, AHostAlreadyServingItsSessionGetsNoSecondOneAndShutdownDoesNotWait) {
  RegisterKestrow(ShortWaits());
  StartService();
  ASSERT_TRUE(WaitForLog(u"Kestrow", "Kestrow::StartTargetHosters: No active sessions detected"));
  // A host started by hand in session 2, which the plug-in has not heard of.
  pid_t byHand =
      StartGarrow({"-app", "-pointappfamily:8", "-hosterid:1"}, kUser, {"TOLM_SESSION_ID=2"});
  ASSERT_TRUE(WaitForChannel(UserChannel(2), 30000, BEXLO_SCOPE_USER_SESSION));
  ASSERT_EQ(Wts({"logon", std::to_string(kUser), "--session", "3"}), 0);
  ASSERT_NE(WaitForUserHost(3), 0) << ReadLog(u"Kestrow");
  EXPECT_EQ(CountInLog(u"Kestrow", "Start hoster [#1 / 0x2]"), 0u);
  // No host for the services' session.
  EXPECT_FALSE(BexloIsServerRunning("TOLMHoster_8_1_0", BEXLO_SCOPE_MACHINE));

  // The machine shuts down: every host is asked to stop, none is waited for.
  ASSERT_EQ(win32::scm::ShutdownManager(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(win32::testing::WaitChild(manager_, 60000), 0);
  manager_ = -1;
  EXPECT_EQ(WaitGarrow(byHand, 30000), 0);
  std::string log = ReadLog(u"Kestrow");
  EXPECT_NE(log.find("Kestrow::StopTargetHosters: Stopping hoster [1 / 0x2]"), std::string::npos);
  EXPECT_NE(log.find("Kestrow::StopTargetHosters: Stopping hoster [1 / 0x3]"), std::string::npos);
  EXPECT_EQ(log.find("hosters to exit"), std::string::npos) << log;
}

// A server in a user session that takes the name of the session's host and answers a stop with
// the process id given.
TOLM_TEST_CHILD(HostNameSquatter) {
  static uint32_t answer = static_cast<uint32_t>(std::stoul(args.at(1)));
  HANDLE server = nullptr;
  auto reply = [](unsigned, const void*, size_t, HANDLE message, void*) {
    BexloMessageSetResponse(message, &answer, sizeof answer);
    return 0;
  };
  if (BexloRunServer(&server, args.at(0).c_str(), BEXLO_SERVER_HOST, reply, nullptr, 0) != 0)
    return 3;
  for (;;) ::pause();
}

TEST_F(KestrowTest, AStopAnswerNamingAProcessOfAnotherSessionIsNotWaitedFor) {
  // It names this test process, of session 0, which does not end.
  ExpectAStopAnswerNotWaitedFor(static_cast<uint32_t>(::getpid()),
                                "Hoster [1 / 0x2] named process " + std::to_string(::getpid()) +
                                    " outside its session, not waited for");
}

TEST_F(KestrowTest, AStopAnswerNamingAProcessThatHasEndedIsNotWaitedFor) {
  // No process has this number: it is above the largest the kernel gives.
  ExpectAStopAnswerNotWaitedFor(0x7FFFFFF0, "Hoster [1 / 0x2] has already exited");
  EXPECT_FALSE(LogContains(u"Kestrow", "outside its session"));
}

TEST_F(KestrowTest, HostsThatOutlastTheStopWaitAreLeftRunning) {
  Logon(2);
  // The per-user hosts run a plug-in whose stop takes 10 s; the plug-in waits 300 ms for them.
  Register(8, {u"slow", u"Slow", u"", 1, {{u"StopDelayMs", 10000}}, {}});
  auto waits = ShortWaits();
  waits[u"StopWaitMsForTesting"] = 300;
  RegisterKestrow(waits);
  StartService();
  pid_t host = WaitForUserHost(2);
  ASSERT_NE(host, 0) << ReadLog(u"Kestrow");
  ASSERT_EQ(WaitForQuery(UserChannel(2), u"Slow", 4, 30000, BEXLO_SCOPE_USER_SESSION), 4);
  StopService();
  EXPECT_TRUE(LogContains(u"Kestrow",
                          "Kestrow::StopTargetHosters: Not all hosters exited in time, detaching"));
  EXPECT_FALSE(ProcessEnded(host));
  // It was asked to stop and ends by itself.
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(host); }, 30000));
}

TEST_F(KestrowTest, TwentySessionsAtOnceAreAllServed) {
  constexpr DWORD kFirst = 2, kCount = 20;
  for (DWORD session = kFirst; session < kFirst + kCount; ++session) Logon(session);
  RegisterKestrow(ShortWaits());
  StartService();
  std::vector<pid_t> hosts;
  for (DWORD session = kFirst; session < kFirst + kCount; ++session) {
    pid_t host = WaitForUserHost(session, 0, 60000);
    EXPECT_NE(host, 0) << "session " << session;
    EXPECT_EQ(ProcessUid(host), kUser);
    hosts.push_back(host);
  }
  StopService();
  for (pid_t host : hosts) EXPECT_TRUE(ProcessEnded(host));
  EXPECT_TRUE(
      LogContains(u"Kestrow", "Kestrow::StopTargetHosters: Waiting for 20 hosters to exit"));
  EXPECT_FALSE(LogContains(u"Kestrow", "Not all hosters exited in time"));
}

TEST_F(KestrowTest, SessionsBeyondTheWaitLimitAreLoggedAndServedWhenASlotFrees) {
  for (DWORD session : {2u, 3u, 4u}) Logon(session);
  auto waits = ShortWaits();
  waits[u"MaxWatchedHostersForTesting"] = 2;
  RegisterKestrow(waits);
  StartService();
  ASSERT_NE(WaitForUserHost(2), 0) << ReadLog(u"Kestrow");
  ASSERT_NE(WaitForUserHost(3), 0);
  const std::string waiting =
      "Kestrow::StartTargetHosters: 2 hosters watched, the most one wait can watch; session 0x4 "
      "gets its hoster when one of them ends";
  ASSERT_TRUE(WaitForLog(u"Kestrow", waiting)) << ReadLog(u"Kestrow");
  EXPECT_FALSE(UserHostRunning(4));

  // Session 2 ends; its host's clean exit frees the slot for session 4.
  ASSERT_EQ(Wts({"logoff", "2"}), 0);
  EXPECT_NE(WaitForUserHost(4), 0) << ReadLog(u"Kestrow");
  EXPECT_FALSE(UserHostRunning(2));
  EXPECT_EQ(CountInLog(u"Kestrow", waiting), 1u);
}

TEST_F(KestrowTest, ALogonRightAfterALogoffOfItsSessionGetsItsHostAndFrameworkAtOnce) {
  // The per-user hosts run the framework, as on the run command's machine.
  Register(8, {u"WENDLO", u"WENDLO", WindowsPath(WENDLO_PLUGIN_PATH), 1});
  // No pass of the loop but those that events and ending hosts cause: the first recheck is far.
  auto waits = ShortWaits();
  waits[u"FirstRecheckMsForTesting"] = 600000;
  RegisterKestrow(waits);
  StartService();
  ASSERT_EQ(Wts({"logon", std::to_string(kUser), "--session", "2"}), 0);
  pid_t host = WaitForUserHost(2);
  ASSERT_NE(host, 0) << ReadLog(u"Kestrow");
  ASSERT_TRUE(WaitFor([&] { return FrameworkAnswers(2, kUser); }, 60000));

  // Session 2 is logged off and at once on again, while its host of the logoff has not ended yet
  // (it is held still until the loop has served the new logon).
  struct Case {
    const char* name;
    uid_t account;
  };
  int logons = 1;
  for (const Case& next : {Case{"the same account", kUser}, Case{"another account", kOther}}) {
    SCOPED_TRACE(next.name);
    ASSERT_TRUE(WaitFor([&] { return WindowsAnnounced(host, 2); }, 30000));
    ASSERT_EQ(::kill(host, SIGSTOP), 0);
    ASSERT_EQ(Wts({"logoff", "2"}), 0);
    ASSERT_EQ(Wts({"logon", std::to_string(next.account), "--session", "2"}), 0);
    ++logons;
    EXPECT_TRUE(WaitFor([&] { return PassedAfterLogon(2, logons); }, 30000)) << ReadLog(u"Kestrow");
    ASSERT_EQ(::kill(host, SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessEnded(host); }, 30000));
    pid_t nextHost = WaitForUserHost(2, host, 60000);
    ASSERT_NE(nextHost, 0) << ReadLog(u"Kestrow");
    EXPECT_EQ(ProcessUid(nextHost), next.account);
    EXPECT_TRUE(WaitFor([&] { return FrameworkAnswers(2, next.account); }, 60000));
    host = nextHost;
  }
  EXPECT_TRUE(LogContains(u"Kestrow",
                          "Kestrow::PluginMain: User hoster of an earlier logon of session 0x2 "
                          "ended, code: "))
      << ReadLog(u"Kestrow");
}

TEST_F(KestrowTest, MissingTargetHosterIdFailsTheStart) {
  Logon(2);
  Register(7, {u"k", u"Kestrow", WindowsPath(KESTROW_PATH), 3, {{u"TargetPointAppFamily", 8}}, {}});
  RegisterService();
  manager_ = win32::testing::SpawnChild("KestrowServiceManager");
  ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, kService.c_str(), SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service != nullptr && StartServiceW(service, 0, nullptr));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  EXPECT_TRUE(
      WaitForLog(u"Kestrow", "Kestrow::PluginInitialize: Failed to read 'TargetHosterID': 1"));
  EXPECT_EQ(WaitForQuery(kServiceChannel, u"Kestrow", 2, 30000), 2);
  EXPECT_FALSE(LogContains(u"Kestrow", "Start hoster"));
  EXPECT_TRUE(UserHosts(2).empty());
}

}  // namespace
}  // namespace host_test
