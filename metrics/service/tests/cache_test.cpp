// The spool database on a real SQLite file of the test machine, checked with the sqlite3 program:
// the table as created, inserts and the walk of a group in order, the row cap, expired rows,
// NULL rows, the sender's results during a walk, deletes of many ids, foreign files, a failed
// delete recovered at the next health check, a closed spool, rows committed from other threads
// through the committer, and a process killed during inserts and walks.
#include "cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "metrics_test_support.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

using dulvane::SpoolCache;
using dulvane::StringPayload;

constexpr char16_t kFolder[] = u"C:\\ProgramData\\Norvane\\DataPipelineCache";
constexpr char16_t kSpool[] = u"C:\\ProgramData\\Norvane\\DataPipelineCache\\cache";
constexpr char kCreateText[] =
    "CREATE TABLE pelmo_event(id              INTEGER PRIMARY KEY AUTOINCREMENT,sid            "
    " VARCHAR(184),topic           VARCHAR(32) NOT NULL,content_format  VARCHAR(32) NOT NULL,data "
    "           BLOB,content_type    VARCHAR(32) NOT NULL,creation_time   INTEGER DEFAULT "
    "CURRENT_TIMESTAMP)";

std::filesystem::path SpoolFile() { return *win32::ToPosixPath(kSpool); }

// A sender that records what it was handed and answers from a script (then `otherwise`).
class ScriptedSender : public dulvane::SpoolSender {
 public:
  std::vector<int> script;
  int otherwise = dulvane::kSendSent;
  std::vector<std::string> payloads;
  std::vector<std::string> sids;
  std::vector<std::u16string> contentTypes;
  int SendAgain(const dulvane::Payload& payload, const std::string& sid) override {
    payloads.emplace_back(static_cast<const char*>(payload.Data()), payload.Size());
    sids.push_back(sid);
    contentTypes.push_back(payload.ContentType());
    size_t i = payloads.size() - 1;
    return i < script.size() ? script[i] : otherwise;
  }
};

class CacheTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::filesystem::create_directories(*win32::ToPosixPath(kFolder));
    metrics_test::OpenPluginLog();
  }
  void TearDown() override {
    metrics_test::ClosePluginLog();
    MachineTest::TearDown();
  }
  static std::string Sql(const std::string& text) {
    return metrics_test::Sqlite(SpoolFile(), text);
  }
  static void Insert(SpoolCache& cache, const std::string& text,
                     const std::u16string& topic = u"alert", const std::u16string& format = u"1") {
    ASSERT_TRUE(cache.InsertEvent(topic, format, StringPayload(text), "S-1-5-18")) << text;
  }
};

TEST_F(CacheTest, AMissingFileIsCreatedWithTheTable) {
  SpoolCache cache(kSpool);
  ASSERT_TRUE(cache.IsOpen());
  EXPECT_EQ(Sql("SELECT sql FROM sqlite_master WHERE name='pelmo_event'"), kCreateText);
  EXPECT_EQ(cache.CountRows(), 0);
  EXPECT_TRUE(cache.IsEmpty());
  std::string log = metrics_test::PluginLog();
  EXPECT_NE(log.find("Spooler::Cache::Recover: Creating of cache: "), std::string::npos) << log;
  EXPECT_NE(log.find("Cache successfully created"), std::string::npos) << log;
}

TEST_F(CacheTest, RowsKeepTheirColumnsAndGoOutInOrderPerGroup) {
  SpoolCache cache(kSpool);
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(cache.InsertEvent(u"alert", u"1", StringPayload("first"), "S-1-5-21-1"));
  ASSERT_TRUE(cache.InsertEvent(u"status", u"2", StringPayload("other group"), "S-1-5-18"));
  ASSERT_TRUE(cache.InsertEvent(u"alert", u"1", dulvane::BytesPayload(binary.data(), 4, u"x/y"),
                                "S-1-5-21-2"));
  ASSERT_TRUE(cache.InsertEvent(u"alert", u"1", StringPayload(""), ""));
  EXPECT_EQ(Sql("SELECT sid, topic, content_format, hex(data), content_type FROM pelmo_event "
                "ORDER BY id"),
            "S-1-5-21-1|alert|1|6669727374|application/json\n"
            "S-1-5-18|status|2|6F746865722067726F7570|application/json\n"
            "S-1-5-21-2|alert|1|610062FF|x/y\n"
            "|alert|1||application/json");
  std::vector<std::pair<std::u16string, std::u16string>> groups;
  ASSERT_TRUE(cache.ListGroups(groups));
  EXPECT_EQ(groups.size(), 2u);

  ScriptedSender sender;
  EXPECT_TRUE(cache.SendTopicEvents(sender, u"alert", u"1"));
  EXPECT_EQ(sender.payloads, (std::vector<std::string>{"first", binary, ""}));
  EXPECT_EQ(sender.sids, (std::vector<std::string>{"S-1-5-21-1", "S-1-5-21-2", ""}));
  EXPECT_EQ(sender.contentTypes[1], u"x/y");
  EXPECT_EQ(Sql("SELECT topic FROM pelmo_event"), "status");
  EXPECT_NE(metrics_test::PluginLog().find("Spooler::Cache::SendTopicEvents: 3 events were sent"),
            std::string::npos);
}

