// The engine quarantine operations against the real engine service on a fresh machine root, with
// items put in by the kavo tool and answers and refusals scripted as faults: content updates,
// restores and deletes with their events and engine commands, answers with missing or odd
// members, operation ids and refused requests; and, against a recording double of the shared
// context behind the platform's real callbacks, answers that are not JSON, answers for operations
// that are gone and answers after the object's end.
#include "norv/quarantine/engine_quarantine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "kavo_api/kavo_api_provider.h"
#include "kavo_api/kavoapi_imports.h"

namespace {

using engine_test::EventRecorder;
using engine_test::SessionName;
using nlohmann::json;
using norv::json_structs::QuarantineRequest;
using norv::kavo_api::KavoApiProvider;
using norv::kavo_api::Quarantine;
namespace quarantine_request = norv::json_structs::quarantine_request;
namespace quarantine_item = norv::json_structs::quarantine_item;

// The status that scripted faults give a launch to make it count as refused.
constexpr uint32_t kRefused = 0x80000007u;

// Type 0 leaves the type unset, and 4 gives a value outside the request mapping table. The ids go
// into the parameters that belong to the type, so Request(3, {b, c}) fills deleteParams with two
// File items, while Request(2) leaves restoreParams unset.
QuarantineRequest Request(int type, const std::vector<int64_t>& qrids = {}) {
  QuarantineRequest request;
  if (type != 0) request.type.set(static_cast<quarantine_request::Type>(type));
  if (!qrids.empty()) {
    quarantine_request::Params params;
    std::vector<quarantine_request::Item> items;
    for (int64_t qrid : qrids) {
      quarantine_request::Item item;
      item.id.set(qrid);
      item.type.set(quarantine_item::Type::File);
      items.push_back(item);
    }
    params.items.set(items);
    if (type == 2) request.restoreParams.set(params);
    if (type == 3) request.deleteParams.set(params);
  }
  return request;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EngineQuarantineTest : public engine_test::EngineTest {
 protected:
  // An ASSERT in the base SetUp returns only from that function, so its failure has to be checked
  // here. The handler is added before start() so that the connection cannot be missed, and the
  // session is taken only once connected.
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    provider = std::make_unique<KavoApiProvider>(SessionName());
    provider->addConnectedHandler([this] { connected.Add(1); });
    ASSERT_TRUE(provider->start());
    ASSERT_TRUE(connected.WaitFor(1));
    quarantine = std::make_unique<Quarantine>(provider->session());
  }
  // Released in the reverse order of SetUp: the quarantine was built on the provider's session, so
  // it goes first.
  void TearDown() override {
    quarantine.reset();
    provider.reset();
    EngineTest::TearDown();
  }
  // The engine's own list, through the platform as the plug-in sees it.
  json ContentEvent() {
    // Each call is a real content request: it uses up an operation id and launches a list task,
    // which counts in tests that check ids or launches. Without an event it returns a null json.
    EventRecorder recorder;
    quarantine->requestOperation(Request(1), recorder.Handler());
    EXPECT_TRUE(recorder.WaitFor(1));
    return recorder.Items().empty() ? json() : recorder.Items()[0];
  }
  std::vector<int64_t> ListedQrids() {
    std::vector<int64_t> qrids;
    // value() returns a copy, so the loop does not depend on the temporary event. An element
    // without "qrid" gives -1.
    for (const json& item : ContentEvent()["rv"].value("items", json::array()))
      qrids.push_back(item.value("qrid", -1));
    return qrids;
  }
  // The operation's events in a stable order (progress before completion).
  static std::vector<json> Sorted(std::vector<json> events) {
    // Descending order of "rl" puts "...oper.prog" before "...oper.comp", since 'p' is greater
    // than 'c'. Events with the same name keep no fixed order among themselves.
    std::sort(events.begin(), events.end(),
              [](const json& a, const json& b) { return a["rl"] > b["rl"]; });
    return events;
  }

  // Declared before the provider so that it is destroyed after it; the connected handler writes to
  // it.
  engine_test::Collector<int> connected;
  std::unique_ptr<KavoApiProvider> provider;
  std::unique_ptr<Quarantine> quarantine;
};

// Follows three items through one quarantine: list, restore one, delete two, list again, and stop
// with a task still held. The commands recorded by the engine are compared at the end, so a
// request added in between changes the expected launches.
TEST_F(EngineQuarantineTest, ContentRestoreAndDeleteOfItemsPutInByTheTool) {
  const int64_t a = AddItem("a.exe", "first item");
  const int64_t b = AddItem("b.exe", "second item");
  const int64_t c = AddItem("c.exe", "third item");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  // The file must be gone once quarantined, or finding it after the restore would prove nothing.
  ASSERT_FALSE(std::filesystem::exists(files_ / "a.exe"));

  json content = ContentEvent();
  EXPECT_EQ(content["rl"], "av_ui.evt.quar.cont");
  // A new Quarantine numbers its operations from 1; the restore and the delete below therefore get
  // 2 and 3.
  EXPECT_EQ(content["rv"]["opid"], 1);
  EXPECT_EQ(content["rv"]["error"], false);
  ASSERT_EQ(content["rv"]["items"].size(), 3u) << content;
  const json& first = content["rv"]["items"][0];
  EXPECT_EQ(first["qrid"], a);
  EXPECT_EQ(first["type"], 1);
  EXPECT_EQ(first["iname"], "EICAR-Test-File");
  // The length of "first item", the text the file was made with.
  EXPECT_EQ(first["size"], 10);
  // Named as callers name files, not by the machine root's path.
  EXPECT_EQ(first["content"], json::array({"C:\\Users\\user\\a.exe"}));
  // The time differs from run to run, so only its presence is checked.
  EXPECT_TRUE(first.contains("time"));

  EventRecorder restored;
  EXPECT_EQ(quarantine->requestOperation(Request(2, {a}), restored.Handler()), 2u);
  ASSERT_TRUE(restored.WaitFor(1));
  // The JSON library writes object keys in alphabetical order and without spaces, so the whole
  // text can be compared.
  EXPECT_EQ(restored.Items()[0].dump(),
            R"({"rl":"av_ui.evt.quar.oper.comp","rv":{"opid":2,"success":1,"total":1}})");
  EXPECT_EQ(ReadAll(files_ / "a.exe"), "first item");

  EventRecorder deleted;
  EXPECT_EQ(quarantine->requestOperation(Request(3, {b, c}), deleted.Handler()), 3u);
  // Two items give two events: the first answer is progress with 1 of 2 processed, and the last
  // one gives the completion in place of a progress of 2 of 2.
  ASSERT_TRUE(deleted.WaitFor(2));
  auto events = Sorted(deleted.Items());
  EXPECT_EQ(events[0].dump(),
            R"({"rl":"av_ui.evt.quar.oper.prog","rv":{"opid":3,"processed":1,"total":2}})");
  EXPECT_EQ(events[1].dump(),
            R"({"rl":"av_ui.evt.quar.oper.comp","rv":{"opid":3,"success":2,"total":2}})");
  EXPECT_TRUE(ListedQrids().empty());
  EXPECT_FALSE(std::filesystem::exists(files_ / "b.exe"));

  // A task held by the engine, then the provider's stop: the cancel of the session's task.
  ASSERT_EQ(Fault({{"method", "quartool"},
                   {"events", json::array({{{"type", 1}, {"meta", json::object()}}})},
                   {"hold", true},
                   {"times", 1}}),
            0u);
  // The wait ends when the scripted event arrives, so the task is running and not yet complete
  // when stop() is called. Stopping earlier could leave no task to cancel.
  engine_test::Collector<int> held;
  norv::json_structs::QuarantineParams list;
  list.action.set(norv::json_structs::quarantine_params::Action::List);
  provider->session()->startQuarantineTask(
      list, [](uint32_t, uint32_t, const char*) {},
      [&](uint32_t, uint32_t, const char*) { held.Add(1); });
  ASSERT_TRUE(held.WaitFor(1));
  provider->stop();

  const std::string session = "\"sess\":\"" + SessionName() + "\"";
  std::vector<std::string> launches;
  // Lines with "ctl" 0 are collected as launches and those with 6, further down, as cancels. The
  // default 99 keeps a line without the member out of both.
  for (const json& line : Calls("ExecuteCommand"))
    if (line.value("ctl", 99) == 0) launches.push_back(line.value("text", ""));
  const std::string listText = R"({"methd":"quartool","par":{"action":"list"},)" + session + "}";
  // One list for the content event, one restore, two deletes, one list from ListedQrids and the
  // held list make six. A delete of two items is two launches, one for each id.
  ASSERT_EQ(launches.size(), 6u);
  EXPECT_EQ(launches[0], listText);
  // The restore command names the item's type, 1 for File, next to its id; the delete commands
  // carry the id alone.
  EXPECT_EQ(launches[1], R"({"methd":"unquar","par":{"qrid":)" + std::to_string(a) +
                             R"(,"type":1},)" + session + "}");
  EXPECT_EQ(launches[2], R"({"methd":"quartool","par":{"action":"delete","qrid":)" +
                             std::to_string(b) + "}," + session + "}");
  EXPECT_EQ(launches[3], R"({"methd":"quartool","par":{"action":"delete","qrid":)" +
                             std::to_string(c) + "}," + session + "}");
  EXPECT_EQ(launches[4], listText);
  EXPECT_EQ(launches[5], listText);
  std::vector<std::string> cancels;
  for (const json& line : Calls("ExecuteCommand"))
    if (line.value("ctl", 99) == 6) cancels.push_back(line.value("text", ""));
  ASSERT_EQ(cancels.size(), 1u);
  // The task id is not known to the test, so only the text before it and the session after it are
  // compared.
  EXPECT_EQ(cancels[0].rfind(R"({"par":{"tskid":)", 0), 0u) << cancels[0];
  EXPECT_NE(cancels[0].find("}," + session + "}"), std::string::npos) << cancels[0];
}

// Each case scripts the completion of one list task and compares the whole event. The expected
// members stand before "opid" because "error" and "items" sort ahead of it.
TEST_F(EngineQuarantineTest, ListAnswersGiveContentEventsWithWhatTheyHold) {
  struct Case {
    const char* name;
    json completion;
    std::string rv;  // the members of the event's "rv" before "opid"
  };
  // A nonzero status gives the error flag alone, even when items came with it. Among the odd
  // elements, a member of the wrong kind is dropped and the rest of its element kept: 5 becomes
  // {}, the content list holding a 1 disappears but "qrid" 3 stays, and "worm" and type 9 are in
  // no mapping table. Numbers are converted: true becomes type 1 and size 2.9 becomes 2.
  const std::vector<Case> cases = {
      {"status 0 without \"quartool\"", {{"status", 0}}, R"("error":false,"items":[])"},
      {"status 1", {{"status", 1}, {"quartool", json::array({{{"qrid", 1}}})}}, R"("error":true)"},
      {"\"quartool\" not a list", {{"status", 0}, {"quartool", 5}}, R"("error":false,"items":[])"},
      {"odd elements",
       {{"status", 0},
        {"quartool", json::parse(R"([5, {"content":["C:\\a",1],"qrid":3}, {"itype":"worm",
          "iname":"x"}, {"type":9,"size":10}, {"type":true,"itype":"riskware","size":2.9},
          {"time":7,"content":["C:\\b"],"type":4,"itype":""}])")}},
       R"("error":false,"items":[{},{"qrid":3},{"iname":"x"},{"size":10},)"
       R"({"itype":"riskware","size":2,"type":1},{"content":["C:\\b"],"itype":"","type":4}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With "times" 1 the fault serves just this case's request, and the next case scripts its own.
    ASSERT_EQ(Fault({{"method", "quartool"}, {"complete", c.completion}, {"times", 1}}), 0u);
    EventRecorder recorder;
    uint64_t id = quarantine->requestOperation(Request(1), recorder.Handler());
    ASSERT_TRUE(recorder.WaitFor(1));
    EXPECT_EQ(recorder.Items()[0].dump(), R"({"rl":"av_ui.evt.quar.cont","rv":{)" + c.rv +
                                              R"(,"opid":)" + std::to_string(id) + "}}");
  }
}

// A refused launch gives no event of its own but still counts as processed. Of three items, b is
// refused while a and c are answered, so the first answer reports 2 of 3 processed and the last
// one completes with 2 successes out of 3. Were b not counted, the operation would stay at 2 of 3
// and never complete.
TEST_F(EngineQuarantineTest, ADeleteOfThreeWhoseSecondLaunchIsRefusedCountsItAsProcessed) {
  const int64_t a = AddItem("a.exe");
  const int64_t b = AddItem("b.exe");
  const int64_t c = AddItem("c.exe");
  ASSERT_GT(c, 0);
  // The first launch goes through as it is, the second is refused.
  ASSERT_EQ(Fault({{"method", "quartool"}, {"times", 1}}), 0u);
  ASSERT_EQ(Fault({{"method", "quartool"}, {"status", kRefused}, {"times", 1}}), 0u);
  EventRecorder recorder;
  const uint64_t id = quarantine->requestOperation(Request(3, {a, b, c}), recorder.Handler());
  ASSERT_TRUE(recorder.WaitFor(2));
  auto events = Sorted(recorder.Items());
  const std::string opid = std::to_string(id);
  EXPECT_EQ(events[0].dump(), R"({"rl":"av_ui.evt.quar.oper.prog","rv":{"opid":)" + opid +
                                  R"(,"processed":2,"total":3}})");
  EXPECT_EQ(events[1].dump(), R"({"rl":"av_ui.evt.quar.oper.comp","rv":{"opid":)" + opid +
                                  R"(,"success":2,"total":3}})");
  EXPECT_EQ(Logged("Failed to start quarantine task on item: " + std::to_string(b) +
                   ". Type: KavoApiException, Reason: Failed to launch new task., Function: "
                   "norv::kavo_api::KavoSession::launchTask"),
            1u);
  // Only the item whose launch was refused is still in quarantine.
  EXPECT_EQ(ListedQrids(), (std::vector<int64_t>{b}));
  // ListedQrids uses a recorder of its own, so this still counts the delete's events and shows
  // that no third one followed.
  EXPECT_EQ(recorder.Count(), 2u);
}

// When no launch succeeds there is no answer to wait for, so the request itself throws and the
// handler gets nothing. This differs from the delete above, where one refusal among three is only
// counted.
TEST_F(EngineQuarantineTest, ARestoreWhoseOnlyLaunchIsRefusedThrowsAndGivesNoEvent) {
  const int64_t a = AddItem("a.exe");
  ASSERT_EQ(Fault({{"method", "unquar"}, {"status", kRefused}, {"times", 1}}), 0u);
  EventRecorder recorder;
  try {
    quarantine->requestOperation(Request(2, {a}), recorder.Handler());
    FAIL() << "no item task started";
  } catch (const norv::BaseException& error) {
    EXPECT_EQ(error.reason(), u"Quarantine operation failed to start.");
  }
  EXPECT_EQ(recorder.Count(), 0u);
  // The operation is gone: the next one answers as usual, and the item is still there.
  EXPECT_EQ(ListedQrids(), (std::vector<int64_t>{a}));
  EXPECT_FALSE(std::filesystem::exists(files_ / "a.exe"));
}

// The cases share one Quarantine, so their order matters. The first takes id 1, and the next
// success gets 4, so two of the five refused requests between them used up an id. The restore then
// gets 5, the refused list task uses 6, and the last content update gets 7.
TEST_F(EngineQuarantineTest, OperationIdsRiseAcrossTypesAndRefusedRequestsTakeNoneOrOne) {
  struct Case {
    const char* name;
    std::function<uint64_t(Quarantine&, EventRecorder&)> request;
    uint64_t id;        // the id returned, 0 when the request throws
    std::string error;  // the exception's text
  };
  // The request is captured by value because the case runs long after the temporary passed here is
  // gone.
  auto request = [](QuarantineRequest r) {
    return [r](Quarantine& q, EventRecorder& e) { return q.requestOperation(r, e.Handler()); };
  };
  const std::vector<Case> cases = {
      {"content update", request(Request(1)), 1, ""},
      {"empty handler",
       [](Quarantine& q, EventRecorder&) { return q.requestOperation(Request(1), {}); }, 0,
       "EventHandler"},
      {"type 4", request(Request(4)), 0, "RequestType"},
      {"no type", request(Request(0)), 0, "RequestType"},
      {"restore without its \"rv\"", request(Request(2)), 0, "QuarantineIds"},
      {"delete with its items in the restore's place",
       [](Quarantine& q, EventRecorder& e) {
         // Request(2, {1}) fills the restore parameters; changing only the type leaves the delete
         // parameters unset, which is what has to be refused.
         QuarantineRequest r = Request(2, {1});
         r.type.set(quarantine_request::Type::Delete);
         return q.requestOperation(r, e.Handler());
       },
       0, "QuarantineIds"},
      {"delete of an unknown item", request(Request(3, {999})), 4, ""},
      {"restore of an unknown item", request(Request(2, {998})), 5, ""},
      {"refused list task",
       [this](Quarantine& q, EventRecorder& e) {
         // Scripted inside the case, right before its request, because the earlier delete also
         // launches "quartool" and would have used the fault up.
         EXPECT_EQ(Fault({{"method", "quartool"}, {"status", kRefused}, {"times", 1}}), 0u);
         return q.requestOperation(Request(1), e.Handler());
       },
       0, "Failed to launch new task."},
      {"content update after them", request(Request(1)), 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder recorder;
    // An empty error text marks a case that must succeed; its id is checked both as returned and
    // as carried by the event.
    if (c.error.empty()) {
      EXPECT_EQ(c.request(*quarantine, recorder), c.id);
      ASSERT_TRUE(recorder.WaitFor(1));
      EXPECT_EQ(recorder.Items()[0]["rv"]["opid"], c.id);
      continue;
    }
    try {
      c.request(*quarantine, recorder);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.error);
    } catch (const norv::kavo_api::KavoApiException& error) {
      // The second comparison makes a case fail when it expected an argument error but got this
      // launch error.
      EXPECT_EQ(error.reason(), u"Failed to launch new task.");
      EXPECT_EQ(c.error, "Failed to launch new task.");
    }
  }
}

// Here the launch is accepted and the failure comes from the engine, so the operation still
// completes with an event: 0 successes out of a total of 1.
TEST_F(EngineQuarantineTest, AnItemThatFailsInTheEngineCountsAsNotSucceeded) {
  EventRecorder recorder;
  quarantine->requestOperation(Request(3, {12345}), recorder.Handler());
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.Items()[0]["rl"], "av_ui.evt.quar.oper.comp");
  EXPECT_EQ(recorder.Items()[0]["rv"]["success"], 0);
  EXPECT_EQ(recorder.Items()[0]["rv"]["total"], 1);
}

// The recording double stands behind the platform's real callbacks: a platform context whose
// user data is the double's signals, so that the callbacks' guard is the one under test.
class QuarantineDoubleTest : public engine_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    context = std::make_shared<engine_test::RecordingContext>();
    // The signals are handed over as the platform's user data, so the context that holds them must
    // live until the handle is uninitialized in TearDown.
    NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", &context->signals(), nullptr, nullptr};
    ASSERT_EQ(kavo_api::imports::NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle),
              0u);
    session = std::make_shared<norv::kavo_api::KavoSession>(context);
    quarantine = std::make_unique<Quarantine>(session);
  }
  void TearDown() override {
    quarantine.reset();
    // The handle is still 0 when SetUp stopped early, and then there is nothing to uninitialize.
    // The context member is still alive at this point, as the signals require.
    if (handle != 0) kavo_api::imports::NORVKAVO_UninitializeScanningPlatformContext(handle);
    EngineTest::TearDown();
  }
  // Plays the engine's part for one launch: accepted, then completed, under the same made-up
  // engine id, such as 71 for task 1. The tests number tasks from 1 in launch order and check
  // results right after this call without waiting.
  void Answer(uintptr_t task, uint32_t status, const char* text) {
    using Context = norv::kavo_api::impl::KavoSharedContext;
    Context::cbTaskAccepted(handle, 70 + static_cast<uint32_t>(task),
                            reinterpret_cast<void*>(task));
    Context::cbTaskCompleted(handle, 70 + static_cast<uint32_t>(task),
                             reinterpret_cast<void*>(task), status, text);
  }

  NORVKAVO_HANDLE handle = 0;
  std::shared_ptr<engine_test::RecordingContext> context;
  std::shared_ptr<norv::kavo_api::KavoSession> session;
  std::unique_ptr<Quarantine> quarantine;
};

