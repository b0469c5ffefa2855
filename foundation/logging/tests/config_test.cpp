// Configuration from the registry: the three-key lookup, bounds and the log root folder.
#include "norv/logging/config.h"

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "norv/logging/log.h"
#include "win32/file.h"

namespace logging_test {
namespace {

using namespace NorvTolmLogging;

class ConfigTest : public LogTest {};

// One row of the lookup table. An empty optional means the value is not written at that key at
// all, which differs from writing 0xFFFFFFFF there.
struct LevelCase {
  const char* name;
  std::optional<uint32_t> component, product, common;
  int expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's raw bytes.
void PrintTo(const LevelCase& c, std::ostream* out) { *out << c.name; }

class LogLevelLookupTest : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelLookupTest, MostSpecificKeyWins) {
  const LevelCase& c = GetParam();
  // Only the keys a case names are written, and 4 is the default passed in, so a result of 4 means
  // that no key supplied a level.
  if (c.component) SetLoggingDword(u"P\\C", u"LogLevel", *c.component);
  if (c.product) SetLoggingDword(u"P", u"LogLevel", *c.product);
  if (c.common) SetLoggingDword(u"", u"LogLevel", *c.common);
  EXPECT_EQ(ReadLogLevel(u"P", u"C", 4), c.expected);
}

// 0xFFFFFFFF counts as absent at the component and product keys, so the search goes on: with all
// ones at both and 5 at the common key the result is 5. The common key is the last one, and there
// all ones are returned as they are, which reads as -1 in a signed int.
INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelLookupTest,
    ::testing::Values(LevelCase{"ComponentWins", 3, 6, 5, 3},
                      LevelCase{"ProductWins", std::nullopt, 6, 5, 6},
                      LevelCase{"CommonWins", std::nullopt, std::nullopt, 5, 5},
                      LevelCase{"DefaultWhenNone", std::nullopt, std::nullopt, std::nullopt, 4},
                      LevelCase{"AllOnesAtComponentIsAbsent", 0xFFFFFFFF, 6, 5, 6},
                      LevelCase{"AllOnesAtProductIsAbsent", 0xFFFFFFFF, 0xFFFFFFFF, 5, 5},
                      LevelCase{"AllOnesAtCommonIsReturned", std::nullopt, std::nullopt, 0xFFFFFFFF,
                                -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, AllOnesLevelAtTheCommonKeyLetsNoLinePass) {
  SetLoggingDword(u"", u"LogLevel", 0xFFFFFFFF);
  NorvTolmLog_OpenW(u"P", u"Silent", 6, 0);
  // The level read is -1, which overrides the 6 given at opening. Even level 1 lies above it, so
  // no line is written and the file is never made.
  for (int level = 1; level <= 6; ++level) EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(level));
  NorvTolmLog_PrintW(1, u"fatal");
  NorvTolmLog_Close();
  EXPECT_FALSE(Exists(LogPath(u"P", u"Silent")));
}

TEST_F(ConfigTest, RegistryLevelOverridesTheOpenLevel) {
  SetLoggingDword(u"P\\Chatty", u"LogLevel", 6);
  NorvTolmLog_OpenW(u"P", u"Chatty", 2, 0);
  EXPECT_TRUE(NorvTolmLog_IsLevelEnabled(6));
}

TEST_F(ConfigTest, ValueOfAnotherTypeIsIgnoredAndTheNextKeyUsed) {
  // The text "7" is not parsed as a number: the result is the default of 2. Once the product key
  // holds a DWORD, its 5 is found past the string still present at the component key.
  SetLoggingString(u"P\\C", u"LogRotateCount", u"7");
  EXPECT_EQ(ReadLogRotateCount(u"P", u"C"), 2u);
  SetLoggingDword(u"P", u"LogRotateCount", 5);
  EXPECT_EQ(ReadLogRotateCount(u"P", u"C"), 5u);
}

TEST_F(ConfigTest, ValuesAreReadInThe32BitView) {
  // The level 2 goes into the 64-bit view alone. A reader that looked there would return 2, while
  // the expected 4 shows that only the default was left.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging", 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD value = 2;
  RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  EXPECT_EQ(ReadLogLevel(u"P", u"C", 4), 4);
  SetLoggingDword(u"", u"LogLevel", 3);
  EXPECT_EQ(ReadLogLevel(u"P", u"C", 4), 3);
}

struct SizeCase {
  const char* name;
  std::optional<uint32_t> kilobytes;
  uint32_t bytes;
};
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class MaxSizeTest : public LogTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MaxSizeTest, KilobytesBecomeBytesWithoutWrapping) {
  if (GetParam().kilobytes) SetLoggingDword(u"", u"LogMaxSizeKB", *GetParam().kilobytes);
  EXPECT_EQ(ReadLogMaxSize(u"P", u"C"), GetParam().bytes);
}

// The product must fit in 32 bits. 4194303 * 1024 = 4294966272 still does; 4194304 * 1024 is 2^32
// and would wrap to 0, and 4194305 would wrap to 1024, so both are held at 0xFFFFFFFF. Zero is
// passed on unchanged here; it is FileContext that raises it to its least limit of 3 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, MaxSizeTest,
                         ::testing::Values(SizeCase{"Default", std::nullopt, 102400},
                                           SizeCase{"OneKilobyte", 1, 1024}, SizeCase{"Zero", 0, 0},
                                           SizeCase{"LargestExact", 4194303, 4294966272u},
                                           SizeCase{"WouldWrapToZero", 4194304, 0xFFFFFFFFu},
                                           SizeCase{"WouldWrapSmall", 4194305, 0xFFFFFFFFu}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, DebugOutputIsOnForAnyValueButZero) {
  EXPECT_FALSE(ReadDebugOutputLogging(u"P", u"C"));
  SetLoggingDword(u"P\\C", u"DebugOutputLogging", 0);
  EXPECT_FALSE(ReadDebugOutputLogging(u"P", u"C"));
  // The 2 guards against a comparison with 1: every nonzero value has to count as on.
  SetLoggingDword(u"P\\C", u"DebugOutputLogging", 2);
  EXPECT_TRUE(ReadDebugOutputLogging(u"P", u"C"));
}

TEST_F(ConfigTest, NestedProductReadsNestedKeys) {
  // The backslash in the product name separates keys, so the component's key lies three levels
  // down, and the fallback for the rotate count is the whole nested product key.
  SetLoggingDword(u"first\\second\\C", u"LogLevel", 1);
  EXPECT_EQ(ReadLogLevel(u"first\\second", u"C", 4), 1);
  SetLoggingDword(u"first\\second", u"LogRotateCount", 9);
  EXPECT_EQ(ReadLogRotateCount(u"first\\second", u"C"), 9u);
}

TEST_F(ConfigTest, MachineRootIsTheProgramDataFolderByDefault) {
  EXPECT_EQ(GetLogRootFolder(kLogRootMachine), u"C:\\ProgramData");
}

TEST_F(ConfigTest, RootPathOfTheMachineIsUsedWithoutExpansion) {
  // Even with the type REG_EXPAND_SZ the variable stays in the text, so the caller gets the
  // percent signs literally.
  SetLoggingString(u"", u"RootPath", u"%SystemDrive%\\Logs", REG_EXPAND_SZ);
  EXPECT_EQ(GetLogRootFolder(kLogRootMachine), u"%SystemDrive%\\Logs");
}

TEST_F(ConfigTest, ShellFolderIsTheSecondChoice) {
  // No RootPath is set here, so the shell folder value is reached, and it wins over the
  // C:\ProgramData default.
  SetRegistryString(HKEY_LOCAL_MACHINE,
                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                    u"Common AppData", u"D:\\Data", 0);
  EXPECT_EQ(GetLogRootFolder(kLogRootMachine), u"D:\\Data");
}

TEST_F(ConfigTest, UserRootComesFromTheUsersOwnKeys) {
  SetLoggingString(u"", u"RootPath", u"C:\\MachineLogs");
  // This rules out only the machine's path; the folder a user gets without a RootPath of its own
  // is not pinned down here.
  EXPECT_NE(GetLogRootFolder(kLogRootUser), u"C:\\MachineLogs");
  SetRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Norvane\\TOLM\\Logging", u"RootPath",
                    u"C:\\UserLogs", KEY_WOW64_32KEY);
  EXPECT_EQ(GetLogRootFolder(kLogRootUser), u"C:\\UserLogs");
}

