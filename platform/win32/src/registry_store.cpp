#include "registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "sqlite_wal.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/sddl.h"
#include "win32/utf.h"

namespace win32::registry::detail {
namespace fs = std::filesystem;
namespace {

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
constexpr int kSchemaVersion = 1;
// How long a call waits for another process that holds a hive.
constexpr int kBusyTimeoutMs = 10000;

constexpr size_t kMaxCachedKeys = 4096;
constexpr size_t kMaxCachedValueBytes = 4 << 20;
constexpr size_t kMaxCachedValueSize = 64 << 10;

// Space kept beside the hives for deletions on a full disk: a deletion adds to the log before it
// frees anything.
constexpr off_t kReserveBytes = 512 << 10;

constexpr const char* kLiveName = "machine.live";
constexpr const char* kCopyName = "machine.hive";
// The copy of the administrators' group (0640), published beside the readable one while some key
// keeps its values from every other account: the readable copy leaves those values out.
constexpr const char* kAdminCopyName = "machine.admin.hive";
constexpr const char* kUserHiveName = "user.hive";

// Change records kept for watchers that look late; older ones are dropped.
constexpr int64_t kChangesKept = 4096;

// Set by UseUnsyncedHivesForTesting alone: hives opened afterwards never wait for the disk, and
// the machine's hive publishes no copy for the other accounts.
std::atomic<bool> g_unsynced{false};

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
  std::map<std::string, std::shared_ptr<Hive>> users;  // by root and SID
  pid_t pid = 0;                                       // the process the connections were opened in
};

// A connection must not be used by a child made by fork: the child opens its own, and the
// parent's are left untouched (closing them could disturb the parent's locks).
void ForgetParentConnections(HiveCache& cache) {
  pid_t pid = ProcessId();
  if (cache.pid == pid) return;
  static auto* inherited = new std::vector<std::shared_ptr<Hive>>;
  for (auto& [file, hive] : cache.hives) inherited->push_back(std::move(hive));
  cache.hives.clear();
  for (auto& [key, hive] : cache.users) inherited->push_back(std::move(hive));
  cache.users.clear();
  cache.lastMachine.reset();
  cache.pid = pid;
}

HiveCache& Hives() {
  static auto* cache = new HiveCache;  // never destroyed: keys may be closed during exit
  return *cache;
}

void Refused(const std::string& path, const char* why) {
  std::fprintf(stderr, "registry: refused %s: %s\n", path.c_str(), why);
}

// A folder of the registry in order: a folder (not a link), owned by owner, writable by nobody
// else. A missing one is made when create is set; one of ours with a looser mode is taken back.
bool SecureFolder(const fs::path& folder, uid_t owner, mode_t mode, bool create) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(folder.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && st.st_uid != owner &&
        ::lchown(folder.c_str(), owner, static_cast<gid_t>(-1)) == 0)
      st.st_uid = owner;
    if (S_ISDIR(st.st_mode) && st.st_uid == owner) {
      ::chmod(folder.c_str(), mode);
      st.st_mode = S_IFDIR | mode;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    Refused(folder.string(), "not a folder");
    return false;
  }
  if (st.st_uid != owner) {
    Refused(folder.string(), ("owned by uid " + std::to_string(st.st_uid)).c_str());
    return false;
  }
  if ((st.st_mode & 07777) != mode) {
    uid_t me = ::geteuid();
    if ((me == 0 || me == owner) && ::chmod(folder.c_str(), mode) == 0) return true;
    if ((st.st_mode & 022) != 0) {
      Refused(folder.string(), "writable by other accounts");
      return false;
    }
  }
  return true;
}

enum class FileState { kAbsent, kTrusted, kRefused };

