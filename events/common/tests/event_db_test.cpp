// The events database against real SQLite files in a fresh machine root: ids, paging, expiry,
// what a row must hold, list filters in SQL and in memory, the window hints, many threads on one
// database, and a writer killed in the middle of its work.
#include "norv/events/event_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norv/events/json_messages.h"
#include "win32_testing.h"

namespace norv::events {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The Windows form of the file that File() names under the machine root. The two must name the
// same file, since tests write through EventDb with this path and read the file directly with
// File().
constexpr char16_t kDbPath[] = u"C:\\ProgramData\\Norvane\\Events\\event";
constexpr char kUserA[] = "S-1-5-21-100-200-300-1001";
constexpr char kUserB[] = "S-1-5-21-100-200-300-1002";

// Without a sid the key is left out entirely, which the lists treat as an event for all users. End
// time equals begin time, and there is no expiration_time, so such an event does not expire.
json MakeEvent(int64_t beginTime, const char* sid = nullptr) {
  json event = {{"type", "test_event"},    {"importance", 1},       {"category", 0},
                {"begin_time", beginTime}, {"end_time", beginTime}, {"parameters", {{"N", "v"}}}};
  if (sid != nullptr) event["sid"] = sid;
  return event;
}

// Keeps the order of the page, so comparing the result checks sorting as well as membership. The
// page is const, and operator[] on a const json needs the key to exist, so call this only after
// the read has succeeded.
std::vector<int64_t> BeginTimes(const json& page) {
  std::vector<int64_t> times;
  for (const auto& event : page["list"]) times.push_back(event["begin_time"].get<int64_t>());
  return times;
}

// Gives each test the folder but not the database file: the first EventDb of a test creates the
// file, while a folder that does not exist makes the open fail.
class EventDbTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = root() / "drive_c" / "ProgramData" / "Norvane" / "Events";
    fs::create_directories(folder_);
  }

  fs::path File() const { return folder_ / "event"; }

  // Starts from -1, which is not a row id in these tests, so an insert that fails without setting
  // the id does not look like a stored row. The failure is recorded but the test goes on.
  int64_t Insert(EventDb& db, const json& event) {
    int64_t id = -1;
    EXPECT_TRUE(db.Insert(event, id)) << event.dump();
    return id;
  }

  // Runs one statement on the file through a connection of its own, as another tool would.
  void Execute(const std::string& sql) {
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so a missing file is an error instead of a new empty
    // database. The ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(sqlite3_open_v2(File().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    // The message is allocated by SQLite and has to go back through sqlite3_free, which accepts
    // null when there was no error.
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // Returns the first column of the first row as text. A failed open, bad SQL, no row and a NULL
  // value all give an empty string, so expectations should compare with a text that is not empty.
  std::string QueryText(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open_v2(File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        // Copied before the finalize below, because the pointer belongs to the statement and dies
        // with it.
        text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return text;
  }

  fs::path folder_;
};

TEST_F(EventDbTest, ANewDatabaseHoldsExactlyTheEventTableAndOnlyItsOwnerMayReadIt) {
  {
    // The inner scope closes the database first, so the checks below see what was left on disk.
    EventDb db(kDbPath);
    ASSERT_TRUE(db.IsOpen());
  }
  EXPECT_EQ(QueryText("SELECT sql FROM sqlite_master WHERE name='event'"), kCreateEventTable);
  // Names beginning with sqlite_ are left out because SQLite keeps tables of its own there, such
  // as the sequence table behind AUTOINCREMENT.
  EXPECT_EQ(QueryText("SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                      "name NOT LIKE 'sqlite_%'"),
            "1");
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode; 0600 is read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(EventDbTest, EveryCommitIsSyncedInNewAndExistingDatabases) {
  // The first pass creates the file and closes it at the end of the loop body, so the second pass
  // opens an existing one. SQLite does not store the synchronous setting in the file, so each
  // connection has to set it again.
  for (const char* what : {"new", "existing"}) {
    SCOPED_TRACE(what);
    EventDb db(kDbPath);
    ASSERT_TRUE(db.IsOpen());
    EXPECT_EQ(db.PragmaForTesting("synchronous"), "2");  // FULL
    EXPECT_EQ(db.PragmaForTesting("journal_mode"), "delete");
  }
}

// Taking the highest id plus one would start again at 1 on an empty table. Here the third insert
// gets 3 after ids 1 and 2 were deleted, and the fourth gets 4 after a reopen, so the counter must
// live in the file.
TEST_F(EventDbTest, IdsStartAtOneAndAreNotReusedAfterEverythingWasDeleted) {
  {
    EventDb db(kDbPath);
    EXPECT_EQ(Insert(db, MakeEvent(1)), 1);
    EXPECT_EQ(Insert(db, MakeEvent(2)), 2);
    ASSERT_TRUE(db.DeleteAll());
    EXPECT_EQ(Insert(db, MakeEvent(3)), 3);
    ASSERT_TRUE(db.DeleteAll());
  }
  EventDb reopened(kDbPath);
  EXPECT_EQ(Insert(reopened, MakeEvent(4)), 4);
  json event;
  EXPECT_FALSE(reopened.FindByRefId(3, event));
  ASSERT_TRUE(reopened.FindByRefId(4, event));
  EXPECT_EQ(event["ref_id"], 4);
  EXPECT_EQ(event["begin_time"], 4);
}

TEST_F(EventDbTest, PagesComeNewestFirstAndCountZeroReadsEverythingFromTheStart) {
  EventDb db(kDbPath);
  // Inserted out of time order, so a list sorted by id would give 40, 20, 50, 10, 30 and fail.
  for (int64_t begin : {30, 10, 50, 20, 40}) Insert(db, MakeEvent(begin, kUserA));
  Filter filter(std::nullopt, kUserA);

  struct Case {
    int32_t offset, count;
    int32_t rows;
    std::vector<int64_t> times;
    bool hasOffset;
  };
  // Count 0 ignores the offset, so 7 still returns all five rows and the page carries no offset.
  // Otherwise the page starts at the offset and may run short: offset 4 with count 2 has only the
  // row at 10 left.
  const Case cases[] = {
      {7, 0, 5, {50, 40, 30, 20, 10}, false},
      {0, 2, 2, {50, 40}, true},
      {2, 2, 2, {30, 20}, true},
      {4, 2, 1, {10}, true},
      {5, 2, 0, {}, true},
      {-1, 3, 0, {}, true},  // the offset is taken as unsigned: far beyond the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
    json page;
    ASSERT_TRUE(db.GetEventTotalCount(filter, c.offset, c.count, page));
    // The total counts every row the filter accepts, so it stays 5 even when the page itself is
    // empty.
    EXPECT_EQ(page["total"], 5);
    EXPECT_EQ(page["count"], c.rows);
    EXPECT_EQ(BeginTimes(page), c.times);
    EXPECT_EQ(page.contains("offset"), c.hasOffset);
    if (c.hasOffset) {
      EXPECT_EQ(page["offset"], c.offset);
    }
    for (const auto& event : page["list"]) EXPECT_TRUE(event["ref_id"].is_number_integer());
  }
}

TEST_F(EventDbTest, ListsShowTheCallersOwnAndAllUsersEventsThatHaveNotExpired) {
  EventDb db(kDbPath);
  int64_t now = std::time(nullptr);
  json expired = MakeEvent(10, kUserA);
  // One second in the past is enough because the filter keeps only times strictly greater than
  // now. The other event gets an hour, so a slow run cannot let it expire.
  expired["expiration_time"] = now - 1;
  json later = MakeEvent(20, kUserA);
  later["expiration_time"] = now + 3600;
  int64_t expiredId = Insert(db, expired);
  Insert(db, later);
  Insert(db, MakeEvent(30, kUserB));
  Insert(db, MakeEvent(40));
  // A sid that is present but null must be stored like a missing one, as an event for all users.
  json explicitNull = MakeEvent(50);
  explicitNull["sid"] = nullptr;
  Insert(db, explicitNull);

  json page;
  Filter filterA(std::nullopt, kUserA);
  ASSERT_TRUE(db.GetEventTotalCount(filterA, 0, 0, page));
  // Of the five rows, 10 has expired and 30 belongs to the other user, which leaves 50, 40 and 20.
  EXPECT_EQ(BeginTimes(page), (std::vector<int64_t>{50, 40, 20}));
  EXPECT_EQ(page["total"], 3);
  Filter filterB(std::nullopt, kUserB);
  ASSERT_TRUE(db.GetEventTotalCount(filterB, 0, 0, page));
  EXPECT_EQ(BeginTimes(page), (std::vector<int64_t>{50, 40, 30}));

  // The expired row stays in the table and loads by id.
  json loaded;
  ASSERT_TRUE(db.FindByRefId(expiredId, loaded));
  EXPECT_EQ(loaded["expiration_time"], now - 1);
  EXPECT_EQ(loaded["ref_id"], expiredId);
}

TEST_F(EventDbTest, AnEventThatCannotFillItsColumnsIsRefusedAndNothingIsStored) {
  EventDb db(kDbPath);
  const std::pair<const char*, json> cases[] = {
      {"importance", true},
      {"category", json::object({{"a", 1}})},
      {"begin_time", json::array({1})},
      {"sid", false},
      {"expiration_time", json::object()},
  };
  for (const auto& [key, value] : cases) {
    json event = MakeEvent(5);
    event[key] = value;
    int64_t id = -1;
    EXPECT_FALSE(db.Insert(event, id)) << key;
  }
  // These four keys have to be present. Each pass starts from a complete event and removes one, so
  // a refusal can only come from that key.
  for (const char* required : {"type", "importance", "category", "begin_time"}) {
    json event = MakeEvent(5);
    event.erase(required);
    int64_t id = -1;
    EXPECT_FALSE(db.Insert(event, id)) << required;
  }
  EXPECT_EQ(QueryText("SELECT count(*) FROM event"), "0");
  // A floating-point time is stored truncated; the data keeps the event as it came.
  json event = MakeEvent(5);
  event["begin_time"] = 7.9;
  int64_t id = Insert(db, event);
  EXPECT_EQ(QueryText("SELECT begin_time FROM event WHERE ref_id=" + std::to_string(id)), "7");
}

TEST_F(EventDbTest, ARowWhoseDataIsNotJsonFailsOnlyThePagesThatHoldIt) {
  EventDb db(kDbPath);
  Insert(db, MakeEvent(30));
  // The broken row sits in the middle of the order 30, 20, 10, so it is at offset 1 and a page of
  // one row can miss it on either side.
  int64_t broken = Insert(db, MakeEvent(20));
  Insert(db, MakeEvent(10));
  Execute("UPDATE event SET data='{not json' WHERE ref_id=" + std::to_string(broken));

  Filter filter(std::nullopt, kUserA);
  json page;
  EXPECT_TRUE(db.GetEventTotalCount(filter, 0, 1, page));
  EXPECT_EQ(BeginTimes(page), (std::vector<int64_t>{30}));
  EXPECT_TRUE(db.GetEventTotalCount(filter, 2, 1, page));
  EXPECT_EQ(BeginTimes(page), (std::vector<int64_t>{10}));
  // Each of these three pages includes offset 1. The whole page fails; the broken row is not
  // skipped.
  EXPECT_FALSE(db.GetEventTotalCount(filter, 1, 1, page));
  EXPECT_FALSE(db.GetEventTotalCount(filter, 0, 0, page));
  EXPECT_FALSE(db.GetEventTotalCount(filter, 0, 3, page));

  json event;
  // Starts as true so that the false expected after the first lookup proves the call wrote it: the
  // row exists but cannot be loaded. Id 999 then shows the other case, where no row exists.
  bool missing = true;
  EXPECT_FALSE(db.FindByRefId(broken, event, &missing));
  EXPECT_FALSE(missing);
  EXPECT_FALSE(db.FindByRefId(999, event, &missing));
  EXPECT_TRUE(missing);
  // Data that parses but is no object is refused as well.
  Execute("UPDATE event SET data='[1]' WHERE ref_id=" + std::to_string(broken));
  EXPECT_FALSE(db.FindByRefId(broken, event));
  // The database still works after the failures.
  EXPECT_TRUE(db.FindByRefId(broken - 1, event));
  // The three rows have ids 1, 2 and 3 and the broken one is 2, so the next id is 4; the failed
  // reads used none up.
  EXPECT_EQ(Insert(db, MakeEvent(40)), broken + 2);
}

TEST_F(EventDbTest, UpdateRewritesTimesAndDataButKeepsTheSelectionColumns) {
  EventDb db(kDbPath);
  int64_t id = Insert(db, MakeEvent(10, kUserA));
  // Carries another sid and begin time on purpose: these must not reach the columns that lists
  // select and sort by.
  json changed = MakeEvent(99, kUserB);
  changed["ref_id"] = id;
  changed["end_time"] = 77;
  changed["expiration_time"] = std::time(nullptr) + 3600;
  changed["parameters"]["N"] = "changed";
  ASSERT_TRUE(db.Update(changed));
  // The sid and 10 come from the insert, 77 from the update. In SQL, joining with a NULL gives
  // NULL, so an empty column would make the whole text empty.
  EXPECT_EQ(QueryText("SELECT sid || ',' || begin_time || ',' || end_time FROM event"),
            std::string(kUserA) + ",10,77");
  json loaded;
  ASSERT_TRUE(db.FindByRefId(id, loaded));
  EXPECT_EQ(loaded["parameters"]["N"], "changed");

  json unknown = changed;
  unknown["ref_id"] = 12345;
  // An id that matches no row still counts as success, so the result of Update does not tell
  // whether a row changed. Only a missing or non-numeric ref_id is refused here.
  EXPECT_TRUE(db.Update(unknown));
  json noId = changed;
  noId.erase("ref_id");
  EXPECT_FALSE(db.Update(noId));
  noId["ref_id"] = true;
  EXPECT_FALSE(db.Update(noId));
}

TEST_F(EventDbTest, ACallersSidNeverBecomesSqlText) {
  // Quotes, brackets and a second statement, which would change the query if the sid were pasted
  // into it. Both filters must give the same clause, with the sid only as a bound parameter.
  const std::string hostile = "S-1-5-21-1') OR (1=1)) OR ((sid='x'; DROP TABLE event; --\"";
  Filter plain(std::nullopt, kUserA);
  Filter quoted(std::nullopt, hostile);
  const std::string expected =
      " WHERE (((sid=?12) OR (sid IS NULL)) AND ((expiration_time IS NULL) OR "
      "(expiration_time>strftime('%s', 'now'))))";
  EXPECT_EQ(plain.GetWhereClause(), expected);
  EXPECT_EQ(quoted.GetWhereClause(), expected);
  EXPECT_EQ(quoted.GetOrderClause(), " ORDER BY begin_time DESC");

  EventDb db(kDbPath);
  Insert(db, MakeEvent(10, kUserA));
  Insert(db, MakeEvent(20, hostile.c_str()));
  Insert(db, MakeEvent(30));
  json page;
  ASSERT_TRUE(db.GetEventTotalCount(quoted, 0, 0, page));
  // The odd sid works as an ordinary value: its owner sees the event stored under it and the one
  // for all users, and nothing of kUserA.
  EXPECT_EQ(BeginTimes(page), (std::vector<int64_t>{30, 20}));
  ASSERT_TRUE(db.GetEventTotalCount(plain, 0, 0, page));
  EXPECT_EQ(BeginTimes(page), (std::vector<int64_t>{30, 10}));
  EXPECT_EQ(QueryText("SELECT count(*) FROM event"), "3");
}

TEST_F(EventDbTest, AFilterMemberInTheRequestStillGivesTheCallersDefaultFilter) {
  // The requested filter names the other user, yet the result below holds only the caller's event
  // at 10, so a request cannot use it to reach another user's rows.
  Filter requested(json{{"sid", kUserB}, {"or", json::array()}}, kUserA);
  Filter none(std::nullopt, kUserA);
  Filter null(json(nullptr), kUserA);
  EXPECT_EQ(requested.GetWhereClause(), none.GetWhereClause());
  EXPECT_EQ(null.GetWhereClause(), none.GetWhereClause());
  EventDb db(kDbPath);
  Insert(db, MakeEvent(10, kUserA));
  Insert(db, MakeEvent(20, kUserB));
  json page;
  ASSERT_TRUE(db.GetEventTotalCount(requested, 0, 0, page));
  EXPECT_EQ(BeginTimes(page), (std::vector<int64_t>{10}));
}

TEST_F(EventDbTest, NotificationsGetTheWindowHintOfWhereTheEventFalls) {
  EventDb db(kDbPath);
  for (int64_t begin : {100, 70, 50}) Insert(db, MakeEvent(begin));
  Filter filter(std::nullopt, kUserA);
  // No page read yet: no window, the hint stays.
  EXPECT_EQ(filter.Match(MakeEvent(70), kHintAdded), std::make_pair(true, kHintAdded));

  json page;
  ASSERT_TRUE(db.GetEventTotalCount(filter, 0, 3, page));  // window: first 100, last 50
  struct Case {
    json event;
    uint32_t hint;
  };
  json deletion = {{"type", "delete_notification"}, {"importance", 3}, {"category", 6}};
  // The page runs from 100 down to 50. An event earlier than the first row gets BeforeFirst, so 70
  // and 40 both do; 100 and 120 are not earlier than 100 but are later than 50, so they get
  // AfterLast.
  const Case cases[] = {
      {MakeEvent(70), kHintAdded | kHintWindowBeforeFirst},
      {MakeEvent(120), kHintAdded | kHintWindowAfterLast},
      {MakeEvent(100), kHintAdded | kHintWindowAfterLast},
      {MakeEvent(40, kUserA), kHintAdded | kHintWindowBeforeFirst},
      {deletion, kHintAdded | kHintWindowBeforeFirst},  // no begin_time: "less"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.Match(c.event, kHintAdded), std::make_pair(true, c.hint)) << c.event.dump();
  }
  // Only the match flag is checked, since the hint has no use when the event is not for this
  // caller.
  EXPECT_FALSE(filter.Match(MakeEvent(70, kUserB), kHintAdded).first);
  json expired = MakeEvent(70);
  expired["expiration_time"] = std::time(nullptr) - 1;
  EXPECT_FALSE(filter.Match(expired, kHintUpdated).first);

  // A window of one event: an event at its very time is neither before nor after it.
  ASSERT_TRUE(db.GetEventTotalCount(filter, 1, 1, page));
  // Offset 1 with count 1 picks the middle row, so first and last of the window are both 70.
  ASSERT_EQ(BeginTimes(page), (std::vector<int64_t>{70}));
  EXPECT_EQ(filter.Match(MakeEvent(70), kHintUpdated),
            std::make_pair(true, kHintUpdated | kHintWindowOther));
  // An empty page clears the window.
  ASSERT_TRUE(db.GetEventTotalCount(filter, 10, 1, page));
  EXPECT_EQ(filter.Match(MakeEvent(70), kHintDeleted), std::make_pair(true, kHintDeleted));
}

TEST(EventFilterPredicates, MatchInMemoryAsTheirSqlDoes) {
  using Children = std::vector<std::shared_ptr<Filter::Predicate>>;
  SqlParameters parameters;
  EXPECT_EQ(PredicateOrAnd<1>(Children{}).ToSql(parameters), "");
  // An empty OR accepts nothing and an empty AND accepts everything, the usual neutral values of
  // the two.
  EXPECT_FALSE(PredicateOrAnd<1>(Children{}).Matches(json::object()));
  EXPECT_TRUE(PredicateOrAnd<0>(Children{}).Matches(json::object()));
  PredicateIs is("sid", std::make_shared<TrivialFunctor>("S-1"));
  EXPECT_EQ(is.ToSql(parameters), "(sid=?12)");
  // Each call to ToSql binds its value anew, so the same predicate used twice takes numbers 12 and
  // 13 and leaves two texts in the shared parameters.
  EXPECT_EQ(is.ToSql(parameters), "(sid=?13)");
  EXPECT_EQ(parameters.Texts().size(), 2u);
  EXPECT_TRUE(is.Matches(json{{"sid", "S-1"}}));
  EXPECT_FALSE(is.Matches(json{{"sid", "s-1"}}));
  // In SQL a comparison with NULL is not true, so a null sid must not match in memory either.
  EXPECT_FALSE(is.Matches(json{{"sid", nullptr}}));
  EXPECT_FALSE(is.Matches(json::array()));
  PredicateGreater later("expiration_time", std::make_shared<CurrentTimeFunctor>());
  int64_t now = std::time(nullptr);
  EXPECT_TRUE(later.Matches(json{{"expiration_time", now + 100}}));
  EXPECT_TRUE(later.Matches(json{{"expiration_time", static_cast<double>(now + 100)}}));
  EXPECT_FALSE(later.Matches(json{{"expiration_time", now - 1}}));
  // A time given as a string is not converted, so it does not match even though its digits lie in
  // the future.
  EXPECT_FALSE(later.Matches(json{{"expiration_time", std::to_string(now + 100)}}));
  EXPECT_FALSE(later.Matches(json::object()));
  // A missing key counts as null, as it does in the column, while an empty string is a value.
  EXPECT_TRUE(PredicateIsNull("sid").Matches(json::object()));
  EXPECT_FALSE(PredicateIsNull("sid").Matches(json{{"sid", ""}}));
}

TEST_F(EventDbTest, AnExistingFileIsOpenedAsItIs) {
  {
    EventDb db(kDbPath);
    Insert(db, MakeEvent(1));
  }
  // If the differently cased name led to a new file, the table would be empty and the lookup of id
  // 1 would fail.
  EventDb db(u"c:\\programdata\\norvane\\events\\EVENT");  // Windows names ignore case
  ASSERT_TRUE(db.IsOpen());
  json event;
  EXPECT_TRUE(db.FindByRefId(1, event));
}

TEST_F(EventDbTest, WithoutADatabaseEveryOperationFails) {
  fs::create_directories(folder_ / "target");
  // The link points to a file that does not exist, so an open that followed it would create that
  // file, which the last check would notice.
  fs::create_symlink(folder_ / "target" / "real", File());
  // In order: no path, a folder that does not exist, the symbolic link made above, and a directory
  // in place of a file.
  const std::u16string paths[] = {u"", u"C:\\ProgramData\\Missing\\event", kDbPath,
                                  u"C:\\ProgramData\\Norvane\\Events"};
  for (const auto& path : paths) {
    EventDb db(path);
    EXPECT_FALSE(db.IsOpen());
    int64_t id = 0;
    json value;
    int32_t rows = 0;
    Filter filter(std::nullopt, kUserA);
    EXPECT_FALSE(db.Insert(MakeEvent(1), id));
    EXPECT_FALSE(db.Update(MakeEvent(1)));
    EXPECT_FALSE(db.FindByRefId(1, value));
    EXPECT_FALSE(db.GetEventList(filter, 0, 0, value, rows));
    EXPECT_FALSE(db.GetEventTotalCount(filter, 0, 0, value));
    EXPECT_FALSE(db.DeleteAll());
  }
  // The link was not followed: nothing was created where it points.
  EXPECT_FALSE(fs::exists(folder_ / "target" / "real"));
}

TEST_F(EventDbTest, AFilterMayOutliveItsDatabaseAndServeTheNextOne) {
  auto filter = std::make_shared<Filter>(std::nullopt, kUserA);
  json page;
  {
    EventDb db(kDbPath);
    Insert(db, MakeEvent(1));
    ASSERT_TRUE(db.GetEventTotalCount(*filter, 0, 0, page));
  }
  EventDb again(kDbPath);
  Insert(again, MakeEvent(2));
  ASSERT_TRUE(again.GetEventTotalCount(*filter, 0, 0, page));
  EXPECT_EQ(page["total"], 2);
  // The filter is released after Close but before the EventDb object goes, so it must not need an
  // open database to be destroyed.
  again.Close();
  filter.reset();
}

TEST_F(EventDbTest, SixteenThreadsAtOnceShareOneDatabase) {
  EventDb db(kDbPath);
  Filter shared(std::nullopt, kUserA);
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  // Holds the threads back until all have been created, so that their work overlaps.
  std::atomic<bool> go{false};
  // Sized before the threads start, and each thread touches only its own element, so no lock is
  // needed.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      Filter own(std::nullopt, t % 2 ? kUserA : kUserB);
      for (int i = 0; i < kEach; ++i) {
        int64_t id = -1;
        json event = MakeEvent(t * 1000 + i, t % 2 ? kUserA : kUserB);
        if (!db.Insert(event, id)) ++failures;
        ids[t].push_back(id);
        json page, loaded;
        // Odd rounds read through the filter that all threads share, even rounds through the
        // thread's own. The offset may lie past the end of the list, which is still a successful
        // read.
        if (!db.GetEventTotalCount(i % 2 ? shared : own, i, 5, page)) ++failures;
        if (!db.FindByRefId(id, loaded) || loaded["begin_time"] != event["begin_time"]) ++failures;
        event["ref_id"] = id;
        event["end_time"] = i;
        if (!db.Update(event)) ++failures;
        (void)shared.Match(event, kHintUpdated);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
  json page;
  ASSERT_TRUE(db.GetEventTotalCount(shared, 0, 1, page));
  // Threads with an odd index write for kUserA: 8 threads with 25 events each give 200, half of
  // all 400. The other half belongs to kUserB and stays hidden.
  EXPECT_EQ(page["total"], kThreads * kEach / 2);
}

// Inserts events one at a time and records each id once its insert has returned.
TOLM_TEST_CHILD(EventWriter) {
  EventDb db(kDbPath);
  // Each failing step has its own exit code, from 2 to 5, so the status of the child tells where
  // it stopped.
  if (!db.IsOpen()) return 2;
  // Opened without O_CREAT, so the parent has to create the file before it starts the child.
  int progress = ::open(args.at(0).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (progress < 0) return 3;
  for (int i = 0; i < 1000000; ++i) {
    int64_t id = -1;
    if (!db.Insert(MakeEvent(i, kUserA), id)) return 4;
    std::string line = std::to_string(id) + "\n";
    // Written directly, without a buffer in the process, so a line that was written survives the
    // kill. It comes after the insert, so each id in the file belongs to an insert that had
    // returned.
    if (::write(progress, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
  }
  return 0;
}

TEST_F(EventDbTest, AWriterKilledMidWayLeavesADatabaseWithEveryCommittedEvent) {
  { EventDb create(kDbPath); }
  fs::path progress = root() / "progress.txt";
  std::ofstream(progress).close();
  // Reads only lines that end in a newline, so an id cut short by the kill is not taken for a
  // whole one.
  auto committed = [&] {
    std::ifstream in(progress);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<int64_t> ids;
    std::string all = text.str(), line;
    size_t start = 0, end;
    while ((end = all.find('\n', start)) != std::string::npos) {
      ids.push_back(std::stoll(all.substr(start, end - start)));
      start = end + 1;
    }
    return ids;
  };
  pid_t child = win32::testing::SpawnChild("EventWriter", {progress.string()});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return committed().size() >= 300; }, 60000));
  // SIGKILL cannot be caught, so no destructor runs and the database is not closed; the kill may
  // land inside a transaction.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);

  std::vector<int64_t> ids = committed();
  ASSERT_GE(ids.size(), 300u);
  // A journal left by an unfinished transaction is rolled back by SQLite when the file is next
  // used, before the rows are read.
  EventDb db(kDbPath);
  ASSERT_TRUE(db.IsOpen());
  for (int64_t id : ids) {
    json event;
    ASSERT_TRUE(db.FindByRefId(id, event)) << id;
    // The child counts i from 0 in an empty table whose ids start at 1, so the event with id 300
    // has begin time 299.
    EXPECT_EQ(event["begin_time"], id - 1);
  }
  EXPECT_EQ(QueryText("PRAGMA integrity_check"), "ok");
  int64_t next = -1;
  ASSERT_TRUE(db.Insert(MakeEvent(0), next));
  // Greater, not exactly one more: the kill may fall between a commit and the write of its id,
  // leaving a stored row that the progress file does not list.
  EXPECT_GT(next, ids.back());
}

}  // namespace
}  // namespace norv::events