TEST_F(ConfigTest, LowIntegrityRootIsOnlyTheLocalLowFolder) {
  SetRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Norvane\\TOLM\\Logging", u"RootPath",
                    u"C:\\UserLogs", KEY_WOW64_32KEY);
  // The user's RootPath is set but must not be used. Without the LocalLow value the root is empty
  // rather than some other folder, and with an empty root no log file is made.
  EXPECT_EQ(GetLogRootFolder(kLogRootLowIntegrity), u"");
  SetRegistryString(HKEY_CURRENT_USER,
                    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                    u"{A520A1A4-1780-4FF6-BD18-167343C5AF16}", u"C:\\Low", 0);
  EXPECT_EQ(GetLogRootFolder(kLogRootLowIntegrity), u"C:\\Low");
}

TEST_F(ConfigTest, StringValueLosesOneTrailingNulAndOtherTypesGiveNothing) {
  SetRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"S", u"text", 0);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"S", 0), u"text");
  // A missing value, a missing key and a value of another type all give the same empty string, so
  // a caller cannot tell them from an empty text.
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"Missing", 0), u"");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", u"S", 0), u"");
  SetRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"M", u"multi", 0, REG_MULTI_SZ);
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"M", 0), u"");
  // A string read as a DWORD gives the caller's default, here 77.
  EXPECT_EQ(ReadRegistryDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", u"S", 0, 77), 77u);
}

TEST_F(ConfigTest, EnvironmentExpansion) {
  EXPECT_EQ(ExpandEnvironment(u"%ProgramData%\\x"), u"C:\\ProgramData\\x");
  EXPECT_EQ(ExpandEnvironment(nullptr), u"");
}

// Holds only when the tests run as root, which is given S-1-5-18, the well-known SID of
// LocalSystem.
TEST_F(ConfigTest, RootProcessIsAnAdministratorWithTheSystemSid) {
  EXPECT_TRUE(IsAdministrator());
  EXPECT_FALSE(IsLowIntegrityProcess());
  EXPECT_EQ(GetProcessUserSid(), u"S-1-5-18");
}

}  // namespace
}  // namespace logging_test
