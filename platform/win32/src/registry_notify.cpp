// Change notification of the registry. Every write records a change (key path and kind) in its
// hive, in the same transaction; one watcher thread per process, started by the first request,
// looks at the change records of the hives it watches a few times a second (at once after this
// process wrote) and signals the watches that a change matches. A watch fires once.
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

// The changes of a hive after `after`; gap is set when records the watch needed were dropped.
std::vector<Change> ChangesAfter(Hive& hive, int64_t after, bool* gap) {
  std::vector<Change> changes;
  auto lock = hive.Lock();
  if (!hive.present()) return changes;
  Statement oldest(hive, "SELECT COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM changes");
  if (oldest.Step() == SQLITE_ROW) *gap = oldest.Int(1) > after && oldest.Int(0) > after + 1;
  Statement list(hive, "SELECT seq, path, kind FROM changes WHERE seq > ?1 ORDER BY seq LIMIT ?2");
  list.Bind(1, after).Bind(2, kChangesPerLook);
  while (list.Step() == SQLITE_ROW)
    changes.push_back({list.Int(0), list.Text(1), static_cast<int>(list.Int(2))});
  return changes;
}

void LookOnce(Watcher& watcher, std::unique_lock<std::mutex>& lock) {
  // The oldest armed point of every watched hive.
  std::map<Hive*, std::pair<std::shared_ptr<Hive>, int64_t>> hives;
  for (const auto& watch : watcher.watches) {
    auto [it, added] = hives.try_emplace(watch.hive.get(), watch.hive, watch.armedAt);
    if (!added) it->second.second = std::min(it->second.second, watch.armedAt);
  }
  lock.unlock();
  std::map<Hive*, std::pair<std::vector<Change>, bool>> found;
  for (auto& [key, entry] : hives) {
    bool gap = false;
    auto changes = ChangesAfter(*entry.first, entry.second, &gap);
    found[key] = {std::move(changes), gap};
  }
  lock.lock();
  for (auto it = watcher.watches.begin(); it != watcher.watches.end();) {
    auto seen = found.find(it->hive.get());
    bool fire = false;
    if (seen != found.end()) {
      const auto& [changes, gap] = seen->second;
      fire = gap && !changes.empty();
      for (const auto& change : changes)
        if (!fire && change.seq > it->armedAt && Matches(*it, change.path, change.kind))
          fire = true;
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
