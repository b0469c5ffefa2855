/*
 * Checks critical sections, events, mutexes, threads and waits on them, first inside one process,
 * then between processes and accounts. A named object is a file in root()/objects, prefixed by
 * Global or its session, with a security descriptor in a .sd file beside it if it has one; several
 * tests plant or leave such files. Cross-process tests run a named child body that answers by exit
 * code. Where a child has to report progress, the parent creates the event for it before spawning,
 * because the child only opens it, and waits on it before going on.
 */
#include "win32/sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/sync_named.h"
#include "../src/waitable.h"
#include "win32/machine.h"
#include "win32/sddl.h"
#include "win32/thread.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Closes a handle at the end of a scope.
struct Handle {
  explicit Handle(HANDLE h = nullptr) : h(h) {}
  ~Handle() {
    if (h != nullptr) CloseHandle(h);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Lets the wrapper be passed straight to the calls under test. An array of HANDLE built from
  // wrappers holds plain values, so the wrappers have to outlive it.
  operator HANDLE() const { return h; }
  // Open to the tests, which sometimes close a handle early and then set this to null so that the
  // destructor leaves it alone.
  HANDLE h;
};

// For tests that use named objects and so need a machine root of their own. Tests of unnamed
// objects do without it.
class SyncTest : public win32::testing::MachineTest {};

long ElapsedMs(Clock::time_point since) {
  // The cast cuts off fractions of a millisecond, so the tests compare with one less than the
  // time-out: 59 for a wait of 60.
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// ---- Critical sections -----------------------------------------------------------------

TEST(CriticalSection, IsRecursiveAndKeepsOtherThreadsOut) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 1500));
  EnterCriticalSection(&section);
  // The owner enters a second time, so it has to leave twice before another thread can get in.
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  BOOL otherGot = TRUE;
  // Has to be tried from another thread, because the owner would succeed at any depth. The join
  // makes the result readable here without a race.
  std::thread([&] { otherGot = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&section);
  std::thread([&] { LeaveCriticalSection(&section); }).join();  // not the owner: no effect
  // One of the two levels was left by the owner and the stranger's leave counted for nothing, so
  // the section is still held once.
  std::thread([&] { otherGot = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&section);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&section);
    // Only the thread that entered can leave, and the section has to be free before it is deleted.
    if (otherGot) LeaveCriticalSection(&section);
  }).join();
  EXPECT_TRUE(otherGot);
  DeleteCriticalSection(&section);
}

// ---- Events ----------------------------------------------------------------------------

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
  // The second argument chooses manual reset and the third the initial state: this one resets
  // itself and starts unsignalled.
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_NE(event.h, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++woken;
    });
  // Gives the waiters time to block. One that comes late does no harm, as the event stays set
  // until a waiter takes it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken, 0);
  ASSERT_TRUE(SetEvent(event));
  // Waits longer than one wake-up needs, so that a second waiter released by mistake would show in
  // the count.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(woken, 1);
  // A set that finds the event still set adds nothing, so set again only after a waiter woke.
  for (int expected = 2; expected <= 3; ++expected) {
    ASSERT_TRUE(SetEvent(event));
    // Polls with a limit, so a lost wake-up ends in a failed check rather than a hang.
    auto start = Clock::now();
    while (woken < expected && ElapsedMs(start) < 5000) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(woken, expected);
  }
  for (auto& t : waiters) t.join();
  // Three sets met three waiters, so no signal may be left over.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Event, ManualResetReleasesAllWaitersUntilReset) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++woken;
    });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(SetEvent(event));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  // A successful wait does not clear a manual-reset event; only ResetEvent does.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Event, InitialStateAndTimedWaits) {
  Handle set(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  // The initial signal is good for one wait: this one consumes it, and the next finds nothing.
  EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(set, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(set, 60), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(ElapsedMs(start), 59);
}

TEST(Event, SetFromAnotherThreadEndsAnInfiniteWait) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    SetEvent(event);
  });
  // Either order works: a set that comes before the wait is kept and ends it at once.
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

// ---- Multiple waits ----------------------------------------------------------------------

TEST(WaitMultiple, AnyReturnsLowestSignalledIndex) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  Handle c(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE handles[] = {a, b, c};
  // The second and third are both signalled, and the lower index wins. Manual reset keeps them
  // signalled, so setting the first moves the answer from 1 to 0.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitMultiple, AnyWakesWhenAnotherThreadSignals) {
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle wake(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE handles[] = {stop, wake};
  auto start = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 40), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(ElapsedMs(start), 39);
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    SetEvent(wake);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_OBJECT_0 + 1);
  setter.join();
}

TEST(WaitMultiple, AllTakesNothingUntilEverythingIsSignalled) {
  // Each object shows a different trace of a wait that took too much: the automatic event would be
  // cleared and the mutex owned, while the manual event is the one holding the wait back.
  Handle autoEvent(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Handle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE handles[] = {autoEvent, manual, mutex};
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  // Nothing was consumed or taken by the failed wait.
  BOOL otherGotMutex = FALSE;
  // Another thread has to ask, because a mutex is recursive and this thread would get it even if
  // the failed wait had taken it. It releases the mutex again, since ending as owner would turn
  // the later result into an abandoned one.
  std::thread([&] {
    otherGotMutex = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
    if (otherGotMutex) ReleaseMutex(mutex);
  }).join();
  EXPECT_TRUE(otherGotMutex);

  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    SetEvent(manual);
  });
  // Can succeed only if the automatic event is still set, which also shows that the first wait
  // left it alone.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 5000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // consumed
  EXPECT_TRUE(ReleaseMutex(mutex));  // and the mutex is ours
}

