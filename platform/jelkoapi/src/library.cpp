// The library's exports over the shared state (state.h) and this process's part of the agent:
// its handles, notification registrations and locks, the watcher thread that calls the
// registrations when downloads complete, and the download thread that fetches subscribed
// versions from the depot. Both threads run only while a handle is open: closing the last one
// stops them (they start again with the next registration or check), so that none of them reads
// the machine or calls into the process after its client let go of the agent.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jelkoapi/jelkoapi.h"
#include "service.h"
#include "state.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/path.h"

// The progress record crosses a C interface to callbacks built elsewhere, so its layout is fixed
// here: four 4-byte fields make 16, reserved2 adds 80, which puts percentage at 96, and percentage
// with reserved3 adds 16 for 112.
static_assert(sizeof(NORVJELKO_PROGRESS) == 112);
static_assert(offsetof(NORVJELKO_PROGRESS, status) == 8);
static_assert(offsetof(NORVJELKO_PROGRESS, percentage) == 96);

namespace jelko {
namespace {

constexpr size_t kMaxHandles = 256;
constexpr size_t kMaxRegistrations = 64;
// The longest pause between two looks at the state file. A notification of wake_ can end the pause
// sooner, which merely makes the watcher look early.
constexpr auto kWatchInterval = std::chrono::milliseconds(50);

// Progress copies this record before it lets go of the mutex, so the callback and context it uses
// stay readable even if the handle is closed meanwhile.
struct HandleRecord {
  std::string client;
  NORVJELKO_PROGRESS_CALLBACK progress = nullptr;
  void* progressContext = nullptr;
};

struct Registration {
  NORVJELKO_HANDLE handle = 0;
  std::string series;
  NORVJELKO_UPDATE_CALLBACK callback = nullptr;
  void* context = nullptr;
  uint64_t seen = 0;  // the newest download of the series this registration was told of
};

// A callback running on an agent thread: for the progress callback the series is empty.
struct Call {
  NORVJELKO_HANDLE handle;
  std::string series;
  bool progress;
  // Lets WaitForCalls leave out calls on the waiting thread itself; a callback that unregisters
  // itself would otherwise wait for its own return.
  std::thread::id thread;
};

// Goes by download order, not version number: with version 5 at sequence 9 and version 7 at
// sequence 4 the result is 9. An unknown series, or one without downloads, gives 0.
uint64_t NewestSequence(const State& state, const std::string& series) {
  uint64_t newest = 0;
  auto it = state.series.find(series);
  if (it == state.series.end()) return 0;
  for (const auto& [version, entry] : it->second.versions)
    if (entry.downloaded) newest = std::max(newest, entry.sequence);
  return newest;
}

// Holds this process's side of the agent under one mutex. The mutex is released around callbacks,
// state file reads, depot copies and joins, so whatever was looked up before such a gap must be
// looked up again after it. Clients enter through the public methods; Register starts the watcher
// and WakeWorker the download thread, and both threads report through CallOutside, whose entries
// in calls_ let unregistering wait for a running callback.
class Agent {
 public:
  // Setting stopping_ makes the download thread drop a pending check and the copies it has not
  // begun, where a plain StopThreads lets it finish them.
  ~Agent() {
    std::unique_lock guard(mutex_);
    stopping_ = true;
    StopThreads(guard);
  }

  // The version is checked but not kept. The handle is written only on success.
  int Initialize(const char* client, const char* version, NORVJELKO_HANDLE* handle) {
    if (handle == nullptr || client == nullptr || version == nullptr || *client == '\0' ||
        *version == '\0')
      return NORVJELKO_INVALID_ARGUMENT;
    std::lock_guard guard(mutex_);
    if (handles_.size() >= kMaxHandles) return NORVJELKO_TOO_MANY;
    // Numbers start at 1 and are not handed out again after a close, so 0 stays free as "no
    // handle" and a stale handle does not reach a later client.
    NORVJELKO_HANDLE issued = nextHandle_++;
    handles_[issued].client = client;
    *handle = issued;
    return NORVJELKO_OK;
  }