TEST_F(QuarantineDoubleTest, AListAnswerThatIsNotJsonIsLoggedByTheGuardAndEndsTheOperation) {
  // The second text is well-formed JSON, but its 200 nested arrays must be turned down like plain
  // text that is no JSON at all.
  const std::vector<std::string> texts = {
      "not json",
      R"({"status":0,"quartool":)" + std::string(200, '[') + std::string(200, ']') + "}", ""};
  EventRecorder recorder;
  uintptr_t task = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The log is counted over the whole test, so each round compares with the count before it; the
    // warning below names a new id each round and can be expected exactly once.
    const size_t before = Logged("Unhandled exception: ");
    const uint64_t id = quarantine->requestOperation(Request(1), recorder.Handler());
    Answer(++task, 0, text.c_str());
    EXPECT_EQ(Logged("Unhandled exception: "), before + 1);
    EXPECT_EQ(recorder.Count(), 0u);
    // The operation ended: a later answer for it is dropped with the warning.
    quarantine->onUpdateResponse(id, 1, 0, R"({"quartool":[]})");
    EXPECT_EQ(Logged("Response for non-existent quarantine operation (" + std::to_string(id) +
                     ") is received and ignored."),
              1u);
  }
  EXPECT_EQ(recorder.Count(), 0u);
}

