// norv::ZendraPtr and the alert send as the alert plug-in carries them (32-bit flavour over
// Keltra_32), against the settings store in a real Garrow: reads, writes and deletes, the error
// texts, subscriptions and their callbacks, and failures that leave the wrapper usable.
#include "norv/zendra_ptr.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "amberlin/alert_api.h"
#include "plugin_store_fixture.h"

namespace {

using nlohmann::json;

// Exercises the settings wrapper against a running store, with Keltra_32 mapped as its client
// library. Most tests start the store, open one or more wrappers and stop the store at the end;
// the failure tests leave the store or the open call out to provoke an error. Notifications are
// observed through a locked list that callbacks fill and the test polls, and a separate writer
// handle makes the changes because a handle is not told of its own.
class ZendraPtrTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    RegisterStore();
  }
};

// What a subscription callback saw; thread-safe.
struct Seen {
  std::mutex lock;  // guards paths
  std::vector<std::u16string> paths;
  void Add(const std::u16string& path) {
    std::lock_guard<std::mutex> guard(lock);
    paths.push_back(path);
  }
  // Takes the lock because the test polls while a callback may be adding a path.
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return paths.size();
  }
};

TEST_F(ZendraPtrTest, StoresReadsAndDeletesObjects) {
  pid_t store = StartStore();
  norv::ZendraPtr zendra;
  zendra.open(u"Alert Sender Plugin");
  ASSERT_TRUE(zendra.isOpen());
  zendra.storeObject(u"windows.alerts.pending.a1", json{{"alertType", "x"}, {"clientDate", 5}});
  // The last part of a stored path becomes a key of the parent, so "pending.a1" reads back from
  // "pending" as an object with the key a1.
  EXPECT_EQ(zendra.getObject(u"windows.alerts.pending"),
            json::parse(R"({"a1":{"alertType":"x","clientDate":5}})"));
  zendra.deleteValue(u"windows.alerts.pending.a1");
  // Deleting the last entry leaves the parent as an empty object, whereas a path that was never
  // written raises code 10, as checked next.
  EXPECT_EQ(zendra.getObject(u"windows.alerts.pending"), json::object());
  try {
    zendra.getObject(u"windows.alerts.none");
    ADD_FAILURE() << "no error";
  } catch (const norv::zendra_error& error) {
    EXPECT_EQ(error.code(), 10);
    EXPECT_STREQ(error.what(), "Failed to get object, error: NotFound(10)");
  }
  // The wrapper is still usable after a failure.
  zendra.storeObject(u"windows.alerts.pending.a2", json::object());
  // Just a2 is left, since a1 was deleted above.
  EXPECT_EQ(zendra.getObject(u"windows.alerts.pending").size(), 1u);
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ZendraPtrTest, OpenWithoutTheStoreRaisesServerUnreachable) {
  norv::ZendraPtr zendra;
  try {
    zendra.open(u"Alert Sender Plugin");
    ADD_FAILURE() << "no error";
  } catch (const norv::zendra_error& error) {
    EXPECT_EQ(error.code(), 3);
    // The name comes from the client library, which loads even though no store is running.
    EXPECT_STREQ(error.what(), "Failed to open ZENDRA handle, error: ServerUnreachable(3)");
  }
  // The exception leaves the handle null, so the wrapper counts as closed.
  EXPECT_FALSE(zendra.isOpen());
}

