// Filters, layers and the subscribers of the filtering engine's events.
#include "events.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>

namespace winfw::service {
namespace {

using nlohmann::json;

std::string NewKey() {
  unsigned char b[16] = {};
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    static unsigned counter = 0;
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(++counter * 131 + i);
  }
  // These two lines mark the key as a version 4 (random) UUID: the high half of byte 6 becomes 4
  // and the top two bits of byte 8 become 10, so that 0xFF in both bytes turns into 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

json Record(const EventHub::Filter& filter) {
  return {{"id", filter.id},
          {"key", filter.key},
          {"name", filter.name},
          {"description", filter.description}};
}

// A field that is missing or no string reads as empty, so that an incomplete rule still gets its
// filter instead of a JSON exception.
std::string Text(const json& rule, const char* field) {
  auto found = rule.find(field);
  return found != rule.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A rule that doesn't say is enabled; a number counts as enabled unless it is 0. A value of
// another type, such as a string or null, disables the rule.
bool Enabled(const json& rule) {
  auto found = rule.find("Enabled");
  if (found == rule.end()) return true;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number_integer()) return found->get<long long>() != 0;
  return false;
}

}  // namespace

EventHub::EventHub() {
  // The defaults drop what no rule allows; their filters are Windows' own.
  Filter inbound{kDefaultInboundFilter, NewKey(), "Windows Firewall default inbound block",
                 "Drops inbound traffic that no rule allows", "default:inbound"};
  Filter outbound{kDefaultOutboundFilter, NewKey(), "Windows Firewall default outbound block",
                  "Drops outbound traffic that no rule allows", "default:outbound"};
  // Both identities begin with "default:", which keeps these two out of QueueFilterChanges'
  // removals and FilterIdOfRule's search: both look only at "rule:".
  filters_[inbound.identity] = inbound;
  filters_[outbound.identity] = outbound;
}

EventHub::~EventHub() { StopUpdater(); }

// Needs mutex_ held. A full queue keeps its older records and drops the new one; the count of
// dropped records goes out with the subscriber's next Wait.
void EventHub::Queue(Subscriber& subscriber, json record) {
  if (subscriber.queue.size() >= kMaxQueued) {
    ++subscriber.lost;
    return;
  }
  subscriber.queue.push_back(std::move(record));
}

// Must be called without mutex_, which it takes itself. The map points into `rules` and is used
// only within this call. Rules that aren't an array leave the map empty, which removes every rule
// filter.
void EventHub::UpdateFilters(const json& rules) {
  // A rule is one filter for each profile it applies to, all named like the rule.
  std::map<std::string, const json*> wanted;
  if (rules.is_array())
    for (const json& rule : rules) {
      if (!rule.is_object() || !Enabled(rule)) continue;
      // Without a Profiles number the rule applies to all three profiles, since every bit tested
      // below is set.
      long long profiles = 0x7FFFFFFF;
      if (auto found = rule.find("Profiles"); found != rule.end() && found->is_number_integer())
        profiles = found->get<long long>();
      // Profiles 5, for instance, gives two filters, for 1 and 4. The identity holds the rule's
      // whole text, so an edit to any field makes a new identity: the old filter goes and another
      // comes with a new id and key. Rules with identical text share one filter per profile.
      for (long long profile : {1, 2, 4})
        if ((profiles & profile) != 0)
          wanted.emplace("rule:" + std::to_string(profile) + ":" + rule.dump(), &rule);
    }
  uint64_t nextId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t firstId = nextFilterId_;
    QueueFilterChanges(wanted);
    // 0 stands for "no id was given out", in which case there is nothing to save. The saving
    // itself comes after mutex_ is released, so that it holds up neither lookups nor waiting
    // subscribers.
    if (nextFilterId_ != firstId) nextId = nextFilterId_;
  }
  if (nextId == 0) return;
  // Two updates may end in either order: only a higher mark is saved.
  std::lock_guard<std::mutex> saved(savedMutex_);
  // If the update that reached 15 saves before the one that reached 12, the second stops here;
  // saving 12 would let ids 12 to 14 be given out again after a restart that continues from the
  // saved mark.
  if (!saveNextId_ || nextId <= savedNextId_) return;
  saveNextId_(nextId);
  savedNextId_ = nextId;
}

// Ids only move forward: a `next` below the current one changes nothing in the numbering. `save`
// runs with savedMutex_ held, so it must not call back into this method.
void EventHub::ContinueFilterIds(uint64_t next, std::function<void(uint64_t)> save) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nextFilterId_ = std::max(nextFilterId_, next);
  }
  std::lock_guard<std::mutex> saved(savedMutex_);
  saveNextId_ = std::move(save);
  savedNextId_ = next;
}

