/*
 * Runs the service manager end to end with real processes: this test executable starts itself
 * again as the manager, as the services and as callers without rights. A test writes registrations
 * to the registry, starts the manager, and then drives it through the service API or win32::scm. A
 * registration's Environment value turns the started executable into the test service, which
 * reports its states to the manager and appends what it sees to a log file. The tests check both
 * sides, the status the manager gives and the lines in that log. Services meant to start
 * automatically are registered before the manager is started.
 */
#include "win32/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/machine.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

using win32::testing::ChildOptions;
using win32::testing::MachineTest;

// --- The test service: a child of this executable that the manager starts ---------------------
// Its behaviour comes from the "Environment" of its registration: TEST_SVC_ACCEPT (controls
// accepted while running), TEST_SVC_MODE (crash: dies once running; slowstart: stays start
// pending until the file <log>.go exists), TEST_SVC_STEPS (start-pending reports it makes after
// that before it reports running), TEST_SVC_EXIT (its exit code). It writes what it sees, one line
// per event, to C:\Windows\Temp\<service>.log.

struct TestService {
  // Guards stopping and serialises writes to the log. It is not recursive, so ServiceLog must not
  // be called while it is held.
  std::mutex mutex;
  std::condition_variable stop;
  // The wait in TestServiceMain tests this flag, so a stop that arrives before the wait begins is
  // not lost.
  bool stopping = false;
  SERVICE_STATUS_HANDLE handle = nullptr;
  // Report overwrites every field but the service type and the service-specific exit code, which
  // keep these first values.
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  std::string logPath;
};
// Global because the control handler is registered with a null context and shares its state with
// TestServiceMain through this object.
TestService testService;

