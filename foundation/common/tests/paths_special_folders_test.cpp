/*
 * Tests how NorvPath finds special folders, on a machine whose registry is seeded before each
 * test. The shell folder lookups read User Shell Folders values and expand the variables in them;
 * for the machine and the process's own user they can fall back to the shell, while another user's
 * folder then comes back empty. Tests steer this by changing one variable or registry value and
 * comparing the result with the expected path. The variables belong to the process, so teardown
 * restores them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norv/path.h"
#include "win32/file.h"
#include "win32/identity.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/userenv.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

// The same subkey is used below HKEY_LOCAL_MACHINE, below HKEY_CURRENT_USER and, after a SID,
// below HKEY_USERS.
constexpr char16_t kMachineShellFolders[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

class SpecialFolderTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::shell::RegisterSystemLibraries();
    ASSERT_EQ(win32::userenv::SeedMachine(), ERROR_SUCCESS);
    ASSERT_EQ(win32::userenv::SeedAccount(0), ERROR_SUCCESS);
  }
  void TearDown() override {
    // Removing a variable would also remove the machine's default: put the defaults back.
    SetEnvironmentVariableW(u"ProgramData", u"C:\\ProgramData");
    SetEnvironmentVariableW(u"USERPROFILE", u"C:\\Windows\\System32\\config\\systemprofile");
    MachineTest::TearDown();
  }
  // Stores an expandable string, so a reader is expected to replace %NAME% references. The asserts
  // return from this helper alone; the calling test goes on after a failure.
  static void SetText(HKEY root, const std::u16string& key, const char16_t* name,
                      const std::u16string& value) {
    HKEY opened = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr),
        ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null: a value of 2 characters takes (2 +
    // 1) * 2 = 6.
    ASSERT_EQ(
        RegSetValueExW(opened, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2)),
        ERROR_SUCCESS);
    RegCloseKey(opened);
  }
};

TEST_F(SpecialFolderTest, CommonAppDataExpandsTheProgramDataVariableOfTheProcess) {
  // The variable is changed after seeding, so the new result shows that expansion happens at the
  // call, with the process's own environment.
  ASSERT_TRUE(SetEnvironmentVariableW(u"ProgramData", u"C:\\Data"));
  EXPECT_EQ(NorvPath::GetSpecialFolder(NorvPath::SpecialFolder::CommonAppData), u"C:\\Data");
  ASSERT_TRUE(SetEnvironmentVariableW(u"ProgramData", u"C:\\ProgramData"));
  EXPECT_EQ(NorvPath::GetSpecialFolder(0), u"C:\\ProgramData");
}

TEST_F(SpecialFolderTest, AnotherUsersFolderComesFromItsKeysAndItsProfileListEntry) {
  ASSERT_EQ(win32::userenv::SeedAccount(65534), ERROR_SUCCESS);
  // The SID is built from the uid seeded above, whose profile is C:\Users\nobody.
  std::u16string sid = win32::identity::SidStringForUid(65534);
  EXPECT_EQ(NorvPath::GetSpecialFolderForUser(NorvPath::LocalAppData, sid),
            u"C:\\Users\\nobody\\AppData\\Local");
  EXPECT_EQ(NorvPath::GetSpecialFolderForUser(NorvPath::Documents, sid),
            u"C:\\Users\\nobody\\Documents");
  // A SID the profile list does not know: empty, and the shell is not asked for it.
  EXPECT_EQ(NorvPath::GetSpecialFolderForUser(NorvPath::LocalAppData, u"S-1-5-21-1-2-3-4000"), u"");
  EXPECT_EQ(NorvPath::GetSpecialFolderForUser(NorvPath::Profile, u"S-1-5-21-1-2-3-4000"), u"");
  // Machine folders ignore the SID.
  for (int id = 0; id <= 6; ++id)
    EXPECT_EQ(NorvPath::GetSpecialFolderForUser(id, sid), NorvPath::GetSpecialFolder(id)) << id;
}

TEST_F(SpecialFolderTest, OwnFoldersComeFromTheCurrentUserKeysOrTheShell) {
  const std::u16string profile = u"C:\\Windows\\System32\\config\\systemprofile";
  EXPECT_EQ(NorvPath::GetSpecialFolder(NorvPath::LocalAppData), profile + u"\\AppData\\Local");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kMachineShellFolders, 0, KEY_WRITE, &key),
            ERROR_SUCCESS);
  // With its value gone the folder must come from the shell, which gives the same path, so the
  // expected text does not change.
  ASSERT_EQ(RegDeleteValueW(key, u"Local AppData"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(NorvPath::GetSpecialFolder(NorvPath::LocalAppData),
            profile + u"\\AppData\\Local");  // the shell's
  ASSERT_TRUE(SetEnvironmentVariableW(u"USERPROFILE", u"C:\\Users\\Someone"));
  EXPECT_EQ(NorvPath::GetSpecialFolder(NorvPath::Profile), u"C:\\Users\\Someone");
}

TEST_F(SpecialFolderTest, ValueWithAnUnexpandedReferenceFallsBackToTheShell) {
  // An undefined variable stays in the text as %NO_SUCH_VARIABLE%, which makes the value unusable
  // as a path.
  SetText(HKEY_LOCAL_MACHINE, kMachineShellFolders, u"Common Desktop",
          u"%NO_SUCH_VARIABLE%\\Desktop");
  EXPECT_EQ(NorvPath::GetSpecialFolder(NorvPath::CommonDesktop), u"C:\\Users\\Public\\Desktop");
  ASSERT_EQ(win32::userenv::SeedAccount(65534), ERROR_SUCCESS);
  std::u16string sid = win32::identity::SidStringForUid(65534);
  SetText(HKEY_USERS, sid + u"\\" + kMachineShellFolders, u"Favorites",
          u"%NO_SUCH_VARIABLE%\\Favorites");
  EXPECT_EQ(NorvPath::GetSpecialFolderForUser(NorvPath::Favorites, sid),
            u"");  // no shell for another user
}

TEST_F(SpecialFolderTest, ProgramFilesX86FallsBackToProgramFilesAndUnknownIdsAreEmpty) {
  EXPECT_EQ(NorvPath::GetSpecialFolder(NorvPath::ProgramFilesX86), u"C:\\Program Files (x86)");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0,
                          KEY_WRITE, &key),
            ERROR_SUCCESS);
  // Without this value the lookup must give the plain Program Files folder instead of an empty
  // result.
  ASSERT_EQ(RegDeleteValueW(key, u"ProgramFilesDir (x86)"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(NorvPath::GetSpecialFolder(NorvPath::ProgramFilesX86), u"C:\\Program Files");
  // Numbers that name no folder give an empty string, negative and large ones included.
  for (int id : {7, -1, 21, 1000}) EXPECT_EQ(NorvPath::GetSpecialFolder(id), u"") << id;
}

TEST_F(SpecialFolderTest, TempFolderIsThePlatformsWithItsBackslash) {
  EXPECT_EQ(NorvPath::GetTempFolder(), u"C:\\Windows\\Temp\\");
}

}  // namespace
