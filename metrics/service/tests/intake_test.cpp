// The intake journal on a real SQLite file of the test machine: rows of concurrent appends all
// kept, in order, with their fields, also while the worker removes handled ones; removed rows
// gone after a reopen; a file that is not a database set aside; and writers killed with SIGKILL
// at seeded random moments leaving every row whose append had returned.
#include "intake.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics_test_support.h"
#include "win32/machine.h"
#include "win32_testing.h"

namespace {

using dulvane::IntakeJournal;
using dulvane::IntakeRow;

// Under the machine's root, so the same path is found by the reopened journals and by the child
// process that the kill test starts.
std::string JournalPath() { return (win32::machine::Root() / "intake").string(); }

class IntakeTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    metrics_test::OpenPluginLog();
  }
};

// The body "t:i" names the writer and its position, so each row can be checked without knowing how
// the threads interleaved.
TEST_F(IntakeTest, ConcurrentAppendsAreAllKeptInOrderWithTheirFields) {
  IntakeJournal journal;
  ASSERT_TRUE(journal.Open(JournalPath()));
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int64_t id = 0;
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        // Type, sid and privilege all derive from t: writer 7 gives type 1, a sid ending in 7 and
        // no privilege. A field mixed up between two writers would therefore mostly show.
        if (journal.Append(static_cast<uint32_t>(t % 6), body,
                           "S-1-5-21-1-2-3-" + std::to_string(t), t % 2 == 0, id))
          ids[t].push_back(id);
      }
    });
  for (std::thread& thread : threads) thread.join();
  std::vector<IntakeRow> rows = journal.Load();
  // 16 writers of 40 rows make 640. A failed append is not asserted in its thread but shows here
  // as a missing row.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kEach));
  // Each writer's rows in the order it made them, with what it gave.
  std::vector<int> next(kThreads, 0);
  // Ids must rise over all rows, while positions are checked per writer: "7:3" is right only if
  // three rows of writer 7 came before it.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].id, rows[i].id);
    }
    int t = std::stoi(rows[i].body.substr(0, rows[i].body.find(':')));
    int n = std::stoi(rows[i].body.substr(rows[i].body.find(':') + 1));
    EXPECT_EQ(n, next[t]++);
    EXPECT_EQ(rows[i].type, static_cast<uint32_t>(t % 6));
    EXPECT_EQ(rows[i].sid, "S-1-5-21-1-2-3-" + std::to_string(t));
    EXPECT_EQ(rows[i].privileged, t % 2 == 0);
  }
  // One commit for each append, 640, is the upper bound. How many appends fall together depends on
  // timing, so no smaller number can be demanded.
  EXPECT_LE(journal.CommitsForTesting(), static_cast<uint64_t>(kThreads * kEach));
}

TEST_F(IntakeTest, AppendsWhileTheWorkerRemovesHandledRowsKeepExactlyTheRowsNotRemoved) {
  constexpr int kThreads = 12;
  constexpr int kEach = 30;
  // Filled by the worker alone and read after it is joined, so it needs no lock.
  std::set<std::string> expected;
  {
    // The inner scope closes this journal before the file is opened again, so the final check sees
    // what was stored and not what an open journal remembers.
    IntakeJournal journal;
    ASSERT_TRUE(journal.Open(JournalPath()));
    // Each writer hands its answered rows to the worker, which removes every other one.
    std::mutex handedLock;
    std::vector<std::pair<int64_t, std::string>> handed;
    std::atomic<int> writing{kThreads};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          int64_t id = 0;
          std::string body = std::to_string(t) + ":" + std::to_string(i);
          if (!journal.Append(1, body, "S-1-5-18", true, id)) {
            ++failed;
            continue;
          }
          std::lock_guard<std::mutex> guard(handedLock);
          // Handed over only after Append has returned, because the worker needs the id that it
          // filled in.
          handed.emplace_back(id, body);
        }
        --writing;
      });
    std::set<int64_t> ids;
    std::thread worker([&] {
      bool remove = false;
      for (bool last = false; !last;) {
        // Read before the swap on purpose. Zero means every writer has made its last hand-over, so
        // the swap below takes all that is left. Read after the swap, it could turn zero just
        // after a late hand-over, and the loop would end with those rows neither removed nor
        // expected.
        last = writing.load() == 0;
        std::vector<std::pair<int64_t, std::string>> batch;
        {
          std::lock_guard<std::mutex> guard(handedLock);
          // Swapping keeps the lock short, so writers go on appending while the worker removes
          // rows. That overlap is what the test is about.
          batch.swap(handed);
        }
        std::vector<int64_t> gone;
        for (const auto& [id, body] : batch) {
          ids.insert(id);
          // The switch lives outside the loop, so removal alternates across batches: of 360 rows
          // 180 are removed and 180 kept, however the batches are cut.
          if ((remove = !remove))
            gone.push_back(id);
          else
            expected.insert(body);
        }
        // The list is empty when nothing was handed over since the last pass, so Remove also gets
        // called with no ids.
        journal.Remove(gone);
        std::this_thread::yield();
      }
    });
    for (std::thread& thread : threads) thread.join();
    worker.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach)) << "an id was given twice";
  }
  IntakeJournal journal;
  ASSERT_TRUE(journal.Open(JournalPath()));
  std::set<std::string> kept;
  for (const IntakeRow& row : journal.Load()) kept.insert(row.body);
  EXPECT_EQ(kept, expected);
}