// Opens and closes the file for each line, so the line can be read by the test as soon as this
// returns. Append mode keeps the lines of earlier runs, which is how tests count the restarts of a
// service.
void ServiceLog(const std::string& line) {
  std::lock_guard lock(testService.mutex);
  FILE* f = std::fopen(testService.logPath.c_str(), "ae");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// Base 0 takes decimal and hexadecimal alike: "5" gives 5 and "0x105" gives 261. Text that is no
// number gives 0, not the fallback.
DWORD EnvNumber(const char* name, DWORD fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : static_cast<DWORD>(std::strtoul(text, nullptr, 0));
}

// Leaves the result of SetServiceStatus unread. The handle must have been registered first, so
// TestServiceMain calls this only after that step.
void Report(DWORD state, DWORD accepted, DWORD checkPoint, DWORD waitHint, DWORD exitCode = 0) {
  testService.status.dwCurrentState = state;
  testService.status.dwControlsAccepted = accepted;
  testService.status.dwCheckPoint = checkPoint;
  testService.status.dwWaitHint = waitHint;
  testService.status.dwWin32ExitCode = exitCode;
  SetServiceStatus(testService.handle, &testService.status);
}

// Runs while TestServiceMain is blocked in its wait, hence on another thread. Its return value is
// what the sender of a control gets back, and each event is logged before it returns.
DWORD TestHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      // With the default mask 0xC5 the bit 0x100 is not set, so a forced pre-shutdown control is
      // answered as not implemented and leaves no log line.
      if (control == SERVICE_CONTROL_PRESHUTDOWN &&
          (testService.status.dwControlsAccepted & SERVICE_ACCEPT_PRESHUTDOWN) == 0)
        return ERROR_CALL_NOT_IMPLEMENTED;
      // Logging comes before the lock below because ServiceLog takes the same mutex. Stop pending
      // is reported before the main thread is woken, otherwise it could follow, and undo, that
      // thread's final stopped report.
      ServiceLog("control " + std::to_string(control));
      Report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 1, 30000);
      std::lock_guard lock(testService.mutex);
      testService.stopping = true;
      testService.stop.notify_all();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_SESSIONCHANGE: {
      // A notification without data is logged as session 4294967295, which no test expects.
      auto* n = static_cast<WTSSESSION_NOTIFICATION*>(eventData);
      ServiceLog("session " + std::to_string(eventType) + " " +
                 std::to_string(n ? n->dwSessionId : 0xFFFFFFFF));
      return NO_ERROR;
    }
    case SERVICE_CONTROL_POWEREVENT:
      ServiceLog("power " + std::to_string(eventType) + (eventData ? " data" : " none"));
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Goes through the life of the service: register the handler, report start pending, report
// running, wait for a stop, report stopped. The environment variables only change what happens
// between these steps.
void TestServiceMain(DWORD argc, LPWSTR* argv) {
  std::string line = "start uid " + std::to_string(::getuid()) + " session " +
                     std::to_string(win32::machine::CurrentSessionId()) + " args";
  // The first argument is the service name, followed by those given to StartServiceW, so a start
  // of Beta with "one" is logged as "args Beta one".
  for (DWORD i = 0; i < argc; ++i) line += " " + win32::Utf16ToUtf8(argv[i]);
  testService.handle =
      RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : u"x", TestHandler, nullptr);
  if (testService.handle == nullptr) {
    ServiceLog("register failed");
    return;
  }
  ServiceLog(line);
  // 9 is not a service state, so this report must be refused as invalid data, and a null pointer
  // as an invalid parameter. The log line appears only if both hold, and the event test below
  // counts on it.
  SERVICE_STATUS bad{SERVICE_WIN32_OWN_PROCESS, 9, 0, 0, 0, 0, 0};
  if (!SetServiceStatus(testService.handle, &bad) && GetLastError() == ERROR_INVALID_DATA &&
      !SetServiceStatus(testService.handle, nullptr) && GetLastError() == ERROR_INVALID_PARAMETER)
    ServiceLog("bad status refused");
  // Tests wait for check point 1 to know that the service itself has reported, and not merely that
  // its process was started.
  Report(SERVICE_START_PENDING, 0, 1, 3000);
  const char* mode = std::getenv("TEST_SVC_MODE");
  std::string modeText = mode ? mode : "";
  if (modeText == "slowstart") {
    // Gives up after 3000 waits of 10 ms, about 30 seconds, and then goes on to running even
    // without the file.
    for (int i = 0; i < 3000 && !std::filesystem::exists(testService.logPath + ".go"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Check points go up from 2, so 100 steps end at 101.
  for (DWORD step = 0, steps = EnvNumber("TEST_SVC_STEPS", 0); step < steps; ++step)
    Report(SERVICE_START_PENDING, 0, 2 + step, 3000);
  // The default 0xC5 is stop (0x01), shutdown (0x04), power events (0x40) and session changes
  // (0x80). Pause and pre-shutdown are left out, and tests rely on their being refused.
  Report(SERVICE_RUNNING, EnvNumber("TEST_SVC_ACCEPT", 0xC5), 0, 0);
  ServiceLog("running");
  if (modeText == "crash") {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Ends the process with no stopped report, which the manager records as ERROR_PROCESS_ABORTED
    // and counts as a failure.
    std::abort();
  }
  std::unique_lock lock(testService.mutex);
  testService.stop.wait(lock, [] { return testService.stopping; });
  lock.unlock();
  Report(SERVICE_STOPPED, 0, 0, 0, EnvNumber("TEST_SVC_EXIT", 0));
}

// The log path is set before the dispatcher is called, because TestServiceMain writes to it as
// soon as it runs. The process exits when the dispatcher returns.
TOLM_TEST_CHILD(TestService) {
  const char* name = std::getenv("TOLM_SCM_SERVICE");
  testService.logPath = (win32::machine::DriveFolder('C') / "Windows/Temp" /
                         (std::string(name ? name : "x") + ".log"))
                            .string();
  // The table entry needs a writable string, hence the local copy. The name need not match the
  // registration: the service runs alone in its process and gets its real name as the first
  // argument.
  std::u16string entryName = u"testservice";
  SERVICE_TABLE_ENTRYW table[] = {{entryName.data(), TestServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return 2;
  return 0;
}

// The exit code is the manager's own result: tests expect 0 after an ordered shutdown and 1 when
// another manager already serves the machine.
TOLM_TEST_CHILD(ScmManager) { return win32::scm::RunManager(); }

// Each failed check has its own exit code, so the value the parent prints tells which call did not
// behave as expected.
TOLM_TEST_CHILD(OutsideTheManager) {
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"x"), TestServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table) ||
      GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
    return 1;
  if (RegisterServiceCtrlHandlerExW(u"x", TestHandler, nullptr) != nullptr ||
      GetLastError() != ERROR_SERVICE_NOT_IN_EXE)
    return 2;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  // The handle value is made up and was never returned by a registration, so the report must be
  // refused for the handle, although the status itself is well formed.
  if (SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &status) ||
      GetLastError() != ERROR_INVALID_HANDLE)
    return 3;
  // A forged channel variable does not make a process a service either.
  ::setenv("TOLM_SCM_CHANNEL", "1", 1);
  if (StartServiceCtrlDispatcherW(table) || GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return 4;
  return 0;
}

// Expects a running service Alpha and a caller that is not root. The exit code, 1 to 9, names the
// check that failed. It opens "alpha" in lower case, so it also relies on service names being
// matched without regard to case.
TOLM_TEST_CHILD(NonAdministrator) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager != nullptr || GetLastError() != ERROR_ACCESS_DENIED) return 1;
  manager = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
  if (manager == nullptr) return 2;
  SC_HANDLE service = OpenServiceW(manager, u"alpha", SERVICE_START);
  if (service != nullptr || GetLastError() != ERROR_ACCESS_DENIED) return 3;
  // Query and interrogate are the rights an ordinary account does get, so the same service that
  // could not be opened for starting opens here.
  service = OpenServiceW(manager, u"alpha", SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
  if (service == nullptr) return 4;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status) || status.dwCurrentState != SERVICE_RUNNING) return 5;
  // The manager itself refuses what the handle's rights would not have allowed.
  if (win32::scm::SendControl(u"Alpha", SERVICE_CONTROL_STOP, 0, {}, false) != ERROR_ACCESS_DENIED)
    return 6;
  if (win32::scm::NotifySessionChange(WTS_SESSION_LOGOFF, 1) != ERROR_ACCESS_DENIED) return 7;
  if (win32::scm::ShutdownManager() != ERROR_ACCESS_DENIED) return 8;
  if (!ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) {
    std::fprintf(stderr, "the interrogation failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    return 9;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}

// Asks the manager, one request after another, as an ordinary account whose share of connections
// is small; 0 when every request was answered.
TOLM_TEST_CHILD(RequestsInTurn) {
  // Each pass is a separate request. If answered requests kept their place, the account's share
  // would run out long before 2000 and a later call would report no manager.
  for (int i = 0; i < 2000; ++i)
    if (!win32::scm::IsManagerRunning()) {
      std::fprintf(stderr, "request %d was not answered\n", i + 1);
      return 1;
    }
  return 0;
}

// --- Fixture -------------------------------------------------------------------------------------

struct Registration {
  // Names the registry key and, through the manager, the service's log file.
  std::u16string name;
  DWORD start = SERVICE_DEMAND_START;
  std::vector<std::string> environment;  // beyond TOLM_TEST_CHILD=TestService
  std::u16string objectName;             // empty: LocalSystem
  // The first entry applies to the first failure, the second to the second, and so on; each holds
  // an action and a delay in milliseconds. Two restarts followed by none give three starts in all.
  std::vector<win32::scm::FailureAction> failureActions;
  // The default never lets the count start again, so a test that says nothing works through its
  // list of actions once.
  DWORD resetPeriod = INFINITE;   // seconds without failure after which the count starts again
  bool nonCrashFailures = false;  // a stop with a non-zero exit code counts as a failure too
  std::u16string imagePath;       // empty: this executable
  std::vector<std::u16string> dependOnService;
};

using win32::testing::WaitFor;

class ServiceManagerTest : public MachineTest {
 protected:
  // The manager is ended before the base class tears the machine down, and its exit code is
  // checked in every test that leaves it running. A test that ends the manager itself must set
  // manager_ back to -1.
  void TearDown() override {
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
    }
    MachineTest::TearDown();
  }

  // The path is quoted so that spaces in it do not split the command line. readlink adds no
  // terminator and returns -1 on failure, in which case the path is empty.
  static std::u16string ThisExecutable() {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    return u"\"" + win32::ToWindowsPath(exe) + u"\"";
  }

  // Writes the registration straight to the registry, so it works without a manager and also while
  // one runs. A failed ASSERT leaves only this function, not the calling test.
  void Register(const Registration& r) {
    std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + r.name;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: "LocalSystem" has 11 characters, so 24
    // bytes are written.
    auto setText = [&](const char16_t* value, DWORD type, const std::u16string& text) {
      RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * 2));
    };
    auto setDword = [&](const char16_t* value, DWORD v) {
      RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    };
    setText(u"ImagePath", REG_EXPAND_SZ, r.imagePath.empty() ? ThisExecutable() : r.imagePath);
    setDword(u"Type", SERVICE_WIN32_OWN_PROCESS);
    setDword(u"Start", r.start);
    setText(u"ObjectName", REG_SZ, r.objectName.empty() ? u"LocalSystem" : r.objectName);
    // A multi-string ends each entry with a zero and the whole list with one more. With no further
    // entries this is 27 characters and two zeros, 58 bytes. The first entry is what makes the
    // started executable act as the test service.
    std::u16string multi = u"TOLM_TEST_CHILD=TestService";
    multi.push_back(0);
    for (const auto& e : r.environment) {
      multi += win32::Utf8ToUtf16(e);
      multi.push_back(0);
    }
    multi.push_back(0);
    RegSetValueExW(key, u"Environment", 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(multi.data()),
                   static_cast<DWORD>(multi.size() * 2));
    // With no actions the value is not written at all, and a service that fails then stays
    // stopped.
    if (!r.failureActions.empty()) {
      auto bytes = win32::scm::EncodeFailureActions(r.resetPeriod, r.failureActions);
      RegSetValueExW(key, u"FailureActions", 0, REG_BINARY, bytes.data(),
                     static_cast<DWORD>(bytes.size()));
    }
    if (r.nonCrashFailures) setDword(u"FailureActionsOnNonCrashFailures", 1);
    if (!r.dependOnService.empty()) {
      std::u16string names;
      // Adds the zero as a character; as part of a string literal it would be dropped.
      for (const auto& n : r.dependOnService) names += n + u'\0';
      names.push_back(0);
      RegSetValueExW(key, u"DependOnService", 0, REG_MULTI_SZ,
                     reinterpret_cast<const BYTE*>(names.data()),
                     static_cast<DWORD>(names.size() * 2));
    }
    RegCloseKey(key);
  }

  // Returns once the manager answers requests. Before that, a start would fail with
  // RPC_S_SERVER_UNAVAILABLE.
  void StartManager() {
    // A group of its own: a manager a test stopped stays stopped when whatever started the test
    // ends first (the kernel continues the stopped members of an orphaned group).
    win32::testing::ChildOptions options;
    options.beforeExec = [] { return ::setpgid(0, 0) == 0; };
    manager_ = win32::testing::SpawnChild("ScmManager", {}, options);
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
  }

  // Opens and closes its own handles on each call, so it can be polled. A failed query is recorded
  // as a test failure and leaves state 0, which equals none of the service states.
  static SERVICE_STATUS_PROCESS Status(const std::u16string& name) {
    SERVICE_STATUS_PROCESS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<LPBYTE>(&status), sizeof status, &needed));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
  }

  static bool WaitForState(const std::u16string& name, DWORD state, int timeoutMs = 10000) {
    return WaitFor([&] { return Status(name).dwCurrentState == state; }, timeoutMs);
  }

  // The same file that the service reaches through its drive C, seen from the host's side.
  std::string LogPath(const std::string& service) const {
    return (root() / "drive_c/Windows/Temp" / (service + ".log")).string();
  }

  // A file that does not exist gives no lines, which tests use to show that a service never got as
  // far as its main function.
  std::vector<std::string> Log(const std::string& service) const {
    std::vector<std::string> lines;
    std::ifstream in(LogPath(service));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Compares whole lines, so waiting for "control 1" is not satisfied by "control 15".
  bool LogHas(const std::string& service, const std::string& line, int timeoutMs = 10000) const {
    return WaitFor(
        [&] {
          for (const auto& l : Log(service))
            if (l == line) return true;
          return false;
        },
        timeoutMs);
  }

  // Opens a service with every right; closes it on destruction.
  struct Open {
    // Opening the service is the last call made, so GetLastError after construction tells why
    // service is null.
    explicit Open(const std::u16string& name) {
      manager = OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_ALL_ACCESS);
      service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    }
    // Either handle can be null, as after opening a name that is not registered.
    ~Open() {
      if (service) CloseServiceHandle(service);
      if (manager) CloseServiceHandle(manager);
    }
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
  };

  // -1 means there is no manager for TearDown to end.
  pid_t manager_ = -1;
};

