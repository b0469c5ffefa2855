// The filtering engine's side of the firewall service: the filters (one per enabled rule, each
// with an id and a key, and the defaults' filters with names of their own), the layers its events
// name, and the subscribers to network events and filter changes, each with a bounded queue of
// records (events beyond it are counted, not kept). A subscriber belongs to one connection of the
// service. Thread-safe: one mutex guards everything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "net_events.h"

namespace winfw::service {

class EventHub {
 public:
  struct Filter {
    uint64_t id = 0;
    std::string key;  // GUID text without braces
    std::string name;
    std::string description;
    std::string identity;  // what makes it this filter: the rule's stored values
  };

  static constexpr size_t kMaxQueued = 4096;
  // A subscriber's queued network events also stay within these bytes (their texts may be long).
  static constexpr size_t kMaxQueuedNetBytes = 4 << 20;
  // The ids of the defaults' filters (blocks of what no rule allows).
  static constexpr uint64_t kDefaultInboundFilter = 65001;
  static constexpr uint64_t kDefaultOutboundFilter = 65002;

  EventHub();
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Recomputes the filters from the rules (as the store lists them, in order) and queues one
  // change record per filter added or deleted to each subscriber that asked for it.
  void UpdateFilters(const nlohmann::json& rules);
  // As the engine's, a filter id is never given twice, across restarts of the service too (a
  // restarted service's filters are new ones): ids go on from `next`, and `save` is handed each
  // new first unused id, in increasing order. Before the first UpdateFilters.
  void ContinueFilterIds(uint64_t next, std::function<void(uint64_t next)> save);
  // Recomputes the filters on a thread of its own after NoteRulesChanged while a subscriber
  // follows the filters (a burst of rule changes costs a few readings of the rules); without one,
  // at the next lookup. StopUpdater ends the thread.
  void StartUpdater(std::function<nlohmann::json()> rules);
  void NoteRulesChanged();
  void StopUpdater();
  // While held (a writer's pass is open), the updater waits for the pass's end before it reads
  // the rules, but no longer than kHoldAtMost after the change that made the filters stale: a
  // pass's changes are then one update, and its commits do not share the processors and the
  // store's lock with a reading of every rule after each few of them. Lookups still see the
  // filters as the rules are.
  void HoldUpdates(bool hold);
  static constexpr std::chrono::milliseconds kHoldAtMost{1000};

  // The filter as a record ({"id", "key", "name", "description"}); none when there is none.
  std::optional<nlohmann::json> FilterById(uint64_t id);
  std::optional<nlohmann::json> FilterByKey(const std::string& key);
  // The id of the first enabled rule of that name's filter; 0 for none.
  uint64_t FilterIdOfRule(const std::string& name);
  static std::optional<nlohmann::json> LayerById(long long id);

  // kind "netEvents" (flags 1: its session collects network events now) or "filters" (the
  // notify flags); the subscriber's number.
  long Subscribe(const std::string& kind, uint32_t flags);
  void Unsubscribe(long subscriber);
  // Waits until records are queued for the subscriber or the time passed; the records (an
  // array) and the count of changes lost since the last call. `collect`: whether its session
  // collects network events now.
  nlohmann::json Wait(long subscriber, bool collect, std::chrono::milliseconds atMost);
  // The same for a subscriber to network events: its queued events and the count lost since the
  // last call, as one batch (net_events.h).
  std::string WaitNetEvents(long subscriber, bool collect, std::chrono::milliseconds atMost);
  bool IsNetEventSubscriber(long subscriber);
  // Wakes every waiter (the service stops).
  void WakeAll();

  // {"netEventSubscribers": n, "filterSubscribers": n, "filters": [{"id", "key", "name",
  // "description"}...]}.
  nlohmann::json State();
  // Whether any subscriber collects network events.
  bool Collecting();
  // Queues a network event to every subscriber that collects.
  void PublishNetEvent(const wire::NetEventRecord& event);

 private:
  struct Subscriber {
    bool netEvents = false;
    uint32_t flags = 0;
    bool collect = false;
    std::deque<nlohmann::json> queue;  // filter changes
    // Network events, already encoded one after another (each encoded once for all
    // subscribers), and how many.
    std::string netRecords;
    uint32_t netCount = 0;
    unsigned long long lost = 0;
  };
  bool HasQueuedLocked(long subscriber);  // with mutex_ held
  void Queue(Subscriber& subscriber, nlohmann::json record);
  // Brings the filters to the wanted ones (by identity) and queues the change records; with
  // mutex_ held.
  void QueueFilterChanges(const std::map<std::string, const nlohmann::json*>& wanted);
  bool FollowedLocked() const;             // a subscriber follows the filters; with mutex_ held
  void RefreshIfDirty();                   // without mutex_ held
  std::function<nlohmann::json()> rules_;  // set by StartUpdater
  std::mutex savedMutex_;
  std::function<void(uint64_t)> saveNextId_;  // guarded by savedMutex_
  uint64_t savedNextId_ = 0;                  // guarded by savedMutex_

  std::mutex mutex_;
  std::condition_variable queued_;
  std::map<std::string, Filter> filters_;   // by identity; guarded by mutex_
  uint64_t nextFilterId_ = 70000;           // guarded by mutex_
  std::map<long, Subscriber> subscribers_;  // guarded by mutex_
  long nextSubscriber_ = 0;                 // guarded by mutex_
  bool woken_ = false;                      // guarded by mutex_
  bool dirty_ = false;                      // guarded by mutex_
  bool held_ = false;                       // guarded by mutex_
  bool updaterEnds_ = false;                // guarded by mutex_
  // When dirty_ was last set; guarded by mutex_.
  std::chrono::steady_clock::time_point dirtySince_;
  std::condition_variable dirtied_;
  std::thread updater_;
};

}  // namespace winfw::service
