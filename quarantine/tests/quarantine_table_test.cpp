// The quarantine table: engine items turned into rows and published at
// "status.windows.quarantine" in the real store, and the exclusions added for restored items.
#include "norv/quarantine/quarantine_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "norv/legacy/exception.h"
#include "norv/quarantine/zendra_var.h"
#include "quarantine_test_support.h"
#include "win32/utf.h"

namespace {

using nlohmann::json;
using norv::fennick::QuarantineTableRow;
using norv::json_structs::QuarantineItem;
using quarantine_test::QuarantineStoreTest;

// Store paths written by the code under test: the published table, then the two exclusion lists,
// one for files and one for applications.
constexpr char16_t kTablePath[] = u"status.windows.quarantine";
constexpr char16_t kPathsPath[] = u"windows.varnek.internal.excluded_paths";
constexpr char16_t kAppsPath[] = u"windows.varnek.internal.excluded_apps";

// Runs the test body with the process's local time zone set to tz.
class LocalZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. TZ belongs to the whole process, so the change affects every thread until the
  // destructor runs.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was unset is removed again instead of being set to an empty string, which the
  // C library treats differently. The tzset call makes the restored zone take effect.
  ~LocalZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> saved_;
};

// Takes the path of a real engine item: JSON text, then QuarantineItem, then table row. Exceptions
// from any of the three steps reach the caller, which the tests for unreadable times rely on.
QuarantineTableRow RowOf(const std::string& item) {
  return norv::fennick::makeTableRow(
      norv::json_structs::deserialize<QuarantineItem>(json::parse(item)));
}

// Covers how engine codes and names map to row members. The item type picks object_type: 1 is
// file, 2 mime, 3 spyware, 4 system_virus, and 7 falls back to unknown. For the type 3 item
// "Adware:W32/Demo" the family is the part after the colon, "W32/Demo"; "Keylog" has no colon and
// gives an empty family, and so does the type 1 item "Trojan:W32/X". A single content path becomes
// the file name, while two paths leave it empty.
TEST(QuarantineTableRows, ItemsBecomeRowObjects) {
  // The items carry local times, so the zone is fixed to make 10:20:30 on 2024-03-01 equal
  // 1709288430 on every machine.
  LocalZone utc("UTC0");
  struct Case {
    const char* name;
    const char* item;
    const char* row;
  } cases[] = {
      {"spyware with a riskware infection",
       R"({"qrid":12,"type":3,"itype":"riskware","size":100,"time":"2024-03-01 10:20:30",
           "iname":"Adware:W32/Demo","content":["C:\\Users\\a\\demo.exe"]})",
       R"({"infected_file_name":"C:\\Users\\a\\demo.exe","infected_file_size":100,)"
       R"("infection_name":"Adware:W32/Demo","object_id":12,"object_type":"spyware",)"
       R"("quarantining_time":1709288430,"spyware_family":"W32/Demo","spyware_type":"riskware"})"},
      {"spyware with a spyware infection and no family",
       R"({"qrid":13,"type":3,"itype":"spyware","time":"2024-03-01 10:20:30","iname":"Keylog"})",
       R"({"infected_file_name":"","infected_file_size":0,"infection_name":"Keylog",)"
       R"("object_id":13,"object_type":"spyware","quarantining_time":1709288430,)"
       R"("spyware_family":"","spyware_type":"spyware"})"},
      {"a file",
       R"({"qrid":1,"type":1,"itype":"virus","time":"2024-03-01 10:20:30",
           "iname":"Trojan:W32/X","content":["C:\\x.exe"]})",
       R"({"infected_file_name":"C:\\x.exe","infected_file_size":0,"infection_name":"Trojan:W32/X",)"
       R"("object_id":1,"object_type":"file","quarantining_time":1709288430,)"
       R"("spyware_family":"","spyware_type":"none"})"},
      {"an unknown type and two paths",
       R"({"qrid":2,"type":7,"time":"2024-03-01 10:20:30","content":["C:\\a","C:\\b"]})",
       R"({"infected_file_name":"","infected_file_size":0,"infection_name":"",)"
       R"("object_id":2,"object_type":"unknown","quarantining_time":1709288430,)"
       R"("spyware_family":"","spyware_type":"none"})"},
      {"mime and system virus names", R"({"type":2,"time":"2024-03-01 10:20:30"})",
       R"({"infected_file_name":"","infected_file_size":0,"infection_name":"",)"
       R"("object_id":0,"object_type":"mime","quarantining_time":1709288430,)"
       R"("spyware_family":"","spyware_type":"none"})"},
  };
  // Comparing dumped text also checks that absent item members still appear in the row with their
  // defaults, such as size 0, id 0 and empty strings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(norv::fennick::rowToJson(RowOf(c.item)).dump(), c.row);
  }
  EXPECT_EQ(norv::fennick::rowToJson(RowOf(R"({"type":4,"time":"2024-03-01 10:20:30"})"))
                .at("object_type"),
            "system_virus");
}

