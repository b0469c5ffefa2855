// The logger: level test, lazy open, banners, line layout, message sizes, last error.
#include "norv/logging/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "log_test_support.h"
#include "norv/logging/log.h"
#include "win32/debug.h"
#include "win32/format.h"
#include "win32/thread.h"
#include "win32/time_for_testing.h"

namespace logging_test {
namespace {

using NorvTolmLogging::LoggerWin;

const std::u16string kProduct = u"Prod";

// Reads the component's current file only, not the rotated ones, with the blank line before the
// start banner already left out.
std::vector<std::u16string> Messages(const std::u16string& component) {
  return ReadMessages(LogPath(kProduct, component));
}

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

class LoggerTest : public LogTest {};

// Runs in a child process, since the state before the first open needs a process whose logger no
// other test has opened. The exit code tells which check failed: 1 for a level that passed too
// early, 2 for level 0 being refused.
TOLM_TEST_CHILD(NothingPassesBeforeOpen) {
  for (int level = 1; level <= 6; ++level) {
    if (NorvTolmLog_IsLevelEnabled(level)) return 1;
  }
  // Level 0 passes the test even with no log open, unlike levels 1 to 6.
  if (!NorvTolmLog_IsLevelEnabled(0)) return 2;
  NorvTolmLog_PrintW(1, u"before open");
  NorvTolmLog_OpenW(u"Prod", u"Early", 4, 0);
  NorvTolmLog_PrintW(4, u"after open");
  NorvTolmLog_PrintW(0, u"level zero");
  NorvTolmLog_Close();
  return 0;
}

TEST_F(LoggerTest, BeforeOpenNoLevelPassesAndLevelZeroIsWrittenWithBlankTag) {
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("NothingPassesBeforeOpen")), 0);
  auto lines = ReadLines(LogPath(kProduct, u"Early"));
  // A blank line, the start banner, the two lines printed after the open and the end banner;
  // "before open" left no trace.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], u"");
  EXPECT_NE(MessageOf(lines[1]).find(u"***  LOGGING STARTED  ***"), std::u16string::npos);
  EXPECT_EQ(MessageOf(lines[2]), u"after open");
  // Level 0 has a tag of two blanks, so the header keeps its width and MessageOf still finds the
  // message.
  EXPECT_EQ(lines[3].substr(lines[3].find(u"] ") + 2, 4), u"  : ");
  EXPECT_EQ(MessageOf(lines[3]), u"level zero");
  EXPECT_EQ(MessageOf(lines[4]), u"***  LOGGING ENDED  ***");
}

TEST_F(LoggerTest, LineHasTheFixedHeaderLayout) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"Layout", 6, 0);
  NorvTolmLog_PrintW(2, u"error %d", 7);
  // The two escaped bytes are one UTF-8 character. The narrow call has to decode them, and Narrow
  // below turns them back into the same bytes.
  NorvTolmLog_PrintA(3, "warning %s", "na\xC3\xAFve");
  NorvTolmLog_Close();
  auto lines = ReadLines(LogPath(kProduct, u"Layout"));
  ASSERT_EQ(lines.size(), 5u);
  // The ids are lower-case hexadecimal, padded to four digits but allowed to be longer; the tag is
  // exactly two characters.
  std::regex header(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[([0-9a-f]{4,})\.([0-9a-f]{4,})\] (..): (.*)$)");
  std::smatch match;
  std::string error = Narrow(lines[2]);
  ASSERT_TRUE(std::regex_match(error, match, header)) << error;
  EXPECT_EQ(std::stoul(match[1].str(), nullptr, 16), GetCurrentProcessId());
  EXPECT_EQ(std::stoul(match[2].str(), nullptr, 16), GetCurrentThreadId());
  EXPECT_EQ(match[3].str(), "*E");
  EXPECT_EQ(match[4].str(), "error 7");
  std::string warning = Narrow(lines[3]);
  ASSERT_TRUE(std::regex_match(warning, match, header)) << warning;
  EXPECT_EQ(match[3].str(), ".W");
  EXPECT_EQ(match[4].str(), "warning na\xC3\xAFve");
}

