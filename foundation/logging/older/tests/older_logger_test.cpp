// The older generation's logger: the pending open, growing message buffers, the whole line, ANSI
// narrow text, banners, debugger output, last error and the process-wide logger.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "log_test_support.h"
#include "norv/logging/log.h"
#include "norv/logging/older/logger_win.h"
#include "older_test_support.h"
#include "win32/thread.h"

namespace logging_test {
namespace {

using NorvTolmLogging::LoggerWin;

const std::u16string kProduct = u"Prod";

std::vector<std::u16string> Messages(const std::u16string& component) {
  return ReadMessages(LogPath(kProduct, component));
}

class OlderLoggerTest : public LogTest {
 protected:
  void TearDown() override {
    // Zeros bring the real ids back. Doing it here as well covers a case that left early through a
    // failed assertion, whose ids would otherwise appear in the lines of later tests.
    NorvTolmLogging::SetLineIdsForTesting(0, 0);
    LogTest::TearDown();
  }
};

// Runs as a child process because the logger is process-wide: once some test has opened it, the
// state before the first open cannot be seen again. The exit code tells which check failed: 1 for
// a level that passed too early, 2 for level 0 being refused.
TOLM_TEST_CHILD(OlderNothingPassesBeforeOpen) {
  for (int level = 1; level <= 6; ++level) {
    if (NorvTolmLog_IsLevelEnabled(level)) return 1;
  }
  if (!NorvTolmLog_IsLevelEnabled(0)) return 2;
  NorvTolmLog_PrintW(1, u"before open");
  NorvTolmLog_OpenW(u"Prod", u"Early", 4, 0);
  NorvTolmLog_PrintW(4, u"after open");
  NorvTolmLog_PrintW(0, u"level zero");
  NorvTolmLog_Close();
  return 0;
}

TEST_F(OlderLoggerTest, BeforeOpenNoLevelPassesAndLevelZeroIsWrittenWithBlankTag) {
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("OlderNothingPassesBeforeOpen")),
            0);
  auto lines = ReadLines(LogPath(kProduct, u"Early"));
  // The five are the empty line, the start banner, "after open", "level zero" and the end banner.
  // The count also proves that "before open" was dropped rather than kept until the open.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], u"");
  EXPECT_NE(MessageOf(lines[1]).find(u"***  LOGGING STARTED  ***"), std::u16string::npos);
  EXPECT_EQ(MessageOf(lines[2]), u"after open");
  // Skipping the two characters of "] " lands on the tag. Level 0 has two blanks there, followed
  // by the colon and space that every level has.
  EXPECT_EQ(lines[3].substr(lines[3].find(u"] ") + 2, 4), u"  : ");
  EXPECT_EQ(MessageOf(lines[4]), u"***  LOGGING ENDED  ***");
}

TEST_F(OlderLoggerTest, LineLayoutAndNarrowTextInTheAnsiCodePage) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"Layout", 6, 0);
  NorvTolmLog_PrintW(2, u"error %d", 7);
  // 0xE9 and 0x80 are "é" and "€" in code page 1252; UTF-8 bytes are not decoded as UTF-8.
  NorvTolmLog_PrintA(3, "caf\xE9 \x80 %s", "na\xC3\xAFve");
  NorvTolmLog_Close();
  auto lines = ReadLines(LogPath(kProduct, u"Layout"));
  ASSERT_EQ(lines.size(), 5u);
  // The ids are hexadecimal with at least four digits, so they are captured for parsing in base 16
  // instead of being compared as text. The tag is exactly two characters wide.
  std::regex header(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[([0-9a-f]{4,})\.([0-9a-f]{4,})\] (..): (.*)$)");
  std::smatch match;
  // Index 2 is the first printed line; the empty line and the start banner come before it.
  std::string error = Narrow(lines[2]);
  ASSERT_TRUE(std::regex_match(error, match, header)) << error;
  EXPECT_EQ(std::stoul(match[1].str(), nullptr, 16), GetCurrentProcessId());
  EXPECT_EQ(std::stoul(match[2].str(), nullptr, 16), GetCurrentThreadId());
  EXPECT_EQ(match[3].str(), "*E");
  EXPECT_EQ(match[4].str(), "error 7");
  // The two bytes C3 AF come out as two characters, one for each byte, where UTF-8 decoding would
  // have given a single one.
  EXPECT_EQ(MessageOf(lines[3]), u"caf\u00e9 \u20ac na\u00c3\u00afve");
}