// Looks at a file of a hive without following a link or waiting on a FIFO: it must be a regular
// file owned by owner with no other name, else nothing opens or replays it.
//
// Other processes of the same owner change these files while they are looked at: SQLite deletes a
// rollback journal at the end of every transaction (a new hive keeps one until a process switches
// it to the write-ahead log), and the first open of the earlier layout gives the hive its new name
// by linking it there before it removes the old one. A file opened just before its name went
// away has no name left (a link count of 0): it is absent, not planted, and the name is looked at
// again in case a new file took it. A second name is looked at again too, after a moment, since
// the move from the earlier layout removes it at once; one that stays is refused. Both looks are
// bounded, so that a file kept changing cannot hold the caller.
FileState CheckFile(const std::string& path, uid_t owner) {
  constexpr int kLooks = 20;
  for (int look = 1;; ++look) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return FileState::kAbsent;
      Refused(path, errno == ELOOP ? "a link" : std::strerror(errno));
      return FileState::kRefused;
    }
    struct stat st {};
    bool fine = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!fine || !S_ISREG(st.st_mode)) {
      Refused(path, "not a regular file");
      return FileState::kRefused;
    }
    if (st.st_uid != owner) {
      Refused(path, ("owned by uid " + std::to_string(st.st_uid)).c_str());
      return FileState::kRefused;
    }
    if (st.st_nlink == 1) return FileState::kTrusted;
    if (st.st_nlink == 0) {
      if (look < kLooks) continue;
      return FileState::kAbsent;
    }
    if (look >= kLooks) {
      Refused(path, "has other names");
      return FileState::kRefused;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Makes a file of a hive that does not exist yet, owned by owner with mode, holding `bytes`
// zero bytes really allocated (a mapped page must not need space later).
bool MakeFile(const std::string& path, uid_t owner, mode_t mode, size_t bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  bool fine = true;
  if (bytes != 0) {
    std::vector<char> zeros(bytes, 0);
    fine = ::write(fd, zeros.data(), bytes) == static_cast<ssize_t>(bytes);
  }
  if (fine && ::geteuid() != owner) fine = ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0;
  if (fine) fine = ::fchmod(fd, mode) == 0;
  ::close(fd);
  if (!fine) ::unlink(path.c_str());
  return fine;
}

// Percent-escapes a path for a file: URI.
std::string UriPath(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

fs::path HiveFolder() {
  fs::path folder = machine::Root() / "registry";
  // Made by root before any other account can act; a process of another account only reads it.
  if (::geteuid() == 0) SecureFolder(folder, 0, 0755, true);
  return folder;
}

// The folder below which every account's hive folder lives: made by root, written by nobody else.
fs::path UsersFolder(bool secure) {
  fs::path folder = HiveFolder() / "users";
  if (secure && ::geteuid() == 0) SecureFolder(folder, 0, 0755, true);
  return folder;
}

// Moves a hive of the earlier layout (users/<SID>.hive, in a folder every account could write)
// into the account's own folder, if it is the account's: a journal or hive planted by another
// account is removed, never replayed.
void AdoptEarlierHive(const fs::path& users, const std::string& sid, uid_t uid,
                      const fs::path& folder) {
  std::string old = (users / (sid + ".hive")).string();
  std::string journal = old + "-journal";
  std::string target = (folder / kUserHiveName).string();
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0) return;
  if (CheckFile(old, uid) != FileState::kTrusted || ::access(target.c_str(), F_OK) == 0) {
    ::unlink(old.c_str());
    ::unlink(journal.c_str());
    return;
  }
  FileState journalState = CheckFile(journal, uid);
  if (journalState == FileState::kRefused) ::unlink(journal.c_str());
  if (journalState == FileState::kTrusted) ::rename(journal.c_str(), (target + "-journal").c_str());
  ::rename(old.c_str(), target.c_str());
}

// The account's own folder, in order (made by root when it is missing); empty when there is
// none this caller may use.
fs::path UserFolder(uid_t uid, const std::string& sid, bool create) {
  fs::path users = UsersFolder(create);
  fs::path folder = users / sid;
  bool root = ::geteuid() == 0;
  if (!SecureFolder(folder, uid, 0700, create && root)) {
    // A folder taken by another account is set aside, so that its owner gets a proper one.
    struct stat st {};
    if (!root || !create || ::lstat(folder.c_str(), &st) != 0) return {};
    fs::path aside = users / (".refused-" + sid + "-" + std::to_string(::getpid()));
    if (::rename(folder.c_str(), aside.c_str()) != 0) return {};
    if (!SecureFolder(folder, uid, 0700, true)) return {};
  }
  if (root) AdoptEarlierHive(users, sid, uid, folder);
  return folder;
}

}  // namespace

