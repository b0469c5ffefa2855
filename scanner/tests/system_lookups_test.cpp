// The machine lookups: the installation path and language from the registry's 32-bit view, and
// the fixed drives of the machine root.
#include "scanner/system_lookups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "win32/registry.h"
#include "win32_testing.h"

namespace {

class SystemLookupsTest : public win32::testing::MachineTest {};

void SetMachineText(REGSAM view, const char16_t* key, const char16_t* name,
                    const std::u16string& text) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

TEST_F(SystemLookupsTest, InstallPathAndLanguageComeFromThe32BitViewAndAreEmptyWhenMissing) {
  EXPECT_EQ(GetInstallPath(), QString());
  EXPECT_EQ(GetLanguage(), QString());
  SetMachineText(KEY_WOW64_32KEY, u"SOFTWARE\\Norvane\\Halvrin", u"InstallPath",
                 u"C:\\Program Files\\Norvane\\Vessa");
  SetMachineText(KEY_WOW64_32KEY, u"SOFTWARE\\Norvane\\Quorvex", u"Language", u"fi");
  // The 64-bit view's values are another key's.
  SetMachineText(KEY_WOW64_64KEY, u"SOFTWARE\\Norvane\\Quorvex", u"Language", u"de");
  EXPECT_EQ(GetInstallPath(), QStringLiteral("C:\\Program Files\\Norvane\\Vessa"));
  EXPECT_EQ(GetLanguage(), QStringLiteral("fi"));
}

TEST_F(SystemLookupsTest, TheFixedDrivesAreTheSystemDriveAndEveryDriveFolder) {
  EXPECT_EQ(GetFixedDrives(), QStringList{QStringLiteral("C:\\")});
  std::filesystem::create_directories(root() / "drive_e");
  std::filesystem::create_directories(root() / "drive_d");
  // Not drives: a file of a drive folder's name, and a folder of another name.
  std::ofstream(root() / "drive_f") << "not a folder";
  std::filesystem::create_directories(root() / "drive_gh");
  EXPECT_EQ(GetFixedDrives(),
            (QStringList{QStringLiteral("C:\\"), QStringLiteral("D:\\"), QStringLiteral("E:\\")}));
}

}  // namespace
