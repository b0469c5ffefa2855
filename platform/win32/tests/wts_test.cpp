/*
 * Exercises the session table: which session a logon takes, how states change, which events are
 * recorded, who may get a user's token, and the wts tool working on the same table. The win32::wts
 * functions change the table, while Enumerate and UserOf read it back through the public WTS
 * calls, so one side checks the other. Refusals that depend on the caller's account are tried in
 * child processes under uid 65534, which report through their exit codes.
 */
#include "win32/wts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "win32/identity.h"
#include "win32/security.h"
#include "win32_testing.h"

namespace {

class WtsTest : public win32::testing::MachineTest {};

// An owned copy of one enumerated session. The defaulted comparison lets a whole table be checked
// with one EXPECT_EQ, order included.
struct SessionRow {
  DWORD id;
  WTS_CONNECTSTATE_CLASS state;
  std::u16string station;
  bool operator==(const SessionRow&) const = default;
};

// The names are copied into the rows before WTSFreeMemory releases the array together with the
// strings it points to.
std::vector<SessionRow> Enumerate() {
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  std::vector<SessionRow> rows;
  for (DWORD i = 0; i < count; ++i)
    rows.push_back({info[i].SessionId, info[i].State, info[i].pWinStationName});
  WTSFreeMemory(info);
  return rows;
}

// Tells two cases apart: an empty string is a session without a user, "<failed>" a query that was
// refused.
std::u16string UserOf(DWORD session) {
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &name, &bytes))
    return u"<failed>";
  std::u16string result(name);
  // The size is in bytes and includes the terminator: "nobody" gives (6 + 1) * 2 = 14.
  EXPECT_EQ(bytes, (result.size() + 1) * sizeof(char16_t));
  WTSFreeMemory(name);
  return result;
}

TEST_F(WtsTest, FreshMachineHasTheServicesSessionAndAFreeConsole) {
  std::vector<SessionRow> expected{{0, WTSDisconnected, u"Services"},
                                   {1, WTSConnected, u"Console"}};
  EXPECT_EQ(Enumerate(), expected);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  EXPECT_EQ(UserOf(1), u"");
}

TEST_F(WtsTest, LogonTakesTheConsoleThenOpensNewSessionsAndLogoffUndoesThem) {
  DWORD first = 0, second = 0;
  // Without a requested session the table chooses: the first logon takes the free console, session
  // 1, and the next opens session 2.
  ASSERT_EQ(win32::wts::Logon(65534, std::nullopt, &first), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::Logon(1, std::nullopt, &second), ERROR_SUCCESS);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(UserOf(1), u"nobody");
  EXPECT_EQ(UserOf(2), u"daemon");
  std::vector<SessionRow> expected{
      {0, WTSDisconnected, u"Services"}, {1, WTSActive, u"Console"}, {2, WTSActive, u"RDP-Tcp#2"}};
  EXPECT_EQ(Enumerate(), expected);

  ASSERT_EQ(win32::wts::SetState(2, WTSDisconnected), ERROR_SUCCESS);
  LPWSTR state = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSConnectState, &state, &bytes));
  // For WTSConnectState the buffer holds an enum value rather than text, despite its LPWSTR type.
  EXPECT_EQ(*reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(state), WTSDisconnected);
  WTSFreeMemory(state);

  ASSERT_EQ(win32::wts::Logoff(2), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::Logoff(1), ERROR_SUCCESS);
  // Logging off removes the row of session 2, but the console stays and goes back to connected,
  // ready for the next logon.
  expected = {{0, WTSDisconnected, u"Services"}, {1, WTSConnected, u"Console"}};
  EXPECT_EQ(Enumerate(), expected);
  EXPECT_EQ(win32::wts::Logoff(7), ERROR_FILE_NOT_FOUND);
  // Session 0 is in the table, so it gets a different error from the unknown session 7.
  EXPECT_EQ(win32::wts::Logoff(0), ERROR_INVALID_PARAMETER);
}

