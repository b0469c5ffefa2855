// Event providers and the per-account logs they write. A process keeps one open log per machine
// root and account; writers of one account (in any process) serialise on SQLite's locks on the
// live log, `<SID>.live` with its journal files, which only that account may open (WAL mode: a
// writer killed mid-write leaves its last commit, never a torn record). A helper thread of each
// writing process publishes a copy, `<SID>.db`, readable by all and replaced whole by a rename,
// at most every kPublishInterval after a write; other accounts read it without any lock. A write
// itself touches only the live log: nothing another account holds can make it wait or fail, and
// its cost does not grow with the log (the copy is made off the write path).
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "eventlog_internal.h"
#include "sqlite_wal.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/owners.h"
#include "win32/utf.h"

namespace win32::eventlog {
namespace {

constexpr size_t kMaxRegistrations = 2048;
constexpr int kBusyTimeoutMs = 1000;
constexpr int64_t kRecordOverheadBytes = 64;
// How often a writing process publishes the readers' copy at most: other accounts see a write
// this long after it (plus the time to copy the log).
constexpr auto kPublishInterval = std::chrono::milliseconds(100);
// What one reader takes of one log at most: a log is another account's file, whatever its size
// (a writer of this stand-in keeps it within kLogMaxBytes).
constexpr int kMaxRecordsPerLog = 200000;
constexpr int64_t kMaxReadBytesPerLog = 4 * kLogMaxBytes;

struct Registrations {
  std::mutex mutex;  // guards next and providers
  REGHANDLE next = 1;
  std::map<REGHANDLE, GUID> providers;
};

Registrations& GetRegistrations() {
  static auto* registrations = new Registrations;  // never destroyed: writers may run at exit
  return *registrations;
}

std::optional<GUID> ProviderOf(REGHANDLE handle) {
  auto& r = GetRegistrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.providers.find(handle);
  if (it == r.providers.end()) return std::nullopt;
  return it->second;
}

int64_t Now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

void Note(const std::string& text) { std::fprintf(stderr, "eventlog: %s\n", text.c_str()); }

// The published copy, and the live log that only its account opens.
std::string LogName(uid_t uid) { return Utf16ToUtf8(identity::SidStringForUid(uid)) + ".db"; }
std::string LiveName(const std::string& logName) {
  return logName.substr(0, logName.size() - 3) + ".live";
}

// fstatat of `name` in `folder` that looks again when it met a file the name no longer holds: each
// write publishes its copy by renaming a new file over the old one, and a look that finds the
// name just before the rename can report the old file with no link left. Only a file that still
// has no link after several looks is reported as it is.
int StatName(int folder, const std::string& name, struct stat* st) {
  constexpr int kReplacedLooks = 50;
  int rc = -1;
  for (int look = 0; look < kReplacedLooks; ++look) {
    rc = ::fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0 || st->st_nlink != 0) break;
  }
  return rc;
}

// Makes sure `name` in the log folder is the caller's own regular file (made when missing), so
// that what SQLite opens by name is what was checked: the folder's sticky bit keeps others from
// replacing it afterwards. A name another account holds is removed by root and refused otherwise.
DWORD EnsureOwnFile(int folder, const std::string& name, const std::string& shown) {
  const uid_t me = ::geteuid();
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd =
        ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
      return ERROR_SUCCESS;
    }
    if (errno != EEXIST) return ERROR_ACCESS_DENIED;
    struct stat st {};
    if (StatName(folder, name, &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me && st.st_nlink == 1) {
      if ((st.st_mode & 0077) != 0) ::fchmodat(folder, name.c_str(), 0600, 0);
      return ERROR_SUCCESS;
    }
    if (me != 0) {
      Note(shown + ": not this account's own file (owner uid " + std::to_string(st.st_uid) +
           "); refused");
      return ERROR_ACCESS_DENIED;
    }
    Note(shown + ": owned by uid " + std::to_string(st.st_uid) + " or not a plain file; removed");
    ::unlinkat(folder, name.c_str(), 0);
  }
  return ERROR_ACCESS_DENIED;
}

