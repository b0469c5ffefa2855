/*
 * Checks the conversions between SYSTEMTIME and FILETIME, the system and local clocks, the time
 * zone query and the tick counters. Clock tests turn a FILETIME into Unix seconds by subtracting
 * kFileTimeUnixEpoch and dividing by 10000000, then compare with time(), allowing 2 seconds
 * because the two clocks are read one after the other. ClockOffsetTest writes a settings file
 * below its root() and expects later clock calls to shift by the number in it. TimeZoneTest
 * changes the TZ of the whole process, so its TearDown has to undo that before another test runs.
 */
#include "win32/time.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "win32/time_for_testing.h"
#include "win32_testing.h"

namespace {

// Leaves wDayOfWeek out. The inputs carry 0 there while the conversion back fills in the real
// weekday, so comparing it would fail for most dates; callers check it on its own.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// Runs a test body under a given TZ and puts the process's zone back afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty optional means TZ was not set at all, which differs from TZ set to an empty string;
    // TearDown needs the difference to choose between setenv and unsetenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    // The hook is process-wide state. Clearing it here covers a test that stops at an ASSERT
    // before switching it off itself.
    win32::testing_hooks::SetTimeZoneFailureForTesting(false);
  }
  // tzset has to follow setenv, because localtime_r is not required to look at a changed TZ on its
  // own.
  void UseZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FileTime, CountsFrom1601) {
  FILETIME zero{0, 0};
  SYSTEMTIME st{};
  ASSERT_TRUE(FileTimeToSystemTime(&zero, &st));
  EXPECT_EQ(st.wYear, 1601);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wDayOfWeek, 1);  // a Monday
  // The fields are unsigned, so the sum is 0 just when each of them is 0.
  EXPECT_EQ(st.wHour + st.wMinute + st.wSecond + st.wMilliseconds, 0);

  // The third initializer is wDayOfWeek, ahead of the day. It is 0 here although 1 January 1970
  // was a Thursday, so the conversion must work from the date and ignore the weekday it is given.
  SYSTEMTIME unixEpoch{1970, 1, 0, 1, 0, 0, 0, 0};
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&unixEpoch, &ft));
  EXPECT_EQ(win32::FileTimeToUint64(ft), win32::kFileTimeUnixEpoch);
}

// The dates sit on edges of the calendar: the first day of the count, the leap day of a century
// year divisible by 400, the day after 28 February in 2100, which is no leap year, and the last
// day of year 30827. The one-millisecond and 999-millisecond cases show that nothing is rounded
// off on the way.
TEST(FileTime, ConversionsRoundTrip) {
  struct Case {
    SYSTEMTIME time;
    WORD dayOfWeek;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 1},       {{1970, 1, 0, 1, 0, 0, 0, 0}, 4},
      {{2000, 2, 0, 29, 23, 59, 59, 999}, 2}, {{2024, 12, 0, 31, 12, 30, 15, 250}, 2},
      {{2100, 3, 0, 1, 0, 0, 0, 1}, 1},       {{30827, 12, 0, 31, 23, 59, 59, 999}, 5},
  };
  for (const auto& c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft)) << c.time.wYear;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back)) << c.time.wYear;
    EXPECT_TRUE(SameTime(back, c.time)) << c.time.wYear;
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << c.time.wYear;
  }
}

TEST(FileTime, OutOfRangeValuesAreRefused) {
  // Each entry breaks one rule: month 13, 29 February in a common year, hour 24, minute 60,
  // millisecond 1000, a year before 1601, month 0, and 31 April. The day has to be checked against
  // its month and year, not just against 31.
  SYSTEMTIME bad[] = {
      {2001, 13, 0, 1, 0, 0, 0, 0}, {2001, 2, 0, 29, 0, 0, 0, 0},   {2001, 1, 0, 1, 24, 0, 0, 0},
      {2001, 1, 0, 1, 0, 60, 0, 0}, {2001, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
      {2001, 0, 0, 1, 0, 0, 0, 0},  {2001, 4, 0, 31, 0, 0, 0, 0},
  };
  for (const auto& st : bad) {
    FILETIME ft{};
    // Every round expects the same error code, so without this reset a code left by the previous
    // round could pass for a new one.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The second initializer is the high half, so the value is 2^63, the first one that no longer
  // fits a signed 64-bit count.
  FILETIME tooLarge{0, 0x80000000};
  SYSTEMTIME st{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
}

TEST(FileTime, SystemTimeFollowsTheClock) {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  auto seconds =
      static_cast<int64_t>((win32::FileTimeToUint64(ft) - win32::kFileTimeUnixEpoch) / 10000000);
  EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(::time(nullptr))), 2);
  SYSTEMTIME st{};
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
}

class ClockOffsetTest : public win32::testing::MachineTest {
 protected:
  // Gives the clock's distance from time() in seconds, positive when it runs ahead. With
  // clock_offset=-86400 the FILETIME still lies far after 1970, so the unsigned subtraction does
  // not wrap; the sign first appears in the last, signed subtraction.
  static int64_t Offset() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    auto seconds =
        static_cast<int64_t>((win32::FileTimeToUint64(ft) - win32::kFileTimeUnixEpoch) / 10000000);
    return seconds - static_cast<int64_t>(::time(nullptr));
  }
  void WriteSystem(const std::string& text) {
    std::filesystem::create_directories(root() / "machine");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the caller's next clock read. Truncating rewrites the existing file in place instead
    // of putting a new one under its name.
    std::ofstream(root() / "machine/system", std::ios::trunc) << text;
  }
};