// The engine's 64-bit size is cut to an unsigned 32-bit one. For example, 2^32 + 5 shows as 5, and
// -1, with all bits set, shows as 4294967295.
TEST(QuarantineTableRows, SizeKeepsItsLow32Bits) {
  struct Case {
    int64_t size;
    uint32_t shown;
  } cases[] = {{(int64_t{1} << 32) + 5, 5},
               {(int64_t{1} << 32) - 1, 4294967295u},
               {0, 0},
               {-1, 4294967295u}};
  for (const auto& c : cases) {
    // The time is there only because an item without one makes no row; its value is not checked,
    // so no zone is set.
    json item = {{"size", c.size}, {"time", "2024-03-01 10:20:30"}};
    QuarantineTableRow row = RowOf(item.dump());
    EXPECT_EQ(row.size, c.shown) << c.size;
    // The JSON text is compared as well, since a signed member would print the largest value as
    // -1.
    EXPECT_EQ(norv::fennick::rowToJson(row).at("infected_file_size").dump(),
              std::to_string(c.shown));
  }
}

// An engine time has no zone and is read in the computer's own, daylight saving included. In the
// CET rule, noon on 15 January is 11:00 UTC, 1705316400, while noon on 15 July is 10:00 UTC,
// 1721037600. One-digit months and days are accepted, and the fraction in 30.75 is dropped.
// 2147483648 is one more than a signed 32-bit count can hold.
TEST(QuarantineTableRows, TimeIsTheComputersLocalTime) {
  struct Case {
    const char* zone;
    const char* time;
    int64_t seconds;
  } cases[] = {
      {"UTC0", "1970-01-01 00:00:00", 0},
      {"UTC0", "2024-03-01 10:20:30", 1709288430},
      {"UTC0", "2024-3-1 10:20:30.75", 1709288430},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-01-15 12:00:00", 1705316400},  // winter: UTC+1
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-15 12:00:00", 1721037600},  // summer: UTC+2
      // Past 2038 the count goes on in 64 bits.
      {"UTC0", "2038-01-19 03:14:08", 2147483648},
      {"UTC0", "2100-01-01 00:00:00", 4102444800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    // Built anew for each case, so every zone is undone before the next one is set.
    LocalZone zone(c.zone);
    EXPECT_EQ(norv::fennick::quarantiningTimeOf(c.time), c.seconds);
  }
}

// A missing or malformed time must throw and not turn into 0, because 0 is a valid result: it is
// what 1970-01-01 00:00:00 gives in UTC. The list mixes impossible dates such as 30 February,
// wrong JSON types, a missing time of day, other separators, doubled blanks, signs, and trailing
// characters.
TEST(QuarantineTableRows, AnItemWithoutAReadableTimeIsNoRow) {
  LocalZone utc("UTC0");
  const char* items[] = {
      R"({"qrid":1})",
      R"({"time":""})",
      R"({"time":"yesterday"})",
      R"({"time":"2024-13-01 00:00:00"})",
      R"({"time":"2024-02-30 00:00:00"})",
      R"({"time":"not-a-date-time"})",
      R"({"time":"2024-03-01"})",
      R"({"time":5})",
      R"({"time":"0001-01-01 00:00:00"})",
      R"({"time":"2024/03/01 10:20:30"})",
      R"({"time":"2024-03-01  10:20:30"})",
      R"({"time":"2024-03-01 10:20:30x"})",
      R"({"time":"2024-03-01 10:20:30."})",
      R"({"time":"+2024-03-01 10:20:30"})",
      R"({"time":"2024-Mar-01 10:20:30"})",
      // Digits beyond any field's range never reach the date parser.
      R"({"time":"9989-12-3-1 23:18446744073'59051:59"})",
      R"({"time":"2024-03-01 10:20:184467440737095516160"})",
  };
  for (const char* item : items) {
    SCOPED_TRACE(item);
    EXPECT_THROW(RowOf(item), std::exception);
  }
}

// Fixture for tests that write to the store. Rows keeps the order of its input, which the table
// test depends on, and throws if one item has no readable time.
class QuarantineTableTest : public QuarantineStoreTest {
 protected:
  // The rows of items.
  static std::vector<QuarantineTableRow> Rows(const std::vector<std::string>& items) {
    std::vector<QuarantineTableRow> rows;
    for (const auto& item : items) rows.push_back(RowOf(item));
    return rows;
  }
};

// An empty quarantine is published as "[]" and not left out, and rows keep the order they came in:
// id 9 stays ahead of id 3.
TEST_F(QuarantineTableTest, TheTableIsPublishedCompactWithSortedKeys) {
  LocalZone utc("UTC0");
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string table;
  } cases[] = {
      {"empty", {}, "[]"},
      {"two rows in the engine's order",
       {R"({"qrid":9,"type":1,"itype":"virus","size":10,"time":"2024-03-01 10:20:30",
            "iname":"Trojan:W32/X","content":["C:\\b.exe"]})",
        R"({"qrid":3,"type":3,"itype":"riskware","time":"2024-03-01 10:20:31",
            "iname":"Adware:W32/Demo"})"},
       R"([{"infected_file_name":"C:\\b.exe","infected_file_size":10,)"
       R"("infection_name":"Trojan:W32/X","object_id":9,"object_type":"file",)"
       R"("quarantining_time":1709288430,"spyware_family":"","spyware_type":"none"},)"
       R"({"infected_file_name":"","infected_file_size":0,"infection_name":"Adware:W32/Demo",)"
       R"("object_id":3,"object_type":"spyware","quarantining_time":1709288431,)"
       R"("spyware_family":"W32/Demo","spyware_type":"riskware"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // refresh_time is taken from the clock during the call, so it is bracketed by two readings.
    // The bounds are inclusive because all three may fall in the same second.
    const int64_t before = norv::fennick::currentUtcSeconds();
    ASSERT_TRUE(norv::fennick::sendQuarantineTable(*settings, Rows(c.items)));
    const int64_t after = norv::fennick::currentUtcSeconds();
    const std::string stored = ReadJson(kTablePath);
    const int64_t refresh = json::parse(stored).at("refresh_time").get<int64_t>();
    EXPECT_GE(refresh, before);
    EXPECT_LE(refresh, after);
    // The whole text is compared, with the refresh time that was read back put in, so that extra
    // members, blanks or another key order would fail.
    EXPECT_EQ(stored, R"({"quarantine_table":)" + c.table + R"(,"refresh_time":)" +
                          std::to_string(refresh) + "}");
  }
  EXPECT_TRUE(Logged("Sending quarantine table to ZENDRA"));
}