  // The order matters: the handle and its registrations go first so that no new callback starts,
  // then running ones are waited for, then the locks are collected. The shared state is changed
  // last, after the mutex is released, so other threads are not held up by that work.
  int Uninitialize(NORVJELKO_HANDLE handle) {
    std::vector<uint32_t> locks;
    {
      std::unique_lock guard(mutex_);
      if (!handles_.count(handle)) return NORVJELKO_INVALID_HANDLE;
      handles_.erase(handle);
      registrations_.remove_if([&](const Registration& r) { return r.handle == handle; });
      // Notify and Progress look their target up again before each call, so with the entries gone
      // only calls already in calls_ remain to wait for.
      WaitForCalls(guard, [&](const Call& call) { return call.handle == handle; });
      for (auto it = locks_.begin(); it != locks_.end();) {
        if (it->second == handle) {
          locks.push_back(it->first);
          it = locks_.erase(it);
        } else {
          ++it;
        }
      }
      // Tested after the wait, which releases the mutex: a client that registered in the meantime
      // keeps the threads running.
      if (handles_.empty()) StopThreads(guard);
    }
    if (!locks.empty()) {
      ChangeState([&](State& state) {
        for (uint32_t id : locks) state.locks.erase(id);
        return static_cast<int>(NORVJELKO_OK);
      });
    }
    return NORVJELKO_OK;
  }

  // The answer can be outdated as soon as the mutex is released, which is why Register, Unregister
  // and SetProgress check the handle once more under their own lock.
  bool Valid(NORVJELKO_HANDLE handle) {
    std::lock_guard guard(mutex_);
    return handles_.count(handle) != 0;
  }