// Each text replaces the one before, with no restart or reload call in between. A value that is
// empty, has trailing characters or is too large counts as 0: "12x" must not be read as 12, and
// the offset of the previous case must not linger.
TEST_F(ClockOffsetTest, TheMachinesSettingMovesTheClockAtOnce) {
  struct Case {
    std::string text;
    int64_t offset;
  } cases[] = {
      {"clock_offset=21600\n", 21600},
      {"# moved back\nclock_offset=-86400\n", -86400},
      {"clock_offset=5\nclock_offset=7\n", 7},  // the last line wins
      {"clock_offset=\n", 0},
      {"clock_offset=12x\n", 0},
      {"clock_offset=99999999999999\n", 0},  // beyond a century: ignored
      {"computer_name=A\n", 0},
  };
  for (const Case& c : cases) {
    WriteSystem(c.text);
    EXPECT_LE(std::llabs(Offset() - c.offset), 2) << c.text;
  }
  // The same setting has to reach GetSystemTime, which hands out broken-down fields, so they are
  // converted back to a count before comparing.
  WriteSystem("clock_offset=3600\n");
  SYSTEMTIME st{};
  GetSystemTime(&st);
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  const int64_t shown =
      static_cast<int64_t>((win32::FileTimeToUint64(ft) - win32::kFileTimeUnixEpoch) / 10000000);
  EXPECT_LE(std::llabs(shown - static_cast<int64_t>(::time(nullptr)) - 3600), 2);
  // With the file gone the clock must fall back to the real time instead of keeping the last
  // offset of 3600.
  std::filesystem::remove(root() / "machine/system");
  EXPECT_LE(std::llabs(Offset()), 2);
}

// Every way of changing the file counts at the next call: a new file renamed over it, a link
// (and its target changed in another folder), the machine folder replaced, the file deleted.
TEST_F(ClockOffsetTest, EveryWayOfChangingTheFileCountsAtTheNextCall) {
  namespace fs = std::filesystem;
  const fs::path machine = root() / "machine", elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  WriteSystem("clock_offset=100\n");
  // Reads the clock once before the first change, so that the cases below test noticing a change
  // and not a first read.
  ASSERT_LE(std::llabs(Offset() - 100), 2);
  // The order matters, as each case starts from the files the previous one left. The link's target
  // can change only once the link exists, "in place" writes the plain file of the replaced folder,
  // and "made again" needs the deletion before it. Each offset differs from the one before it, so
  // a stale value shows.
  struct Case {
    const char* what;
    std::function<void()> change;
    int64_t offset;
  } cases[] = {
      {"renamed over",
       [&] {
         std::ofstream(machine / "system.new") << "clock_offset=200\n";
         fs::rename(machine / "system.new", machine / "system");
       },
       200},
      {"a link",
       [&] {
         std::ofstream(elsewhere / "target") << "clock_offset=300\n";
         fs::remove(machine / "system");
         fs::create_symlink(elsewhere / "target", machine / "system");
       },
       300},
      {"the link's target", [&] { std::ofstream(elsewhere / "target") << "clock_offset=400\n"; },
       400},
      {"the folder replaced",
       [&] {
         fs::create_directories(root() / "machine.new");
         std::ofstream(root() / "machine.new/system") << "clock_offset=500\n";
         // The old folder has to move away first, since rename does not replace a directory that
         // still has entries. For a moment there is no machine folder at all.
         fs::rename(machine, root() / "machine.old");
         fs::rename(root() / "machine.new", machine);
       },
       500},
      {"in place", [&] { WriteSystem("clock_offset=600\n"); }, 600},
      {"deleted", [&] { fs::remove(machine / "system"); }, 0},
      {"made again", [&] { WriteSystem("clock_offset=700\n"); }, 700},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_LE(std::llabs(Offset() - c.offset), 2) << c.what;
    // The second read checks that the new value stays once the change has been noticed, and that
    // the old one does not come back.
    EXPECT_LE(std::llabs(Offset() - c.offset), 2) << c.what << ", again";
  }
}