TEST_F(CacheTest, TheWalkDropsOnRejectedAndStopsOnAnyOtherFailure) {
  struct Case {
    std::vector<int> script;
    std::string left;  // the rows left, by payload
    bool complete;
  };
  const Case cases[] = {
      {{4, 0, 0, 0}, "", true},    {{0, 3}, "r1|r2|r3", false}, {{4, 5}, "r1|r2|r3", false},
      {{0, 0, 6}, "r2|r3", false}, {{3}, "r0|r1|r2|r3", false}, {{4, 4, 4, 4}, "", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(SpoolFile());
    SpoolCache cache(kSpool);
    for (int i = 0; i < 4; ++i) Insert(cache, "r" + std::to_string(i));
    ScriptedSender sender;
    sender.script = c.script;
    EXPECT_EQ(cache.SendTopicEvents(sender, u"alert", u"1"), c.complete);
    std::string left =
        Sql("SELECT group_concat(CAST(data AS TEXT), '|') FROM "
            "(SELECT data FROM pelmo_event ORDER BY id)");
    EXPECT_EQ(left, c.left) << ::testing::PrintToString(c.script);
  }
}

TEST_F(CacheTest, AFullSpoolRefusesUntilAGroupIsSent) {
  SpoolCache cache(kSpool);
  Insert(cache, "one");
  // The other 2999 rows at once, through the sqlite3 program.
  ASSERT_EQ(Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2999) "
                "INSERT INTO pelmo_event (sid,topic,content_format,data,content_type) "
                "SELECT 'S-1-5-18','bulk','1',CAST(i AS BLOB),'application/json' FROM n"),
            "");
  EXPECT_EQ(cache.CountRows(), 3000);
  EXPECT_FALSE(cache.InsertEvent(u"alert", u"1", StringPayload("refused"), "S-1-5-18"));
  EXPECT_NE(metrics_test::PluginLog().find(
                "Spooler::Cache::InsertEvent: Max cache size (3000) reached, event dropped"),
            std::string::npos);
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "3000");
  // 2999 rows sent: deleted in batches of at most 100 ids.
  ScriptedSender sender;
  EXPECT_TRUE(cache.SendTopicEvents(sender, u"bulk", u"1"));
  EXPECT_EQ(sender.payloads.size(), 2999u);
  EXPECT_EQ(sender.payloads.front(), "1");
  EXPECT_EQ(sender.payloads.back(), "2999");
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "1");
  Insert(cache, "accepted again");
  EXPECT_EQ(cache.CountRows(), 2);
}

// Fills the spool through the sqlite3 program: `count` rows of `sid`, each of `bytes` bytes.
void Bulk(const std::string& sid, int count, int bytes, const std::string& topic = "bulk") {
  std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                    std::to_string(count) +
                    ") INSERT INTO pelmo_event (sid,topic,content_format,data,content_type) "
                    "SELECT '" +
                    sid + "','" + topic + "','1',zeroblob(" + std::to_string(bytes) +
                    "),'application/json' FROM n";
  std::string out = metrics_test::Sqlite(SpoolFile(), sql);
  ASSERT_EQ(out, "");
}

constexpr char kUserSid[] = "S-1-5-21-1000-2000-3000-1001";
constexpr char kOtherUserSid[] = "S-1-5-21-1000-2000-3000-1002";

