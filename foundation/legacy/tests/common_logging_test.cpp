// The stream front end over the module's logger: escaping, indentation by each thread's own
// depth, level filtering of scopes, the operands a record takes, and the start-up header.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "legacy_test_support.h"
#include "norv/legacy/logging.h"
#include "norv/legacy/startup_header.h"
#include "norv/logging/log.h"

extern char** environ;

namespace {

using legacy_test::LogTest;
using norv::logging::LogSink;
using norv::logging::NamedValue;

// Adds nothing to LogTest, but its name goes into component and so into the name of each test's
// log file.
class StreamLogTest : public LogTest {};

TEST(LegacyLogSink, EscapesControlBytesAndKeepsEverythingElse) {
  // The first row passes a length because a plain literal would end at the embedded NUL. Control
  // bytes without a short form become three octal digits: 0x1B is 27, or 3 * 8 + 3, hence \033. A
  // backslash is left alone, so a real line break and a typed "\n" look the same in the log.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string("a\0b", 3), "a\\0b"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"\x1F", "\\037"},
      {"\x1B[0m", "\\033[0m"},
      {"\x01", "\\001"},
      {" ~\x7F", " ~\x7F"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {"\\n", "\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogSink::escape(c.in), c.out) << c.out;
}

// A record is written when its mapped level is at most the opened one: OpenLog(4) keeps level 1
// (mapped to 4) and drops level 0 (mapped to 5). The values just outside 0 to 3 on either side, -1
// and 4, map to 6.
TEST(LegacyLogSink, LevelsMapOntoTheLoggerLevels) {
  EXPECT_EQ(norv::logging::loggerLevel(0), 5);
  EXPECT_EQ(norv::logging::loggerLevel(1), 4);
  EXPECT_EQ(norv::logging::loggerLevel(2), 3);
  EXPECT_EQ(norv::logging::loggerLevel(3), 2);
  EXPECT_EQ(norv::logging::loggerLevel(4), 6);
  EXPECT_EQ(norv::logging::loggerLevel(-1), 6);
}

TEST_F(StreamLogTest, AMessageWithLineBreaksTakesOneLine) {
  OpenLog(6);
  NORV_LOG(1) << "first\nsecond\x1F"
              << " caf\xC3\xA9";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"first\\nsecond\\037 caf\xC3\xA9"}));
}

// A scope's opening and closing lines stand at the depth outside it, its content one level deeper;
// "plain" is at depth 2 and gets four spaces.
TEST_F(StreamLogTest, NestedScopesIndentByTwoSpacesPerLevel) {
  OpenLog(6);
  {
    NORV_LOG_SCOPE("outer");
    {
      NORV_LOG_SCOPE("inner");
      NORV_LOG(1) << "plain";
    }
    NORV_LOG(1) << "back";
  }
  NORV_LOG(1) << "done";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"{ outer", "  { inner", "    plain", "  } inner",
                                               "  back", "} outer", "done"}));
}

TEST_F(StreamLogTest, ScopeLineCarriesNamedValues) {
  OpenLog(6);
  const int count = 3;
  const std::string name = "quarantine";
  {
    NORV_LOG_SCOPE("norv::q::Store::add") << NamedValue("count", count) << NamedValue("name", name);
  }
  EXPECT_EQ(Lines(), (std::vector<std::string>{"{ norv::q::Store::add: count: 3, name: quarantine",
                                               "} norv::q::Store::add"}));
}

TEST_F(StreamLogTest, EachThreadIsIndentedByItsOwnDepth) {
  OpenLog(6);
  NORV_LOG_SCOPE("main");
  std::thread other([] {
    NORV_LOG_SCOPE("other");
    NORV_LOG(1) << "in other";
  });
  // Joining before the next record fixes the order of the lines that the two threads write.
  other.join();
  NORV_LOG(1) << "in main";
  // Lines closes the logger while the scope "main" is still open, which is why no "} main" is
  // expected.
  auto lines = Lines();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"{ main", "{ other", "  in other", "} other", "  in main"}));
}

TEST_F(StreamLogTest, ScopesBelowTheThresholdWriteNothingAndLeaveTheDepth) {
  OpenLog(4);
  {
    NORV_LOG_SCOPE("hidden");
    // Expected without indentation: a scope that was filtered out on entry must not raise the
    // depth for records inside it.
    NORV_LOG(1) << "shown";
  }
  NORV_LOG(0) << "debug hidden";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"shown"}));
}

// The scope is entered at level 6 and raises the depth to 1. Reopening at 4 appends to the same
// file but filters the closing line, and the depth stays at 1, so "after" keeps two spaces. The
// depth reset in SetUp keeps this from reaching the next test.
TEST_F(StreamLogTest, ThresholdDroppingInsideAScopeLosesItsClosingLineAndKeepsTheDepth) {
  OpenLog(6);
  {
    NORV_LOG_SCOPE("entered");
    NorvTolmLog_Close();
    OpenLog(4);
  }
  NORV_LOG(1) << "after";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"{ entered", "  after"}));
}