TEST_F(LoggerTest, LevelTagsAndBannerLevels) {
  LoggerWin logger;
  // Indexed by level. Level 7, like -1 below, is out of range and gets the blank tag of level 0.
  const char16_t* tags[] = {u"  ", u"*F", u"*E", u".W", u" I", u" D", u" V", u"  "};
  for (int level = 0; level <= 7; ++level) {
    EXPECT_EQ(std::u16string(logger.GetLevelTag(level)), tags[level]) << level;
  }
  EXPECT_EQ(std::u16string(logger.GetLevelTag(-1)), u"  ");
  EXPECT_EQ(logger.GetBannerLevel(0), 4);
  EXPECT_EQ(logger.GetBannerLevel(0x02), 5);
  // Every bit but 0x02 is set here, which shows that no other flag moves the banner level from 4
  // to 5.
  EXPECT_EQ(logger.GetBannerLevel(~0x02u), 4);
}

TEST_F(LoggerTest, OpenAtWarningWritesNeitherInfoNorBannerAndCreatesTheFileAtTheFirstWarning) {
  // Level 3 shuts out the start banner, which is written at level 4, so the open itself has
  // nothing to write and makes no file.
  NorvTolmLog_OpenW(kProduct.c_str(), u"Warn", 3, 0);
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(4));
  NorvTolmLog_PrintW(4, u"info");
  EXPECT_FALSE(Exists(LogPath(kProduct, u"Warn")));
  NorvTolmLog_PrintW(3, u"warning");
  // The logger is still open and was not flushed: a line can be read back as soon as the print
  // call returns.
  auto lines = ReadLines(LogPath(kProduct, u"Warn"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0]), u"warning");
}

TEST_F(LoggerTest, LazyOpenCreatesNothingUntilTheFirstLine) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"Lazy", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  // The open asked for level 4, yet 6 passes: until the file is really opened, the level test lets
  // lines through, because the registry may still set another level.
  EXPECT_TRUE(NorvTolmLog_IsLevelEnabled(6));
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane"));
  NorvTolmLog_PrintW(4, u"first");
  auto lines = ReadLines(LogPath(kProduct, u"Lazy"));
  // The first print does the delayed open, so the blank line and the start banner come before the
  // line that caused it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], u"");
  EXPECT_NE(MessageOf(lines[1]).find(u"LOGGING STARTED"), std::u16string::npos);
  EXPECT_EQ(MessageOf(lines[2]), u"first");
}

TEST_F(LoggerTest, FlushOpensNothing) {
  // Called once before any open and once more while a lazy open is pending; neither call may
  // create a folder.
  NorvTolmLog_Flush();
  NorvTolmLog_OpenW(kProduct.c_str(), u"Flush", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  NorvTolmLog_Flush();
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane"));
  NorvTolmLog_PrintW(4, u"line");
  NorvTolmLog_Flush();
  EXPECT_EQ(Messages(u"Flush").back(), u"line");
}

TEST_F(LoggerTest, LazyOpenWithoutLinesStillWritesBothBannersAtClose) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"LazyClose", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane"));
  // Close carries out the pending open first, so a run that logged nothing still leaves a start
  // and an end in the file.
  NorvTolmLog_Close();
  auto messages = Messages(u"LazyClose");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find(u"LOGGING STARTED"), std::u16string::npos);
  EXPECT_EQ(messages[1], u"***  LOGGING ENDED  ***");
}

TEST_F(LoggerTest, LazyOpenTakesTheRegistryLevelAndDropsTheFirstLineItNoLongerPasses) {
  // The component's own key; its level 3 wins over the 6 passed to the open.
  SetLoggingDword(u"Prod\\LazyLevel", u"LogLevel", 3);
  NorvTolmLog_OpenW(kProduct.c_str(), u"LazyLevel", 6, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  // This line passes the provisional level test and triggers the open. The level is then 3, so the
  // line is tested again and dropped.
  NorvTolmLog_PrintW(5, u"debug, filtered once the registry is read");
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(4));
  NorvTolmLog_PrintW(3, u"warning");
  // The banner is missing too, as its level 4 no longer passes.
  EXPECT_EQ(Messages(u"LazyLevel"), std::vector<std::u16string>{u"warning"});
}

// The length counts the message's characters without the header; written says whether a message of
// that length fits.
struct LoggerSizeCase {
  const char* name;
  size_t length;
  bool written;
};
// Found by GoogleTest through argument-dependent lookup, so a failure shows the case's name
// instead of the struct's raw bytes.
void PrintTo(const LoggerSizeCase& c, std::ostream* out) { *out << c.name; }

class MessageSizeTest : public LogTest, public ::testing::WithParamInterface<LoggerSizeCase> {};

