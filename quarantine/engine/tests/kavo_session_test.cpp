// The engine session against a recording double of the shared context, for the orders of
// callbacks that the platform itself never gives: completions and events before the acceptance,
// events of another engine task, cancels of tasks not yet accepted, disconnects with a launch not
// yet accepted, ids across refused launches, and launch and cancel texts as the double sees them.
#include "kavo_api/kavo_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine_test_support.h"

namespace {

using engine_test::Collector;
using engine_test::RecordingContext;
using nlohmann::json;
using norv::json_structs::QuarantineParams;
using norv::kavo_api::KavoApiException;
using norv::kavo_api::KavoSession;
using norv::kavo_api::TaskCompletionHandler;
using norv::kavo_api::TaskEventHandler;
namespace quarantine_params = norv::json_structs::quarantine_params;

// Makes the opaque pointer that the platform hands back with a callback. The session puts its own
// task id there, so Data(2) stands for task 2.
void* Data(uintptr_t value) { return reinterpret_cast<void*>(value); }

// (task id, status or type, meta) of a handler's calls.
using Call = std::tuple<uint32_t, uint32_t, std::string>;

// The test plays the platform: it launches through the session, then emits the context's signals
// from its own thread and checks the collectors straight after, with no waiting. The members are
// public because the case lambdas reach them through a reference to the fixture.
class SessionDoubleTest : public ::testing::Test {
 public:
  // Also called by a test between its cases to get a new session and context. The collectors are
  // not reset here, so such a test must clear them itself.
  void SetUp() override {
    context = std::make_shared<RecordingContext>();
    session = std::make_unique<KavoSession>(context);
  }
  // A null meta is stored as "(null)", because building a string from a null pointer is undefined,
  // and so that it can be told apart from an empty one.
  TaskCompletionHandler Completion() {
    return [this](uint32_t id, uint32_t status, const char* meta) {
      completions.Add({id, status, meta != nullptr ? meta : "(null)"});
    };
  }
  TaskEventHandler Event() {
    return [this](uint32_t id, uint32_t type, const char* meta) {
      events.Add({id, type, meta != nullptr ? meta : "(null)"});
    };
  }
  // A list task with both handlers; its id.
  uint32_t Launch() {
    QuarantineParams params;
    params.action.set(quarantine_params::Action::List);
    return session->startQuarantineTask(params, Completion(), Event());
  }
  norv::kavo_api::impl::KavoSignals& Signals() { return context->signals(); }

  Collector<Call> completions;
  Collector<Call> events;
  // The fixture keeps its own reference, so signals can still be emitted after the session is
  // gone.
  std::shared_ptr<RecordingContext> context;
  // Declared last and so destroyed first, while the collectors its handlers write to still exist.
  std::unique_ptr<KavoSession> session;
};

// Launches two kinds of task and cancels the second, then compares the three recorded commands
// with the exact texts expected.
TEST_F(SessionDoubleTest, LaunchAndCancelTextsCarryTheSessionAndSortedKeys) {
  QuarantineParams remove;
  remove.action.set(quarantine_params::Action::Delete);
  remove.qrid.set(42);
  ASSERT_EQ(session->startQuarantineTask(remove, Completion(), Event()), 1u);
  norv::json_structs::UnquarantineParams restore;
  restore.qrid.set(7);
  restore.type.set(norv::json_structs::quarantine_item::Type::Spyware);
  ASSERT_EQ(session->startUnquarantineTask(restore, Completion(), Event()), 2u);
  // The engine's id 900 is tied to task 2 by the pointer. The later cancel has to carry 900 in its
  // text but 2 as its user data.
  Signals().taskAccepted(900, Data(2));
  session->cancelTask(2);

  auto commands = context->Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].control, 0u);
  EXPECT_EQ(commands[0].size, 20u);
  EXPECT_EQ(commands[0].userData, 1u);
  EXPECT_EQ(commands[0].text.dump(),
            R"({"methd":"quartool","par":{"action":"delete","qrid":42},"sess":"recordedSession"})");
  // The type goes out as the number 3, while the action of the first command goes out as a word.
  EXPECT_EQ(commands[1].text.dump(),
            R"({"methd":"unquar","par":{"qrid":7,"type":3},"sess":"recordedSession"})");
  EXPECT_EQ(commands[2].control, 6u);
  EXPECT_EQ(commands[2].userData, 2u);
  EXPECT_EQ(commands[2].text.dump(), R"({"par":{"tskid":900},"sess":"recordedSession"})");
}