TEST(WaitMultiple, BadArgumentsFailWithTheWindowsError) {
  Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  Handle closed(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE stale = closed.h;
  CloseHandle(closed.h);
  // Keeps the destructor from closing the handle again. The old value lives on in stale, and the
  // test opens no further handle that could be given the same number.
  closed.h = nullptr;
  // One entry more than a wait accepts. The entries are the same valid, signalled event, so in the
  // cases that use it only the count can be at fault.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event.h);
  HANDLE withBad[] = {event, reinterpret_cast<HANDLE>(0x7777)};
  HANDLE twice[] = {event, event};
  HANDLE withStale[] = {event, stale};
  HANDLE withNull[] = {nullptr};
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"too many handles", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"made-up handle", 2, withBad, FALSE, ERROR_INVALID_HANDLE},
      {"closed handle", 2, withStale, TRUE, ERROR_INVALID_HANDLE},
      {"null handle", 1, withNull, FALSE, ERROR_INVALID_HANDLE},
      {"one object twice in wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Cleared in each round, so that the code left by the previous case cannot pass for this
    // one's.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // One object twice is fine when any one will do; all 64 slots are accepted.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);

  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(stale, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, WrongKindOfHandleIsRefused) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  SetLastError(0);
  // The handles are valid but of another kind, and the error is the same one a made-up or null
  // handle gives.
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ResetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // This call has no separate failure result: zero is never a thread's id.
  EXPECT_EQ(GetThreadId(event), 0u);
}

TEST(Handles, PseudoHandlesAreNeverSignalledForTheCaller) {
  // The caller's own thread and process are running as long as they can ask, so waiting on them
  // can only time out.
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 10), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
}

// ---- Mutexes -----------------------------------------------------------------------------

TEST(Mutex, OwnershipIsPerThreadAndRecursive) {
  // Created with initial ownership, so the wait below is the second level and two releases are
  // due.
  Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(mutex.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // second level
  DWORD otherWait = 0;
  BOOL otherRelease = TRUE;
  DWORD otherError = 0;
  std::thread([&] {
    otherRelease = ReleaseMutex(mutex);
    // The last error belongs to a thread, so it has to be read inside the thread that made the
    // failing call.
    otherError = GetLastError();
    otherWait = WaitForSingleObject(mutex, 20);
  }).join();
  EXPECT_FALSE(otherRelease);
  EXPECT_EQ(otherError, ERROR_NOT_OWNER);
  EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_TIMEOUT));

  // Goes from two levels to one, so the other thread's next attempt still times out. The release
  // after that frees the mutex.
  EXPECT_TRUE(ReleaseMutex(mutex));
  std::thread([&] { otherWait = WaitForSingleObject(mutex, 0); }).join();
  EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_TIMEOUT));  // still held once
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  std::thread([&] {
    otherWait = WaitForSingleObject(mutex, 0);
    // Gives the mutex back before the thread ends, since an owner that ends leaves it abandoned.
    ReleaseMutex(mutex);
  }).join();
  EXPECT_EQ(otherWait, WAIT_OBJECT_0);
}

TEST(Mutex, WaiterGetsItWhenTheOwnerReleases) {
  Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  DWORD got = 0;
  std::thread waiter([&] {
    got = WaitForSingleObject(mutex, 5000);
    ReleaseMutex(mutex);
  });
  std::this_thread::sleep_for(30ms);
  // Lets the blocked waiter through. If the waiter has not started waiting yet, it finds the mutex
  // free, with the same result.
  ReleaseMutex(mutex);
  waiter.join();
  EXPECT_EQ(got, WAIT_OBJECT_0);
}

// The parameter is the mutex name, or null for an unnamed one, so that both kinds are held to the
// same rules. The machine root is there for the named kind.
class MutexKinds : public win32::testing::MachineTest,
                   public ::testing::WithParamInterface<const char16_t*> {};

TEST_P(MutexKinds, EndedOwnerThreadLeavesItAbandoned) {
  Handle mutex(CreateMutexW(nullptr, FALSE, GetParam()));
  ASSERT_NE(mutex.h, nullptr);
  // The thread ends while it owns the mutex, which is what makes the next successful wait report
  // it as abandoned.
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));  // the abandoned wait made this thread the owner
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // abandoned is reported once
  EXPECT_TRUE(ReleaseMutex(mutex));

  // A thread that ends while another waits hands it on at once.
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle owned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread owner([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    SetEvent(owned);
    WaitForSingleObject(go, INFINITE);
  });
  // Waits until the owner really holds the mutex. Otherwise this thread could take it first and
  // see no abandonment.
  EXPECT_EQ(WaitForSingleObject(owned, 30000), WAIT_OBJECT_0);
  HANDLE handles[] = {mutex};
  SetEvent(go);
  // The owner may end before this wait starts or during it; both must give the abandoned result.
  // The multiple-wait call adds the index to its own base value, here 0.
  EXPECT_EQ(WaitForMultipleObjects(1, handles, FALSE, 5000), WAIT_ABANDONED_0);
  owner.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_P(MutexKinds, ThreadHandleIsSignalledOnlyAfterItsMutexesWereAbandoned) {
  Handle mutex(CreateMutexW(nullptr, FALSE, GetParam()));
  // The thread takes the mutex, returns the wait result as its exit code and ends without
  // releasing. The handle is passed as the plain argument because a thread function cannot
  // capture.
  Handle thread(CreateThread(
      nullptr, 0, [](LPVOID m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), 0); },
      mutex.h, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  // A time-out of zero leaves no room for late clean-up: by the time the thread's handle is
  // signalled, its mutexes must already be marked.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
}

