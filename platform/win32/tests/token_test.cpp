// Process identity: the token of the current process as root (SYSTEM) and as an unprivileged
// account, membership checks and session ids.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/security.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

// The starting values match no expected answer: elevated is expected to be 0 or 1 and admin FALSE
// or TRUE. A field that was not filled in therefore fails its check.
struct Identity {
  std::u16string user;
  DWORD integrity = 0;
  DWORD elevated = 2;
  BOOL admin = -1;
};

// Collects the four facts through the calls a program would use: user, integrity and elevation
// come from the process token, administrator membership from a separate check. False means that a
// call failed, not that the account lacks something.
bool ReadIdentity(Identity* out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  // The usual two-step query: a call without a buffer has to fail with ERROR_INSUFFICIENT_BUFFER
  // and leave the required size in needed.
  if (GetTokenInformation(token, TokenUser, nullptr, 0, &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  std::vector<BYTE> buffer(needed);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) return false;
  // TOKEN_USER holds a pointer to its SID, so the text is made before the buffer is reused for the
  // next query.
  out->user = win32::security::SidToString(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &needed);
  buffer.assign(needed, 0);
  if (!GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), needed, &needed))
    return false;
  auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data());
  auto* sid = static_cast<SID*>(label->Label.Sid);
  // A SID is 8 bytes of header followed by 4-byte sub-authorities, and the last of these is the
  // integrity level. A label with one sub-authority has it at offset 8 + 4 * 0 = 8.
  std::memcpy(&out->integrity, reinterpret_cast<BYTE*>(sid) + 8 + 4 * (sid->SubAuthorityCount - 1),
              4);
  TOKEN_ELEVATION elevation{};
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &needed))
    return false;
  out->elevated = elevation.TokenIsElevated;
  CloseHandle(token);
  PSID admins = nullptr;
  // Builds S-1-5-32-544, the local administrators group, from its two sub-authorities.
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins))
    return false;
  BOOL member = FALSE;
  // A null token asks about the caller's own identity. The return value tells whether the check
  // worked; the answer itself is in member.
  bool ok = CheckTokenMembership(nullptr, admins, &member) != FALSE;
  FreeSid(admins);
  out->admin = member;
  return ok;
}

// Runs in a child process, where a failed expectation would not reach the parent. Each mismatch
// has its own exit code, so the number names the fact that was wrong.
TOLM_TEST_CHILD(ReportIdentity) {
  Identity identity;
  if (!ReadIdentity(&identity)) return 1;
  if (identity.user != win32::identity::SidStringForUid(::getuid())) return 2;
  if (identity.integrity != SECURITY_MANDATORY_MEDIUM_RID) return 3;
  if (identity.elevated != 0) return 4;
  if (identity.admin != FALSE) return 5;
  return 0;
}

class TokenTest : public win32::testing::MachineTest {};

// Holds only when the tests run as root, which is presented as the SYSTEM account, S-1-5-18.
TEST_F(TokenTest, RootIsSystemElevatedAtSystemIntegrity) {
  Identity identity;
  ASSERT_TRUE(ReadIdentity(&identity));
  EXPECT_EQ(identity.user, u"S-1-5-18");
  EXPECT_EQ(identity.integrity, SECURITY_MANDATORY_SYSTEM_RID);
  EXPECT_EQ(identity.elevated, 1u);
  EXPECT_EQ(identity.admin, TRUE);
}

TEST_F(TokenTest, UnprivilegedAccountIsMediumAndNotAdministrator) {
  win32::identity::MachineDomainSid();  // made by the machine's owner, read by the child
  // Exit code 0 means that every check in ReportIdentity passed under the unprivileged ids.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "ReportIdentity", {}, win32::testing::ChildOptions{.uid = 65534, .gid = 65534})),
            0);
}

TEST_F(TokenTest, BadArgumentsFailCleanly) {
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_QUERY, nullptr));
  DWORD needed = 0;
  EXPECT_FALSE(
      GetTokenInformation(reinterpret_cast<HANDLE>(0x1234), TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(OpenProcessToken(CURRENT_PROCESS_PSEUDO_HANDLE, TOKEN_QUERY, &token));
  BYTE small[4];
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The size is reported even though the call failed, so a caller can allocate that much and try
  // again.
  EXPECT_GT(needed, sizeof small);
  // The buffer is too small here as well, yet the error differs: the information class is refused
  // before the size matters.
  EXPECT_FALSE(GetTokenInformation(token, TokenPrivileges, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  BOOL member = TRUE;
  EXPECT_FALSE(CheckTokenMembership(token, nullptr, &member));
  EXPECT_TRUE(CloseHandle(token));
}

TEST_F(TokenTest, SidTextRoundTripsAndWellKnownGroupsMatch) {
  auto bytes = win32::security::SidFromString(u"S-1-5-21-1-2-3-1000");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(win32::security::SidToString(bytes.data()), u"S-1-5-21-1-2-3-1000");
  // Five sub-authorities follow the 8-byte header, namely 21, 1, 2, 3 and 1000, which makes 28
  // bytes.
  EXPECT_EQ(GetLengthSid(bytes.data()), 8u + 5 * 4);
  EXPECT_TRUE(win32::security::SidFromString(u"S-1-x").empty());
  EXPECT_TRUE(win32::security::SidFromString(u"X-1-5").empty());
  // Everyone, authenticated users, the local users group and the account's own SID. member starts
  // as FALSE, so the call has to set it.
  for (const char16_t* group : {u"S-1-1-0", u"S-1-5-11", u"S-1-5-32-545", u"S-1-5-18"}) {
    auto sid = win32::security::SidFromString(group);
    BOOL member = FALSE;
    ASSERT_TRUE(CheckTokenMembership(nullptr, sid.data(), &member));
    EXPECT_TRUE(member) << win32::Utf16ToUtf8(group);
  }
  auto guests = win32::security::SidFromString(u"S-1-5-32-546");
  // Starts as TRUE, the opposite of the expected answer, so a call that left it untouched would be
  // caught.
  BOOL member = TRUE;
  ASSERT_TRUE(CheckTokenMembership(nullptr, guests.data(), &member));
  EXPECT_FALSE(member);
}

TEST_F(TokenTest, SessionIdsComeFromTheProcessEnvironment) {
  DWORD session = 99;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session));
  EXPECT_EQ(session, win32::machine::CurrentSessionId());
  pid_t child = win32::testing::SpawnChild(
      "SleepInSession", {}, win32::testing::ChildOptions{.extraEnv = {"TOLM_SESSION_ID=3"}});
  DWORD childSession = 0;
  bool found = false;
  // The child may not be up yet with its own environment, so the lookup is repeated for about two
  // seconds, 200 times 10 milliseconds, until it shows session 3.
  for (int i = 0; i < 200 && !found; ++i) {
    found = ProcessIdToSessionId(static_cast<DWORD>(child), &childSession) && childSession == 3;
    if (!found) ::usleep(10000);
  }
  EXPECT_TRUE(found);
  ::kill(child, SIGKILL);
  // Ended but not yet reaped: its number still names it, its session is gone with it.
  siginfo_t info{};
  // WNOWAIT waits for the end of the child but leaves it unreaped, so its process number cannot be
  // reused before the lookup below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessIdToSessionId(static_cast<DWORD>(child), &childSession));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  win32::testing::WaitChild(child);
  // Far above the largest process number Linux hands out, so no process can have it.
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Sleeps longer than the parent's polling lasts, yet ends by itself if the parent stops before
// killing it.
TOLM_TEST_CHILD(SleepInSession) {
  ::sleep(20);
  return 0;
}

}  // namespace
