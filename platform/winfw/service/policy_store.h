// The firewall's policy as the service keeps it: the six values of each profile type and the
// rules in their order, in winfw/policy.db (SQLite, write-ahead log; root's, 0600) and in memory.
// Every change is committed before it is answered, so what a caller was told survives a kill of
// the service: each as one transaction, except a rule's removal, which is one record appended to
// winfw/policy.db-removed (root's, 0600) and deleted from the database with the removals beside
// it in one transaction later (at kRemovalBatch of them, before any rule is written, and when the
// store closes); the records left in the file are deleted at the next open before anything is
// loaded. A write equal to the stored value changes nothing. Thread-safe (one mutex guards the
// database, the removals' file and the copy in memory); the log's checkpoints run on a thread of
// the store's own.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win32/base.h"

namespace winfw::service {

class PolicyStore {
 public:
  PolicyStore() = default;
  ~PolicyStore();
  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  // Opens (or makes) the database at `path` and loads it; false with the reason.
  bool Open(const std::string& path, std::string* error);

  HRESULT GetPolicy(long profile, const std::string& name, nlohmann::json* value);
  // *changed is false when the value was already stored.
  HRESULT SetPolicy(long profile, const std::string& name, const nlohmann::json& value,
                    bool* changed);
  // {"1": {name: value, ...}, "2": ..., "4": ...}
  nlohmann::json ShowPolicy();

  size_t RuleCount();
  nlohmann::json ListRules();
  HRESULT GetRule(const std::string& name, nlohmann::json* rule);
  HRESULT GetRuleProperty(const std::string& name, const std::string& property,
                          nlohmann::json* value);
  HRESULT SetRuleProperty(const std::string& name, const std::string& property,
                          const nlohmann::json& value, bool* changed);
  HRESULT AddRule(const nlohmann::json& candidate);
  HRESULT RemoveRule(const std::string& name);
  // While held (a writer's pass is open), the log's checkpoint waits until it is let go, unless
  // the log reaches kMostPages: the pass's commits then do not share the processors with it.
  void HoldCheckpoints(bool hold);

  // More rules than this are refused (ERROR_NOT_ENOUGH_QUOTA).
  static constexpr size_t kMaxRules = 50000;
  // Removals recorded in the removals' file that are deleted from the database in one
  // transaction.
  static constexpr size_t kRemovalBatch = 256;

 private:
  bool Execute(const char* sql, std::string* error);
  bool StoreValue(long profile, const std::string& name, long value);
  // Inserts the rule, or updates the row of `seq`; `renamed` when its name differs from the
  // stored one.
  bool StoreRule(long long seq, const nlohmann::json& rule, bool insert, bool renamed,
                 long long* newSeq);
  bool DeleteRule(long long seq);
  // Opens the removals' file and deletes from the database the removals it records.
  bool OpenRemovals(const std::string& path, std::string* error);
  // Makes the removal of the row durable: a record in the removals' file, or else its delete.
  bool RecordRemoval(long long seq);
  // Deletes the recorded removals from the database in one transaction and empties the file;
  // false (the records kept) when that transaction failed.
  bool ApplyRemovals();
  bool Load(std::string* error);
  // The statement of `slot`, prepared once and reset for its next use.
  sqlite3_stmt* Prepared(int slot, const char* sql);
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  void CheckpointLoop();

  // A checkpoint is asked for once the log holds this many pages (SQLite's own threshold).
  static constexpr int kCheckpointPages = 1000;
  // Past this many the committing connection checkpoints the log itself.
  static constexpr int kMostPages = 4 * kCheckpointPages;

  std::mutex mutex_;
  sqlite3* db_ = nullptr;                                  // guarded by mutex_
  sqlite3_stmt* prepared_[5] = {};                         // guarded by mutex_
  std::map<std::pair<long, std::string>, long> values_;    // guarded by mutex_
  std::map<long long, nlohmann::json> rules_;              // by sequence; guarded by mutex_
  std::unordered_map<std::string, long long> ruleByName_;  // guarded by mutex_
  int removalsFd_ = -1;                                    // guarded by mutex_
  off_t removalsBytes_ = 0;         // where the next record goes; guarded by mutex_
  std::vector<long long> removed_;  // recorded, not yet deleted; guarded by mutex_

  // The log's checkpoints, made on a thread and a connection of their own.
  sqlite3* checkpointDb_ = nullptr;  // the checkpointer's alone once it runs
  std::thread checkpointer_;
  std::mutex checkpointMutex_;
  std::condition_variable checkpointWanted_;
  bool checkpointDue_ = false;     // guarded by checkpointMutex_
  bool checkpointerEnds_ = false;  // guarded by checkpointMutex_
  bool checkpointsHeld_ = false;   // guarded by checkpointMutex_
};

}  // namespace winfw::service