TEST_F(OlderLoggerTest, NarrowNamesOfOpenAreAnsi) {
  // The first literal is split because a hex escape takes in every hex digit that follows: written
  // in one piece, the "d" would become part of the escape.
  NorvTolmLog_OpenA(
      "Pr\xF6"
      "d",
      "C\xE9", 4, 0);
  NorvTolmLog_PrintW(4, u"x");
  NorvTolmLog_Close();
  // ReadMessages leaves out the empty line, so the start banner is message 0 and the first printed
  // text is message 1.
  EXPECT_EQ(ReadMessages(LogPath(u"Pr\u00f6d", u"C\u00e9"))[1], u"x");
}

struct SizeCase {
  const char* name;
  // Counts characters without the terminator, which needs a unit too. 2047 plus one fills the
  // first 2048 units, 3000 needs the next buffer of 4096, 131071 plus one fills the last buffer,
  // and 131072 is one unit too long for it.
  size_t length;
  bool written;
};
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class OlderMessageSizeTest : public LogTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(OlderMessageSizeTest, WideMessageIsWrittenWholeOrReplacedByTheFailureLine) {
  const SizeCase& c = GetParam();
  NorvTolmLog_OpenW(kProduct.c_str(), u"Size", 6, 0);
  std::u16string text(c.length, u'w');
  NorvTolmLog_PrintW(4, u"%s", text.c_str());
  auto messages = Messages(u"Size");
  // The log is still open when it is read, so there is no end banner: just the start banner and
  // either the text or the failure line that takes its place.
  ASSERT_EQ(messages.size(), 2u);
  if (c.written) {
    EXPECT_EQ(messages[1], text);
  } else {
    // The failure line carries the format as given, with %s not expanded, so the call can be found
    // without the text that did not fit.
    EXPECT_EQ(messages[1], u"NORV_TOLM_LOG failure: too large message. Format: %s");
  }
}

TEST_P(OlderMessageSizeTest, NarrowMessageIsWrittenWholeOrReplacedByTheBadAnsiLine) {
  const SizeCase& c = GetParam();
  NorvTolmLog_OpenW(kProduct.c_str(), u"SizeA", 6, 0);
  std::string text(c.length, 'n');
  NorvTolmLog_PrintA(4, "%s", text.c_str());
  auto messages = Messages(u"SizeA");
  ASSERT_EQ(messages.size(), 2u);
  if (c.written) {
    EXPECT_EQ(Narrow(messages[1]), text);
  } else {
    EXPECT_EQ(messages[1], u"NORV_TOLM_LOG failure: bad ANSI message. Format: %s");
  }
}

// The buffer starts at 2048 units and doubles while below 262144: the last one has 131072.
INSTANTIATE_TEST_SUITE_P(Sizes, OlderMessageSizeTest,
                         ::testing::Values(SizeCase{"FirstBufferFull", 2047, true},
                                           SizeCase{"SecondAttempt", 3000, true},
                                           SizeCase{"LastBufferFull", 131071, true},
                                           SizeCase{"TooLarge", 131072, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OlderLoggerTest, FailureLineShowsTheAnsiFormatConverted) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"BadAnsi", 6, 0);
  std::string text(131072, 'n');
  // The text alone is already one unit too long for the last buffer. The accented byte stands in
  // the format so that the failure line has something to convert.
  NorvTolmLog_PrintA(4, "\xE9: %s", text.c_str());
  auto messages = Messages(u"BadAnsi");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], u"NORV_TOLM_LOG failure: bad ANSI message. Format: \u00e9: %s");
}

struct IdCase {
  const char* name;
  DWORD processId;
  DWORD threadId;
  const char16_t* shown;  // null: the line is dropped
};
void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class OlderLineIdTest : public OlderLoggerTest, public ::testing::WithParamInterface<IdCase> {};

// Two ids of four digits are the normal width, 8 digits in all. 7 plus 8 digits make 15, which
// uses up the seven spare places; 8 plus 8 make 16, one too many, and the whole line is dropped
// instead of being cut.
TEST_P(OlderLineIdTest, LongerIdsAreWrittenWhileTheirDigitsFitTheSpareRoom) {
  const IdCase& c = GetParam();
  NorvTolmLog_OpenW(kProduct.c_str(), u"Ids", 4, 0);
  NorvTolmLogging::SetLineIdsForTesting(c.processId, c.threadId);
  NorvTolmLog_PrintW(4, u"line");
  // The real ids return before the second print, which shows that a dropped line does not stop the
  // ones after it.
  NorvTolmLogging::SetLineIdsForTesting(0, 0);
  NorvTolmLog_PrintW(4, u"after");
  auto lines = ReadLines(LogPath(kProduct, u"Ids"));
  if (c.shown == nullptr) {
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(MessageOf(lines[2]), u"after");
    return;
  }
  ASSERT_EQ(lines.size(), 4u);
  // The date, a space and the time with milliseconds take 10 + 1 + 12 = 23 characters, so the
  // comparison starts at the blank before the bracket.
  EXPECT_EQ(lines[2].substr(23), std::u16string(u" [") + c.shown + u"]  I: line");
}