class LogStatement {
 public:
  LogStatement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~LogStatement() { sqlite3_finalize(stmt_); }
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  bool ok() const { return stmt_ != nullptr; }
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  void Int(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void Text(int index, const std::string& value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void Blob(int index, const std::string& value) {
    sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Replaces the published copy `name` in the folder with the log as db sees it now (within the
// writer's transaction, so that copies are published in the order of the writes), owned by
// `owner`. The copy is a database of its own without a journal: readers open it immutable.
bool Publish(sqlite3* db, int folder, const std::string& name, uid_t owner) {
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  if (bytes == nullptr) return false;
  // File format bytes 18 and 19: 1 is the rollback journal, which an immutable open needs.
  if (size >= 20) bytes[18] = bytes[19] = 1;
  std::string temporary = "." + name + "." + std::to_string(::getpid()) + "." +
                          std::to_string(::syscall(SYS_gettid)) + ".tmp";
  ::unlinkat(folder, temporary.c_str(), 0);  // a copy this thread left unfinished
  int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
  bool ok = fd >= 0;
  for (sqlite3_int64 done = 0; ok && done < size;) {
    ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += n;
  }
  sqlite3_free(bytes);
  if (ok) ok = ::fchmod(fd, 0644) == 0 && (owner == ::geteuid() || ::fchown(fd, owner, -1) == 0);
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!ok && fd >= 0) ::unlinkat(folder, temporary.c_str(), 0);
  return ok;
}

// Holds the publishers' lock of one account's log: a BSD lock on the live log, which only that
// account (and root) can open, so that copies replace each other in the order of their snapshots
// across processes. SQLite's own locks are POSIX locks, which this lock does not touch.
void LockPublishers(int liveFd) {
  while (::flock(liveFd, LOCK_EX) != 0 && errno == EINTR) {
  }
}
void UnlockPublishers(int liveFd) { ::flock(liveFd, LOCK_UN); }

// The same lock for root on another account's log, which that account could hold for ever: root
// waits for it within the busy time-out and goes on without it after (the copy is that account's
// own file, so the order of its copies is that account's concern).
bool TryLockPublishers(int liveFd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    if (::flock(liveFd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling another's lock
  }
}

// A live log of the earlier layout, where the copy's name was the live log's: it becomes the
// live log, journal files first, so that no record is lost.
void AdoptEarlierLog(int folder, const std::string& name) {
  const std::string live = LiveName(name);
  struct stat st {};
  if (::fstatat(folder, live.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  auto own = [&](const std::string& file) {
    struct stat s {};
    return StatName(folder, file, &s) == 0 && S_ISREG(s.st_mode) && s.st_uid == ::geteuid() &&
           s.st_nlink == 1;
  };
  // Only a log in WAL mode is the earlier live log (a copy is in rollback mode).
  if (!own(name) || !own(name + "-wal")) return;
  for (const char* suffix : {"-wal", "-shm"})
    if (own(name + suffix))
      ::renameat(folder, (name + suffix).c_str(), folder, (live + suffix).c_str());
  ::renameat(folder, name.c_str(), folder, live.c_str());
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS records("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, provider TEXT NOT NULL,"
    " provider_name TEXT NOT NULL, id INTEGER, version INTEGER, channel INTEGER, level INTEGER,"
    " opcode INTEGER, task INTEGER, keyword INTEGER, pid INTEGER, tid INTEGER, fields BLOB,"
    " size INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_time ON records(time);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER);"
    "INSERT OR IGNORE INTO meta VALUES('bytes', 0);";

// One account's log, open for writing.
class WriterLog {
 public:
  ~WriterLog() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    if (snapshot_ != nullptr) sqlite3_close_v2(snapshot_);
    // Closed after SQLite's connections: closing any descriptor of the file drops this process's
    // POSIX locks on it.
    if (liveFd_ >= 0) ::close(liveFd_);
    if (folder_ >= 0) ::close(folder_);
  }

  DWORD Open() {
    int folder = machine::OpenOwnedFolder("eventlog", 01777);
    if (folder < 0) return ERROR_PATH_NOT_FOUND;
    UniqueFd folderFd(folder);
    name_ = LogName(::geteuid());
    AdoptEarlierLog(folder, name_);
    const std::string live = LiveName(name_);
    auto base = machine::Root() / "eventlog";
    for (const char* suffix : {"", "-wal", "-shm"}) {
      DWORD rc = EnsureOwnFile(folder, live + suffix, (base / (live + suffix)).string());
      if (rc != ERROR_SUCCESS) return rc;
    }
    std::string path = (base / live).string();
    liveFd_ = ::openat(folder, live.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (liveFd_ < 0) return ERROR_OPEN_FAILED;
    // The journal files stay when the last connection closes, so that the names this writer
    // checked are never free for another account to take.
    int persist = 1;
    for (sqlite3** db : {&db_, &snapshot_}) {
      if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                          nullptr) != SQLITE_OK)
        return ERROR_OPEN_FAILED;
      sqlite3_busy_timeout(*db, kBusyTimeoutMs);
      sqlite3_file_control(*db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    if (!win32::detail::UseWriteAheadLog(db_, kBusyTimeoutMs) ||
        !Exec(db_, "PRAGMA synchronous=NORMAL") || !Exec(db_, kSchema))
      return ERROR_OPEN_FAILED;
    folder_ = folderFd.Release();
    // The copy of what an earlier writer left (one killed before its helper published, say), for
    // readers that come before this process's first publication.
    std::lock_guard<std::mutex> publishing(publishMutex_);
    PublishLocked();
    return ERROR_SUCCESS;
  }

  // Publishes the copy now if a write of this process is not yet in it, after any copy the
  // helper is making (at exit).
  void Flush() {
    std::lock_guard<std::mutex> publishing(publishMutex_);
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (!dirty_ || publisherPid_ != ::getpid()) return;
      dirty_ = false;
    }
    PublishLocked();
  }

  DWORD Append(const Record& record, const std::string& fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Exec(db_, "BEGIN IMMEDIATE")) return ERROR_BUSY;
    int64_t size = static_cast<int64_t>(fields.size()) + kRecordOverheadBytes;
    bool ok = Insert(record, fields, size) && Trim(size);
    return Finish(ok);
  }

  DWORD Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Exec(db_, "BEGIN IMMEDIATE")) return ERROR_BUSY;
    return Finish(Exec(db_, "DELETE FROM records; UPDATE meta SET value = 0 WHERE key = 'bytes'"));
  }

 private:
  bool Insert(const Record& r, const std::string& fields, int64_t size) {
    LogStatement insert(db_,
                        "INSERT INTO records(time, provider, provider_name, id, version, channel,"
                        " level, opcode, task, keyword, pid, tid, fields, size)"
                        " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!insert.ok()) return false;
    const EVENT_DESCRIPTOR& d = r.descriptor;
    insert.Int(1, r.time);
    insert.Text(2, Utf16ToUtf8(GuidToText(r.provider)));
    insert.Text(3, Utf16ToUtf8(r.providerName));
    insert.Int(4, d.Id);
    insert.Int(5, d.Version);
    insert.Int(6, d.Channel);
    insert.Int(7, d.Level);
    insert.Int(8, d.Opcode);
    insert.Int(9, d.Task);
    insert.Int(10, static_cast<int64_t>(d.Keyword));
    insert.Int(11, r.processId);
    insert.Int(12, r.threadId);
    insert.Blob(13, fields);
    insert.Int(14, size);
    if (insert.Step() != SQLITE_DONE) return false;
    LogStatement add(db_, "UPDATE meta SET value = value + ? WHERE key = 'bytes'");
    add.Int(1, size);
    return add.Step() == SQLITE_DONE;
  }

  // Drops the oldest records until the log is within its bound again.
  bool Trim(int64_t /*added*/) {
    LogStatement total(db_, "SELECT value FROM meta WHERE key = 'bytes'");
    if (total.Step() != SQLITE_ROW) return false;
    int64_t bytes = sqlite3_column_int64(total.get(), 0);
    if (bytes <= kLogMaxBytes) return true;
    LogStatement oldest(db_, "SELECT seq, size FROM records ORDER BY seq");
    int64_t last = -1;
    while (bytes > kLogMaxBytes && oldest.Step() == SQLITE_ROW) {
      last = sqlite3_column_int64(oldest.get(), 0);
      bytes -= sqlite3_column_int64(oldest.get(), 1);
    }
    sqlite3_reset(oldest.get());
    LogStatement drop(db_, "DELETE FROM records WHERE seq <= ?");
    drop.Int(1, last);
    LogStatement store(db_, "UPDATE meta SET value = ? WHERE key = 'bytes'");
    store.Int(1, bytes);
    return drop.Step() == SQLITE_DONE && store.Step() == SQLITE_DONE;
  }

  // Commits the transaction and has the helper publish it. Publishing is never part of a
  // write: a copy that cannot be published fails no write, and readers of other accounts see
  // the log as of the last copy until the helper's next try.
  DWORD Finish(bool ok) {
    if (!ok || !Exec(db_, "COMMIT")) {
      Exec(db_, "ROLLBACK");
      return ERROR_WRITE_FAULT;
    }
    MarkChanged();
    return ERROR_SUCCESS;
  }

  // Wakes this process's publishing helper, started at the first write of the process (a
  // process forked after a write starts its own).
  void MarkChanged() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    dirty_ = true;
    if (publisherPid_ != ::getpid()) {
      publisherPid_ = ::getpid();
      // Logs are never destroyed, so the helper may outlive every caller.
      std::thread([this] { PublishLoop(); }).detach();
    }
    changed_.notify_one();
  }

  // The helper: after a change, waits out the rest of the interval since its last copy, then
  // publishes what the log holds by then (every change made before the flag is cleared).
  void PublishLoop() {
    std::unique_lock<std::mutex> lock(stateMutex_);
    for (;;) {
      changed_.wait(lock, [this] { return dirty_; });
      const auto due = lastPublished_ + kPublishInterval;
      while (std::chrono::steady_clock::now() < due) changed_.wait_until(lock, due);
      lock.unlock();
      {
        // The flag is taken under the publishing lock, so that a flush at exit either finds
        // this copy done or makes it itself.
        std::lock_guard<std::mutex> publishing(publishMutex_);
        bool pending = false;
        {
          std::lock_guard<std::mutex> state(stateMutex_);
          pending = dirty_;
          dirty_ = false;
        }
        if (pending) PublishLocked();
      }
      lock.lock();
    }
  }

  // Replaces the readers' copy with a snapshot of the live log, taken under the publishers'
  // lock so that no process puts an older copy over a newer one. Writers do not wait for it: the
  // snapshot is a read transaction of the write-ahead log. A copy that cannot be made is tried
  // again after the interval; a line on stderr says when publishing starts and stops failing.
  // The caller holds publishMutex_.
  void PublishLocked() {
    LockPublishers(liveFd_);
    bool ok = Exec(snapshot_, "BEGIN; SELECT value FROM meta WHERE key = 'bytes'") &&
              Publish(snapshot_, folder_, name_, ::geteuid());
    Exec(snapshot_, "COMMIT");
    UnlockPublishers(liveFd_);
    std::lock_guard<std::mutex> state(stateMutex_);
    lastPublished_ = std::chrono::steady_clock::now();
    if (!ok) dirty_ = true;
    if (ok == publishFailing_) {
      publishFailing_ = !ok;
      Note(name_ + (ok ? ": the readers' copy is published again"
                       : ": the readers' copy could not be published; trying again"));
    }
  }

  std::mutex mutex_;  // one transaction of this process at a time on db_
  sqlite3* db_ = nullptr;
  sqlite3* snapshot_ = nullptr;  // the helper's connection, for the copy's read transaction
  int liveFd_ = -1;              // the live log, for the publishers' lock
  int folder_ = -1;              // the log folder, for publishing
  std::string name_;             // the published copy's name

  std::mutex publishMutex_;  // one copy of this process at a time on snapshot_
  std::mutex stateMutex_;    // guards what follows
  std::condition_variable changed_;
  bool dirty_ = false;  // a commit of this process is not yet in the copy
  bool publishFailing_ = false;
  pid_t publisherPid_ = 0;  // the process whose helper runs
  std::chrono::steady_clock::time_point lastPublished_{};
};

struct Logs {
  std::mutex mutex;  // guards open
  std::map<std::pair<std::string, uid_t>, std::shared_ptr<WriterLog>> open;
};

Logs& GetLogs() {
  static auto* logs = new Logs;  // never destroyed: writers may run at exit
  return *logs;
}

// At a normal exit, what this process wrote reaches the copies before it ends (a process that
// is killed leaves that to the account's next writer, which publishes when it opens the log).
void FlushAtExit() {
  auto& logs = GetLogs();
  std::unique_lock<std::mutex> lock(logs.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // exit in the middle of an open: nothing of it to publish
  for (auto& [key, log] : logs.open) log->Flush();
}

// The calling account's log on the current machine root, opened on first use.
DWORD OwnLog(std::shared_ptr<WriterLog>* log) {
  auto& logs = GetLogs();
  std::lock_guard<std::mutex> lock(logs.mutex);
  auto key = std::make_pair(machine::Root().string(), ::geteuid());
  auto it = logs.open.find(key);
  if (it != logs.open.end()) {
    *log = it->second;
    return ERROR_SUCCESS;
  }
  auto opened = std::make_shared<WriterLog>();
  DWORD rc = opened->Open();
  if (rc != ERROR_SUCCESS) return rc;
  static const bool flushAtExit = std::atexit(FlushAtExit) == 0;
  (void)flushAtExit;
  logs.open[key] = opened;
  *log = opened;
  return ERROR_SUCCESS;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void ReadLog(const std::string& path, const std::u16string& account, bool own, const Filter& filter,
             std::vector<Record>* out, std::vector<std::string>* skipped) {
  sqlite3* db = nullptr;
  // The own account's live log is read as a reader of its WAL; any other account's log through
  // its published copy, which never changes once in place: no lock, no journal.
  std::string uri = own ? "file:" + path.substr(0, path.size() - 3) + ".live?mode=ro"
                        : "file:" + path + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    if (skipped) skipped->push_back(path + ": " + sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  {
    LogStatement query(db,
                       "SELECT seq, time, provider, provider_name, id, version, channel, level,"
                       " opcode, task, keyword, pid, tid, fields FROM records"
                       " WHERE (?1 IS NULL OR id = ?1) AND (?2 IS NULL OR level <= ?2)"
                       " AND (?3 IS NULL OR time >= ?3) AND (?4 IS NULL OR time < ?4)"
                       " ORDER BY seq LIMIT ?5");
    if (!query.ok()) {
      if (skipped) skipped->push_back(path + ": " + sqlite3_errmsg(db));
    } else {
      if (filter.id) query.Int(1, *filter.id);
      if (filter.maxLevel) query.Int(2, *filter.maxLevel);
      if (filter.since) query.Int(3, *filter.since);
      if (filter.until) query.Int(4, *filter.until);
      query.Int(5, kMaxRecordsPerLog);
      auto text = [&](int column) {
        const unsigned char* t = sqlite3_column_text(query.get(), column);
        return std::string(t ? reinterpret_cast<const char*>(t) : "");
      };
      int64_t bytesRead = 0;
      while (query.Step() == SQLITE_ROW) {
        bytesRead += sqlite3_column_bytes(query.get(), 13) + kRecordOverheadBytes;
        if (bytesRead > kMaxReadBytesPerLog) {
          if (skipped)
            skipped->push_back(path + ": larger than a log may be; the rest is left out");
          break;
        }
        Record r;
        r.account = account;
        r.sequence = sqlite3_column_int64(query.get(), 0);
        r.time = sqlite3_column_int64(query.get(), 1);
        auto guid = GuidFromText(Utf8ToUtf16(text(2)));
        if (!guid) continue;
        r.provider = *guid;
        r.providerName = Utf8ToUtf16(text(3));
        auto column = [&](int c) { return sqlite3_column_int64(query.get(), c); };
        r.descriptor.Id = static_cast<USHORT>(column(4));
        r.descriptor.Version = static_cast<UCHAR>(column(5));
        r.descriptor.Channel = static_cast<UCHAR>(column(6));
        r.descriptor.Level = static_cast<UCHAR>(column(7));
        r.descriptor.Opcode = static_cast<UCHAR>(column(8));
        r.descriptor.Task = static_cast<USHORT>(column(9));
        r.descriptor.Keyword = static_cast<ULONGLONG>(column(10));
        r.processId = static_cast<uint32_t>(column(11));
        r.threadId = static_cast<uint32_t>(column(12));
        const void* blob = sqlite3_column_blob(query.get(), 13);
        std::string bytes(static_cast<const char*>(blob),
                          static_cast<size_t>(sqlite3_column_bytes(query.get(), 13)));
        auto fields = DecodeFields(bytes);
        if (!fields) {
          if (skipped)
            skipped->push_back(path + ": record " + std::to_string(r.sequence) +
                               " has malformed fields");
          continue;
        }
        r.fields = std::move(*fields);
        if (filter.provider && !EqualsNoCase(*filter.provider, r.providerName) &&
            !EqualsNoCase(*filter.provider, GuidToText(r.provider)))
          continue;
        out->push_back(std::move(r));
      }
    }
  }
  sqlite3_close_v2(db);
}

// Publishes the first copy of an account's log, for root: from the live log as it stands, or an
// empty log for a live log that holds nothing yet (which root does not write: SQLite would make a
// journal of root's own beside it).
bool PublishFirstCopy(int folder, const std::string& name, uid_t uid) {
  const std::string live = LiveName(name);
  struct stat st {};
  if (StatName(folder, live, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  sqlite3* db = nullptr;
  bool ok = false;
  if (st.st_size == 0) {
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
        SQLITE_OK)
      ok = Exec(db, kSchema) && Publish(db, folder, name, uid);
    sqlite3_close_v2(db);
    return ok;
  }
  // Under the account's publishers' lock, as its own writers publish.
  UniqueFd liveFd(::openat(folder, live.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (liveFd.get() < 0) return false;
  TryLockPublishers(liveFd.get());
  std::string path = (machine::Root() / "eventlog" / live).string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    ok = Exec(db, "BEGIN; SELECT count(*) FROM meta") && Publish(db, folder, name, uid);
    Exec(db, "COMMIT");
  }
  sqlite3_close_v2(db);  // before the descriptor closes (POSIX locks)
  return ok;
}

}  // namespace

std::vector<Record> ReadRecords(const Filter& filter, std::vector<std::string>* skipped) {
  std::vector<Record> records;
  int folder = machine::OpenOwnedFolder("eventlog", 01777);
  if (folder < 0) return records;
  DIR* dir = ::fdopendir(folder);
  if (dir == nullptr) {
    ::close(folder);
    return records;
  }
  auto base = machine::Root() / "eventlog";
  std::vector<std::pair<std::string, std::u16string>> logs;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".db") != 0) continue;
    std::u16string sid = Utf8ToUtf16(name.substr(0, name.size() - 3));
    if (filter.account && !EqualsNoCase(*filter.account, sid)) continue;
    // A log counts only as its own account's: its name must name the file's owner.
    auto uid = identity::UidForSidString(sid);
    auto ownedBy = [&](const std::string& file, bool mayBeMissing) {
      struct stat st {};
      if (StatName(::dirfd(dir), file, &st) != 0) return mayBeMissing && errno == ENOENT;
      return S_ISREG(st.st_mode) && uid && st.st_uid == *uid && st.st_nlink == 1;
    };
    // The log and its journal files (which SQLite opens by name) must all be the account's.
    if (!ownedBy(name, false) || !ownedBy(name + "-wal", true) || !ownedBy(name + "-shm", true)) {
      if (skipped) skipped->push_back((base / name).string() + ": not its account's own log");
      continue;
    }
    logs.emplace_back((base / name).string(), sid);
  }
  ::closedir(dir);
  const std::u16string me = identity::SidStringForUid(::geteuid());
  for (const auto& [path, sid] : logs) ReadLog(path, sid, sid == me, filter, &records, skipped);
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.account != b.account) return a.account < b.account;
    return a.sequence < b.sequence;
  });
  return records;
}

DWORD ClearLog(const std::optional<std::u16string>& account) {
  const uid_t me = ::geteuid();
  if (!account || *account == identity::SidStringForUid(me)) {
    std::shared_ptr<WriterLog> log;
    DWORD rc = OwnLog(&log);
    return rc == ERROR_SUCCESS ? log->Clear() : rc;
  }
  if (!identity::IsAdministratorUid(me) || me != 0) return ERROR_ACCESS_DENIED;
  // Root clears another account's log in place; the files stay that account's.
  Filter all;
  if (*account != u"*") all.account = *account;
  std::vector<std::string> ignored;
  int folder = machine::OpenOwnedFolder("eventlog", 01777);
  if (folder < 0) return ERROR_PATH_NOT_FOUND;
  UniqueFd folderFd(folder);
  DIR* dir = ::fdopendir(::dup(folder));
  if (dir == nullptr) return ERROR_PATH_NOT_FOUND;
  DWORD result = all.account ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  auto base = machine::Root() / "eventlog";
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".db") != 0) continue;
    std::u16string sid = Utf8ToUtf16(name.substr(0, name.size() - 3));
    if (all.account && !EqualsNoCase(*all.account, sid)) continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    auto uid = identity::UidForSidString(sid);
    struct stat live {};
    const std::string liveName = LiveName(name);
    if (!uid || ::fstatat(folder, liveName.c_str(), &live, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(live.st_mode) || live.st_uid != *uid)
      continue;
    if (*uid == me) {
      // Root's own log, through its own writer (the descriptor below would, once closed, drop
      // the POSIX locks this process's writer holds on it).
      std::shared_ptr<WriterLog> log;
      DWORD rc = OwnLog(&log);
      if (rc == ERROR_SUCCESS) rc = log->Clear();
      if (all.account || rc != ERROR_SUCCESS) result = rc;
      continue;
    }
    sqlite3* db = nullptr;
    std::string path = (base / liveName).string();
    DWORD rc = ERROR_WRITE_FAULT;
    // Under the account's publishers' lock, so that none of its copies taken before the clear
    // replaces the empty one.
    UniqueFd liveFd(::openat(folder, liveName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (liveFd.get() >= 0) TryLockPublishers(liveFd.get());
    if (liveFd.get() >= 0 &&
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) ==
            SQLITE_OK) {
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      // The copy stays the account's, published as its own writers would.
      if (Exec(db,
               "BEGIN IMMEDIATE; DELETE FROM records; UPDATE meta SET value = 0 WHERE "
               "key = 'bytes'") &&
          Publish(db, folder, name, *uid) && Exec(db, "COMMIT"))
        rc = ERROR_SUCCESS;
      else
        Exec(db, "ROLLBACK");
    }
    sqlite3_close_v2(db);  // before the descriptor closes (POSIX locks)
    if (all.account || rc != ERROR_SUCCESS) result = rc;
  }
  ::closedir(dir);
  return result;
}

DWORD ClaimAccountLog(uid_t uid) {
  if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
  int folder = machine::OpenOwnedFolder("eventlog", 01777);
  if (folder < 0) return ERROR_PATH_NOT_FOUND;
  UniqueFd folderFd(folder);
  const std::string name = LogName(uid), live = LiveName(name);
  auto base = machine::Root() / "eventlog";
  auto own = [&](const std::string& file) {
    struct stat st {};
    return StatName(folder, file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid &&
           st.st_nlink == 1;
  };
  DWORD result = ERROR_SUCCESS;
  for (const std::string& file :
       {live, live + "-wal", live + "-shm", name, name + "-wal", name + "-shm"}) {
    struct stat st {};
    if (StatName(folder, file, &st) != 0 || own(file)) continue;
    std::string why = "owned by uid " + std::to_string(st.st_uid) +
                      " or not a plain file, not the log of uid " + std::to_string(uid);
    if (!machine::TakeBackEntry(folder, file, (base / file).string(), why))
      result = ERROR_ACCESS_DENIED;
  }
  // A log of the earlier layout stays for the account's first writer to adopt.
  if (own(name) && own(name + "-wal")) return result;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = live + suffix;
    UniqueFd fd(
        ::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno != EEXIST || !own(file)) result = ERROR_ACCESS_DENIED;
      continue;
    }
    if (::fchown(fd.get(), uid, static_cast<gid_t>(-1)) != 0 || ::fchmod(fd.get(), 0600) != 0) {
      ::unlinkat(folder, file.c_str(), 0);
      result = ERROR_ACCESS_DENIED;
    }
  }
  // The readers' copy too, before the account's first writer publishes one.
  if (result == ERROR_SUCCESS && !own(name) && !PublishFirstCopy(folder, name, uid))
    result = ERROR_WRITE_FAULT;
  return result;
}

}  // namespace win32::eventlog

