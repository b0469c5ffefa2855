// Named objects another account takes first: a service's names (Global\ and session 0's) stay
// the service's, and a user session's names belong to its user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "security_support.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/sddl.h"
#include "win32/sync.h"
#include "win32/wts.h"

namespace security_test {
namespace {

namespace fs = std::filesystem;

fs::path SquatReadyFile() { return win32::machine::Root() / "drive_c/Windows/Temp/squatter-ready"; }

// As the other account: takes the names a service uses and holds them (owned) until killed. The
// instance guard is made as the host makes its own, for its account alone.
TOLM_TEST_CHILD(SquatNames) {
  HANDLE global = CreateMutexW(nullptr, TRUE, u"Global\\TolmSecurityGuard");
  std::u16string sddl = u"D:P(A;;GA;;;" + win32::identity::SidStringForUid(::getuid()) + u")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return 2;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE instance = CreateMutexW(&attributes, TRUE, u"Local\\TolmSecurityInstance_100_0_0");
  if (global == nullptr || instance == nullptr) return 3;
  std::ofstream(SquatReadyFile()) << "ready";
  for (;;) ::pause();
}

using SquattedNamesTest = RootPreparedMachine;

TEST_F(SquattedNamesTest, AServicesNamesTakenFirstByAnotherAccountStayTheServices) {
  pid_t squatter =
      win32::testing::SpawnChild("SquatNames", {}, {.uid = kOther, .gid = kOther, .extraEnv = {}});
  ASSERT_TRUE(win32::testing::WaitFor([] { return fs::exists(SquatReadyFile()); }))
      << win32::testing::WaitChild(squatter, 0);
  for (const char16_t* name :
       {u"Global\\TolmSecurityGuard", u"Local\\TolmSecurityInstance_100_0_0"}) {
    SetLastError(ERROR_INVALID_FUNCTION);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    ASSERT_NE(mutex, nullptr) << GetLastError();
    // A new object of root's own, not the squatter's (which it holds).
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  ::kill(squatter, SIGKILL);
  win32::testing::WaitChild(squatter);
}

// Creates a named mutex in the session's own namespace; exits with the error (0 when made).
TOLM_TEST_CHILD(CreateLocalName) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Local\\TolmSessionName");
  return mutex != nullptr ? 0 : static_cast<int>(GetLastError());
}

TEST_F(SquattedNamesTest, AUserSessionsNamesAreCreatedOnlyByItsUser) {
  constexpr uid_t kSessionUser = 65533;
  DWORD session = 0;
  ASSERT_EQ(win32::wts::Logon(kSessionUser, 1, &session), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(RunAsOther("CreateLocalName", {}, {"TOLM_SESSION_ID=1"}),
            static_cast<int>(ERROR_ACCESS_DENIED));
  win32::testing::ChildOptions user{
      .uid = kSessionUser, .gid = kSessionUser, .extraEnv = {"TOLM_SESSION_ID=1"}};
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("CreateLocalName", {}, user)), 0);
  // Administrators may create there too.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "CreateLocalName", {}, {.extraEnv = {"TOLM_SESSION_ID=1"}})),
            0);
}

}  // namespace
}  // namespace security_test