TEST_P(MessageSizeTest, WideMessageIsWrittenWholeOrReplacedByTheFailureLine) {
  const LoggerSizeCase& c = GetParam();
  NorvTolmLog_OpenW(kProduct.c_str(), u"Size", 6, 0);
  std::u16string text = Repeat(u'w', c.length);
  NorvTolmLog_PrintW(4, u"%s", text.c_str());
  auto messages = Messages(u"Size");
  // The start banner and the message; there is no end banner because the logger is still open.
  ASSERT_EQ(messages.size(), 2u);
  if (c.written) {
    EXPECT_EQ(messages[1], text);
  } else {
    // The replacement names the format string, not the expanded text, so the call can be found
    // without its arguments.
    EXPECT_EQ(messages[1], u"NORV_TOLM_LOG failure: too large message. Format: %s");
  }
}

TEST_P(MessageSizeTest, NarrowMessageIsWrittenWholeOrReplacedByTheFailureLine) {
  const LoggerSizeCase& c = GetParam();
  NorvTolmLog_OpenW(kProduct.c_str(), u"SizeA", 6, 0);
  // The narrow buffer holds 40 bytes fewer than the wide one holds characters.
  size_t length = c.length + 40;
  // With the 40 added, the narrow lengths are 2045, 2046 and 65533, which are written whole, and
  // 65534, which is not.
  std::string text(length, 'n');
  NorvTolmLog_PrintA(4, "%s", text.c_str());
  auto messages = Messages(u"SizeA");
  ASSERT_EQ(messages.size(), 2u);
  if (c.written) {
    EXPECT_EQ(Narrow(messages[1]), text);
  } else {
    EXPECT_EQ(messages[1], u"NORV_TOLM_LOG failure: too large message. Format: %s");
  }
}

// Two pairs of neighbouring lengths. Between 2005 and 2006 nothing may change in the output;
// between 65493 and 65494 the message gives way to the failure line.
INSTANTIATE_TEST_SUITE_P(Sizes, MessageSizeTest,
                         ::testing::Values(LoggerSizeCase{"FirstBufferFull", 2005, true},
                                           LoggerSizeCase{"SecondAttempt", 2006, true},
                                           LoggerSizeCase{"SecondBufferFull", 65493, true},
                                           LoggerSizeCase{"TooLarge", 65494, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, InvalidUtf8InANarrowMessageBecomesReplacementCharacters) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"Utf8", 6, 0);
  NorvTolmLog_PrintA(4, "bad \xFF byte");
  auto messages = Messages(u"Utf8");
  ASSERT_EQ(messages.size(), 2u);
  // The one invalid byte becomes one U+FFFD, and the text on both sides of it survives.
  EXPECT_EQ(messages[1], u"bad \uFFFD byte");
}

TEST_F(LoggerTest, SecondOpenHasNoEffectUntilClose) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"First", 4, 0);
  NorvTolmLog_OpenW(kProduct.c_str(), u"Second", 6, 0);
  // Had the second open taken effect, its level 6 would let level 5 pass.
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(5));
  NorvTolmLog_PrintW(4, u"to first");
  NorvTolmLog_Close();
  EXPECT_FALSE(Exists(LogPath(kProduct, u"Second")));
  // After Close the same process-wide logger can be opened for another component, here through the
  // narrow variant.
  NorvTolmLog_OpenA("Prod", "Second", 6, 0);
  EXPECT_TRUE(NorvTolmLog_IsLevelEnabled(6));
  NorvTolmLog_PrintW(6, u"to second");
  NorvTolmLog_Close();
  auto first = Messages(u"First");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1], u"to first");
  auto second = Messages(u"Second");
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1], u"to second");
}

TEST_F(LoggerTest, BannerFlagMovesBannersToDebugLevel) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"Banner", 4, NORV_TOLM_LOG_FLAG_BANNER_DEBUG);
  NorvTolmLog_PrintW(4, u"only line");
  NorvTolmLog_Close();
  // The banners now need level 5 and the log is open at 4, so both the start and the end are left
  // out.
  EXPECT_EQ(Messages(u"Banner"), std::vector<std::u16string>{u"only line"});
}