using namespace win32::eventlog;

ULONG EventRegister(LPCGUID providerId, PENABLECALLBACK, PVOID, PREGHANDLE regHandle) {
  if (providerId == nullptr || regHandle == nullptr) return ERROR_INVALID_PARAMETER;
  auto& r = GetRegistrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.providers.size() >= kMaxRegistrations) {
    *regHandle = 0;
    return ERROR_NO_SYSTEM_RESOURCES;
  }
  REGHANDLE handle = r.next++;
  r.providers[handle] = *providerId;
  *regHandle = handle;
  return ERROR_SUCCESS;
}

ULONG EventUnregister(REGHANDLE regHandle) {
  auto& r = GetRegistrations();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.providers.erase(regHandle) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

BOOLEAN EventEnabled(REGHANDLE regHandle, PCEVENT_DESCRIPTOR) {
  auto guid = ProviderOf(regHandle);
  return guid && FindProvider(*guid) ? 1 : 0;
}

BOOLEAN EventProviderEnabled(REGHANDLE regHandle, UCHAR, ULONGLONG) {
  return EventEnabled(regHandle, nullptr);
}

ULONG EventWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, ULONG userDataCount,
                 PEVENT_DATA_DESCRIPTOR userData) {
  auto guid = ProviderOf(regHandle);
  if (!guid) return ERROR_INVALID_HANDLE;
  if (eventDescriptor == nullptr || (userDataCount > 0 && userData == nullptr))
    return ERROR_INVALID_PARAMETER;
  uint64_t total = 0;
  for (ULONG i = 0; i < userDataCount; ++i) total += userData[i].Size;
  if (total > kEventMaxDataBytes || userDataCount > 128) return ERROR_ARITHMETIC_OVERFLOW;
  auto provider = FindProvider(*guid);
  if (!provider) return ERROR_SUCCESS;  // nobody listens to a provider that is not installed
  const EventDeclaration* declaration = FindEvent(*provider, eventDescriptor->Id);
  Record record;
  record.time = Now();
  record.provider = *guid;
  record.providerName = provider->name;
  record.descriptor = *eventDescriptor;
  record.processId = static_cast<uint32_t>(::getpid());
  record.threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  for (ULONG i = 0; i < userDataCount; ++i) {
    Field field;
    if (declaration != nullptr && i < declaration->fields.size()) {
      field.name = declaration->fields[i].name;
      field.type = declaration->fields[i].type;
    }
    if (userData[i].Size > 0) {
      if (userData[i].Ptr == 0) return ERROR_INVALID_PARAMETER;
      field.bytes.assign(reinterpret_cast<const char*>(userData[i].Ptr), userData[i].Size);
    }
    record.fields.push_back(std::move(field));
  }
  std::shared_ptr<WriterLog> log;
  DWORD rc = OwnLog(&log);
  if (rc != ERROR_SUCCESS) return rc;
  return log->Append(record, EncodeFields(record.fields));
}