// --- Tests --------------------------------------------------------------------------------------

TEST_F(ServiceManagerTest, DispatcherFailsInAProcessTheManagerDidNotStart) {
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("OutsideTheManager")), 0);
}

TEST_F(ServiceManagerTest, WithoutAManagerRegisteredServicesAreStopped) {
  Register({.name = u"Alpha"});
  // Opened in capitals on purpose, since names are matched without regard to case. Opening and
  // querying work from the registration alone; only the start needs a manager.
  Open alpha(u"ALPHA");
  ASSERT_NE(alpha.service, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(alpha.service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(StartServiceW(alpha.service, 0, nullptr));
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);

  Open missing(u"Missing");
  EXPECT_EQ(missing.service, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(QueryServiceStatus(nullptr, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(0x77)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenSCManagerW(nullptr, u"OtherDatabase", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(ServiceManagerTest, AutoStartServiceRunsInSessionZeroAndStopsCleanly) {
  Register({.name = u"Alpha", .start = SERVICE_AUTO_START});
  Register({.name = u"Manual"});
  StartManager();
  ASSERT_TRUE(WaitForState(u"Alpha", SERVICE_RUNNING));
  EXPECT_TRUE(LogHas("Alpha", "start uid 0 session 0 args Alpha"));
  SERVICE_STATUS_PROCESS running = Status(u"Alpha");
  EXPECT_EQ(running.dwControlsAccepted, 0xC5u);
  EXPECT_NE(running.dwProcessId, 0u);
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(running.dwProcessId), 0), 0);
  EXPECT_EQ(Status(u"Manual").dwCurrentState, SERVICE_STOPPED);

  Open alpha(u"Alpha");
  SERVICE_STATUS after{};
  ASSERT_TRUE(ControlService(alpha.service, SERVICE_CONTROL_STOP, &after));
  // The service stops in its own time, so the returned status may show either state.
  EXPECT_TRUE(after.dwCurrentState == SERVICE_STOP_PENDING ||
              after.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(WaitForState(u"Alpha", SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS stopped = Status(u"Alpha");
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  EXPECT_TRUE(LogHas("Alpha", "control 1"));
  // The service process ends once its dispatcher returned.
  EXPECT_TRUE(WaitFor([&] { return ::kill(static_cast<pid_t>(running.dwProcessId), 0) != 0; }));
  EXPECT_FALSE(ControlService(alpha.service, SERVICE_CONTROL_STOP, &after));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceManagerTest, StartPassesArgumentsAndRefusesASecondStart) {
  Register({.name = u"Beta"});
  StartManager();
  Open beta(u"Beta");
  LPCWSTR args[] = {u"one", u"two words"};
  // Two arguments go in and three are logged, since the service name comes first. The space in
  // "two words" also shows in the log, though a split argument would give the same line.
  ASSERT_TRUE(StartServiceW(beta.service, 2, args)) << GetLastError();
  EXPECT_TRUE(LogHas("Beta", "start uid 0 session 0 args Beta one two words"));
  EXPECT_FALSE(StartServiceW(beta.service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
}

TEST_F(ServiceManagerTest, StartFailuresGiveTheirErrors) {
  Register({.name = u"Disabled", .start = SERVICE_DISABLED});
  Register({.name = u"NoProgram", .imagePath = u"C:\\Program Files\\Nowhere\\missing.exe"});
  Register({.name = u"BadAccount", .objectName = u"NT AUTHORITY\\NoSuchAccount"});
  // This program exits at once without ever calling the dispatcher, so the start ends with
  // ERROR_PROCESS_ABORTED instead of waiting for a report.
  Register({.name = u"NotAService", .imagePath = u"\\\\?\\unix\\bin\\true"});
  StartManager();
  struct Case {
    std::u16string name;
    DWORD error;
  } cases[] = {{u"Disabled", ERROR_SERVICE_DISABLED},
               {u"NoProgram", ERROR_FILE_NOT_FOUND},
               {u"BadAccount", ERROR_INVALID_SERVICE_ACCOUNT},
               {u"NotAService", ERROR_PROCESS_ABORTED}};
  for (const auto& c : cases) {
    Open open(c.name);
    ASSERT_NE(open.service, nullptr);
    // The failure must come back from the start call itself, and not only show later in the
    // status.
    EXPECT_FALSE(StartServiceW(open.service, 0, nullptr));
    EXPECT_EQ(GetLastError(), c.error) << win32::Utf16ToUtf8(c.name);
    EXPECT_EQ(Status(c.name).dwCurrentState, SERVICE_STOPPED);
  }
}

TEST_F(ServiceManagerTest, AServiceStartsOnceTheServicesItDependsOnRun) {
  // The engine starts on demand only: the host's automatic start starts it first.
  Register({.name = u"Engine", .environment = {"TEST_SVC_MODE=slowstart"}});
  Register({.name = u"Host", .start = SERVICE_AUTO_START, .dependOnService = {u"ENGINE"}});
  StartManager();
  ASSERT_TRUE(WaitFor([&] { return Status(u"Engine").dwCheckPoint == 1; }));
  // Asked in this order, a host that is stopped while the engine is still start pending was not
  // started before the engine ran.
  EXPECT_EQ(Status(u"Host").dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Status(u"Engine").dwCurrentState, SERVICE_START_PENDING);
  // Creating this file lets the engine leave start pending, and only then may the host start.
  std::ofstream(LogPath("Engine") + ".go").put('x');
  ASSERT_TRUE(WaitForState(u"Host", SERVICE_RUNNING));
  EXPECT_EQ(Status(u"Engine").dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(LogHas("Host", "start uid 0 session 0 args Host"));
}

TEST_F(ServiceManagerTest, AServiceWhoseDependencyCannotRunDoesNotStart) {
  Register({.name = u"Disabled", .start = SERVICE_DISABLED});
  Register({.name = u"NotAService", .imagePath = u"\\\\?\\unix\\bin\\true"});
  Register({.name = u"OnDisabled", .dependOnService = {u"Disabled"}});
  Register({.name = u"OnMissing", .dependOnService = {u"Missing"}});
  Register({.name = u"OnAbortingProcess", .dependOnService = {u"NotAService"}});
  // Starting LoopA needs LoopB, which needs LoopA again. The second link is written in lower case,
  // so the loop is found only when names are compared without regard to case.
  Register({.name = u"LoopA", .dependOnService = {u"LoopB"}});
  Register({.name = u"LoopB", .dependOnService = {u"loopa"}});
  StartManager();
  struct Case {
    std::u16string name;
    // A dependency's own error is not passed on: NotAService fails with ERROR_PROCESS_ABORTED when
    // started directly, but its dependent gets ERROR_SERVICE_DEPENDENCY_FAIL.
    DWORD error;
  } cases[] = {{u"OnDisabled", ERROR_SERVICE_DEPENDENCY_FAIL},
               {u"OnMissing", ERROR_SERVICE_DEPENDENCY_DELETED},
               {u"OnAbortingProcess", ERROR_SERVICE_DEPENDENCY_FAIL},
               {u"LoopA", ERROR_CIRCULAR_DEPENDENCY}};
  for (const auto& c : cases) {
    Open open(c.name);
    ASSERT_NE(open.service, nullptr);
    EXPECT_FALSE(StartServiceW(open.service, 0, nullptr));
    EXPECT_EQ(GetLastError(), c.error) << win32::Utf16ToUtf8(c.name);
    EXPECT_EQ(Status(c.name).dwCurrentState, SERVICE_STOPPED);
    // An empty log shows that the service was not started first and then given up.
    EXPECT_TRUE(Log(win32::Utf16ToUtf8(c.name)).empty()) << win32::Utf16ToUtf8(c.name);
  }
  EXPECT_EQ(Status(u"LoopB").dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, StopDuringStartPendingIsNotAccepted) {
  Register({.name = u"Slow", .environment = {"TEST_SVC_MODE=slowstart"}});
  StartManager();
  Open slow(u"Slow");
  ASSERT_TRUE(StartServiceW(slow.service, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return Status(u"Slow").dwCheckPoint == 1; }));
  SERVICE_STATUS_PROCESS pending = Status(u"Slow");
  EXPECT_EQ(pending.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(pending.dwWaitHint, 3000u);
  EXPECT_EQ(pending.dwControlsAccepted, 0u);
  SERVICE_STATUS after{};
  EXPECT_FALSE(ControlService(slow.service, SERVICE_CONTROL_STOP, &after));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // The status is filled in even though the control was refused.
  EXPECT_EQ(after.dwCurrentState, SERVICE_START_PENDING);
  std::ofstream(LogPath("Slow") + ".go").put('x');
  ASSERT_TRUE(WaitForState(u"Slow", SERVICE_RUNNING));
  EXPECT_TRUE(ControlService(slow.service, SERVICE_CONTROL_STOP, &after));
  EXPECT_TRUE(WaitForState(u"Slow", SERVICE_STOPPED));
}

TEST_F(ServiceManagerTest, UnacceptedControlsAreRefusedAndForcedOnesReachTheHandler) {
  Register({.name = u"Alpha", .start = SERVICE_AUTO_START});
  StartManager();
  ASSERT_TRUE(WaitForState(u"Alpha", SERVICE_RUNNING));
  Open alpha(u"Alpha");
  SERVICE_STATUS after{};
  // The mask 0xC5 has no pause bit, so the control is refused with an error other than the
  // handler's own.
  EXPECT_FALSE(ControlService(alpha.service, SERVICE_CONTROL_PAUSE, &after));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  // Only the manager sends shutdown, power and session controls.
  EXPECT_FALSE(ControlService(alpha.service, SERVICE_CONTROL_SHUTDOWN, &after));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(ControlService(alpha.service, SERVICE_CONTROL_INTERROGATE, &after));
  EXPECT_EQ(after.dwCurrentState, SERVICE_RUNNING);
  // The last argument of SendControl forces delivery past the accepted mask, so the error that
  // comes back is the one from TestHandler's default case or, for pre-shutdown, from its own
  // check.
  for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE,
                        SERVICE_CONTROL_PRESHUTDOWN, SERVICE_CONTROL_PARAMCHANGE, DWORD{200}})
    EXPECT_EQ(win32::scm::SendControl(u"Alpha", control, 0, {}, true), ERROR_CALL_NOT_IMPLEMENTED)
        << control;
  EXPECT_EQ(Status(u"Alpha").dwCurrentState, SERVICE_RUNNING);
}

TEST_F(ServiceManagerTest, SessionAndPowerEventsReachServicesThatAcceptThem) {
  Register({.name = u"Alpha", .start = SERVICE_AUTO_START});
  // Mask 5 is stop and shutdown only, so the log must stay at its three start-up lines: start,
  // refused status, running.
  Register({.name = u"Deaf", .start = SERVICE_AUTO_START, .environment = {"TEST_SVC_ACCEPT=5"}});
  StartManager();
  ASSERT_TRUE(WaitForState(u"Alpha", SERVICE_RUNNING));
  ASSERT_TRUE(WaitForState(u"Deaf", SERVICE_RUNNING));
  EXPECT_EQ(win32::scm::NotifySessionChange(WTS_SESSION_LOGON, 3), ERROR_SUCCESS);
  EXPECT_EQ(win32::scm::NotifySessionChange(WTS_SESSION_LOGOFF, 3), ERROR_SUCCESS);
  EXPECT_EQ(win32::scm::BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC), ERROR_SUCCESS);
  // 24 bytes are a 16-byte GUID, a 4-byte length and 4 bytes of data. The length is little-endian,
  // so setting its first byte to 4 is enough.
  std::vector<uint8_t> setting(24, 0);
  setting[16] = 4;  // DataLength of the power-setting record
  EXPECT_EQ(win32::scm::BroadcastPowerEvent(PBT_POWERSETTINGCHANGE, setting), ERROR_SUCCESS);
  // Delivery is synchronous: the handler has run when the call returns.
  EXPECT_EQ(Log("Alpha"), (std::vector<std::string>{
                              "start uid 0 session 0 args Alpha", "bad status refused", "running",
                              "session 5 3", "session 6 3", "power 18 none", "power 32787 data"}));
  EXPECT_EQ(Log("Deaf").size(), 3u);
}

// A service's reports reach the manager without an answer, so the service may have told others
// that it runs while the manager has not read that yet. An event sent after that reaches it all
// the same.
TEST_F(ServiceManagerTest, AnEventSentAfterTheRunningReportReachesAServiceTheManagerIsBehindOn) {
  Register({.name = u"Slow", .environment = {"TEST_SVC_MODE=slowstart", "TEST_SVC_STEPS=100"}});
  StartManager();
  Open slow(u"Slow");
  ASSERT_TRUE(StartServiceW(slow.service, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return Status(u"Slow").dwCheckPoint == 1; }));
  // The manager is held while the service makes its reports (well within what the channel holds,
  // so the service is not held up), so that they all wait to be read when the event is sent.
  ASSERT_EQ(::kill(manager_, SIGSTOP), 0);
  // The service can see this file and finish starting while the manager is stopped, because its
  // reports wait for no answer. Its log is therefore the only way to follow it here.
  std::ofstream(LogPath("Slow") + ".go").put('x');
  bool running = LogHas("Slow", "running");
  // The manager is continued before the result is asserted; a failed ASSERT would otherwise leave
  // it stopped, unable to answer the shutdown in TearDown.
  ASSERT_EQ(::kill(manager_, SIGCONT), 0);
  ASSERT_TRUE(running);
  EXPECT_EQ(win32::scm::NotifySessionChange(WTS_SESSION_LOGON, 7), ERROR_SUCCESS);
  // Delivery is synchronous: the handler has run when the call returns.
  std::vector<std::string> log = Log("Slow");
  EXPECT_NE(std::find(log.begin(), log.end(), "session 5 7"), log.end());
  EXPECT_EQ(Status(u"Slow").dwCurrentState, SERVICE_RUNNING);
}

TEST_F(ServiceManagerTest, CrashedServiceIsRestartedByItsRecoverySettings) {
  Register(
      {.name = u"Crashy",
       .start = SERVICE_AUTO_START,
       .environment = {"TEST_SVC_MODE=crash"},
       .failureActions = {{SC_ACTION_RESTART, 50}, {SC_ACTION_RESTART, 50}, {SC_ACTION_NONE, 0}}});
  StartManager();
  // Each run writes one line beginning with "start ", and the log outlives the process, so the
  // number of such lines is the number of runs.
  auto starts = [&] {
    size_t n = 0;
    for (const auto& l : Log("Crashy")) n += l.rfind("start ", 0) == 0;
    return n;
  };
  // Three runs are the automatic start and the two restarts, 50 ms after each of the first two
  // crashes.
  ASSERT_TRUE(WaitFor([&] { return starts() == 3; }));
  ASSERT_TRUE(WaitFor([&] {
    auto s = Status(u"Crashy");
    return s.dwCurrentState == SERVICE_STOPPED && s.dwWin32ExitCode == ERROR_PROCESS_ABORTED;
  }));
  // Six times the restart delay, so a further restart would have shown up by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts(), 3u);  // the third failure's action is none
  // A start by hand is a start like any other.
  Open crashy(u"Crashy");
  EXPECT_TRUE(StartServiceW(crashy.service, 0, nullptr));
  EXPECT_TRUE(WaitFor([&] { return starts() == 4; }));
}

// The list (scm status) shows a recovery restart while it is due.
TEST_F(ServiceManagerTest, APendingRecoveryRestartIsListed) {
  Register({.name = u"Crashy",
            .start = SERVICE_AUTO_START,
            .environment = {"TEST_SVC_MODE=crash"},
            .failureActions = {{SC_ACTION_RESTART, 600000}}});
  StartManager();
  auto listed = [] {
    for (const auto& entry : win32::scm::ListServices())
      if (entry.name == u"Crashy") return entry.restartInMs;
    // Marks a service missing from the list. Any negative value keeps the wait below going, and it
    // is printed if the wait fails.
    return int64_t{-2};
  };
  ASSERT_TRUE(WaitFor([&] { return listed() >= 0; })) << listed();
  EXPECT_LE(listed(), 600000);
  // The value counts down from 600000, so this leaves 100 seconds for a slow machine.
  EXPECT_GT(listed(), 500000);
}

TEST_F(ServiceManagerTest, FailureCountStartsAgainAfterTheResetPeriod) {
  // With a reset period of 0 seconds every failure is the first one, so the first action (restart)
  // applies each time, beyond the one restart that the actions list allows.
  Register({.name = u"Looping",
            .start = SERVICE_AUTO_START,
            .environment = {"TEST_SVC_MODE=crash"},
            .failureActions = {{SC_ACTION_RESTART, 20}, {SC_ACTION_NONE, 0}},
            .resetPeriod = 0});
  StartManager();
  auto starts = [&] {
    size_t n = 0;
    for (const auto& l : Log("Looping")) n += l.rfind("start ", 0) == 0;
    return n;
  };
  // If the count were kept, the second crash would meet the action none and the runs would end at
  // two. A third run shows that it started again.
  ASSERT_TRUE(WaitFor([&] { return starts() >= 3; }));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Looping", 0,
                          KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // Removes the recovery settings under the running manager, which has to notice this for the
  // restarts to end.
  RegDeleteValueW(key, u"FailureActions");
  RegCloseKey(key);
  EXPECT_TRUE(WaitFor([&] {
    // Two counts 200 ms apart, ten times the restart delay, must agree while the service is
    // stopped. One look at the state could fall between a crash and its restart.
    std::size_t before = starts();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Status(u"Looping").dwCurrentState == SERVICE_STOPPED && starts() == before;
  }));
}

TEST_F(ServiceManagerTest, StopWithAnErrorIsAFailureOnlyWhenTheServiceSaysSo) {
  for (bool counts : {false, true}) {
    std::u16string name = counts ? u"Counted" : u"Ignored";
    std::string narrow = win32::Utf16ToUtf8(name);
    Register({.name = name,
              .environment = {"TEST_SVC_EXIT=1066"},
              .failureActions = {{SC_ACTION_RESTART, 20}, {SC_ACTION_NONE, 0}},
              .nonCrashFailures = counts});
    // Both rounds use one manager, so the second service is registered while it is already
    // running.
    if (manager_ < 0) StartManager();
    Open open(name);
    ASSERT_TRUE(StartServiceW(open.service, 0, nullptr));
    // The service logs "running" after reporting it; the manager may not have taken it in yet.
    ASSERT_TRUE(WaitForState(name, SERVICE_RUNNING));
    SERVICE_STATUS after{};
    ASSERT_TRUE(ControlService(open.service, SERVICE_CONTROL_STOP, &after));
    auto starts = [&] {
      size_t n = 0;
      for (const auto& l : Log(narrow)) n += l.rfind("start ", 0) == 0;
      return n;
    };
    if (counts) {
      // The restart follows 20 ms after the stop and clears the stopped state's exit code, so
      // the restart is what shows that the stop counted.
      EXPECT_TRUE(WaitFor([&] { return starts() == 2; })) << narrow;
      EXPECT_TRUE(WaitForState(name, SERVICE_RUNNING));
    } else {
      ASSERT_TRUE(WaitFor([&] {
        auto s = Status(name);
        return s.dwCurrentState == SERVICE_STOPPED &&
               s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR;
      }));
      // Waits well past the 20 ms delay, because a restart that must not happen can only be ruled
      // out by giving it time.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(starts(), 1u) << narrow;
    }
  }
}

TEST_F(ServiceManagerTest, ShutdownSendsPreShutdownThenShutdown) {
  Register(
      {.name = u"Early", .start = SERVICE_AUTO_START, .environment = {"TEST_SVC_ACCEPT=0x105"}});
  Register({.name = u"Late", .start = SERVICE_AUTO_START});
  StartManager();
  ASSERT_TRUE(WaitForState(u"Early", SERVICE_RUNNING));
  ASSERT_TRUE(WaitForState(u"Late", SERVICE_RUNNING));
  EXPECT_EQ(win32::scm::ShutdownManager(), ERROR_SUCCESS);
  EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
  // The manager has already been waited for, so TearDown must not shut it down again.
  manager_ = -1;
  EXPECT_EQ(Log("Early").back(), "control 15");
  EXPECT_EQ(Log("Late").back(), "control 5");
  // Starts as true so that the false checked below has to come from the call.
  bool running = true;
  auto services = win32::scm::ListServices(&running);
  EXPECT_FALSE(running);
  ASSERT_EQ(services.size(), 2u);
  for (const auto& s : services) EXPECT_EQ(s.status.dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, NonAdministratorMayQueryButNotControl) {
  Register({.name = u"Alpha", .start = SERVICE_AUTO_START});
  StartManager();
  ASSERT_TRUE(WaitForState(u"Alpha", SERVICE_RUNNING));
  pid_t child =
      win32::testing::SpawnChild("NonAdministrator", {}, ChildOptions{.uid = 65534, .gid = 65534});
  EXPECT_EQ(win32::testing::WaitChild(child, 20000), 0);
  // The child's refused stop requests must have had no effect.
  EXPECT_EQ(Status(u"Alpha").dwCurrentState, SERVICE_RUNNING);
}

// An account's share of the manager's connections bounds what it holds at once, never how many
// requests it sends one after another: each answered request has given its place back.
TEST_F(ServiceManagerTest, AnOrdinaryAccountsRequestsInTurnAreAllAnswered) {
  StartManager();
  pid_t child =
      win32::testing::SpawnChild("RequestsInTurn", {}, ChildOptions{.uid = 65534, .gid = 65534});
  // Allows 60 ms for each of the 2000 requests on average.
  EXPECT_EQ(win32::testing::WaitChild(child, 120000), 0);
}

TEST_F(ServiceManagerTest, ServiceRunsUnderItsConfiguredAccount) {
  // The leading dot stands for this computer, so the account is the local login nobody, and the
  // uid in the log shows that the process really runs as it.
  Register({.name = u"Nobody", .objectName = u".\\nobody"});
  StartManager();
  Open nobody(u"Nobody");
  ASSERT_TRUE(StartServiceW(nobody.service, 0, nullptr)) << GetLastError();
  EXPECT_TRUE(LogHas("Nobody", "start uid 65534 session 0 args Nobody"));
}

TEST_F(ServiceManagerTest, MalformedRequestsAreRefusedAndTheManagerCarriesOn) {
  Register({.name = u"Alpha"});
  StartManager();
  // Talks to the manager's socket directly, since the client functions would not build such
  // requests. The socket path with its terminator must fit into sun_path.
  auto send = [](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = win32::scm::SocketPath().string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::shutdown(fd, SHUT_WR);
    char reply[64];
    // Blocks until the manager has answered or closed the connection, so each request is dealt
    // with before the next is sent.
    ssize_t n = ::read(fd, reply, sizeof reply);  // an answer, or the connection closed
    ::close(fd);
    return n;
  };
  // A frame is a little-endian 4-byte length and then its fields, each with a 4-byte length of its
  // own. "start" is 5 bytes, so its frame is 4 + 5 = 9. The sizes are passed explicitly because
  // the text contains zeros, which would otherwise end the string.
  const std::string cases[] = {
      std::string("\xff\xff\xff\x7f", 4),              // a frame far beyond the bound
      std::string("\x08\0\0\0\x09\0\0\0abcd", 12),     // a field longer than its frame
      std::string("\x09\0\0\0\x05\0\0\0start", 13),    // start without a name
      std::string("\x0b\0\0\0\x07\0\0\0unknown", 15),  // an unknown request
      std::string("\x02\0", 2),                        // a cut-off frame
  };
  for (const auto& c : cases) send(c);
  EXPECT_TRUE(win32::scm::IsManagerRunning());
  EXPECT_EQ(Status(u"Alpha").dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(win32::scm::SendControl(u"Alpha", 0, 0, {}, true), ERROR_INVALID_PARAMETER);
  // A backslash separates registry keys, so a name containing one must be refused as an unknown
  // service and not looked up as a path.
  EXPECT_EQ(win32::scm::SendControl(u"No\\Such", SERVICE_CONTROL_STOP, 0, {}, false),
            ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, SecondManagerOnTheSameMachineRefusesToRun) {
  StartManager();
  // This child is kept apart from manager_, which still has to name the first manager when
  // TearDown ends it.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("ScmManager"), 10000), 1);
  EXPECT_TRUE(win32::scm::IsManagerRunning());
}

}  // namespace
