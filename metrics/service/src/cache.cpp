/*
 * Keeps events that wait to be sent in an SQLite file, within limits per account and for the whole
 * spool, and hands them to a sender group by group until one can't be delivered. SpoolCache does
 * the inserting, walking, deleting and rebuilding over one connection, with cached statements and
 * running totals that are dropped whenever they may no longer match the table. SpoolCommitter adds
 * rows to the same file over a second connection, joining the appends of several threads into one
 * synced commit. The two meet only in the file: the cache notices foreign commits by the data
 * version, the committer notices a rebuilt file by its device and inode. A cache that can't be
 * opened, or whose delete failed, is replaced by an empty one in Recover.
 */
#include "cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/identity.h"
#include "win32/path.h"

namespace dulvane {
namespace {

// Another reader of the file (an administrator's sqlite3, a backup) holds its lock briefly; a
// write waits that long for it instead of failing, which would throw the spool away at the next
// health check.
constexpr int kBusyTimeoutMs = 2000;

// Within one file AUTOINCREMENT does not hand out an id twice, so an id listed for deletion can't
// come to mean a later row. Ids start at 1, which lets MakeRoom use 0 for "no victim found".
constexpr char kCreateTable[] =
    "CREATE TABLE pelmo_event(id              INTEGER PRIMARY KEY AUTOINCREMENT,"
    "sid             VARCHAR(184),topic           VARCHAR(32) NOT NULL,"
    "content_format  VARCHAR(32) NOT NULL,data            BLOB,"
    "content_type    VARCHAR(32) NOT NULL,creation_time   INTEGER DEFAULT CURRENT_TIMESTAMP)";
// The parameter numbers are fixed positions, not a running count: 1 and 6 are unused, and both
// InsertRow and SpoolCommitter::Commit bind 2, 3, 4, 5 and 7. The id and creation_time are filled
// in by the table's definition.
constexpr char kInsert[] =
    "INSERT INTO pelmo_event (sid,topic,content_format,data,content_type) VALUES "
    "(?2,?3,?4,?5,?7)";
// Rows younger than ?9 seconds, oldest first. With 3600 bound, a row aged 3599 s is still picked
// and one aged 3600 s is left to kDelete. Creation times have a resolution of one second, so the
// id settles the order within a second.
constexpr char kSelectGroup[] =
    "SELECT id, sid, data, content_type FROM pelmo_event WHERE topic=?3 AND content_format=?4 "
    "AND strftime('%s','now')-strftime('%s',creation_time)<?9 ORDER BY creation_time,id";
constexpr char kGroups[] = "SELECT DISTINCT topic, content_format FROM pelmo_event";
constexpr char kCount[] = "SELECT count(*) FROM pelmo_event";
// The age test is in parentheses because DeleteEvents appends " OR id=..." to this text. It is the
// exact complement of the test in kSelectGroup; change both together, or rows are either kept
// unsent or deleted while still due.
constexpr char kDelete[] =
    "DELETE FROM pelmo_event WHERE (strftime('%s','now')-strftime('%s',creation_time)>=?9)";

// The text is fetched before its size, since sqlite3_column_bytes16 gives the length of the UTF-16
// form that the first call may have to convert to. The size is in bytes, hence the halving. NULL
// becomes an empty string.
std::u16string Column16(sqlite3_stmt* statement, int column) {
  const void* text = sqlite3_column_text16(statement, column);
  if (text == nullptr) return {};
  return std::u16string(static_cast<const char16_t*>(text),
                        static_cast<size_t>(sqlite3_column_bytes16(statement, column)) / 2);
}

// SQLite wants the length in bytes, so 5 characters are passed as 10. SQLITE_TRANSIENT makes it
// copy the text, so the caller's string may go away before the statement runs.
int Bind16(sqlite3_stmt* statement, int index, const std::u16string& text) {
  return sqlite3_bind_text16(statement, index, text.data(),
                             static_cast<int>(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
}

}  // namespace

// True for the three well-known service accounts (LocalSystem, LocalService, NetworkService) and
// for an account whose uid is an administrator's. A SID that maps to no uid counts as
// unprivileged.
bool IsPrivilegedSid(const std::string& sid) {
  if (sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20") return true;
  std::optional<uid_t> uid = win32::identity::UidForSidString(NorvString::Utf8ToWide(sid));
  return uid && win32::identity::IsAdministratorUid(*uid);
}

// Opens an existing file only: the create flag is missing on purpose here, so an absent file fails
// and goes to Recover like a damaged one. Preparing the group query doubles as a check of the
// schema, as it fails when the table or one of its columns is absent.
SpoolCache::SpoolCache(const std::u16string& path) : path_(path) {
  std::optional<std::filesystem::path> posix = win32::ToPosixPath(path);
  if (posix) posixPath_ = posix->string();
  // A path that has no POSIX form is given an error code of its own; Recover then returns at once
  // and the cache stays without a connection, which the other methods test for through db_.
  int rc = posixPath_.empty()
               ? SQLITE_CANTOPEN
               : sqlite3_open_v2(posixPath_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (rc == SQLITE_OK && PrepareConnection() && Prepare(selectGroup_, kSelectGroup)) return;
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Failed to open cache '%hs': %hs", u"Spooler::Cache::Open",
                     posixPath_.c_str(), db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  Recover();
}

SpoolCache::~SpoolCache() { Close(); }

// Leaves the object as if never opened, except for its paths, so Recover can open again from here.
// Calling it twice does no harm, since each handle is cleared after its release. The statements
// are finalized before the connection they belong to.
void SpoolCache::Close() {
  ForgetTotals();
  for (sqlite3_stmt** statement :
       {&insert_, &selectGroup_, &groups_, &count_, &dataVersion_, &noteIntake_}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  inBatch_ = false;  // an open transaction ends with the connection
  // The descriptor belongs to the old log file. Kept over a rebuild, it would make Sync flush a
  // deleted log and report success for rows in the new one.
  if (walFd_ >= 0) ::close(walFd_);
  walFd_ = -1;
}

// Prepares on first use and returns at once afterwards, so callers may call it before each use.
// The statement keeps its last state between uses, which is why callers reset it before they bind
// or step.
bool SpoolCache::Prepare(sqlite3_stmt*& statement, const char* text) {
  if (statement != nullptr) return true;
  if (db_ == nullptr) return false;
  if (sqlite3_prepare_v2(db_, text, -1, &statement, nullptr) == SQLITE_OK) return true;
  statement = nullptr;
  NorvTolmLog_PrintW(kLevelDebug, u"%s: %hs", u"Spooler::Cache::PrepareStatement", text);
  NorvTolmLog_PrintW(kLevelError, u"%s: Failed to prepare statement: %hs",
                     u"Spooler::Cache::PrepareStatement", sqlite3_errmsg(db_));
  return false;
}

// Gives -1 when the table can't be read, so a failure can be told from an empty table. The second
// reset ends the read; a statement left on its row would keep a read transaction open on the
// connection.
int64_t SpoolCache::CountRows() {
  if (!Prepare(count_, kCount)) return -1;
  sqlite3_reset(count_);
  int64_t count = -1;
  if (sqlite3_step(count_) == SQLITE_ROW) count = sqlite3_column_int64(count_, 0);
  sqlite3_reset(count_);
  return count;
}

// No connection and a failed count both answer "empty": a spool that can't be read has nothing to
// offer a sender.
bool SpoolCache::IsEmpty() { return db_ == nullptr || CountRows() <= 0; }

// SQLite changes this number when another connection commits to the file, but not for commits of
// this one. It therefore reveals rows added by SpoolCommitter, while this class's own changes must
// be followed through CountIn or ForgetTotals.
int64_t SpoolCache::DataVersion() {
  if (!Prepare(dataVersion_, "PRAGMA data_version")) return -1;
  sqlite3_reset(dataVersion_);
  int64_t version = -1;
  if (sqlite3_step(dataVersion_) == SQLITE_ROW) version = sqlite3_column_int64(dataVersion_, 0);
  sqlite3_reset(dataVersion_);
  return version;
}

// Tells whether the cached sums still describe the table, and drops them if another connection has
// committed since they were loaded. A version that can't be read (-1) counts as a change.
bool SpoolCache::TotalsCurrent() {
  if (!totalsKnown_) return false;
  int64_t version = DataVersion();
  if (version >= 0 && version == totalsVersion_) return true;
  ForgetTotals();
  return false;
}

bool SpoolCache::LoadTotals() {
  ForgetTotals();
  if (db_ == nullptr) return false;
  // Read before the rows are summed. A foreign commit that falls between the two steps then leaves
  // an old version beside the sums, and they are loaded once more; the other order would record
  // the new version for sums that lack its rows.
  int64_t version = DataVersion();
  if (version < 0) return false;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT sid, count(*), total(length(data)) FROM pelmo_event GROUP BY sid",
                         -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  all_ = {};
  bySid_.clear();
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    // total() gives a floating-point number and 0.0 where sum() would give NULL, so an account
    // whose rows hold no data still yields a usable figure.
    Held held{sqlite3_column_int64(statement, 1),
              static_cast<int64_t>(sqlite3_column_double(statement, 2))};
    all_.rows += held.rows;
    all_.bytes += held.bytes;
    // Rows without an account count in all of them only, as the per-account count never matched
    // them.
    if (const unsigned char* sid = sqlite3_column_text(statement, 0); sid != nullptr)
      bySid_[std::string(reinterpret_cast<const char*>(sid),
                         static_cast<size_t>(sqlite3_column_bytes(statement, 0)))] = held;
  }
  sqlite3_finalize(statement);
  // A walk ended by an error has summed only part of the table; the sums become valid only after
  // the last row was reached.
  if (rc != SQLITE_DONE) return false;
  totalsVersion_ = version;
  totalsKnown_ = true;
  return true;
}

// Carries one row of an account into or out of the sums, with sign 1 or -1. Taking out an
// account's only row of 300 bytes brings its entry to 0 rows and erases it, while all_ loses one
// row and 300 bytes. The reference held must not be used after the erase.
void SpoolCache::CountIn(const std::string& sid, int64_t bytes, int sign) {
  all_.rows += sign;
  all_.bytes += sign * bytes;
  Held& held = bySid_[sid];
  held.rows += sign;
  held.bytes += sign * bytes;
  if (held.rows <= 0) bySid_.erase(sid);
}

void SpoolCache::BeginBatch() {
  if (db_ == nullptr || inBatch_) return;
  // IMMEDIATE takes the write lock now rather than at the first insert, so a busy file shows here.
  // If it fails, inBatch_ stays false and the inserts that follow commit on their own.
  inBatch_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Commits the open batch, or does nothing when there is none. Rows already reported as inserted
// are lost when the commit fails; failedCommits_ is the trace a caller can find of that.
void SpoolCache::EndBatch() {
  if (!inBatch_) return;
  inBatch_ = false;
  if (db_ == nullptr) return;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to commit: %hs", u"Spooler::Cache::EndBatch",
                       sqlite3_errmsg(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    ++failedCommits_;
    ForgetTotals();  // the batch's rows are not there
  }
}

// Measures the table itself instead of using the cached sums. An empty table gives 0, a failure
// -1.
int64_t SpoolCache::CountBytes() {
  if (db_ == nullptr) return -1;
  sqlite3_stmt* statement = nullptr;
  int64_t bytes = -1;
  if (sqlite3_prepare_v2(db_, "SELECT total(length(data)) FROM pelmo_event", -1, &statement,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    bytes = static_cast<int64_t>(sqlite3_column_double(statement, 0));
  sqlite3_finalize(statement);
  return bytes;
}

// Hands out copies of the sums, loading them first if needed. When it returns false, neither
// output has been touched.
bool SpoolCache::Holdings(Held& all, std::unordered_map<std::string, Held>& bySid) {
  if (db_ == nullptr || !(TotalsCurrent() || LoadTotals())) return false;
  all = all_;
  bySid = bySid_;
  return true;
}

// Deletes oldest rows one at a time until one more row of the given size fits both limits. With a
// row limit of 3 and 3 rows held, 3 + 1 is too many, one row goes, and 2 + 1 fits. It returns
// false when no row of the permitted kind is left or a statement fails; rows dropped up to then
// are not put back by it.
bool SpoolCache::MakeRoom(const std::string& sid, bool measureAll, bool ofOthers, int64_t rowLimit,
                          int64_t byteLimit, int64_t bytes) {
  // The rows that count against the limits: the account's own, or all of them.
  const char* measure = measureAll
                            ? "SELECT count(*), total(length(data)) FROM pelmo_event"
                            : "SELECT count(*), total(length(data)) FROM pelmo_event WHERE sid=?1";
  // Whose rows go: the account's own oldest, or the oldest of an unprivileged account.
  const char* oldest = ofOthers ? "SELECT id, sid, length(data) FROM pelmo_event ORDER BY "
                                  "creation_time, id"
                                : "SELECT id, sid, length(data) FROM pelmo_event WHERE sid=?1 "
                                  "ORDER BY creation_time, id LIMIT 1";
  unsigned dropped = 0;
  bool fits = false;
  for (;;) {
    sqlite3_stmt* statement = nullptr;
    int64_t rows = 0, held = 0;
    // The cached sums spare a scan of the table for every dropped row. If they can't be loaded,
    // the same figures are read with a query, so the limits hold either way.
    if (TotalsCurrent() || LoadTotals()) {
      const Held* counted = &all_;
      if (!measureAll) {
        auto found = bySid_.find(sid);
        static const Held kNone;
        counted = found != bySid_.end() ? &found->second : &kNone;
      }
      rows = counted->rows;
      held = counted->bytes;
    } else {
      if (sqlite3_prepare_v2(db_, measure, -1, &statement, nullptr) != SQLITE_OK) break;
      if (!measureAll)
        sqlite3_bind_text(statement, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) {
        rows = sqlite3_column_int64(statement, 0);
        held = static_cast<int64_t>(sqlite3_column_double(statement, 1));
      }
      sqlite3_finalize(statement);
    }
    if (rows + 1 <= rowLimit && held + bytes <= byteLimit) {
      fits = true;
      break;
    }
    int64_t victim = 0, victimBytes = 0;
    bool victimHasSid = false;
    std::string victimSid;
    if (sqlite3_prepare_v2(db_, oldest, -1, &statement, nullptr) != SQLITE_OK) break;
    if (!ofOthers)
      sqlite3_bind_text(statement, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
    // For an account's own rows the query yields one row at most. For rows of others it has no
    // LIMIT, because the oldest rows may belong to privileged accounts and must be stepped over
    // until an unprivileged owner turns up.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 1);
      std::string owner = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      if (!ofOthers || !IsPrivilegedSid(owner)) {
        victim = sqlite3_column_int64(statement, 0);
        // A row without data reads as 0 bytes here, which agrees with total(length(data)) in the
        // sums.
        victimBytes = sqlite3_column_int64(statement, 2);
        victimHasSid = text != nullptr;
        victimSid = std::move(owner);
        break;
      }
    }
    sqlite3_finalize(statement);
    // Without this exit the loop would measure the same unchanged table again and again.
    if (victim == 0) break;  // nothing of that kind left to drop
    if (sqlite3_prepare_v2(db_, "DELETE FROM pelmo_event WHERE id=?1", -1, &statement, nullptr) !=
        SQLITE_OK)
      break;
    sqlite3_bind_int64(statement, 1, victim);
    int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
      ForgetTotals();
      break;
    }
    // The connection's own delete does not change the data version, so TotalsCurrent would go on
    // accepting the old sums; they must be corrected by hand. A row without a sid was counted in
    // all_ only and is taken out of all_ only.
    if (totalsKnown_) {
      if (victimHasSid) {
        CountIn(victimSid, victimBytes, -1);
      } else {
        --all_.rows;
        all_.bytes -= victimBytes;
      }
    }
    ++dropped;
  }
  if (dropped != 0)
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Spool limit reached: %u oldest events of %hs dropped",
                       u"Spooler::Cache::InsertEvent", dropped,
                       ofOthers ? "unprivileged accounts" : sid.c_str());
  return fits;
}

// Stores one event and, if an intake row is set, notes that row's id in the same transaction.
// After a crash either both are there or neither is, so IntakeRows tells which intake messages
// have already reached the spool.
bool SpoolCache::InsertEvent(const std::u16string& topic, const std::u16string& contentFormat,
                             const Payload& payload, const std::string& sid) {
  if (db_ == nullptr) return false;
  // The row and the note of its intake row in one commit.
  bool own = !inBatch_ && intakeRow_ != 0 &&
             sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  bool inserted = InsertRow(topic, contentFormat, payload, sid);
  if (inserted && intakeRow_ != 0) {
    // OR IGNORE lets an id that is already noted pass without an error.
    if (Prepare(noteIntake_, "INSERT OR IGNORE INTO intake_done(id) VALUES(?1)")) {
      sqlite3_reset(noteIntake_);
      sqlite3_bind_int64(noteIntake_, 1, intakeRow_);
      sqlite3_step(noteIntake_);
      sqlite3_reset(noteIntake_);
    }
    intakeRowSpooled_ = true;
  }
  // Runs after a refused insert too, since the transaction has to end and may hold the deletes
  // made by MakeRoom.
  if (own && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to commit: %hs", u"Spooler::Cache::InsertEvent",
                       sqlite3_errmsg(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    ForgetTotals();
    intakeRowSpooled_ = false;
    ++failedCommits_;
    return false;
  }
  return inserted;
}

// Makes room, writes the row and keeps the sums in step. It opens no transaction, so it joins the
// one of its caller if there is one.
bool SpoolCache::InsertRow(const std::u16string& topic, const std::u16string& contentFormat,
                           const Payload& payload, const std::string& sid) {
  const int64_t bytes = static_cast<int64_t>(payload.Size());
  const bool privileged = IsPrivilegedSid(sid);
  // An unprivileged account makes room within its share from its own oldest rows; then the
  // whole spool must have room: an unprivileged account's own oldest rows make it, a privileged
  // account's row takes the place of the oldest unprivileged one. Only when that is not enough
  // is the event refused.
  bool room = bytes <= kMaxBytes;
  // A payload above kMaxBytes skips both calls of MakeRoom: it could not fit even into an empty
  // spool, and trying would first drop every row that may be dropped.
  if (room && !privileged)
    room = MakeRoom(sid, false, false, std::min<int64_t>(kAccountRows, maxRows_), kAccountBytes,
                    bytes);
  if (room) room = MakeRoom(sid, true, privileged, maxRows_, kMaxBytes, bytes);
  if (!room) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Max cache size (%u) reached, event dropped",
                       u"Spooler::Cache::InsertEvent", static_cast<unsigned>(maxRows_));
    return false;
  }
  if (!Prepare(insert_, kInsert)) return false;
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  // A zero-length payload is an empty blob, not NULL (which would be deleted unsent).
  static const char kEmpty = 0;
  const void* data = payload.Size() == 0 ? &kEmpty : payload.Data();
  if (sqlite3_bind_text(insert_, 2, sid.data(), static_cast<int>(sid.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      Bind16(insert_, 3, topic) != SQLITE_OK || Bind16(insert_, 4, contentFormat) != SQLITE_OK ||
      sqlite3_bind_blob64(insert_, 5, data, payload.Size(), SQLITE_TRANSIENT) != SQLITE_OK ||
      Bind16(insert_, 7, payload.ContentType()) != SQLITE_OK)
    return false;
  int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  if (rc == SQLITE_DONE) {
    if (totalsKnown_) CountIn(sid, bytes, 1);
    return true;
  }
  // After a failed step the sums are loaded anew rather than trusted.
  ForgetTotals();
  NorvTolmLog_PrintW(kLevelError, u"%s: Failed to insert event: %hs",
                     u"Spooler::Cache::InsertEvent", sqlite3_errmsg(db_));
  return false;
}

// Walks one group from oldest to newest and offers each row to the sender. Returns true only if
// the walk reached the end; a row that was neither sent nor rejected stops it and stays in the
// spool with the rows behind it, which keeps their order for the next run. Without a connection
// there is nothing to send, which counts as complete.
bool SpoolCache::SendTopicEvents(SpoolSender& sender, const std::u16string& topic,
                                 const std::u16string& contentFormat) {
  if (db_ == nullptr) return true;
  if (!Prepare(selectGroup_, kSelectGroup)) return false;
  sqlite3_reset(selectGroup_);
  bool complete = false;
  std::vector<int64_t> listed;
  bool deletedDuringWalk = false;
  unsigned sent = 0;
  bool resumeBatch = false;
  if (Bind16(selectGroup_, 3, topic) == SQLITE_OK &&
      Bind16(selectGroup_, 4, contentFormat) == SQLITE_OK &&
      sqlite3_bind_int64(selectGroup_, 9, maxAge_) == SQLITE_OK) {
    for (;;) {
      int rc = sqlite3_step(selectGroup_);
      if (rc == SQLITE_DONE) {
        complete = true;
        break;
      }
      if (rc != SQLITE_ROW) break;
      int64_t id = sqlite3_column_int64(selectGroup_, 0);
      // The types are asked for before the values are read, because reading a column may convert
      // it and leave its type undefined. A row lacking one of the three can't be sent and is
      // listed for deletion instead, so it does not come back in every run.
      if (sqlite3_column_type(selectGroup_, 1) == SQLITE_NULL ||
          sqlite3_column_type(selectGroup_, 2) == SQLITE_NULL ||
          sqlite3_column_type(selectGroup_, 3) == SQLITE_NULL) {
        listed.push_back(id);
        continue;
      }
      // A row goes to the back end: the deletes of the rows it takes must not wait for the rest
      // of the batch (a kill before its commit would send them all again).
      if (inBatch_) {
        EndBatch();
        resumeBatch = true;
      }
      std::string sid(reinterpret_cast<const char*>(sqlite3_column_text(selectGroup_, 1)),
                      static_cast<size_t>(sqlite3_column_bytes(selectGroup_, 1)));
      // This pointer belongs to the statement and is valid only until its next step or reset, so
      // the payload has to be used up within this turn of the loop.
      const void* data = sqlite3_column_blob(selectGroup_, 2);
      size_t size = static_cast<size_t>(sqlite3_column_bytes(selectGroup_, 2));
      BytesPayload payload(data, size, Column16(selectGroup_, 3));
      int result = sender.SendAgain(payload, sid);
      if (result == kSendSent) {
        ++sent;
        listed.push_back(id);
      } else if (result == kSendRejected) {
        listed.push_back(id);
      } else {
        break;
      }
      // A full batch goes at once: a walk cut short (a kill, a power loss) sends again only the
      // rows listed since, not every row it went through.
      if (listed.size() == kIdsPerDelete) {
        DeleteEvents(listed);
        listed.clear();
        deletedDuringWalk = true;
      }
    }
  }
  // Ends the read before the last deletes, and before BeginBatch may start a new transaction.
  sqlite3_reset(selectGroup_);
  // The ids still listed; a delete without ids when none is listed and none went during the
  // walk, which still removes the expired rows.
  if (listed.empty() && !deletedDuringWalk) DeleteEvents(listed);
  // Rows listed for a NULL column skip the size check in the walk, so more than one batch may be
  // left here. With kIdsPerDelete at 100, 250 ids would go as 100, 100 and 50. The slices keep the
  // OR chain of DeleteEvents short, as SQLite limits the depth of an expression.
  for (size_t done = 0; done < listed.size(); done += kIdsPerDelete) {
    size_t count = std::min(kIdsPerDelete, listed.size() - done);
    DeleteEvents(std::vector<int64_t>(listed.begin() + static_cast<std::ptrdiff_t>(done),
                                      listed.begin() + static_cast<std::ptrdiff_t>(done + count)));
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: %u events were sent", u"Spooler::Cache::SendTopicEvents",
                     sent);
  if (resumeBatch) BeginBatch();
  return complete;
}

// Looks for a row with the same topic, format, account and bytes. The content type is not
// compared, and expired rows that are still in the table count as well. A failure answers false,
// the same as "not held".
bool SpoolCache::HoldsEvent(const std::u16string& topic, const std::u16string& contentFormat,
                            const Payload& payload, const std::string& sid) {
  if (db_ == nullptr) return false;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT 1 FROM pelmo_event WHERE topic=?1 AND content_format=?2 AND "
                         "sid=?3 AND data=?4 LIMIT 1",
                         -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return false;
  }
  static const char kEmpty = 0;
  bool held = Bind16(statement, 1, topic) == SQLITE_OK &&
              Bind16(statement, 2, contentFormat) == SQLITE_OK &&
              sqlite3_bind_text(statement, 3, sid.data(), static_cast<int>(sid.size()),
                                SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_bind_blob64(statement, 4, payload.Size() == 0 ? &kEmpty : payload.Data(),
                                  payload.Size(), SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return held;
}

// Removes the listed rows together with every expired one; for ids 7 and 9 the text ends in " OR
// id=7 OR id=9". An empty list is allowed and removes the expired rows alone.
bool SpoolCache::DeleteEvents(const std::vector<int64_t>& ids) {
  if (db_ == nullptr) return false;
  // Sent and expired rows go: counted anew at the next insert.
  ForgetTotals();
  std::string text = kDelete;
  for (int64_t id : ids) text += " OR id=" + std::to_string(id);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: %hs", u"Spooler::Cache::DeleteEvents", text.c_str());
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to prepare statement: %hs",
                       u"Spooler::Cache::DeleteEvents", sqlite3_errmsg(db_));
    sqlite3_finalize(statement);
    return false;
  }
  bool done = sqlite3_bind_int64(statement, 9, maxAge_) == SQLITE_OK &&
              sqlite3_step(statement) == SQLITE_DONE;
  if (!done) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to delete events: %ls",
                       u"Spooler::Cache::DeleteEvents",
                       NorvString::Utf8ToWide(sqlite3_errmsg(db_)).c_str());
    // A delete that fails would leave sent rows to be sent again, so the next CheckHealth replaces
    // the file. A failed prepare returns earlier and does not ask for that.
    needsRecovery_ = true;
  }
  sqlite3_finalize(statement);
  return done;
}

// Lists each pair of topic and format once, whatever the age of its rows, so a group may turn out
// to have nothing left to send. False means the list may be cut short.
bool SpoolCache::ListGroups(std::vector<std::pair<std::u16string, std::u16string>>& groups) {
  groups.clear();
  if (db_ == nullptr) return true;
  if (!Prepare(groups_, kGroups)) return false;
  sqlite3_reset(groups_);
  int rc;
  while ((rc = sqlite3_step(groups_)) == SQLITE_ROW)
    groups.emplace_back(Column16(groups_, 0), Column16(groups_, 1));
  sqlite3_reset(groups_);
  return rc == SQLITE_DONE;
}

// Costs one test of a flag unless a delete has failed. Then it rebuilds the file, which loses the
// rows still in it; they are counted beforehand for the log.
bool SpoolCache::CheckHealth() {
  if (!needsRecovery_) return true;
  int64_t count = CountRows();
  if (count > 0)
    NorvTolmLog_PrintW(kLevelWarning,
                       u"%s: Event cache has to be recovered, some %d events might "
                       u"be lost",
                       u"Spooler::Cache::CheckHealth", static_cast<int>(count));
  needsRecovery_ = false;
  return Recover();
}

// Run for opened and newly created files alike, so intake_done also appears in a file that was
// made without it. In WAL mode, NORMAL leaves commits unsynced: a power loss may take the latest
// ones but does not damage the file.
bool SpoolCache::PrepareConnection() {
  // A commit is one write of the log, without a sync: the intake journal holds its messages until
  // Sync. A file of an older installation is moved to the log the first time it is opened.
  return sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS intake_done(id INTEGER PRIMARY KEY)",
                      nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Brings the commits made so far onto the disk by syncing the log file directly. The descriptor
// stays open for later calls until Close drops it.
bool SpoolCache::Sync() {
  if (db_ == nullptr) return false;
  // What was checkpointed into the file is on the disk already (a checkpoint syncs); the rest is
  // in the log.
  if (walFd_ < 0) {
    walFd_ = ::open((posixPath_ + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // No log file means no commit is waiting in one, so there is nothing to sync. Any other error
    // is a failure.
    if (walFd_ < 0) return errno == ENOENT;
  }
  if (::fdatasync(walFd_) == 0) return true;
  NorvTolmLog_PrintW(kLevelError, u"%s: Failed to sync the cache: %hs", u"Spooler::Cache::Sync",
                     std::strerror(errno));
  return false;
}

// The noted intake ids in ascending order. An empty result may also mean that they could not be
// read.
std::vector<int64_t> SpoolCache::IntakeRows() {
  std::vector<int64_t> ids;
  sqlite3_stmt* statement = nullptr;
  if (db_ != nullptr && sqlite3_prepare_v2(db_, "SELECT id FROM intake_done ORDER BY id", -1,
                                           &statement, nullptr) == SQLITE_OK)
    while (sqlite3_step(statement) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
  sqlite3_finalize(statement);
  return ids;
}

// Drops the notes up to and including upTo, so 5 removes ids 1 to 5 and keeps 6. The value 0
// stands for all notes.
void SpoolCache::ForgetIntakeRows(int64_t upTo) {
  sqlite3_stmt* statement = nullptr;
  if (db_ != nullptr && sqlite3_prepare_v2(db_, "DELETE FROM intake_done WHERE ?1 = 0 OR id <= ?1",
                                           -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(statement, 1, upTo);
    sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
}

// Throws the file away with its events and intake notes and creates an empty one. On every failure
// after the unlink the connection is closed again, so db_ is null rather than pointing to a
// half-made spool. The statements are prepared later, on their first use.
bool SpoolCache::Recover() {
  // Must come first: a connection left open would go on writing to the unlinked file.
  Close();
  if (posixPath_.empty()) return false;
  if (::unlink(posixPath_.c_str()) != 0 && errno != ENOENT)
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to delete cache file '%ls', error: %lu",
                       u"Spooler::Cache::Recover", path_.c_str(),
                       static_cast<unsigned long>(errno));
  // A journal or log left beside the old file belongs to it, not to the new one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((posixPath_ + suffix).c_str());
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Creating of cache: %hs", u"Spooler::Cache::Recover",
                     posixPath_.c_str());
  if (sqlite3_open_v2(posixPath_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to create database '%hs': %hs",
                       u"Spooler::Cache::Recover", posixPath_.c_str(),
                       db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (!PrepareConnection()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to create database '%hs': %hs",
                       u"Spooler::Cache::Recover", posixPath_.c_str(), sqlite3_errmsg(db_));
    Close();
    return false;
  }
  sqlite3_stmt* create = nullptr;
  int rc = sqlite3_prepare_v2(db_, kCreateTable, -1, &create, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(create);
  sqlite3_finalize(create);
  // A successful CREATE TABLE ends in SQLITE_DONE. If the old file could not be deleted and still
  // has the table, the prepare already fails and the cache is closed.
  if (rc != SQLITE_DONE) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to create event table: %hs",
                       u"Spooler::Cache::Recover", sqlite3_errmsg(db_));
    Close();
    return false;
  }
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Cache successfully created", u"Spooler::Cache::Recover");
  return true;
}

// ---- Rows committed from the channel's threads ---------------------------------------------

SpoolCommitter::~SpoolCommitter() { Close(); }

// dbLock_ guards the connection, its statement, the path and the file identity; queueLock_ guards
// the queue of appends. Methods ending in Locked expect dbLock_ to be held.
bool SpoolCommitter::Open(const std::string& path) {
  std::lock_guard<std::mutex> guard(dbLock_);
  CloseLocked();
  path_ = path;
  return OpenLocked();
}

bool SpoolCommitter::IsOpen() {
  std::lock_guard<std::mutex> guard(dbLock_);
  return db_ != nullptr;
}

void SpoolCommitter::Close() {
  std::lock_guard<std::mutex> guard(dbLock_);
  CloseLocked();
}

// Keeps path_, so that the next Commit can open the file again.
void SpoolCommitter::CloseLocked() {
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SpoolCommitter::OpenLocked() {
  if (path_.empty()) return false;
  // The file's identity is read before the connection opens the file: a file made anew after
  // that is told by SameFile (at worst once too often, which opens the connection again).
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The file the worker made: never created here, never through a link.
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    // sqlite3_open_v2 may hand back a connection even when it fails, and that one has to be closed
    // too.
    CloseLocked();
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Each commit is on the disk when it returns: the sender is answered after it.
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Failed to open cache '%hs': %hs",
                       u"Spooler::Cache::Committer", path_.c_str(), sqlite3_errmsg(db_));
    CloseLocked();
    return false;
  }
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Compares the file now at the path with the one that was opened. Recover unlinks and creates, so
// the path stays the same while the inode tells the files apart. A missing file counts as a
// different one.
bool SpoolCommitter::SameFile() {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
         static_cast<uint64_t>(st.st_ino) == inode_;
}

// Blocks until the row's fate is known. The first thread to find no commit running takes the whole
// queue and commits it for everyone. If A commits alone while B, C and D arrive, A then wakes B,
// which writes all three: four appends, two commits. The queue holds pointers into the callers'
// stacks, which stay valid because no caller returns before its entry is done.
SpoolCommitter::Result SpoolCommitter::Append(const std::u16string& topic,
                                              const std::u16string& contentFormat,
                                              const std::string& data, const std::string& sid) {
  Pending mine{&topic, &contentFormat, &data, &sid};
  std::unique_lock<std::mutex> lock(queueLock_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (committing_) {
      // After waking, both conditions are tested again: the entry may be done, or a newly arrived
      // thread may have taken the lead and this entry with it.
      mine.answered.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<Pending*> batch;
    batch.swap(waiting_);
    // The queue is free during the disk write, which is what lets further appends gather for the
    // next commit.
    lock.unlock();
    Result result = Commit(batch);
    lock.lock();
    ++commits_;
    for (Pending* pending : batch) {
      pending->result = result;
      pending->done = true;
      // Notified while queueLock_ is held: the waiter can't return and destroy its condition
      // variable before the call is over.
      if (pending != &mine) pending->answered.notify_one();
    }
    committing_ = false;
    // On two busy cores a wake-up of every waiting append costs more than the commit's own work.
    if (!waiting_.empty()) waiting_.front()->answered.notify_one();
  }
  return mine.result;
}

// Writes a batch in one transaction, so its rows share one result: a single row that fails rolls
// back the others. kNotWritten means the rows are not in the current spool file, while kFailed is
// kept for a COMMIT that itself reported an error.
SpoolCommitter::Result SpoolCommitter::Commit(const std::vector<Pending*>& batch) {
  std::lock_guard<std::mutex> guard(dbLock_);
  // A file made anew after a failure: opened again for the next rows.
  if (db_ == nullptr && !OpenLocked()) return Result::kNotWritten;
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Result::kNotWritten;
  static const char kEmpty = 0;
  const std::u16string contentType = StringPayload({}).ContentType();
  for (Pending* pending : batch) {
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    // The row as the worker's insert makes it of a telemetry payload (a narrow JSON text).
    const std::string& sid = *pending->sid;
    const std::string& data = *pending->data;
    // SQLITE_STATIC avoids copying the account and the data; the strings belong to callers that
    // are still blocked in Append.
    bool bound = sqlite3_bind_text(insert_, 2, sid.data(), static_cast<int>(sid.size()),
                                   SQLITE_STATIC) == SQLITE_OK &&
                 Bind16(insert_, 3, *pending->topic) == SQLITE_OK &&
                 Bind16(insert_, 4, *pending->contentFormat) == SQLITE_OK &&
                 sqlite3_bind_blob64(insert_, 5, data.empty() ? &kEmpty : data.data(), data.size(),
                                     SQLITE_STATIC) == SQLITE_OK &&
                 Bind16(insert_, 7, contentType) == SQLITE_OK;
    if (!bound || sqlite3_step(insert_) != SQLITE_DONE) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to insert event: %hs",
                         u"Spooler::Cache::Committer", sqlite3_errmsg(db_));
      sqlite3_reset(insert_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return Result::kNotWritten;
    }
  }
  sqlite3_reset(insert_);
  // Clears the pointers to the callers' strings, which may be gone as soon as Append has answered.
  sqlite3_clear_bindings(insert_);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to commit: %hs", u"Spooler::Cache::Committer",
                       sqlite3_errmsg(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return Result::kFailed;
  }
  // Checked after the commit, because the file may be replaced at any moment before it. A commit
  // into an unlinked file succeeds without an error, and only this comparison shows that its rows
  // are lost.
  if (SameFile()) return Result::kCommitted;
  // The worker made the file anew meanwhile: the rows went to the old one, which is gone.
  NorvTolmLog_PrintW(kLevelInfo, u"%s: The cache was made anew, its connection is opened again",
                     u"Spooler::Cache::Committer");
  CloseLocked();
  return Result::kNotWritten;
}

// Counts the batches handled, including those that failed, not the rows.
uint64_t SpoolCommitter::CommitsForTesting() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return commits_;
}

}  // namespace dulvane
