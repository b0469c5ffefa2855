// What WaitForSingleObject and WaitForMultipleObjects wait on. Every kernel object that a wait
// accepts (event, mutex, thread, and later process handles and others) derives from
// WaitableObject and says, without blocking, whether it can be taken; the wait calls block
// between tries until an object tells its waiters that it changed, a descriptor it names becomes
// readable, the time-out ends or, for objects that change outside this process without a
// descriptor, a short poll interval passes. Thread-safe.
//
// Implementing a new waitable (for example a process handle):
//   - TryTake: signalled now? For an object that a wait consumes (auto-reset event, mutex) take it
//     for the calling thread. Never block.
//   - Peek: the same question without taking anything (used before a wait-all takes its objects).
//   - GiveBack: undo a TryTake when a wait-all could not take all of its objects.
//   - After every change that may signal the object, call NotifyWaiters().
//   - A change that happens outside this process: return a descriptor from WakeDescriptor() that
//     becomes readable then (a pidfd for a process, an eventfd, ...), or return a poll interval
//     from LongestPollInterval() so that waits look again that often.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "handles.h"

namespace win32::detail {

class Waiter;

class WaitableObject : public KernelObject {
 public:
  enum class Take { kNo, kYes, kAbandoned };

  virtual Take TryTake() = 0;
  virtual bool Peek() = 0;
  virtual void GiveBack(Take /*taken*/) {}
  // A descriptor that becomes readable (poll POLLIN) when the object may have been signalled from
  // outside this process; -1 when there is none. It must stay open while the object lives.
  virtual int WakeDescriptor() const { return -1; }
  // The longest a wait may go without looking at the object again, for changes made outside this
  // process that nothing reports; zero (the default): changes are always reported.
  virtual std::chrono::microseconds LongestPollInterval() const { return {}; }

  // Wakes every wait that watches this object so that it tries again.
  void NotifyWaiters();

  void AddWaiter(Waiter* waiter);
  void RemoveWaiter(Waiter* waiter);

 protected:
  // Called when the first wait starts watching the object and when the last one stops, for
  // objects that must set up a way of hearing about changes from outside (never concurrently).
  virtual void StartWatching() {}
  virtual void StopWatching() {}

 private:
  std::mutex waitersMutex_;  // guards waiters_
  std::vector<Waiter*> waiters_;
  std::mutex watchMutex_;  // guards watchCount_; held around StartWatching and StopWatching
  size_t watchCount_ = 0;
};

// Hands on, as abandoned, every mutex the calling thread still owns; for a thread that ends, so
// that its mutexes are abandoned before its own handle is signalled.
void AbandonMutexesOfEndingThread();

// Waits on objects already looked up: the common core of the two wait calls, for stand-in code
// that holds objects rather than handles. Returns a WAIT_* value.
DWORD WaitOnObjects(const std::vector<std::shared_ptr<WaitableObject>>& objects, bool waitAll,
                    DWORD milliseconds);

}  // namespace win32::detail
