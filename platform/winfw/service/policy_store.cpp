// The service's policy database.
#include "policy_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "rule_model.h"

namespace winfw::service {
namespace {

using nlohmann::json;

constexpr HRESULT kTooManyRules = static_cast<HRESULT>(0x80070718);  // ERROR_NOT_ENOUGH_QUOTA
constexpr HRESULT kStoreFailed = static_cast<HRESULT>(0x8007001F);   // ERROR_GEN_FAILURE

// Owns one prepared statement.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }
  bool ok() const { return statement_ != nullptr; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

std::string DumpRule(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Opens the file (made when missing) as a private regular file of this account, never through a
// link; -1 with the reason otherwise.
int OpenPrivateFile(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = "cannot open " + path;
    return -1;
  }
  struct stat st {};
  bool fine =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
  if (fine && (st.st_mode & 077) != 0) fine = ::fchmod(fd, 0600) == 0;
  if (!fine) {
    ::close(fd);
    *error = path + " is not a private file of this account";
    return -1;
  }
  return fd;
}

// A removal in the removals' file: the row's sequence and its check, which a record that was
// not written whole (a power loss) fails.
struct RemovalRecord {
  int64_t seq;
  uint64_t check;
};
constexpr uint64_t kRemovalMark = 0x52454d4f56454421;  // "REMOVED!"
uint64_t RemovalCheck(int64_t seq) { return static_cast<uint64_t>(seq) ^ kRemovalMark; }

json PolicyJson(const std::string& name, long stored) {
  PropertyType type{};
  PolicyValueType(name, &type);
  return type == PropertyType::kBool ? json(stored != 0) : json(stored);
}

}  // namespace

PolicyStore::~PolicyStore() {
  {
    std::lock_guard<std::mutex> lock(checkpointMutex_);
    checkpointerEnds_ = true;
    checkpointWanted_.notify_all();
  }
  if (checkpointer_.joinable()) checkpointer_.join();
  if (checkpointDb_ != nullptr) sqlite3_close(checkpointDb_);
  // What is still recorded only in the removals' file is deleted now; should that fail, the next
  // open deletes it.
  if (db_ != nullptr && removalsFd_ >= 0) ApplyRemovals();
  if (removalsFd_ >= 0) ::close(removalsFd_);
  for (sqlite3_stmt* statement : prepared_) sqlite3_finalize(statement);
  // The last connection's close moves what the log holds into the file.
  if (db_ != nullptr) sqlite3_close(db_);
}

// After each commit, with the pages the log holds: past kCheckpointPages the checkpointer is
// asked to move them into the file. The commit itself does not wait for that move (nor for the
// syncs it makes), as it would every thousand pages with SQLite's own checkpoints. The log starts
// again from its beginning only once a checkpoint has moved all of it, which commits that keep
// coming may prevent: past kMostPages the committing connection checkpoints it itself, as SQLite
// would, so that the log stays bounded.
int PolicyStore::OnCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto* store = static_cast<PolicyStore*>(self);
  if (pages < kCheckpointPages) return SQLITE_OK;
  if (pages >= kMostPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  std::lock_guard<std::mutex> lock(store->checkpointMutex_);
  if (!store->checkpointDue_) {
    store->checkpointDue_ = true;
    store->checkpointWanted_.notify_all();
  }
  return SQLITE_OK;
}

// On a connection of its own, so that commits go on meanwhile. A passive checkpoint never waits
// for a writer; the pages it could not move are moved by the next one.
void PolicyStore::CheckpointLoop() {
  std::unique_lock<std::mutex> lock(checkpointMutex_);
  while (true) {
    checkpointWanted_.wait(
        lock, [this] { return (checkpointDue_ && !checkpointsHeld_) || checkpointerEnds_; });
    if (checkpointerEnds_) return;
    checkpointDue_ = false;
    lock.unlock();
    if (sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr) != SQLITE_OK)
      std::fprintf(stderr, "winfwd: the policy's log could not be checkpointed: %s\n",
                   sqlite3_errmsg(checkpointDb_));
    lock.lock();
  }
}

void PolicyStore::HoldCheckpoints(bool hold) {
  std::lock_guard<std::mutex> lock(checkpointMutex_);
  checkpointsHeld_ = hold;
  if (!hold && checkpointDue_) checkpointWanted_.notify_all();
}

sqlite3_stmt* PolicyStore::Prepared(int slot, const char* sql) {
  sqlite3_stmt*& statement = prepared_[slot];
  if (statement == nullptr) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK)
      statement = nullptr;
  } else {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  return statement;
}

