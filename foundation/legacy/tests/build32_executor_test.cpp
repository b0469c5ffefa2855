// The synchronous executor over its private scheduler, in real time: task names, order, delays,
// repetition, cancelling (also from another thread while a repetition is between two calls) and
// stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "legacy_test_support.h"
#include "norv/legacy/async.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using norv::async::SyncIoServiceExecutor;

// The three kinds of submission draw on one counter, so the number continues across them while the
// prefix changes with the kind. run() is never called, so all three tasks are still queued, and
// each RemoveTasks result of 1 shows that exactly one task bears that name.
TEST(LegacyExecutor, FirstThreeSubmissionsAreNumbered100To102WhateverTheirKinds) {
  SyncIoServiceExecutor executor;
  executor.execute([] {});
  executor.executeAfter(60s, [] {});
  executor.executeEach(60s, [] {});
  // The executor hands out a weak pointer; locking it keeps the scheduler alive while its queue is
  // inspected.
  auto scheduler = executor.schedulerForTesting().lock();
  ASSERT_TRUE(scheduler);
  EXPECT_EQ(scheduler->RemoveTasks("ZeroTimeoutTask_100"), 1u);
  EXPECT_EQ(scheduler->RemoveTasks("OneShotTask_101"), 1u);
  EXPECT_EQ(scheduler->RemoveTasks("RepeatTask_102"), 1u);
}

// All four functions are queued before run() starts. The third stops the executor from inside, so
// the fourth is already waiting and must still not run.
TEST(LegacyExecutor, ExecutedFunctionsRunInSubmissionOrderAndStopInsideEndsRun) {
  SyncIoServiceExecutor executor;
  std::vector<int> order;
  executor.execute([&] { order.push_back(1); });
  executor.execute([&] { order.push_back(2); });
  executor.execute([&] {
    order.push_back(3);
    executor.stop();
  });
  executor.execute([&] { order.push_back(4); });
  executor.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The stopping task is due at 400 ms, well after the cancelled one would have been at 200 ms.
// run() therefore stays active past that moment, and a cancel that failed would show.
TEST(LegacyExecutor, OneShotCancelledBeforeItIsDueIsNeverCalled) {
  SyncIoServiceExecutor executor;
  std::atomic<bool> called{false};
  auto cancel = executor.executeAfter(200ms, [&] { called = true; });
  cancel();
  cancel();  // any number of times
  executor.executeAfter(400ms, [&] { executor.stop(); });
  executor.run();
  EXPECT_FALSE(called);
}

// Only a lower bound is checked, 10 ms under the delay to allow for timer granularity; an upper
// bound would fail on a loaded machine.
TEST(LegacyExecutor, OneShotRunsAfterItsDelay) {
  SyncIoServiceExecutor executor;
  const auto start = Clock::now();
  Clock::time_point ran;
  executor.executeAfter(150ms, [&] {
    ran = Clock::now();
    executor.stop();
  });
  executor.run();
  EXPECT_GE(ran - start, 140ms);
}

// The first call, due at about 150 ms, throws out of run(). The repetition must still be queued
// after that, so that a second run() on the same executor makes the second call.
TEST(LegacyExecutor, RepetitionStartsOnePeriodAfterSubmissionAndSurvivesAThrowingCall) {
  SyncIoServiceExecutor executor;
  std::vector<Clock::time_point> calls;
  const auto start = Clock::now();
  executor.executeEach(150ms, [&] {
    calls.push_back(Clock::now());
    // The time is recorded before this check, so the size is 1 in the first call, which throws,
    // and 2 in the second, which goes on to stop().
    if (calls.size() == 1) throw std::runtime_error("first call fails");
    executor.stop();
  });
  // The exception passes through run() to its caller and does not count as a stop; otherwise the
  // run() further down would return without a second call.
  EXPECT_THROW(executor.run(), std::runtime_error);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0] - start, 140ms);
  executor.run();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[1] - calls[0], 140ms);
}

// An empty function is accepted when submitted; the failure comes out of run(), which is why only
// run() is expected to throw.
TEST(LegacyExecutor, EmptyFunctionThrowsBadFunctionCallWhenItRuns) {
  SyncIoServiceExecutor executor;
  executor.execute(norv::async::Function());
  EXPECT_THROW(executor.run(), std::bad_function_call);
}

// The lambda captures cancel by reference because the variable is assigned only when executeEach
// returns. That is early enough, since nothing is called before run().
TEST(LegacyExecutor, CancelFromInsideTheRepeatedFunctionEndsTheRepetition) {
  SyncIoServiceExecutor executor;
  int calls = 0;
  norv::async::CancelFunction cancel;
  cancel = executor.executeEach(20ms, [&] {
    if (++calls == 2) cancel();
  });
  // Calls fall at about 20 and 40 ms. Waiting until 300 ms leaves time for many more if the cancel
  // had no effect.
  executor.executeAfter(300ms, [&] { executor.stop(); });
  executor.run();
  EXPECT_EQ(calls, 2);
}

