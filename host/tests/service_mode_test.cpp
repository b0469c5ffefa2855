// The service host: Garrow registered as a service and started by a real service manager (a child
// of this test), its reported states and accepted controls, its answers to controls, its restart
// counter, and a start by hand outside the manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bexlo/bexlo.h"
#include "host_fixture.h"
#include "norv/win32_registry.h"
#include "win32/identity.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/sddl.h"
#include "win32/service.h"
#include "win32/sync.h"
#include "win32_testing.h"

namespace host_test {
namespace {

TOLM_TEST_CHILD(GarrowServiceManager) { return win32::scm::RunManager(); }
// Sends UnprotectHoster to the service host; the answer as the exit code (1 when it did not come).
TOLM_TEST_CHILD(UnprotectRequest) {
  int result = HostTest::Send("TOLMHoster_7_3_0", 7, {});
  return result >= 0 && result < 1000 ? result % 256 : 1;
}

// Another account takes the service host's instance mutex ("open": anyone may open it; "own": only
// its account) or its control channel first, says so in the file args[1] and holds it until it is
// killed. Exit code 3 when the name cannot be taken.
TOLM_TEST_CHILD(SquatHostNames) {
  const std::string& what = args.at(0);
  if (what == "channel") {
    HANDLE server = nullptr;
    auto answer = [](unsigned, const void*, size_t, HANDLE, void*) { return 0; };
    if (BexloRunServer(&server, "TOLMHoster_7_3_0", BEXLO_SERVER_HOST, answer, nullptr, 0) != 0)
      return 3;
  } else {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::u16string sddl = u"D:P(A;;GA;;;" + win32::identity::SidStringForUid(::getuid()) + u")";
    if (what == "own" && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      attributes.lpSecurityDescriptor = descriptor;
    HANDLE mutex = CreateMutexW(&attributes, FALSE, u"Local\\NORV_HOSTER_INSTANCE_7_3_0");
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 3;
  }
  std::ofstream(args.at(1)) << "held";
  for (;;) ::pause();
}

const std::u16string kService = u"hosterservice";
const std::u16string kRestartKey = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\7\\Restarts";

using win32::testing::WaitFor;

class ServiceModeTest : public HostTest {
 protected:
  void TearDown() override {
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
    }
    HostTest::TearDown();
  }

  // Registers Garrow as the service host of family `family`, host id 3; with recovery, the
  // service manager starts it again 500 ms after every failure, crash or not, as an installation
  // sets it up.
  void RegisterService(int32_t family = 7, bool recovery = false) {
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
    std::string familyText = std::to_string(family);
    std::u16string image = u"\"" + WindowsPath(GARROW_PATH) + u"\" -pointappfamily:" +
                           std::u16string(familyText.begin(), familyText.end()) + u" -hosterid:3";
    setText(u"ImagePath", REG_EXPAND_SZ, image);
    setDword(u"Type", SERVICE_WIN32_OWN_PROCESS);
    setDword(u"Start", SERVICE_DEMAND_START);
    setText(u"ObjectName", REG_SZ, u"LocalSystem");
    if (recovery) {
      std::vector<uint8_t> actions =
          win32::scm::EncodeFailureActions(86400, {{SC_ACTION_RESTART, 500}});
      RegSetValueExW(key, u"FailureActions", 0, REG_BINARY, actions.data(),
                     static_cast<DWORD>(actions.size()));
      setDword(u"FailureActionsOnNonCrashFailures", 1);
    }
    RegCloseKey(key);
  }

  void StartManager() {
    manager_ = win32::testing::SpawnChild("GarrowServiceManager");
    ASSERT_GT(manager_, 0);
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
  }

  static bool StartService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, kService.c_str(), SERVICE_ALL_ACCESS);
    bool started = service != nullptr && StartServiceW(service, 0, nullptr) != FALSE;
    EXPECT_TRUE(started) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return started;
  }