TEST_F(CacheTest, AnOrdinaryAccountPastItsShareDropsItsOwnOldestRows) {
  SpoolCache cache(kSpool);
  Bulk("S-1-5-18", 10, 1);
  Bulk(kUserSid, static_cast<int>(SpoolCache::kAccountRows), 1, "old");
  struct Case {
    const char* name;
    int64_t bytes;
    int64_t droppedAtLeast;
  };
  // One more row: its own oldest goes. One row of nearly its byte share: many go.
  for (const Case& c : {Case{"a row past the row share", 10, 1},
                        Case{"a row past the byte share", SpoolCache::kAccountBytes - 100, 1}}) {
    SCOPED_TRACE(c.name);
    int64_t before = std::stoll(
        Sql("SELECT count(*) FROM pelmo_event WHERE sid='" + std::string(kUserSid) + "'"));
    ASSERT_TRUE(
        cache.InsertEvent(u"new", u"1", StringPayload(std::string(c.bytes, 'n')), kUserSid));
    int64_t after = std::stoll(
        Sql("SELECT count(*) FROM pelmo_event WHERE sid='" + std::string(kUserSid) + "'"));
    EXPECT_LE(after, before + 1 - c.droppedAtLeast);
    EXPECT_LE(after, SpoolCache::kAccountRows);
    EXPECT_LE(std::stoll(Sql("SELECT total(length(data)) FROM pelmo_event WHERE sid='" +
                             std::string(kUserSid) + "'")),
              SpoolCache::kAccountBytes);
  }
  // The account's newest row stays; root's rows are untouched; the drops are logged.
  EXPECT_EQ(Sql("SELECT topic FROM pelmo_event WHERE sid='" + std::string(kUserSid) +
                "' ORDER BY id DESC LIMIT 1"),
            "new");
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event WHERE sid='S-1-5-18'"), "10");
  EXPECT_NE(
      metrics_test::PluginLog().find("oldest events of " + std::string(kUserSid) + " dropped"),
      std::string::npos);
}

TEST_F(CacheTest, TheSharesFollowTheSpoolsOwnRowsAndAnotherConnectionsChanges) {
  SpoolCache cache(kSpool);
  const int share = static_cast<int>(SpoolCache::kAccountRows);
  auto userRows = [&] {
    return std::stoll(
        Sql("SELECT count(*) FROM pelmo_event WHERE sid='" + std::string(kUserSid) + "'"));
  };
  // The account's share filled through the spool itself: the next row drops its oldest.
  cache.BeginBatch();
  for (int i = 0; i < share; ++i)
    ASSERT_TRUE(cache.InsertEvent(u"own", u"1", StringPayload(std::to_string(i)), kUserSid));
  cache.EndBatch();
  ASSERT_EQ(userRows(), share);
  ASSERT_TRUE(cache.InsertEvent(u"own", u"1", StringPayload("one more"), kUserSid));
  EXPECT_EQ(userRows(), share);
  // Another connection takes 100 of them away: the next rows fit without a drop.
  Sql("DELETE FROM pelmo_event WHERE id IN (SELECT id FROM pelmo_event ORDER BY id LIMIT 100)");
  ASSERT_TRUE(cache.InsertEvent(u"own", u"1", StringPayload("after"), kUserSid));
  EXPECT_EQ(userRows(), share - 99);
  // Another connection fills it again: the spool's next row drops the oldest once more.
  Bulk(kUserSid, 99, 1, "other");
  ASSERT_TRUE(cache.InsertEvent(u"own", u"1", StringPayload("last"), kUserSid));
  EXPECT_EQ(userRows(), share);
  EXPECT_EQ(Sql("SELECT data FROM pelmo_event ORDER BY id DESC LIMIT 1"), "last");
}

TEST_F(CacheTest, RootsEventTakesTheOldestOrdinaryRowOfAFullSpoolNeverTheOtherWayRound) {
  SpoolCache cache(kSpool);
  Bulk(kUserSid, 500, 1, "user");
  Bulk(kOtherUserSid, 500, 1, "other");
  Bulk("S-1-5-18", 2000, 1, "root");
  ASSERT_EQ(cache.CountRows(), 3000);
  // Root's event: the oldest ordinary row gives way.
  ASSERT_TRUE(cache.InsertEvent(u"alert", u"1", StringPayload("root's"), "S-1-5-18"));
  EXPECT_EQ(cache.CountRows(), 3000);
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event WHERE sid='" + std::string(kUserSid) + "'"),
            "499");
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event WHERE sid='S-1-5-18'"), "2001");
  // An ordinary account's event in a full spool: its own oldest gives way, never another's.
  ASSERT_TRUE(cache.InsertEvent(u"mine", u"1", StringPayload("x"), kOtherUserSid));
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event WHERE sid='S-1-5-18'"), "2001");
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event WHERE sid='" + std::string(kUserSid) + "'"),
            "499");
}

