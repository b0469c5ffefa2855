// Threads: each CreateThread thread is a detached pthread that reports its kernel id before
// CreateThread returns, and signals its object when its start routine has returned.

#include "win32/thread.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "waitable.h"

namespace win32::detail {
namespace {

// Runs each thread's start routine and keeps the state its handle reports. CreateThread and the
// new thread each hold a shared reference to one object, so it outlives whichever lets go first.
// Run records the id, which releases CreateThread from WaitForId, then calls the routine, stores
// its result and wakes the waiters. The id and exit code queries look the object up by handle and
// read it under its mutex.
class ThreadObject final : public WaitableObject {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID parameter)
      : start_(start), parameter_(parameter) {}

  // Taking consumes nothing: ended_ never goes back to false, so every wait after the end
  // succeeds.
  Take TryTake() override { return Peek() ? Take::kYes : Take::kNo; }
  bool Peek() override {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // Runs on the new thread.
  void Run() {
    {
      std::lock_guard lock(mutex_);
      id_ = GetCurrentThreadId();
    }
    started_.notify_all();
    DWORD code = start_(parameter_);
    // Comes before ended_ is set, so whoever sees the thread as ended finds its mutexes already
    // abandoned.
    AbandonMutexesOfEndingThread();
    {
      std::lock_guard lock(mutex_);
      exitCode_ = code;
      ended_ = true;
    }
    NotifyWaiters();
  }

  DWORD WaitForId() {
    std::unique_lock lock(mutex_);
    // The predicate covers a thread that stored its id before this wait began, as well as spurious
    // wakeups.
    started_.wait(lock, [&] { return id_ != 0; });
    return id_;
  }

  DWORD Id() {
    std::lock_guard lock(mutex_);
    return id_;
  }

  DWORD ExitCode() {
    std::lock_guard lock(mutex_);
    return ended_ ? exitCode_ : STILL_ACTIVE;
  }

 private:
  const LPTHREAD_START_ROUTINE start_;
  const LPVOID parameter_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable started_;
  DWORD id_ = 0;
  bool ended_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
};

void* ThreadMain(void* context) {
  // Takes ownership of the heap-allocated reference, which keeps the object alive through Run even
  // if the handle is closed meanwhile.
  std::unique_ptr<std::shared_ptr<ThreadObject>> self(
      static_cast<std::shared_ptr<ThreadObject>*>(context));
  (*self)->Run();
  return nullptr;
}

}  // namespace
}  // namespace win32::detail

using win32::detail::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
  // Any other flag is refused, including CREATE_SUSPENDED, so a created thread always starts at
  // once.
  if (start == nullptr || (flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>(start, parameter);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) {
    long page = ::sysconf(_SC_PAGESIZE);
    SIZE_T size = std::max<SIZE_T>(stackSize, PTHREAD_STACK_MIN);
    // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 24095 / 4096 = 5 pages, or
    // 20480 bytes.
    size = (size + page - 1) / page * page;
    if (pthread_attr_setstacksize(&attr, size) != 0) {
      pthread_attr_destroy(&attr);
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  auto* context = new std::shared_ptr<ThreadObject>(object);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, win32::detail::ThreadMain, context);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // ThreadMain never ran, so the reference it would have freed is still owned here.
    delete context;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Must precede the move of object into InsertHandle below.
  DWORD id = object->WaitForId();
  if (threadId != nullptr) *threadId = id;
  return win32::detail::InsertHandle(std::move(object));
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*),
                         void* argument, unsigned initFlag, unsigned* threadId) {
  DWORD id = 0;
  HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, start,
                               argument, initFlag, &id);
  // The caller's variable is written only on success.
  if (handle != nullptr && threadId != nullptr) *threadId = id;
  return reinterpret_cast<uintptr_t>(handle);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The pseudo-handle is answered without a table lookup; a thread asking about itself is
  // necessarily still running.
  if (thread == GetCurrentThread()) {
    *exitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto object = win32::detail::LookupHandleAs<ThreadObject>(thread);
  if (!object) return FALSE;
  *exitCode = object->ExitCode();
  return TRUE;
}

// Still gives the id after the thread has ended, while the handle is open; a failed lookup gives
// 0.
DWORD GetThreadId(HANDLE thread) {
  if (thread == GetCurrentThread()) return GetCurrentThreadId();
  auto object = win32::detail::LookupHandleAs<ThreadObject>(thread);
  return object ? object->Id() : 0;
}

namespace {
// 0 means not fetched yet.
thread_local DWORD t_threadId = 0;
}  // namespace

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) {
    // A forked child's thread has an id of its own but the forking thread's thread-local copy.
    static std::once_flag once;
    // Registered before the first id is cached, so no cached id can survive into a forked child.
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; }); });
    t_threadId = static_cast<DWORD>(::syscall(SYS_gettid));
  }
  return t_threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    ::sched_yield();
    return;
  }
  if (milliseconds == INFINITE) {
    // pause returns after a signal handler has run, hence the loop.
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL SwitchToThread() {
  ::sched_yield();
  return TRUE;
}
