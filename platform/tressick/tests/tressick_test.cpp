// The gaming-mode library and its tool on a fresh machine root: states set by a session's user
// and by root, counted only for active user sessions; another account's attempts (setting a
// state, planting a file or a link in its place) change nothing; the tool's command line.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gaming_state.h"
#include "win32/machine.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
// kUser owns the active session 3 in the fixture's table, and its files are named after uid 65534.
constexpr uid_t kUser = 65534;
// The outsider: it can create files in the shared folder but must not affect kUser's state.
constexpr uid_t kOther = 65533;

// A uid of -1 stands for no change of account, so the tool runs with the test's own rights, which
// the tests use as root. Any other uid is used for the group as well.
win32::testing::ProgramRun RunTool(const std::vector<std::string>& arguments,
                                   uid_t uid = static_cast<uid_t>(-1)) {
  win32::testing::ChildOptions options;
  if (uid != static_cast<uid_t>(-1)) options = {.uid = uid, .gid = uid};
  return win32::testing::RunProgram(TRESSICK_TOOL, arguments, options);
}

// Gives each test a session table with one active user session, and the library loaded at run
// time. The tests change state through the tool in other processes and read it back through the
// loaded functions, so the two sides meet only in the files.
class TressickTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    // The base's set-up comes first and its tear-down last, so the library is loaded and closed
    // while the test machine exists.
    MachineTest::SetUp();
    // Session 3 is the user's, active; session 4 another account's, disconnected.
    ASSERT_EQ(win32::wts::WriteSessions({{0, WTSDisconnected, std::nullopt, u"Services"},
                                         {3, WTSActive, kUser, u"Console"},
                                         {4, WTSDisconnected, kOther, u"RDP-Tcp#1"}}),
              ERROR_SUCCESS);
    // RTLD_NOW makes an unresolved function fail here and not at a later call. RTLD_LOCAL keeps
    // the library's symbols out of the global scope, so the tests reach them through dlsym.
    library_ = ::dlopen(TRESSICK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    getState_ = reinterpret_cast<int (*)()>(::dlsym(library_, "NORVGamingMode_GetState"));
    ASSERT_NE(getState_, nullptr);
    ASSERT_NE(::dlsym(library_, "NORVGamingMode_Initialize"), nullptr);
  }
  void TearDown() override {
    // A failed assertion in SetUp still leads here, possibly before the library was loaded.
    if (library_ != nullptr) ::dlclose(library_);
    MachineTest::TearDown();
  }
  fs::path Folder() const { return root() / "tressick"; }

  void* library_ = nullptr;
  int (*getState_)() = nullptr;
};

