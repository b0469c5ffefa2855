#include "intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "norv/logging/log.h"

namespace dulvane {
namespace {

constexpr int kIntakeBusyTimeoutMs = 2000;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS intake(id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER NOT "
    "NULL, body BLOB NOT NULL, sid TEXT NOT NULL, privileged INTEGER NOT NULL)";
constexpr char kIntakeInsert[] =
    "INSERT INTO intake(type, body, sid, privileged) VALUES(?1,?2,?3,?4)";
// The digests of the messages taken that a repeat of theirs is told by, with their time (Unix
// seconds).
constexpr char kDigestSchema[] =
    "CREATE TABLE IF NOT EXISTS taken_digest(seq INTEGER PRIMARY KEY AUTOINCREMENT, digest BLOB "
    "NOT NULL UNIQUE, at INTEGER NOT NULL)";
constexpr char kInsertDigest[] = "INSERT OR IGNORE INTO taken_digest(digest, at) VALUES(?1,?2)";

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The file as this account's own plain file, mode 0600, made when missing; a link or a file of
// another account is refused.
bool EnsureOwnFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

IntakeJournal::~IntakeJournal() { Close(); }

void IntakeJournal::Close() {
  std::lock_guard<std::mutex> guard(dbLock_);
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  sqlite3_finalize(insertDigest_);
  insertDigest_ = nullptr;
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  if (walFd_ >= 0) ::close(walFd_);
  walFd_ = -1;
}

bool IntakeJournal::Open(const std::string& path) {
  constexpr const char16_t* kFunction = u"IntakeJournal::Open";
  Close();
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string name = path + suffix;
      struct stat st {};
      if (*suffix != 0 && ::lstat(name.c_str(), &st) != 0) continue;  // made by SQLite, as ours
      if (!EnsureOwnFile(name)) {
        NorvTolmLog_PrintW(kLevelError, u"%s: '%hs' is not this service's own file, refused",
                           kFunction, name.c_str());
        return false;
      }
    }
    std::lock_guard<std::mutex> guard(dbLock_);
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, kIntakeBusyTimeoutMs);
      // A commit is on the disk before the sender is answered: the appends sync the log
      // themselves once they have written it (see Append), or, where the log cannot be opened
      // for that, every commit syncs it.
      if (Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, "PRAGMA synchronous=FULL") &&
          Exec(db, kSchema) && Exec(db, kDigestSchema) &&
          sqlite3_prepare_v2(db, kIntakeInsert, -1, &insert_, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db, kInsertDigest, -1, &insertDigest_, nullptr) == SQLITE_OK) {
        db_ = db;
        OpenLogForSyncs(path);
        return true;
      }
    }
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to open '%hs': %hs, making it anew", kFunction,
                       path.c_str(), db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    sqlite3_finalize(insertDigest_);
    insertDigest_ = nullptr;
    sqlite3_close_v2(db);
    // Kept aside for an administrator rather than deleted: it may hold taken messages.
    std::string aside = path + ".unreadable";
    std::rename(path.c_str(), aside.c_str());
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((path + suffix).c_str());
  }
  return false;
}