// Needs mutex_ held. Removals are queued before additions, so a follower of both sees an edited
// rule as change 2 for the old filter, then change 1 for the new one.
void EventHub::QueueFilterChanges(const std::map<std::string, const json*>& wanted) {
  std::vector<json> changes;
  for (auto it = filters_.begin(); it != filters_.end();) {
    if (it->first.rfind("rule:", 0) == 0 && wanted.count(it->first) == 0) {
      changes.push_back({{"change", 2}, {"key", it->second.key}, {"id", it->second.id}});
      it = filters_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [identity, rule] : wanted) {
    if (filters_.count(identity) != 0) continue;
    Filter filter{nextFilterId_++, NewKey(), Text(*rule, "Name"), Text(*rule, "Description"),
                  identity};
    changes.push_back({{"change", 1}, {"key", filter.key}, {"id", filter.id}});
    filters_[identity] = filter;
  }
  if (changes.empty()) return;
  for (auto& [number, subscriber] : subscribers_) {
    if (subscriber.netEvents) continue;
    for (const json& change : changes) {
      // Bit 1 of the flags asks for additions and bit 2 for removals; flags of 3 get both.
      const uint32_t wants = change["change"] == 1 ? 1u : 2u;
      if ((subscriber.flags & wants) != 0) Queue(subscriber, change);
    }
  }
  queued_.notify_all();
}

// rules_ is set without the lock, so this call has to come before other threads use the hub.
void EventHub::StartUpdater(std::function<json()> rules) {
  rules_ = std::move(rules);
  updater_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // With no filter subscriber the rules are left unread, however often they change; dirty_
      // stays set until a lookup or a new subscriber needs the filters.
      dirtied_.wait(lock, [&] { return (dirty_ && FollowedLocked()) || updaterEnds_; });
      // Returns at once unless updates are held. The limit counts from the first unread change, so
      // later changes don't push it back.
      dirtied_.wait_until(lock, dirtySince_ + kHoldAtMost, [&] { return !held_ || updaterEnds_; });
      if (updaterEnds_) return;
      if (!dirty_) continue;  // a lookup read the rules meanwhile
      // Cleared before the rules are read: a change that lands during the read sets it again and
      // gets another round. The lock is let go because UpdateFilters takes it.
      dirty_ = false;
      lock.unlock();
      UpdateFilters(rules_());
      lock.lock();
    }
  });
}

bool EventHub::FollowedLocked() const {
  for (const auto& [number, subscriber] : subscribers_)
    if (!subscriber.netEvents) return true;
  return false;
}

// Brings the filters up to date on the caller's own thread, regardless of HoldUpdates. Callers
// must not hold mutex_ yet. Until StartUpdater has supplied rules_, the change stays noted for
// later.
void EventHub::RefreshIfDirty() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dirty_ || !rules_) return;
    dirty_ = false;
  }
  UpdateFilters(rules_());
}

void EventHub::NoteRulesChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the change that made the filters stale wakes the updater: until it has read the rules,
  // the changes after it are covered by that read.
  if (dirty_) return;
  dirty_ = true;
  dirtySince_ = std::chrono::steady_clock::now();
  dirtied_.notify_all();
}

// A flag, not a count: one call with false ends the hold, however many calls set it.
void EventHub::HoldUpdates(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = hold;
  if (!hold) dirtied_.notify_all();
}

void EventHub::StopUpdater() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    updaterEnds_ = true;
    dirtied_.notify_all();
  }
  // Joined outside the lock, which the updater needs in order to wake and see updaterEnds_. A
  // second call, as from the destructor, finds nothing to join.
  if (updater_.joinable()) updater_.join();
}

std::optional<json> EventHub::FilterById(uint64_t id) {
  RefreshIfDirty();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [identity, filter] : filters_)
    if (filter.id == id) return Record(filter);
  return std::nullopt;
}

std::optional<json> EventHub::FilterByKey(const std::string& key) {
  RefreshIfDirty();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [identity, filter] : filters_)
    if (filter.key == key) return Record(filter);
  return std::nullopt;
}

// A rule in several profiles has several filters of the same name; the lowest id is the answer, so
// filters 70 and 71 give 70. No match gives 0.
uint64_t EventHub::FilterIdOfRule(const std::string& name) {
  RefreshIfDirty();
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t found = 0;
  for (const auto& [identity, filter] : filters_)
    if (identity.rfind("rule:", 0) == 0 && filter.name == name && (found == 0 || filter.id < found))
      found = filter.id;
  return found;
}

std::optional<json> EventHub::LayerById(long long id) {
  struct Layer {
    long long id;
    const char* name;
  };
  static const Layer kLayers[] = {{44, "ALE Receive/Accept v4 Layer"},
                                  {46, "ALE Receive/Accept v6 Layer"},
                                  {48, "ALE Connect v4 Layer"},
                                  {50, "ALE Connect v6 Layer"}};
  for (const Layer& layer : kLayers)
    if (layer.id == id) return json{{"id", layer.id}, {"name", layer.name}};
  return std::nullopt;
}

