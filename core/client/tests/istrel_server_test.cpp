// The client-core library, both flavours (from C programs of their own), against a scripted test
// server on the client core's channel: what each export sends, how each answer becomes a result,
// the refusal that sends nothing, no server, no messaging library, a server that does not answer,
// many threads at once; and the import header binding the library through the delay-load map.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "istrel/halvrin_imports.h"
#include "win32_testing.h"

namespace {

using win32::testing::MachineTest;
using win32::testing::ProgramRun;
using win32::testing::RunProgram;

constexpr char kChannel[] = "HALVRIN_CORE_PLUGIN";

// One request as it arrived. The body is copied, so it can be read after the callback has
// returned.
struct Received {
  unsigned type;
  std::string body;
};

// What the server answers to one request id: its return code and its reply body, if any.
struct Script {
  int returnCode = 0;
  const char* body = nullptr;  // null: no reply body
};

// The client core's channel, answering each request id as scripted and recording what arrives.
// With `hold`, a request waits until Release() (or the server's end).
class ScriptedServer {
 public:
  // All members, the lock included, are initialised before the body starts the server, because
  // OnMessage may run as soon as the channel is open.
  explicit ScriptedServer(std::map<unsigned, Script> scripts, bool hold = false)
      : scripts_(std::move(scripts)), hold_(hold) {
    EXPECT_EQ(
        BexloRunServer(&server_, kChannel, BEXLO_SERVER_HOST, &ScriptedServer::OnMessage, this, 0),
        0);
  }
  // A held handler sleeps on released_, so it is let go before the server is stopped. Stopping
  // happens in the body, while the members the handler uses still exist.
  ~ScriptedServer() {
    Release();
    if (server_ != nullptr) BexloStopServer(server_);
  }
  // Ends the hold for good: nothing sets hold_ again, so later requests are answered without
  // waiting.
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = false;
    released_.notify_all();
  }
  // Returns a copy taken under the lock, since a handler may be appending while the test looks at
  // the list.
  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }

 private:
  // Handles one request: record it, wait out the hold, then answer from the script. Recording
  // comes first, so a request that never gets an answer in time still shows up in Messages().
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                       void* context) {
    auto* self = static_cast<ScriptedServer*>(context);
    std::unique_lock<std::mutex> guard(self->lock_);
    self->messages_.push_back({type, std::string(static_cast<const char*>(data), length)});
    // The wait gives up the lock while it sleeps. Without that, Release() could not clear hold_
    // and other requests could not be recorded.
    self->released_.wait(guard, [self] { return !self->hold_; });
    auto script = self->scripts_.find(type);
    // An id without a script gets code 1 and no body.
    if (script == self->scripts_.end()) return 1;
    if (script->second.body != nullptr)
      BexloMessageSetResponse(message, script->second.body, std::strlen(script->second.body));
    return script->second.returnCode;
  }

  HANDLE server_ = nullptr;
  // Const after construction, so it needs no guarding by lock_.
  const std::map<unsigned, Script> scripts_;
  std::mutex lock_;  // guards hold_ and messages_
  std::condition_variable released_;
  bool hold_;
  std::vector<Received> messages_;
};

// The parameter is the path of a probe program, so each test runs its calls in a separate process,
// once for each flavour.
class IstrelServerTest : public MachineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A failed mapping is fatal here, and a fatal failure in SetUp keeps the test body from running.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
  }
  ProgramRun Probe(const std::vector<std::string>& arguments) {
    return RunProgram(GetParam(), arguments);
  }
};

// One row: the probe command, the request id it must send, the server's answer, and the exit code
// and output that must follow.
struct AnswerCase {
  const char* name;
  const char* command;  // of the probe
  unsigned request;
  Script script;
  int exitCode;
  std::string out;
};