// A refused launch uses up its id: the launches get 1, 2 and 3, and the second throws.
TEST_F(SessionDoubleTest, TaskIdsRiseByOneAcrossARefusedLaunch) {
  // One status for each launch, in order. Only the middle one is an error.
  context->Answer({0, 0x80000007u, 0});
  EXPECT_EQ(Launch(), 1u);
  try {
    Launch();
    FAIL() << "a refused launch throws";
  } catch (const KavoApiException& error) {
    EXPECT_EQ(error.code(), 0x80000007u);
    EXPECT_EQ(error.reason(), u"Failed to launch new task.");
    EXPECT_EQ(error.function(), u"norv::kavo_api::KavoSession::launchTask");
    const std::string what = error.what();
    // Only the text up to the file name is compared, as the path and line depend on the build. The
    // code is looked for separately, in decimal: 0x80000007 is 2147483655.
    EXPECT_EQ(what.rfind("Type: KavoApiException, Reason: Failed to launch new task., Function: "
                         "norv::kavo_api::KavoSession::launchTask, File: ",
                         0),
              0u)
        << what;
    EXPECT_NE(what.find(", Error Code : 2147483655"), std::string::npos) << what;
  }
  EXPECT_EQ(Launch(), 3u);
  std::vector<uintptr_t> data;
  // The double records refused commands as well, so id 2 appears in the list.
  for (const auto& command : context->Commands()) data.push_back(command.userData);
  EXPECT_EQ(data, (std::vector<uintptr_t>{1, 2, 3}));
  // The refused launch left no entry: its callbacks find nothing.
  Signals().taskAccepted(50, Data(2));
  Signals().taskCompleted(50, Data(2), 0, "{}");
  EXPECT_EQ(completions.Count(), 0u);
}

