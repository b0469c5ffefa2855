// Internal to the registry stand-in: the hive files (SQLite databases) and their connections, the
// caller's identity as the access checks see it, and name folding. A hive's connection is shared
// by the threads of the process under the hive's mutex. Thread-safe.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win32/base.h"

namespace win32::registry::detail {

// Folds a name for comparison: names compare without regard to case and keep the case they were
// created with.
std::u16string Fold(std::u16string_view name);
std::string FoldUtf8(std::u16string_view name);

// The boot the machine is in, cheap to ask often (re-read only when the boot record changed).
uint64_t CurrentBoot();

// The calling process's id, without a system call after the first (a child made by fork asks
// again).
pid_t ProcessId();

// Now as a FILETIME value (100 ns since 1601).
uint64_t NowFileTime();

// Who is calling: the process's real uid, as the machine's identities see it.
struct Caller {
  uid_t uid = 0;
  bool admin = false;
  std::u16string sid;
};
const Caller& CurrentCaller();

// Kinds of change records kept for notifications.
constexpr int kChangeName = 1;         // a subkey was created or deleted below the path
constexpr int kChangeLastSet = 4;      // a value of the path was set or deleted
constexpr int kChangeDeleted = 0x100;  // the path and everything below it were deleted

// The hive files. The machine hive is kept by root in `machine.live` (0600, WAL); every account
// reads the copy root publishes after each change, `machine.hive` (0644), which is replaced by
// renaming and never written in place, so no lock another account takes on it can delay root.
// A user's hive is `users/<SID>/user.hive` in a folder only that account (and root) can write,
// made by root. Every hive has a generation file beside it, counted up after each change and
// mapped into every process that reads the hive, so a reader knows without a system call
// whether what it keeps of the hive is still current.
class Hive {
 public:
  // The machine hive of the current machine root.
  static std::shared_ptr<Hive> Machine();
  // The hive of an account that keeps its own (every account but SYSTEM).
  static std::shared_ptr<Hive> ForUser(uid_t uid, const std::u16string& sid);
  // Every user hive present, by SID.
  static std::vector<std::u16string> UserHiveSids();
  // Makes the folder and hive of an account (root only); ERROR_SUCCESS when they are in order.
  static DWORD PrepareUser(uid_t uid);

  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  bool machine() const { return machine_; }
  const std::string& file() const { return file_; }
  // False when the file does not exist (and this caller may not create it), cannot be read or
  // was refused: the hive then looks empty.
  bool present() const { return db_ != nullptr; }
  bool MayRead(const Caller& caller) const;
  bool MayWrite(const Caller& caller) const;

  // The hive's lock; taking it also brings what this process keeps of the hive up to date
  // (a copy of the machine hive that was replaced is opened again, caches are dropped).
  std::unique_lock<std::mutex> Lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    Sync();
    return lock;
  }
  // A prepared statement of this connection, cached; the caller holds the lock and resets it
  // (Statement does).
  sqlite3_stmt* Prepare(const char* sql);
  sqlite3* db() { return db_; }

  // One write transaction per call; the caller holds the lock. ERROR_BUSY when another writer
  // kept the hive past the busy time-out.
  DWORD Begin();
  // Commits, then publishes the change (the machine's copy, the generation).
  DWORD Commit();
  void Rollback();
  // Removes volatile keys of earlier boots once per boot (caller holds the lock, inside a write).
  void PurgeStaleVolatile(uint64_t boot);
  // After a write failed for want of space: gives back the space kept in reserve for deletions.
  // True when there was some to give.
  bool ReleaseReserve();

  // Keys and values already looked up, while the hive's generation is unchanged (caller holds
  // the lock, outside a write transaction).
  struct CachedKey {
    int64_t id;
    int64_t volatileBoot;
    std::string sddl;  // the key's own descriptor; empty when it has none
  };
  bool FindCached(const std::string& folded, CachedKey* key);
  void Remember(const std::string& folded, CachedKey key);
  struct CachedValue {
    bool found = false;
    DWORD type = 0;
    std::vector<BYTE> data;
  };
  const CachedValue* FindValue(int64_t key, const std::string& folded);
  void RememberValue(int64_t key, const std::string& folded, CachedValue value);

  // The change sequence number of the newest change record (caller holds the lock).
  int64_t LatestChange();
  // The hive's generation, counted up after each committed change; 0 without a generation file,
  // when nothing tells of changes (caller holds the lock).
  uint64_t Generation() const;
  void RecordChange(const std::string& foldedPath, int kind);

 private:
  Hive(std::string folder, std::string file, bool machine, uid_t owner);
  void Open(bool mayCreate);
  void Close();
  bool InitSchema();
  void Sync();
  void Publish();
  std::string ReserveFile() const;
  bool Cacheable();

  std::mutex mutex_;  // guards everything below
  std::string folder_;
  std::string file_;
  bool machine_;
  uid_t owner_;
  bool copy_ = false;  // reading the published copy of the machine hive
  sqlite3* db_ = nullptr;
  bool writable_ = false;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
  uint64_t purgedBoot_ = 0;
  void* generation_ = nullptr;  // the mapped generation file, or null
  bool generationWritable_ = false;
  uint64_t seenGeneration_ = 0;  // the generation the caches and the copy belong to
  bool cacheValid_ = false;
  std::unordered_map<std::string, CachedKey> keyCache_;  // bounded by kMaxCachedKeys
  std::unordered_map<std::string, CachedValue> valueCache_;
  size_t valueCacheBytes_ = 0;
};

// The Windows error for a failed SQLite call.
DWORD ErrorFromSqlite(int rc, bool writing);

// A cached statement, reset and unbound when it goes out of scope.
class Statement {
 public:
  Statement(Hive& hive, const char* sql) : stmt_(hive.Prepare(sql)) {}
  ~Statement() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Statement& Bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int index, const void* data, size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    sqlite3_bind_blob(stmt_, index, size == 0 ? "" : data, static_cast<int>(size),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::vector<BYTE> Blob(int column) const {
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
    size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
    return data == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(data, data + size);
  }
  const void* BlobData(int column) const { return sqlite3_column_blob(stmt_, column); }
  size_t BlobSize(int column) const {
    return static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  }

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace win32::registry::detail
