/*
 * Checks that seeding an account leaves matching traces in the registry and in the directory tree
 * under root(), that the environment block of a session token names the same places, and that a
 * profile loads only with well-formed arguments. The account is uid 65534, which shows up as
 * nobody in paths and names. The tokens come straight from CreateSessionToken, so these tests make
 * no logon first.
 */
#include "win32/userenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "win32/identity.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

class UserEnvTest : public win32::testing::MachineTest {};

// RRF_NOEXPAND returns REG_EXPAND_SZ data as stored, so callers can compare text such as
// %USERPROFILE% literally. A failed read, which includes a value of another type or one too long
// for the buffer, gives "<missing>", and that then shows in the failed expectation.
std::u16string ReadText(HKEY root, const std::u16string& key, const char16_t* name) {
  char16_t buffer[512] = {};
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   &type, buffer, &size) != ERROR_SUCCESS)
    return u"<missing>";
  return buffer;
}

TEST_F(UserEnvTest, SeedingAnAccountWritesItsProfileEntryFolderAndShellFolders) {
  ASSERT_EQ(win32::userenv::SeedAccount(65534), ERROR_SUCCESS);
  std::u16string sid = win32::identity::SidStringForUid(65534);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE,
                     u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid,
                     u"ProfileImagePath"),
            u"C:\\Users\\nobody");
  std::u16string shell =
      sid + u"\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  EXPECT_EQ(ReadText(HKEY_USERS, shell, u"Local AppData"), u"%USERPROFILE%\\AppData\\Local");
  EXPECT_EQ(ReadText(HKEY_USERS, shell, u"Personal"), u"%USERPROFILE%\\Documents");
  struct stat st {};
  ASSERT_EQ(::stat((root() / "drive_c/Users/nobody").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions: owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(root() / "drive_c/Users/nobody/AppData/Local/Temp"));

  ASSERT_EQ(win32::userenv::SeedMachine(), ERROR_SUCCESS);
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE,
                     u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                     u"Common AppData"),
            u"%ProgramData%");
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                     u"ProgramFilesDir (x86)"),
            u"C:\\Program Files (x86)");
}

TEST_F(UserEnvTest, EnvironmentBlockOfASessionTokenDescribesItsAccountAndSession) {
  HANDLE token = win32::wts::CreateSessionToken(65534, 2);
  void* block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
  std::map<std::u16string, std::u16string> vars;
  std::u16string previous;
  // The block is a run of NUL-terminated strings closed by an empty one. Each step passes the text
  // and its terminator: for "A=1" that is 3 + 1 = 4 units.
  for (auto* p = static_cast<const char16_t*>(block); *p != 0; p += std::u16string(p).size() + 1) {
    std::u16string entry(p);
    // Splits at the first '=', so a value may itself contain more of them.
    size_t eq = entry.find(u'=');
    ASSERT_NE(eq, std::u16string::npos);
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The map holds copies, so the block can go before the checks.
  DestroyEnvironmentBlock(block);
  EXPECT_EQ(vars[u"USERPROFILE"], u"C:\\Users\\nobody");
  EXPECT_EQ(vars[u"USERNAME"], u"nobody");
  EXPECT_EQ(vars[u"LOCALAPPDATA"], u"C:\\Users\\nobody\\AppData\\Local");
  EXPECT_EQ(vars[u"TEMP"], u"C:\\Users\\nobody\\AppData\\Local\\Temp");
  EXPECT_EQ(vars[u"TOLM_SESSION_ID"], u"2");
  EXPECT_EQ(vars[u"TOLM_ROOT"], win32::Utf8ToUtf16(root().string()));
  EXPECT_EQ(vars[u"SystemRoot"], u"C:\\Windows");
  // count() tells an absent variable from an empty one; operator[] would insert an empty string
  // and hide the difference.
  EXPECT_EQ(vars.count(u"TOLM_TEST_CHILD"), 0u);
  CloseHandle(token);
}

TEST_F(UserEnvTest, LoadUserProfileChecksItsArgumentsAndOpensTheAccountsHive) {
  HANDLE token = win32::wts::CreateSessionToken(65534, 2);
  PROFILEINFOW profile{};
  // One byte short of the structure. The name is filled in before the call, so the size is all
  // that separates this refusal from the success below.
  profile.dwSize = sizeof profile - 1;
  char16_t name[] = u"nobody";
  profile.lpUserName = name;
  EXPECT_FALSE(LoadUserProfileW(token, &profile));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  profile.dwSize = sizeof profile;
  ASSERT_TRUE(LoadUserProfileW(token, &profile));
  ASSERT_NE(profile.hProfile, nullptr);
  HKEY shell = nullptr;
  EXPECT_EQ(
      RegOpenKeyExW(reinterpret_cast<HKEY>(profile.hProfile),
                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                    0, KEY_READ, &shell),
      ERROR_SUCCESS);
  RegCloseKey(shell);
  EXPECT_TRUE(UnloadUserProfile(token, profile.hProfile));
  // The structure is still the one accepted above, so the refusal is down to the handle.
  EXPECT_FALSE(LoadUserProfileW(reinterpret_cast<HANDLE>(0x1234), &profile));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(token);
}

}  // namespace
