// Lock annotations that clang's -Wthread-safety checks (the build option TOLM_THREAD_SAFETY), and
// the annotated mutex and scoped lock they need: the standard library's are not annotated. With
// other compilers the macros are empty and the types are thin wrappers. The types are as
// thread-safe as the standard mutexes they wrap.
//
//   win32::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void AddLocked() REQUIRES(mutex_);
//   void Add() EXCLUDES(mutex_) { win32::MutexLock lock(mutex_); AddLocked(); }
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TOLM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOLM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOLM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOLM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOLM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TOLM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TOLM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TOLM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOLM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOLM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOLM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOLM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOLM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TOLM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOLM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace win32 {

// std::mutex, annotated.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// std::recursive_mutex, annotated. The analysis does not follow re-entry: a function that may be
// entered with the lock held takes it through its callers' scope, not again itself.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let the scope give it up for a while, and Wait
// waits on a condition variable (the mutex is given up while waiting and held again after).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }
  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline);
  }
  template <typename Rep, typename Period>
  std::cv_status WaitFor(std::condition_variable& condition,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a RecursiveMutex for its scope; Unlock and Lock let the scope give it up for a while.
class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~RecursiveMutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

  void Lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  RecursiveMutex& mutex_;
  bool held_ = true;
};

}  // namespace win32
