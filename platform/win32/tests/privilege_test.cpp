// Privileges and the restart of the computer: privilege names, thread tokens made by
// ImpersonateSelf, AdjustTokenPrivileges with held and unheld privileges (as root, as an ordinary
// account and as one the machine denies the shutdown right), and ExitWindowsEx as root and, through
// the service manager, as an ordinary account, with the manager's own checks of what a caller
// sends it.
#include "win32/privilege.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../src/service_protocol.h"
#include "win32/machine.h"
#include "win32/security.h"
#include "win32/service.h"
#include "win32/thread.h"
#include "win32/userenv.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

using win32::testing::WaitFor;

constexpr uid_t kUser = 65534;

// Enables (or disables) one privilege in the token; the last error after the call, or the
// failure's.
DWORD Adjust(HANDLE token, const char16_t* name, bool enable,
             TOKEN_PRIVILEGES* previous = nullptr) {
  TOKEN_PRIVILEGES wanted{};
  if (!LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid)) return GetLastError();
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  DWORD length = 0;
  if (!AdjustTokenPrivileges(token, FALSE, &wanted, previous ? sizeof *previous : 0, previous,
                             &length))
    return GetLastError();
  return GetLastError();
}

// Enables the shutdown privilege in a thread token of the calling thread.
bool EnableShutdown() {
  if (!ImpersonateSelf(SecurityImpersonation)) return false;
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, FALSE, &token)) return false;
  const DWORD result = Adjust(token, SE_SHUTDOWN_NAME, true);
  CloseHandle(token);
  return result == ERROR_SUCCESS;
}

TOLM_TEST_CHILD(PrivilegeManager) { return win32::scm::RunManager({false}); }

// An ordinary account: the shutdown right (unless denied) and change-notify, nothing else.
TOLM_TEST_CHILD(OrdinaryAccountPrivileges) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_ADJUST_PRIVILEGES, &token)) return 1;
  const bool denied = !args.empty() && args[0] == "denied";
  if (Adjust(token, u"SeDebugPrivilege", true) != ERROR_NOT_ALL_ASSIGNED) return 2;
  if (Adjust(token, u"SeChangeNotifyPrivilege", true) != ERROR_SUCCESS) return 3;
  if (Adjust(token, SE_SHUTDOWN_NAME, true) != (denied ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS))
    return 4;
  CloseHandle(token);
  // A denied account's restart is refused at once; anyone else's goes to the service manager,
  // which does not run here.
  if (ExitWindowsEx(EWX_REBOOT, 0x80040002)) return 5;
  const DWORD error = GetLastError();
  if (error != (denied ? ERROR_PRIVILEGE_NOT_HELD : RPC_S_SERVER_UNAVAILABLE))
    return 10 + static_cast<int>(error % 100);
  return 0;
}

// An ordinary account's restart goes through the service manager.
TOLM_TEST_CHILD(OrdinaryAccountRestart) {
  if (ExitWindowsEx(EWX_REBOOT, 0x80040002) || GetLastError() != ERROR_PRIVILEGE_NOT_HELD) return 1;
  if (!EnableShutdown()) return 2;
  if (!ExitWindowsEx(EWX_REBOOT, 0x00050013)) return 10 + static_cast<int>(GetLastError() % 100);
  return 0;
}

// What the manager does with requests an ordinary account sends it by hand.
TOLM_TEST_CHILD(ForgedRestartRequests) {
  namespace detail = win32::scm::detail;
  // A denied account, whatever its own side claims.
  if (!args.empty() && args[0] == "denied")
    return detail::Call({"reboot", "1", "1"})[0] == detail::Num(ERROR_PRIVILEGE_NOT_HELD) ? 0 : 4;
  // Another session than the caller's own.
  if (detail::Call({"reboot", "7", "1"})[0] != detail::Num(ERROR_ACCESS_DENIED)) return 1;
  // Malformed numbers.
  if (detail::Call({"reboot", "x", "1"})[0] != detail::Num(ERROR_INVALID_PARAMETER)) return 2;
  if (detail::Call({"reboot", "1"})[0] != detail::Num(ERROR_INVALID_PARAMETER)) return 3;
  return 0;
}

class PrivilegeTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(win32::userenv::SeedAccount(kUser), static_cast<DWORD>(ERROR_SUCCESS));
    DWORD assigned = 0;
    ASSERT_EQ(win32::wts::Logon(kUser, 1u, &assigned), static_cast<DWORD>(ERROR_SUCCESS));
  }
  void TearDown() override {
    if (manager_ > 0) win32::testing::EndChild(manager_);
    MachineTest::TearDown();
  }
  static int RunAsUser(const char* child, std::vector<std::string> args = {}) {
    win32::testing::ChildOptions options;
    options.uid = kUser;
    options.gid = kUser;
    options.extraEnv = {"TOLM_SESSION_ID=1"};
    return win32::testing::WaitChild(win32::testing::SpawnChild(child, args, options));
  }
  void StartManager() {
    manager_ = win32::testing::SpawnChild("PrivilegeManager");
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }, 30000));
  }
  pid_t manager_ = -1;
};

TEST_F(PrivilegeTest, PrivilegeNamesAreLookedUpCaseInsensitively) {
  struct Case {
    const char16_t* system;
    const char16_t* name;
    DWORD error;
    DWORD luid;
  };
  for (const Case& c : {Case{nullptr, u"SeShutdownPrivilege", ERROR_SUCCESS, 19},
                        Case{u"", u"seshutdownprivilege", ERROR_SUCCESS, 19},
                        Case{nullptr, u"SeDebugPrivilege", ERROR_SUCCESS, 20},
                        Case{nullptr, u"SeNothingPrivilege", ERROR_NO_SUCH_PRIVILEGE, 0},
                        Case{u"\\\\other", u"SeShutdownPrivilege", ERROR_NOT_SUPPORTED, 0}}) {
    LUID luid{};
    const BOOL found = LookupPrivilegeValueW(c.system, c.name, &luid);
    EXPECT_EQ(found != FALSE, c.error == ERROR_SUCCESS);
    if (found) {
      EXPECT_EQ(luid.LowPart, c.luid);
      EXPECT_EQ(luid.HighPart, 0);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  LUID luid{};
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, nullptr, &luid));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(PrivilegeTest, AThreadTokenExistsWhileTheThreadImpersonatesItself) {
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  EXPECT_FALSE(ImpersonateSelf(SecurityAnonymous));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_OPEN_ANONYMOUS));
  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES, FALSE, &token));
  TOKEN_PRIVILEGES previous{};
  EXPECT_EQ(Adjust(token, SE_SHUTDOWN_NAME, true, &previous), static_cast<DWORD>(ERROR_SUCCESS));
  // It was disabled before: the earlier state names it without the enabled bit.
  ASSERT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_EQ(previous.Privileges[0].Luid.LowPart, 19u);
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
  // Enabling it again changes nothing, so nothing earlier is reported.
  EXPECT_EQ(Adjust(token, SE_SHUTDOWN_NAME, true, &previous), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(previous.PrivilegeCount, 0u);
  // A buffer too small changes nothing and says how much it needs.
  TOKEN_PRIVILEGES wanted{1, {{{19, 0}, 0}}};
  DWORD needed = 0;
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &wanted, 2, &previous, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GE(needed, sizeof(TOKEN_PRIVILEGES));
  CloseHandle(token);
  // The process token's states are its own.
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_ADJUST_PRIVILEGES, &process));
  EXPECT_EQ(Adjust(process, SE_SHUTDOWN_NAME, true, &previous), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(previous.PrivilegeCount, 1u);
  CloseHandle(process);
  EXPECT_TRUE(RevertToSelf());
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  EXPECT_FALSE(
      AdjustTokenPrivileges(reinterpret_cast<HANDLE>(0x5678), FALSE, &wanted, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(PrivilegeTest, OrdinaryAccountsHoldTheShutdownRightUnlessTheMachineDeniesIt) {
  EXPECT_TRUE(win32::privilege::AccountHolds(0, u"SeDebugPrivilege"));
  EXPECT_TRUE(win32::privilege::AccountHolds(kUser, SE_SHUTDOWN_NAME));
  EXPECT_FALSE(win32::privilege::AccountHolds(kUser, u"SeDebugPrivilege"));
  EXPECT_EQ(RunAsUser("OrdinaryAccountPrivileges"), 0);
  for (const char* line : {"shutdown_denied=nobody", "shutdown_denied=65534 "}) {
    std::ofstream(root() / "machine/accounts", std::ios::trunc) << "shutdown_denied=someoneelse\n"
                                                                << line << "\n";
    EXPECT_FALSE(win32::privilege::AccountHolds(kUser, SE_SHUTDOWN_NAME)) << line;
    EXPECT_TRUE(win32::privilege::AccountHolds(0, SE_SHUTDOWN_NAME));
    EXPECT_EQ(RunAsUser("OrdinaryAccountPrivileges", {"denied"}), 0) << line;
  }
}

TEST_F(PrivilegeTest, RootRestartsTheMachineAndRecordsTheRequest) {
  EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
  ASSERT_TRUE(EnableShutdown());
  EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  const uint64_t before = win32::machine::BootGeneration();
  ASSERT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0x00040006));
  EXPECT_GT(win32::machine::BootGeneration(), before);
  const auto records = win32::privilege::ListRestarts();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].account, "SYSTEM");
  EXPECT_EQ(records[0].session, 0u);
  EXPECT_EQ(records[0].reason, 0x00040006u);
  EXPECT_EQ(records[0].boot, before);
  RevertToSelf();
  // Lines a writer of the file cut or spoiled are left out of the list.
  std::ofstream(root() / "machine/restarts", std::ios::app)
      << "half\t1\n\tx\t0x1\t2\nbad\t1\t0xZZ\t3\n";
  EXPECT_EQ(win32::privilege::ListRestarts().size(), 1u);
}

