// The computer's events that the framework turns into its own triggers: a resume from suspend
// (WM_POWERBROADCAST to a hidden window of its own) fires "@WENDLO\OS\Triggers:unsuspend". The
// window lives on a thread of this object's; the triggers are fired from there into the store.
// Thread-safety: built and destroyed on one thread; the store is thread-safe.
#pragma once

#include <atomic>
#include <future>
#include <thread>

#include "variable_store.h"

namespace wendlo {

class OsEvents {
 public:
  explicit OsEvents(VariableStore* store);
  ~OsEvents();
  OsEvents(const OsEvents&) = delete;
  OsEvents& operator=(const OsEvents&) = delete;

  // Whether the hidden window exists (so that broadcasts reach this process).
  bool listening() const { return listening_.load(); }

 private:
  void Run();

  VariableStore* store_;
  std::atomic<bool> listening_{false};
  std::promise<void> ready_;
  std::atomic<unsigned> threadId_{0};  // the window thread's, once its queue exists; 0 without
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace wendlo