// Callbacks in orders the platform does not give are dropped; the table shows it afterwards.
TEST_F(SessionDoubleTest, CallbacksOutOfOrderAreDropped) {
  // Every case runs its own callbacks first, then the same acceptance, event and completion with
  // engine id 10. The two counts tell whether the task's entry survived the first part.
  struct Case {
    const char* name;
    std::function<void(SessionDoubleTest&, uint32_t)> before;  // what comes first
    size_t events;       // events delivered by an acceptance with engine id 10 and an event
    size_t completions;  // completions delivered by a completion with engine id 10 after them
  };
  const std::vector<Case> cases = {
      {"completion before acceptance removes the entry",
       [](SessionDoubleTest& t, uint32_t id) { t.Signals().taskCompleted(10, Data(id), 0, "{}"); },
       0, 0},
      {"event before acceptance",
       [](SessionDoubleTest& t, uint32_t id) { t.Signals().taskEvent(10, 1, "{}", Data(id)); }, 1,
       1},
      {"event and completion of another engine id",
       [](SessionDoubleTest& t, uint32_t id) {
         // The task is known as 10, so an event for 11 is dropped. The entry stays, unlike after a
         // completion with the wrong id.
         t.Signals().taskAccepted(10, Data(id));
         t.Signals().taskEvent(11, 1, "{}", Data(id));
       },
       1, 1},
      {"a second acceptance changes nothing",
       [](SessionDoubleTest& t, uint32_t id) {
         t.Signals().taskAccepted(10, Data(id));
         t.Signals().taskAccepted(12, Data(id));
       },
       1, 1},
      {"callbacks of no task",
       [](SessionDoubleTest& t, uint32_t) {
         // No launch returned 999, so these callbacks match no entry, and the real task is
         // untouched.
         t.Signals().taskAccepted(10, Data(999));
         t.Signals().taskEvent(10, 1, "{}", Data(999));
         t.Signals().taskCompleted(10, Data(999), 0, "{}");
       },
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case keeps entries and scripted state of one case out of the next.
    SetUp();
    uint32_t id = Launch();
    c.before(*this, id);
    // Whatever the case sent first must not have reached a handler.
    EXPECT_EQ(events.Count(), 0u);
    EXPECT_EQ(completions.Count(), 0u);
    Signals().taskAccepted(10, Data(id));
    Signals().taskEvent(10, 1, R"({"perc":5})", Data(id));
    EXPECT_EQ(events.Count(), c.events);
    // Guards the access below, which would read past the end when a case expects no event.
    if (c.events == 1) {
      EXPECT_EQ(events.Items()[0], Call(id, 1, R"({"perc":5})"));
    }
    Signals().taskCompleted(10, Data(id), 0, R"({"status":0})");
    EXPECT_EQ(completions.Count(), c.completions);
    completions.Clear();
    events.Clear();
  }
}

// A completion with the wrong engine id still ends the task. The entry goes without a call of the
// handler, so even the right completion afterwards is dropped.
TEST_F(SessionDoubleTest, ACompletionOfAnotherEngineIdRemovesTheEntryWithoutTheHandler) {
  uint32_t id = Launch();
  Signals().taskAccepted(10, Data(id));
  Signals().taskCompleted(11, Data(id), 0, "{}");
  Signals().taskCompleted(10, Data(id), 0, "{}");
  EXPECT_EQ(completions.Count(), 0u);
}

// The first completion removes the entry. The second one, with status 0, is dropped, so only
// status 1 is recorded.
TEST_F(SessionDoubleTest, MatchingCallbacksReachTheHandlersOnce) {
  uint32_t id = Launch();
  Signals().taskAccepted(10, Data(id));
  Signals().taskEvent(10, 2, R"({"err1":1})", Data(id));
  Signals().taskCompleted(10, Data(id), 1, R"({"status":1})");
  Signals().taskCompleted(10, Data(id), 0, R"({"status":0})");
  EXPECT_EQ(events.Items(), (std::vector<Call>{{id, 2, R"({"err1":1})"}}));
  EXPECT_EQ(completions.Items(), (std::vector<Call>{{id, 1, R"({"status":1})"}}));
}

// Before the acceptance the engine's id is not known, so the cancel carries 0. The entry is
// removed all the same, and an acceptance that comes later does not bring it back.
TEST_F(SessionDoubleTest, CancelBeforeAcceptanceSendsTaskIdZeroAndIgnoresLaterCallbacks) {
  uint32_t id = Launch();
  session->cancelTask(id);
  session->cancelTask(id);  // gone: nothing more is sent
  Signals().taskAccepted(10, Data(id));
  Signals().taskEvent(10, 1, "{}", Data(id));
  Signals().taskCompleted(10, Data(id), 2, "{}");
  auto commands = context->Commands();
  // One launch and one cancel; the repeated cancel sent nothing.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].control, 6u);
  EXPECT_EQ(commands[1].text.dump(), R"({"par":{"tskid":0},"sess":"recordedSession"})");
  EXPECT_EQ(events.Count(), 0u);
  EXPECT_EQ(completions.Count(), 0u);
}

TEST_F(SessionDoubleTest, ARefusedCancelIsLoggedAndTheTaskStaysForgotten) {
  uint32_t id = Launch();
  Signals().taskAccepted(10, Data(id));
  // Scripted after the launch, so that the error answers the cancel and not the launch.
  context->Answer({0x80000005u});
  // Unlike a refused launch, a refused cancel must not throw, and the task is forgotten whatever
  // the engine answered.
  session->cancelTask(id);
  Signals().taskCompleted(10, Data(id), 2, "{}");
  EXPECT_EQ(completions.Count(), 0u);
}

// With tasks 1 and 3 accepted and 2 still pending, a disconnect completes 1 and 3 with status 1
// and an empty meta, and leaves 2 alone.
TEST_F(SessionDoubleTest, DisconnectCompletesTheAcceptedTasksAndKeepsTheOthers) {
  uint32_t first = Launch();
  uint32_t pending = Launch();
  uint32_t third = Launch();
  Signals().taskAccepted(10, Data(first));
  Signals().taskAccepted(30, Data(third));
  Signals().disconnected();
  auto done = completions.Items();
  // The order in which a disconnect completes the tasks is not part of the contract, so the calls
  // are sorted by task id before the comparison.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<Call>{{first, 1, ""}, {third, 1, ""}}));
  // The one not yet accepted is still in the table: it completes when its callbacks come.
  Signals().taskAccepted(20, Data(pending));
  Signals().taskCompleted(20, Data(pending), 0, R"({"status":0})");
  // Must hold before index 2 is read below.
  ASSERT_EQ(completions.Count(), 3u);
  EXPECT_EQ(completions.Items()[2], Call(pending, 0, R"({"status":0})"));
  // The platform's own completions after the disconnect find nothing.
  Signals().taskCompleted(10, Data(first), 1, R"({"status":1})");
  EXPECT_EQ(completions.Count(), 3u);
}

// The pending task gets no cancel, so there are three commands: two launches and one cancel. Its
// completion is still delivered later, while that of the cancelled task is dropped.
TEST_F(SessionDoubleTest, CancelAllCancelsTheAcceptedTasksOnlyAndCallsNoHandler) {
  uint32_t accepted = Launch();
  uint32_t pending = Launch();
  Signals().taskAccepted(10, Data(accepted));
  session->cancelAllTasks();
  auto commands = context->Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2].text.dump(), R"({"par":{"tskid":10},"sess":"recordedSession"})");
  EXPECT_EQ(commands[2].userData, accepted);
  Signals().taskCompleted(10, Data(accepted), 2, "{}");
  Signals().taskAccepted(20, Data(pending));
  Signals().taskCompleted(20, Data(pending), 0, "{}");
  EXPECT_EQ(completions.Items(), (std::vector<Call>{{pending, 0, "{}"}}));
}