  // Returns a copy, since the record may vanish once the mutex is released; a closed handle gives
  // an empty name.
  std::string Client(NORVJELKO_HANDLE handle) {
    std::lock_guard guard(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? std::string() : it->second.client;
  }

  int Register(NORVJELKO_HANDLE handle, const std::string& series,
               NORVJELKO_UPDATE_CALLBACK callback, void* context) {
    // Read before the mutex is taken, so file access does not hold up the agent's threads or other
    // exports.
    State state;
    if (int error = ReadState(state); error != NORVJELKO_OK) return error;
    std::lock_guard guard(mutex_);
    if (!handles_.count(handle)) return NORVJELKO_INVALID_HANDLE;
    auto existing = std::find_if(registrations_.begin(), registrations_.end(),
                                 [&](auto& r) { return r.handle == handle && r.series == series; });
    // A second registration of the same handle and series reuses its entry, so it succeeds even
    // when all 64 places are taken.
    if (existing == registrations_.end()) {
      if (registrations_.size() >= kMaxRegistrations) return NORVJELKO_TOO_MANY;
      existing = registrations_.insert(registrations_.end(), Registration{handle, series});
    }
    existing->callback = callback;
    existing->context = context;
    // Starts the registration at the present: if the newest download has sequence 12, the first
    // one reported is 13 or later.
    existing->seen = NewestSequence(state, series);
    // StopThreads moves the thread object out, so a stopped watcher is not joinable and a new one
    // starts here. The generation is copied while the mutex is held, which ties the thread to the
    // current run.
    if (!watcher_.joinable())
      watcher_ = std::thread([this, generation = generation_] { Watch(generation); });
    return NORVJELKO_OK;
  }

  int Unregister(NORVJELKO_HANDLE handle, const std::string& series) {
    std::unique_lock guard(mutex_);
    if (!handles_.count(handle)) return NORVJELKO_INVALID_HANDLE;
    size_t before = registrations_.size();
    registrations_.remove_if(
        [&](const Registration& r) { return r.handle == handle && r.series == series; });
    // Progress calls are left out: they belong to the handle's progress registration and are
    // waited for in SetProgress.
    WaitForCalls(guard, [&](const Call& call) {
      return call.handle == handle && !call.progress && call.series == series;
    });
    return registrations_.size() < before ? NORVJELKO_OK : NORVJELKO_NOT_FOUND;
  }

  int SetProgress(NORVJELKO_HANDLE handle, NORVJELKO_PROGRESS_CALLBACK callback, void* context) {
    std::unique_lock guard(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return NORVJELKO_INVALID_HANDLE;
    it->second.progress = callback;
    it->second.progressContext = context;
    // Only removal waits. After it returns, the caller may release the context, unless it is
    // itself inside that callback.
    if (callback == nullptr)
      WaitForCalls(guard, [&](const Call& call) { return call.handle == handle && call.progress; });
    return NORVJELKO_OK;
  }

  // Makes the download thread look for the subscribed versions in the depot.
  void WakeWorker() {
    std::lock_guard guard(mutex_);
    // Set before the thread starts, so a new thread finds work at its first look. Requests made
    // before the thread gets to them merge into one check.
    checkPending_ = true;
    if (!worker_.joinable())
      worker_ = std::thread([this, generation = generation_] { Work(generation); });
    // The watcher, the download thread and WaitForCalls share this condition variable; waking just
    // one waiter could pick one that has nothing to do.
    wake_.notify_all();
  }

  // Called once the lock is in the shared state; remembering the handle lets Uninitialize release
  // the lock if the client does not.
  void AddLock(uint32_t id, NORVJELKO_HANDLE handle) {
    std::lock_guard guard(mutex_);
    locks_[id] = handle;
  }
  void RemoveLock(uint32_t id) {
    std::lock_guard guard(mutex_);
    locks_.erase(id);
  }

 private:
  // Whether the threads of `generation` are to end.
  bool Stopped(uint64_t generation) const { return stopping_ || generation != generation_; }

  // Ends the watcher and download threads and waits for them, the lock released meanwhile. The
  // download thread first finishes the check it was asked for, so that no requested download is
  // lost. Called on one of them (a callback closing the last handle), it leaves both running:
  // they end with a later close or when the library goes.
  void StopThreads(std::unique_lock<std::mutex>& guard) {
    const auto self = std::this_thread::get_id();
    // A thread cannot join itself.
    if (watcher_.get_id() == self || worker_.get_id() == self) return;
    // Threads of run 3 see generation_ at 4 and end, while one started during the join below
    // copies 4 and keeps running.
    ++generation_;
    // Moving both into locals leaves the members empty, so Register or WakeWorker can start new
    // threads while this one joins the old ones without the lock.
    std::thread watcher = std::move(watcher_);
    std::thread worker = std::move(worker_);
    wake_.notify_all();
    // Both threads need the mutex to leave their waits, so joining with it held would never
    // finish.
    guard.unlock();
    if (watcher.joinable()) watcher.join();
    if (worker.joinable()) worker.join();
    guard.lock();
  }

  // Waits until no callback that `matches` runs on another thread than the caller's.
  template <typename Match>
  void WaitForCalls(std::unique_lock<std::mutex>& guard, Match matches) {
    const auto self = std::this_thread::get_id();
    // CallOutside notifies after each callback ends, and the condition is then tested again under
    // the mutex.
    wake_.wait(guard, [&] {
      return std::none_of(calls_.begin(), calls_.end(),
                          [&](const Call& call) { return call.thread != self && matches(call); });
    });
  }

  // Runs `body` outside the lock as a call that unregistering waits for.
  template <typename Body>
  void CallOutside(std::unique_lock<std::mutex>& guard, Call call, Body body) {
    // Entered before the mutex is released, so there is no moment when the callback runs without
    // WaitForCalls seeing it. The list keeps this iterator valid while other threads add or remove
    // calls.
    auto entry = calls_.insert(calls_.end(), std::move(call));
    guard.unlock();
    body();
    guard.lock();
    calls_.erase(entry);
    wake_.notify_all();
  }

  // The watcher thread: looks at the state file's identity every 50 ms and tells each
  // registration of the downloads of its series that it has not seen yet, oldest first.
  void Watch(uint64_t generation) {
    ::pthread_setname_np(::pthread_self(), "jelko-watch");
    // All zeros, so the first state file found counts as changed and is read.
    struct stat last {};
    std::unique_lock guard(mutex_);
    while (!Stopped(generation)) {
      wake_.wait_for(guard, kWatchInterval);
      if (Stopped(generation)) break;
      // Leaves last as it is, so a change made while nobody was registered is still noticed once
      // somebody is.
      if (registrations_.empty()) continue;
      struct stat now {};
      std::string file = (win32::machine::Root() / "jelko" / "state.json").string();
      guard.unlock();
      bool found = ::stat(file.c_str(), &now) == 0;
      guard.lock();
      // Inode, modification time and size are compared together, so a file replaced by another is
      // noticed even when its size is the same.
      if (!found || (now.st_ino == last.st_ino && now.st_mtim.tv_sec == last.st_mtim.tv_sec &&
                     now.st_mtim.tv_nsec == last.st_mtim.tv_nsec && now.st_size == last.st_size))
        continue;
      // Keeps the identity from before the read: a write that lands during the read gives the file
      // a new identity and leads to another read at the next look.
      last = now;
      guard.unlock();
      State state;
      int error = ReadState(state);
      guard.lock();
      if (error != NORVJELKO_OK || Stopped(generation)) continue;
      Notify(guard, state);
    }
  }

  // Works in two passes, because callbacks run without the mutex and may change registrations_,
  // which would upset a loop over it. The first pass copies what is due; the second checks each
  // item again and calls.
  void Notify(std::unique_lock<std::mutex>& guard, const State& state) {
    struct Due {
      NORVJELKO_HANDLE handle;
      std::string series;
      uint32_t version;
      uint64_t sequence;
    };
    std::vector<Due> due;
    for (Registration& registration : registrations_) {
      auto series = state.series.find(registration.series);
      if (series == state.series.end()) continue;
      for (const auto& [version, entry] : series->second.versions)
        if (entry.downloaded && entry.sequence > registration.seen)
          due.push_back({registration.handle, registration.series, version, entry.sequence});
    }
    // seen only moves forward, so order decides what is delivered: telling sequence 12 before 10
    // would set seen to 12 and drop 10.
    std::sort(due.begin(), due.end(), [](auto& a, auto& b) { return a.sequence < b.sequence; });
    for (const Due& item : due) {
      // Found again: it may have been removed or replaced while an earlier call ran.
      auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](auto& r) {
        return r.handle == item.handle && r.series == item.series;
      });
      // Also skips items that a replacement made during an earlier callback already counts as
      // seen.
      if (it == registrations_.end() || it->seen >= item.sequence) continue;
      // Moved on before the mutex is released, and the callback and context are copied out below,
      // because the entry may be gone by the time the call returns.
      it->seen = item.sequence;
      NORVJELKO_UPDATE_CALLBACK callback = it->callback;
      void* context = it->context;
      if (callback == nullptr) continue;
      CallOutside(guard, Call{item.handle, item.series, false, std::this_thread::get_id()},
                  [&] { callback(item.series.c_str(), item.version, context); });
    }
  }