// Runs the tests above twice, once with no name and once with a global one.
INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, MutexKinds, ::testing::Values(nullptr, u"Global\\Ab"));

// ---- Threads -----------------------------------------------------------------------------

TEST(Thread, HandleIsSignalledWhenTheThreadEnds) {
  // Shared between the test and the thread, so it has to stay in scope until the thread has ended.
  struct Context {
    HANDLE go;
    DWORD seenId = 0;
  } context{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  DWORD id = 0;
  Handle thread(CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Context*>(p);
        c->seenId = GetCurrentThreadId();
        // Holds the thread, so that its running state can be checked before it is let go.
        WaitForSingleObject(c->go, INFINITE);
        return 42;
      },
      &context, 0, &id));
  ASSERT_NE(thread.h, nullptr);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(GetThreadId(thread), id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(context.go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  // Read only after the thread's handle was signalled, when the thread no longer writes to it.
  EXPECT_EQ(context.seenId, id);
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  // A plain handle inside the context, so no wrapper closes it.
  CloseHandle(context.go);
}

TEST(Thread, BadArgumentsAreRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A suspended start is refused outright, not quietly turned into a running thread.
  EXPECT_EQ(CreateThread(
                nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetExitCodeThread(GetCurrentThread(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Thread, RuntimeStartWithSmallStackRunsAndReportsItsCode) {
  unsigned id = 0;
  // The requested 1024 bytes are less than pthreads accepts as a stack size, yet the start must
  // not fail for it. The result is an integer with 0 for failure, so it is cast before being used
  // as a handle.
  uintptr_t handle = _beginthreadex(
      nullptr, 1024, [](void*) -> unsigned { return 7; }, nullptr, 0, &id);
  ASSERT_NE(handle, 0u);
  EXPECT_NE(id, 0u);
  HANDLE thread = reinterpret_cast<HANDLE>(handle);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Interlocked, ReturnWindowsValues) {
  // The value runs 5, 6, 5, 9, 11. Increment and decrement return the new value, while the
  // exchange calls return the one from before.
  LONG volatile value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 2), 9);
  // The new value comes before the one to compare with, so this asks for 0 if the value is 10. It
  // is 11, and stays.
  EXPECT_EQ(InterlockedCompareExchange(&value, 0, 10), 11);  // no match: unchanged
  EXPECT_EQ(value, 11);
  EXPECT_EQ(InterlockedCompareExchange(&value, 0, 11), 11);
  EXPECT_EQ(value, 0);
  int a = 0, b = 0;
  PVOID volatile slot = &a;
  EXPECT_EQ(InterlockedExchangePointer(&slot, &b), &a);
  EXPECT_EQ(InterlockedCompareExchangePointer(&slot, nullptr, &b), &b);
  EXPECT_EQ(slot, nullptr);
}

// ---- Waiting on objects of other kinds ---------------------------------------------------

// A waitable signalled only through a descriptor, as a process handle would be by its pidfd.
class DescriptorObject final : public win32::detail::WaitableObject {
 public:
  // An eventfd with a count of zero is not readable, so the object starts unsignalled.
  DescriptorObject() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~DescriptorObject() override { ::close(fd_); }
  // Takes without reading the count, so the object stays signalled after a wait, as an ended
  // process does.
  Take TryTake() override { return Peek() ? Take::kYes : Take::kNo; }
  bool Peek() override {
    pollfd p{fd_, POLLIN, 0};
    // A time-out of zero makes this a look without blocking: 1 when the descriptor is readable, 0
    // when it is not.
    return ::poll(&p, 1, 0) == 1;
  }
  // The descriptor a blocked wait has to watch, as nothing else announces a change of this object.
  int WakeDescriptor() const override { return fd_; }
  void Signal() {
    // An eventfd takes writes of exactly eight bytes and adds the number to its count, which makes
    // it readable.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

TEST(WaitableInterface, DescriptorObjectsWakeWaitsWithoutPolling) {
  auto object = std::make_shared<DescriptorObject>();
  Handle handle(win32::detail::InsertHandle(object));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE handles[] = {event, handle};
  // Mixes an ordinary event with the descriptor object, so one wait has to watch both kinds.
  // Nothing is signalled yet.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread signaller([&] {
    std::this_thread::sleep_for(30ms);
    // Writes to the descriptor and nothing more, so the wait below ends only because the
    // descriptor became readable.
    object->Signal();
  });
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 5000), WAIT_OBJECT_0 + 1);
  signaller.join();
}

// ---- Named objects in one process --------------------------------------------------------

TEST_F(SyncTest, CreatingAnExistingNameOpensTheSameObject) {
  Handle first(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Same"));
  ASSERT_NE(first.h, nullptr);
  // A create that made a new object sets the last error to zero, which is how a caller tells it
  // from one that opened an existing object.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Asks for the opposite kind and state on purpose, so that any of it taken over would show in
  // the waits below.
  Handle second(CreateEventW(nullptr, FALSE, TRUE, u"Global\\Same"));
  ASSERT_NE(second.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_NE(first.h, second.h);
  // The existing object keeps its kind and state: manual reset, not signalled.
  EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(first);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  // A second success shows the object is still manual reset, as it was first created.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);

  Handle opened(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, u"Global\\Same"));
  ASSERT_NE(opened.h, nullptr);
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Local\\M"));
  Handle mutexAgain(CreateMutexW(nullptr, TRUE, u"M"));  // a bare name is a Local\ name
  ASSERT_NE(mutexAgain.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(ReleaseMutex(mutexAgain));  // initial ownership was ignored
}

TEST_F(SyncTest, NameOfTheOtherKindOrMissingNameFails) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kind"));
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\Kind2"));
  SetLastError(0);
  // Events and mutexes share one set of names, so a name in use by one kind is refused to the
  // other.
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Global\\Kind"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Kind2"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Kind"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The prefix alone leaves an empty name. In the next case a further backslash is read as a path
  // through a folder that does not exist.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\a\\b"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The length is over the limit even without the prefix, and the error differs from that of a
  // malformed name.
  std::u16string tooLong = u"Global\\" + std::u16string(32768, u'x');
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(SyncTest, LastCloseEndsTheObject) {
  // Created signalled, so that the new object of the same name, created unsignalled further down,
  // would give away any state carried over.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"Global\\Gone");
  ASSERT_NE(event, nullptr);
  CloseHandle(event);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Gone"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Handle again(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Gone"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(again, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // fresh state
}

TEST_F(SyncTest, HostileNamesStayInsideTheirNamespaceFolder) {
  // Mixes path steps, characters a file name cannot hold, and names that look like escaped forms
  // of others, such as %2e%2e beside the two dots. Each has to become a file of its own inside the
  // objects folder.
  const char16_t* names[] = {u"../../escape",
                             u"..",
                             u".",
                             u"a/b",
                             u"/etc/passwd",
                             u"%2e%2e",
                             u"Global\\..",
                             u"Local\\../x",
                             u"name with spaces",
                             u"\u00e9\u4e2d\U0001F600",
                             u"a%002fb"};
  std::vector<Handle*> held;
  for (const char16_t* name : names) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(h, nullptr) << win32::Utf16ToUtf8(name);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << win32::Utf16ToUtf8(name);  // no two names collide
    // Kept open until the files are counted, since an object's file goes with its last handle.
    held.push_back(new Handle(h));
  }
  // A thousand characters do not fit into a file name of at most 255 bytes, so the name has to be
  // shortened. The second name differs only in its last character and must still give a separate
  // object.
  std::u16string longName = u"Local\\" + std::u16string(1000, u'/');
  Handle longOne(CreateEventW(nullptr, TRUE, FALSE, longName.c_str()));
  ASSERT_NE(longOne.h, nullptr);
  std::u16string longOther = longName + u"x";
  Handle longTwo(CreateEventW(nullptr, TRUE, FALSE, longOther.c_str()));
  ASSERT_NE(longTwo.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (!entry.is_regular_file()) continue;
    auto relative = fs::relative(entry.path(), root()).string();
    // Files under machine/ are not objects and stay out of the count.
    if (relative.rfind("machine/", 0) == 0) continue;
    EXPECT_TRUE(relative.rfind("objects/Global.", 0) == 0 ||
                relative.rfind("objects/Session0.", 0) == 0)
        << relative;
    EXPECT_EQ(entry.path().parent_path(), root() / "objects") << relative;
    EXPECT_LE(entry.path().filename().string().size(), 255u);
    ++files;
  }
  // One file for each of the 11 names and the two long ones, 13 in all. More or fewer would mean
  // stray files or shared ones.
  EXPECT_EQ(files, std::size(names) + 2);
  EXPECT_FALSE(fs::exists("/escape"));
  // Closes the events while the machine root is still there, before the fixture tears it down.
  for (Handle* h : held) delete h;
}

// ---- Named objects across processes -----------------------------------------------------

TOLM_TEST_CHILD(HoldGlobalMutex) {
  // Takes the mutex, reports that through the event and then sleeps until it is killed, so the
  // mutex is never released. Exit codes 1 and 2 tell a failed take from a failed report.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\T");
  if (mutex == nullptr || WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0) return 1;
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\THeld");
  if (held == nullptr || !SetEvent(held)) return 2;
  Sleep(INFINITE);
  return 0;
}

TEST_F(SyncTest, MutexOfAKilledProcessIsHandedOnAbandoned) {
  Handle held(CreateEventW(nullptr, TRUE, FALSE, u"Global\\THeld"));
  pid_t child = win32::testing::SpawnChild("HoldGlobalMutex");
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  // Opened while the child is alive. This handle keeps the object in being after the child's
  // death, so there is something to be found abandoned.
  Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\T"));
  ASSERT_NE(mutex.h, nullptr);
  // Confirms that the child owns the mutex before it is killed.
  EXPECT_EQ(WaitForSingleObject(mutex, 30), static_cast<DWORD>(WAIT_TIMEOUT));

  DWORD result = 0;
  std::thread waiter([&] {
    // Is already waiting when the owner dies, so the death itself has to wake it. It releases as a
    // proper owner, and the abandoned mark is gone for the next wait.
    result = WaitForSingleObject(mutex, 10000);
    ReleaseMutex(mutex);
  });
  std::this_thread::sleep_for(30ms);
  ::kill(child, SIGKILL);
  // A child ended by a signal is reported as 128 plus the signal number, so this also rules out
  // that it left early by itself.
  EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
  waiter.join();
  EXPECT_EQ(result, WAIT_ABANDONED);

  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // released properly by the waiter
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(SyncTest, AbandonedNamedMutexIsOwnedByTheWaiterThatGotIt) {
  Handle held(CreateEventW(nullptr, TRUE, FALSE, u"Global\\THeld"));
  pid_t child = win32::testing::SpawnChild("HoldGlobalMutex");
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  Handle mutex(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\T"));  // keeps the object beyond the child
  ASSERT_NE(mutex.h, nullptr);
  ::kill(child, SIGKILL);
  EXPECT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
  HANDLE handles[] = {held, mutex};
  // Here the owner is dead before the wait begins. The first handle is a manual event still set
  // from before, so the result points at the mutex, index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 5000), WAIT_ABANDONED_0 + 1);
  DWORD otherWait = 0;
  // Ownership shows only from another thread, as this one could take the mutex again at will.
  std::thread([&] { otherWait = WaitForSingleObject(mutex, 0); }).join();
  EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TOLM_TEST_CHILD(CheckNamesExist) {
  // args: one "name=0|1" per object; 1 = must exist
  for (const auto& arg : args) {
    auto eq = arg.find('=');
    std::u16string name = win32::Utf8ToUtf16(arg.substr(0, eq));
    bool mustExist = arg.substr(eq + 1) == "1";
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    // Returns 1 when an object is there that should not be, or the reverse, and 2 when the name is
    // missing but for another reason than not being found.
    if ((h != nullptr) != mustExist) return 1;
    if (h == nullptr && GetLastError() != ERROR_FILE_NOT_FOUND) return 2;
    if (h != nullptr) CloseHandle(h);
  }
  return 0;
}

TEST_F(SyncTest, LocalNamesAreSeparatePerSessionGlobalOnesShared) {
  Handle local(CreateEventW(nullptr, TRUE, FALSE, u"Local\\S"));
  Handle global(CreateEventW(nullptr, TRUE, FALSE, u"Global\\G"));
  ASSERT_NE(local.h, nullptr);
  ASSERT_NE(global.h, nullptr);
  using win32::testing::SpawnChild;
  using win32::testing::WaitChild;
  // A name without a prefix follows the Local one, so S is expected exactly where Local\S is. The
  // global name is expected in both lists.
  std::vector<std::string> otherSession = {"Local\\S=0", "S=0", "Global\\G=1"};
  std::vector<std::string> sameSession = {"Local\\S=1", "S=1", "Global\\G=1"};
  EXPECT_EQ(
      WaitChild(SpawnChild("CheckNamesExist", otherSession, {.extraEnv = {"TOLM_SESSION_ID=1"}})),
      0);
  EXPECT_EQ(
      WaitChild(SpawnChild("CheckNamesExist", otherSession, {.extraEnv = {"TOLM_SESSION_ID=2"}})),
      0);
  EXPECT_EQ(
      WaitChild(SpawnChild("CheckNamesExist", sameSession, {.extraEnv = {"TOLM_SESSION_ID=0"}})),
      0);
  // Without the variable the child ends up in the test process's own session, which is 0.
  EXPECT_EQ(WaitChild(SpawnChild("CheckNamesExist", sameSession)), 0);
}

TOLM_TEST_CHILD(WaitNamedEvent) {
  // args: event name, time-out, name of the event to set once waiting; exit 0 when signalled,
  // 1 on time-out, 2 on failure
  std::u16string name = win32::Utf8ToUtf16(args.at(0));
  std::u16string readyName = win32::Utf8ToUtf16(args.at(2));
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName.c_str());
  if (event == nullptr || ready == nullptr) return 2;
  // Set just before the wait starts. A signal that falls in between is not lost, since both kinds
  // of event stay set until a waiter sees them.
  SetEvent(ready);
  DWORD result = WaitForSingleObject(event, static_cast<DWORD>(std::stoul(args.at(1))));
  return result == WAIT_OBJECT_0 ? 0 : result == WAIT_TIMEOUT ? 1 : 2;
}

TEST_F(SyncTest, AutoResetAcrossProcessesReleasesOneManualResetAll) {
  using win32::testing::SpawnChild;
  using win32::testing::WaitChild;
  Handle readyA(CreateEventW(nullptr, TRUE, FALSE, u"Global\\ReadyA"));
  Handle readyB(CreateEventW(nullptr, TRUE, FALSE, u"Global\\ReadyB"));
  HANDLE ready[] = {readyA, readyB};
  Handle autoEvent(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Auto"));
  Handle manual(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Manual"));

  // The limit is short because one of the two children has to run into it. The manual-reset
  // children below get a long one, as none of them should time out.
  pid_t a = SpawnChild("WaitNamedEvent", {"Global\\Auto", "1500", "Global\\ReadyA"});
  pid_t b = SpawnChild("WaitNamedEvent", {"Global\\Auto", "1500", "Global\\ReadyB"});
  ASSERT_EQ(WaitForMultipleObjects(2, ready, TRUE, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(SetEvent(autoEvent));
  // One success (0) and one time-out (1) add up to 1. Two released children would give 0, two
  // time-outs 2.
  int codes = WaitChild(a) + WaitChild(b);
  EXPECT_EQ(codes, 1) << "one child signalled (0), the other timed out (1)";

  // These are manual-reset events still set from the first round. Without the reset the next wait
  // would pass before the new children are ready.
  ResetEvent(readyA);
  ResetEvent(readyB);
  pid_t c = SpawnChild("WaitNamedEvent", {"Global\\Manual", "10000", "Global\\ReadyA"});
  pid_t d = SpawnChild("WaitNamedEvent", {"Global\\Manual", "10000", "Global\\ReadyB"});
  ASSERT_EQ(WaitForMultipleObjects(2, ready, TRUE, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitChild(c), 0);
  EXPECT_EQ(WaitChild(d), 0);
}

// Exit code 2 means the name could not be opened for signalling, 3 that the set failed.
TOLM_TEST_CHILD(SetNamedEvent) {
  std::u16string name = win32::Utf8ToUtf16(args.at(0));
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event == nullptr) return 2;
  return SetEvent(event) ? 0 : 3;
}

TEST_F(SyncTest, OtherAccountAndProcessCanSignalAWaitOnManyObjects) {
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Created without a descriptor, which leaves it open to the other account the child runs under.
  Handle trigger(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Trigger"));
  HANDLE handles[] = {stop, trigger};
  pid_t child = win32::testing::SpawnChild("SetNamedEvent", {"Global\\Trigger"},
                                           {.uid = 65534, .gid = 65534});
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(win32::testing::WaitChild(child), 0);
  EXPECT_EQ(WaitForSingleObject(trigger, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // auto reset
}

}  // namespace

namespace {

TOLM_TEST_CHILD(CreateSetEventAndHang) {
  std::u16string name = win32::Utf8ToUtf16(args.at(0));
  // Created signalled, so that a later object of this name would show it if it inherited the
  // state.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\Ready");
  if (event == nullptr || ready == nullptr || !SetEvent(ready)) return 2;
  Sleep(INFINITE);
  return 0;
}

TEST_F(SyncTest, ObjectLeftByAKilledProcessIsGone) {
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Ready"));
  pid_t child = win32::testing::SpawnChild("CreateSetEventAndHang", {"Global\\Stale"});
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  ::kill(child, SIGKILL);
  ASSERT_EQ(win32::testing::WaitChild(child), 128 + SIGKILL);
  // The killed process left its file behind.
  ASSERT_TRUE(
      fs::exists(root() / ("objects/Global." + win32::detail::NamedObjectFileName(u"Stale"))));

  // A leftover file is no living object: opening reports it as missing, and creating starts anew
  // with the kind and state asked for.
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Stale"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Handle fresh(CreateEventW(nullptr, FALSE, FALSE, u"Global\\Stale"));
  ASSERT_NE(fresh.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(fresh, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TOLM_TEST_CHILD(CreateExpectingError) {
  // args: "event" or "mutex", name, the expected error (ERROR_ALREADY_EXISTS: must succeed)
  std::u16string name = win32::Utf8ToUtf16(args.at(1));
  HANDLE h = args.at(0) == "event" ? CreateEventW(nullptr, TRUE, FALSE, name.c_str())
                                   : CreateMutexW(nullptr, FALSE, name.c_str());
  // Read at once after the create, before another call can change it.
  DWORD error = GetLastError();
  // A handle and ERROR_ALREADY_EXISTS have to come together. A handle with error 0 means the child
  // made a new object although one was expected, and gives exit code 1.
  if ((h != nullptr) != (error == ERROR_ALREADY_EXISTS)) return 1;
  return error == std::stoul(args.at(2)) ? 0 : 2;
}

TEST_F(SyncTest, OtherProcessSeesTheKindOfAnExistingName) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Kind"));
  using win32::testing::SpawnChild;
  using win32::testing::WaitChild;
  // The child creates a mutex where the parent holds an event. Its error shows that the kind is
  // kept with the object and not just in the parent's memory.
  EXPECT_EQ(WaitChild(SpawnChild("CreateExpectingError",
                                 {"mutex", "Global\\Kind", std::to_string(ERROR_INVALID_HANDLE)})),
            0);
  EXPECT_EQ(WaitChild(SpawnChild("CreateExpectingError",
                                 {"event", "Global\\Kind", std::to_string(ERROR_ALREADY_EXISTS)})),
            0);
}

TEST_F(SyncTest, FileInTheObjectsFolderThatIsNoObjectIsNeverWritten) {
  // A link planted under an object's name points at a file the attacker wants overwritten.
  win32::machine::Root();
  // Made writable for everyone below, so file permissions would not stop a write; what is tested
  // is that the object code makes none.
  auto victim = root() / "victim";
  { std::ofstream(victim) << "precious"; }
  ::chmod(victim.c_str(), 0666);
  // A bare name belongs to the session, hence the Session0 prefix for a test process in session 0.
  auto planted = root() / ("objects/Session0." + win32::detail::NamedObjectFileName(u"Planted"));
  // A hard link is the same file under a second name, so anything written through the planted name
  // would show in the first.
  fs::create_hard_link(victim, planted);

  // An account that may not remove the link is refused.
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "CreateExpectingError", {"event", "Planted", std::to_string(ERROR_ACCESS_DENIED)},
                {.uid = 65534, .gid = 65534})),
            0);
  // One that may starts a new file of its own.
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Planted"));
  ASSERT_NE(event.h, nullptr);
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
  // The planted name no longer leads to this file: it was unlinked, not emptied or overwritten.
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
}

}  // namespace

namespace {

TOLM_TEST_CHILD(CountUnderNamedMutex) {
  // args: counter file, rounds. Each round adds one to the number in the file, under the mutex.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\Counter");
  // Each failure has its own exit code: 2 for the create, 3 for a wait that timed out or found the
  // mutex abandoned, 4 for the release.
  if (mutex == nullptr) return 2;
  int rounds = std::stoi(args.at(1));
  for (int i = 0; i < rounds; ++i) {
    DWORD result = WaitForSingleObject(mutex, 10000);
    if (result != WAIT_OBJECT_0) return 3;
    long value = 0;
    {
      // The inner block closes the file before it is rewritten.
      std::ifstream in(args.at(0));
      in >> value;
    }
    // The temporary stream writes out and closes at the end of this statement. That has to happen
    // before the release, or the next process could read the old number.
    std::ofstream(args.at(0), std::ios::trunc) << value + 1;
    if (!ReleaseMutex(mutex)) return 4;
  }
  return 0;
}

TEST_F(SyncTest, NamedMutexExcludesOtherProcesses) {
  auto counter = root() / "counter";
  std::ofstream(counter) << 0;
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i)
    children.push_back(
        win32::testing::SpawnChild("CountUnderNamedMutex", {counter.string(), "150"}));
  for (pid_t child : children) EXPECT_EQ(win32::testing::WaitChild(child), 0);
  long value = 0;
  std::ifstream(counter) >> value;
  // Three children with 150 rounds each make 450. Two processes inside the mutex at once would
  // read the same number and lose a step.
  EXPECT_EQ(value, 450);
}

}  // namespace

namespace {

TOLM_TEST_CHILD(OpenNamedExpecting) {
  // args: "event" or "mutex", "open" or "create", name, desired access, the expected error
  // (0: the open must succeed)
  std::u16string name = win32::Utf8ToUtf16(args.at(2));
  DWORD desired = static_cast<DWORD>(std::stoul(args.at(3)));
  bool event = args.at(0) == "event";
  HANDLE h;
  if (args.at(1) == "open")
    h = event ? OpenEventW(desired, FALSE, name.c_str()) : OpenMutexW(desired, FALSE, name.c_str());
  else
    h = event ? CreateEventW(nullptr, TRUE, FALSE, name.c_str())
              : CreateMutexW(nullptr, FALSE, name.c_str());
  // A handle counts as success whatever the last error says, so creating a name that already
  // exists yields 0 here and not ERROR_ALREADY_EXISTS.
  DWORD error = h != nullptr ? 0 : GetLastError();
  // A handle for the right to signal is good for it.
  if (h != nullptr && event && (desired & EVENT_MODIFY_STATE) && !SetEvent(h)) return 3;
  if (h != nullptr) CloseHandle(h);
  // Exit code 0 means the outcome was the expected one, even where that is a refusal; 2 means
  // another error, and 3 above a handle that could not signal.
  return error == std::stoul(args.at(4)) ? 0 : 2;
}

// Writes a descriptor that grants nothing under the descriptor file name of an object.
TOLM_TEST_CHILD(PlantDenyAllDescriptor) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG size = 0;
  // "D:" is an access list with no entries, which grants nobody anything. Having no list at all
  // would be the opposite.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:", 1, &descriptor, &size)) return 1;
  // Writes the file directly instead of going through the object calls, so it belongs to the
  // account the child runs under.
  std::ofstream out(win32::machine::Root() / "objects" / args.at(0), std::ios::binary);
  out.write(static_cast<const char*>(descriptor), size);
  LocalFree(descriptor);
  return out.good() ? 0 : 2;
}

// Returns its last argument so that it can be used inside a create call. The attributes only point
// at the descriptor, which has to live until the create has returned and is then freed by the
// caller with LocalFree.
SECURITY_ATTRIBUTES* AttributesFrom(const char16_t* sddl, PSECURITY_DESCRIPTOR* descriptor,
                                    SECURITY_ATTRIBUTES* attributes) {
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, 1, descriptor, nullptr));
  *attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), *descriptor, FALSE};
  return attributes;
}

// Guests, anonymous and network logons are denied first, then administrators, the local
// administrator and LocalSystem are granted everything. An ordinary account that matches no entry
// is refused as well.
constexpr char16_t kSyncAdminsOnlySddl[] =
    u"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GA;;;BA)(A;OICI;GA;;;LA)"
    u"(A;OICI;GA;;;SY)";
// Users may signal and wait; only administrators and LocalSystem may do everything.
constexpr char16_t kUsersSignalSddl[] = u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100002;;;BU)";

TEST_F(SyncTest, NamedObjectDescriptorDecidesWhatOtherAccountsMayOpen) {
  PSECURITY_DESCRIPTOR signalDescriptor = nullptr, adminsDescriptor = nullptr;
  SECURITY_ATTRIBUTES signalAttributes{}, adminsAttributes{};
  Handle signal(CreateEventW(AttributesFrom(kUsersSignalSddl, &signalDescriptor, &signalAttributes),
                             TRUE, FALSE, u"Global\\UsersSignal"));
  ASSERT_NE(signal.h, nullptr);
  Handle adminsEvent(
      CreateEventW(AttributesFrom(kSyncAdminsOnlySddl, &adminsDescriptor, &adminsAttributes), TRUE,
                   FALSE, u"Global\\AdminsEvent"));
  ASSERT_NE(adminsEvent.h, nullptr);
  Handle adminsMutex(CreateMutexW(&adminsAttributes, FALSE, u"Global\\AdminsMutex"));
  ASSERT_NE(adminsMutex.h, nullptr);
  // Freed before any child opens the objects, so the access checks below cannot lean on this
  // memory.
  LocalFree(signalDescriptor);
  LocalFree(adminsDescriptor);

  // The descriptor is kept in a file of the creator's that every account may read, not write.
  auto kept = root() / "objects/Global.UsersSignal.sd";
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: the owner may write, everyone else
  // may only read.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // The two rights together are 0x2 + 0x100000 = 0x100002, exactly what the descriptor above
  // grants to users. Asking for anything more must fail as a whole.
  const std::string signalRights = std::to_string(EVENT_MODIFY_STATE | SYNCHRONIZE);
  const std::string denied = std::to_string(ERROR_ACCESS_DENIED);
  // One list of arguments for the child: kind, call, name, desired access and expected error. For
  // a create the access is unused, hence "0".
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"event", "open", "Global\\UsersSignal", signalRights, "0"}},
      {{"event", "open", "Global\\UsersSignal", std::to_string(EVENT_ALL_ACCESS), denied}},
      {{"event", "open", "Global\\UsersSignal", std::to_string(kGenericAllRight), denied}},
      {{"event", "create", "Global\\UsersSignal", "0", denied}},  // Create asks for everything
      {{"event", "open", "Global\\AdminsEvent", std::to_string(SYNCHRONIZE), denied}},
      {{"mutex", "open", "Global\\AdminsMutex", std::to_string(SYNCHRONIZE), denied}},
      {{"mutex", "create", "Global\\AdminsMutex", "0", denied}},
  };
  for (const auto& c : cases) {
    pid_t child =
        win32::testing::SpawnChild("OpenNamedExpecting", c.args, {.uid = 65534, .gid = 65534});
    EXPECT_EQ(win32::testing::WaitChild(child), 0)
        << c.args[0] << " " << c.args[1] << " " << c.args[2] << " " << c.args[3];
  }
  // The child that was let in signalled the event.
  EXPECT_EQ(WaitForSingleObject(signal, 0), WAIT_OBJECT_0);
  // LocalSystem is granted everything, in this process and in others.
  Handle again(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\AdminsEvent"));
  EXPECT_NE(again.h, nullptr);
  EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "OpenNamedExpecting",
                {"mutex", "open", "Global\\AdminsMutex", std::to_string(MUTEX_ALL_ACCESS), "0"})),
            0);

  // The descriptor goes with the object.
  CloseHandle(signal.h);
  // The event was closed by hand to watch its files go, and the wrapper must not close it again.
  signal.h = nullptr;
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(root() / "objects/Global.UsersSignal"));
}

