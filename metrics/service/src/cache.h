// The spool: payloads not sent yet, per (topic, content format), in the SQLite database "cache"
// of the plug-in's cache folder, until the ingestion service accepts or rejects them or they are
// 60 days old. At most 3000 rows and kMaxBytes of payloads; an account that is not an
// administrator or the service's own has a share of both, and past it its own oldest rows make
// room (logged); a privileged account's row makes room by dropping the oldest row of the others,
// never the other way round. A delete that fails marks the file for recovery (recreated empty at
// the next health check), so that rows already sent are not sent again and again.
// A commit reaches the file's log before it returns, so it outlasts a kill of the process; the
// log is put on the disk by Sync, and until then the messages whose rows it holds stay in the
// intake journal. Each row made for an intake row notes that row's id in the same commit
// (intake_done), so that a message is not spooled again when the journal hands it on anew.
// Threads: one thread (the plug-in's worker) uses an object.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "payload.h"

namespace dulvane {

// What the spool hands its rows to: the sender of the group.
class SpoolSender {
 public:
  virtual ~SpoolSender() = default;
  // Sends a spooled payload again; a SendResult.
  virtual int SendAgain(const Payload& payload, const std::string& sid) = 0;
};

// Administrators and the well-known service accounts: their rows are never dropped for another's.
bool IsPrivilegedSid(const std::string& sid);

class SpoolCache {
 public:
  static constexpr int64_t kMaxAgeSeconds = 5184000;
  static constexpr int kMaxRows = 3000;
  static constexpr size_t kIdsPerDelete = 100;
  static constexpr int64_t kMaxBytes = 64 * 1024 * 1024;
  // One unprivileged account's share of the rows and of the bytes.
  static constexpr int64_t kAccountRows = kMaxRows / 4;
  static constexpr int64_t kAccountBytes = kMaxBytes / 4;

  // Opens the database at the (Windows) path, recreating it when it is missing, not a database or
  // without the table; stays closed when that fails.
  explicit SpoolCache(const std::u16string& path);
  virtual ~SpoolCache();
  SpoolCache(const SpoolCache&) = delete;
  SpoolCache& operator=(const SpoolCache&) = delete;

  bool IsOpen() const { return db_ != nullptr; }
  bool InsertEvent(const std::u16string& topic, const std::u16string& contentFormat,
                   const Payload& payload, const std::string& sid);
  // The intake row the inserts that follow are made for (0: none), noted with each of them; and
  // whether one was inserted since it was set.
  void SetIntakeRow(int64_t id) {
    intakeRow_ = id;
    intakeRowSpooled_ = false;
  }
  bool IntakeRowSpooled() const { return intakeRowSpooled_; }
  // How many commits failed (their rows are not there), for the journal's deletes.
  uint64_t FailedCommits() const { return failedCommits_; }
  // The intake rows noted so far; ForgetIntakeRows drops the notes up to `upTo` (all with 0).
  std::vector<int64_t> IntakeRows();
  void ForgetIntakeRows(int64_t upTo);
  // Puts every commit made so far on the disk; false when it could not.
  bool Sync();
  // True when every row of the group was gone through (sent, dropped or deleted).
  bool SendTopicEvents(SpoolSender& sender, const std::u16string& topic,
                       const std::u16string& contentFormat);
  // The distinct groups; false on a database failure (a closed spool has none).
  bool ListGroups(std::vector<std::pair<std::u16string, std::u16string>>& groups);
  // The row count, -1 when unavailable.
  int64_t CountRows();
  bool IsEmpty();
  bool CheckHealth();
  // Inserts and deletes between the two share one transaction (one sync); EndBatch commits. A
  // group walk that sends commits the batch first, so that its sent rows' deletes are not held
  // back with it.
  void BeginBatch();
  void EndBatch();
  // Whether a row of the group with the account and exactly these payload bytes is held.
  bool HoldsEvent(const std::u16string& topic, const std::u16string& contentFormat,
                  const Payload& payload, const std::string& sid);
  // The payload bytes held, -1 when unavailable.
  int64_t CountBytes();
  struct Held {
    int64_t rows = 0;
    int64_t bytes = 0;
  };
  // What the spool holds, in all and for each account; false when it cannot be counted.
  bool Holdings(Held& all, std::unordered_map<std::string, Held>& bySid);
  bool Recover();
  bool NeedsRecovery() const { return needsRecovery_; }
  // The file's POSIX path (empty when the Windows path has none).
  const std::string& PosixPath() const { return posixPath_; }