// The completion handler runs inside the emission and calls back into the session. This would hang
// if the session held a plain mutex while it called the handler.
TEST_F(SessionDoubleTest, AHandlerMayLaunchAndCancelOnTheSameSession) {
  uint32_t id = 0;
  QuarantineParams params;
  params.action.set(quarantine_params::Action::List);
  id = session->startQuarantineTask(
      params,
      [&](uint32_t, uint32_t, const char*) {
        uint32_t next = Launch();
        // Cancelled before it is accepted, so the inner task never adds a completion of its own.
        session->cancelTask(next);
        completions.Add({0, 0, "launched from the handler"});
      },
      TaskEventHandler());
  Signals().taskAccepted(10, Data(id));
  Signals().taskCompleted(10, Data(id), 0, "{}");
  EXPECT_EQ(completions.Count(), 1u);
  // The outer launch, the inner launch and the inner cancel.
  EXPECT_EQ(context->Commands().size(), 3u);
}

// The context outlives the session here, and its signals are still emitted. A session that stayed
// connected to them would be called after its end.
TEST_F(SessionDoubleTest, NoHandlerReachesASessionThatIsGone) {
  uint32_t id = Launch();
  Signals().taskAccepted(10, Data(id));
  session.reset();
  Signals().taskCompleted(10, Data(id), 0, "{}");
  Signals().disconnected();
  EXPECT_EQ(completions.Count(), 0u);
}

}  // namespace