TEST_F(IntakeTest, RemovedRowsAreGoneAfterAReopenAndAnEmptyBodyIsKept) {
  std::vector<int64_t> ids;
  {
    IntakeJournal journal;
    ASSERT_TRUE(journal.Open(JournalPath()));
    for (const char* body : {"", "one", "two", "three"}) {
      int64_t id = 0;
      ASSERT_TRUE(journal.Append(1, body, "S-1-5-18", true, id));
      ids.push_back(id);
    }
    // Takes away "one" and "three", leaving the empty body and "two" in that order.
    journal.Remove({ids[1], ids[3]});
  }
  IntakeJournal journal;
  ASSERT_TRUE(journal.Open(JournalPath()));
  std::vector<IntakeRow> rows = journal.Load();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].body, "");
  EXPECT_EQ(rows[1].body, "two");
  struct stat info {};
  ASSERT_EQ(::stat(JournalPath().c_str(), &info), 0);
  // The mask drops the file type and leaves the permissions: read and write for the owner, nothing
  // for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(IntakeTest, AMessageWithADigestTakenBeforeIsARepeatThatKeepsNothingAlsoAfterAReopen) {
  const std::string alert(32, 'a'), other(32, 'b');
  {
    IntakeJournal journal;
    ASSERT_TRUE(journal.Open(JournalPath()));
    int64_t id = 0;
    // Starts as the opposite of the expected answer, so the check proves that Append wrote it. The
    // same is done with false after the reopen.
    bool repeat = true;
    ASSERT_TRUE(journal.Append(1, "first", "S-1-5-18", true, id, alert, &repeat));
    EXPECT_FALSE(repeat);
    EXPECT_NE(id, 0);
    // The row is handled and gone; its digest stays.
    journal.Remove({id});
    ASSERT_TRUE(journal.Append(1, "first again", "S-1-5-18", true, id, alert, &repeat));
    EXPECT_TRUE(repeat);
  }
  IntakeJournal journal;
  ASSERT_TRUE(journal.Open(JournalPath()));
  int64_t id = 0;
  bool repeat = false;
  // The first row was removed and the journal reopened, so only a stored digest can still tell
  // this repeat. Append returns true for it all the same: a repeat is not a failure.
  ASSERT_TRUE(journal.Append(1, "after the reopen", "S-1-5-18", true, id, alert, &repeat));
  EXPECT_TRUE(repeat);
  // Another digest, and messages without one, are kept however alike they are.
  ASSERT_TRUE(journal.Append(1, "second", "S-1-5-18", true, id, other, &repeat));
  EXPECT_FALSE(repeat);
  for (int i = 0; i < 2; ++i) {
    // An empty digest takes no part in the comparison, so both equal messages stay.
    ASSERT_TRUE(journal.Append(1, "plain", "S-1-5-18", true, id, {}, &repeat));
    EXPECT_FALSE(repeat);
  }
  std::vector<std::string> bodies;
  for (const IntakeRow& row : journal.Load()) bodies.push_back(row.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"second", "plain", "plain"}));
}