// Follows one state through the file and the session table: the answer is 1 only while the file
// says "on" and the session is active.
TEST_F(TressickTest, TheSessionsUserTurnsGamingModeOnAndOffWhileTheSessionIsActive) {
  EXPECT_EQ(getState_(), 0);
  auto run = RunTool({"on", "--session", "3"}, kUser);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(getState_(), 1);
  // Reading is open to other accounts, unlike setting.
  EXPECT_EQ(RunTool({"status", "--session", "3"}, kOther).out, "on\n");
  // A session that is not active does not count.
  ASSERT_EQ(win32::wts::SetState(3, WTSDisconnected), ERROR_SUCCESS);
  // The file still says "on"; only the session table has changed, and making the session active
  // again brings the state back without a new write.
  EXPECT_EQ(getState_(), 0);
  ASSERT_EQ(win32::wts::SetState(3, WTSActive), ERROR_SUCCESS);
  EXPECT_EQ(getState_(), 1);
  run = RunTool({"off", "--session", "3"}, kUser);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(getState_(), 0);
  // The caller's own session by default.
  win32::testing::ChildOptions options{.uid = kUser, .gid = kUser};
  // Without --session the tool takes the session from the caller's environment, here 3.
  options.extraEnv = {"TOLM_SESSION_ID=3"};
  run = win32::testing::RunProgram(TRESSICK_TOOL, {"on"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(getState_(), 1);
}

TEST_F(TressickTest, RootSetsAStateThatTheUserCanChangeAgain) {
  // No uid is given, so this runs as root.
  ASSERT_EQ(RunTool({"on", "--session", "3"}).exitCode, 0);
  EXPECT_EQ(getState_(), 1);
  struct stat st {};
  // lstat looks at the entry itself, so a link in its place would not pass for the user's file.
  ASSERT_EQ(::lstat((Folder() / "3.65534").c_str(), &st), 0);
  // Root has to give the file away: the library counts only a file of the session's user, and in
  // the sticky folder the user could not replace one of root's.
  EXPECT_EQ(st.st_uid, kUser);
  ASSERT_EQ(RunTool({"off", "--session", "3"}, kUser).exitCode, 0);
  EXPECT_EQ(getState_(), 0);
}

TEST_F(TressickTest, AnotherAccountChangesNothing) {
  // It may not set the user's state.
  auto run = RunTool({"on", "--session", "3"}, kOther);
  // Exit status 1 is a refused operation; 2 is kept for command lines that cannot be used.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("only its user or root"), std::string::npos) << run.err;
  EXPECT_EQ(getState_(), 0);
  // A file it plants under the user's name is not the user's state, and the user hears that its
  // name is held; root's write replaces it.
  const std::string planted = (Folder() / "3.65534").string();
  // Mode 1777 lets any account create a name in the folder, so the planting itself succeeds.
  run = win32::testing::RunProgram("/bin/sh", {"-c", "echo on > '" + planted + "'"},
                                   {.uid = kOther, .gid = kOther});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The name and the text are right, but the owner is 65533 where 65534 is needed.
  EXPECT_EQ(getState_(), 0);
  // The sticky folder does not let the user replace another's file. The write gives EEXIST, which
  // the tool must report and not pass over.
  run = RunTool({"on", "--session", "3"}, kUser);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("held by another account"), std::string::npos) << run.err;
  // Root may replace it: the rename puts a new file, owned by the user, over the planted one.
  ASSERT_EQ(RunTool({"on", "--session", "3"}).exitCode, 0);
  EXPECT_EQ(getState_(), 1);
  // A link in the user's place is never followed.
  ASSERT_EQ(RunTool({"off", "--session", "3"}).exitCode, 0);
  // Frees the name so that the other account can put a link there.
  fs::remove(planted);
  // The link's target is a regular file of the right owner with the text "on". It would pass each
  // check on the file itself, so only the refusal to follow links keeps the state off.
  const fs::path target = root() / "on-state";
  {
    FILE* file = std::fopen(target.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("on\n", file);
    std::fclose(file);
    ASSERT_EQ(::chown(target.c_str(), kUser, kUser), 0);
  }
  run = win32::testing::RunProgram("/bin/ln", {"-s", target.string(), planted},
                                   {.uid = kOther, .gid = kOther});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(getState_(), 0);
  // Asks for the one session directly as well, so the result does not depend on the walk through
  // the session table.
  EXPECT_FALSE(tressick::IsOn(3, kUser));
}

// Names can be taken before the session exists. The logon has to remove such files, or the new
// user would be told that the name is held by another account.
TEST_F(TressickTest, StatesAnotherAccountLeftForAFutureSessionDoNotStopItsUsersSwitch) {
  // Session 5 is still to come: the other account takes the names its user's states will have.
  for (const char* name : {"5.65534", "5.65534.fullscreen"}) {
    const std::string planted = (Folder() / name).string();
    auto run = win32::testing::RunProgram("/bin/sh", {"-c", "echo on > '" + planted + "'"},
                                          {.uid = kOther, .gid = kOther});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  DWORD session = 0;
  // Asks for session number 5 because the planted names were made for it; the next check makes
  // sure that it was given.
  ASSERT_EQ(win32::wts::Logon(kUser, 5, &session), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(session, 5u);
  auto run = RunTool({"on", "--session", "5"}, kUser);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(getState_(), 1);
  // Both planted names are tried, as the state and the full-screen pid are separate files that the
  // logon must clear separately.
  run = RunTool({"fullscreen", "4242", "--session", "5"}, kUser);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto pid = reinterpret_cast<unsigned (*)()>(
      ::dlsym(library_, "NORVGamingMode_GetActiveFullScreenApplicationPID"));
  ASSERT_NE(pid, nullptr);
  // Session 3 is active too but has no pid set, so the search passes over it and finds the one of
  // session 5.
  EXPECT_EQ(pid(), 4242u);
}

// Malformed command lines must end with 2, and well-formed ones that the session table cannot
// satisfy with 1.
TEST_F(TressickTest, TheCommandLine) {
  auto run = RunTool({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("usage: tressick on"), std::string::npos);
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* says;
  };
  // "--session" without a value is itself the unexpected argument. Session 9 is not in the table,
  // while session 0 is there without an account, hence the two different messages.
  const Case cases[] = {
      {{}, 2, "no command"},
      {{"maybe"}, 2, "unknown command"},
      {{"on", "--session", "x"}, 2, "is not a session"},
      {{"on", "--session", "-1"}, 2, "is not a session"},
      {{"on", "--session"}, 2, "unexpected argument"},
      {{"on", "--session", "9"}, 1, "no such session"},
      {{"on", "--session", "0"}, 1, "nobody is logged on"},
  };
  for (const Case& c : cases) {
    run = RunTool(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// The pid follows the same rules as the gaming state, active session and right account, but is
// stored and reported on its own.
TEST_F(TressickTest, TheFullScreenApplicationOfAnActiveSessionIsReported) {
  auto pid = reinterpret_cast<unsigned (*)()>(
      ::dlsym(library_, "NORVGamingMode_GetActiveFullScreenApplicationPID"));
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid(), 0u);
  auto run = RunTool({"fullscreen", "4242", "--session", "3"}, kUser);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(pid(), 4242u);
  // Gaming mode itself stays off: the two are separate facts.
  EXPECT_EQ(getState_(), 0);
  ASSERT_EQ(win32::wts::SetState(3, WTSDisconnected), ERROR_SUCCESS);
  // The stored pid is untouched; it is hidden while the session is disconnected and shows again
  // below.
  EXPECT_EQ(pid(), 0u);
  ASSERT_EQ(win32::wts::SetState(3, WTSActive), ERROR_SUCCESS);
  EXPECT_EQ(pid(), 4242u);
  // Another account cannot set it for the session.
  run = RunTool({"fullscreen", "7", "--session", "3"}, kOther);
  EXPECT_EQ(run.exitCode, 1);
  // The refused attempt must leave the earlier pid in place, not clear it.
  EXPECT_EQ(pid(), 4242u);
  run = RunTool({"fullscreen", "off", "--session", "3"}, kUser);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(pid(), 0u);
  // 2147483648 is 2^31, one above the largest pid accepted. Zero is refused as well, since
  // clearing is spelt "off".
  for (const char* bad : {"0", "-1", "12x", "2147483648", ""}) {
    run = RunTool({"fullscreen", bad, "--session", "3"}, kUser);
    EXPECT_EQ(run.exitCode, 2) << bad;
  }
}

// Tests the parsers on plain strings, without files, sessions or the loaded library.
TEST(TressickStateTest, StateTexts) {
  EXPECT_EQ(tressick::ParseState("on"), true);
  EXPECT_EQ(tressick::ParseState("on\n"), true);
  EXPECT_EQ(tressick::ParseState("off\n"), false);
  // The match is exact: case, a second newline and trailing characters each make the text no
  // state.
  for (const char* text : {"", "ON", "on\n\n", "1", "onx"})
    EXPECT_EQ(tressick::ParseState(text), std::nullopt) << text;
  EXPECT_EQ(tressick::StateFileName(3, 1000), "3.1000");
  EXPECT_EQ(tressick::ParseFullScreenPid("77\n"), 77u);
  EXPECT_EQ(tressick::ParseFullScreenPid("off"), 0u);
  // "99999999999" has 11 digits and fails on its length, "0" on its value, and "1 " and "+5" on a
  // character that is no digit.
  for (const char* text : {"", "0", "x", "99999999999", "1 ", "+5"})
    EXPECT_EQ(tressick::ParseFullScreenPid(text), std::nullopt) << text;
}

}  // namespace
