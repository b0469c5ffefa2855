#include "request_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using gorvath::RequestQueue;

// A record of the order in which tasks ran.
struct Runs {
  std::mutex mutex;
  std::vector<int> order;
  void Add(int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  }
};

TEST(RequestQueueTest, TasksRunInPostingOrderAndAPostDuringABatchRunsAfterIt) {
  RequestQueue queue;
  Runs runs;
  std::promise<void> firstRuns, releaseFirst, fourthPosted;
  auto released = releaseFirst.get_future().share();
  // Posted before the worker starts, so that the three form one batch; the first holds the
  // worker until the fourth has been posted from another thread.
  queue.Post([&] {
    firstRuns.set_value();
    released.wait();
    runs.Add(1);
  });
  queue.Post([&] { runs.Add(2); });
  queue.Post([&] { runs.Add(3); });
  queue.Start();
  firstRuns.get_future().wait();
  std::thread poster([&] {
    queue.Post([&] { runs.Add(4); });  // waits for the batch's lock
    fourthPosted.set_value();
  });
  releaseFirst.set_value();
  fourthPosted.get_future().wait();
  poster.join();
  std::promise<void> done;
  queue.Post([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(runs.order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RequestQueueTest, StopFinishesTheBatchAndAPostAfterItIsDestroyedUnrun) {
  Runs runs;
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> unrunAlive = witness;
  {
    RequestQueue queue;
    std::promise<void> firstRuns, releaseFirst;
    auto released = releaseFirst.get_future().share();
    queue.Post([&] {
      firstRuns.set_value();
      released.wait();
      runs.Add(1);
    });
    queue.Post([&] { runs.Add(2); });
    queue.Start();
    firstRuns.get_future().wait();
    std::thread stopper([&] { queue.Stop(); });
    releaseFirst.set_value();
    stopper.join();  // returns only after the whole batch
    EXPECT_EQ(runs.order, (std::vector<int>{1, 2}));
    queue.Post([&runs, keep = std::move(witness)] { runs.Add(3); });
    EXPECT_FALSE(unrunAlive.expired());  // still queued
  }
  EXPECT_TRUE(unrunAlive.expired());  // destroyed with the queue
  EXPECT_EQ(runs.order, (std::vector<int>{1, 2}));
}

TEST(RequestQueueTest, StartAgainRunsWhatStayedQueued) {
  RequestQueue queue;
  queue.Start();
  queue.Stop();
  std::promise<void> ran;
  queue.Post([&] { ran.set_value(); });
  queue.Start();
  ran.get_future().wait();
}

}  // namespace