std::u16string Fold(std::u16string_view name) {
  std::u16string folded(name);
  for (auto& c : folded) c = FoldChar(c);
  return folded;
}

std::string FoldUtf8(std::u16string_view name) {
  // Most names are ASCII: folded and converted in one pass.
  std::string folded(name.size(), '\0');
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= 0x80) return Utf16ToUtf8(Fold(name));
    folded[i] = static_cast<char>((c >= u'a' && c <= u'z') ? c - 0x20 : c);
  }
  return folded;
}

namespace {
std::atomic<pid_t> g_processId{0};
void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }
}  // namespace

pid_t ProcessId() {
  pid_t pid = g_processId.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0;
  }();
  (void)registered;
  pid = ::getpid();
  g_processId.store(pid, std::memory_order_relaxed);
  return pid;
}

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
        cache.pid == ProcessId())
      return cache.lastMachine;
  }
  fs::path folder = HiveFolder();
  // Root keeps the hive itself; everybody else reads the copy root publishes.
  bool live = ::geteuid() == 0;
  if (live) {
    UsersFolder(true);
    // The machine's SID is fixed here too: accounts that cannot write the machine's files name
    // their hives after it.
    identity::MachineDomainSid();
  }
  std::string file = (folder / (live ? kLiveName : kCopyName)).string();
  std::lock_guard lock(cache.mutex);
  ForgetParentConnections(cache);
  auto& hive = cache.hives[file];
  // A hive that was missing may have been created by an administrator since.
  if (!hive || (!hive->present() && ::access(file.c_str(), F_OK) == 0)) {
    hive.reset(new Hive(folder.string(), file, true, 0));
    hive->Open(live);
  }
  cache.lastRoot = root.native();
  cache.lastMachine = hive;
  return hive;
}

std::shared_ptr<Hive> Hive::ForUser(uid_t uid, const std::u16string& sid) {
  const Caller& caller = CurrentCaller();
  bool mayOpen = caller.uid == uid || caller.uid == 0;
  std::string sid8 = Utf16ToUtf8(sid);
  std::string key = machine::Root().native() + "\n" + sid8;
  auto& cache = Hives();
  {
    std::lock_guard lock(cache.mutex);
    ForgetParentConnections(cache);
    auto it = cache.users.find(key);
    if (it != cache.users.end() && (it->second->present() || !mayOpen)) return it->second;
  }
  fs::path folder = mayOpen ? UserFolder(uid, sid8, caller.uid == 0) : fs::path();
  std::string file = folder.empty() ? (UsersFolder(false) / sid8 / kUserHiveName).string()
                                    : (folder / kUserHiveName).string();
  std::lock_guard lock(cache.mutex);
  ForgetParentConnections(cache);
  auto& hive = cache.hives[file];
  // A hive that was missing may have been made by root since.
  if (!hive || (!hive->present() && !folder.empty())) {
    hive.reset(new Hive(folder.string(), file, false, uid));
    if (!folder.empty()) hive->Open(true);
  }
  cache.users[key] = hive;
  return hive;
}

DWORD Hive::PrepareUser(uid_t uid) {
  if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
  if (uid == 0) return ERROR_SUCCESS;  // SYSTEM's keys are in the machine hive
  auto hive = ForUser(uid, identity::SidStringForUid(uid));
  return hive->present() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

std::vector<std::u16string> Hive::UserHiveSids() {
  std::vector<std::u16string> sids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(UsersFolder(false), ec)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::u16string sid = Utf8ToUtf16(name);
    auto uid = identity::UidForSidString(sid);
    if (uid && *uid == st.st_uid) sids.push_back(sid);
  }
  return sids;
}