TEST_F(SyncTest, NamedObjectSecurityAttributesMustHoldADescriptor) {
  // Bytes that form no security descriptor. The create has to fail before it leaves an object
  // file, which the last check looks for.
  char garbage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SECURITY_ATTRIBUTES bad{sizeof(SECURITY_ATTRIBUTES), garbage, FALSE};
  EXPECT_EQ(CreateEventW(&bad, TRUE, FALSE, u"Global\\Bad"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_EQ(CreateMutexW(&bad, FALSE, u"Global\\Bad"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
  EXPECT_FALSE(fs::exists(root() / "objects/Global.Bad"));
}

TEST_F(SyncTest, DescriptorPlantedByAnotherAccountIsIgnored) {
  // The object has no descriptor; an account plants one that grants nothing, hoping to keep
  // everybody else out.
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Open"));
  ASSERT_NE(event.h, nullptr);
  using win32::testing::SpawnChild;
  using win32::testing::WaitChild;
  // The planted file belongs to uid 65534 and not to the account that created the object, unlike
  // the descriptor file in the test above.
  ASSERT_EQ(WaitChild(SpawnChild("PlantDenyAllDescriptor", {"Global.Open.sd"},
                                 {.uid = 65534, .gid = 65534})),
            0);
  ASSERT_TRUE(fs::exists(root() / "objects/Global.Open.sd"));
  // Full access is still granted, to that account and below to this process, although the planted
  // list grants nothing.
  EXPECT_EQ(
      WaitChild(SpawnChild("OpenNamedExpecting",
                           {"event", "open", "Global\\Open", std::to_string(EVENT_ALL_ACCESS), "0"},
                           {.uid = 65534, .gid = 65534})),
      0);
  Handle again(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\Open"));
  EXPECT_NE(again.h, nullptr);
}

// Creates a named event that grants nothing and ends without closing it, leaving its files.
TOLM_TEST_CHILD(CreateDeniedEventAndVanish) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:", 1, &descriptor, nullptr))
    return 1;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // The handle is left open and the process ends through _exit, which skips destructors and exit
  // handlers, so nothing removes the object's files.
  if (CreateEventW(&attributes, TRUE, FALSE, win32::Utf8ToUtf16(args.at(0)).c_str()) == nullptr)
    return 2;
  ::_exit(0);
}

TEST_F(SyncTest, DescriptorOfAnEndedObjectDoesNotCarryOver) {
  using win32::testing::SpawnChild;
  using win32::testing::WaitChild;
  ASSERT_EQ(WaitChild(SpawnChild("CreateDeniedEventAndVanish", {"Global\\Left"})), 0);
  auto kept = root() / "objects/Global.Left.sd";
  // Makes sure there is a leftover to deal with; without it the rest would prove nothing.
  ASSERT_TRUE(fs::exists(kept));
  // An account that cannot remove the leftover descriptor is refused rather than handed an
  // object that the old descriptor would govern.
  EXPECT_EQ(WaitChild(SpawnChild("CreateExpectingError",
                                 {"event", "Global\\Left", std::to_string(ERROR_ACCESS_DENIED)},
                                 {.uid = 65534, .gid = 65534})),
            0);
  // The new object of one that can has no descriptor but its own: none.
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Left"));
  ASSERT_NE(event.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Has to be gone once the new object exists, since its empty access list would shut everyone
  // out.
  EXPECT_FALSE(fs::exists(kept));
  // The other account now gets full access, which the old descriptor would have refused.
  EXPECT_EQ(
      WaitChild(SpawnChild("OpenNamedExpecting",
                           {"event", "open", "Global\\Left", std::to_string(EVENT_ALL_ACCESS), "0"},
                           {.uid = 65534, .gid = 65534})),
      0);
}

}  // namespace