bool PolicyStore::Execute(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error != nullptr) *error = message != nullptr ? message : "unknown failure";
  sqlite3_free(message);
  return false;
}

bool PolicyStore::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = OpenPrivateFile(path, error);
  if (fd < 0) return false;
  ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    *error = "cannot open the database " + path;
    return false;
  }
  sqlite3_busy_timeout(db_, 10000);
  // In the write-ahead log a commit is on its way to the disk once written: a kill of the
  // process loses nothing committed. A power loss may lose the last commits, never the file.
  if (!Execute("PRAGMA journal_mode=WAL", error) || !Execute("PRAGMA synchronous=NORMAL", error) ||
      !Execute("CREATE TABLE IF NOT EXISTS profile_values (profile INTEGER NOT NULL, name TEXT "
               "NOT NULL, value INTEGER NOT NULL, PRIMARY KEY (profile, name))",
               error) ||
      !Execute("CREATE TABLE IF NOT EXISTS rules (seq INTEGER PRIMARY KEY AUTOINCREMENT, name "
               "TEXT NOT NULL UNIQUE, props TEXT NOT NULL)",
               error))
    return false;
  if (!OpenRemovals(path + "-removed", error) || !Load(error)) return false;
  // Checkpoints leave the requests' way when a second connection can make them; otherwise SQLite
  // makes them as before.
  if (sqlite3_open_v2(path.c_str(), &checkpointDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) == SQLITE_OK &&
      sqlite3_exec(checkpointDb_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    sqlite3_busy_timeout(checkpointDb_, 10000);
    sqlite3_wal_hook(db_, &PolicyStore::OnCommit, this);  // in place of the automatic checkpoints
    checkpointer_ = std::thread([this] { CheckpointLoop(); });
  } else {
    sqlite3_close(checkpointDb_);
    checkpointDb_ = nullptr;
  }
  return true;
}

bool PolicyStore::Load(std::string* error) {
  for (long profile : {1L, 2L, 4L})
    for (const auto& name : PolicyValueNames()) values_[{profile, name}] = DefaultPolicyValue(name);
  {
    Statement select(db_, "SELECT profile, name, value FROM profile_values");
    if (!select.ok()) {
      *error = "cannot read the profile values";
      return false;
    }
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
      long profile = static_cast<long>(sqlite3_column_int64(select.get(), 0));
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 1));
      long value = static_cast<long>(sqlite3_column_int64(select.get(), 2));
      long checked = 0;
      // A row that is not a value of this policy (another writer's) is ignored.
      if (name == nullptr || !IsProfileType(profile) ||
          FAILED(CheckPolicyValue(name, PolicyJson(name, value), &checked)))
        continue;
      values_[{profile, name}] = checked;
    }
  }
  Statement select(db_, "SELECT seq, name, props FROM rules ORDER BY seq");
  if (!select.ok()) {
    *error = "cannot read the rules";
    return false;
  }
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    long long seq = sqlite3_column_int64(select.get(), 0);
    const char* props = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 2));
    if (props == nullptr) continue;
    json parsed = json::parse(props, nullptr, false);
    json rule;
    if (parsed.is_discarded() || FAILED(CheckRule(parsed, &rule))) {
      std::fprintf(stderr, "winfwd: rule row %lld is unreadable; skipped\n", seq);
      continue;
    }
    std::string name = rule["Name"].get<std::string>();
    if (ruleByName_.count(name) != 0) continue;
    ruleByName_[name] = seq;
    rules_[seq] = std::move(rule);
  }
  return true;
}