  // Gathers its targets first for the same reason as Notify. The record lives on this stack frame
  // and is shared by all targets, so a callback may use the pointer only during its call.
  void Progress(std::unique_lock<std::mutex>& guard, int32_t status, uint32_t found,
                int32_t percentage) {
    NORVJELKO_PROGRESS record{};
    record.size = sizeof record;
    record.status = status;
    record.versionsFound = found;
    record.percentage = percentage;
    std::vector<std::pair<NORVJELKO_HANDLE, HandleRecord>> targets;
    for (const auto& [handle, entry] : handles_)
      if (entry.progress != nullptr) targets.emplace_back(handle, entry);
    for (const auto& [handle, entry] : targets) {
      auto current = handles_.find(handle);
      // Skips a handle that was closed, or whose callback was removed or exchanged, while an
      // earlier target was being called.
      if (current == handles_.end() || current->second.progress != entry.progress) continue;
      CallOutside(guard, Call{handle, {}, true, std::this_thread::get_id()}, [&] {
        // Handle 0x100000002 is passed as low 2 and high 1. Widening to 64 bits first keeps the
        // shift by 32 defined where uintptr_t has 32 bits.
        entry.progress(1, static_cast<uint32_t>(handle & 0xFFFFFFFFu),
                       static_cast<uint32_t>(static_cast<uint64_t>(handle) >> 32), &record,
                       entry.progressContext);
      });
    }
  }