// The time zone of this process for the banner tests; restored afterwards.
class ZoneTest : public LogTest {
 protected:
  // Call it once per test: a second call would save the first call's zone as the one to restore.
  void UseZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied into a string, because the pointer from getenv may not outlive the setenv below;
    // nullopt records that TZ was not set at all.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    // The hook is process-wide, so it is switched off after each test of this fixture, whether or
    // not the test used it.
    win32::testing_hooks::SetTimeZoneFailureForTesting(false);
    LogTest::TearDown();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, UtcFlagWritesUtcTimesAndTheUtcBannerWithTheLocalOffsetSignedPartByPart) {
  UseZone("XST+5:30");  // 5:30 west of Greenwich: offset -330 minutes
  NorvTolmLog_OpenW(kProduct.c_str(), u"Utc", 4, NORV_TOLM_LOG_FLAG_UTC);
  std::time_t now = std::time(nullptr);
  NorvTolmLog_PrintW(4, u"line");
  NorvTolmLog_Close();
  auto lines = ReadLines(LogPath(kProduct, u"Utc"));
  ASSERT_EQ(lines.size(), 4u);
  // The offset of -330 minutes splits into -330 / 60 = -5 and -330 % 60 = -30, and each part is
  // printed with its own sign.
  EXPECT_EQ(MessageOf(lines[1]),
            u"***  LOGGING STARTED  *** (UTC+00:00, local:-5:-30, session: 0x0)");
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char hour[8];
  std::snprintf(hour, sizeof hour, " %02d:", utc.tm_hour);
  std::string line = Narrow(lines[2]);
  // The hour of the line is the UTC hour (allowing for an hour that turned meanwhile).
  std::tm later{};
  std::time_t after = now + 5;
  ::gmtime_r(&after, &later);
  char hourLater[8];
  std::snprintf(hourLater, sizeof hourLater, " %02d:", later.tm_hour);
  // The date fills characters 0 to 9, so the four from 10 on are the blank, the hour and a colon,
  // such as " 09:". Local time is 5:30 away, so its hour cannot pass for the UTC one.
  EXPECT_TRUE(line.substr(10, 4) == hour || line.substr(10, 4) == hourLater) << line;
}

TEST_F(ZoneTest, LocalBannerShowsTheOffsetAndSession) {
  UseZone("YST-5:30");  // 5:30 east of Greenwich
  NorvTolmLog_OpenW(kProduct.c_str(), u"Local", 4, 0);
  NorvTolmLog_Close();
  auto messages = Messages(u"Local");
  ASSERT_EQ(messages.size(), 2u);
  // Without the UTC flag the banner gives the local offset alone, with the hour not padded.
  EXPECT_EQ(messages[0], u"***  LOGGING STARTED  *** (UTC+5:30, session: 0x0)");
}

TEST_F(ZoneTest, FailedTimeZoneQueryShowsFiftyNineFiftyNine) {
  win32::testing_hooks::SetTimeZoneFailureForTesting(true);
  NorvTolmLog_OpenW(kProduct.c_str(), u"NoZone", 4, 0);
  NorvTolmLog_Close();
  auto messages = Messages(u"NoZone");
  ASSERT_EQ(messages.size(), 2u);
  // No real zone has the offset 59:59, so it marks the failed query, and the log is written all
  // the same.
  EXPECT_EQ(messages[0], u"***  LOGGING STARTED  *** (UTC+59:59, session: 0x0)");
}

TEST_F(LoggerTest, NoOperationChangesTheLastError) {
  SetLoggingDword(u"Prod\\LastError", u"LogMaxSizeKB", 0);  // every line rotates
  // An arbitrary value that must survive each call below, whatever the file and registry work
  // inside the call does to the last error.
  SetLastError(4321);
  NorvTolmLog_OpenW(kProduct.c_str(), u"LastError", 6, 0);
  EXPECT_EQ(GetLastError(), 4321u);
  for (int i = 0; i < 3; ++i) {
    NorvTolmLog_PrintW(4, u"line %d", i);
    EXPECT_EQ(GetLastError(), 4321u);
    NorvTolmLog_PrintA(4, "narrow %d", i);
    EXPECT_EQ(GetLastError(), 4321u);
  }
  // Above the 65493 characters that fit, so the path that writes the failure line is checked as
  // well.
  NorvTolmLog_PrintW(6, u"%s", Repeat(u'x', 70000).c_str());
  EXPECT_EQ(GetLastError(), 4321u);
  NorvTolmLog_Flush();
  EXPECT_EQ(GetLastError(), 4321u);
  EXPECT_TRUE(NorvTolmLog_IsLevelEnabled(6));
  EXPECT_EQ(GetLastError(), 4321u);
  NorvTolmLog_Close();
  EXPECT_EQ(GetLastError(), 4321u);
  LoggerWin* logger = NorvTolmLog_CreateLoggerW(kProduct.c_str(), u"LastError2", 4, 0);
  EXPECT_EQ(GetLastError(), 4321u);
  NorvTolmLog_DestroyLogger(logger);
  EXPECT_EQ(GetLastError(), 4321u);
  // Shows that rotation did take place, so the checks above covered it too.
  EXPECT_TRUE(Exists(LogPath(kProduct, u"LastError", u".1.log")));
}