void IntakeJournal::OpenLogForSyncs(const std::string& path) {
  // The log is there once the schema was read or written, and stays the same file while the
  // connection is open (SQLite writes it anew from its start after a checkpoint, it does not
  // replace it). Only this service's own plain file is used; else each commit syncs it.
  int fd = ::open((path + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || !Exec(db_, "PRAGMA synchronous=NORMAL")) {
    ::close(fd);
    return;
  }
  walFd_ = fd;
}

bool IntakeJournal::KeepDigest(const std::string& digest, bool& failed) {
  sqlite3_reset(insertDigest_);
  sqlite3_bind_blob(insertDigest_, 1, digest.data(), static_cast<int>(digest.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(insertDigest_, 2, UnixSeconds());
  failed = sqlite3_step(insertDigest_) != SQLITE_DONE;
  sqlite3_reset(insertDigest_);
  sqlite3_clear_bindings(insertDigest_);
  return !failed && sqlite3_changes(db_) > 0;
}

bool IntakeJournal::WriteBatch(const std::vector<Pending*>& batch, int& logFd) {
  std::lock_guard<std::mutex> guard(dbLock_);
  logFd = walFd_;
  if (db_ == nullptr || !Exec(db_, "BEGIN IMMEDIATE")) return false;
  for (Pending* pending : batch) {
    IntakeRow& row = pending->row;
    pending->repeat = false;
    if (!pending->digest.empty()) {
      bool failed = false;
      if (!KeepDigest(pending->digest, failed)) {
        if (failed) {
          Exec(db_, "ROLLBACK");
          return false;
        }
        pending->repeat = true;  // taken before (or earlier in this batch): nothing to keep
        continue;
      }
    }
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, row.type);
    // An empty body is an empty blob, not NULL.
    sqlite3_bind_blob(insert_, 2, row.body.empty() ? "" : row.body.data(),
                      static_cast<int>(row.body.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, row.sid.data(), static_cast<int>(row.sid.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 4, row.privileged ? 1 : 0);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
      sqlite3_reset(insert_);
      Exec(db_, "ROLLBACK");
      return false;
    }
    row.id = sqlite3_last_insert_rowid(db_);
  }
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  if (Exec(db_, "COMMIT")) return true;
  Exec(db_, "ROLLBACK");
  return false;
}

bool IntakeJournal::Append(uint32_t type, const std::string& body, const std::string& sid,
                           bool privileged, int64_t& id, const std::string& digest, bool* repeat) {
  Pending mine;
  mine.digest = digest;
  mine.row.type = type;
  mine.row.body = body;
  mine.row.sid = sid;
  mine.row.privileged = privileged;
  std::unique_lock<std::mutex> lock(queueLock_);
  waiting_.push_back(&mine);
  // Group commit in two steps, each done by an append that finds it free. The first append to
  // find nobody writing writes everything waiting, its own row and those that came meanwhile, in
  // one transaction. A sync of the log covers everything written before it started: the first
  // append whose row is written and not yet covered, while fewer than kMaxSyncs syncs run,
  // syncs for all such rows, and answers them once it ends. The syncs run outside every lock,
  // so that the next batch is written meanwhile (and the worker's deletes run) rather than
  // after them; a few at once take less together than one after another.
  while (!mine.done) {
    if (mine.stage == Stage::kWaiting && !writing_) {
      WriteWaitingLocked(lock);
    } else if (mine.stage == Stage::kWritten && syncsRunning_ < kMaxSyncs) {
      SyncWrittenLocked(lock);
    } else {
      mine.answered.wait(lock);
    }
  }
  if (!mine.ok) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to keep a message, it is not taken",
                       u"IntakeJournal::Append");
    return false;
  }
  if (repeat != nullptr) *repeat = mine.repeat;
  id = mine.repeat ? 0 : mine.row.id;
  return true;
}

void IntakeJournal::WriteWaitingLocked(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  // What comes while a batch is written is written next by the same append, a few times: it
  // holds the connection already, and the rows share the sync.
  for (int round = 0; round < kBatchesPerWriter && !waiting_.empty(); ++round) {
    std::vector<Pending*> batch(waiting_.begin(), waiting_.end());
    waiting_.clear();
    // A sync that fails from here on may have lost these rows' pages.
    for (Pending* pending : batch) {
      pending->stage = Stage::kBeingWritten;
      pending->failedSyncsAtWrite = failedSyncs_;
    }
    lock.unlock();
    int logFd = -1;
    bool ok = WriteBatch(batch, logFd);
    lock.lock();
    if (ok && logFd < 0) ++commits_;
    for (Pending* pending : batch) {
      pending->ok = ok;
      if (ok && logFd >= 0) {
        // Durable once a sync that starts from now on has ended, unless a sync fails meanwhile.
        pending->stage = Stage::kWritten;
        written_.push_back(pending);
        logFd_ = logFd;
      } else {
        // Failed, or synced by the commit itself.
        pending->done = true;
        pending->answered.notify_one();
      }
    }
  }
  writing_ = false;
  // The next append to write is one of those that came after the last batch.
  if (!waiting_.empty()) waiting_.front()->answered.notify_one();
  if (!written_.empty() && syncsRunning_ < kMaxSyncs) written_.front()->answered.notify_one();
}

void IntakeJournal::SyncWrittenLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<Pending*> covered;
  covered.swap(written_);
  for (Pending* pending : covered) pending->stage = Stage::kSyncing;
  const int fd = logFd_;
  ++syncsRunning_;
  lock.unlock();
  bool synced = ::fdatasync(fd) == 0;
  int error = errno;
  lock.lock();
  --syncsRunning_;
  ++commits_;
  if (!synced) {
    ++failedSyncs_;
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to sync the journal: %hs",
                       u"IntakeJournal::Append", std::strerror(error));
  }
  // Rows written meanwhile take the sync this one leaves free (first: the sync is what the
  // senders at work wait for).
  if (!written_.empty()) written_.front()->answered.notify_one();
  // A failed sync tells its error to no other sync: the pages it lost may be anybody's written
  // since, so a row written before a failure is not taken whatever its own sync said.
  for (Pending* pending : covered) {
    pending->ok = synced && pending->failedSyncsAtWrite == failedSyncs_;
    pending->done = true;
    pending->answered.notify_one();
  }
}

