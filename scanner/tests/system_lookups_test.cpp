// The machine lookups: the installation path and language from the registry's 32-bit view, and
// the fixed drives of the machine root.
#include "scanner/system_lookups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "norv/win32_registry.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace {

class SystemLookupsTest : public win32::testing::MachineTest {};

TEST_F(SystemLookupsTest, InstallPathAndLanguageComeFromThe32BitViewAndAreEmptyWhenMissing) {
  EXPECT_EQ(GetInstallPath(), QString());
  EXPECT_EQ(GetLanguage(), QString());
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  ASSERT_TRUE(registry.WriteString(std::string("SOFTWARE\\Norvane\\Halvrin"), "InstallPath",
                                   std::u16string(u"C:\\Program Files\\Norvane\\Vessa")));
  ASSERT_TRUE(registry.WriteString(std::string("SOFTWARE\\Norvane\\Quorvex"), "Language",
                                   std::u16string(u"fi")));
  // The 64-bit view's values are another key's.
  Win32Registry native;
  native.SetViewFlags(KEY_WOW64_64KEY);
  ASSERT_TRUE(native.WriteString(std::string("SOFTWARE\\Norvane\\Quorvex"), "Language",
                                 std::u16string(u"de")));
  EXPECT_EQ(GetInstallPath(), QStringLiteral("C:\\Program Files\\Norvane\\Vessa"));
  EXPECT_EQ(GetLanguage(), QStringLiteral("fi"));
}

TEST_F(SystemLookupsTest, TheFixedDrivesAreTheSystemDriveAndEveryDriveFolder) {
  EXPECT_EQ(GetFixedDrives(), QStringList{QStringLiteral("C:\\")});
  std::filesystem::create_directories(root() / "drive_e");
  std::filesystem::create_directories(root() / "drive_d");
  // Not a drive: a file of that name.
  std::filesystem::create_directories(root() / "drive_g_not");
  EXPECT_EQ(GetFixedDrives(),
            (QStringList{QStringLiteral("C:\\"), QStringLiteral("D:\\"), QStringLiteral("E:\\")}));
}

}  // namespace
