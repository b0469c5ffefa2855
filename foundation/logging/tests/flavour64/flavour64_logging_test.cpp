// The 64-bit build of the logging library, through the C interface every module calls: the
// registry lookup with its 0xFFFFFFFF cascade, the size and rotation bounds, two processes
// rotating one file, and the message that is too large. The same tests run over both
// generations (NORV_TEST_OLDER_GENERATION selects the older one), each built in the 64-bit flavour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "norv/logging/log.h"
#include "norv/logging/log_registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

#if !defined(NORV_TEST_OLDER_GENERATION) || !NORV_TEST_OLDER_GENERATION
#include "norv/logging/config.h"
#include "norv/logging/file_context.h"
#include "norv/logging/file_system.h"
#define NORV_TEST_OLDER_GENERATION 0
#else
#include "norv/logging/older/config.h"
#endif

static_assert(TOLM_FLAVOUR_64, "these tests are for the 64-bit flavour");
// The 64-bit builds have the process-wide logger only.
static_assert(!NORV_TOLM_LOG_HAS_INSTANCE_LOGGERS);
static_assert(sizeof(NorvTolmLogging::LogSizeLimit) == 8);

namespace logging_test {
namespace {

constexpr bool kOlder = NORV_TEST_OLDER_GENERATION;
const std::u16string kProduct = u"TOLM";
const std::u16string kComponent = u"Zendra";

std::u16string Log(const std::u16string& suffix = u".log") {
  return LogPath(kProduct, kComponent, suffix);
}
std::u16string Rotated(int index) {
  return Log(u"." + win32::Utf8ToUtf16(std::to_string(index)) + u".log");
}

void WriteRaw(const std::u16string& windowsPath, const std::string& bytes) {
  std::filesystem::create_directories(Posix(windowsPath).parent_path());
  std::ofstream out(Posix(windowsPath), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of UTF-16 text lines behind a byte-order mark, about `bytes` long, that names `tag`.
std::string Filler(const std::string& tag, size_t bytes) {
  std::string text = "\xFF\xFE";
  std::string line = tag + "\r\n";
  while (text.size() < bytes)
    for (char c : line) text += std::string{c, '\0'};
  return text;
}

// The threshold the process-wide logger uses now: the highest level in -1..6 that passes.
int Threshold() {
  for (int level = 6; level >= -1; --level)
    if (NorvTolmLog_IsLevelEnabled(level)) return level;
  return -2;
}

void Open(unsigned flags = 0, int level = 4) {
  NorvTolmLog_OpenW(kProduct.c_str(), kComponent.c_str(), level, flags);
}

using Flavour64LogTest = LogTest;

// ---- The registry lookup ---------------------------------------------------------------------

struct CascadeCase {
  const char* name;
  // LogLevel at the component key, the product key and the logging key; absent when nullopt.
  std::optional<uint32_t> component, product, common;
  int threshold;
};

void PrintTo(const CascadeCase& c, std::ostream* out) { *out << c.name; }

class LevelCascadeTest : public LogTest, public ::testing::WithParamInterface<CascadeCase> {};

TEST_P(LevelCascadeTest, AllOnesCountsAsAbsentExceptAtTheLoggingKey) {
  const CascadeCase& c = GetParam();
  if (c.component) SetLoggingDword(kProduct + u"\\" + kComponent, u"LogLevel", *c.component);
  if (c.product) SetLoggingDword(kProduct, u"LogLevel", *c.product);
  if (c.common) SetLoggingDword(u"", u"LogLevel", *c.common);
  Open(0, 4);
  EXPECT_EQ(Threshold(), c.threshold);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LevelCascadeTest,
    ::testing::Values(
        CascadeCase{"ComponentWins", 3, 6, 5, 3},
        CascadeCase{"AllOnesAtTheComponentGoesToTheProduct", 0xFFFFFFFF, 2, 5, 2},
        CascadeCase{"AllOnesAtComponentAndProductGoesToTheLoggingKey", 0xFFFFFFFF, 0xFFFFFFFF, 5,
                    5},
        // At the logging key the value is taken as it is: threshold -1, nothing of 1-6 passes.
        CascadeCase{"AllOnesAtTheLoggingKeyIsReturned", 0xFFFFFFFF, std::nullopt, 0xFFFFFFFF, -1},
        CascadeCase{"NothingAnywhereKeepsTheOpenLevel", std::nullopt, std::nullopt, std::nullopt,
                    4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flavour64LogTest, ConfigurationIsReadInThe32BitViewOnly) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\TOLM\\Logging", 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD level = 2;
  ASSERT_EQ(RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                           sizeof level),
            ERROR_SUCCESS);
  RegCloseKey(key);
  SetLoggingDword(u"", u"LogLevel", 5);
  Open(0, 4);
  EXPECT_EQ(Threshold(), 5);
}

TEST_F(Flavour64LogTest, LazyOpenWithoutLevelValueGivesTheGenerationsThreshold) {
  Open(0x6, 4);
  NorvTolmLog_PrintW(4, u"first");
  // The newer generation takes the lazy threshold 6 as the default, the older one the Open level.
  EXPECT_EQ(Threshold(), kOlder ? 4 : 6);
}

TEST_F(Flavour64LogTest, UserSidFlagNamesTheFileOrChoosesTheUserFolderByGeneration) {
  const std::u16string userRoot = u"C:\\Users\\Flavour\\Local";
  SetRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Norvane\\TOLM\\Logging", u"RootPath", userRoot,
                    KEY_WOW64_32KEY);
  Open(0x08);
  NorvTolmLog_PrintW(4, u"where");
  NorvTolmLog_Flush();

  // The test runs as an administrator (LocalSystem).
  std::u16string file =
      kOlder ? userRoot + u"\\Norvane\\Log\\TOLM\\Zendra.log" : Log(u".S-1-5-18.log");
  auto messages = ReadMessages(file);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), u"where");
  EXPECT_FALSE(Exists(kOlder ? Log() : userRoot + u"\\Norvane\\Log\\TOLM\\Zendra.log"));
}

// ---- Size and rotation -----------------------------------------------------------------------

TEST_F(Flavour64LogTest, MaxSizeZeroIsThreeBytesSoEveryLineAfterTheFirstRotates) {
  SetLoggingDword(u"", u"LogMaxSizeKB", 0);
  SetLoggingDword(u"", u"LogRotateCount", 5);
  Open();  // an empty line and the start banner: two writes
  NorvTolmLog_PrintW(4, u"one");
  NorvTolmLog_PrintW(4, u"two");
  NorvTolmLog_Flush();

  EXPECT_EQ(ReadMessages(Log()), std::vector<std::u16string>{u"two"});
  EXPECT_EQ(ReadMessages(Rotated(1)), std::vector<std::u16string>{u"one"});
  EXPECT_EQ(ReadMessages(Rotated(2)).size(), 1u);                      // the banner
  EXPECT_EQ(ReadLines(Rotated(3)), std::vector<std::u16string>{u""});  // the empty line
  EXPECT_FALSE(Exists(Rotated(4)));
}

TEST_F(Flavour64LogTest, RotateCountZeroDeletesTheFileAndStartsAnew) {
  SetLoggingDword(u"", u"LogMaxSizeKB", 0);
  SetLoggingDword(u"", u"LogRotateCount", 0);
  Open();
  NorvTolmLog_PrintW(4, u"one");
  NorvTolmLog_PrintW(4, u"two");
  NorvTolmLog_Flush();

  EXPECT_EQ(ReadMessages(Log()), std::vector<std::u16string>{u"two"});
  EXPECT_FALSE(Exists(Rotated(1)));
}

TEST_F(Flavour64LogTest, RotateCount150Keeps99OlderFiles) {
  SetLoggingDword(kProduct, u"LogRotateCount", 150);
  SetLoggingDword(u"", u"LogMaxSizeKB", 1);
  // A current file over the limit and older files 1 to 100.
  WriteRaw(Log(), Filler("current", 1500));
  for (int i = 1; i <= 100; ++i) WriteRaw(Rotated(i), Filler("older " + std::to_string(i), 8));

  Open();  // the first write rotates once; the lines after it fit
  NorvTolmLog_PrintW(4, u"after");
  NorvTolmLog_Flush();

  // Number 99 was the oldest kept: it is gone, and every other file moved one up.
  EXPECT_EQ(ReadBytes(Rotated(1)), Filler("current", 1500));
  EXPECT_EQ(ReadBytes(Rotated(2)), Filler("older 1", 8));
  EXPECT_EQ(ReadBytes(Rotated(99)), Filler("older 98", 8));
  // A file beyond the bound is none of the log's business.
  EXPECT_EQ(ReadBytes(Rotated(100)), Filler("older 100", 8));
  auto messages = ReadMessages(Log());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), u"after");
}