// Time stamps taken often see a change too, a moment later.
TEST_F(ClockOffsetTest, StampsFollowAChangeSoonAfter) {
  WriteSystem("clock_offset=3000\n");
  ASSERT_LE(std::llabs(Offset() - 3000), 2);
  // Does for SystemTimeForStamps what Offset() does for the plain clock: the stamp goes through a
  // FILETIME to Unix seconds, and time() is subtracted.
  auto stampOffset = [] {
    SYSTEMTIME st{};
    win32::SystemTimeForStamps(&st);
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return static_cast<int64_t>((win32::FileTimeToUint64(ft) - win32::kFileTimeUnixEpoch) /
                                10000000) -
           static_cast<int64_t>(::time(nullptr));
  };
  EXPECT_LE(std::llabs(stampOffset() - 3000), 2);
  WriteSystem("clock_offset=-4000\n");
  // Unlike GetSystemTimeAsFileTime, stamps may lag behind a change, so the old offset is tolerated
  // for up to 10 seconds. The loop has no pause because the case under test is stamps taken in
  // quick succession. Adding 4000 cancels the expected offset of -4000.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::llabs(stampOffset() + 4000) > 2 && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_LE(std::llabs(stampOffset() + 4000), 2);
  SYSTEMTIME local{};
  win32::LocalTimeForStamps(&local);
  EXPECT_GE(local.wYear, 2024);
}

// A child of a fork sees changes at once and leaves the parent's notice of them alone.
TEST_F(ClockOffsetTest, AChildOfAForkAndItsParentBothSeeAChange) {
  WriteSystem("clock_offset=1000\n");
  // Reading before the fork means the child inherits a process that has already picked up the
  // setting, which is the state under test.
  ASSERT_LE(std::llabs(Offset() - 1000), 2);
  const pid_t child = ::fork();
  // A failed EXPECT in the child would be recorded in the child's memory alone, so the outcome
  // travels as the exit status. Using _exit keeps the child from returning into the test runner
  // and running the exit handlers it shares with the parent.
  if (child == 0) {
    bool ok = std::llabs(Offset() - 1000) <= 2;
    WriteSystem("clock_offset=2000\n");
    ok = ok && std::llabs(Offset() - 2000) <= 2;
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent was not told of the write; it must notice by itself that the child changed 1000 to
  // 2000.
  EXPECT_LE(std::llabs(Offset() - 2000), 2);
}

TEST_F(TimeZoneTest, ZoneWithDaylightTimeReportsBothBiases) {
  // POSIX counts offsets west of UTC, so -1 means one hour east. M3.5.0 is the last Sunday of
  // March, at 02:00 when no hour is given, and M10.5.0/3 the last Sunday of October at 03:00.
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  TIME_ZONE_INFORMATION tz{};
  DWORD id = GetTimeZoneInformation(&tz);
  // Which of the two comes back depends on the time of year the test runs; the checks that follow
  // hold for both.
  ASSERT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT);
  // Bias is UTC minus local time in minutes, hence -60 for an hour east. DaylightBias is added on
  // top of it: in summer -60 + -60 gives -120, two hours east.
  EXPECT_EQ(tz.Bias, -60);
  EXPECT_EQ(tz.StandardBias, 0);
  EXPECT_EQ(tz.DaylightBias, -60);
  EXPECT_EQ(tz.DaylightDate.wMonth, 3);
  EXPECT_EQ(tz.DaylightDate.wDay, 5);        // last
  EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0);  // Sunday
  EXPECT_EQ(tz.DaylightDate.wHour, 2);
  EXPECT_EQ(tz.StandardDate.wMonth, 10);
  EXPECT_EQ(tz.StandardDate.wDay, 5);
  EXPECT_EQ(tz.StandardDate.wHour, 3);
  EXPECT_EQ(std::u16string(tz.StandardName), u"CET");
  EXPECT_EQ(std::u16string(tz.DaylightName), u"CEST");
  // The logging banner's offset: -(Bias + DaylightBias) in daylight time, else -(Bias +
  // StandardBias).
  int offset =
      id == TIME_ZONE_ID_DAYLIGHT ? -(tz.Bias + tz.DaylightBias) : -(tz.Bias + tz.StandardBias);
  // tm_gmtoff counts seconds east of UTC, so it serves as a second opinion on the zone. In
  // daylight time the offset is 120 minutes and both sides are 7200.
  time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(offset * 60, local.tm_gmtoff);
}