TEST_F(IntakeTest, ConcurrentRepeatsOfOneDigestKeepOneRow) {
  IntakeJournal journal;
  ASSERT_TRUE(journal.Open(JournalPath()));
  std::atomic<int> kept{0}, repeats{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      int64_t id = 0;
      bool repeat = false;
      // A failed append counts as neither kept nor repeated, so the totals of 1 and 7 also show
      // that all 8 appends succeeded.
      if (!journal.Append(1, "alert", "S-1-5-18", true, id, std::string(32, 'd'), &repeat)) return;
      ++(repeat ? repeats : kept);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(repeats.load(), 7);
  EXPECT_EQ(journal.Load().size(), 1u);
}

TEST_F(IntakeTest, AFileThatIsNotADatabaseIsSetAsideAndAFreshOneMade) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // Open reads it.
  std::ofstream(JournalPath()) << "not a database at all, not even close to one";
  IntakeJournal journal;
  ASSERT_TRUE(journal.Open(JournalPath()));
  EXPECT_TRUE(journal.Load().empty());
  EXPECT_TRUE(std::filesystem::exists(JournalPath() + ".unreadable"));
  int64_t id = 0;
  EXPECT_TRUE(journal.Append(0, "{}", "S-1-5-18", true, id));
}

TEST_F(IntakeTest, ALinkInPlaceOfTheJournalIsRefused) {
  // The target exists and is no database. As a plain file it would be set aside and replaced, as
  // in the test above, so the refusal comes from the link.
  std::ofstream(win32::machine::Root() / "target") << "x";
  std::filesystem::create_symlink(win32::machine::Root() / "target", JournalPath());
  IntakeJournal journal;
  EXPECT_FALSE(journal.Open(JournalPath()));
}

}  // namespace

// Appends rows from 4 threads, writing each body to the marks file once its append returned,
// until killed.
TOLM_TEST_CHILD(IntakeWriter) {
  // The arguments are the path of the marks file and the tag of the round. The exit codes 2 and 3
  // for failures differ from that of a killed process, which lets the parent tell them apart.
  IntakeJournal journal;
  if (!journal.Open(JournalPath())) return 2;
  std::mutex marksLock;
  // Opened for appending, because the marks of earlier rounds must survive.
  std::ofstream marks(args.at(0), std::ios::app);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        int64_t id = 0;
        std::string body = args.at(1) + "-" + std::to_string(t) + "-" + std::to_string(i);
        // Ends the whole process from this thread at once, without waiting for the other writers,
        // which loop forever.
        if (!journal.Append(1, body, "S-1-5-18", true, id)) ::_exit(3);
        std::lock_guard<std::mutex> guard(marksLock);
        // The flush passes the line to the system, where it outlives a SIGKILL. Since it follows
        // the append, a kill in between leaves a row without a mark, which the parent accepts, but
        // not a mark without an append that returned.
        marks << body << "\n" << std::flush;
      }
    });
  for (std::thread& thread : threads) thread.join();
  return 0;
}

TEST_F(IntakeTest, WritersKilledAtSeededRandomMomentsLeaveEveryAnsweredRow) {
  // TOLM_SOAK_KILLS raises the number of kills for a soak run.
  int kills = 3;
  // The variable can only raise the number: a smaller value, or text that is no number and reads
  // as 0, leaves 3.
  if (const char* soak = std::getenv("TOLM_SOAK_KILLS")) kills = std::max(kills, std::atoi(soak));
  // The fixed seed repeats the same targets in every run, though the exact point of the kill still
  // depends on scheduling.
  std::mt19937 random(20261218);
  std::string marks = (win32::machine::Root() / "marks").string();
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(round);
    std::string tag = "r" + std::to_string(round);
    pid_t child = win32::testing::SpawnChild("IntakeWriter", {marks, tag});
    // Killed once it has answered a seeded number of appends.
    size_t target = 20 + random() % 200;
    // The target lies between 20 and 219. Only lines of this round count, as the file holds
    // earlier ones too, and the dash keeps "r1-" from matching "r10-".
    ASSERT_TRUE(win32::testing::WaitFor(
        [&] {
          std::ifstream in(marks);
          size_t lines = 0;
          std::string line;
          while (std::getline(in, line)) lines += line.rfind(tag + "-", 0) == 0 ? 1 : 0;
          return lines >= target;
        },
        60000));
    ::kill(child, SIGKILL);
    // SIGKILL is 9, so 137 is expected. A child that gave up by itself with 2 or 3 fails here.
    EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
    IntakeJournal journal;
    ASSERT_TRUE(journal.Open(JournalPath()));
    std::set<std::string> kept;
    for (const IntakeRow& row : journal.Load()) kept.insert(row.body);
    // The marks of all rounds so far are read, so each reopen also checks that rows from earlier
    // kills are still there.
    std::ifstream in(marks);
    std::string line;
    while (std::getline(in, line)) EXPECT_TRUE(kept.count(line)) << line << " was answered, lost";
  }
}