TEST_F(LoggerTest, InstanceFunctionsIgnoreANullLogger) {
  NorvTolmLog_LoggerPrintW(nullptr, 1, u"x");
  NorvTolmLog_LoggerPrintA(nullptr, 1, "x");
  // A null logger passes no level, not even level 1, so callers that test the level first skip
  // their message.
  EXPECT_FALSE(NorvTolmLog_LoggerIsLevelEnabled(nullptr, 1));
  NorvTolmLog_LoggerFlush(nullptr);
  NorvTolmLog_DestroyLogger(nullptr);
}

TEST_F(LoggerTest, InstanceLoggerKeepsItsOwnFileLevelAndFlags) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"Main", 4, 0);
  LoggerWin* second = NorvTolmLog_CreateLoggerA("Prod", "Second", 6, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, NorvTolmLog_GetLogger());
  EXPECT_TRUE(NorvTolmLog_LoggerIsLevelEnabled(second, 6));
  // The instance's level 6 must not leak into the process-wide logger, which stays at 4.
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(6));
  NorvTolmLog_LoggerPrintW(second, 6, u"second %d", 2);
  NorvTolmLog_LoggerPrintA(second, 5, "narrow %s", "two");
  NorvTolmLog_PrintW(4, u"main");
  NorvTolmLog_DestroyLogger(second);
  NorvTolmLog_Close();
  auto secondLines = Messages(u"Second");
  // The start banner, the two lines and the end banner that destroying the logger writes.
  ASSERT_EQ(secondLines.size(), 4u);
  EXPECT_EQ(secondLines[1], u"second 2");
  EXPECT_EQ(secondLines[2], u"narrow two");
  EXPECT_EQ(secondLines[3], u"***  LOGGING ENDED  ***");
  auto mainLines = Messages(u"Main");
  ASSERT_EQ(mainLines.size(), 3u);
  EXPECT_EQ(mainLines[1], u"main");
}

TEST_F(LoggerTest, TwoLoggersOfOneComponentShareTheFile) {
  LoggerWin* a = NorvTolmLog_CreateLoggerW(kProduct.c_str(), u"Shared", 4, 0);
  LoggerWin* b = NorvTolmLog_CreateLoggerW(kProduct.c_str(), u"Shared", 4, 0);
  // The two loggers take turns, so a logger that kept its own stale write position would overwrite
  // the other's lines.
  for (int i = 0; i < 10; ++i) {
    NorvTolmLog_LoggerPrintW(a, 4, u"a%d", i);
    NorvTolmLog_LoggerPrintW(b, 4, u"b%d", i);
  }
  NorvTolmLog_DestroyLogger(a);
  NorvTolmLog_DestroyLogger(b);
  auto messages = Messages(u"Shared");
  std::vector<std::u16string> lines;
  // The longest test message, such as "a9", has two characters, so the length filter drops the
  // banners of both loggers and keeps the 2 x 10 lines.
  for (const auto& m : messages)
    if (m.size() <= 3) lines.push_back(m);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], u"a0");
  EXPECT_EQ(lines[19], u"b9");
}

// Debug output is captured in a file; if there is none, the stream does not open and the result is
// empty.
std::vector<std::string> DebugOutputLines() {
  std::vector<std::string> lines;
  std::ifstream in(win32::DebugOutputLogPath());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool DebugOutputHas(const std::string& text) {
  for (const auto& line : DebugOutputLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(LoggerTest, DebugOutputCopiesEveryLineAndGoesOnAfterClose) {
  // Set on the product's key, not the component's, and still in force for the component "Debug".
  SetLoggingDword(u"Prod", u"DebugOutputLogging", 1);
  NorvTolmLog_OpenW(kProduct.c_str(), u"Debug", 4, 0);
  NorvTolmLog_PrintW(4, u"to both %d", 1);
  NorvTolmLog_Close();
  // With the file closed, the line goes to the debug output alone, header included; the file keeps
  // its three messages.
  NorvTolmLog_PrintW(4, u"after close");
  EXPECT_TRUE(DebugOutputHas("LOGGING STARTED"));
  EXPECT_TRUE(DebugOutputHas(" I: to both 1"));
  EXPECT_TRUE(DebugOutputHas(" I: after close"));
  auto messages = Messages(u"Debug");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], u"to both 1");
}

TEST_F(LoggerTest, WithoutDebugOutputNothingReachesTheDebugger) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"NoDebug", 4, 0);
  NorvTolmLog_PrintW(4, u"file only");
  NorvTolmLog_Close();
  EXPECT_FALSE(DebugOutputHas("file only"));
}

