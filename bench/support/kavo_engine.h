// The engine service for benchmarks that run it on their machine root: its start and end, the
// platform library's family in the delay-load map, its quarantine filled while it is stopped, and
// the engine's list task alone on a platform context of its own (the floor the quarantine's list
// paths are measured beside). Not thread-safe; call from the benchmark's main thread (the floor's
// completions arrive on the platform's thread).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include "kavo_api/kavoapi_imports.h"

namespace bench {

// True when the engine service answers a state request on its tool channel.
bool EngineAnswers();

// Starts the engine service at `enginePath` ("--console", its output discarded) and waits up to
// 20 s for it to answer; its pid, or -1 (a service that did not answer is killed).
pid_t StartEngine(const std::string& enginePath);

// Maps `name` to the library at `path` in family 1400 (the engine's platform library and what it
// loads) in both registry views; false when it could not be written.
bool MapEngineLibrary(const char16_t* name, const std::string& path);

// Maps the engine's platform library at `kavoapiPath` (MapEngineLibrary) and binds it in this
// process; false when it could not be mapped or did not load.
bool BindEngineLibrary(const std::string& kavoapiPath);

// Puts `items` rows into the engine's quarantine database as quarantining writes them, in one
// transaction (adding them one by one would measure the disk's syncs, not the list).
bool FillQuarantine(const std::filesystem::path& database, long items);

// Starts the engine service once, so that it makes its folders and the quarantine's schema, stops
// it, fills its quarantine with `items` rows and starts it again; its pid, or -1 with the reason
// said on stderr after `program`.
pid_t StartEngineWithQuarantine(const std::string& enginePath, long items, const char* program);

// One completion at a time, handed from the platform's thread to the waiting one.
struct Completions {
  std::mutex mutex;
  std::condition_variable changed;
  long count = 0;    // guarded by mutex
  size_t bytes = 0;  // the last completion's size; guarded by mutex

  void Add(size_t size);
  // Waits (at most 60 s) until `target` completions arrived; false on the time.
  bool WaitFor(long target);
};

// The engine's list task ("quartool" "list"), launched through the platform library on a context
// and session ("bench-floor") of its own and waited for until its completion arrives. One per
// process.
class ListTaskFloor {
 public:
  ListTaskFloor() = default;
  ~ListTaskFloor();  // ends the context
  ListTaskFloor(const ListTaskFloor&) = delete;
  ListTaskFloor& operator=(const ListTaskFloor&) = delete;

  // Opens the context, waits for it to connect and creates the session; false when any failed.
  bool Open();
  // Launches one list task and waits for its completion; false when either failed.
  bool List();
  // The size of the last completion's text.
  size_t Bytes();

 private:
  NORVKAVO_HANDLE handle_ = 0;
  long launched_ = 0;
};

}  // namespace bench
