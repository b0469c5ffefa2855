// The execution means: the registered wait of the start-scan event and others, and the queues
// (one action at a time per queue, queues beside each other, a queued request at stop).
#include "remoteactions/execution.h"

#include <gtest/gtest.h>

#include <atomic>

#include "remoteactions_test_support.h"
#include "win32/sync.h"

namespace {

using remoteactions::AsyncWaiter;
using remoteactions_test::json;
using remoteactions_test::RemoteActionsTest;
using remoteactions_test::Request;
using remoteactions_test::WaitUntil;

class Execution : public RemoteActionsTest {};

TEST_F(Execution, WaiterRefusesANullHandleAndCallsOncePerObservedSignal) {
  StartPlugin();  // opens the plug-in's log
  std::atomic<int> calls{0};
  {
    AsyncWaiter none(nullptr, false, [&] { ++calls; });
  }
  {
    AsyncWaiter invalid(INVALID_HANDLE_VALUE, false, [&] { ++calls; });
  }
  EXPECT_EQ(CountInLog("Invalid waitable handle"), 2u);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    AsyncWaiter waiter(event, false, [&] { ++calls; });
    ASSERT_TRUE(waiter.registered());
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(SetEvent(event));
      ASSERT_TRUE(WaitUntil([&] { return calls == i; })) << i;
    }
  }
  // The destructor ended the wait and closed the event.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
}

TEST_F(Execution, ExecuteOnceWaiterCallsOnce) {
  std::atomic<int> calls{0};
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    AsyncWaiter waiter(event, true, [&] {
      ++calls;
      SetEvent(probe);
    });
    ASSERT_EQ(WaitForSingleObject(probe, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(event));
  }
  EXPECT_EQ(calls, 1);
  CloseHandle(probe);
}

TEST_F(Execution, SlowActionsRunInTurnWhileDiagnosticsRunBesideThem) {
  MarkSynchronised();
  actions.Hold(u"scan_for_malware");
  WriteInt(u"windows.local_actions.scan_for_malware.trigger", 1);
  WriteJson(u"windows.remote_actions_pending", {{"id_5", Request("scan_for_malware", 5, 50)},
                                                {"id_6", Request("collect_norvdiag", 6, 60)}});
  StartPlugin();
  // The diagnostics run and finish while the first scan still runs.
  ASSERT_TRUE(WaitForDone("id_6"));
  ASSERT_TRUE(actions.WaitForRunsOf(u"scan_for_malware", 1));
  EXPECT_EQ(actions.RunsOf(u"scan_for_malware").size(), 1u);
  EXPECT_EQ(actions.Running(u"slow"), 1);
  actions.Release(u"scan_for_malware");
  ASSERT_TRUE(WaitForDone("id_5"));
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadInt(u"status.windows.local_actions.scan_for_malware.trigger") == 1; }));
  EXPECT_EQ(actions.RunsOf(u"scan_for_malware").size(), 2u);
  EXPECT_EQ(actions.MostAtOnce(u"slow"), 1);
  EXPECT_EQ(actions.MostAtOnce(u"norvdiag"), 1);
}

TEST_F(Execution, RequestQueuedAtStopIsNotRunAndStartsAtTheNextStart) {
  MarkSynchronised();
  // A local scan holds the slow queue; the remote scan queues behind it.
  actions.Hold(u"scan_for_malware");
  WriteInt(u"windows.local_actions.scan_for_malware.trigger", 1);
  StartPlugin();
  ASSERT_TRUE(actions.WaitForRunsOf(u"scan_for_malware", 1));
  WriteJson(u"windows.remote_actions_pending", {{"id_5", Request("scan_for_malware", 5, 50)}});
  ASSERT_TRUE(WaitForLog("Action triggered, trigger 5"));
  ASSERT_TRUE(StopPlugin());
  auto runs = actions.RunsOf(u"scan_for_malware");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].stopped);
  EXPECT_EQ(Record(u"scan_for_malware")["state"], 0);
  actions.Release(u"scan_for_malware");
  StartPlugin();
  ASSERT_TRUE(WaitForDone("id_5"));
  runs = actions.RunsOf(u"scan_for_malware");
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[1].kind, 0);
  EXPECT_EQ(runs[1].trigger, 5);
  EXPECT_EQ(runs[1].commandId, 50);
}

}  // namespace