  static BOOL Control(DWORD control, SERVICE_STATUS* status) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, kService.c_str(), SERVICE_ALL_ACCESS);
    BOOL result = ControlService(service, control, status);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
  }

  static SERVICE_STATUS Status() {
    SERVICE_STATUS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, kService.c_str(), SERVICE_QUERY_STATUS);
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
  }

  static bool WaitForState(DWORD state, int timeoutMs = 10000) {
    return WaitFor([&] { return Status().dwCurrentState == state; }, timeoutMs);
  }

  static DWORD ServiceProcessId() {
    SERVICE_STATUS_PROCESS process{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, kService.c_str(), SERVICE_QUERY_STATUS);
    DWORD needed = 0;
    BOOL queried =
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                             sizeof process, &needed);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return queried ? process.dwProcessId : 0;
  }

  static uint32_t RestartCount() {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    uint32_t value = 0xFFFFFFFF;
    registry.ReadDword(kRestartKey, u"Count_3", &value);
    return value;
  }

  static void SetRestartCount(uint32_t value) {
    Win32Registry registry;
    registry.SetViewFlags(KEY_WOW64_32KEY);
    registry.CreateKey(kRestartKey);
    ASSERT_TRUE(registry.WriteDword(kRestartKey, u"Count_3", value));
  }

  pid_t manager_ = -1;
};

TEST_F(ServiceModeTest, ServiceRunsItsPluginsAnswersControlsAndStopsCleanly) {
  Register(7, {u"s", u"Sample", u"", 3, {}, {{u"LogComponent", u"Sample"}}});
  RegisterService();
  // One earlier start did not end cleanly.
  SetRestartCount(1);
  StartManager();
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << ReadLog(u"Hoster_7");
  SERVICE_STATUS status = Status();
  EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(status.dwControlsAccepted, 0xC5u);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  // Running means the plug-ins are loaded and the channel is up.
  EXPECT_EQ(WaitForQuery("TOLMHoster_7_3_0", u"Sample", 4), 4);
  EXPECT_TRUE(LogContains(u"Hoster_7", "HosterService::ServiceMain: Service name: hosterservice"));
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hoster::Configure: Restarts: 1 / 2"));
  EXPECT_EQ(RestartCount(), 2u);

  // Only the service manager stops the service host.
  EXPECT_EQ(Send("TOLMHoster_7_3_0", 5, {}), 999);
  // Unprotecting is for administrators only (999 % 256 is 231).
  EXPECT_EQ(Send("TOLMHoster_7_3_0", 7, {}), 0);
  pid_t user = win32::testing::SpawnChild("UnprotectRequest", {}, {.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(user, 10000), 999 % 256);
  EXPECT_TRUE(WaitForLog(u"Hoster_7",
                         "HosterService::OnIPCUnprotectHoster: Reject unprotecting hoster due to "
                         "permissions"));
  // Controls the host does not handle are answered "not implemented".
  for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE,
                        SERVICE_CONTROL_PRESHUTDOWN, SERVICE_CONTROL_PARAMCHANGE}) {
    EXPECT_EQ(win32::scm::SendControl(kService, control, 0, {}, true), ERROR_CALL_NOT_IMPLEMENTED)
        << control;
  }
  EXPECT_EQ(win32::scm::SendControl(kService, SERVICE_CONTROL_INTERROGATE, 0, {}, false),
            ERROR_SUCCESS);
  // A resume reaches the host as a power event.
  EXPECT_EQ(win32::scm::BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC), ERROR_SUCCESS);
  EXPECT_TRUE(
      WaitForLog(u"Hoster_7", "HosterService::OnServiceSystemEvent: Resume from sleep/hibernate"));
  EXPECT_TRUE(WaitForLog(u"Sample", "TestPlugin: PowerEvent 18 "));
  // A power-setting change reaches the in-process plug-in with its whole record behind the
  // event's data word.
  std::vector<uint8_t> record;
  for (uint8_t i = 0; i < 16; ++i) record.push_back(i);
  record.insert(record.end(), {4, 0, 0, 0, 0xC1, 0xC2, 0xC3, 0xC4});
  EXPECT_EQ(win32::scm::BroadcastPowerEvent(PBT_POWERSETTINGCHANGE, record), ERROR_SUCCESS);
  EXPECT_TRUE(
      WaitForLog(u"Sample", "TestPlugin: PowerSetting 000102030405060708090a0b0c0d0e0f 4 c1c2c3c4"))
      << ReadLog(u"Sample");
  // A logon reaches the plug-ins with the session id of the notification.
  EXPECT_EQ(win32::scm::NotifySessionChange(WTS_SESSION_LOGON, 1), ERROR_SUCCESS);
  EXPECT_TRUE(WaitForLog(u"Sample", "TestPlugin: SessionChange 5 1"));
  EXPECT_EQ(Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED)) << ReadLog(u"Hoster_7");
  status = Status();
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
  EXPECT_TRUE(LogContains(u"Hoster_7", "HosterService::OnServiceStop: "));
  EXPECT_TRUE(WaitForLog(u"Hoster_7", "Hoster::Run: Exit [#3 / 0x0]"));
  // A clean stop resets the counter.
  EXPECT_TRUE(WaitFor([] { return RestartCount() == 0; }));
}