// A cancel function may outlive its executor, so both kinds must cope with a scheduler that is
// already destroyed.
TEST(LegacyExecutor, CancelAfterTheExecutorIsGoneDoesNothing) {
  norv::async::CancelFunction cancelOnce;
  norv::async::CancelFunction cancelEach;
  {
    SyncIoServiceExecutor executor;
    cancelOnce = executor.executeAfter(1s, [] {});
    cancelEach = executor.executeEach(1s, [] {});
  }
  cancelOnce();
  cancelEach();
}

// The repetition is never cancelled: run() has to return on the stop alone, with a next call still
// queued. The counter is atomic because the running thread writes it while the stopper reads it.
TEST(LegacyExecutor, StopFromAnotherThreadEndsRunAndLeavesTheQueue) {
  SyncIoServiceExecutor executor;
  std::atomic<int> calls{0};
  executor.executeEach(5ms, [&] { ++calls; });
  std::thread stopper([&] {
    while (calls < 3) std::this_thread::sleep_for(1ms);
    executor.stop();
  });
  executor.run();
  stopper.join();
  EXPECT_GE(calls.load(), 3);
}

// A cancel from another thread can land while the repeated call has been taken from the queue
// but has not yet queued its successor, so that it finds nothing to remove. The repetition must
// end all the same: with a period of 0 the worker spends much of its time in that gap.
TEST(LegacyExecutor, CancelFromAnotherThreadEndsTheRepetitionWhateverItsMoment) {
  // Each round uses a fresh executor and waits for 2 to 6 calls, depending on round % 5, so the
  // cancel lands at varying points of the repetition.
  for (int round = 0; round < 40; ++round) {
    SyncIoServiceExecutor executor;
    std::atomic<int> calls{0};
    auto cancel = executor.executeEach(0ms, [&] { ++calls; });
    std::thread worker([&] { executor.run(); });
    while (calls < 2 + round % 5) std::this_thread::yield();
    cancel();
    const int atCancel = calls.load();
    // With a period of 0, a repetition that survived the cancel would make far more than one call
    // in this time.
    std::this_thread::sleep_for(10ms);
    const int later = calls.load();
    // The cancel ends only the repetition; stop() makes run() return, so that the worker can be
    // joined before the executor it uses is destroyed.
    executor.stop();
    worker.join();
    // At most the call that was already under way when cancel returned.
    ASSERT_LE(later - atCancel, 1) << "round " << round;
  }
}

// The queued functions hold copies of a shared pointer, and the weak pointer shows when the last
// copy is gone. Neither function ever runs, so only the executor's destruction can release them.
TEST(LegacyExecutor, QueuedFunctionsAreReleasedWithTheExecutor) {
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> watch = resource;
  {
    SyncIoServiceExecutor executor;
    executor.executeAfter(60s, [resource] {});
    executor.executeEach(60s, [resource] {});
    // From here on the copies inside the two queued functions are the only owners.
    resource.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(LegacyExecutor, SubmissionsAfterStopAreNeverRun) {
  SyncIoServiceExecutor executor;
  executor.stop();
  bool called = false;
  executor.execute([&] { called = true; });
  executor.run();  // returns at once: the stop stays
  EXPECT_FALSE(called);
}

// Gives the tests that read the log a suite name of their own; opening the log and reading its
// lines come from the base.
class ExecutorTraceTest : public legacy_test::LogTest {};

// Each operation logs an opening and a closing line. stop() is called from within run(), so its
// pair stands between the two lines of run, indented by two spaces.
TEST_F(ExecutorTraceTest, OperationsAreTracedAtDebugLevel) {
  OpenLog(6);
  {
    // The inner scope ends the executor before the lines are read, so that the destructor's pair
    // is among them.
    SyncIoServiceExecutor executor;
    executor.execute([&] { executor.stop(); });
    executor.run();
  }
  const std::string prefix = "norv::async::SyncIoServiceExecutor::";
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          "{ " + prefix + "SyncIoServiceExecutor", "} " + prefix + "SyncIoServiceExecutor",
          "{ " + prefix + "execute", "} " + prefix + "execute", "{ " + prefix + "run",
          "  { " + prefix + "stop", "  } " + prefix + "stop", "} " + prefix + "run",
          "{ " + prefix + "~SyncIoServiceExecutor", "} " + prefix + "~SyncIoServiceExecutor"}));
}

}  // namespace
