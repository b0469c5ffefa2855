// Timer-queue timers and slim reader/writer locks under real threads.
#include "win32/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "win32/sync.h"
#include "win32_testing.h"

namespace {

using win32::testing::WaitFor;

// Written by the timer's routine and read by the test thread, hence the atomics. The tests keep it
// on their stack, so a timer that uses it has to be finished before the test returns.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

// Counts a call only when the flag says that the timer came due.
void Count(PVOID parameter, BOOLEAN fired) {
  auto* c = static_cast<Counter*>(parameter);
  if (fired) ++c->calls;
}

// Stays in the routine until the test lets it go, so that a deletion meets a running routine.
void Hold(PVOID parameter, BOOLEAN) {
  auto* c = static_cast<Counter*>(parameter);
  c->inside = true;
  while (!c->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set as the last step, so a deletion that returns with this still false did not wait for the
  // routine.
  c->finished = true;
}

TEST(TimerQueue, PeriodicTimerFiresAgainUntilDeleted) {
  HANDLE queue = CreateTimerQueue();
  ASSERT_NE(queue, nullptr);
  Counter c;
  HANDLE timer = nullptr;
  // Due at once, then every 5 milliseconds.
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Count, &c, 0, 5, WT_EXECUTEDEFAULT));
  EXPECT_TRUE(WaitFor([&] { return c.calls >= 3; }));
  // INVALID_HANDLE_VALUE asks the call to wait for a routine that is still running. Only then is
  // the count settled and fit to be compared after the sleep.
  ASSERT_TRUE(DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE));
  int seen = c.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // would have fired about 6 times
  EXPECT_EQ(c.calls, seen);
  // The first deletion ended the handle, so a second one is refused as an invalid handle, not
  // quietly accepted.
  EXPECT_FALSE(DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
}

TEST(TimerQueue, OneShotTimerFiresOnceAndChangeArmsItAgain) {
  Counter c;
  HANDLE timer = nullptr;
  // The default queue.
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Count, &c, 1, 0, WT_EXECUTEONLYONCE));
  EXPECT_TRUE(WaitFor([&] { return c.calls == 1; }));
  // A period of 0 means a single call. The pause gives a wrongly repeating timer time to show
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.calls, 1);
  // A one-shot timer that has fired still exists until it is deleted, which is why it can be armed
  // again here and has to be deleted below.
  ASSERT_TRUE(ChangeTimerQueueTimer(nullptr, timer, 1, 0));
  EXPECT_TRUE(WaitFor([&] { return c.calls == 2; }));
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
}

TEST(TimerQueue, DeletionWaitsForTheRunningRoutine) {
  HANDLE queue = CreateTimerQueue();
  Counter c;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Hold, &c, 0, 1000, 0));
  // Without this wait the deletion might come before the routine starts, and there would be
  // nothing to wait for.
  ASSERT_TRUE(WaitFor([&] { return c.inside.load(); }));
  std::atomic<bool> deleted{false};
  // The deletion blocks until the routine returns, and the routine waits for release, which this
  // test sets. On the test's own thread the two would wait for each other for good.
  std::thread deleter([&] {
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE));
    deleted = true;
  });
  // The deletion cannot end while the routine runs; it ends once the routine has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(deleted);
  c.release = true;
  deleter.join();
  // Follows from the order in Hold: the deletion has returned, so the routine must have got past
  // its last statement.
  EXPECT_TRUE(c.finished);
  EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
}

TEST(TimerQueue, DeletionWithoutWaitingReportsTheRunningRoutineAndSetsTheEventLater) {
  HANDLE queue = CreateTimerQueue();
  Counter c;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Hold, &c, 0, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return c.inside.load(); }));
  // A manual-reset event that starts unsignalled, so a successful wait on it can come only from
  // the deletion.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // FALSE with ERROR_IO_PENDING does not mean that the deletion was refused. It is under way, and
  // the event is set once the routine has returned.
  EXPECT_FALSE(DeleteTimerQueueTimer(queue, timer, done));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // A timeout of 0 just looks at the event: it must stay unset while Hold is still inside the
  // routine.
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
  c.release = true;
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  CloseHandle(done);
  EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
}

TEST(TimerQueue, DeletingTheQueueWaitsForItsRoutinesAndRefusesItAfterwards) {
  HANDLE queue = CreateTimerQueue();
  Counter c;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Hold, &c, 0, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return c.inside.load(); }));
  // Deleting the queue blocks this thread until Hold returns, so another thread has to let the
  // routine go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.release = true;
  });
  EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(c.finished);
  releaser.join();
  HANDLE another = nullptr;
  // The deleted queue must refuse new timers. The next call names the default queue, which is
  // usable, so what it is refused for is the missing place to store the handle.
  EXPECT_FALSE(CreateTimerQueueTimer(&another, queue, Count, &c, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CreateTimerQueueTimer(nullptr, nullptr, Count, &c, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// result is -1 until the routine has run, then 0 if the deletion returned FALSE and 1 if it
// returned TRUE. The test waits for it to leave -1.
struct SelfDeleting {
  HANDLE queue = nullptr;
  HANDLE timer = nullptr;
  std::atomic<int> result{-1};
};

void DeleteSelf(PVOID parameter, BOOLEAN) {
  auto* s = static_cast<SelfDeleting*>(parameter);
  while (s->timer == nullptr) std::this_thread::yield();
  // Waiting for itself would never end: the call reports the running routine instead.
  s->result = DeleteTimerQueueTimer(s->queue, s->timer, INVALID_HANDLE_VALUE) ? 1 : 0;
}

TEST(TimerQueue, ARoutineDeletingItsOwnTimerDoesNotWaitForItself) {
  SelfDeleting s;
  s.queue = CreateTimerQueue();
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, s.queue, DeleteSelf, &s, 0, 0, 0));
  s.timer = timer;
  ASSERT_TRUE(WaitFor([&] { return s.result >= 0; }));
  EXPECT_EQ(s.result, 0);
  // Waits for the routine to return, so that nothing uses s after the test has left its stack
  // frame.
  EXPECT_TRUE(DeleteTimerQueueEx(s.queue, INVALID_HANDLE_VALUE));
}

TEST(SrwLock, ExclusiveHolderExcludesEveryoneAndSharedHoldersShare) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  // One thread takes all the holds here, so the Try calls are used wherever a hold is already in
  // place: a blocking call that conflicts with it would never return.
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  // Two shared holds were taken, so two releases are needed before an exclusive one can succeed.
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
  InitializeSRWLock(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  ReleaseSRWLockShared(&lock);
}

TEST(SrwLock, ManyThreadsCountUnderTheLockWithoutLosingAnIncrement) {
  SRWLOCK lock = SRWLOCK_INIT;
  // Deliberately a plain integer: the lock alone keeps the threads apart.
  int64_t counter = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20000; ++n) {
        // The four threads with an even number write and the four others read, which gives the 4 *
        // 20000 = 80000 expected at the end.
        if (i % 2 == 0) {
          AcquireSRWLockExclusive(&lock);
          // Read and write are separate steps, so two writers inside at once could both store the
          // same number and lose an increment.
          int64_t seen = counter;
          counter = seen + 1;
          ReleaseSRWLockExclusive(&lock);
        } else {
          AcquireSRWLockShared(&lock);
          int64_t a = counter;
          int64_t b = counter;
          // While a shared hold is in place no writer may enter, so two reads under it have to
          // agree.
          if (a != b) torn = true;
          ReleaseSRWLockShared(&lock);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
  EXPECT_FALSE(torn);
}

}  // namespace