TEST_F(ServiceModeTest, ShutdownStopsTheServiceAndResetsTheRestartCount) {
  Register(7, {u"s", u"Sample", u"", 3});
  RegisterService();
  StartManager();
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << ReadLog(u"Hoster_7");
  EXPECT_EQ(RestartCount(), 1u);
  ASSERT_EQ(win32::scm::ShutdownManager(), ERROR_SUCCESS);
  EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
  manager_ = -1;
  EXPECT_TRUE(WaitForLog(u"Hoster_7", "Hoster::Run: Exit [#3 / 0x0]"));
  EXPECT_TRUE(LogContains(u"Hoster_7", "HosterService::OnServiceStop: "));
  EXPECT_EQ(RestartCount(), 0u);
}

TEST_F(ServiceModeTest, StartsThatCrashInARowAreCountedAndTheThirdForks) {
  Register(7, {u"s", u"Sample", u"", 3});
  RegisterService();
  StartManager();
  for (uint32_t start = 0; start < 3; ++start) {
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << ReadLog(u"Hoster_7");
    std::string line = "Hoster::Configure: Restarts: " + std::to_string(start) + " / 2";
    EXPECT_TRUE(LogContains(u"Hoster_7", line)) << ReadLog(u"Hoster_7");
    if (start == 2) break;
    // The service process dies without a clean end: the counter stays incremented.
    SERVICE_STATUS_PROCESS process{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, kService.c_str(), SERVICE_QUERY_STATUS);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<LPBYTE>(&process), sizeof process, &needed));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_GT(process.dwProcessId, 0u);
    ::kill(static_cast<pid_t>(process.dwProcessId), SIGKILL);
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    EXPECT_EQ(RestartCount(), start + 1);
  }
  // The third start in a row in this boot runs its plug-ins in child hosts.
  EXPECT_TRUE(LogContains(u"Hoster_7", "Hoster::Configure: Restarts: 2 / 2 - FORKING"));
  SERVICE_STATUS status{};
  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP, &status)) << GetLastError();
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED)) << ReadLog(u"Hoster_7");
  EXPECT_TRUE(WaitFor([] { return RestartCount() == 0; }));
}

TEST_F(ServiceModeTest, SlowStopReportsStopPendingWithFreshWaitHints) {
  Register(7, {u"s", u"Slow", u"", 3, {{u"StopDelayMs", 1500}}});
  RegisterService();
  StartManager();
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << ReadLog(u"Hoster_7");
  ASSERT_EQ(WaitForQuery("TOLMHoster_7_3_0", u"Slow", 4), 4);
  SERVICE_STATUS status{};
  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  // While stopping only stop and shutdown are accepted; the stop watchdog reports a wait hint of
  // its slice (15 s) plus one second.
  EXPECT_TRUE(WaitFor([] {
    SERVICE_STATUS s = Status();
    return s.dwCurrentState == SERVICE_STOP_PENDING && s.dwWaitHint == 16000;
  }));
  status = Status();
  EXPECT_EQ(status.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_GT(status.dwCheckPoint, 0u);
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED)) << ReadLog(u"Hoster_7");
  EXPECT_EQ(Status().dwWin32ExitCode, 0u);
}

TEST_F(ServiceModeTest, StartByHandOutsideTheManagerExitsWith2) {
  EXPECT_EQ(RunGarrow({"-pointappfamily:7", "-hosterid:3"}), 2);
  EXPECT_TRUE(LogContains(u"Hoster_7",
                          "HosterService::RunService: StartServiceCtrlDispatcher "
                          "failed, error: 1063"));
}

TEST_F(ServiceModeTest, ExitOnStartReportsRunningThenStopped) {
  Register(7, {u"s", u"Sample", u"", 3});
  SetHostDword(7, u"ExitOnStart", 1);
  RegisterService();
  StartManager();
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING, 3000)) << ReadLog(u"Hoster_7");
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED, 8000)) << ReadLog(u"Hoster_7");
  SERVICE_STATUS status = Status();
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_TRUE(
      LogContains(u"Hoster_7", "HosterService::Run: Exiting because detected ExitOnStart option"));
  EXPECT_FALSE(LogContains(u"Hoster_7", "Hoster::Run: Running"));
}