INSTANTIATE_TEST_SUITE_P(
    Ids, OlderLineIdTest,
    ::testing::Values(IdCase{"FourDigits", 0x12, 0xabcd, u"0012.abcd"},
                      IdCase{"FiveDigitThread", 0x1234, 0x1abcd, u"1234.1abcd"},
                      IdCase{"SevenSpareDigits", 0xfffffff, 0xffffffff, u"fffffff.ffffffff"},
                      IdCase{"EightMoreDigits", 0xffffffff, 0xffffffff, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OlderLoggerTest, SecondOpenWhilePendingReplacesTheParametersAndLaterOpensChangeNothing) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"PendingA", 3, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  NorvTolmLog_OpenW(kProduct.c_str(), u"PendingB", 5,
                    NORV_TOLM_LOG_FLAG_LAZY_OPEN | NORV_TOLM_LOG_FLAG_BANNER_DEBUG);
  // Still pending, yet the flags are already those of the second open: the lazy flag together with
  // the banner flag, where the first open had only the lazy one.
  EXPECT_EQ(NorvTolmLog_GetLogger()->flags(), 0x06u);
  // This first print ends the pending state with the parameters of PendingB. From here on its
  // level 5 holds, and the third open below can change neither level, flags nor file.
  NorvTolmLog_PrintW(5, u"debug");
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(6));
  NorvTolmLog_OpenW(kProduct.c_str(), u"PendingC", 6, 0);
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(6));
  EXPECT_EQ(NorvTolmLog_GetLogger()->flags(), 0x06u);
  NorvTolmLog_PrintW(5, u"still B");
  NorvTolmLog_Close();
  EXPECT_FALSE(Exists(LogPath(kProduct, u"PendingA")));
  EXPECT_FALSE(Exists(LogPath(kProduct, u"PendingC")));
  auto messages = Messages(u"PendingB");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_NE(messages[0].find(u"LOGGING STARTED"), std::u16string::npos);
  EXPECT_EQ(messages[1], u"debug");
  EXPECT_EQ(messages[2], u"still B");
  EXPECT_EQ(messages[3], u"***  LOGGING ENDED  ***");
}

// The current generation logs at 6 after a lazy open without a LogLevel value.
TEST_F(OlderLoggerTest, LazyOpenTakesTheOpenLevelOnceTheFileObjectExists) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"Lazy", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  // While the open is pending the level is not known yet, so even 6 passes although the open asked
  // for 4.
  EXPECT_TRUE(NorvTolmLog_IsLevelEnabled(6));
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane"));
  // Passes the first check and so causes the file to be opened. That sets the level to 4, and the
  // line is then measured against it and dropped, leaving only the banner behind.
  NorvTolmLog_PrintW(6, u"verbose, dropped once the level is taken");
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(5));
  NorvTolmLog_PrintW(4, u"info");
  auto lines = ReadLines(LogPath(kProduct, u"Lazy"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], u"");
  EXPECT_NE(MessageOf(lines[1]).find(u"LOGGING STARTED"), std::u16string::npos);
  EXPECT_EQ(MessageOf(lines[2]), u"info");
}