TEST_F(CacheTest, AnOrdinaryAccountWithNoRowsOfItsOwnIsRefusedByASpoolFullOfRootsRows) {
  SpoolCache cache(kSpool);
  Bulk("S-1-5-18", 3000, 1, "root");
  EXPECT_FALSE(cache.InsertEvent(u"user", u"1", StringPayload("x"), kUserSid));
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event WHERE sid='S-1-5-18'"), "3000");
  // The byte bound too: root's rows of most of the bytes leave an ordinary account no room, and
  // root itself is refused only when nothing ordinary is left to give way.
  ScriptedSender sender;
  ASSERT_TRUE(cache.SendTopicEvents(sender, u"root", u"1"));
  Bulk("S-1-5-18", 4, static_cast<int>(SpoolCache::kMaxBytes / 4));
  EXPECT_FALSE(cache.InsertEvent(u"user", u"1", StringPayload(std::string(1000, 'u')), kUserSid));
  EXPECT_FALSE(cache.InsertEvent(u"root", u"1", StringPayload(std::string(1000, 'r')), "S-1-5-18"));
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "4");
}

TEST_F(CacheTest, ABatchCommitsItsRowsAtItsEnd) {
  SpoolCache cache(kSpool);
  cache.BeginBatch();
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(cache.InsertEvent(u"batch", u"1", StringPayload(std::to_string(i)), "S-1-5-18"));
  // Another connection sees none of them before the end.
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "0");
  cache.EndBatch();
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "50");
}

TEST_F(CacheTest, RowsOfSixtyDaysAreNeverSentAndGoAtTheNextWalkOfAnyGroup) {
  SpoolCache cache(kSpool);
  Insert(cache, "old");
  Insert(cache, "almost old");
  Insert(cache, "other old", u"status", u"2");
  Insert(cache, "new");
  ASSERT_EQ(Sql("UPDATE pelmo_event SET creation_time=datetime('now','-60 days') WHERE "
                "CAST(data AS TEXT) IN ('old','other old');"
                "UPDATE pelmo_event SET creation_time=datetime('now','-59 days','-23 hours') "
                "WHERE CAST(data AS TEXT)='almost old'"),
            "");
  ScriptedSender sender;
  sender.otherwise = dulvane::kSendTryLater;
  // Nothing sent from the empty group, yet every expired row goes.
  EXPECT_TRUE(cache.SendTopicEvents(sender, u"none", u"0"));
  EXPECT_TRUE(sender.payloads.empty());
  EXPECT_EQ(Sql("SELECT group_concat(CAST(data AS TEXT), '|') FROM pelmo_event"), "almost old|new");
  // The oldest row left goes first.
  EXPECT_FALSE(cache.SendTopicEvents(sender, u"alert", u"1"));
  EXPECT_EQ(sender.payloads, std::vector<std::string>{"almost old"});
}

TEST_F(CacheTest, RowsWithANullColumnAreDeletedUnsent) {
  SpoolCache cache(kSpool);
  Insert(cache, "a");
  ASSERT_EQ(Sql("INSERT INTO pelmo_event (sid,topic,content_format,data,content_type) VALUES "
                "(NULL,'alert','1','x','application/json'),"
                "('S-1-5-18','alert','1',NULL,'application/json');"
                "INSERT INTO pelmo_event (sid,topic,content_format,data,content_type) VALUES "
                "('S-1-5-18','alert','1','y','t')"),
            "");
  Insert(cache, "b");
  ScriptedSender sender;
  EXPECT_TRUE(cache.SendTopicEvents(sender, u"alert", u"1"));
  EXPECT_EQ(sender.payloads, (std::vector<std::string>{"a", "y", "b"}));
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "0");
}

