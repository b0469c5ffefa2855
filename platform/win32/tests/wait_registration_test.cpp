// Registered waits on real events under real threads: one call per observed signal, the waits of
// an unregistration for a running callback, and the refusals.
#include "win32/wait_registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "win32/sync.h"
#include "win32_testing.h"

namespace {

using win32::testing::WaitFor;

// State shared by the test's thread and the thread that runs the callback, hence the atomics. self
// is a plain handle, so it has to be set before the signal that leads to the callback.
struct Observed {
  std::atomic<int> signals{0};
  std::atomic<int> timeouts{0};
  std::atomic<bool> hold{false};  // the callback stays until released
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  HANDLE self = nullptr;  // unregistered from inside the callback when set
  std::atomic<DWORD> selfResult{0};
  std::atomic<DWORD> selfError{0};
};

// The order of the steps matters to the tests: inside goes up before the hold loop, the count
// moves only after release, and finished comes last, so whoever sees finished also sees the count
// and the results of the self-unregistration.
void Observe(PVOID context, BOOLEAN timedOut) {
  auto* o = static_cast<Observed*>(context);
  o->inside = true;
  while (o->hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (timedOut)
    ++o->timeouts;
  else
    ++o->signals;
  if (o->self != nullptr) {
    // INVALID_HANDLE_VALUE asks to wait for running callbacks, and here the running callback is
    // the caller itself. The last error belongs to the thread, so it is read here and handed over
    // through selfError.
    o->selfResult = UnregisterWaitEx(o->self, INVALID_HANDLE_VALUE);
    o->selfError = GetLastError();
  }
  o->inside = false;
  o->finished = true;
}

TEST(WaitRegistration, AutoResetEventGivesOneCallPerObservedSignal) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Observed o;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Observe, &o, INFINITE, WT_EXECUTEDEFAULT));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(SetEvent(event));
    // Each round waits for its call before the next SetEvent, because an auto-reset event holds at
    // most one signal and two quick ones would merge.
    ASSERT_TRUE(WaitFor([&] { return o.signals == i; })) << i;
  }
  // Two signals while the callback runs are one signal of the event: one call after it.
  o.hold = true;
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(WaitFor([&] { return o.inside.load(); }));
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(SetEvent(event));
  o.hold = false;
  // Three calls from the loop, one for the held callback and one for the two merged signals make
  // 5.
  ASSERT_TRUE(WaitFor([&] { return o.signals == 5; }));
  ASSERT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  // Counted again once the blocking unregistration has returned, so a sixth call that came after
  // the wait above would show.
  EXPECT_EQ(o.signals, 5);
  EXPECT_EQ(o.timeouts, 0);
  // The wait has ended: a signal now stays in the event.
  ASSERT_TRUE(SetEvent(event));
  // A zero timeout only polls: had a registered wait still been there to consume the signal, this
  // could give WAIT_TIMEOUT.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(WaitRegistration, ExecuteOnceCallsOnceAndLeavesLaterSignals) {
  // Created signalled, so the single call comes without a SetEvent.
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  Observed o;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Observe, &o, INFINITE, WT_EXECUTEONLYONCE));
  ASSERT_TRUE(WaitFor([&] { return o.finished.load(); }));
  // Sent while the registration still exists but its one call is over; the poll below finds this
  // signal untouched in the event.
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(o.signals, 1);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST(WaitRegistration, TimeOutsCallWithTheTimedOutFlag) {
  // Never set, so every call has to come from the 5 ms timeout.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Observed o;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Observe, &o, 5, WT_EXECUTEDEFAULT));
  // Two time-outs show that the interval starts again after a call. More may have passed by the
  // time of the check, hence no exact count.
  ASSERT_TRUE(WaitFor([&] { return o.timeouts >= 2; }));
  ASSERT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
  EXPECT_EQ(o.signals, 0);
  CloseHandle(event);
}

TEST(WaitRegistration, BlockingUnregistrationReturnsOnlyAfterTheRunningCallback) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Observed o;
  o.hold = true;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Observe, &o, INFINITE, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(WaitFor([&] { return o.inside.load(); }));
  std::atomic<bool> finishedAtReturn{false};
  // The blocking call needs a thread of its own: made here, it would wait for a callback that only
  // this thread can release.
  std::thread unregister([&] {
    EXPECT_TRUE(UnregisterWaitEx(wait, INVALID_HANDLE_VALUE));
    // Sampled right after the return. Whether the release or the unregistration comes first,
    // finished must already be true.
    finishedAtReturn = o.finished.load();
  });
  o.hold = false;
  unregister.join();
  EXPECT_TRUE(finishedAtReturn);
  CloseHandle(event);
}

TEST(WaitRegistration, NonBlockingUnregistrationSetsItsEventOnceTheCallbackReturns) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Observed o;
  o.hold = true;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Observe, &o, INFINITE, WT_EXECUTEDEFAULT));
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(WaitFor([&] { return o.inside.load(); }));
  // FALSE with ERROR_IO_PENDING is no refusal here: the unregistration goes ahead and sets done
  // once the held callback has returned.
  EXPECT_FALSE(UnregisterWaitEx(wait, done));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  o.hold = false;
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(o.finished);
  CloseHandle(done);
  CloseHandle(event);
}

TEST(WaitRegistration, UnregistrationFromItsOwnCallbackDoesNotWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Observed o;
  HANDLE wait = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, Observe, &o, INFINITE, WT_EXECUTEDEFAULT));
  // Set before the signal, as the callback reads this non-atomic field on another thread.
  o.self = wait;
  ASSERT_TRUE(SetEvent(event));
  ASSERT_TRUE(WaitFor([&] { return o.finished.load(); }));
  EXPECT_EQ(o.selfResult, static_cast<DWORD>(FALSE));
  EXPECT_EQ(o.selfError, ERROR_IO_PENDING);
  // The callback's own call ended the registration although it returned FALSE, so the handle no
  // longer names one.
  EXPECT_FALSE(UnregisterWait(wait));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

TEST(WaitRegistration, RefusesWhatCannotBeWaitedOn) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Observed o;
  HANDLE wait = nullptr;
  struct Case {
    PHANDLE out;
    HANDLE object;
    WAITORTIMERCALLBACK callback;
    DWORD error;
  } cases[] = {
      {nullptr, event, Observe, ERROR_INVALID_PARAMETER},
      {&wait, event, nullptr, ERROR_INVALID_PARAMETER},
      {&wait, nullptr, Observe, ERROR_INVALID_HANDLE},
      {&wait, INVALID_HANDLE_VALUE, Observe, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    // Neighbouring cases expect the same code, so a value left by the previous case could
    // otherwise pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(RegisterWaitForSingleObject(c.out, c.object, c.callback, &o, INFINITE, 0));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(UnregisterWaitEx(reinterpret_cast<HANDLE>(0x1234), INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
}

}  // namespace