// A nonzero return code wins over the body: code 7 with a valid agent id gives exit code 7 and no
// output. A missing member is an empty id ("[]", exit 0), while a missing body is a failure (exit
// 1). The logged-in command exits with 0 in every row, so its failures show only as "0" in the
// output.
const AnswerCase kAnswerCases[] = {
    {"an agent id", "agent", 4, {0, R"({"agent_id":"agent-7"})"}, 0, "[agent-7]\n"},
    {"an empty agent id", "agent", 4, {0, R"({"agent_id":""})"}, 0, "[]\n"},
    {"no agent id member", "agent", 4, {0, R"({"other":1})"}, 0, "[]\n"},
    {"no reply body", "agent", 4, {0, nullptr}, 1, ""},
    {"an agent id that is no text", "agent", 4, {0, R"({"agent_id":7})"}, 1, ""},
    {"a reply that is no object", "agent", 4, {0, R"(["agent-7"])"}, 1, ""},
    {"a reply that does not parse", "agent", 4, {0, R"({"agent_id":"agent-)"}, 1, ""},
    {"the service's own code", "agent", 4, {7, R"({"agent_id":"agent-7"})"}, 7, ""},
    {"the service's failure", "agent", 4, {1, nullptr}, 1, ""},
    {"logged in", "logged-in", 5, {0, R"({"value":true})"}, 0, "1\n"},
    {"not logged in", "logged-in", 5, {0, R"({"value":false})"}, 0, "0\n"},
    {"a value that is no boolean", "logged-in", 5, {0, R"({"value":1})"}, 0, "0\n"},
    {"a logged-in reply that is no object", "logged-in", 5, {0, "true"}, 0, "0\n"},
    {"no logged-in reply body", "logged-in", 5, {0, nullptr}, 0, "0\n"},
    {"logged in but a code of failure", "logged-in", 5, {7, R"({"value":true})"}, 0, "0\n"},
    {"a synchronisation", "sync", 3, {0, nullptr}, 0, ""},
    {"a synchronisation's code", "sync", 3, {7, nullptr}, 7, ""},
    {"the parental flag", "kinward", 6, {0, nullptr}, 0, ""},
    {"the parental flag refused", "kinward", 6, {5, nullptr}, 5, ""},
    {"the parental flag's failure", "kinward", 6, {1, R"({"x":1})"}, 1, ""},
};

TEST_P(IstrelServerTest, EachExportSendsItsRequestAndReadsTheAnswer) {
  for (const AnswerCase& test : kAnswerCases) {
    SCOPED_TRACE(test.name);
    // A new server for each row starts with an empty message list, and its destructor frees the
    // channel before the next row opens it.
    ScriptedServer server({{test.request, test.script}});
    ProgramRun run = Probe({test.command});
    EXPECT_EQ(run.exitCode, test.exitCode) << run.err;
    EXPECT_EQ(run.out, test.out);
    auto messages = server.Messages();
    // Fatal, because messages[0] is read next. Exactly one message also shows that a failure code
    // does not make the library send again.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, test.request);
    // A request without arguments still has a body, the four characters of JSON null.
    EXPECT_EQ(messages[0].body, "null");
  }
}

TEST_P(IstrelServerTest, ANullOutArgumentIsRefusedWithoutSending) {
  // The server would answer with a valid id, so exit code 2 can only come from the argument being
  // refused.
  ScriptedServer server({{4, {0, R"({"agent_id":"agent-7"})"}}});
  EXPECT_EQ(Probe({"agent-null"}).exitCode, 2);
  EXPECT_TRUE(server.Messages().empty());
}

TEST_P(IstrelServerTest, WithoutTheServiceOrTheMessagingLibrary) {
  struct Expected {
    const char* command;
    int withoutServer;
    int withoutLibrary;
  };
  // A missing server gives 3 and a messaging library that cannot be loaded gives 1. The null
  // argument gives 2 in both situations, so it has to be checked before the library or the channel
  // is needed.
  const Expected kExpected[] = {
      {"sync", 3, 1}, {"agent", 3, 1}, {"kinward", 3, 1}, {"agent-null", 2, 2}};
  for (const Expected& expected : kExpected) {
    SCOPED_TRACE(expected.command);
    EXPECT_EQ(Probe({expected.command}).exitCode, expected.withoutServer);
  }
  EXPECT_EQ(Probe({"logged-in"}).out, "0\n");

  // The map names no library the resolver can load.
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", "/nonexistent/Bexlo.so"));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", "/nonexistent/Bexlo64.so"));
  // This server would report a logged-in machine, so the "0" below shows that the answer never
  // came from it.
  ScriptedServer server({{3, {0, nullptr}}, {5, {0, R"({"value":true})"}}});
  for (const Expected& expected : kExpected) {
    SCOPED_TRACE(expected.command);
    EXPECT_EQ(Probe({expected.command}).exitCode, expected.withoutLibrary);
  }
  EXPECT_EQ(Probe({"logged-in"}).out, "0\n");
  EXPECT_TRUE(server.Messages().empty());
}

TEST_P(IstrelServerTest, AServiceThatDoesNotAnswerInTenSecondsIsUnavailable) {
  // The hold is never released during the test, so the probe has to give up by itself.
  ScriptedServer server({{3, {0, nullptr}}}, true);
  // The time includes starting the probe's process, so it can only overstate the wait; that is why
  // just a lower bound is checked.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Probe({"sync"}).exitCode, 3);
  auto waited = std::chrono::steady_clock::now() - start;
  // The library's own default would give up after five seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  // The held request was recorded on arrival; a second entry would mean that the library had sent
  // it again.
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST_P(IstrelServerTest, ManyThreadsAtOnceEachGetTheirAnswers) {
  ScriptedServer server({{4, {0, R"({"agent_id":"agent-7"})"}}, {5, {0, R"({"value":true})"}}});
  ProgramRun run = Probe({"threads", "64"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "[agent-7] 1\n");
  // Each of the 64 threads sends two requests, one for the agent id and one for the login state:
  // 64 * 2 = 128.
  EXPECT_EQ(server.Messages().size(), 128u);
}

INSTANTIATE_TEST_SUITE_P(Flavours, IstrelServerTest,
                         ::testing::Values(ISTREL_32_PROBE, ISTREL_64_PROBE));

// Has no parameter, because the library is loaded into the test's own process instead of a
// probe's.
class IstrelImportTest : public MachineTest {};

TEST_F(IstrelImportTest, TheImportHeaderBindsTheLibraryThroughTheDelayLoadMap) {
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
  ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Istrel_32.dll", ISTREL_32_PATH));
  ScriptedServer server({{3, {0, nullptr}}, {4, {0, R"({"agent_id":"agent-9"})"}}});
  DelayLoadErrorInfo error{};
  // Fatal, since the calls below go through the same imports.
  ASSERT_EQ(DelayLoadLibrary(100, istrel::NorvHalvrin_DelayLoad, &error), 0) << error.library;
  EXPECT_EQ(istrel::NorvHalvrin_Synchronize(), 0);
  char* agent = nullptr;
  ASSERT_EQ(istrel::NorvHalvrin_GetAgentId(&agent), 0);
  ASSERT_NE(agent, nullptr);
  EXPECT_STREQ(agent, "agent-9");
  // The text belongs to the caller and goes back through the library's own function. A null
  // pointer must be accepted too.
  istrel::NorvHalvrin_FreeString(agent);
  istrel::NorvHalvrin_FreeString(nullptr);
}

}  // namespace