TEST_F(CacheTest, AForeignFileIsRecreatedEmpty) {
  const char* contents[] = {"this is not a database", ""};
  for (const char* text : contents) {
    std::ofstream(SpoolFile(), std::ios::binary | std::ios::trunc) << text;
    SpoolCache cache(kSpool);
    ASSERT_TRUE(cache.IsOpen());
    EXPECT_EQ(Sql("SELECT sql FROM sqlite_master WHERE name='pelmo_event'"), kCreateText);
  }
  // A database without the table.
  std::filesystem::remove(SpoolFile());
  ASSERT_EQ(Sql("CREATE TABLE other(x); INSERT INTO other VALUES (1)"), "");
  SpoolCache cache(kSpool);
  // The events' table, and the notes of the intake rows spooled (see SpoolCache::SetIntakeRow).
  EXPECT_EQ(Sql("SELECT name FROM sqlite_master ORDER BY name"),
            "intake_done\npelmo_event\nsqlite_sequence");
  Insert(cache, "works");
  EXPECT_EQ(cache.CountRows(), 1);
}

TEST_F(CacheTest, AnExistingSpoolKeepsItsRows) {
  {
    SpoolCache cache(kSpool);
    Insert(cache, "kept");
  }
  SpoolCache cache(kSpool);
  EXPECT_EQ(cache.CountRows(), 1);
  EXPECT_EQ(metrics_test::PluginLog().find("Failed to open cache"),
            metrics_test::PluginLog().rfind("Failed to open cache"));
}

TEST_F(CacheTest, AFailedDeleteIsRecoveredAtTheNextHealthCheck) {
  SpoolCache cache(kSpool);
  Insert(cache, "sent");
  Insert(cache, "waiting", u"status", u"2");
  EXPECT_TRUE(cache.CheckHealth());
  // Another connection holds the write lock: reads work, the delete cannot.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(SpoolFile().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ScriptedSender sender;
  EXPECT_TRUE(cache.SendTopicEvents(sender, u"alert", u"1"));
  EXPECT_EQ(sender.payloads.size(), 1u);
  EXPECT_TRUE(cache.NeedsRecovery());
  EXPECT_NE(metrics_test::PluginLog().find("Spooler::Cache::DeleteEvents: Failed to delete events"),
            std::string::npos);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(cache.CheckHealth());
  EXPECT_FALSE(cache.NeedsRecovery());
  EXPECT_NE(metrics_test::PluginLog().find(
                "Event cache has to be recovered, some 2 events might be lost"),
            std::string::npos);
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "0");
  Insert(cache, "after recovery");
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "1");
}

// The rows the channel's threads commit straight into the spool are rows as the worker's own:
// counted in its holdings, walked in order among its rows; a file the worker made anew meanwhile
// is not written through the old connection (the row counts as not written), and the next append
// reaches the new file.
TEST_F(CacheTest, TheCommittersRowsAreTheSpoolsOwnAndAFileMadeAnewTakesTheNextOnes) {
  using Result = dulvane::SpoolCommitter::Result;
  SpoolCache cache(kSpool);
  ASSERT_TRUE(cache.IsOpen());
  dulvane::SpoolCommitter committer;
  ASSERT_TRUE(committer.Open(cache.PosixPath()));
  ASSERT_TRUE(cache.InsertEvent(u"alert", u"1", StringPayload("worker"), "S-1-5-21-1"));
  EXPECT_EQ(committer.Append(u"alert", u"1", "committed", "S-1-5-21-1"), Result::kCommitted);
  EXPECT_EQ(committer.Append(u"alert", u"1", "", "S-1-5-18"), Result::kCommitted);
  EXPECT_EQ(Sql("SELECT sid, topic, content_format, hex(data), content_type FROM pelmo_event "
                "ORDER BY id"),
            "S-1-5-21-1|alert|1|776F726B6572|application/json\n"
            "S-1-5-21-1|alert|1|636F6D6D6974746564|application/json\n"
            "S-1-5-18|alert|1||application/json");
  SpoolCache::Held all;
  std::unordered_map<std::string, SpoolCache::Held> bySid;
  ASSERT_TRUE(cache.Holdings(all, bySid));
  EXPECT_EQ(all.rows, 3);
  EXPECT_EQ(bySid["S-1-5-21-1"].rows, 2);
  EXPECT_EQ(bySid["S-1-5-21-1"].bytes, 15);

  // Appends from several threads at once: every row kept once.
  std::vector<std::thread> threads;
  std::atomic<int> committed{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        if (committer.Append(u"status", u"2", std::to_string(t * 100 + i), "S-1-5-18") ==
            Result::kCommitted)
          ++committed;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(committed.load(), 200);
  EXPECT_EQ(Sql("SELECT count(DISTINCT data) FROM pelmo_event WHERE topic='status'"), "200");
  EXPECT_LE(committer.CommitsForTesting(), 202u);

  ScriptedSender sender;
  EXPECT_TRUE(cache.SendTopicEvents(sender, u"alert", u"1"));
  EXPECT_EQ(sender.payloads, (std::vector<std::string>{"worker", "committed", ""}));

  ASSERT_TRUE(cache.Recover());
  EXPECT_EQ(committer.Append(u"alert", u"1", "to the old file", "S-1-5-18"), Result::kNotWritten);
  EXPECT_EQ(Sql("SELECT count(*) FROM pelmo_event"), "0");
  EXPECT_EQ(committer.Append(u"alert", u"1", "to the new file", "S-1-5-18"), Result::kCommitted);
  EXPECT_EQ(Sql("SELECT CAST(data AS TEXT) FROM pelmo_event"), "to the new file");
  EXPECT_EQ(cache.CountRows(), 1);

  // A missing file is not made by the committer.
  dulvane::SpoolCommitter other;
  EXPECT_FALSE(other.Open(cache.PosixPath() + "-missing"));
  EXPECT_FALSE(std::filesystem::exists(cache.PosixPath() + "-missing"));
}

TEST_F(CacheTest, AClosedSpoolDoesNothing) {
  std::filesystem::remove_all(*win32::ToPosixPath(kFolder));
  SpoolCache cache(kSpool);
  EXPECT_FALSE(cache.IsOpen());
  EXPECT_FALSE(cache.InsertEvent(u"alert", u"1", StringPayload("x"), "S-1-5-18"));
  ScriptedSender sender;
  EXPECT_TRUE(cache.SendTopicEvents(sender, u"alert", u"1"));
  EXPECT_EQ(cache.CountRows(), -1);
  EXPECT_TRUE(cache.IsEmpty());
  std::vector<std::pair<std::u16string, std::u16string>> groups;
  EXPECT_TRUE(cache.ListGroups(groups));
  EXPECT_TRUE(groups.empty());
  EXPECT_NE(metrics_test::PluginLog().find("Failed to create database"), std::string::npos);
}

}  // namespace

