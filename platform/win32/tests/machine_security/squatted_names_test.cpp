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

// As the other account, in a session nobody has logged on to yet: makes the guard a host of that
// session makes and holds it until killed (or says at once that it could not).
TOLM_TEST_CHILD(PlantGuardForAFutureSession) {
  HANDLE guard = CreateMutexW(nullptr, TRUE, u"Local\\TolmFutureGuard");
  std::ofstream(SquatReadyFile()) << (guard != nullptr ? "held" : "refused");
  for (;;) ::pause();
}

// As the session's user: makes its instance guard for its account alone, as the host does; exits
// with the error (0 when the guard is its own new one).
TOLM_TEST_CHILD(MakeOwnGuard) {
  std::u16string sddl = u"D:P(A;;GA;;;" + win32::identity::SidStringForUid(::getuid()) + u")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return 1;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  SetLastError(ERROR_INVALID_FUNCTION);
  HANDLE guard = CreateMutexW(&attributes, TRUE, u"Local\\TolmFutureGuard");
  DWORD error = GetLastError();
  LocalFree(descriptor);
  if (guard != nullptr && error == ERROR_SUCCESS && WaitForSingleObject(guard, 0) != WAIT_OBJECT_0)
    return 1;
  return static_cast<int>(error);
}

TEST_F(SquattedNamesTest, NobodyButAdministratorsMakesNamesInASessionWithoutAUser) {
  // Session 3 is still to come; the console session has nobody logged on.
  for (const char* session : {"TOLM_SESSION_ID=3", "TOLM_SESSION_ID=1"}) {
    EXPECT_EQ(RunAsOther("CreateLocalName", {}, {session}), static_cast<int>(ERROR_ACCESS_DENIED))
        << session;
    EXPECT_EQ(win32::testing::WaitChild(
                  win32::testing::SpawnChild("CreateLocalName", {}, {.extraEnv = {session}})),
              0)
        << session;
  }
}

TEST_F(SquattedNamesTest, WhatAnotherAccountLeftForAFutureSessionDoesNotStopItsUsersGuard) {
  constexpr uid_t kSessionUser = 65533;
  const fs::path objects = win32::machine::Root() / "objects";
  enum class Plant { kHeldObject, kCopiedFiles, kFolder };
  // Each plant for a session of its own, the next one to come.
  DWORD session = 3;
  for (Plant plant : {Plant::kHeldObject, Plant::kCopiedFiles, Plant::kFolder}) {
    SCOPED_TRACE(session);
    const std::string sessionEnv = "TOLM_SESSION_ID=" + std::to_string(session);
    // The object's file name is its name, which has no character to escape.
    const std::string file = (objects / ("Session" + std::to_string(session) + ".TolmFutureGuard"));
    pid_t holder = -1;
    if (plant == Plant::kHeldObject) {
      holder = win32::testing::SpawnChild("PlantGuardForAFutureSession", {},
                                          {.uid = kOther, .gid = kOther, .extraEnv = {sessionEnv}});
      ASSERT_TRUE(win32::testing::WaitFor([] { return fs::exists(SquatReadyFile()); }))
          << win32::testing::WaitChild(holder, 0);
    } else {
      // Files (or a folder) of its own under the names the guard's object and descriptor take.
      std::string make = plant == Plant::kFolder
                             ? "mkdir '" + file + "' && : > '" + file + "/inside'"
                             : "printf TOLO > '" + file + "' && : > '" + file + ".sd'";
      auto run =
          win32::testing::RunProgram("/bin/sh", {"-c", make}, {.uid = kOther, .gid = kOther});
      ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    std::string output;
    ASSERT_EQ(RunTool("wts",
                      {"logon", std::to_string(kSessionUser), "--session", std::to_string(session)},
                      &output),
              0);
    EXPECT_EQ(output, std::to_string(session) + "\n");
    win32::testing::ChildOptions user{
        .uid = kSessionUser, .gid = kSessionUser, .extraEnv = {sessionEnv}};
    EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("MakeOwnGuard", {}, user)), 0);
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      win32::testing::WaitChild(holder);
    }
    fs::remove(SquatReadyFile());
    ++session;
  }
}

}  // namespace
}  // namespace security_test