TEST_F(ZendraPtrTest, SubscriptionsCallBackWithThePathUntilUnsubscribed) {
  pid_t store = StartStore();
  norv::ZendraPtr zendra;
  zendra.open(u"Alert Sender Plugin");
  Seen first;
  Seen second;
  auto* subscription = zendra.subscribe(u"windows.alerts.pending",
                                        [&](const std::u16string& path) { first.Add(path); });
  ASSERT_NE(subscription, nullptr);
  // The store tells every handle but the writer's own.
  norv::ZendraPtr writer;
  writer.open(u"test writer");
  writer.storeObject(u"windows.alerts.pending.b1", json{{"alertType", "t"}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return first.Count() >= 1; })) << StoreLog();
  {
    std::lock_guard<std::mutex> guard(first.lock);
    // rfind with position 0 tests for a prefix, so the check accepts the subscribed path itself as
    // well as a path below it.
    EXPECT_EQ(first.paths.front().rfind(u"windows.alerts.pending", 0), 0u);
  }
  zendra.unsubscribe(subscription);
  norv::ZendraPtr other;
  other.open(u"Alert Sender Plugin");
  // This second subscriber acts as the signal: once it has heard of b2, the store has been sending
  // notices for that write, so an unchanged count in first is meaningful.
  other.subscribe(u"windows.alerts.pending", [&](const std::u16string& path) { second.Add(path); });
  size_t before = first.Count();
  writer.storeObject(u"windows.alerts.pending.b2", json{{"alertType", "t"}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return second.Count() >= 1; }));
  EXPECT_EQ(first.Count(), before);
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ZendraPtrTest, AThrowingCallbackIsCaughtAndLaterNotificationsStillArrive) {
  pid_t store = StartStore();
  norv::ZendraPtr zendra;
  zendra.open(u"Alert Sender Plugin");
  Seen seen;
  zendra.subscribe(u"windows.alerts.pending", [&](const std::u16string& path) {
    // Recorded before the throw, so each delivery is counted although the callback fails.
    seen.Add(path);
    throw std::runtime_error("callback failed");
  });
  norv::ZendraPtr writer;
  writer.open(u"test writer");
  writer.storeObject(u"windows.alerts.pending.c1", json{{"alertType", "t"}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return seen.Count() >= 1; }));
  writer.storeObject(u"windows.alerts.pending.c2", json{{"alertType", "t"}});
  // The second arrival shows that the first exception did not end the subscription.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return seen.Count() >= 2; }));
  // An empty callback is a std::bad_function_call, caught the same way.
  zendra.subscribe(u"windows.alerts.other", nullptr);
  // Triggers the empty callback; the c3 write after it checks that the pending subscription still
  // delivers.
  writer.storeObject(u"windows.alerts.other.x", json{{"k", 1}});
  writer.storeObject(u"windows.alerts.pending.c3", json{{"alertType", "t"}});
  ASSERT_TRUE(win32::testing::WaitFor([&] { return seen.Count() >= 3; }));
  EXPECT_EQ(StopStore(store), 0);
}

TEST_F(ZendraPtrTest, AFailedSubscribeKeepsNoRecordAndRaisesWithThePath) {
  norv::ZendraPtr closed;  // never opened: the store client refuses the null handle
  try {
    closed.subscribe(u"windows.alerts.pending", [](const std::u16string&) {});
    ADD_FAILURE() << "no error";
  } catch (const norv::zendra_error& error) {
    // The client's code for the null handle is passed on unchanged in the exception.
    EXPECT_EQ(error.code(), 2);
    EXPECT_STREQ(error.what(),
                 "Failed to subscribe for changes of 'windows.alerts.pending', error: "
                 "InvalidParameters(2)");
  }
  // A record that is not the wrapper's is ignored.
  norv::ZendraPtr::Subscription foreign{nullptr, u"x", nullptr};
  // The wrapper's list is empty, so the search finds no match and the client is not called.
  EXPECT_NO_THROW(closed.unsubscribe(&foreign));
  // Without a context the store's call is only logged.
  EXPECT_NO_THROW(norv::ZendraPtr::settingsChangeNotificationCallback(u"p", 0, nullptr, nullptr));
}

TEST_F(ZendraPtrTest, ThePlugInBuildOfTheSendQueuesARecord) {
  pid_t store = StartStore();
  // Calls the send linked into this program, not one loaded with dlopen, and so covers the build
  // without a log of its own.
  EXPECT_EQ(NorvAlertApi_SendAlert("plugin.build", R"({"k":"v"})"), 0);
  norv::ZendraPtr zendra;
  zendra.open(u"test");
  json pending = zendra.getObject(u"windows.alerts.pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.begin().value()["alertType"], "plugin.build");
  // The outer parentheses keep the comma within the braces from splitting the macro's arguments;
  // the single pair makes the object {"k":"v"}.
  EXPECT_EQ(pending.begin().value()["alertData"], (json{{"k", "v"}}));
  EXPECT_EQ(StopStore(store), 0);
}

}  // namespace