TEST_F(WtsTest, EveryChangeIsRecordedAsTheSessionChangeAServiceHears) {
  DWORD id = 0;
  ASSERT_EQ(win32::wts::Logon(65534, std::nullopt, &id), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::SetState(1, WTSDisconnected), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::SetState(1, WTSActive), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::Logon(1, 4, &id), ERROR_SUCCESS);
  ASSERT_EQ(win32::wts::Logoff(1), ERROR_SUCCESS);
  using E = win32::wts::SessionEvent;
  // Each entry is sequence, kind, session. Session 1 is the console, so its state changes are
  // recorded as console disconnect and connect.
  std::vector<E> expected{{1, win32::wts::WTS_SESSION_LOGON, 1},
                          {2, win32::wts::WTS_CONSOLE_DISCONNECT, 1},
                          {3, win32::wts::WTS_CONSOLE_CONNECT, 1},
                          {4, win32::wts::WTS_SESSION_LOGON, 4},
                          {5, win32::wts::WTS_SESSION_LOGOFF, 1}};
  EXPECT_EQ(win32::wts::SessionEventsSince(0), expected);
  // The argument is exclusive: asking since 4 returns only the event with sequence 5.
  EXPECT_EQ(win32::wts::SessionEventsSince(4),
            std::vector<E>(expected.begin() + 4, expected.end()));
  // Session 4 starts out active and i = 0 disconnects it, so each of the 300 calls is a real
  // change and records an event.
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(win32::wts::SetState(4, i % 2 ? WTSActive : WTSDisconnected), ERROR_SUCCESS);
  auto kept = win32::wts::SessionEventsSince(0);
  EXPECT_EQ(kept.size(), win32::wts::kMaxSessionEvents);
  // 5 earlier events plus 300 give 305: the numbering goes on while the oldest entries drop out of
  // the capped list.
  EXPECT_EQ(kept.back().sequence, 305u);
}

TEST_F(WtsTest, UserTokenIsGivenToSystemForSessionsWithAUserOnly) {
  // Writes the table directly to get a session with a user (3) beside a listener without one (4);
  // session 9 is left out for the not-found case.
  ASSERT_EQ(win32::wts::WriteSessions({{0, WTSActive, std::nullopt, u"Services"},
                                       {3, WTSActive, 65534, u"RDP-Tcp#3"},
                                       {4, WTSListen, std::nullopt, u"RDP-Tcp"}}),
            ERROR_SUCCESS);
  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(3, &token));
  uid_t uid = 0;
  DWORD session = 0;
  ASSERT_TRUE(win32::wts::TokenAccount(token, &uid, &session));
  EXPECT_EQ(uid, 65534u);
  EXPECT_EQ(session, 3u);
  // The token answers the ordinary token queries as that user in that session.
  DWORD tokenSession = 0, size = 0;
  ASSERT_TRUE(
      GetTokenInformation(token, TokenSessionId, &tokenSession, sizeof tokenSession, &size));
  EXPECT_EQ(tokenSession, 3u);
  // Larger than TOKEN_USER because the SID that its pointer refers to is placed in the same
  // buffer.
  BYTE userBuffer[256];
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &size));
  EXPECT_EQ(win32::security::SidToString(reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid),
            win32::identity::SidStringForUid(65534));
  // Starts as TRUE so that the FALSE checked below must have been written by the call.
  BOOL admin = TRUE;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
  ASSERT_TRUE(CheckTokenMembership(token, admins, &admin));
  EXPECT_FALSE(admin);
  FreeSid(admins);
  CloseHandle(token);
  // Session 4 exists but has no user, hence ERROR_NO_TOKEN; a session missing from the table gives
  // ERROR_FILE_NOT_FOUND instead.
  EXPECT_FALSE(WTSQueryUserToken(4, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_FALSE(WTSQueryUserToken(9, &token));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  LPWSTR text = nullptr;
  DWORD bytes = 0;
  EXPECT_FALSE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 9, WTSUserName, &text, &bytes));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Exit code 10 is the expected refusal, 11 another error, and 0 means that a token was handed out.
