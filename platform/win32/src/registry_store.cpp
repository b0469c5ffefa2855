#include "registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/utf.h"

namespace win32::registry::detail {
namespace fs = std::filesystem;
namespace {

// Rollback journal, not WAL: a WAL reader must write the shared-memory file, which a process
// that may only read the root-owned machine hive cannot.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  volatile INTEGER NOT NULL DEFAULT 0,
  owner TEXT NOT NULL DEFAULT '',
  sddl TEXT,
  modified INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, path);
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  lname TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, lname));
CREATE TABLE IF NOT EXISTS changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  kind INTEGER NOT NULL);
PRAGMA user_version = 1;
)sql";

constexpr size_t kMaxCachedKeys = 4096;

// Change records kept for watchers that look late; older ones are dropped.
constexpr int64_t kChangesKept = 4096;

char16_t FoldChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
      (c >= 0x430 && c <= 0x44F))
    return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  if (((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && (c & 1) != 0)
    return static_cast<char16_t>(c - 1);
  return c;
}

struct BootCache {
  std::mutex mutex;  // guards everything below
  std::string root;
  ino_t ino = 0;
  int64_t mtime = -1;
  uint64_t boot = 0;
};

struct CallerCache {
  std::mutex mutex;  // guards root and caller
  std::string root;
  Caller caller;
};

struct HiveCache {
  std::mutex mutex;  // guards everything below
  std::map<std::string, std::shared_ptr<Hive>> hives;
  std::string lastRoot;
  std::shared_ptr<Hive> lastMachine;
  pid_t pid = 0;  // the process the connections were opened in
};

// A connection must not be used by a child made by fork: the child opens its own, and the
// parent's are left untouched (closing them could disturb the parent's locks).
void ForgetParentConnections(HiveCache& cache) {
  pid_t pid = ::getpid();
  if (cache.pid == pid) return;
  static auto* inherited = new std::vector<std::shared_ptr<Hive>>;
  for (auto& [file, hive] : cache.hives) inherited->push_back(std::move(hive));
  cache.hives.clear();
  cache.lastMachine.reset();
  cache.pid = pid;
}

HiveCache& Hives() {
  static auto* cache = new HiveCache;  // never destroyed: keys may be closed during exit
  return *cache;
}

fs::path HiveFolder() {
  fs::path folder = machine::Root() / "registry";
  if (!fs::is_directory(folder)) {
    std::error_code ec;
    if (fs::create_directory(folder, ec)) ::chmod(folder.c_str(), 0755);
  }
  return folder;
}

fs::path UserHiveFolder(bool create) {
  fs::path folder = HiveFolder() / "users";
  if (create && !fs::is_directory(folder)) {
    std::error_code ec;
    // Every account creates its own hive file here; the sticky bit keeps one account from
    // replacing another's, and each hive's owner is checked when it is opened.
    if (fs::create_directory(folder, ec)) ::chmod(folder.c_str(), 01777);
  }
  return folder;
}

}  // namespace

std::u16string Fold(std::u16string_view name) {
  std::u16string folded(name);
  for (auto& c : folded) c = FoldChar(c);
  return folded;
}

std::string FoldUtf8(std::u16string_view name) { return Utf16ToUtf8(Fold(name)); }

uint64_t CurrentBoot() {
  static auto* cache = new BootCache;
  const fs::path& root = machine::Root();
  struct stat st {};
  bool statted = ::stat((root / "machine/boot").c_str(), &st) == 0;
  int64_t mtime =
      statted ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : -2;
  std::lock_guard lock(cache->mutex);
  if (cache->boot == 0 || cache->root != root.native() || cache->ino != st.st_ino ||
      cache->mtime != mtime) {
    cache->boot = machine::BootGeneration();
    cache->root = root.native();
    cache->ino = st.st_ino;
    cache->mtime = mtime;
  }
  return cache->boot;
}

uint64_t NowFileTime() {
  auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return static_cast<uint64_t>(since1970 / 100) + 116444736000000000ull;
}

const Caller& CurrentCaller() {
  static auto* cache = new CallerCache;
  const fs::path& root = machine::Root();
  std::lock_guard lock(cache->mutex);
  if (cache->root != root.native()) {
    uid_t uid = ::getuid();
    cache->caller.uid = uid;
    cache->caller.admin = identity::IsAdministratorUid(uid);
    cache->caller.sid = identity::SidStringForUid(uid);
    cache->root = root.native();
  }
  return cache->caller;
}