  // The download thread: each wake-up copies every subscribed version that the depot holds and
  // the store lacks. Told to stop, it still carries out a pending check, except when the library
  // goes.
  void Work(uint64_t generation) {
    ::pthread_setname_np(::pthread_self(), "jelko-download");
    std::unique_lock guard(mutex_);
    for (;;) {
      wake_.wait(guard, [&] { return Stopped(generation) || checkPending_; });
      // After a stop by generation a pending check still passes this line once; the next round
      // finds nothing pending and ends the thread.
      if (stopping_ || !checkPending_) break;
      // Cleared before the state is read, so a request that arrives during the check sets it again
      // and brings another round.
      checkPending_ = false;
      guard.unlock();
      std::vector<std::pair<std::string, uint32_t>> wanted;
      State state;
      std::optional<std::filesystem::path> depot = DepotFolder();
      if (ReadState(state) == NORVJELKO_OK && depot) {
        for (const auto& [series, entry] : state.series)
          for (const auto& [version, item] : entry.versions) {
            // With the error code argument an unreadable folder counts as absent instead of
            // throwing, which on this thread would end the process.
            std::error_code ec;
            if (item.subscribed && !item.downloaded &&
                std::filesystem::is_directory(*depot / series / std::to_string(version), ec))
              wanted.emplace_back(series, version);
          }
      }
      guard.lock();
      Progress(guard, 5, static_cast<uint32_t>(wanted.size()), 0);
      for (const auto& [series, version] : wanted) {
        if (stopping_) break;
        Progress(guard, 6, static_cast<uint32_t>(wanted.size()), 0);
        guard.unlock();
        // Copied without the mutex so that exports stay usable meanwhile. The depot has a value
        // here, since wanted is filled only when it does.
        AddDownloadedVersion(series, version, *depot / series / std::to_string(version));
        guard.lock();
        Progress(guard, 6, static_cast<uint32_t>(wanted.size()), 100);
      }
      Progress(guard, 0, static_cast<uint32_t>(wanted.size()), 100);
    }
  }

  std::mutex mutex_;  // guards everything below
  // Signals three things: a stop, a pending check and the end of a callback. Each waiter tests its
  // own condition after waking.
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t generation_ = 0;  // of the running threads; a stop moves it on
  NORVJELKO_HANDLE nextHandle_ = 1;
  std::map<NORVJELKO_HANDLE, HandleRecord> handles_;
  std::list<Registration> registrations_;
  std::list<Call> calls_;
  std::map<uint32_t, NORVJELKO_HANDLE> locks_;  // this process's locks and their handles
  bool checkPending_ = false;
  std::thread watcher_;
  std::thread worker_;
};

// Created on first use, with initialization that C++ makes thread-safe, and destroyed at exit,
// where the destructor stops the threads.
Agent& TheAgent() {
  static Agent agent;
  return agent;
}

// The name becomes a folder name below the depot and a key of the shared state, so exports check
// it before either use.
bool ValidSeries(const char* series) { return series != nullptr && IsValidSeriesName(series); }

// Runs an export's body with the handle checked; exceptions become NORVJELKO_ERROR.
template <typename Body>
int WithHandle(NORVJELKO_HANDLE handle, Body body) noexcept {
  try {
    // The handle is checked before the body runs, so a bad handle is reported ahead of a bad
    // argument.
    if (handle == 0 || !TheAgent().Valid(handle)) return NORVJELKO_INVALID_HANDLE;
    return body();
  } catch (...) {
    return NORVJELKO_ERROR;
  }
}

}  // namespace
}  // namespace jelko

