// Change notification of the registry. Every write records a change (key path and kind) in its
// hive, in the same transaction; one watcher thread per process, started by the first request,
// looks at the change records of the hives it watches a few times a second (at once after this
// process wrote) and signals the watches that a change matches. A watch fires once. A look reads
// a hive's records only when the hive's generation (mapped memory, counted up after each commit)
// has moved since the hive's last look, so an idle process that holds watches reads no database.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "registry_keys.h"
#include "registry_store.h"
#include "win32/sync.h"

namespace win32::registry::detail {
namespace {

constexpr size_t kMaxWatches = 4096;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kChangesPerLook = 10000;

// A synchronous request waits on this until its watch fires.
struct Waiter {
  std::mutex mutex;  // guards done
  std::condition_variable cv;
  bool done = false;
  void Fire() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

struct Watch {
  uintptr_t handle = 0;
  std::shared_ptr<Hive> hive;
  std::string path;
  bool subtree = false;
  DWORD filter = 0;
  HANDLE event = nullptr;
  std::shared_ptr<Waiter> waiter;
  int64_t armedAt = 0;  // the newest change already seen when the watch was armed
  // The hive's generation at the last look that read every change record for this watch; 0
  // until one did.
  uint64_t lookedAt = 0;
};

struct Watcher {
  std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  std::list<Watch> watches;
  pid_t started = 0;  // the process whose watcher thread runs (a forked child starts its own)
  uint64_t pokes = 0;
};

// How many watches are armed, so that closing a key that has none takes no lock.
std::atomic<size_t> g_armed{0};

Watcher& TheWatcher() {
  static auto* watcher = new Watcher;  // never destroyed: its thread runs until the process ends
  return *watcher;
}

void Fire(const Watch& watch) {
  if (watch.waiter) watch.waiter->Fire();
  if (watch.event != nullptr) SetEvent(watch.event);
}

bool Within(const std::string& path, const std::string& ancestor) {
  if (ancestor.empty()) return !path.empty();
  return path.size() > ancestor.size() && path.compare(0, ancestor.size(), ancestor) == 0 &&
         path[ancestor.size()] == '\\';
}

bool Matches(const Watch& watch, const std::string& path, int kind) {
  if ((kind & kChangeDeleted) != 0 && (path == watch.path || Within(watch.path, path))) return true;
  if ((static_cast<DWORD>(kind) & watch.filter & (kChangeName | kChangeLastSet)) == 0) return false;
  return path == watch.path || (watch.subtree && Within(path, watch.path));
}

struct Change {
  int64_t seq;
  std::string path;
  int kind;
};

// What a look found in one hive: the change records after the oldest armed point, whether records
// a watch needed were dropped (`gap`), and the generation they cover (0 when they may not cover
// every change made until then).
struct Look {
  std::vector<Change> changes;
  bool gap = false;
  uint64_t generation = 0;
};

// The changes of a hive after `after`; none read when the hive's generation is still `looked`.
Look ChangesAfter(Hive& hive, int64_t after, uint64_t looked) {
  Look look;
  auto lock = hive.Lock();
  if (!hive.present()) return look;
  // Read before the records: a change committed after it moves it on, and the next look reads.
  const uint64_t generation = hive.Generation();
  if (generation != 0 && generation == looked) {
    look.generation = generation;
    return look;
  }
  Statement oldest(hive, "SELECT COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM changes");
  if (oldest.Step() == SQLITE_ROW) look.gap = oldest.Int(1) > after && oldest.Int(0) > after + 1;
  Statement list(hive, "SELECT seq, path, kind FROM changes WHERE seq > ?1 ORDER BY seq LIMIT ?2");
  list.Bind(1, after).Bind(2, kChangesPerLook);
  while (list.Step() == SQLITE_ROW)
    look.changes.push_back({list.Int(0), list.Text(1), static_cast<int>(list.Int(2))});
  if (look.changes.size() < static_cast<size_t>(kChangesPerLook)) look.generation = generation;
  return look;
}

void LookOnce(Watcher& watcher, std::unique_lock<std::mutex>& lock) {
  // Per watched hive: the oldest armed point of its watches, and the generation of its last look
  // when all of them had it (else 0, and the records are read).
  struct Pending {
    std::shared_ptr<Hive> hive;
    int64_t after = 0;
    uint64_t looked = 0;
  };
  std::map<Hive*, Pending> hives;
  for (const auto& watch : watcher.watches) {
    auto [it, added] =
        hives.try_emplace(watch.hive.get(), Pending{watch.hive, watch.armedAt, watch.lookedAt});
    if (added) continue;
    it->second.after = std::min(it->second.after, watch.armedAt);
    if (it->second.looked != watch.lookedAt) it->second.looked = 0;
  }
  lock.unlock();
  std::map<Hive*, Look> found;
  for (auto& [key, entry] : hives)
    found[key] = ChangesAfter(*entry.hive, entry.after, entry.looked);
  lock.lock();
  for (auto it = watcher.watches.begin(); it != watcher.watches.end();) {
    auto seen = found.find(it->hive.get());
    bool fire = false;
    if (seen != found.end()) {
      const Look& look = seen->second;
      fire = look.gap && !look.changes.empty();
      for (const auto& change : look.changes)
        if (!fire && change.seq > it->armedAt && Matches(*it, change.path, change.kind))
          fire = true;
      // A watch armed during the look wants only changes after its arming, which the records read
      // cover as well as they cover the others'.
      it->lookedAt = look.generation;
    }
    if (fire) {
      Fire(*it);
      it = watcher.watches.erase(it);
      g_armed.fetch_sub(1);
    } else {
      ++it;
    }
  }
}

void WatcherThread() {
  auto& watcher = TheWatcher();
  std::unique_lock lock(watcher.mutex);
  uint64_t seenPokes = watcher.pokes;
  while (true) {
    if (watcher.watches.empty())
      watcher.cv.wait(lock, [&] { return !watcher.watches.empty(); });
    else
      watcher.cv.wait_for(lock, kPollInterval, [&] { return watcher.pokes != seenPokes; });
    seenPokes = watcher.pokes;
    if (!watcher.watches.empty()) LookOnce(watcher, lock);
  }
}

}  // namespace

DWORD AddWatch(uintptr_t handleValue, const KeyObject& key, bool subtree, DWORD filter,
               HANDLE event, bool async) {
  Watch watch;
  watch.handle = handleValue;
  watch.hive = key.hive;
  watch.path = key.folded;
  watch.subtree = subtree;
  watch.filter = filter;
  if (async)
    watch.event = event;
  else
    watch.waiter = std::make_shared<Waiter>();
  {
    auto hiveLock = key.hive->Lock();
    watch.armedAt = key.hive->present() ? key.hive->LatestChange() : 0;
  }
  auto waiter = watch.waiter;
  auto& watcher = TheWatcher();
  {
    std::lock_guard lock(watcher.mutex);
    if (watcher.watches.size() >= kMaxWatches) return ERROR_NOT_ENOUGH_MEMORY;
    watcher.watches.push_back(std::move(watch));
    g_armed.fetch_add(1);
    if (watcher.started != ProcessId()) {
      std::thread(WatcherThread).detach();
      watcher.started = ProcessId();
    }
    watcher.cv.notify_all();
  }
  if (waiter) {
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait(lock, [&] { return waiter->done; });
  }
  return ERROR_SUCCESS;
}

void CancelWatches(uintptr_t handleValue) {
  if (g_armed.load() == 0) return;
  auto& watcher = TheWatcher();
  std::lock_guard lock(watcher.mutex);
  for (auto it = watcher.watches.begin(); it != watcher.watches.end();) {
    if (it->handle == handleValue) {
      Fire(*it);
      it = watcher.watches.erase(it);
      g_armed.fetch_sub(1);
    } else {
      ++it;
    }
  }
}

void ChangesMade() {
  auto& watcher = TheWatcher();
  std::lock_guard lock(watcher.mutex);
  if (watcher.watches.empty()) return;
  ++watcher.pokes;
  watcher.cv.notify_all();
}

}  // namespace win32::registry::detail