TEST_F(PrivilegeTest, AnOrdinaryAccountRestartsThroughTheServiceManager) {
  // Without a manager to take it, the request fails and nothing is recorded.
  EXPECT_EQ(RunAsUser("OrdinaryAccountRestart"),
            10 + static_cast<int>(RPC_S_SERVER_UNAVAILABLE % 100));
  EXPECT_TRUE(win32::privilege::ListRestarts().empty());
  StartManager();
  const uint64_t before = win32::machine::BootGeneration();
  EXPECT_EQ(RunAsUser("OrdinaryAccountRestart"), 0);
  // The manager shut down and ended with the restart.
  EXPECT_EQ(win32::testing::WaitChild(manager_, 60000), 0);
  manager_ = -1;
  const auto records = win32::privilege::ListRestarts();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].account, "nobody");
  EXPECT_EQ(records[0].session, 1u);
  EXPECT_EQ(records[0].reason, 0x00050013u);
  win32::machine::ResetForTesting();
  EXPECT_GT(win32::machine::BootGeneration(), before);
}

TEST_F(PrivilegeTest, TheManagerChecksWhatACallerSendsItself) {
  StartManager();
  EXPECT_EQ(RunAsUser("ForgedRestartRequests"), 0);
  std::ofstream(root() / "machine/accounts", std::ios::trunc) << "shutdown_denied=nobody\n";
  EXPECT_EQ(RunAsUser("ForgedRestartRequests", {"denied"}), 0);
  EXPECT_TRUE(win32::privilege::ListRestarts().empty());
  EXPECT_TRUE(win32::scm::IsManagerRunning());
}

}  // namespace
