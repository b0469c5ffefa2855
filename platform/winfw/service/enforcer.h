// The firewall service's packet filter: while the service runs in the network namespace that
// EnforceNamespace names, it turns the effective policy into the ruleset of its own nftables
// table and loads it in one transaction per burst of changes (changes that arrive while a load
// runs, while a client still has changes queued or a writer's pass open, or within kQuiet of the
// change before outside a pass, go into the next one). A rule's nftables handles and counters are
// read from the table when asked for; the table stays when the service stops. Thread-safe: the
// server's connection threads tell it of changes, its own thread loads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "policy_store.h"
#include "ruleset.h"

namespace winfw::service {

class Enforcer {
 public:
  explicit Enforcer(PolicyStore& store);
  ~Enforcer();
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // Decides whether to filter here and, if so, loads the policy as it is now on its thread.
  void Start();
  // Ends the loading thread; the table stays as loaded.
  void Stop();

  // A change was committed; `inPass` when its writer had a pass open, which stands for the
  // quiet that a change outside a pass waits for.
  void NoteChange(bool inPass = false);
  // While held, a pending load waits (a client has more changes queued); with kQuiet, at most
  // kMaxHold after the first change it covers.
  void Hold();
  void Release();
  // A writer's pass: a hold that its end lets go of without waiting for kQuiet, since the writer
  // says that its changes are complete. A pass that ends without that word (its connection was
  // lost midway) counts its changes as made at its end, so that they wait kQuiet as any others.
  void BeginPass();
  void EndPass(bool complete);

  // {"enforcing": bool, "reason": "...", "namespace": "...", "loads": n, "lastError": "...",
  //  "rules": [{"name", "outcome", "reason", "handles": [...], "packets", "bytes"}...]}, the
  // handles and counters as nftables holds them now.
  nlohmann::json State();
  // The loads made so far, whether a committed change waits for one, and how many writers'
  // passes are open; cheap.
  void Progress(unsigned long long* loads, bool* pending, int* passes);

  // Whether Start found the service in the namespace it filters.
  bool enforcing() const { return enforcing_; }
  // The name of the rule at that position of the last load; empty when there is none.
  std::string RuleNameAt(size_t position);

  static constexpr std::chrono::seconds kMaxHold{30};
  // A pending load waits until no change has come for this long outside a writer's pass: a
  // writer that waits for each answer (the firewall's COM objects do) has nothing queued between
  // its changes, and loading each state on the way would cost a whole table's load per change.
  static constexpr std::chrono::milliseconds kQuiet{100};
  // A load that failed (the table in force stays as it was, never an empty or open one) is tried
  // again once this long has passed; changes made meanwhile go into that try.
  static constexpr std::chrono::seconds kRetry{5};

 private:
  void LoadLoop();
  // When the pending load is due; mutex_ held.
  std::chrono::steady_clock::time_point DueLocked() const;
  // Wakes the loader when it sleeps past the moment the pending load is now due; mutex_ held.
  void WakeIfDueEarlier();
  // Builds the ruleset and loads it; false (logged, lastError_ set) when it was not loaded.
  bool Load();
  ruleset::Input GatherInput();
  void Log(const std::string& line);

  PolicyStore& store_;
  bool enforcing_ = false;  // set by Start
  std::string namespace_, reason_;

  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned long long generation_ = 0;  // guarded by mutex_
  unsigned long long applied_ = 0;     // guarded by mutex_
  int holds_ = 0;                      // guarded by mutex_
  int passes_ = 0;                     // the open passes among holds_; guarded by mutex_
  std::chrono::steady_clock::time_point pendingSince_;  // guarded by mutex_
  // The last change made outside a writer's pass, from which kQuiet counts.
  std::chrono::steady_clock::time_point lastLooseChange_;  // guarded by mutex_
  std::chrono::steady_clock::time_point retryAt_;          // after a failed load; guarded by mutex_
  // Until when the loader sleeps: max while it waits for a change, min while it is awake.
  std::chrono::steady_clock::time_point wakeAt_;  // guarded by mutex_
  bool ending_ = false;                           // guarded by mutex_
  unsigned long long loads_ = 0;                  // guarded by mutex_
  double lastLoadMs_ = 0;                         // guarded by mutex_
  std::string lastError_;                         // guarded by mutex_
  std::vector<ruleset::RuleOutcome> rules_;       // guarded by mutex_
  // Held while the table is replaced and rules_ follows it, and while State lists the table, so
  // that the positions in a listing are those of rules_. Taken before mutex_.
  std::mutex tableMutex_;
  std::thread loader_;

  std::mutex logMutex_;  // guards the log file's writes
};

}  // namespace winfw::service