// Neither 41 nor 40 was ever requested here. The two numbers go through the two entry points, item
// answers and list answers, so that each shows its own warning.
TEST_F(QuarantineDoubleTest, AnswersForUnknownOperationsAreDroppedWithTheWarning) {
  auto operation = std::make_shared<norv::kavo_api::QuarantineOperation>(
      norv::kavo_api::QuarantineOperation{41, 2, 0, 0});
  quarantine->onOperationResponse(operation, 3, 0, "{}");
  quarantine->onUpdateResponse(40, 3, 1, "");
  EXPECT_EQ(Logged("Response for non-existent quarantine operation (41) is received and ignored."),
            1u);
  EXPECT_EQ(Logged("Response for non-existent quarantine operation (40) is received and ignored."),
            1u);
}

TEST_F(QuarantineDoubleTest, AProgressAnswerAfterTheCompletionIsDroppedWithTheWarning) {
  EventRecorder recorder;
  // Two launches are made, but the completion is produced by hand: an operation record with the
  // same id that already stands at 1 of 2. The real answer to the first launch then finds the
  // handler gone, although by its own count it would be mere progress.
  const uint64_t id = quarantine->requestOperation(Request(3, {1, 2}), recorder.Handler());
  auto operation = std::make_shared<norv::kavo_api::QuarantineOperation>(
      norv::kavo_api::QuarantineOperation{static_cast<int64_t>(id), 2, 1, 1});
  // The completing answer (processed 2 of 2) takes the handler away first.
  quarantine->onOperationResponse(operation, 2, 0, "{}");
  ASSERT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(recorder.Items()[0]["rl"], "av_ui.evt.quar.oper.comp");
  Answer(1, 0, "{}");
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(Logged("Response for non-existent quarantine operation (" + std::to_string(id) +
                   ") is received and ignored."),
            1u);
}