Hive::Hive(std::string folder, std::string file, bool machine, uid_t owner)
    : folder_(std::move(folder)), file_(std::move(file)), machine_(machine), owner_(owner) {}

namespace {

// Whether a key's own descriptor keeps its values from every account that is no administrator:
// no entry that allows reading values names anyone but the system and the administrators. A key
// without a descriptor of its own, or with one that does not parse (which grants nothing through
// the calls either), is judged by what the calls do: the first is read by all, the second by
// nobody through the calls, and its values are left out too.
bool ValuesForAdministratorsAlone(const std::string& sddl) {
  if (sddl.empty()) return false;
  auto descriptor = security::ParseSddl(Utf8ToUtf16(sddl));
  if (!descriptor) return true;
  if (!descriptor->daclPresent || descriptor->daclNull) return false;
  constexpr DWORD kQueryValue = 0x0001;
  for (const security::Ace& ace : descriptor->dacl) {
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE || (ace.flags & INHERIT_ONLY_ACE) != 0) continue;
    const DWORD rights = security::MapGenericRights(ace.mask, security::kKeyGenericMapping);
    if ((rights & kQueryValue) == 0) continue;
    // The system, the administrators' group and the machine's own administrator account.
    const bool administrator = ace.sid == u"S-1-5-18" || ace.sid == u"S-1-5-32-544" ||
                               (ace.sid.rfind(u"S-1-5-21-", 0) == 0 && ace.sid.size() > 4 &&
                                ace.sid.compare(ace.sid.size() - 4, 4, u"-500") == 0);
    if (!administrator) return false;
  }
  return true;
}

// A file made anew for a copy, readable by root alone until it is complete: -1 on failure.
int MakeCopyFile(const std::string& path) {
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Marks a copy as a rollback-journal database, read with no log beside it.
bool MarkReadOnlyCopy(int fd) {
  const unsigned char legacy[2] = {1, 1};
  return ::pwrite(fd, legacy, 2, 18) == 2;
}

}  // namespace

Hive::~Hive() {
  Close();
  if (generation_ != nullptr) ::munmap(generation_, sizeof(uint64_t));
}

void Hive::Close() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  writable_ = false;
}