TEST_F(ServiceModeTest, KilledServiceRunsAgain) {
  Register(7, {u"s", u"Sample", u"", 3});
  RegisterService(7, true);
  StartManager();
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << ReadLog(u"Hoster_7");
  DWORD first = ServiceProcessId();
  ASSERT_GT(first, 0u);
  ::kill(static_cast<pid_t>(first), SIGKILL);
  EXPECT_TRUE(WaitFor(
      [&] {
        DWORD now = ServiceProcessId();
        return now != 0 && now != first && Status().dwCurrentState == SERVICE_RUNNING;
      },
      15000));
  EXPECT_EQ(WaitForQuery("TOLMHoster_7_3_0", u"Sample", 4), 4);
}

// The instance mutex or the control channel of the service host, held by another account before
// the service starts: the service fails loudly (a log line and a service-specific error, which
// the manager's recovery acts on) instead of ending as if all were well, and runs once the name is
// free again. Where the machine keeps other accounts from taking these names at all, the service
// simply runs.
TEST_F(ServiceModeTest, NamesHeldByAnotherAccountFailTheServiceLoudly) {
  struct Case {
    const char* what;
    const char* line;
  } cases[] = {
      {"open",
       "HosterService::Run: The service cannot run while another process holds its "
       "instance mutex [#3 / 0x0]"},
      {"own", "Hoster::Run: Instance mutex is held by another account, access denied [#3 / 0x0]"},
      {"channel", "failed to create IPC server channel 'TOLMHoster_7_3_0'. ErrorCode=183"},
  };
  Register(7, {u"s", u"Sample", u"", 3});
  RegisterService(7, true);
  StartManager();
  // Where the other account says that it holds the name.
  std::filesystem::path drop = root() / "drop";
  std::filesystem::create_directory(drop);
  ::chmod(drop.c_str(), 0777);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string held = (drop / (std::string("held-") + c.what)).string();
    pid_t squatter =
        win32::testing::SpawnChild("SquatHostNames", {c.what, held},
                                   {.uid = 65534, .gid = 65534, .extraEnv = {"TOLM_SESSION_ID=0"}});
    // The squatter ends with the case, whatever the case's outcome.
    std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(
        &squatter, [](pid_t* pid) { win32::testing::EndChild(*pid); });
    int exit = -1;
    ASSERT_TRUE(WaitFor([&] {
      if (std::ifstream(held)) return true;
      int status = 0;
      if (::waitpid(squatter, &status, WNOHANG) == squatter) exit = WEXITSTATUS(status);
      return exit >= 0;
    }));
    bool squatted = exit < 0;
    ASSERT_TRUE(StartService());
    if (squatted) {
      // The machine may hand the service its name all the same (a name another account took in
      // the services' namespace is replaced for an administrator); if it does not, the service
      // must fail loudly. It never ends as if all were well.
      bool failed = false;
      EXPECT_TRUE(WaitFor([&] {
        SERVICE_STATUS status = Status();
        failed = status.dwCurrentState == SERVICE_STOPPED &&
                 status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
                 status.dwServiceSpecificExitCode == 1;
        return failed || status.dwCurrentState == SERVICE_RUNNING;
      })) << ReadLog(u"Hoster_7");
      if (failed) {
        EXPECT_TRUE(WaitForLog(u"Hoster_7", c.line)) << ReadLog(u"Hoster_7");
      }
      ::kill(squatter, SIGKILL);
      EXPECT_EQ(win32::testing::WaitChild(squatter, 10000), 128 + SIGKILL);
      squatter = 0;
    } else {
      squatter = 0;  // already reaped
      EXPECT_EQ(exit, 3);
    }
    // Recovery starts the service again; with the name free it runs.
    EXPECT_TRUE(WaitForState(SERVICE_RUNNING, 20000)) << ReadLog(u"Hoster_7");
    EXPECT_EQ(WaitForQuery("TOLMHoster_7_3_0", u"Sample", 4), 4);
    SERVICE_STATUS status{};
    ASSERT_TRUE(Control(SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED)) << ReadLog(u"Hoster_7");
  }
}

TEST_F(ServiceModeTest, HostFailureIsReportedAsServiceSpecificError) {
  // Family 9 has no messaging library mapped: the control channel cannot run.
  RegisterService(9);
  StartManager();
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED)) << ReadLog(u"Hoster_9");
  SERVICE_STATUS status = Status();
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
}

}  // namespace
}  // namespace host_test