TEST_F(OlderLoggerTest, LazyOpenWithoutLinesWritesTheEmptyLineAndBothBannersAtClose) {
  NorvTolmLog_OpenW(kProduct.c_str(), u"LazyClose", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane"));
  // Close carries out the pending open first, so a run that logged nothing still leaves its start
  // and end in the file.
  NorvTolmLog_Close();
  auto lines = ReadLines(LogPath(kProduct, u"LazyClose"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], u"");
  EXPECT_NE(MessageOf(lines[1]).find(u"LOGGING STARTED"), std::u16string::npos);
  EXPECT_EQ(MessageOf(lines[2]), u"***  LOGGING ENDED  ***");
}

TEST_F(OlderLoggerTest, RegistryLevelAndUtcFlag) {
  // The registry value wins over the 6 passed to the open. At level 2 the debug banners are
  // filtered too, so the first session adds just one line; at level 5 the second session adds the
  // empty line and both banners.
  SetLoggingDword(u"Prod\\Utc", u"LogLevel", 2);
  const char* old = std::getenv("TZ");
  // Copied into a string, since the pointer from getenv may no longer be valid once setenv
  // replaces the variable.
  std::string saved = old ? old : "";
  ::setenv("TZ", "XST+5:30", 1);
  ::tzset();
  NorvTolmLog_OpenW(kProduct.c_str(), u"Utc", 6,
                    NORV_TOLM_LOG_FLAG_UTC | NORV_TOLM_LOG_FLAG_BANNER_DEBUG);
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(3));
  NorvTolmLog_PrintW(3, u"filtered");
  NorvTolmLog_PrintW(2, u"line");
  std::time_t now = std::time(nullptr);
  NorvTolmLog_Close();
  SetLoggingDword(u"Prod\\Utc", u"LogLevel", 5);
  NorvTolmLog_OpenW(kProduct.c_str(), u"Utc", 6,
                    NORV_TOLM_LOG_FLAG_UTC | NORV_TOLM_LOG_FLAG_BANNER_DEBUG);
  NorvTolmLog_Close();
  // The time zone is restored before the first ASSERT, which would return from the test and leave
  // the changed zone to later ones.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  auto lines = ReadLines(LogPath(kProduct, u"Utc"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(MessageOf(lines[0]), u"line");
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char hour[8];
  std::snprintf(hour, sizeof hour, " %02d:", utc.tm_hour);
  // Position 10 is just after the date, so the four characters are the blank, the hour and the
  // colon.
  EXPECT_EQ(Narrow(lines[0]).substr(10, 4), hour);
  EXPECT_EQ(lines[1], u"");
  // In a POSIX TZ value a positive offset lies west of Greenwich, so "+5:30" means five and a half
  // hours behind UTC. The banner puts the sign on both hours and minutes: -5:-30.
  EXPECT_EQ(MessageOf(lines[2]),
            u"***  LOGGING STARTED  *** (UTC+00:00, local:-5:-30, session: 0x0)");
  EXPECT_EQ(MessageOf(lines[3]), u"***  LOGGING ENDED  ***");
}

TEST_F(OlderLoggerTest, DebugOutputGetsTheEmptyLineBeforeTheBannerAndGoesOnAfterClose) {
  SetLoggingDword(u"Prod", u"DebugOutputLogging", 1);
  NorvTolmLog_OpenW(kProduct.c_str(), u"Debug", 4, 0);
  NorvTolmLog_PrintW(4, u"to both %d", 1);
  NorvTolmLog_Close();
  NorvTolmLog_PrintW(4, u"after close");
  auto debug = DebugOutputLines();
  std::string empty = "[" + std::to_string(GetCurrentProcessId()) + "] ";
  // The size stands for "not found". The loop keeps the last match, and the check that it is above
  // 0 protects the unsigned banner - 1 from wrapping round.
  size_t banner = debug.size();
  for (size_t i = 0; i < debug.size(); ++i)
    if (debug[i].find("LOGGING STARTED") != std::string::npos) banner = i;
  ASSERT_LT(banner, debug.size());
  ASSERT_GT(banner, 0u);
  EXPECT_EQ(debug[banner - 1], empty);
  EXPECT_TRUE(DebugOutputHas(" I: to both 1"));
  EXPECT_TRUE(DebugOutputHas(" I: after close"));
  auto messages = Messages(u"Debug");
  // Start banner, one line and end banner: "after close" reached the debugger but not the file.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], u"to both 1");
  // A later open starts again.
  NorvTolmLog_OpenW(kProduct.c_str(), u"Again", 4, 0);
  NorvTolmLog_PrintW(4, u"again");
  NorvTolmLog_Close();
  EXPECT_EQ(Messages(u"Again")[1], u"again");
}