// An exception from the handler must not end the operation: the first answer fails as progress and
// the second as completion, and both are logged. The last check shows that neither answer met an
// operation already removed.
TEST_F(QuarantineDoubleTest, AHandlerThatThrowsOnAnItemAnswerIsLoggedAsFailedProgress) {
  const uint64_t id = quarantine->requestOperation(
      Request(3, {1, 2}),
      [](const norv::json_structs::QuarantineEvent&) { throw std::runtime_error("full queue"); });
  Answer(1, 0, "{}");
  EXPECT_EQ(Logged("Failed to process task progress: full queue"), 1u);
  Answer(2, 0, "{}");
  EXPECT_EQ(Logged("Failed to process task progress: full queue"), 2u);
  EXPECT_EQ(Logged("Response for non-existent quarantine operation (" + std::to_string(id)), 0u);
}

// The session outlives the quarantine here, so its callbacks still run and must not touch the
// destroyed object. One list and one item operation, ids 1 and 2, cover both kinds of answer.
TEST_F(QuarantineDoubleTest, AnswersAfterTheObjectsEndAreDroppedWithALogLine) {
  EventRecorder recorder;
  quarantine->requestOperation(Request(1), recorder.Handler());
  quarantine->requestOperation(Request(3, {5}), recorder.Handler());
  quarantine.reset();
  Answer(1, 0, R"({"quartool":[]})");
  Answer(2, 0, "{}");
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_EQ(Logged("Response for quarantine operation (1) came after the quarantine's end"), 1u);
  EXPECT_EQ(Logged("Response for quarantine operation (2) came after the quarantine's end"), 1u);
}

}  // namespace