using jelko::ChangeState;
using jelko::State;
using jelko::TheAgent;
using jelko::WithHandle;

extern "C" {

__attribute__((visibility("default"))) void NORVJELKO_DelayLoadInitialize(void) {}

__attribute__((visibility("default"))) int NORVJELKO_Initialize(const char* client,
                                                                const char* clientVersion, uint32_t,
                                                                uint32_t,
                                                                NORVJELKO_HANDLE* handle) {
  try {
    return TheAgent().Initialize(client, clientVersion, handle);
  } catch (...) {
    return NORVJELKO_ERROR;
  }
}

__attribute__((visibility("default"))) int NORVJELKO_Initialize_With_FamilyId(
    int32_t, const char* client, const char* clientVersion, uint32_t reserved1, uint32_t reserved2,
    NORVJELKO_HANDLE* handle) {
  return NORVJELKO_Initialize(client, clientVersion, reserved1, reserved2, handle);
}

__attribute__((visibility("default"))) int NORVJELKO_Initialize_With_OperatorId(
    uint32_t, const char* client, const char* clientVersion, const char*, const char*,
    NORVJELKO_HANDLE* handle) {
  return NORVJELKO_Initialize(client, clientVersion, 0, 0, handle);
}

__attribute__((visibility("default"))) int NORVJELKO_Uninitialize(NORVJELKO_HANDLE handle) {
  // Does without WithHandle: the agent checks and erases the handle under one lock, so of two
  // threads closing it at once, one gets NORVJELKO_INVALID_HANDLE.
  try {
    if (handle == 0) return NORVJELKO_INVALID_HANDLE;
    return TheAgent().Uninitialize(handle);
  } catch (...) {
    return NORVJELKO_ERROR;
  }
}

__attribute__((visibility("default"))) int NORVJELKO_SubscribeForCertainUpdate(
    NORVJELKO_HANDLE handle, const char* series, uint32_t version, const char* cookie, uint32_t) {
  return WithHandle(handle, [&] {
    if (!jelko::ValidSeries(series)) return static_cast<int>(NORVJELKO_INVALID_ARGUMENT);
    int result = ChangeState([&](State& state) {
      // The lookup already adds a new series, hence > for the series bound, while versions are
      // counted before insertion, hence >=. Subscribing a version that is already listed passes
      // even when its series is full.
      auto& versions = state.series[series].versions;
      if (state.series.size() > jelko::kMaxSeries ||
          (!versions.count(version) && versions.size() >= jelko::kMaxVersionsPerSeries))
        return static_cast<int>(NORVJELKO_TOO_MANY);
      versions[version].subscribed = true;
      versions[version].cookie = cookie != nullptr ? cookie : "";
      return static_cast<int>(NORVJELKO_OK);
    });
    // Woken only after the change succeeded, because the download thread takes its work from the
    // shared state, not from this call.
    if (result == NORVJELKO_OK) TheAgent().WakeWorker();
    return result;
  });
}

__attribute__((visibility("default"))) int NORVJELKO_GetInstallationStatus(
    NORVJELKO_HANDLE handle, const char* series, uint32_t version, uint32_t, uint32_t* status,
    void*, void*) {
  return WithHandle(handle, [&] {
    if (!jelko::ValidSeries(series) || status == nullptr)
      return static_cast<int>(NORVJELKO_INVALID_ARGUMENT);
    State state;
    if (int error = jelko::ReadState(state); error != NORVJELKO_OK) return error;
    *status = NORVJELKO_STATUS_NONE;
    // An unknown series or version is no error: the status stays NORVJELKO_STATUS_NONE and the
    // call succeeds.
    auto entry = state.series.find(series);
    if (entry != state.series.end()) {
      auto item = entry->second.versions.find(version);
      if (item != entry->second.versions.end())
        *status = jelko::EffectiveStatus(item->second, win32::machine::BootGeneration());
    }
    return static_cast<int>(NORVJELKO_OK);
  });
}

__attribute__((visibility("default"))) int NORVJELKO_GetLatestUpdateVersion2(
    NORVJELKO_HANDLE handle, const char* series, uint32_t* version) {
  return WithHandle(handle, [&] {
    if (!jelko::ValidSeries(series) || version == nullptr)
      return static_cast<int>(NORVJELKO_INVALID_ARGUMENT);
    State state;
    if (int error = jelko::ReadState(state); error != NORVJELKO_OK) return error;
    auto entry = state.series.find(series);
    if (entry == state.series.end()) return static_cast<int>(NORVJELKO_NOT_FOUND);
    // Walks from the highest version down and skips those merely subscribed: with 3 downloaded and
    // 5 only subscribed, the answer is 3.
    for (auto it = entry->second.versions.rbegin(); it != entry->second.versions.rend(); ++it) {
      if (it->second.downloaded) {
        *version = it->first;
        return static_cast<int>(NORVJELKO_OK);
      }
    }
    return static_cast<int>(NORVJELKO_NOT_FOUND);
  });
}

__attribute__((visibility("default"))) int NORVJELKO_RegisterForUpdateNotification(
    NORVJELKO_HANDLE handle, const char* series, NORVJELKO_UPDATE_CALLBACK callback,
    void* context) {
  return WithHandle(handle, [&] {
    if (!jelko::ValidSeries(series) || callback == nullptr)
      return static_cast<int>(NORVJELKO_INVALID_ARGUMENT);
    return TheAgent().Register(handle, series, callback, context);
  });
}

__attribute__((visibility("default"))) int NORVJELKO_UnRegisterUpdateNotification(
    NORVJELKO_HANDLE handle, const char* series) {
  return WithHandle(handle, [&] {
    if (!jelko::ValidSeries(series)) return static_cast<int>(NORVJELKO_INVALID_ARGUMENT);
    return TheAgent().Unregister(handle, series);
  });
}

__attribute__((visibility("default"))) int NORVJELKO_RegisterForProgressNotification(
    NORVJELKO_HANDLE handle, NORVJELKO_PROGRESS_CALLBACK callback, void* context) {
  return WithHandle(handle, [&] {
    // SetProgress takes a null callback as removal, so it is refused here.
    if (callback == nullptr) return static_cast<int>(NORVJELKO_INVALID_ARGUMENT);
    return TheAgent().SetProgress(handle, callback, context);
  });
}

__attribute__((visibility("default"))) int NORVJELKO_UnRegisterProgressNotification(
    NORVJELKO_HANDLE handle) {
  return WithHandle(handle, [&] { return TheAgent().SetProgress(handle, nullptr, nullptr); });
}

__attribute__((visibility("default"))) int NORVJELKO_ForceCheckNow(NORVJELKO_HANDLE handle) {
  return WithHandle(handle, [&] {
    std::string client = TheAgent().Client(handle);
    if (!win32::identity::IsAdministratorUid(::geteuid()))
      return static_cast<int>(NORVJELKO_ACCESS_DENIED);
    // The agent's state is the machine owner's: another administrator (a user's session) asks
    // the agent's service, which records the request as the peer's.
    int result = jelko::CallerOwnsMachine() ? jelko::RecordCheck(client, ::getpid(), ::getuid())
                                            : jelko::RequestCheckThroughService(client);
    // Whichever way the check was recorded, the looking and copying is done by this process's own
    // download thread.
    if (result == NORVJELKO_OK) TheAgent().WakeWorker();
    return result;
  });
}

__attribute__((visibility("default"))) int NORVJELKO_LockUpdate(NORVJELKO_HANDLE handle,
                                                                const char* series,
                                                                uint32_t version, uint32_t,
                                                                uint32_t* lockId) {
  return WithHandle(handle, [&] {
    if (!jelko::ValidSeries(series) || lockId == nullptr)
      return static_cast<int>(NORVJELKO_INVALID_ARGUMENT);
    // Stored beside the process id, because the system may give the same id to a later process.
    uint64_t start = jelko::ProcessStartTime(::getpid());
    uint32_t issued = 0;
    int result = ChangeState([&](State& state) {
      auto entry = state.series.find(series);
      // count comes before operator[], which would otherwise add the version just by asking for
      // it.
      if (entry == state.series.end() || !entry->second.versions.count(version) ||
          !entry->second.versions[version].downloaded)
        return static_cast<int>(NORVJELKO_NOT_FOUND);
      if (state.locks.size() >= jelko::kMaxLocks) return static_cast<int>(NORVJELKO_TOO_MANY);
      // 0 is never issued, as the other exports treat it as no lock. Ids still held are passed
      // over: with the next id at 5 and locks 5 and 6 held, 7 is issued and 8 comes next.
      if (state.nextLockId == 0) state.nextLockId = 1;
      while (state.locks.count(state.nextLockId)) ++state.nextLockId;
      issued = state.nextLockId++;
      state.locks[issued] = jelko::LockRecord{series, version, ::getpid(), start};
      return static_cast<int>(NORVJELKO_OK);
    });
    if (result == NORVJELKO_OK) {
      TheAgent().AddLock(issued, handle);
      *lockId = issued;
    }
    return result;
  });
}

__attribute__((visibility("default"))) int NORVJELKO_UnLockUpdate(NORVJELKO_HANDLE handle,
                                                                  uint32_t lockId) {
  return WithHandle(handle, [&] {
    int result = ChangeState([&](State& state) {
      auto lock = state.locks.find(lockId);
      // A lock is matched by process, not by handle: another valid handle of the same process may
      // release it, but another process may not.
      if (lockId == 0 || lock == state.locks.end() || lock->second.pid != ::getpid())
        return static_cast<int>(NORVJELKO_NOT_FOUND);
      state.locks.erase(lock);
      return static_cast<int>(NORVJELKO_OK);
    });
    if (result == NORVJELKO_OK) TheAgent().RemoveLock(lockId);
    return result;
  });
}

__attribute__((visibility("default"))) int NORVJELKO_GetUpdateLocationW(NORVJELKO_HANDLE handle,
                                                                        uint32_t lockId,
                                                                        char16_t* buffer,
                                                                        uint32_t* size) {
  return WithHandle(handle, [&] {
    if (size == nullptr) return static_cast<int>(NORVJELKO_INVALID_ARGUMENT);
    State state;
    if (int error = jelko::ReadState(state); error != NORVJELKO_OK) return error;
    auto lock = state.locks.find(lockId);
    if (lockId == 0 || lock == state.locks.end()) return static_cast<int>(NORVJELKO_NOT_FOUND);
    std::u16string path =
        win32::ToWindowsPath(jelko::VersionFolder(lock->second.series, lock->second.version));
    // Counted in bytes with the terminator: a path of 10 UTF-16 units needs 22. A null buffer is
    // therefore a way to ask for the size.
    const uint32_t needed = static_cast<uint32_t>((path.size() + 1) * sizeof(char16_t));
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return static_cast<int>(NORVJELKO_BUFFER_TOO_SMALL);
    }
    std::memcpy(buffer, path.c_str(), needed);
    *size = needed;
    return static_cast<int>(NORVJELKO_OK);
  });
}

__attribute__((visibility("default"))) int NORVJELKO_SetInstallationStatus(
    NORVJELKO_HANDLE handle, uint32_t lockId, uint32_t, uint32_t status, uint32_t) {
  return WithHandle(handle, [&] {
    // Saved beside the status so that a later read can tell whether the machine has booted since,
    // which ends a pending reboot.
    uint64_t boot = win32::machine::BootGeneration();
    return ChangeState([&](State& state) {
      auto lock = state.locks.find(lockId);
      if (lockId == 0 || lock == state.locks.end() || lock->second.pid != ::getpid())
        return static_cast<int>(NORVJELKO_NOT_FOUND);
      jelko::VersionState& entry = state.series[lock->second.series].versions[lock->second.version];
      entry.status = status;
      entry.statusBoot = boot;
      return static_cast<int>(NORVJELKO_OK);
    });
  });
}

}  // extern "C"