// Files go to the path list and riskware or spyware names to the application list, both compared
// without regard to letter case. In the second case "adware:w32/demo" matches the stored
// "Adware:W32/Demo" and adds nothing, while items 3 and 4 share one name and add one entry.
// Rewriting a list keeps only the two known members of each entry, and an entry without a name
// gets an empty one. A missing list is written as "[]".
TEST_F(QuarantineTableTest, RestoredItemsJoinTheExclusionsOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> paths;  // stored before; none: missing
    std::optional<std::string> apps;
    std::vector<std::string> items;
    std::string pathsAfter;
    std::string appsAfter;
    std::vector<std::string> lines;
  } cases[] = {
      {"a file already excluded in other letter case",
       R"([{"path":"c:\\users\\a\\DEMO.exe","type":"file"}])",
       std::nullopt,
       {R"({"qrid":1,"type":1,"itype":"virus","time":"2024-03-01 10:20:30",
            "content":["C:\\Users\\A\\demo.EXE"]})"},
       R"([{"path":"c:\\users\\a\\DEMO.exe","type":"file"}])",
       "[]",
       {}},
      {"new files and applications, entries cut to their two members",
       R"([{"path":"C:\\old","type":"folder","extra":1}])",
       R"([{"name":"Adware:W32/Demo","type":"RISKWARE","by":"admin"},{"type":"Spyware"}])",
       {R"({"qrid":1,"type":1,"time":"2024-03-01 10:20:30","content":["C:\\new.exe"]})",
        R"({"qrid":2,"type":3,"itype":"riskware","iname":"adware:w32/demo",
            "time":"2024-03-01 10:20:30"})",
        R"({"qrid":3,"type":3,"itype":"spyware","iname":"Spy:W32/Eye",
            "time":"2024-03-01 10:20:30"})",
        R"({"qrid":4,"type":3,"itype":"spyware","iname":"Spy:W32/Eye",
            "time":"2024-03-01 10:20:30"})"},
       R"([{"path":"C:\\old","type":"folder"},{"path":"C:\\new.exe","type":"file"}])",
       R"([{"name":"Adware:W32/Demo","type":"RISKWARE"},{"name":"","type":"Spyware"},)"
       R"({"name":"Spy:W32/Eye","type":"Spyware"}])",
       {"Add file 'C:\\new.exe' to exclusions",
        "Add app 'Spy:W32/Eye', type='Spyware' to exclusions"}},
      {"no file name and a virus",
       std::nullopt,
       "[]",
       {R"({"qrid":5,"type":0,"itype":"virus","iname":"Virus:W32/Old",
            "time":"2024-03-01 10:20:30"})"},
       "[]",
       "[]",
       {"Cannot add exclusion for infection: { itype='1', iname='Virus:W32/Old'}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are removed first, so that a case without a stored value really starts with a
    // missing list and not with the previous case's result.
    Delete(kPathsPath);
    Delete(kAppsPath);
    if (c.paths) WriteJson(kPathsPath, *c.paths);
    if (c.apps) WriteJson(kAppsPath, *c.apps);
    ASSERT_TRUE(norv::fennick::AddRestoringItemsToExclusions(*settings, Rows(c.items)));
    EXPECT_EQ(ReadJson(kPathsPath), c.pathsAfter);
    EXPECT_EQ(ReadJson(kAppsPath), c.appsAfter);
    // Only the presence of the expected lines is checked, so a case with no lines listed says
    // nothing about what was logged.
    const auto lines = LogLines();
    for (const auto& expected : c.lines) {
      bool found = false;
      for (const auto& line : lines) found = found || line.find(expected) != std::string::npos;
      EXPECT_TRUE(found) << expected;
    }
  }
}