// Ids above 0xFFFF are the rule on Linux: such a line is written with the longer ids.
TEST_F(LoggerTest, LineOfIdsAboveFFFFIsWrittenWithTheLongerIds) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"BigId", 4, 0);
  NorvTolmLog_PrintW(4, u"short ids");
  NorvTolmLogging::SetLineIdsForTesting(0x12345, 0xFFFFFFFF);
  NorvTolmLog_PrintW(4, u"long ids");
  NorvTolmLogging::SetLineIdsForTesting(0, 0);
  NorvTolmLog_Close();
  auto lines = ReadLines(LogPath(kProduct, u"BigId"));
  ASSERT_EQ(lines.size(), 5u);
  // The timestamp takes 23 characters, so the 22 that follow are the ids in brackets, the tag and
  // ": ". Longer ids widen the header instead of being cut.
  EXPECT_EQ(lines[3].substr(23, 22), u" [12345.ffffffff]  I: ") << Narrow(lines[3]);
  EXPECT_EQ(MessageOf(lines[3]), u"long ids");
  EXPECT_EQ(MessageOf(lines[2]), u"short ids");
}

// The header is written without the general formatter, to the same text it prints.
TEST(LineHeaderTest, HeaderIsWhatTheFormatPrints) {
  // The time's fields follow SYSTEMTIME, whose third member is the day of the week: the first case
  // is 2024-01-02 03:04:05.006.
  struct Case {
    SYSTEMTIME time;
    DWORD processId, threadId;
    const char16_t* tag;
  };
  // With this tag the header is 77 characters long, so it is cut in every room tried.
  const std::u16string longTag(40, u't');
  const Case cases[] = {
      {{2024, 1, 0, 2, 3, 4, 5, 6}, 0x1, 0x2, u" I"},
      {{1999, 12, 0, 31, 23, 59, 59, 999}, 0xFFFF, 0xABCD, u"*F"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, u""},
      {{65535, 65535, 0, 65535, 65535, 65535, 65535, 65535}, 0xFFFFFFFF, 0xFFFFFFFF, u"  "},
      {{2024, 6, 0, 15, 8, 30, 0, 7}, 0x12345, 0x1234567, u".W"},
      {{2024, 6, 0, 15, 8, 30, 0, 7}, 0x12, 0x3, longTag.c_str()},
  };
  for (const Case& c : cases) {
    // With four-digit ids and a two-character tag the header has 39 characters: 23 of time, 11 of
    // ids, 2 of tag and 3 of separators. Room 40 just holds it with its null, and 39 is one short.
    for (size_t room : {size_t{64}, size_t{40}, size_t{39}, size_t{1}}) {
      char16_t expected[64], actual[64];
      int e = _snwprintf_s(expected, room, _TRUNCATE,
                           u"%04d-%02d-%02d %02d:%02d:%02d.%03d [%04x.%04x] %s:", c.time.wYear,
                           c.time.wMonth, c.time.wDay, c.time.wHour, c.time.wMinute, c.time.wSecond,
                           c.time.wMilliseconds, c.processId, c.threadId, c.tag);
      int a = NorvTolmLogging::detail::FormatLineHeader(actual, room, c.time, c.processId,
                                                        c.threadId, c.tag);
      ASSERT_EQ(a, e) << Narrow(expected) << " in " << room;
      // A header that does not fit gives a negative result in both; only that result is compared
      // then, not the text left in the buffers.
      if (a >= 0) {
        EXPECT_EQ(std::u16string(actual), std::u16string(expected));
      }
    }
  }
}

TEST_F(LoggerTest, ConcurrentFirstCallsMakeOneProcessLogger) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes an element of its own and no lock is
  // needed; the elements are read only after the joins.
  std::vector<LoggerWin*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = NorvTolmLog_GetLogger(); });
  for (auto& t : threads) t.join();
  for (auto* logger : seen) EXPECT_EQ(logger, seen[0]);
}

}  // namespace
}  // namespace logging_test