void IntakeJournal::PruneDigests() {
  // At most once a minute: the digests of a week are few, and a prune costs a pass over them.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (prunedAt_ != 0 && now - prunedAt_ < 60) return;
  prunedAt_ = now;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "DELETE FROM taken_digest WHERE at < ?1 OR seq <= (SELECT max(seq) FROM "
                         "taken_digest) - ?2",
                         -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(statement, 1, UnixSeconds() - kDigestSeconds);
    sqlite3_bind_int64(statement, 2, kMaxDigests);
    sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
}

void IntakeJournal::Remove(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  std::lock_guard<std::mutex> guard(dbLock_);
  if (db_ == nullptr) return;
  sqlite3_stmt* statement = nullptr;
  // The delete is not synced: one that does not reach the disk only means the messages are
  // handled again after a crash, and the next append's sync takes it along. Appends wait for the
  // database while it runs, so it holds them up as little as it can.
  const bool syncsEachCommit = walFd_ < 0;
  if (syncsEachCommit) Exec(db_, "PRAGMA synchronous=NORMAL");
  if (!Exec(db_, "BEGIN IMMEDIATE")) {
    if (syncsEachCommit) Exec(db_, "PRAGMA synchronous=FULL");
    return;
  }
  if (sqlite3_prepare_v2(db_, "DELETE FROM intake WHERE id=?1", -1, &statement, nullptr) ==
      SQLITE_OK) {
    for (int64_t id : ids) {
      sqlite3_reset(statement);
      sqlite3_bind_int64(statement, 1, id);
      sqlite3_step(statement);
    }
  }
  sqlite3_finalize(statement);
  PruneDigests();
  if (!Exec(db_, "COMMIT")) Exec(db_, "ROLLBACK");
  // Every append is on the disk before its sender is answered.
  if (syncsEachCommit) Exec(db_, "PRAGMA synchronous=FULL");
}

std::vector<IntakeRow> IntakeJournal::Load() {
  std::vector<IntakeRow> rows;
  std::lock_guard<std::mutex> guard(dbLock_);
  if (db_ == nullptr) return rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT id, type, body, sid, privileged FROM intake ORDER BY id", -1,
                         &statement, nullptr) != SQLITE_OK)
    return rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    IntakeRow row;
    row.id = sqlite3_column_int64(statement, 0);
    row.type = static_cast<uint32_t>(sqlite3_column_int64(statement, 1));
    if (const void* body = sqlite3_column_blob(statement, 2); body != nullptr)
      row.body.assign(static_cast<const char*>(body),
                      static_cast<size_t>(sqlite3_column_bytes(statement, 2)));
    if (const unsigned char* sid = sqlite3_column_text(statement, 3); sid != nullptr)
      row.sid.assign(reinterpret_cast<const char*>(sid),
                     static_cast<size_t>(sqlite3_column_bytes(statement, 3)));
    row.privileged = sqlite3_column_int(statement, 4) != 0;
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

uint64_t IntakeJournal::CommitsForTesting() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return commits_;
}

}  // namespace dulvane
