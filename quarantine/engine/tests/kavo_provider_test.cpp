// The engine provider, its shared context and its session against the real engine service on a
// fresh machine root: starting twice, stopping twice and destroying, handlers that throw inside
// a platform callback, and an engine that goes away under an accepted task and comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine_test_support.h"
#include "kavo_api/kavo_api_provider.h"

namespace {

using engine_test::Collector;
using engine_test::SessionName;
using nlohmann::json;
using norv::json_structs::QuarantineParams;
using norv::kavo_api::KavoApiProvider;
namespace quarantine_params = norv::json_structs::quarantine_params;

using Call = std::tuple<uint32_t, uint32_t, std::string>;

// Adds two views of the engine's side to the fixture: the connections it holds now, and the
// disposals its command log has gathered so far.
class ProviderTest : public engine_test::EngineTest {
 protected:
  // The engine shows a context of this process (with the session when asked).
  bool ContextShown(bool withSession) {
    json state = engine_.Tool({{"op", "state"}});
    // The first context connection of this process decides the answer. The session is looked for
    // as text in the dumped list, so the shape of that list does not matter.
    for (const json& connection : state.value("connections", json::array()))
      if (connection.value("pid", -1) == ::getpid() && connection.value("kind", "") == "context")
        return !withSession ||
               connection["sessions"].dump().find(SessionName()) != std::string::npos;
    return false;
  }
  // The count grows over the whole test, so a test with several cases must compare it with an
  // earlier value.
  size_t Disposals() { return Calls("DisposeScanningSession").size(); }
};

// A second start must return true and log its complaint, but create neither another context nor
// another session. The counts of 1 at the end would be 2 if it did.
TEST_F(ProviderTest, StartTwiceKeepsTheContextAndMakesOneSession) {
  Collector<int> connected;
  KavoApiProvider provider(SessionName());
  provider.addConnectedHandler([&] { connected.Add(1); });
  ASSERT_TRUE(provider.start());
  EXPECT_TRUE(provider.start());
  EXPECT_EQ(Logged("Trying to initialize already initialized context!"), 1u);
  // The session is made at the latest when the context is connected.
  ASSERT_TRUE(connected.WaitFor(1));
  // Checked only after the connected handler ran, since the session may not exist before that.
  EXPECT_EQ(Calls("CreateScanningSession").size(), 1u);
  EXPECT_TRUE(win32::testing::WaitFor([&] { return ContextShown(true); }));
  EXPECT_EQ(Logged("{ norv::kavo_api::impl::KavoSharedContext::KavoSharedContext: sessionName: " +
                   SessionName()),
            1u);
  EXPECT_EQ(Logged("Scanning session created"), 1u);
}

// Each case ends a provider in its own way, and the engine's log must show the disposals the case
// names: one for a started context however often it is ended, none for one never started.
TEST_F(ProviderTest, TheContextIsDisposedOfOnceAndNotAtAllWhenNeverStarted) {
  struct Case {
    const char* name;
    std::function<void(KavoApiProvider&)> run;
    size_t disposals;
  };
  Collector<int> connected;
  // Started and connected, so that the engine holds the session.
  auto start = [&](KavoApiProvider& p) {
    // The collector is shared by the cases and never cleared, so the wait is for one more than
    // before. A failed ASSERT in this lambda leaves only the lambda, not the test.
    size_t before = connected.Count();
    p.addConnectedHandler([&] { connected.Add(1); });
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(connected.WaitFor(before + 1));
  };
  const std::vector<Case> cases = {
      {"stop twice",
       [&](KavoApiProvider& p) {
         start(p);
         p.stop();
         p.stop();
       },
       1},
      {"stop, then the destructor",
       [&](KavoApiProvider& p) {
         start(p);
         p.stop();
       },
       1},
      {"the destructor alone after a start", [&](KavoApiProvider& p) { start(p); }, 1},
      {"never started", [](KavoApiProvider&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs keep the entries of earlier cases, so only differences are compared. In the second
    // case the disposals go from 1 to 2, which gives the expected 1.
    const size_t before = Disposals();
    const size_t uninitialized = Logged("Context uninitialized");
    {
      // The inner scope destroys the provider before the counts are read. Without it the case that
      // relies on the destructor alone would see no disposal.
      KavoApiProvider provider(SessionName());
      c.run(provider);
    }
    EXPECT_EQ(Disposals() - before, c.disposals);
    EXPECT_EQ(Logged("Context uninitialized") - uninitialized, c.disposals);
    // The engine drops the connection once it has read its end, which may come after the
    // context's end returned here.
    EXPECT_TRUE(win32::testing::WaitFor([&] { return !ContextShown(false); }));
  }
}

// A handler that throws must not bring down the thread that called it. The exception's text goes
// to the log, and handlers registered after it are not called in that emission.
TEST_F(ProviderTest, AThrowingHandlerIsLoggedAndEndsItsEmission) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a standard exception", [] { throw std::runtime_error("handler failed"); },
       "Unhandled exception: handler failed"},
      {"one of the utility library's family",
       [] { throw norv::BaseException(u"broken handler", u"Test::handler", u"test.cpp", 12); },
       "Unhandled exception: Type: norv::BaseException, Reason: broken handler, Function: "
       "Test::handler, File: test.cpp, Line: 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the provider and so destroyed after it, which keeps the collectors alive for
    // as long as a handler may still write to them.
    Collector<int> first;
    Collector<int> later;
    KavoApiProvider provider(SessionName());
    provider.addConnectedHandler([&] {
      // Counted before the throw, so a count of 1 shows that the handler ran and was not called
      // again.
      first.Add(1);
      c.thrower();
    });
    provider.addConnectedHandler([&] { later.Add(1); });
    ASSERT_TRUE(provider.start());
    // The log line is the sign that the throw was handled. Only after it does a zero in later mean
    // that the second handler was skipped, not just that it had yet to run.
    ASSERT_TRUE(WaitLogged(c.line)) << testing::PrintToString(LogLines());
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(later.Count(), 0u);
  }
}

// The engine is killed while it holds an accepted task, then started again. The provider must
// complete the task by itself, reconnect without being told to, and keep its session usable.
TEST_F(ProviderTest, AnEngineThatGoesAwayCompletesTheAcceptedTaskAndComesBack) {
  Collector<int> connected;
  Collector<int> disconnected;
  Collector<Call> completions;
  Collector<Call> events;
  KavoApiProvider provider(SessionName());
  provider.addConnectedHandler([&] { connected.Add(1); });
  provider.addDisconnectedHandler([&] { disconnected.Add(1); });
  ASSERT_TRUE(provider.start());
  // The fault makes the engine send one event and then hold the task open, so the kill is sure to
  // find it unfinished.
  ASSERT_TRUE(connected.WaitFor(1));
  // The event shows that the task was accepted on this side too.
  ASSERT_EQ(Fault({{"method", "quartool"},
                   {"events", json::array({{{"type", 1}, {"meta", {{"perc", 1}}}}})},
                   {"hold", true},
                   {"times", 1}}),
            0u);
  QuarantineParams params;
  params.action.set(quarantine_params::Action::List);
  uint32_t id = provider.session()->startQuarantineTask(
      params,
      [&](uint32_t task, uint32_t status, const char* meta) {
        completions.Add({task, status, meta});
      },
      [&](uint32_t task, uint32_t type, const char* meta) {
        events.Add({task, type, meta});
      });
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(events.WaitFor(1));
  // The values are the session's task id, the event type and the meta text as the engine sent it.
  EXPECT_EQ(events.Items()[0], Call(1, 1, R"({"perc":1})"));

  engine_.Kill();
  ASSERT_TRUE(disconnected.WaitFor(1));
  ASSERT_TRUE(completions.WaitFor(1));
  // No engine is left to report a result, so the completion made on this side has status 1 and an
  // empty meta.
  EXPECT_EQ(completions.Items(), (std::vector<Call>{{1, 1, ""}}));

  ASSERT_TRUE(engine_.Start());
  // The count includes the first connection, so 2 means one reconnect.
  ASSERT_TRUE(connected.WaitFor(2));
  // Coming back must not complete the old task a second time.
  EXPECT_EQ(completions.Count(), 1u);
  // The session goes on: the next task of the engine that came back completes.
  ASSERT_EQ(Fault({{"method", "quartool"}, {"complete", {{"status", 0}}}, {"times", 1}}), 0u);
  // The id is 2 because the numbering goes on across the engine's restart. The handler stores a
  // fixed word in place of the meta, so the result does not depend on that text.
  EXPECT_EQ(
      provider.session()->startQuarantineTask(params,
                                              [&](uint32_t task, uint32_t status, const char*) {
                                                completions.Add({task, status, "second"});
                                              },
                                              {}),
      2u);
  ASSERT_TRUE(completions.WaitFor(2));
  EXPECT_EQ(completions.Items()[1], Call(2, 0, "second"));
}

// Stopping with a task still held must cancel it at the engine, yet leave its completion handler
// uncalled.
TEST_F(ProviderTest, StopCancelsTheAcceptedTaskWithoutCallingItsHandler) {
  Collector<int> connected;
  Collector<Call> completions;
  Collector<Call> events;
  // Held by pointer so that the test can destroy the provider before its last check.
  auto provider = std::make_unique<KavoApiProvider>(SessionName());
  provider->addConnectedHandler([&] { connected.Add(1); });
  ASSERT_TRUE(provider->start());
  ASSERT_TRUE(connected.WaitFor(1));
  ASSERT_EQ(Fault({{"method", "quartool"},
                   {"events", json::array({{{"type", 1}, {"meta", json::object()}}})},
                   {"hold", true},
                   {"times", 1}}),
            0u);
  QuarantineParams params;
  params.action.set(quarantine_params::Action::List);
  provider->session()->startQuarantineTask(
      params,
      [&](uint32_t task, uint32_t status, const char* meta) {
        completions.Add({task, status, meta});
      },
      [&](uint32_t task, uint32_t type, const char* meta) {
        events.Add({task, type, meta});
      });
  ASSERT_TRUE(events.WaitFor(1));
  provider->stop();
  // Read without waiting: the cancel must have been sent by the time stop returns.
  auto cancels = CommandTexts(6);
  ASSERT_EQ(cancels.size(), 1u);
  // An id above zero shows that the cancel names the engine's own task, as a task not yet accepted
  // would be cancelled with id 0.
  EXPECT_GT(cancels[0]["par"]["tskid"].get<int64_t>(), 0);
  EXPECT_EQ(cancels[0]["sess"], SessionName());
  // The engine ended the task (no task of the context is left) and no handler heard of it.
  EXPECT_TRUE(engine_.WaitForState(
      [](const json& state) { return state.value("tasks", json::array()).empty(); }));
  // After the destructor, no callback that was still under way can add a completion behind the
  // check.
  provider.reset();
  EXPECT_EQ(completions.Count(), 0u);
}

}  // namespace