TOLM_TEST_CHILD(QueryTokenAsUser) {
  HANDLE token = nullptr;
  if (WTSQueryUserToken(1, &token)) return 0;
  return GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 10 : 11;
}
// 10 is the expected refusal; any other result, success included, gives 11.
TOLM_TEST_CHILD(LogonAsUser) {
  DWORD id = 0;
  return win32::wts::Logon(65534, std::nullopt, &id) == ERROR_ACCESS_DENIED ? 10 : 11;
}

TEST_F(WtsTest, OrdinaryAccountsMayNeitherTakeTokensNorChangeTheTable) {
  DWORD id = 0;
  // Gives session 1 a user first, so the child's query cannot fail merely for want of one. That
  // user is the child's own account, and it is still refused.
  ASSERT_EQ(win32::wts::Logon(65534, std::nullopt, &id), ERROR_SUCCESS);
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("QueryTokenAsUser", {}, {.uid = 65534, .gid = 65534})),
            10);
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("LogonAsUser", {}, {.uid = 65534, .gid = 65534})),
            10);
}

TEST_F(WtsTest, BadArgumentsAreRefused) {
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  // Version 2 is the only difference from the call in Enumerate, which passes 1.
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &info, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WTSQueryUserToken(1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The station names differ, so the repeated id alone makes the table invalid.
  std::vector<win32::wts::Session> duplicate{{1, WTSActive, std::nullopt, u"A"},
                                             {1, WTSActive, std::nullopt, u"B"}};
  EXPECT_EQ(win32::wts::WriteSessions(duplicate), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win32::wts::Logon(0, std::nullopt, nullptr), ERROR_INVALID_PARAMETER);
}

// Runs the wts tool of this build; returns its exit code and output (standard output, then
// standard error).
int RunWts(const std::vector<std::string>& arguments, std::string* out) {
  namespace fs = std::filesystem;
  // Resolves the running test's path and goes up from its directory to the sibling bin: /b/tests/t
  // leads to /b/bin/wts.
  std::string tool =
      (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "wts").string();
  win32::testing::ProgramRun run = win32::testing::RunProgram(tool, arguments);
  *out = run.out + run.err;
  return run.exitCode;
}

TEST_F(WtsTest, ToolLogsUsersOnAndOffAndListsTheTable) {
  std::string out;
  ASSERT_EQ(RunWts({"logon", "nobody"}, &out), 0) << out;
  EXPECT_EQ(out, "1\n");
  ASSERT_EQ(RunWts({"logon", "daemon", "--session", "5"}, &out), 0) << out;
  EXPECT_EQ(out, "5\n");
  ASSERT_EQ(RunWts({"disconnect", "5"}, &out), 0) << out;
  ASSERT_EQ(RunWts({"list"}, &out), 0);
  EXPECT_NE(out.find("nobody"), std::string::npos) << out;
  EXPECT_NE(out.find("Disconnected"), std::string::npos) << out;
  // Reads in this process what the tool wrote from its own, which shows that both work on one
  // table.
  auto session = win32::wts::FindSession(5);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->uid, std::optional<uid_t>(1));
  EXPECT_EQ(session->state, WTSDisconnected);
  // Exit code 1 reports an operation that failed, here an unknown user; 2, below, a state name the
  // tool does not accept.
  EXPECT_EQ(RunWts({"logon", "no-such-user-here"}, &out), 1);
  EXPECT_EQ(RunWts({"state", "5", "Bogus"}, &out), 2);
  ASSERT_EQ(RunWts({"logoff", "5"}, &out), 0) << out;
  EXPECT_FALSE(win32::wts::FindSession(5));
}

}  // namespace