std::shared_ptr<Hive> Hive::Machine() {
  auto& cache = Hives();
  const fs::path& root = machine::Root();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.lastMachine && cache.lastMachine->present() && cache.lastRoot == root.native() &&
        cache.pid == ::getpid())
      return cache.lastMachine;
  }
  std::string file = (HiveFolder() / "machine.hive").string();
  // The folder where every account creates its own hive is made by an administrator, with the
  // machine hive, since the registry folder is not writable by others.
  // The machine's SID is fixed here too: accounts that cannot write the machine's files name
  // their hives after it.
  if (CurrentCaller().admin) {
    UserHiveFolder(true);
    identity::MachineDomainSid();
  }
  std::lock_guard lock(cache.mutex);
  ForgetParentConnections(cache);
  auto& hive = cache.hives[file];
  // A hive that was missing may have been created by an administrator since.
  if (!hive || (!hive->present() && ::access(file.c_str(), F_OK) == 0)) {
    hive.reset(new Hive(file, true, 0));
    hive->Open(CurrentCaller().admin);
  }
  cache.lastRoot = root.native();
  cache.lastMachine = hive;
  return hive;
}

std::shared_ptr<Hive> Hive::ForUser(uid_t uid, const std::u16string& sid) {
  const Caller& caller = CurrentCaller();
  bool mayCreate = caller.uid == uid || caller.uid == 0;
  std::string file = (UserHiveFolder(mayCreate) / (Utf16ToUtf8(sid) + ".hive")).string();
  auto& cache = Hives();
  std::lock_guard lock(cache.mutex);
  ForgetParentConnections(cache);
  auto& hive = cache.hives[file];
  // A hive that was missing may have been created by its owner since.
  if (!hive || (!hive->present() && ::access(file.c_str(), F_OK) == 0)) {
    hive.reset(new Hive(file, false, uid));
    hive->Open(mayCreate);
  }
  return hive;
}

std::vector<std::u16string> Hive::UserHiveSids() {
  std::vector<std::u16string> sids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(UserHiveFolder(false), ec)) {
    auto name = entry.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".hive") == 0)
      sids.push_back(Utf8ToUtf16(name.substr(0, name.size() - 5)));
  }
  return sids;
}

Hive::Hive(std::string file, bool machine, uid_t owner)
    : file_(std::move(file)), machine_(machine), owner_(owner) {}