TEST_F(StreamLogTest, RecordsTakeEveryKindOfOperand) {
  OpenLog(6);
  const char* null = nullptr;
  const char16_t* nullWide = nullptr;
  // A char array is read up to its first NUL, giving "ab", while the std::string below keeps its
  // length of 3, so its NUL shows up escaped.
  const char literal[8] = {'a', 'b', '\0', 'c', 0, 0, 0, 0};
  NORV_LOG(1) << null << "|" << nullWide;
  NORV_LOG(1) << literal << "|" << std::string("s\0t", 3);
  NORV_LOG(1) << u"wide \u00E9" << "|" << std::u16string(u"\u4E2D") << "|" << 42 << "|" << -7L
              << "|" << 'c' << "|" << 1.5;
  EXPECT_EQ(Lines(), (std::vector<std::string>{"(null)|(null)", std::string("ab|s\\0t"),
                                               "wide \xC3\xA9|\xE4\xB8\xAD|42|-7|c|1.5"}));
}

TEST_F(StreamLogTest, DisabledRecordsWriteNothing) {
  OpenLog(3);
  NORV_LOG(1) << "info";
  NORV_LOG(0) << "debug";
  NORV_LOG(9) << "verbose";
  NORV_LOG(2) << "warning";
  NORV_LOG(3) << "error";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"warning", "error"}));
}

TEST_F(StreamLogTest, LoggingKeepsTheLastError) {
  OpenLog(6);
  // Set after the log is opened, so that only the scope's two lines and the record lie between
  // setting and checking; the inner block ends the scope before the check.
  SetLastError(1234);
  {
    NORV_LOG_SCOPE("scope");
    NORV_LOG(1) << "line";
  }
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(StreamLogTest, StartupHeaderDescribesTheModuleAndTheProcess) {
  // Uses the same product and component as OpenLog, so Lines finds the file. The header lines
  // begin with a single "*" and therefore survive the filter that drops the "***" banners.
  norv::logging::openModuleLog(u"LegacyTest", component.c_str());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch match;
  std::regex moduleLine(
      R"(^\* Module  file: (.+), Version: <no version>, File size: (\d+), Created: ([ \d]{4}-\d\d-\d\d \d\d:\d\d:\d\d), Modified: ([ \d]{4}-\d\d-\d\d \d\d:\d\d:\d\d)$)");
  ASSERT_TRUE(std::regex_match(lines[0], match, moduleLine)) << lines[0];
  EXPECT_EQ(match[1].str(), legacy_test::Narrow(norv::logging::startup_header::getModulePath()));
  EXPECT_GT(std::stoll(match[2].str()), 0);
  std::regex processLine(
      R"(^\* Process file: (.+), Process Id: 0x([0-9A-F]{4,}), Parent Process Id: 0x([0-9A-F]{4,})$)");
  ASSERT_TRUE(std::regex_match(lines[1], match, processLine)) << lines[1];
  EXPECT_EQ(std::stoul(match[2].str(), nullptr, 16), static_cast<unsigned long>(getpid()));
  EXPECT_EQ(std::stoul(match[3].str(), nullptr, 16), static_cast<unsigned long>(getppid()));
}

// The child process below selects a test by this suite name, so the filter string must change
// together with it.
class LegacyStartupHeader : public win32::testing::MachineTest {};

TEST_F(LegacyStartupHeader, ModuleWithoutVersionResourceHasNoVersion) {
  EXPECT_EQ(norv::logging::startup_header::getModuleVersion(), "");
  const std::string line = norv::logging::startup_header::getModuleFileInfo("");
  EXPECT_NE(line.find(", Version: <no version>, File size: "), std::string::npos) << line;
  const std::string versioned = norv::logging::startup_header::getModuleFileInfo("4.0.12.7");
  EXPECT_NE(versioned.find(", Version: 4.0.12.7, File size: "), std::string::npos) << versioned;
}

// A machine root named from outside (as the run command's default machine is) stays as it was:
// the test above runs in a process of its own with TOLM_ROOT naming a folder with one file in it.
TEST_F(LegacyStartupHeader, ARootGivenFromOutsideIsLeftUnchanged) {
  namespace fs = std::filesystem;
  const fs::path outside = root() / "outside-machine";
  fs::create_directories(outside / "drive_c");
  // The temporary stream closes at the end of this statement, so the listing taken next already
  // sees all 9 bytes.
  std::ofstream(outside / "drive_c" / "marker.txt") << "untouched";
  // Sorted because directory iteration has no defined order; each entry is its path and size, with
  // 0 for folders.
  auto listing = [&] {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(outside))
      entries.push_back(entry.path().string() + " " +
                        std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const std::vector<std::string> before = listing();
  // The folder's time also changes when an entry directly in it is made and removed again, which
  // comparing the listings alone would miss.
  const auto modified = fs::last_write_time(outside);

  // Everything the child needs is made before the fork: it only redirects and executes.
  std::vector<std::string> environment{"TOLM_ROOT=" + outside.string()};
  // An inherited TOLM_ROOT is left out so that the child sees one value. The 10 compared
  // characters include the "=", so a longer name with the same beginning is kept.
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "TOLM_ROOT=", 10) != 0) environment.emplace_back(*entry);
  std::vector<char*> envp;
  // These pointers refer into the strings of environment, which must not grow or change from here
  // on.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string filter =
      "--gtest_filter=LegacyStartupHeader.ModuleWithoutVersionResourceHasNoVersion";
  char program[] = "/proc/self/exe";
  char* argv[] = {program, filter.data(), nullptr};
  // The descriptor itself closes on exec, but the copies that dup2 makes on 1 and 2 do not inherit
  // that flag and stay open in the child.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // If execve fails, _exit ends the child with 127 without running the exit handlers copied from
  // the parent, and the wait below does not see 0.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(null);
  EXPECT_EQ(win32::testing::WaitChild(pid), 0);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(fs::last_write_time(outside), modified);
}

}  // namespace