 private:
  bool Prepare(sqlite3_stmt*& statement, const char* text);
  // The log, its syncing and the intake-row notes of a connection just opened.
  bool PrepareConnection();
  bool DeleteEvents(const std::vector<int64_t>& ids);
  bool InsertRow(const std::u16string& topic, const std::u16string& contentFormat,
                 const Payload& payload, const std::string& sid);
  // Drops the oldest rows of `sid` (or, `ofOthers`, of the unprivileged accounts) until one more
  // row of `bytes` fits under the limits, counted over the account's rows or (`measureAll`) all
  // of them; false when it cannot.
  bool MakeRoom(const std::string& sid, bool measureAll, bool ofOthers, int64_t rowLimit,
                int64_t byteLimit, int64_t bytes);
  bool inBatch_ = false;
  int64_t intakeRow_ = 0;
  bool intakeRowSpooled_ = false;
  sqlite3_stmt* noteIntake_ = nullptr;
  int walFd_ = -1;  // the log, opened for its syncs
  uint64_t failedCommits_ = 0;
  void Close();
  // The rows and payload bytes held, in all and per account, kept up to date by the inserts and
  // the drops that make room, so that an insert does not count the whole spool again. Read anew
  // from the file after any other delete, a failed statement or commit, and whenever another
  // connection has changed the file (its data version moved).
  bool TotalsCurrent();
  bool LoadTotals();
  void ForgetTotals() { totalsKnown_ = false; }
  void CountIn(const std::string& sid, int64_t bytes, int sign);
  int64_t DataVersion();
  bool totalsKnown_ = false;
  int64_t totalsVersion_ = 0;
  Held all_;
  std::unordered_map<std::string, Held> bySid_;
  sqlite3_stmt* dataVersion_ = nullptr;

  std::u16string path_;
  std::string posixPath_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* selectGroup_ = nullptr;
  sqlite3_stmt* groups_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  int64_t maxAge_ = kMaxAgeSeconds;
  int maxRows_ = kMaxRows;
  bool needsRecovery_ = false;
};

// Rows written into the spool's file straight from the channel's threads, while the back end is
// backed off: a message that would only be spooled becomes a spool row at once, committed and
// synced before its sender is answered, with no intake row of its own. Concurrent appends share one
// transaction and one sync of the log: the first append to find nobody committing commits every
// row waiting, its own and those that came meanwhile; a commit that ends wakes only its own
// appends and the first of those waiting, which commits the next rows. Its own connection to the
// file (SQLite orders it with the worker's); a file the worker has made anew (see
// SpoolCache::Recover) since the connection was opened is found after the commit, and the rows
// written to the old one count as not written.
// Threads: Open and Close before and after the appends; Append from any thread.
class SpoolCommitter {
 public:
  enum class Result {
    kCommitted,   // the row is a synced row of the spool
    kNotWritten,  // nothing of it is in the spool: it may be kept another way
    kFailed,      // the commit failed: whether it reached the disk is unknown
  };

  SpoolCommitter() = default;
  ~SpoolCommitter();
  SpoolCommitter(const SpoolCommitter&) = delete;
  SpoolCommitter& operator=(const SpoolCommitter&) = delete;

  // Opens the spool's existing file at the POSIX path; false (nothing to append to) when it
  // cannot be opened.
  bool Open(const std::string& path);
  bool IsOpen();
  void Close();
  // Returns once the row is committed and synced (or not), sharing the commit with the appends
  // made meanwhile.
  Result Append(const std::u16string& topic, const std::u16string& contentFormat,
                const std::string& data, const std::string& sid);
  // How many commits the appends have taken so far.
  uint64_t CommitsForTesting();

 private:
  struct Pending {
    const std::u16string* topic;
    const std::u16string* contentFormat;
    const std::string* data;
    const std::string* sid;
    bool done = false;
    Result result = Result::kNotWritten;
    std::condition_variable answered;  // done, or the append is to commit the rows waiting
  };
  // Commits the batch in one transaction (only the committing append calls it).
  Result Commit(const std::vector<Pending*>& batch);
  bool OpenLocked();
  void CloseLocked();
  // Whether the path still names the file the connection was opened on.
  bool SameFile();

  std::mutex dbLock_;  // guards db_, insert_, path_ and the file's identity
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::string path_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  std::mutex queueLock_;  // guards the members below and the Pending entries
  std::vector<Pending*> waiting_;
  bool committing_ = false;
  uint64_t commits_ = 0;
};

}  // namespace dulvane