// TIME_ZONE_ID_UNKNOWN is a successful answer here: it says that the zone has no daylight time.
// The signs follow UTC minus local time, so 5:30 east gives -330 and 3 hours west gives 180.
TEST_F(TimeZoneTest, ZonesWithoutDaylightTimeAreUnknown) {
  struct Case {
    const char* tz;
    LONG bias;
  } cases[] = {{"UTC0", 0}, {"IST-5:30", -330}, {"<-03>3", 180}};
  for (const auto& c : cases) {
    UseZone(c.tz);
    TIME_ZONE_INFORMATION tz{};
    EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_UNKNOWN) << c.tz;
    EXPECT_EQ(tz.Bias, c.bias) << c.tz;
    EXPECT_EQ(tz.DaylightBias, 0) << c.tz;
  }
}

TEST_F(TimeZoneTest, LocalTimeFollowsTheProcessZone) {
  // A zone without daylight time keeps the expected difference at 330 minutes all year.
  UseZone("IST-5:30");
  SYSTEMTIME utc{}, local{};
  GetSystemTime(&utc);
  GetLocalTime(&local);
  FILETIME utcFt{}, localFt{};
  SystemTimeToFileTime(&utc, &utcFt);
  SystemTimeToFileTime(&local, &localFt);
  // 600000000 is the number of 100-nanosecond units in a minute. The two clocks are read one after
  // the other and the division truncates, hence the tolerance of one minute.
  int64_t minutes = (static_cast<int64_t>(win32::FileTimeToUint64(localFt)) -
                     static_cast<int64_t>(win32::FileTimeToUint64(utcFt))) /
                    600000000;
  EXPECT_NEAR(static_cast<double>(minutes), 330.0, 1.0);

  FILETIME shifted{}, back{};
  ASSERT_TRUE(FileTimeToLocalFileTime(&utcFt, &shifted));
  // Exact this time, because both values stem from the same utcFt and no clock is read in between.
  EXPECT_EQ(win32::FileTimeToUint64(shifted) - win32::FileTimeToUint64(utcFt), 330ull * 600000000);
  ASSERT_TRUE(LocalFileTimeToFileTime(&shifted, &back));
  EXPECT_EQ(win32::FileTimeToUint64(back), win32::FileTimeToUint64(utcFt));
}

// Exit code 7 stands for a failed query and 0 for any other answer, so the parent can tell the
// forced failure from an ordinary run.
TOLM_TEST_CHILD(ReportTimeZoneId) {
  TIME_ZONE_INFORMATION tz{};
  return GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID ? 7 : 0;
}

TEST_F(TimeZoneTest, TimeZoneQueryCanBeMadeToFail) {
  win32::testing_hooks::SetTimeZoneFailureForTesting(true);
  TIME_ZONE_INFORMATION tz{};
  EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_INVALID);
  win32::testing_hooks::SetTimeZoneFailureForTesting(false);
  EXPECT_NE(GetTimeZoneInformation(&tz), TIME_ZONE_ID_INVALID);
  EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
  // The hook set above acts within this process, so a child gets its failure through an
  // environment variable instead.
  pid_t child = win32::testing::SpawnChild("ReportTimeZoneId", {},
                                           {.extraEnv = {"TOLM_TEST_TIME_ZONE_FAILURE=1"}});
  EXPECT_EQ(win32::testing::WaitChild(child), 7);
}

TEST(Counters, TicksAndPerformanceCounterMoveForward) {
  ULONGLONG ticks = GetTickCount64();
  EXPECT_GT(ticks, 0u);
  // The unsigned subtraction stays right when the 32-bit count wraps between the two reads: from
  // 0xFFFFFFF0 to 0x10 it gives 32. Reading the 64-bit count first keeps the difference from going
  // below zero.
  EXPECT_LE(GetTickCount() - static_cast<DWORD>(ticks),
            1000u);  // the low 32 bits of the same count
  LARGE_INTEGER frequency{}, first{}, second{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // Ten million counts a second makes one count 100 nanoseconds, the same unit as a FILETIME.
  EXPECT_EQ(frequency.QuadPart, 10000000);
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  // Equality is allowed, as both reads may fall within the same count.
  EXPECT_GE(second.QuadPart, first.QuadPart);
  EXPECT_GE(GetTickCount64(), ticks);
}

}  // namespace