// Inserts rows of group "kept" numbered from 1, writing each number to the marks file once its
// insert returned, and walks group "walked" (rows it inserts too) between inserts, until killed.
TOLM_TEST_CHILD(SpoolWriter) {
  SpoolCache cache(kSpool);
  if (!cache.IsOpen()) return 2;
  std::ofstream marks(args.at(0), std::ios::app);
  ScriptedSender sender;
  for (int i = 1;; ++i) {
    if (!cache.InsertEvent(u"kept", u"1", StringPayload(std::to_string(i)), "S-1-5-18")) return 3;
    marks << i << "\n" << std::flush;
    cache.InsertEvent(u"walked", u"1", StringPayload("w"), "S-1-5-18");
    if (i % 7 == 0) cache.SendTopicEvents(sender, u"walked", u"1");
    if (i >= 2000)  // below the cap, waiting for the kill
      for (;;) ::pause();
  }
}

TEST_F(CacheTest, AKillDuringInsertsAndWalksLeavesEveryCommittedRow) {
  std::string marks = (root() / "marks").string();
  pid_t child = win32::testing::SpawnChild("SpoolWriter", {marks});
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        std::ifstream in(marks);
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return !last.empty() && std::stoi(last) >= 300;
      },
      60000));
  ::kill(child, SIGKILL);
  EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
  std::set<std::string> stored;
  {
    std::string rows = Sql("SELECT CAST(data AS TEXT) FROM pelmo_event WHERE topic='kept'");
    size_t start = 0;
    while (start < rows.size()) {
      size_t end = rows.find('\n', start);
      if (end == std::string::npos) end = rows.size();
      stored.insert(rows.substr(start, end - start));
      start = end + 1;
    }
  }
  std::ifstream in(marks);
  std::string line;
  size_t checked = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(stored.count(line)) << "row " << line << " lost";
    ++checked;
  }
  EXPECT_GE(checked, 300u);
  SpoolCache cache(kSpool);
  EXPECT_EQ(cache.CountRows(),
            static_cast<int64_t>(std::stoll(Sql("SELECT count(*) FROM pelmo_event"))));
  EXPECT_EQ(metrics_test::PluginLog().find("Creating of cache"),
            metrics_test::PluginLog().rfind("Creating of cache"));
}