// Both lists must be readable and well formed before either is written. The damaged application
// list shows this: the restored file would be a valid new path, yet the path list must stay
// missing. Text in place of JSON fails while the list is being fetched, and JSON of the wrong
// shape fails later, which is why the expected log lines differ.
TEST_F(QuarantineTableTest, DamagedExclusionListsStopTheRestoreAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::u16string path;
    std::string stored;  // JSON, or a plain string when it does not start with [ or {
    std::string line;
  } cases[] = {
      {"paths not an array", kPathsPath, R"({"path":"C:\\a"})",
       "Failed to set exclusions, error - "},
      {"an entry not an object", kPathsPath, R"([{"path":"C:\\a","type":"file"},7])",
       "Failed to set exclusions, error - "},
      {"a member of another type", kAppsPath, R"([{"name":5,"type":"Spyware"}])",
       "Failed to set exclusions, error - "},
      {"paths stored as text", kPathsPath, "text",
       "Failed to get file exlusions 'windows.varnek.internal.excluded_paths', "
       "error(TolmZendraSettings::ErrorCode): "},
      {"apps stored as text", kAppsPath, "text",
       "Failed to get apps exlusions 'windows.varnek.internal.excluded_apps', "
       "error(TolmZendraSettings::ErrorCode): "},
  };
  // One row with a file name, so that a restore which went ahead would have something to add to
  // the path list.
  const auto rows = Rows({R"({"qrid":1,"type":1,"time":"2024-03-01 10:20:30",
                              "content":["C:\\new.exe"]})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delete(kPathsPath);
    Delete(kAppsPath);
    // The first character decides how the value is stored: "text" goes in as a plain string, while
    // values starting with a bracket or brace go in as JSON.
    const bool text = c.stored[0] != '[' && c.stored[0] != '{';
    if (text)
      WriteString(c.path, win32::Utf8ToUtf16(c.stored));
    else
      WriteJson(c.path, c.stored);
    EXPECT_FALSE(norv::fennick::AddRestoringItemsToExclusions(*settings, rows));
    // The value is read back by the kind it was stored as. JSON is compared with its parsed and
    // dumped form, because the store returns compact text.
    if (text)
      EXPECT_EQ(quarantine_test::Narrow(ReadString(c.path)), c.stored);
    else
      EXPECT_EQ(ReadJson(c.path), json::parse(c.stored).dump());
    EXPECT_TRUE(Logged(c.line)) << c.line;
    // Nothing was written: the other list is still missing.
    EXPECT_EQ(ReadJson(c.path == kPathsPath ? std::u16string(kAppsPath) : kPathsPath), "");
  }
}

