// The intake journal: every channel message the plug-in answers as taken is first a committed
// row of the SQLite database "intake" in the cache folder, so that what a sender was told was
// taken survives a crash of the host; the worker deletes the rows of the messages it has handled
// (sent, spooled or dropped), and the rows left at start are handled again. Concurrent appends
// share one transaction (group commit), and the transactions written meanwhile share one sync of
// the log, which runs outside the connection's lock while the next ones are written; an append
// returns once a sync that started after its commit has ended. A message that comes with a repeat
// digest (an alert, see repeat_digest.h) leaves the digest in the same transaction, kept for a week
// (at most kMaxDigests of them): the same digest again is a repeat, answered as taken and not kept.
// Threads: Append from any thread (the messaging library's); Remove and Load from the worker or
// before it starts. One lock orders every use of the connection.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace dulvane {

struct IntakeRow {
  int64_t id = 0;
  uint32_t type = 0;
  std::string body;
  std::string sid;
  bool privileged = false;
};

class IntakeJournal {
 public:
  IntakeJournal() = default;
  ~IntakeJournal();
  IntakeJournal(const IntakeJournal&) = delete;
  IntakeJournal& operator=(const IntakeJournal&) = delete;

  // Opens (or creates) the database at the POSIX path, owned by this process's account and
  // readable by it alone; a file that is not a database of this form is set aside and made anew.
  // False (logged) when it cannot be used: the listener then answers every message as not taken.
  bool Open(const std::string& path);
  bool IsOpen() const { return db_ != nullptr; }
  static constexpr int64_t kDigestSeconds = 7 * 24 * 3600;
  static constexpr int64_t kMaxDigests = 20000;

  // Commits a row for the message and gives its id; false (nothing kept) when the commit failed.
  // Returns only once the row is durable, sharing the commit with appends made meanwhile. With a
  // digest that a commit took before, nothing is kept, `*repeat` is set and the result is true.
  bool Append(uint32_t type, const std::string& body, const std::string& sid, bool privileged,
              int64_t& id, const std::string& digest = {}, bool* repeat = nullptr);
  // Deletes the rows of handled messages in one transaction, and the digests past their time.
  void Remove(const std::vector<int64_t>& ids);
  // Every row, oldest first.
  std::vector<IntakeRow> Load();
  // How many syncs the appends have taken so far (one covers the commits written before it).
  uint64_t CommitsForTesting();

 private:
  // Syncs of the log that run at once at most (a disk takes a few flushes at once in about the
  // time of one; more would only each carry fewer rows), and batches one append writes at most
  // in a row (see Append).
  static constexpr int kMaxSyncs = 4;
  static constexpr int kBatchesPerWriter = 4;
  enum class Stage { kWaiting, kBeingWritten, kWritten, kSyncing };
  struct Pending {
    IntakeRow row;
    std::string digest;
    bool repeat = false;
    Stage stage = Stage::kWaiting;
    uint64_t failedSyncsAtWrite = 0;
    bool done = false;
    bool ok = false;
    std::condition_variable answered;  // done, or the append has a step to take
  };
  // Writes the batch in one transaction; `logFd` is the log to sync for it, or -1 when the
  // commit synced it. False when nothing was kept.
  bool WriteBatch(const std::vector<Pending*>& batch, int& logFd);
  // The steps of Append (queueLock_ held, released meanwhile): writes the appends waiting;
  // syncs the log for those written and answers them.
  void WriteWaitingLocked(std::unique_lock<std::mutex>& lock);
  void SyncWrittenLocked(std::unique_lock<std::mutex>& lock);
  // Opens the log for the appends' own syncs and lets the commits go without one.
  void OpenLogForSyncs(const std::string& path);
  // Keeps the digest; false when a commit took it before (db lock held, in a transaction).
  bool KeepDigest(const std::string& digest, bool& failed);
  void PruneDigests();
  void Close();

  std::mutex dbLock_;  // guards db_ and the statements
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* insertDigest_ = nullptr;
  int walFd_ = -1;                 // the log, for the appends' syncs; -1: each commit syncs it
  int64_t prunedAt_ = 0;           // steady seconds of the last prune of the digests
  std::mutex queueLock_;           // guards the members below and the Pending entries
  std::deque<Pending*> waiting_;   // not written yet
  std::vector<Pending*> written_;  // written, no sync running for them yet
  bool writing_ = false;           // an append is writing batches
  int syncsRunning_ = 0;
  int logFd_ = -1;  // the log the written rows are to be synced in
  uint64_t failedSyncs_ = 0;
  uint64_t commits_ = 0;
};

}  // namespace dulvane