Hive::~Hive() {
  if (counterFd_ >= 0) ::close(counterFd_);
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Hive::Open(bool mayCreate) {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (!mayCreate) return;
    mode_t mode = machine_ ? 0644 : 0600;
    int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (!machine_ && ::geteuid() == 0 && owner_ != 0 &&
          ::fchown(fd, owner_, static_cast<gid_t>(-1)) != 0) {
        ::close(fd);
        ::unlink(file_.c_str());
        return;
      }
      ::fchmod(fd, mode);
      ::close(fd);
    }
    if (::stat(file_.c_str(), &st) != 0) return;
  }
  // A hive file must belong to the account it stands for, so that nobody can plant a hive for
  // someone else.
  bool trusted =
      machine_ ? (st.st_uid == 0 || identity::IsAdministratorUid(st.st_uid)) : st.st_uid == owner_;
  if (!trusted || !S_ISREG(st.st_mode)) return;

  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    db = nullptr;
    rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return;
    }
  }
  db_ = db;
  counterFd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  sqlite3_busy_timeout(db_, 10000);
  sqlite3_exec(db_, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  writable_ = sqlite3_db_readonly(db_, "main") == 0;
  if (!InitSchema()) {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool Hive::InitSchema() {
  if (!writable_) {
    Statement check(*this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='keys'");
    return check.Step() == SQLITE_ROW;
  }
  if (Begin() != ERROR_SUCCESS) return false;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Rollback();
    return false;
  }
  if (sqlite3_exec(db_, "INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES(1, 0, '', '')",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    Rollback();
    return false;
  }
  std::vector<std::u16string> base;
  if (machine_) {
    base.insert(base.end(), {u"MACHINE", u"MACHINE\\SOFTWARE", u"MACHINE\\SOFTWARE\\Classes",
                             u"MACHINE\\SYSTEM", u"MACHINE\\SYSTEM\\CurrentControlSet",
                             u"MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles",
                             u"MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current",
                             u"USERS", u"USERS\\.DEFAULT", u"USERS\\S-1-5-18"});
  } else {
    base.push_back(u"Software");
  }
  uint64_t now = NowFileTime();
  for (const auto& path : base) {
    auto slash = path.rfind(u'\\');
    std::u16string parent = slash == std::u16string::npos ? u"" : path.substr(0, slash);
    std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    Statement insert(*this,
                     "INSERT OR IGNORE INTO keys(parent, name, path, owner, modified) "
                     "VALUES(COALESCE((SELECT id FROM keys WHERE path=?1), 0), ?2, ?3, ?4, ?5)");
    insert.Bind(1, FoldUtf8(parent)).Bind(2, Utf16ToUtf8(name)).Bind(3, FoldUtf8(path));
    insert.Bind(
        4, machine_ ? std::string("S-1-5-32-544") : Utf16ToUtf8(identity::SidStringForUid(owner_)));
    insert.Bind(5, static_cast<int64_t>(now));
    if (insert.Step() != SQLITE_DONE) {
      Rollback();
      return false;
    }
  }
  return Commit() == ERROR_SUCCESS;
}

bool Hive::MayRead(const Caller& caller) const {
  if (machine_) return true;
  return caller.uid == owner_ || caller.uid == 0;
}

bool Hive::MayWrite(const Caller& caller) const {
  if (machine_) return caller.admin;
  return caller.uid == owner_ || caller.uid == 0;
}

sqlite3_stmt* Hive::Prepare(const char* sql) {
  if (db_ == nullptr) return nullptr;
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

DWORD Hive::Begin() {
  if (db_ == nullptr) return ERROR_FILE_NOT_FOUND;
  if (!writable_) return ERROR_ACCESS_DENIED;
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? ERROR_SUCCESS : ErrorFromSqlite(rc, true);
}

DWORD Hive::Commit() {
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  Rollback();
  return ErrorFromSqlite(rc, true);
}

void Hive::Rollback() {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Hive::PurgeStaleVolatile(uint64_t boot) {
  if (purgedBoot_ == boot) return;
  Statement vals(
      *this,
      "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE volatile<>0 AND volatile<>?1)");
  vals.Bind(1, static_cast<int64_t>(boot));
  Statement keys(*this, "DELETE FROM keys WHERE volatile<>0 AND volatile<>?1");
  keys.Bind(1, static_cast<int64_t>(boot));
  if (vals.Step() == SQLITE_DONE && keys.Step() == SQLITE_DONE) purgedBoot_ = boot;
}

bool Hive::FindCached(const std::string& folded, CachedKey* key) {
  if (counterFd_ < 0 || sqlite3_get_autocommit(db_) == 0) return false;
  // The rollback journal's commit increments the file change counter (big-endian, offset 24).
  unsigned char bytes[4];
  if (::pread(counterFd_, bytes, sizeof bytes, 24) != static_cast<ssize_t>(sizeof bytes))
    return false;
  uint32_t counter = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                     (uint32_t{bytes[2]} << 8) | bytes[3];
  if (!cacheValid_ || counter != cachedCounter_) {
    keyCache_.clear();
    cachedCounter_ = counter;
    cacheValid_ = true;
    return false;
  }
  auto it = keyCache_.find(folded);
  if (it == keyCache_.end()) return false;
  *key = it->second;
  return true;
}

void Hive::Remember(const std::string& folded, CachedKey key) {
  // Only what was read at the counter the cache belongs to, outside a write, is kept.
  if (!cacheValid_ || sqlite3_get_autocommit(db_) == 0) return;
  if (keyCache_.size() >= kMaxCachedKeys) keyCache_.clear();
  keyCache_.emplace(folded, key);
}

int64_t Hive::LatestChange() {
  Statement latest(*this, "SELECT COALESCE(MAX(seq), 0) FROM changes");
  return latest.Step() == SQLITE_ROW ? latest.Int(0) : 0;
}

void Hive::RecordChange(const std::string& foldedPath, int kind) {
  Statement insert(*this, "INSERT INTO changes(path, kind) VALUES(?1, ?2)");
  insert.Bind(1, foldedPath).Bind(2, kind);
  if (insert.Step() != SQLITE_DONE) return;
  int64_t seq = sqlite3_last_insert_rowid(db_);
  if (seq % 256 == 0) {
    Statement prune(*this, "DELETE FROM changes WHERE seq <= ?1");
    prune.Bind(1, seq - kChangesKept);
    prune.Step();
  }
}

DWORD ErrorFromSqlite(int rc, bool writing) {
  switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    default:
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

}  // namespace win32::registry::detail