long EventHub::Subscribe(const std::string& kind, uint32_t flags) {
  // A new follower's records start from the filters as they are now.
  if (kind != "netEvents") RefreshIfDirty();
  std::lock_guard<std::mutex> lock(mutex_);
  long number = ++nextSubscriber_;
  Subscriber& subscriber = subscribers_[number];
  subscriber.netEvents = kind == "netEvents";
  subscriber.flags = flags;
  // For net events, bit 1 of the flags means collecting from the start; each later wait sets it
  // anew.
  subscriber.collect = subscriber.netEvents && (flags & 1u) != 0;
  // The updater may be asleep over changes nobody followed; a filter subscriber makes its
  // condition true.
  dirtied_.notify_all();
  return number;
}

// Wakes nobody: a wait under way for this number ends at the next notification or its own time
// limit.
void EventHub::Unsubscribe(long subscriber) {
  std::lock_guard<std::mutex> lock(mutex_);
  subscribers_.erase(subscriber);
}

bool EventHub::HasQueuedLocked(long number) {
  auto found = subscribers_.find(number);
  // A subscriber that is gone counts as ready, so that its waiter stops waiting.
  return found == subscribers_.end() || !found->second.queue.empty() || found->second.netCount != 0;
}

json EventHub::Wait(long number, bool collect, std::chrono::milliseconds atMost) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = subscribers_.find(number);
  if (found == subscribers_.end()) return {{"records", json::array()}, {"lost", 0}};
  found->second.collect = collect;
  queued_.wait_for(lock, atMost, [&] { return woken_ || HasQueuedLocked(number); });
  json records = json::array();
  unsigned long long lost = 0;
  // Looked up again because the wait releases the lock, and Unsubscribe may have erased the entry
  // meanwhile.
  found = subscribers_.find(number);
  if (found != subscribers_.end()) {
    for (json& record : found->second.queue) records.push_back(std::move(record));
    found->second.queue.clear();
    lost = found->second.lost;
    found->second.lost = 0;
  }
  return {{"records", std::move(records)}, {"lost", lost}};
}

std::string EventHub::WaitNetEvents(long number, bool collect, std::chrono::milliseconds atMost) {
  std::string records;
  uint32_t count = 0;
  unsigned long long lost = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = subscribers_.find(number);
    if (found == subscribers_.end()) return wire::NetEventBatch({}, 0, 0);
    found->second.collect = collect;
    queued_.wait_for(lock, atMost, [&] { return woken_ || HasQueuedLocked(number); });
    found = subscribers_.find(number);
    if (found != subscribers_.end()) {
      // The swap empties the subscriber's buffer without copying it; netCount has to be reset with
      // it, as it counts the records in those bytes. The batch is built after the lock is
      // released, so publishers aren't held up.
      records.swap(found->second.netRecords);
      count = found->second.netCount;
      found->second.netCount = 0;
      lost = found->second.lost;
      found->second.lost = 0;
    }
  }
  return wire::NetEventBatch(records, count, lost);
}

bool EventHub::IsNetEventSubscriber(long number) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = subscribers_.find(number);
  return found != subscribers_.end() && found->second.netEvents;
}

void EventHub::WakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stays set, so waits that start later return at once too.
  woken_ = true;
  queued_.notify_all();
}

json EventHub::State() {
  RefreshIfDirty();
  std::lock_guard<std::mutex> lock(mutex_);
  long netEvents = 0, filters = 0;
  for (const auto& [number, subscriber] : subscribers_)
    (subscriber.netEvents ? netEvents : filters)++;
  json list = json::array();
  for (const auto& [identity, filter] : filters_) list.push_back(Record(filter));
  return {{"netEventSubscribers", netEvents}, {"filterSubscribers", filters}, {"filters", list}};
}

bool EventHub::Collecting() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [number, subscriber] : subscribers_)
    if (subscriber.netEvents && subscriber.collect) return true;
  return false;
}

void EventHub::PublishNetEvent(const wire::NetEventRecord& event) {
  std::string encoded;
  // Encoded once, before the lock, and the same bytes are appended for each collecting subscriber.
  wire::AppendNetEvent(event, &encoded);
  bool wake = false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [number, subscriber] : subscribers_) {
    if (!subscriber.netEvents || !subscriber.collect) continue;
    // Both the number of records and their bytes are limited. An event that would pass either
    // limit is lost for this subscriber alone.
    if (subscriber.netCount >= kMaxQueued ||
        subscriber.netRecords.size() + encoded.size() > kMaxQueuedNetBytes) {
      ++subscriber.lost;
      continue;
    }
    subscriber.netRecords.append(encoded);
    // A waiter waits only while its queue is empty: the first record wakes it, the ones after
    // find it awake.
    if (++subscriber.netCount == 1) wake = true;
  }
  if (wake) queued_.notify_all();
}

}  // namespace winfw::service