// Both operations must report failure by returning false when the store is unreachable, without
// throwing. For exclusions, the first read, that of the path list, already ends the attempt.
TEST_F(QuarantineTableTest, WithTheStoreGoneNothingIsPublishedAndNothingExcluded) {
  LocalZone utc("UTC0");
  const auto rows = Rows({R"({"qrid":1,"type":1,"time":"2024-03-01 10:20:30",
                              "content":["C:\\new.exe"]})"});
  // Stopped only after the rows are built and the fixture has connected, so the failures come from
  // the store and not from the items.
  StopStoreNow();
  EXPECT_FALSE(norv::fennick::sendQuarantineTable(*settings, rows));
  EXPECT_FALSE(norv::fennick::AddRestoringItemsToExclusions(*settings, rows));
  EXPECT_TRUE(Logged("Sending quarantine table fail"));
  EXPECT_TRUE(
      Logged("Failed to get file exlusions 'windows.varnek.internal.excluded_paths', "
             "error(TolmZendraSettings::ErrorCode): "));
  // A bound value reports the store's error instead of a value or its fallback.
  norv::fennick::ZendraVar<int64_t> interval(settings, u"windows.quarantine.refresh_interval");
  // A fallback is passed on purpose: an unreachable store must throw even then, so that callers do
  // not mistake 60 for the configured interval.
  const int64_t fallback = 60;
  EXPECT_THROW(interval.value(&fallback), norv::BaseException);
  // The settings object keeps the error of the failed read, so it can still be queried after the
  // exception was caught.
  EXPECT_NE(settings->LastError(), 0);
  EXPECT_NE(settings->LastError(), 10);
}

}  // namespace