bool PolicyStore::StoreValue(long profile, const std::string& name, long value) {
  sqlite3_stmt* upsert = Prepared(0,
                                  "INSERT INTO profile_values (profile, name, value) VALUES (?, ?, "
                                  "?) ON CONFLICT (profile, name) DO UPDATE SET value = "
                                  "excluded.value");
  if (upsert == nullptr) return false;
  sqlite3_bind_int64(upsert, 1, profile);
  sqlite3_bind_text(upsert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(upsert, 3, value);
  bool done = sqlite3_step(upsert) == SQLITE_DONE;
  sqlite3_reset(upsert);
  return done;
}

bool PolicyStore::StoreRule(long long seq, const json& rule, bool insert, bool renamed,
                            long long* newSeq) {
  // A removed rule's row goes first: a rule added (or renamed) under its name takes its place.
  if (!ApplyRemovals()) return false;
  std::string name = rule["Name"].get<std::string>();
  std::string props = DumpRule(rule);
  // A change that keeps the name leaves the name's index alone: the commit writes the rule's
  // page only, and the log grows (and is checkpointed) half as fast.
  renamed = renamed || insert;
  sqlite3_stmt* statement = insert ? Prepared(1, "INSERT INTO rules (name, props) VALUES (?, ?)")
                            : renamed
                                ? Prepared(2, "UPDATE rules SET name = ?, props = ? WHERE seq = ?")
                                : Prepared(4, "UPDATE rules SET props = ? WHERE seq = ?");
  if (statement == nullptr) return false;
  int at = 1;
  if (renamed) sqlite3_bind_text(statement, at++, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, at++, props.c_str(), -1, SQLITE_TRANSIENT);
  if (!insert) sqlite3_bind_int64(statement, at, seq);
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_reset(statement);
  if (!done) return false;
  if (newSeq != nullptr) *newSeq = sqlite3_last_insert_rowid(db_);
  return true;
}

bool PolicyStore::DeleteRule(long long seq) {
  sqlite3_stmt* statement = Prepared(3, "DELETE FROM rules WHERE seq = ?");
  if (statement == nullptr) return false;
  sqlite3_bind_int64(statement, 1, seq);
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_reset(statement);
  return done;
}

bool PolicyStore::OpenRemovals(const std::string& path, std::string* error) {
  removalsFd_ = OpenPrivateFile(path, error);
  if (removalsFd_ < 0) return false;
  RemovalRecord records[1024];
  off_t at = 0;
  for (bool end = false; !end;) {
    ssize_t n = ::pread(removalsFd_, records, sizeof records, at);
    if (n < 0) {
      *error = "cannot read " + path;
      return false;
    }
    end = static_cast<size_t>(n) < sizeof records;
    const size_t whole = static_cast<size_t>(n) / sizeof(RemovalRecord);
    for (size_t i = 0; i < whole; ++i) {
      if (records[i].check != RemovalCheck(records[i].seq)) {
        end = true;
        break;
      }
      removed_.push_back(records[i].seq);
      at += static_cast<off_t>(sizeof(RemovalRecord));
    }
  }
  struct stat st {};
  if (::fstat(removalsFd_, &st) == 0 && st.st_size > at)
    std::fprintf(stderr, "winfwd: %s ends in %lld bytes that hold no removal; ignored\n",
                 path.c_str(), static_cast<long long>(st.st_size - at));
  removalsBytes_ = st.st_size;
  // Emptied only once the database holds the removals, which stay recorded meanwhile.
  if (!ApplyRemovals() || (removalsBytes_ != 0 && ::ftruncate(removalsFd_, 0) != 0)) {
    *error = "cannot delete the removals recorded in " + path;
    return false;
  }
  removalsBytes_ = 0;
  return true;
}

// One record in the file, written in place of a partial one (a failed write) before it; a
// removal that cannot be recorded is deleted at once.
bool PolicyStore::RecordRemoval(long long seq) {
  if (removalsFd_ >= 0) {
    const RemovalRecord record{seq, RemovalCheck(seq)};
    if (::pwrite(removalsFd_, &record, sizeof record, removalsBytes_) ==
        static_cast<ssize_t>(sizeof record)) {
      removalsBytes_ += static_cast<off_t>(sizeof record);
      removed_.push_back(seq);
      // A batch that failed is tried again a batch later, not at every removal.
      if (removed_.size() % kRemovalBatch == 0) ApplyRemovals();
      return true;
    }
  }
  return DeleteRule(seq);
}

bool PolicyStore::ApplyRemovals() {
  if (removed_.empty()) return true;
  if (!Execute("BEGIN IMMEDIATE", nullptr)) return false;
  for (long long seq : removed_)
    if (!DeleteRule(seq)) {
      Execute("ROLLBACK", nullptr);
      return false;
    }
  if (!Execute("COMMIT", nullptr)) {
    Execute("ROLLBACK", nullptr);
    return false;
  }
  removed_.clear();
  // Records that stay (the file could not be emptied) delete nothing again: a sequence is never
  // given to another row.
  if (::ftruncate(removalsFd_, 0) == 0) removalsBytes_ = 0;
  return true;
}

HRESULT PolicyStore::GetPolicy(long profile, const std::string& name, json* value) {
  PropertyType type{};
  if (!IsProfileType(profile) || !PolicyValueType(name, &type)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  *value = PolicyJson(name, values_[{profile, name}]);
  return S_OK;
}

HRESULT PolicyStore::SetPolicy(long profile, const std::string& name, const json& value,
                               bool* changed) {
  *changed = false;
  long stored = 0;
  if (!IsProfileType(profile)) return E_INVALIDARG;
  if (HRESULT hr = CheckPolicyValue(name, value, &stored); FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(mutex_);
  long& current = values_[{profile, name}];
  if (current == stored) return S_OK;
  if (!StoreValue(profile, name, stored)) return kStoreFailed;
  current = stored;
  *changed = true;
  return S_OK;
}

json PolicyStore::ShowPolicy() {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::object();
  for (const auto& [key, value] : values_)
    out[std::to_string(key.first)][key.second] = PolicyJson(key.second, value);
  return out;
}

size_t PolicyStore::RuleCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rules_.size();
}

json PolicyStore::ListRules() {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::array();
  for (const auto& [seq, rule] : rules_) out.push_back(rule);
  return out;
}

HRESULT PolicyStore::GetRule(const std::string& name, json* rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = ruleByName_.find(name);
  if (found == ruleByName_.end()) return kNotFound;
  *rule = rules_[found->second];
  return S_OK;
}

HRESULT PolicyStore::GetRuleProperty(const std::string& name, const std::string& property,
                                     json* value) {
  PropertyType type{};
  if (!RulePropertyType(property, &type)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = ruleByName_.find(name);
  if (found == ruleByName_.end()) return kNotFound;
  *value = rules_[found->second][property];
  return S_OK;
}

HRESULT PolicyStore::SetRuleProperty(const std::string& name, const std::string& property,
                                     const json& value, bool* changed) {
  *changed = false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = ruleByName_.find(name);
  if (found == ruleByName_.end()) return kNotFound;
  long long seq = found->second;
  json rule = rules_[seq];
  if (HRESULT hr = winfw::SetRuleProperty(rule, property, value); FAILED(hr)) return hr;
  if (rule == rules_[seq]) return S_OK;
  std::string newName = rule["Name"].get<std::string>();
  if (newName != name && ruleByName_.count(newName) != 0) return kAlreadyExists;
  if (!StoreRule(seq, rule, false, newName != name, nullptr)) return kStoreFailed;
  if (newName != name) {
    ruleByName_.erase(found);
    ruleByName_[newName] = seq;
  }
  rules_[seq] = std::move(rule);
  *changed = true;
  return S_OK;
}

HRESULT PolicyStore::AddRule(const json& candidate) {
  json rule;
  if (HRESULT hr = CheckRule(candidate, &rule); FAILED(hr)) return hr;
  std::string name = rule["Name"].get<std::string>();
  std::lock_guard<std::mutex> lock(mutex_);
  if (ruleByName_.count(name) != 0) return kAlreadyExists;
  if (rules_.size() >= kMaxRules) return kTooManyRules;
  long long seq = 0;
  if (!StoreRule(0, rule, true, true, &seq)) return kStoreFailed;
  ruleByName_[name] = seq;
  rules_[seq] = std::move(rule);
  return S_OK;
}

HRESULT PolicyStore::RemoveRule(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = ruleByName_.find(name);
  if (found == ruleByName_.end()) return kNotFound;
  if (!RecordRemoval(found->second)) return kStoreFailed;
  rules_.erase(found->second);
  ruleByName_.erase(found);
  return S_OK;
}

}  // namespace winfw::service