void Hive::Open(bool mayCreate) {
  bool owner = ::geteuid() == owner_ || ::geteuid() == 0;
  copy_ = machine_ && ::geteuid() != 0;
  // The generation file first: a reader that maps it before opening the hive misses no change.
  std::string generationFile =
      (fs::path(folder_) / (machine_ ? "machine.gen" : "user.gen")).string();
  if (generation_ == nullptr) {
    if (owner && CheckFile(generationFile, owner_) == FileState::kAbsent)
      MakeFile(generationFile, owner_, machine_ ? 0644 : 0600, sizeof(uint64_t));
    if (CheckFile(generationFile, owner_) == FileState::kTrusted) {
      int fd = ::open(generationFile.c_str(),
                      (owner ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(uint64_t))) {
        void* map = ::mmap(nullptr, sizeof(uint64_t), owner ? PROT_READ | PROT_WRITE : PROT_READ,
                           MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
          generation_ = map;
          generationWritable_ = owner;
        }
      }
      if (fd >= 0) ::close(fd);
    }
  }
  seenGeneration_ = Generation();
  cacheValid_ = false;

  if (machine_ && !copy_ && CheckFile(file_, 0) == FileState::kAbsent) {
    // The earlier layout kept the machine hive itself where the copy is now: it becomes the hive.
    std::string earlier = (fs::path(folder_) / kCopyName).string();
    if (CheckFile(earlier, 0) == FileState::kTrusted) {
      FileState journal = CheckFile(earlier + "-journal", 0);
      if (journal == FileState::kTrusted)
        ::rename((earlier + "-journal").c_str(), (file_ + "-journal").c_str());
      // Another root process may have made the hive and published its copy meanwhile: that copy
      // stays for the readers.
      if (::link(earlier.c_str(), file_.c_str()) == 0) {
        ::unlink(earlier.c_str());
        ::chmod(file_.c_str(), 0600);
      }
    }
  }
  FileState state = CheckFile(file_, owner_);
  if (state == FileState::kRefused) return;
  if (state == FileState::kAbsent) {
    if (!mayCreate || !MakeFile(file_, owner_, 0600, 0)) return;
    if (CheckFile(file_, owner_) != FileState::kTrusted) return;
  }
  if (!copy_)
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      if (CheckFile(file_ + suffix, owner_) == FileState::kRefused) return;

  sqlite3* db = nullptr;
  int rc;
  if (copy_) {
    // The copy is never changed in place, so it is read without any lock. (Without a generation
    // file, root has not published one yet and the file is still the hive itself.) An
    // administrator reads the administrators' copy while there is one: the readable copy leaves
    // out the values that only administrators may read.
    std::string read = file_;
    if (identity::IsAdministratorUid(::geteuid())) {
      std::string admin = (fs::path(folder_) / kAdminCopyName).string();
      if (CheckFile(admin, 0) == FileState::kTrusted) read = admin;
    }
    std::string uri = "file:" + UriPath(read) + (generation_ != nullptr ? "?immutable=1" : "");
    rc = sqlite3_open_v2(
        uri.c_str(), &db,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
        nullptr);
  } else {
    rc = sqlite3_open_v2(file_.c_str(), &db,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                         nullptr);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return;
  }
  db_ = db;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  writable_ = !copy_ && sqlite3_db_readonly(db_, "main") == 0;
  if (writable_) {
    // The log and its index stay when the last connection closes: no reader has to make them,
    // and on a full disk the log's space is used again.
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    if (g_unsynced.load(std::memory_order_relaxed)) {
      // One process alone uses a throw-away root: it keeps its locks (and the log's index) to
      // itself instead of taking them for every statement.
      sqlite3_exec(db_, "PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr,
                   nullptr);
    } else {
      sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
  }
  if (!InitSchema()) {
    Close();
    return;
  }
  if (machine_ && !copy_) {
    // A change that was made but not published (a writer ended in between) is published now.
    struct stat copy {
    }, live{}, log{};
    std::string copyFile = (fs::path(folder_) / kCopyName).string();
    bool stale = ::lstat(copyFile.c_str(), &copy) != 0;
    if (!stale && ::stat(file_.c_str(), &live) == 0)
      stale = live.st_mtim.tv_sec > copy.st_mtim.tv_sec ||
              (live.st_mtim.tv_sec == copy.st_mtim.tv_sec &&
               live.st_mtim.tv_nsec > copy.st_mtim.tv_nsec);
    if (!stale && ::stat((file_ + "-wal").c_str(), &log) == 0)
      stale =
          log.st_mtim.tv_sec > copy.st_mtim.tv_sec ||
          (log.st_mtim.tv_sec == copy.st_mtim.tv_sec && log.st_mtim.tv_nsec > copy.st_mtim.tv_nsec);
    if (stale) Publish();
  }
}

bool Hive::InitSchema() {
  // A hive in order is only read here: opening never needs a write (nor free space).
  int version = -1;
  {
    Statement check(*this, "PRAGMA user_version");
    if (check.Step() == SQLITE_ROW) version = static_cast<int>(check.Int(0));
  }
  std::string mode;
  if (writable_) {
    Statement journal(*this, "PRAGMA journal_mode");
    if (journal.Step() == SQLITE_ROW) mode = journal.Text(0);
  }
  if (!writable_) {
    Statement check(*this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='keys'");
    return check.Step() == SQLITE_ROW;
  }
  if (version == kSchemaVersion && mode == "wal") return true;
  if (mode != "wal") {
    // New hives shrink as keys are deleted.
    bool fresh = false;
    {
      Statement pages(*this, "PRAGMA page_count");
      fresh = pages.Step() == SQLITE_ROW && pages.Int(0) == 0;
    }
    if (fresh) sqlite3_exec(db_, "PRAGMA auto_vacuum=FULL", nullptr, nullptr, nullptr);
    if (!win32::detail::UseWriteAheadLog(db_, kBusyTimeoutMs)) return false;
  }
  if (version == kSchemaVersion) return true;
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

uint64_t Hive::Generation() const {
  if (generation_ == nullptr) return 0;
  return __atomic_load_n(static_cast<const uint64_t*>(generation_), __ATOMIC_ACQUIRE);
}

void Hive::Sync() {
  uint64_t now = Generation();
  if (now == seenGeneration_) return;
  seenGeneration_ = now;
  keyCache_.clear();
  valueCache_.clear();
  valueCacheBytes_ = 0;
  cacheValid_ = false;
  // The copy this process reads was replaced: read the new one.
  if (copy_ && db_ != nullptr) {
    Close();
    Open(false);
  }
}

bool Hive::Cacheable() {
  // Without a generation file nothing can tell this process about another's change.
  if (generation_ == nullptr || db_ == nullptr || sqlite3_get_autocommit(db_) == 0) return false;
  if (!cacheValid_) {
    keyCache_.clear();
    valueCache_.clear();
    valueCacheBytes_ = 0;
    cacheValid_ = true;
  }
  return true;
}

void Hive::Publish() {
  std::string copy = (fs::path(folder_) / kCopyName).string();
  std::string adminCopy = (fs::path(folder_) / kAdminCopyName).string();
  std::string fresh = copy + ".new";
  std::string adminFresh = adminCopy + ".new";
  // One publisher at a time; each copies what is committed when it starts, so the last copy
  // holds every change that was committed before it.
  int lock = ::open((fs::path(folder_) / "machine.lock").c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0) return;
  ::flock(lock, LOCK_EX);
  // The keys whose values no account but the administrators may read.
  std::vector<int64_t> restricted;
  {
    Statement keys(*this, "SELECT id, sddl FROM keys WHERE sddl IS NOT NULL AND sddl != ''");
    while (keys.Step() == SQLITE_ROW)
      if (ValuesForAdministratorsAlone(keys.Text(1))) restricted.push_back(keys.Int(0));
  }
  // Each copy is made in a file only root reads until it is whole and has what it may show.
  auto vacuumInto = [&](const std::string& path) {
    int fd = MakeCopyFile(path);
    if (fd < 0) return -1;
    Statement vacuum(*this, "VACUUM INTO ?1");
    vacuum.Bind(1, path);
    if (vacuum.Step() != SQLITE_DONE || !MarkReadOnlyCopy(fd)) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  bool fine = true;
  if (restricted.empty()) {
    // Nothing to keep from anyone: the administrators read the one copy.
    ::unlink(adminCopy.c_str());
  } else {
    int fd = vacuumInto(adminFresh);
    std::optional<gid_t> admins = identity::AdministratorsGroupId();
    fine = fd >= 0 && (!admins || ::fchown(fd, 0, *admins) == 0) &&
           ::fchmod(fd, admins ? 0640 : 0600) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (fine) fine = ::rename(adminFresh.c_str(), adminCopy.c_str()) == 0;
    if (!fine) ::unlink(adminFresh.c_str());
  }
  int fd = fine ? vacuumInto(fresh) : -1;
  fine = fd >= 0;
  if (fine && !restricted.empty()) {
    // The readable copy leaves their values out, and overwrites what it dropped.
    sqlite3* db = nullptr;
    fine = sqlite3_open_v2(fresh.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr) == SQLITE_OK &&
           sqlite3_exec(db,
                        "PRAGMA journal_mode=OFF; PRAGMA secure_delete=ON; "
                        "PRAGMA temp_store=MEMORY",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* drop = nullptr;
    if (fine)
      fine =
          sqlite3_prepare_v2(db, "DELETE FROM vals WHERE key=?1", -1, &drop, nullptr) == SQLITE_OK;
    for (size_t i = 0; fine && i < restricted.size(); ++i) {
      sqlite3_bind_int64(drop, 1, restricted[i]);
      fine = sqlite3_step(drop) == SQLITE_DONE;
      sqlite3_reset(drop);
    }
    sqlite3_finalize(drop);
    if (sqlite3_close(db) != SQLITE_OK) fine = false;
    if (fine) fine = MarkReadOnlyCopy(fd);
  }
  if (fine) fine = ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (fine) fine = ::rename(fresh.c_str(), copy.c_str()) == 0;
  if (!fine) ::unlink(fresh.c_str());
  ::close(lock);
}

std::string Hive::ReserveFile() const {
  // One reserve for the whole registry folder: <root>/registry/reserve.
  fs::path registry = machine_ ? fs::path(folder_) : fs::path(folder_).parent_path().parent_path();
  return (registry / "reserve").string();
}

bool Hive::ReleaseReserve() {
  if (::geteuid() != 0) return false;
  std::string reserve = ReserveFile();
  struct stat st {};
  if (::lstat(reserve.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  return ::unlink(reserve.c_str()) == 0;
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
  // Both ends of a write are prepared once per connection, like every other statement: a write
  // then parses no SQL.
  int rc = Statement(*this, "BEGIN IMMEDIATE").Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc, true);
}

DWORD Hive::Commit() {
  int rc = Statement(*this, "COMMIT").Step();
  if (rc != SQLITE_DONE) {
    Rollback();
    return ErrorFromSqlite(rc, true);
  }
  // (No account but root reads a throw-away machine root, so an unsynced one publishes no copy.)
  if (machine_ && !copy_ && !g_unsynced.load(std::memory_order_relaxed)) Publish();
  // Readers learn of the change only now that it can be read everywhere.
  if (generation_ != nullptr && generationWritable_)
    __atomic_fetch_add(static_cast<uint64_t*>(generation_), 1, __ATOMIC_RELEASE);
  seenGeneration_ = Generation();
  keyCache_.clear();
  valueCache_.clear();
  valueCacheBytes_ = 0;
  cacheValid_ = false;
  // The space kept for deletions on a full disk is made again once there is room.
  if (::geteuid() == 0) {
    std::string reserve = ReserveFile();
    if (CheckFile(reserve, 0) == FileState::kAbsent) {
      int fd = ::open(reserve.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (::posix_fallocate(fd, 0, kReserveBytes) != 0) ::unlink(reserve.c_str());
        ::close(fd);
      }
    }
  }
  return ERROR_SUCCESS;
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
  if (!Cacheable()) return false;
  auto it = keyCache_.find(folded);
  if (it == keyCache_.end()) return false;
  *key = it->second;
  return true;
}

void Hive::Remember(const std::string& folded, CachedKey key) {
  // Only what was read outside a write is kept: a write's own changes may still be undone.
  if (!Cacheable()) return;
  if (keyCache_.size() >= kMaxCachedKeys) keyCache_.clear();
  keyCache_.emplace(folded, std::move(key));
}

namespace {
std::string ValueKey(int64_t key, const std::string& folded) {
  std::string joined(reinterpret_cast<const char*>(&key), sizeof key);
  joined += folded;
  return joined;
}
}  // namespace

const Hive::CachedValue* Hive::FindValue(int64_t key, const std::string& folded) {
  if (!Cacheable()) return nullptr;
  auto it = valueCache_.find(ValueKey(key, folded));
  return it == valueCache_.end() ? nullptr : &it->second;
}

void Hive::RememberValue(int64_t key, const std::string& folded, CachedValue value) {
  if (!Cacheable() || value.data.size() > kMaxCachedValueSize) return;
  if (valueCacheBytes_ + value.data.size() + folded.size() > kMaxCachedValueBytes ||
      valueCache_.size() >= kMaxCachedKeys) {
    valueCache_.clear();
    valueCacheBytes_ = 0;
  }
  valueCacheBytes_ += value.data.size() + folded.size();
  valueCache_.insert_or_assign(ValueKey(key, folded), std::move(value));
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

namespace win32::registry {

void UseUnsyncedHivesForTesting() { detail::g_unsynced.store(true, std::memory_order_relaxed); }

}  // namespace win32::registry