TEST_F(OlderLoggerTest, NoOperationChangesTheLastError) {
  SetLoggingDword(u"Prod\\LastError", u"LogMaxSizeKB", 0);  // every line rotates
  // An arbitrary value that must survive each call, whatever the file, registry and mutex calls
  // inside set on their way.
  SetLastError(4321);
  NorvTolmLog_OpenW(kProduct.c_str(), u"LastError", 6, 0);
  EXPECT_EQ(GetLastError(), 4321u);
  for (int i = 0; i < 3; ++i) {
    NorvTolmLog_PrintW(4, u"line %d", i);
    EXPECT_EQ(GetLastError(), 4321u);
    NorvTolmLog_PrintA(4, "narrow %d", i);
    EXPECT_EQ(GetLastError(), 4321u);
  }
  // 140000 characters exceed the last buffer of 131072 units, so this covers the failure path as
  // well.
  NorvTolmLog_PrintW(6, u"%s", std::u16string(140000, u'x').c_str());
  EXPECT_EQ(GetLastError(), 4321u);
  NorvTolmLog_Flush();
  EXPECT_EQ(GetLastError(), 4321u);
  NorvTolmLog_OpenA("Prod", "Other", 4, 0);
  EXPECT_EQ(GetLastError(), 4321u);
  NorvTolmLog_Close();
  EXPECT_EQ(GetLastError(), 4321u);
  LoggerWin* logger = NorvTolmLog_CreateLoggerW(kProduct.c_str(), u"LastError2", 4, 0);
  EXPECT_EQ(GetLastError(), 4321u);
  NorvTolmLog_DestroyLogger(logger);
  EXPECT_EQ(GetLastError(), 4321u);
  // Proves that rotation really took place, so the checks above covered its file operations too.
  EXPECT_TRUE(Exists(LogPath(kProduct, u"LastError", u".1.log")));
}

TEST_F(OlderLoggerTest, InstanceLoggerKeepsItsOwnFileAndANullLoggerIsIgnored) {
  NorvTolmLog_LoggerPrintW(nullptr, 1, u"x");
  NorvTolmLog_LoggerPrintA(nullptr, 1, "x");
  EXPECT_FALSE(NorvTolmLog_LoggerIsLevelEnabled(nullptr, 1));
  NorvTolmLog_LoggerFlush(nullptr);
  NorvTolmLog_DestroyLogger(nullptr);

  NorvTolmLog_OpenW(kProduct.c_str(), u"Main", 4, 0);
  LoggerWin* second = NorvTolmLog_CreateLoggerA("Prod", "Second", 6, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, NorvTolmLog_GetLogger());
  // Each logger has its own level: 6 passes here while the process-wide logger stays at 4.
  EXPECT_TRUE(NorvTolmLog_LoggerIsLevelEnabled(second, 6));
  EXPECT_FALSE(NorvTolmLog_IsLevelEnabled(6));
  NorvTolmLog_LoggerPrintW(second, 6, u"second %d", 2);
  NorvTolmLog_LoggerPrintA(second, 5, "narrow %s", "two");
  NorvTolmLog_LoggerFlush(second);
  NorvTolmLog_PrintW(4, u"main");
  NorvTolmLog_DestroyLogger(second);
  NorvTolmLog_Close();
  auto secondLines = Messages(u"Second");
  // Destroying the instance writes its end banner, just as Close does for the process-wide logger.
  ASSERT_EQ(secondLines.size(), 4u);
  EXPECT_EQ(secondLines[1], u"second 2");
  EXPECT_EQ(secondLines[2], u"narrow two");
  EXPECT_EQ(secondLines[3], u"***  LOGGING ENDED  ***");
  EXPECT_EQ(Messages(u"Main")[1], u"main");
}

// Every first caller races for the logger; all get the one it makes.
TOLM_TEST_CHILD(OlderConcurrentFirstCalls) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes a slot of its own without a lock; the
  // slots are read after the joins.
  std::vector<LoggerWin*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = NorvTolmLog_GetLogger();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (auto* logger : seen)
    if (logger == nullptr || logger != seen[0]) return 1;
  return 0;
}

TEST_F(OlderLoggerTest, ConcurrentFirstCallsMakeOneProcessLogger) {
  // A new process is needed, because in this one the logger may already have been made by an
  // earlier test.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("OlderConcurrentFirstCalls")), 0);
}

// The process-wide logger is deleted at exit, which writes the auto-close banner.
TOLM_TEST_CHILD(OlderLeavesItsLoggerOpen) {
  NorvTolmLog_OpenW(u"Prod", u"AutoClose", 4, 0);
  NorvTolmLog_PrintW(4, u"last line");
  return 0;
}

TEST_F(OlderLoggerTest, ExitWritesTheAutoCloseBanner) {
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("OlderLeavesItsLoggerOpen")), 0);
  auto messages = Messages(u"AutoClose");
  // The third message is the auto-close banner in place of the normal end banner, since the child
  // returned without calling Close.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], u"last line");
  EXPECT_EQ(messages[2], u"***  LOG AUTO-CLOSED ***");
}

}  // namespace
}  // namespace logging_test