#if NORV_TEST_OLDER_GENERATION
TEST_F(Flavour64LogTest, OlderSizeLimitIsKilobytesTimes1024In64Bits) {
  SetLoggingDword(u"", u"LogMaxSizeKB", 4194304);  // would be capped at 0xFFFFFFFF in 32 bits
  EXPECT_EQ(NorvTolmLogging::ReadLogMaxSize(std::u16string(kProduct).c_str(),
                                            std::u16string(kComponent).c_str()),
            0x100000000ull);
}
#endif

#if !NORV_TEST_OLDER_GENERATION
TEST_F(Flavour64LogTest, SizeLimitIsKilobytesTimes1024In64Bits) {
  struct Case {
    std::optional<uint32_t> kilobytes;
    uint64_t bytes;
  };
  const Case cases[] = {{std::nullopt, 102400},
                        {0, 3},
                        {1, 1024},
                        {4194304, 0x100000000ull},  // would be 0 in 32-bit arithmetic
                        {0xFFFFFFFF, 0xFFFFFFFFull * 1024}};
  for (const Case& c : cases) {
    if (c.kilobytes) SetLoggingDword(u"", u"LogMaxSizeKB", *c.kilobytes);
    NorvTolmLogging::FileContext context(new NorvTolmLogging::FileSystem::Path(), kProduct,
                                         kComponent, 0);
    ASSERT_TRUE(context.Open());
    EXPECT_EQ(context.size_limit(), c.bytes) << (c.kilobytes ? *c.kilobytes : 100);
  }
}

