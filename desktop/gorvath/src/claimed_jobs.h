// Independent jobs of one list shared out among threads. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace gorvath {

// Runs jobs 0 .. count - 1, each once, on this thread and up to `count - 1` helper threads: each
// job is claimed by whichever thread comes first, this one included, which then waits only for
// the jobs that other threads claimed. On a busy machine a helper thread that has not started
// when this one is done takes nothing and holds nothing up; one that starts later still touches
// only the shared state, never `job`. `job` must not throw.
inline void RunClaimedJobs(size_t count, const std::function<void(size_t)>& job) {
  struct State {
    const std::function<void(size_t)>* job = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable done;
    size_t finished = 0;

    void RunClaimed() {
      for (size_t k; (k = next.fetch_add(1)) < count;) {
        (*job)(k);
        std::lock_guard lock(mutex);
        if (++finished == count) done.notify_all();
      }
    }
  };
  auto state = std::make_shared<State>();
  state->job = &job;
  state->count = count;
  for (size_t k = 1; k < count; ++k) {
    try {
      std::thread([state] { state->RunClaimed(); }).detach();
    } catch (const std::system_error&) {
      break;
    }
  }
  state->RunClaimed();
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return state->finished == count; });
}

}  // namespace gorvath