TEST_F(Flavour64LogTest, AllOnesSizeAtTheComponentKeyFallsThroughToTheProduct) {
  SetLoggingDword(kProduct + u"\\" + kComponent, u"LogMaxSizeKB", 0xFFFFFFFF);
  SetLoggingDword(kProduct, u"LogMaxSizeKB", 8);
  SetLoggingDword(u"", u"LogMaxSizeKB", 16);
  EXPECT_EQ(NorvTolmLogging::ReadLogMaxSize(kProduct, kComponent), 8u * 1024);
}
#endif

// ---- Two processes -----------------------------------------------------------------------------

TOLM_TEST_CHILD(Flavour64Writer) {
  NorvTolmLog_OpenW(u"TOLM", u"Zendra", 4, 0);
  for (int i = 0; i < 60; ++i) NorvTolmLog_PrintW(4, u"%hs %d", args.at(0).c_str(), i);
  NorvTolmLog_Close();
  return 0;
}

TEST_F(Flavour64LogTest, TwoProcessesOnOneFileRotateItOnceAndKeepWholeLines) {
  SetLoggingDword(u"", u"LogMaxSizeKB", 64);
  WriteRaw(Log(), Filler("before", 70 * 1024));

  pid_t a = win32::testing::SpawnChild("Flavour64Writer", {"a"});
  pid_t b = win32::testing::SpawnChild("Flavour64Writer", {"b"});
  ASSERT_EQ(win32::testing::WaitChild(a), 0);
  ASSERT_EQ(win32::testing::WaitChild(b), 0);

  EXPECT_EQ(ReadBytes(Rotated(1)), Filler("before", 70 * 1024));
  EXPECT_FALSE(Exists(Rotated(2)));
  std::multiset<std::u16string> written;
  for (const std::u16string& line : ReadLines(Log())) {
    if (line.empty()) continue;  // the empty line before each start banner
    // Every line is whole: its header, then one of the texts.
    ASSERT_GE(line.size(), 40u) << Narrow(line);
    EXPECT_EQ(line.substr(23, 2), u" [") << Narrow(line);
    std::u16string message = MessageOf(line);
    if (message.rfind(u"***", 0) != 0) written.insert(message);
  }
  EXPECT_EQ(written.size(), 120u);
  for (const char* writer : {"a", "b"})
    for (int i = 0; i < 60; ++i)
      EXPECT_EQ(written.count(win32::Utf8ToUtf16(std::string(writer) + " " + std::to_string(i))),
                1u)
          << writer << " " << i;
}

// ---- Messages that do not fit
// --------------------------------------------------------------------

struct SizeCase {
  const char* name;
  bool narrow;
  size_t length;
  bool fits;
};

// The longest message each generation formats: the newer one 65493 wide characters or 65533 bytes,
// the older one 131071 of either.
constexpr size_t kLongestWide = kOlder ? 131071 : 65493;
constexpr size_t kLongestNarrow = kOlder ? 131071 : 65533;

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class MessageSizeTest : public LogTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MessageSizeTest, TooLargeMessageGivesTheFailureLineWithTheFormat) {
  const SizeCase& c = GetParam();
  Open();
  if (c.narrow) {
    std::string text(c.length, 'n');
    NorvTolmLog_PrintA(4, "%s", text.c_str());
  } else {
    std::u16string text(c.length, u'w');
    NorvTolmLog_PrintW(4, u"%s", text.c_str());
  }
  NorvTolmLog_Flush();

  auto lines = ReadLines(Log());
  ASSERT_FALSE(lines.empty());
  const std::u16string& last = lines.back();
  if (c.fits) {
    EXPECT_EQ(MessageOf(last), std::u16string(c.length, c.narrow ? u'n' : u'w'));
    return;
  }
  const char16_t* expected = !c.narrow ? u"NORV_TOLM_LOG failure: too large message. Format: %s"
                             : kOlder  ? u"NORV_TOLM_LOG failure: bad ANSI message. Format: %s"
                                       : u"NORV_TOLM_LOG failure: too large message. Format: %s";
  EXPECT_EQ(MessageOf(last), expected);
  EXPECT_NE(last.find(u"] *E: "), std::u16string::npos) << Narrow(last);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MessageSizeTest,
                         ::testing::Values(SizeCase{"LongestWide", false, kLongestWide, true},
                                           SizeCase{"WideOneMore", false, kLongestWide + 1, false},
                                           SizeCase{"LongestNarrow", true, kLongestNarrow, true},
                                           SizeCase{"NarrowOneMore", true, kLongestNarrow + 1,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logging_test
