// The platform library against a real engine service on each test's machine root: connection and
// reconnection, sessions and tasks, topics and settings, accounts, faults and bad input.
#include "kavoapi/kavoapi.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "win32_testing.h"
#include "wire.h"

namespace {

using kavo_test::EngineProcess;
using nlohmann::json;

// What a context's callbacks saw, in order.
struct Seen {
  std::string kind;  // connected, disconnected, accepted, event, completed, alert, setting
  uint32_t taskId = 0;
  void* userData = nullptr;
  // A completion's status or an event's type; 0 for the kinds that carry no number.
  uint32_t number = 0;
  // Empty when the callback got a null pointer, which the tests tell apart from an empty string,
  // and for kinds without a text.
  std::optional<std::string> text;
};

// Collects callbacks that may come on another thread and lets the test's thread wait for them.
// mutex_ guards seen_, and changed_ is signalled after each addition. Records are not removed, so
// a wait also matches what came before it began; a repeated occurrence has to be awaited by count,
// by its text or by a user data of its own.
class Recorder {
 public:
  void Add(Seen seen) {
    // Called outside mutex_, so a hook may block for long while the test's thread still reads the
    // record through Count or All. The lock does not cover hook itself; the tests set it before
    // they cause the callbacks it is meant for.
    if (hook) hook(seen);
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
  }
  // Waits until some callback satisfies `match`; the first such one.
  std::optional<Seen> WaitFor(const std::function<bool(const Seen&)>& match,
                              int timeoutMs = 60000) {
    std::unique_lock lock(mutex_);
    std::optional<Seen> found;
    // The predicate runs under the lock, once before sleeping and again after each wake-up. It
    // fills found as it succeeds, so a timeout returns an empty optional.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const Seen& s : seen_)
        if (match(s)) {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until `count` callbacks satisfy `match`.
  bool WaitCount(const std::function<bool(const Seen&)>& match, size_t count,
                 int timeoutMs = 60000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const Seen& s : seen_) n += match(s);
      // More callbacks than asked for also satisfy the wait. A test that needs an exact number
      // checks Count afterwards, once nothing more can be on its way.
      return n >= count;
    });
  }
  bool WaitCount(const std::string& kind, size_t count, int timeoutMs = 60000) {
    return WaitCount([&](const Seen& s) { return s.kind == kind; }, count, timeoutMs);
  }
  size_t Count(const std::function<bool(const Seen&)>& match) {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const Seen& s : seen_) count += match(s);
    return count;
  }
  size_t Count(const std::string& kind) {
    return Count([&](const Seen& s) { return s.kind == kind; });
  }
  // A copy made under the lock, so a test can walk it while further callbacks are added.
  std::vector<Seen> All() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::function<void(const Seen&)> hook;  // runs inside the callback, before it is recorded

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// Relies on each context here having a Recorder or null as its user data. The query gives null
// once the context is uninitialised, and the handlers for connections, tasks and events then
// record nothing.
Recorder* RecorderOf(NORVKAVO_HANDLE handle) {
  return static_cast<Recorder*>(NORVKAVO_QueryUserData(handle));
}

void OnConnected(NORVKAVO_HANDLE h) {
  if (Recorder* r = RecorderOf(h)) r->Add({"connected"});
}
void OnDisconnected(NORVKAVO_HANDLE h) {
  if (Recorder* r = RecorderOf(h)) r->Add({"disconnected"});
}
void OnAccepted(NORVKAVO_HANDLE h, uint32_t task, void* userData) {
  if (Recorder* r = RecorderOf(h)) r->Add({"accepted", task, userData});
}
void OnCompleted(NORVKAVO_HANDLE h, uint32_t task, void* userData, uint32_t status,
                 const char* meta) {
  if (Recorder* r = RecorderOf(h))
    r->Add({"completed", task, userData, status,
            meta ? std::optional<std::string>(meta) : std::nullopt});
}
void OnEvent(NORVKAVO_HANDLE h, uint32_t task, uint32_t type, const char* meta, void* userData,
             uint32_t, uint32_t) {
  if (Recorder* r = RecorderOf(h))
    r->Add({"event", task, userData, type, meta ? std::optional<std::string>(meta) : std::nullopt});
}
void OnAlert(NORVKAVO_HANDLE h, const char* text, void* userData, uint32_t, uint32_t) {
  // Caller registers the same recorder with this callback as it gives the context, so both ways to
  // it must agree. A mismatch ends the test process instead of recording into the wrong caller.
  if (static_cast<Recorder*>(userData) != RecorderOf(h)) std::abort();
  RecorderOf(h)->Add(
      {"alert", 0, userData, 0, text ? std::optional<std::string>(text) : std::nullopt});
}
void OnSetting(NORVKAVO_HANDLE h, void* userData, const char* text) {
  if (static_cast<Recorder*>(userData) != RecorderOf(h)) std::abort();
  RecorderOf(h)->Add(
      {"setting", 0, userData, 0, text ? std::optional<std::string>(text) : std::nullopt});
}

// One caller's context with its recorder, its callbacks registered.
struct Caller {
  explicit Caller(const char* options = "ASYNC=1") {
    // The context and both registrations below get the address of recorder, so a Caller has to
    // stay where it was built. The Recorder's mutex already rules out copying and moving it.
    NORVKAVO_PlatformParameters parameters{24, 2, options, &recorder, OnConnected, OnDisconnected};
    // A constructor cannot use ASSERT, so the result is kept in status for the test to check. A
    // handle still at 0 means there is nothing to close.
    status = NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle);
    NORVKAVO_CallbackCommand alert{12, reinterpret_cast<void*>(&OnAlert), &recorder};
    NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_SET_ALERT_CALLBACK, &alert, 12);
    NORVKAVO_CallbackCommand setting{12, reinterpret_cast<void*>(&OnSetting), &recorder};
    NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_SET_SETTING_CALLBACK, &setting, 12);
  }
  ~Caller() {
    // The destructor's body runs before the members are destroyed, so recorder is still alive
    // while the library waits for a callback in progress. A test that closes the context itself
    // sets handle to 0.
    if (handle != 0) NORVKAVO_UninitializeScanningPlatformContext(handle);
  }
  // Counts connections over the whole life of the context: 1 is the first, 2 means that it came
  // back once.
  bool WaitConnected(size_t times = 1) { return recorder.WaitCount("connected", times); }
  uint32_t Session(const std::string& name) {
    NORVKAVO_SessionParameters parameters{20, name.c_str(), OnAccepted, OnCompleted, OnEvent};
    return NORVKAVO_CreateScanningSession(handle, &parameters);
  }
  // Returns the answer to the call alone. How the task goes on comes through the callbacks, where
  // userData tells it from others. A null par leaves the member out of the text altogether,
  // instead of sending a JSON null.
  uint32_t Launch(const std::string& session, const std::string& method, void* userData,
                  uint32_t control = NORVKAVO_CMD_LAUNCH_TASK, json par = nullptr) {
    json command = {{"sess", session}, {"methd", method}};
    if (!par.is_null()) command["par"] = par;
    std::string text = command.dump();
    NORVKAVO_TaskCommand record{20, text.c_str(), 0, 0, userData};
    return NORVKAVO_ExecuteCommand(handle, control, &record, 20);
  }
  // A cancel is launched like any task: userData belongs to the cancel itself, while taskId, known
  // from an accepted callback, names the task to end.
  uint32_t Cancel(const std::string& session, uint32_t taskId, void* userData) {
    std::string text = json({{"par", {{"tskid", taskId}}}, {"sess", session}}).dump();
    NORVKAVO_TaskCommand record{20, text.c_str(), 0, 0, userData};
    return NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_CANCEL_TASK, &record, 20);
  }
  // Takes the raw text and not a list of topics, so that a test can also send broken JSON through
  // it.
  uint32_t Subscribe(const std::string& text) {
    NORVKAVO_TextCommand record{8, text.c_str()};
    return NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_SUBSCRIBE, &record, 8);
  }
  uint32_t Query(const std::string& key, std::string* result,
                 uint32_t control = NORVKAVO_CMD_QUERY) {
    std::string text = json({{"rl", key}}).dump();
    NORVKAVO_QueryCommand record{12, text.c_str(), nullptr};
    uint32_t status = NORVKAVO_ExecuteCommand(handle, control, &record, 12);
    // The result is written only on OK, so after a failed query the caller's string still holds
    // the earlier text. The library's own buffer is copied and then given back with the same
    // handle.
    if (status == NORVKAVO_OK) {
      *result = record.result;
      NORVKAVO_FreeMemory(handle, record.result);
    }
    return status;
  }
  // Completion of the task launched with this user data.
  std::optional<Seen> Completion(void* userData) {
    // Gives the first completion with this user data, so each launch whose end a test awaits needs
    // a tag of its own.
    return recorder.WaitFor(
        [&](const Seen& s) { return s.kind == "completed" && s.userData == userData; });
  }

  Recorder recorder;
  NORVKAVO_HANDLE handle = 0;
  uint32_t status = 0;
};

// Makes a distinct user data pointer from a small number. The callbacks record and compare it
// without dereferencing it. The tests count from 1, since connection records carry a null user
// data.
void* Tag(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Leaves the engine stopped after SetUp: a test starts it itself, which allows contexts to be
// created before there is a service to connect to.
class KavoApiTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(EngineProcess::MapLibrary());
  }
  void TearDown() override {
    // The engine is stopped before the base class takes down what SetUp made for it. The Callers
    // are locals of the test body and are closed already when this runs.
    engine.Kill();
    MachineTest::TearDown();
  }
  uint32_t Tool(const json& request) {
    // An answer without "r" counts as a connection error, so an engine that does not answer cannot
    // pass for OK.
    return engine.Tool(request).value("r", NORVKAVO_CONNECTION_ERROR);
  }
  // Scripts how the engine treats later calls. As the tests use it, "hold" keeps a task open,
  // "events" and "complete" say what it reports, "status" refuses the launch, and "times" limits
  // how often the fault applies.
  uint32_t Fault(const json& fault) { return Tool({{"op", "fault"}, {"fault", fault}}); }
  uint32_t Publish(const std::string& topic, std::optional<std::string> text) {
    json request = {{"op", "publish"}, {"topic", topic}};
    // Without a text the member is left out, which is another request than one with an empty
    // string: the subscriber then gets a null pointer.
    if (text) request["text"] = *text;
    return Tool(request);
  }
  // Waits until the engine has the caller's context with its sessions and topics again.
  bool WaitRegistered(size_t contexts) {
    return engine.WaitForState([&](const json& state) {
      size_t n = 0;
      for (const json& c : state["connections"]) n += c["kind"] == "context";
      return n >= contexts;
    });
  }
  EngineProcess engine;
};

TEST_F(KavoApiTest, ContextWaitsForTheServiceAndComesBackAfterAKill) {
  Caller first;
  Caller second;
  // Initialisation succeeds with no engine running. The context exists and can be asked, but a
  // query gives a connection error until the service is there.
  ASSERT_EQ(first.status, NORVKAVO_OK);
  ASSERT_EQ(second.status, NORVKAVO_OK);
  EXPECT_NE(first.handle, 0u);
  EXPECT_NE(first.handle, second.handle);
  std::string result;
  EXPECT_EQ(first.Query("kavo.stat.engine", &result), NORVKAVO_CONNECTION_ERROR);
  EXPECT_EQ(first.recorder.Count("connected"), 0u);

  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(first.WaitConnected());
  ASSERT_TRUE(second.WaitConnected());
  // Both contexts use the session name "old", so the steps below also show that a session name
  // belongs to its context and does not clash with another's.
  for (Caller* caller : {&first, &second}) {
    ASSERT_EQ(caller->Session("old"), NORVKAVO_OK);
    ASSERT_EQ(caller->Subscribe(R"({"sub" :["kavo.evt.oas"]})"), NORVKAVO_OK);
  }
  // The hold keeps the scans from completing by themselves, and two times covers one launch per
  // caller, so each caller has an open task when the engine is killed.
  ASSERT_EQ(Fault({{"method", "scan"}, {"hold", true}, {"times", 2}}), NORVKAVO_OK);
  ASSERT_EQ(first.Launch("old", "scan", Tag(1)), NORVKAVO_OK);
  ASSERT_EQ(second.Launch("old", "scan", Tag(2)), NORVKAVO_OK);
  auto accepted = first.recorder.WaitFor([](const Seen& s) { return s.kind == "accepted"; });
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->userData, Tag(1));
  ASSERT_TRUE(second.recorder.WaitFor([](const Seen& s) { return s.kind == "accepted"; }));

  engine.Kill();
  for (auto [caller, tag] : {std::pair{&first, Tag(1)}, std::pair{&second, Tag(2)}}) {
    auto lost = caller->Completion(tag);
    ASSERT_TRUE(lost);
    // The killed engine cannot have sent this completion; the library gives it for the task that
    // was lost. Its status 1 is both the number and the "status" of the text, so a caller can read
    // either.
    EXPECT_EQ(lost->number, 1u);
    EXPECT_EQ(json::parse(*lost->text)["status"], 1);
    EXPECT_EQ(caller->recorder.Count("disconnected"), 1u);
    // The disconnection comes before the tasks it ends.
    std::vector<Seen> all = caller->recorder.All();
    size_t disconnected = 0, completed = 0;
    // Each kind occurs once in a caller's record up to here, so the index kept last is the only
    // one. A completion recorded ahead of the disconnection would have the smaller index and fail
    // the comparison.
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].kind == "disconnected") disconnected = i;
      if (all[i].kind == "completed") completed = i;
    }
    EXPECT_LT(disconnected, completed);
  }
  EXPECT_EQ(first.Query("kavo.stat.engine", &result), NORVKAVO_CONNECTION_ERROR);
  EXPECT_EQ(first.Launch("old", "scan", Tag(3)), NORVKAVO_CONNECTION_ERROR);

  ASSERT_TRUE(engine.Start());
  // The first "connected" is still in the record, so waiting for 1 would return at once. The
  // second one proves the new connection.
  ASSERT_TRUE(first.WaitConnected(2));
  ASSERT_TRUE(second.WaitConnected(2));
  // The old session and topics are the engine's again. The connect callback comes with the
  // engine's answer to the introduction; the topics and sessions sent after it may still be on
  // their way, so the publish waits until the engine shows them for both contexts.
  ASSERT_TRUE(engine.WaitForState([](const json& state) {
    size_t restored = 0;
    for (const json& c : state["connections"])
      if (c["kind"] == "context" && c["topics"].dump().find("kavo.evt.oas") != std::string::npos &&
          c["sessions"].dump().find("old") != std::string::npos)
        ++restored;
    // One match per context: a connection counts only if it shows both the topic and the session,
    // so 2 means that neither context lacks anything.
    return restored >= 2;
  })) << engine.Tool({{"op", "state"}}).dump();
  ASSERT_EQ(Publish("kavo.evt.oas.alert", R"({"rl":"kavo.evt.oas.alert"})"), NORVKAVO_OK);
  for (Caller* caller : {&first, &second}) {
    auto alert = caller->recorder.WaitFor([](const Seen& s) { return s.kind == "alert"; });
    ASSERT_TRUE(alert);
    EXPECT_EQ(*alert->text, R"({"rl":"kavo.evt.oas.alert"})");
  }
  // Replaces a real scan by one progress event and a successful end, so the number and text of
  // each callback are known beforehand.
  ASSERT_EQ(Fault({{"method", "scan"},
                   {"events", {{{"type", 1}, {"text", R"({"stats":{"perc":50}})"}}}},
                   {"complete", {{"status", 0}, {"found", 0}}}}),
            NORVKAVO_OK);
  ASSERT_EQ(first.Launch("old", "scan", Tag(4)), NORVKAVO_OK);
  auto done = first.Completion(Tag(4));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->number, 0u);
  auto event = first.recorder.WaitFor(
      [](const Seen& s) { return s.kind == "event" && s.userData == Tag(4); });
  ASSERT_TRUE(event);
  EXPECT_EQ(event->number, 1u);
  EXPECT_EQ(*event->text, R"({"stats":{"perc":50}})");
  // Accepted, events, completed, for the same task id.
  std::vector<std::string> order;
  // Only records with Tag(4) are looked at. The lost task of Tag(1) left its own accepted and
  // completed in the same record and would otherwise spoil the order.
  for (const Seen& s : first.recorder.All())
    if (s.userData == Tag(4)) {
      order.push_back(s.kind);
      EXPECT_EQ(s.taskId, done->taskId);
    }
  EXPECT_EQ(order, (std::vector<std::string>{"accepted", "event", "completed"}));
}

// The caller's lock, taken again by its accepted callback.
std::mutex gTaskMutex;
// Blocks as long as the test holds gTaskMutex, and records the acceptance only after that.
void LockingAccepted(NORVKAVO_HANDLE h, uint32_t task, void* userData) {
  std::lock_guard lock(gTaskMutex);
  OnAccepted(h, task, userData);
}

// A caller may hold its own lock across a launch while its accepted callback takes the same lock.
// If ExecuteCommand waited for that callback, each side would wait for the other, so the launches
// must return with the callback still pending.
TEST_F(KavoApiTest, LockHeldAcrossALaunchDoesNotHoldUpTheAnswer) {
  ASSERT_TRUE(engine.Start());
  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  NORVKAVO_SessionParameters parameters{20, "locked", LockingAccepted, OnCompleted, OnEvent};
  ASSERT_EQ(NORVKAVO_CreateScanningSession(caller.handle, &parameters), NORVKAVO_OK);
  ASSERT_EQ(Fault({{"method", "fixinf"}, {"complete", {{"status", 0}}}}), NORVKAVO_OK);
  {
    std::lock_guard lock(gTaskMutex);
    for (uintptr_t i = 1; i <= 5; ++i)
      ASSERT_EQ(caller.Launch("locked", "fixinf", Tag(i)), NORVKAVO_OK);
    // LockingAccepted cannot get to the recorder while the lock is held here, so a count of 0
    // after five successful launches shows that their answers did not depend on it.
    EXPECT_EQ(caller.recorder.Count("accepted"), 0u);
  }
  // Awaited only after the scope above has released the lock, since a callback stuck in
  // LockingAccepted can hold back the completions that follow it.
  for (uintptr_t i = 1; i <= 5; ++i) ASSERT_TRUE(caller.Completion(Tag(i)));
  EXPECT_EQ(caller.recorder.Count("accepted"), 5u);
}

TEST_F(KavoApiTest, UninitialiseWaitsForTheCallbackInProgressAndNoneComesLater) {
  ASSERT_TRUE(engine.Start());
  auto caller = std::make_unique<Caller>();
  ASSERT_TRUE(caller->WaitConnected());
  ASSERT_EQ(caller->Session("s"), NORVKAVO_OK);
  ASSERT_EQ(caller->Subscribe(R"({"sub":["kavo.evt"]})"), NORVKAVO_OK);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  // The first alert parks its callback until release is set and then marks finished. Later alerts
  // are only counted, so calls tells whether one was delivered after the context began to close.
  caller->recorder.hook = [&](const Seen& s) {
    if (s.kind != "alert") return;
    if (++calls > 1) return;
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  };
  // Fifty alerts put more behind the parked one. The uninitialisation has to discard what is
  // waiting and not deliver it first.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Publish("kavo.evt.oas.alert", "{}"), NORVKAVO_OK);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }
  bool finishedAtReturn = false;
  // The call blocks until the parked callback returns, so it needs a thread of its own. finished
  // is copied right after the return and would still be false if the call had not waited.
  std::thread closing([&] {
    NORVKAVO_UninitializeScanningPlatformContext(caller->handle);
    finishedAtReturn = finished;
  });
  // The context's connection is gone once the uninitialisation runs.
  ASSERT_TRUE(engine.WaitForState([](const json& state) {
    for (const json& c : state["connections"])
      if (c["kind"] == "context") return false;
    return true;
  }));
  {
    std::lock_guard lock(m);
    // Set only after the engine shows the context's connection gone. The uninitialisation is then
    // known to be under way while the callback is still inside; released earlier, the callback
    // could end before there was anything to wait for.
    release = true;
  }
  cv.notify_all();
  closing.join();
  EXPECT_TRUE(finishedAtReturn);
  // Only the parked alert reached the hook; the other 49 were not delivered, neither during the
  // close nor after it.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(NORVKAVO_QueryUserData(caller->handle), nullptr);
  EXPECT_EQ(NORVKAVO_UninitializeScanningPlatformContext(caller->handle), NORVKAVO_WRONG_PARAMS);
  // The context is closed already, so the destructor of Caller must find 0 and not close it again.
  caller->handle = 0;
}

// Uninitialises its own context from inside a callback.
void SelfClosingCompleted(NORVKAVO_HANDLE h, uint32_t task, void* userData, uint32_t status,
                          const char* meta) {
  // Fetched before the call below, after which the handle no longer leads to its user data.
  Recorder* recorder = RecorderOf(h);
  // An uninitialisation that waited for the callback in progress would wait for itself here. Its
  // result goes into the record's number, in place of the completion's status, for the test to
  // check.
  uint32_t result = NORVKAVO_UninitializeScanningPlatformContext(h);
  recorder->Add({"completed", task, userData, result,
                 meta ? std::optional<std::string>(meta) : std::nullopt});
  (void)status;
}

TEST_F(KavoApiTest, UninitialiseFromItsOwnCallbackReturns) {
  ASSERT_TRUE(engine.Start());
  // A bare Recorder and not a Caller, whose destructor would close the handle that the callback
  // has closed already.
  Recorder recorder;
  NORVKAVO_PlatformParameters parameters{24,        2,           "kavoapi_test",
                                         &recorder, OnConnected, OnDisconnected};
  NORVKAVO_HANDLE handle = 0;
  ASSERT_EQ(NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle), NORVKAVO_OK);
  ASSERT_TRUE(recorder.WaitFor([](const Seen& s) { return s.kind == "connected"; }));
  NORVKAVO_SessionParameters session{20, "s", OnAccepted, SelfClosingCompleted, OnEvent};
  ASSERT_EQ(NORVKAVO_CreateScanningSession(handle, &session), NORVKAVO_OK);
  ASSERT_EQ(
      Fault({{"method", "quartool"}, {"complete", {{"status", 0}, {"quartool", json::array()}}}}),
      NORVKAVO_OK);
  std::string text = R"({"methd":"quartool","par":{"action":"list"},"sess":"s"})";
  NORVKAVO_TaskCommand command{20, text.c_str(), 0, 0, Tag(9)};
  ASSERT_EQ(NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_LAUNCH_TASK, &command, 20), NORVKAVO_OK);
  auto done = recorder.WaitFor([](const Seen& s) { return s.kind == "completed"; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->number, NORVKAVO_OK);
  EXPECT_EQ(NORVKAVO_QueryUserData(handle), nullptr);
}

TEST_F(KavoApiTest, TopicsReachContextsThatNamedThemOrADottedPrefix) {
  ASSERT_TRUE(engine.Start());
  Caller oas;
  Caller stat;
  ASSERT_TRUE(oas.WaitConnected());
  ASSERT_TRUE(stat.WaitConnected());
  ASSERT_EQ(oas.Subscribe(R"({"sub" :["kavo.evt.oas","kavo.marker"]})"), NORVKAVO_OK);
  ASSERT_EQ(stat.Subscribe(R"({"sub" :["kavo.stat","kavo.marker"]})"), NORVKAVO_OK);
  // A subscription matches whole dotted parts: "kavo.evt.oas" takes itself and
  // "kavo.evt.oas.alert" but not "kavo.evt.oasx". A topic above the named one, such as "kavo.evt",
  // does not match either.
  struct Case {
    const char* topic;
    bool toOas;
    bool toStat;
  } cases[] = {
      {"kavo.evt.oas.alert", true, false}, {"kavo.evt.oas", true, false},
      {"kavo.evt.oasx", false, false},     {"kavo.evt", false, false},
      {"kavo.stat.engine", false, true},   {"kavo.statistics", false, false},
  };
  for (const Case& c : cases)
    ASSERT_EQ(Publish(c.topic, json({{"rl", c.topic}}).dump()), NORVKAVO_OK);
  // An event without a text comes as a null text.
  ASSERT_EQ(Publish("kavo.evt.oas.error", std::nullopt), NORVKAVO_OK);
  // Both callers have subscribed to this marker, and it is published last. Once it has arrived,
  // what was meant for a caller is in its record, so an alert that is missing then can be counted
  // as 0.
  ASSERT_EQ(Publish("kavo.marker", "end"), NORVKAVO_OK);
  for (Caller* caller : {&oas, &stat})
    ASSERT_TRUE(caller->recorder.WaitFor(
        [](const Seen& s) { return s.kind == "alert" && s.text == "end"; }));
  // Counts by the whole text, which each case builds from its own topic, so "kavo.evt.oas" is not
  // counted for "kavo.evt.oas.alert".
  auto got = [](Caller& caller, const char* topic) {
    return caller.recorder.Count([&](const Seen& s) {
      return s.kind == "alert" && s.text && *s.text == json({{"rl", topic}}).dump();
    });
  };
  for (const Case& c : cases) {
    EXPECT_EQ(got(oas, c.topic), c.toOas ? 1u : 0u) << c.topic;
    EXPECT_EQ(got(stat, c.topic), c.toStat ? 1u : 0u) << c.topic;
  }
  // Counts only records with no text at all; the marker and the cases have one.
  EXPECT_EQ(oas.recorder.Count([](const Seen& s) { return s.kind == "alert" && !s.text; }), 1u);
}

TEST_F(KavoApiTest, EngineStatusChangeIsOneSettingNotification) {
  ASSERT_TRUE(engine.Start());
  Caller monitor;
  Caller other;
  ASSERT_TRUE(monitor.WaitConnected());
  ASSERT_TRUE(other.WaitConnected());
  ASSERT_EQ(monitor.Subscribe(R"({"sub" :["kavo.evt.oas","kavo.stat.engine"]})"), NORVKAVO_OK);
  ASSERT_EQ(other.Subscribe(R"({"sub" :["kavo.evt.oas"]})"), NORVKAVO_OK);
  ASSERT_EQ(Tool({{"op", "engine"}, {"engine", 10040}, {"status", 2}}), NORVKAVO_OK);
  auto change = monitor.recorder.WaitFor([](const Seen& s) { return s.kind == "setting"; });
  ASSERT_TRUE(change);
  json text = json::parse(*change->text);
  ASSERT_TRUE(text["kavo"]["stat"]["engine"].is_array());
  bool found = false;
  // The notification carries an array of engine records, so the changed one is looked up by its
  // id. An array without it leaves found false.
  for (const json& record : text["kavo"]["stat"]["engine"])
    if (record["id"] == 10040) found = record["status"] == 2;
  EXPECT_TRUE(found) << *change->text;
  // One member at the top and one below "kavo": the text holds the changed branch and no other
  // settings.
  EXPECT_EQ(text.size(), 1u);
  EXPECT_EQ(text["kavo"].size(), 1u);
  // The same status again changes nothing and so notifies nobody; the next change does.
  ASSERT_EQ(Tool({{"op", "engine"}, {"engine", 10040}, {"status", 2}}), NORVKAVO_OK);
  ASSERT_EQ(Tool({{"op", "engine"}, {"engine", 10040}, {"status", 4}}), NORVKAVO_OK);
  // Looks for the new status in the text, since a wait for just any setting would return the first
  // notification again.
  ASSERT_TRUE(monitor.recorder.WaitFor([](const Seen& s) {
    return s.kind == "setting" && s.text->find("\"status\":4") != std::string::npos;
  }));
  ASSERT_EQ(Publish("kavo.evt.oas.alert", "end"), NORVKAVO_OK);
  // The marker shows that what was sent to this caller before it has arrived, so a count of 0
  // settings means that none came and not that it was read too soon.
  ASSERT_TRUE(other.recorder.WaitFor([](const Seen& s) { return s.text == "end"; }));
  EXPECT_EQ(monitor.recorder.Count("setting"), 2u);
  EXPECT_EQ(other.recorder.Count("setting"), 0u);
}

TEST_F(KavoApiTest, TypedSettingsRoundTripAndCheckTheirType) {
  ASSERT_TRUE(engine.Start());
  Caller watcher;
  ASSERT_TRUE(watcher.WaitConnected());
  ASSERT_EQ(watcher.Subscribe(R"({"sub":["kavo.prop.t"]})"), NORVKAVO_OK);

  // The typed calls take no handle, so they work beside any context. The watcher is here only to
  // see which of them cause a notification.
  ASSERT_EQ(NORVKAVO_SetSettingInt("kavo.prop.t.int", -42), NORVKAVO_OK);
  int32_t number = 0;
  ASSERT_EQ(NORVKAVO_GetSettingInt("kavo.prop.t.int", &number), NORVKAVO_OK);
  EXPECT_EQ(number, -42);

  // The backslash, the accented letter and the euro sign have to survive the conversion from
  // UTF-16 to the engine's text and back.
  std::u16string wide = u"C:\\Prog\u00e9 \u20ac";
  ASSERT_EQ(NORVKAVO_SetSettingString("kavo.prop.t.text", wide.c_str()), NORVKAVO_OK);
  char16_t* gotText = nullptr;
  ASSERT_EQ(NORVKAVO_GetSettingString("kavo.prop.t.text", &gotText), NORVKAVO_OK);
  EXPECT_EQ(std::u16string(gotText), wide);
  // These buffers come from calls without a context, so they are freed with handle 0.
  NORVKAVO_FreeMemory(0, gotText);

  // The empty string in the middle must keep its place: a list that ended at the first empty item
  // would come back with one string.
  std::vector<std::u16string> items = {u"one", u"", u"thr\u00e9e"};
  auto* list =
      static_cast<NORVKAVO_MultiString*>(std::malloc(NORVKAVO_MULTISTRING_BYTES(items.size())));
  list->size = 16;
  list->count = static_cast<uint32_t>(items.size());
  // The bytes of the record itself: 12 and 4 for each string, so 12 + 4 * 3 = 24, which is also
  // expected of the list read back.
  list->recordSize = 12 + 4 * list->count;
  for (size_t i = 0; i < items.size(); ++i) list->strings[i] = items[i].c_str();
  ASSERT_EQ(NORVKAVO_SetSettingMultiString("kavo.prop.t.list", list), NORVKAVO_OK);
  // 12 would fit a list without strings, while count still says 3. The two must agree, so the
  // write is refused.
  list->recordSize = 12;
  EXPECT_EQ(NORVKAVO_SetSettingMultiString("kavo.prop.t.list", list), NORVKAVO_WRONG_PARAMS);
  std::free(list);
  NORVKAVO_MultiString* gotList = nullptr;
  ASSERT_EQ(NORVKAVO_GetSettingMultiString("kavo.prop.t.list", &gotList), NORVKAVO_OK);
  EXPECT_EQ(gotList->size, 16u);
  ASSERT_EQ(gotList->count, 3u);
  EXPECT_EQ(gotList->recordSize, 24u);
  for (size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(std::u16string(gotList->strings[i]), items[i]);
  NORVKAVO_FreeMemory(0, gotList);

  ASSERT_EQ(NORVKAVO_SetSettingArray("kavo.prop.t.pairs", R"([["a","b"],["c","d"]])"), NORVKAVO_OK);
  char* gotJson = nullptr;
  ASSERT_EQ(NORVKAVO_QuerySettingValue("kavo.prop.t.pairs", &gotJson), NORVKAVO_OK);
  EXPECT_STREQ(gotJson, R"([["a","b"],["c","d"]])");
  NORVKAVO_FreeMemory(0, gotJson);

  // Each row is a call and the status it must give. An existing key of another type gives wrong
  // parameters, as does a key with an empty part like "kavo..x"; a well-formed key with no value
  // gives no object. The refused writes must also cause no notification, which the exact count
  // further down would show.
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t status;
  } cases[] = {
      {"int read of a string",
       [] {
         int32_t v;
         return NORVKAVO_GetSettingInt("kavo.prop.t.text", &v);
       },
       NORVKAVO_WRONG_PARAMS},
      {"string read of an int",
       [] {
         char16_t* v;
         return NORVKAVO_GetSettingString("kavo.prop.t.int", &v);
       },
       NORVKAVO_WRONG_PARAMS},
      {"list read of an int",
       [] {
         NORVKAVO_MultiString* v;
         return NORVKAVO_GetSettingMultiString("kavo.prop.t.int", &v);
       },
       NORVKAVO_WRONG_PARAMS},
      {"string write over an int",
       [] { return NORVKAVO_SetSettingString("kavo.prop.t.int", u"x"); }, NORVKAVO_WRONG_PARAMS},
      {"int write over a string", [] { return NORVKAVO_SetSettingInt("kavo.prop.t.text", 1); },
       NORVKAVO_WRONG_PARAMS},
      {"array that is not one",
       [] { return NORVKAVO_SetSettingArray("kavo.prop.t.pairs", R"({"a":1})"); },
       NORVKAVO_WRONG_PARAMS},
      {"array that is not JSON",
       [] { return NORVKAVO_SetSettingArray("kavo.prop.t.pairs", "[1,"); }, NORVKAVO_WRONG_PARAMS},
      {"missing int",
       [] {
         int32_t v;
         return NORVKAVO_GetSettingInt("kavo.prop.t.none", &v);
       },
       NORVKAVO_NO_OBJECT},
      {"missing string",
       [] {
         char16_t* v;
         return NORVKAVO_GetSettingString("kavo.prop.t.none", &v);
       },
       NORVKAVO_NO_OBJECT},
      {"missing value",
       [] {
         char* v;
         return NORVKAVO_QuerySettingValue("kavo.prop.t.none", &v);
       },
       NORVKAVO_NO_OBJECT},
      {"bad key",
       [] {
         int32_t v;
         return NORVKAVO_GetSettingInt("kavo..x", &v);
       },
       NORVKAVO_WRONG_PARAMS},
      {"null key",
       [] {
         int32_t v;
         return NORVKAVO_GetSettingInt(nullptr, &v);
       },
       NORVKAVO_WRONG_PARAMS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.status) << c.what;

  // Four changes were notified; writing the same values again notifies none.
  ASSERT_TRUE(watcher.recorder.WaitCount("setting", 4));
  ASSERT_EQ(NORVKAVO_SetSettingInt("kavo.prop.t.int", -42), NORVKAVO_OK);
  ASSERT_EQ(NORVKAVO_SetSettingString("kavo.prop.t.text", wide.c_str()), NORVKAVO_OK);
  // The same array as before with other spacing. It counts as unchanged, so the comparison does
  // not depend on how the caller wrote the JSON.
  ASSERT_EQ(NORVKAVO_SetSettingArray("kavo.prop.t.pairs", R"([ ["a","b"], ["c","d"] ])"),
            NORVKAVO_OK);
  // A real change goes last, so that its arrival shows the earlier notifications to be in and an
  // exact count can be taken.
  ASSERT_EQ(NORVKAVO_SetSettingInt("kavo.prop.t.int", 7), NORVKAVO_OK);
  auto last = watcher.recorder.WaitFor([](const Seen& s) {
    // No earlier notification has a 7 in its text, so this finds the last change only.
    return s.kind == "setting" && s.text && s.text->find("7") != std::string::npos;
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(*last->text, R"({"kavo":{"prop":{"t":{"int":7}}}})");
  // Four first writes and the change to 7 make 5. A repeated or refused write that notified would
  // raise the count.
  EXPECT_EQ(watcher.recorder.Count("setting"), 5u);

  // What the engine acknowledged survives its kill.
  engine.Kill();
  ASSERT_TRUE(engine.Start());
  ASSERT_EQ(NORVKAVO_GetSettingInt("kavo.prop.t.int", &number), NORVKAVO_OK);
  EXPECT_EQ(number, 7);
}

TEST_F(KavoApiTest, QueriesGiveArraysAsThemselvesAndOtherValuesAsOneMemberObjects) {
  ASSERT_TRUE(engine.Start());
  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  std::string result;
  // Both query controls go through the same checks, since they have to answer alike for an array,
  // a single value and a missing key.
  for (uint32_t control : {NORVKAVO_CMD_QUERY, NORVKAVO_CMD_QUERY_EX}) {
    ASSERT_EQ(caller.Query("kavo.stat.engine", &result, control), NORVKAVO_OK);
    json engines = json::parse(result);
    ASSERT_TRUE(engines.is_array());
    EXPECT_EQ(engines[0]["status"], 2);
    EXPECT_EQ(engines[0]["tags"][0], "av");
    ASSERT_EQ(caller.Query("kavo.stat.counters.oas.infected", &result, control), NORVKAVO_OK);
    // A counter is no array, so it comes wrapped in an object whose one member is the full dotted
    // key, not nested objects as in a setting notification.
    EXPECT_EQ(result, R"({"kavo.stat.counters.oas.infected":0})");
    EXPECT_EQ(caller.Query("kavo.prop.none", &result, control), NORVKAVO_NO_OBJECT);
  }
  // Raised to 5 first, so that the 0 read at the end comes from the reset and not from a fresh
  // engine.
  ASSERT_EQ(Tool({{"op", "setting"}, {"key", "kavo.stat.counters.ods.deleted"}, {"value", 5}}),
            NORVKAVO_OK);
  std::string set =
      R"({"rl":"kavo.prop.local.apps_exclusions","rv":[{"id":0,"category":"c","family":"f"}]})";
  NORVKAVO_TextCommand record{8, set.c_str()};
  ASSERT_EQ(NORVKAVO_ExecuteCommand(caller.handle, NORVKAVO_CMD_SET_SETTING, &record, 8),
            NORVKAVO_OK);
  ASSERT_EQ(caller.Query("kavo.prop.local.apps_exclusions", &result), NORVKAVO_OK);
  EXPECT_EQ(json::parse(result)[0]["family"], "f");
  // This control has no record: a null pointer goes with the size 0.
  ASSERT_EQ(NORVKAVO_ExecuteCommand(caller.handle, NORVKAVO_CMD_RESET_STATISTICS, nullptr, 0),
            NORVKAVO_OK);
  ASSERT_EQ(caller.Query("kavo.stat.counters.ods.deleted", &result), NORVKAVO_OK);
  EXPECT_EQ(result, R"({"kavo.stat.counters.ods.deleted":0})");
}

TEST_F(KavoApiTest, CancelIsATaskOfItsOwn) {
  ASSERT_TRUE(engine.Start());
  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  ASSERT_EQ(caller.Session("s"), NORVKAVO_OK);
  // The scan must stay open, or it could complete before the cancel reaches it.
  ASSERT_EQ(Fault({{"method", "scan"}, {"hold", true}}), NORVKAVO_OK);
  ASSERT_EQ(caller.Launch("s", "scan", Tag(1)), NORVKAVO_OK);
  auto accepted = caller.recorder.WaitFor(
      [](const Seen& s) { return s.kind == "accepted" && s.userData == Tag(1); });
  ASSERT_TRUE(accepted);
  // The launch itself does not return the task id here, so the cancel has to come after the
  // accepted callback that brings it.
  ASSERT_EQ(caller.Cancel("s", accepted->taskId, Tag(2)), NORVKAVO_OK);
  auto cancelled = caller.Completion(Tag(1));
  ASSERT_TRUE(cancelled);
  // Status 2 marks the cancelled scan, in the number and in the text alike. The cancel task has
  // its own completion with 0, and one that finds nothing to cancel ends with 1.
  EXPECT_EQ(cancelled->number, 2u);
  EXPECT_EQ(json::parse(*cancelled->text)["status"], 2);
  auto cancel = caller.Completion(Tag(2));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->number, 0u);
  EXPECT_NE(cancel->taskId, accepted->taskId);
  EXPECT_TRUE(caller.recorder.WaitFor(
      [](const Seen& s) { return s.kind == "accepted" && s.userData == Tag(2); }));
  // A cancel naming no task (0, or one that has ended) cancels nothing.
  for (auto [id, tag] : {std::pair{0u, Tag(3)}, std::pair{accepted->taskId, Tag(4)}}) {
    // The call succeeds even when there is nothing to cancel; that shows only in the completion of
    // the cancel task.
    ASSERT_EQ(caller.Cancel("s", id, tag), NORVKAVO_OK);
    auto nothing = caller.Completion(tag);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->number, 1u);
  }
}

// A fault that names parameters applies only to launches whose parameters hold those values, and
// stays for the launch that does; one without a method is refused.
TEST_F(KavoApiTest, AFaultWithParametersWaitsForTheLaunchThatHoldsThem) {
  ASSERT_TRUE(engine.Start());
  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  ASSERT_EQ(caller.Session("s"), NORVKAVO_OK);
  ASSERT_EQ(Fault({{"params", {{"action", "delete"}}}, {"status", NORVKAVO_OPERATION_FAILED}}),
            NORVKAVO_WRONG_PARAMS);
  ASSERT_EQ(Fault({{"method", "quartool"},
                   {"params", {{"action", "delete"}, {"qrid", 7}}},
                   {"status", NORVKAVO_OPERATION_FAILED},
                   {"times", 1}}),
            NORVKAVO_OK);
  // The order of the rows matters. The fault serves once, so the three launches that do not hold
  // its values come first and must leave it in place; the fourth uses it up, and the same launch
  // again then succeeds.
  const struct {
    json par;
    uint32_t status;
  } cases[] = {
      {nullptr, NORVKAVO_OK},
      {{{"action", "list"}}, NORVKAVO_OK},
      {{{"action", "delete"}, {"qrid", 8}}, NORVKAVO_OK},
      {{{"action", "delete"}, {"qrid", 7}}, NORVKAVO_OPERATION_FAILED},
      {{{"action", "delete"}, {"qrid", 7}}, NORVKAVO_OK},  // used up
  };
  // Raised with each launch, so the five tasks have the user data 1 to 5.
  int tag = 1;
  for (const auto& c : cases)
    EXPECT_EQ(caller.Launch("s", "quartool", Tag(tag++), NORVKAVO_CMD_LAUNCH_TASK, c.par), c.status)
        << c.par.dump();
}

TEST_F(KavoApiTest, RefusedCallsAnswerTheirCodeAndGiveNoCallback) {
  ASSERT_TRUE(engine.Start());
  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  ASSERT_EQ(caller.Session("s"), NORVKAVO_OK);
  ASSERT_EQ(Fault({{"method", "fixinf"}, {"status", NORVKAVO_OPERATION_FAILED}, {"times", 1}}),
            NORVKAVO_OK);
  // The filling alone is one character over the limit, so the whole command is too long whatever
  // surrounds it, although it is well-formed JSON.
  std::string big(kavo::wire::kMaxText + 1, 'x');
  std::string bigCommand = R"({"sess":"s","methd":"scan","par":")" + big + "\"}";
  NORVKAVO_TaskCommand bigRecord{20, bigCommand.c_str(), 0, 0, Tag(6)};
  // The record's first field says 16 where 20 is expected. It serves two rows: passed with 16,
  // record and argument agree on a wrong size; passed with 20, the argument is right but
  // contradicts the record.
  NORVKAVO_TaskCommand shortRecord{16, R"({"sess":"s","methd":"scan"})", 0, 0, Tag(7)};
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t status;
  } cases[] = {
      {"launch refused by a fault", [&] { return caller.Launch("s", "fixinf", Tag(1)); },
       NORVKAVO_OPERATION_FAILED},
      {"unserved method", [&] { return caller.Launch("s", "nosuchmethod", Tag(2)); },
       NORVKAVO_NOT_IMPLEMENTED},
      {"no such session", [&] { return caller.Launch("none", "scan", Tag(3)); },
       NORVKAVO_SESSION_NOT_FOUND},
      {"text too long", [&] { return NORVKAVO_ExecuteCommand(caller.handle, 0, &bigRecord, 20); },
       NORVKAVO_WRONG_PARAMS},
      {"record of the wrong size",
       [&] { return NORVKAVO_ExecuteCommand(caller.handle, 0, &shortRecord, 16); },
       NORVKAVO_WRONG_PARAMS},
      {"size argument not the record's",
       [&] { return NORVKAVO_ExecuteCommand(caller.handle, 0, &shortRecord, 20); },
       NORVKAVO_WRONG_PARAMS},
      {"wrong handle",
       [&] { return NORVKAVO_ExecuteCommand(caller.handle + 1000, 10, nullptr, 0); },
       NORVKAVO_WRONG_PARAMS},
      {"unknown control id", [&] { return NORVKAVO_ExecuteCommand(caller.handle, 77, nullptr, 0); },
       NORVKAVO_NOT_IMPLEMENTED},
      {"subscription that is not JSON", [&] { return caller.Subscribe("{\"sub\":"); },
       NORVKAVO_WRONG_PARAMS},
      {"second session of one name", [&] { return caller.Session("s"); }, NORVKAVO_WRONG_PARAMS},
      {"dispose of no session",
       [&] { return NORVKAVO_DisposeScanningSession(caller.handle, "none"); },
       NORVKAVO_SESSION_NOT_FOUND},
      {"free with a wrong handle",
       [&] { return NORVKAVO_FreeMemory(caller.handle + 1000, nullptr); }, NORVKAVO_WRONG_PARAMS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.status) << c.what;
  // Each of the two differs from the accepted pair, size 24 and version 2, in one field only, so
  // the refusal can be put down to that field.
  NORVKAVO_PlatformParameters badSize{20, 2, "ASYNC=1", nullptr, nullptr, nullptr};
  NORVKAVO_PlatformParameters badVersion{24, 1, "ASYNC=1", nullptr, nullptr, nullptr};
  NORVKAVO_HANDLE handle = 0;
  EXPECT_EQ(NORVKAVO_InitializeScanningPlatformContext(&badSize, &handle), NORVKAVO_WRONG_PARAMS);
  EXPECT_EQ(NORVKAVO_InitializeScanningPlatformContext(&badVersion, &handle),
            NORVKAVO_WRONG_PARAMS);
  // A refused initialisation gives out no handle, so there is nothing to close.
  EXPECT_EQ(handle, 0u);

  // A task launched after them is the first to be called back.
  ASSERT_EQ(Fault({{"method", "fixinf"}, {"complete", {{"status", 0}}}}), NORVKAVO_OK);
  ASSERT_EQ(caller.Launch("s", "fixinf", Tag(10)), NORVKAVO_OK);
  ASSERT_TRUE(caller.Completion(Tag(10)));
  // Exactly the accepted and the completed of Tag(10). A callback for one of the refused launches
  // would make it more than 2.
  EXPECT_EQ(caller.recorder.Count(
                [](const Seen& s) { return s.kind == "accepted" || s.kind == "completed"; }),
            2u);
  // The command log has a line per call with its answer.
  bool refused = false;
  // Looks for the launch refused by the fault, control id 0 with the scripted status. A line
  // without "ctl" reads as -1 and cannot match.
  for (const json& line : engine.Log())
    refused = refused || (line.value("ctl", -1) == 0 && line["r"] == NORVKAVO_OPERATION_FAILED);
  EXPECT_TRUE(refused);
}

TEST_F(KavoApiTest, TextOfTheLongestSizeIsServedHoweverMuchItsFrameGrows) {
  ASSERT_TRUE(engine.Start());
  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  ASSERT_EQ(caller.Session("s"), NORVKAVO_OK);
  ASSERT_EQ(Fault({{"method", "scan"}, {"complete", {{"status", 0}}}}), NORVKAVO_OK);
  // Quotes and control characters: escaped again in the frame, several times their size.
  std::string head = R"({"sess":"s","methd":"scan","par":")";
  std::string text = head;
  while (text.size() + 8 < kavo::wire::kMaxText) text += R"(\"\u0001)";
  // The head has 34 characters and each piece adds 8, so the loop stops at 1,048,570. The closing
  // quote and brace make 1,048,572, which is 4 below kMaxText; the check that follows guards this
  // sum if the head changes.
  text += "\"}";
  ASSERT_LE(text.size(), kavo::wire::kMaxText);
  NORVKAVO_TaskCommand record{20, text.c_str(), 0, 0, Tag(1)};
  ASSERT_EQ(NORVKAVO_ExecuteCommand(caller.handle, NORVKAVO_CMD_LAUNCH_TASK, &record, 20),
            NORVKAVO_OK);
  EXPECT_TRUE(caller.Completion(Tag(1)));
}

TEST_F(KavoApiTest, SessionsAndTopicsOfAContextAreBounded) {
  ASSERT_TRUE(engine.Start());
  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  // 64 sessions fill a context and the next one is refused; for topics the limit tested below is
  // 256. Going over either is a failed operation, not a wrong parameter.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(caller.Session("s" + std::to_string(i)), NORVKAVO_OK) << i;
  EXPECT_EQ(caller.Session("one-more"), NORVKAVO_OPERATION_FAILED);
  json topics = json::array();
  for (int i = 0; i < 256; ++i) topics.push_back("kavo.t" + std::to_string(i));
  ASSERT_EQ(caller.Subscribe(json({{"sub", topics}}).dump()), NORVKAVO_OK);
  EXPECT_EQ(caller.Subscribe(R"({"sub":["kavo.t0","kavo.t1"]})"), NORVKAVO_OK);  // already named
  EXPECT_EQ(caller.Subscribe(R"({"sub":["kavo.more"]})"), NORVKAVO_OPERATION_FAILED);
  // A disposed session makes room for another.
  ASSERT_EQ(NORVKAVO_DisposeScanningSession(caller.handle, "s0"), NORVKAVO_OK);
  EXPECT_EQ(caller.Session("one-more"), NORVKAVO_OK);
}

TEST_F(KavoApiTest, WithoutCallbacksNothingIsCalledBack) {
  ASSERT_TRUE(engine.Start());
  // The constructor registers the same callbacks as for any other Caller, so the option alone must
  // keep this context silent.
  Caller quiet("ASYNC=0");
  ASSERT_EQ(quiet.status, NORVKAVO_OK);
  std::string result;
  // There is no "connected" callback to wait for in this mode, so the query is repeated until the
  // engine serves it.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return quiet.Query("kavo.stat.engine", &result) == NORVKAVO_OK; }));
  ASSERT_EQ(quiet.Session("s"), NORVKAVO_OK);
  ASSERT_EQ(quiet.Subscribe(R"({"sub":["kavo"]})"), NORVKAVO_OK);
  ASSERT_EQ(Fault({{"method", "scan"}, {"complete", {{"status", 0}}}}), NORVKAVO_OK);
  ASSERT_EQ(quiet.Launch("s", "scan", Tag(1)), NORVKAVO_OK);
  ASSERT_EQ(Publish("kavo.evt.oas.alert", "{}"), NORVKAVO_OK);
  // A second caller with callbacks sees the same task ends and events.
  Caller loud;
  ASSERT_TRUE(loud.WaitConnected());
  ASSERT_EQ(loud.Subscribe(R"({"sub":["kavo"]})"), NORVKAVO_OK);
  ASSERT_EQ(Publish("kavo.evt.oas.alert", "end"), NORVKAVO_OK);
  ASSERT_TRUE(loud.recorder.WaitFor([](const Seen& s) { return s.text == "end"; }));
  // Together with the marker seen by the other caller, an empty task list shows that the events
  // and the task's end are past, so the empty record below is not just looked at too early.
  ASSERT_TRUE(engine.WaitForState([](const json& state) { return state["tasks"].empty(); }));
  EXPECT_TRUE(quiet.recorder.All().empty());
}

TEST_F(KavoApiTest, DroppedConnectionsComeBackAfterTheScriptedTime) {
  ASSERT_TRUE(engine.Start());
  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  ASSERT_EQ(caller.Session("s"), NORVKAVO_OK);
  // Applies to one call with control id 5, which the query below makes. Its connection is dropped,
  // and the caller gets a connection error in place of the result.
  ASSERT_EQ(Fault({{"call", "ExecuteCommand"}, {"ctl", 5}, {"drop", 300}, {"times", 1}}),
            NORVKAVO_OK);
  std::string result;
  EXPECT_EQ(caller.Query("kavo.stat.engine", &result), NORVKAVO_CONNECTION_ERROR);
  ASSERT_TRUE(caller.recorder.WaitFor([](const Seen& s) { return s.kind == "disconnected"; }));
  ASSERT_TRUE(caller.WaitConnected(2));
  EXPECT_EQ(caller.Query("kavo.stat.engine", &result), NORVKAVO_OK);
  // The session came back with the context.
  ASSERT_EQ(Fault({{"method", "scan"}, {"complete", {{"status", 0}}}}), NORVKAVO_OK);
  ASSERT_EQ(caller.Launch("s", "scan", Tag(1)), NORVKAVO_OK);
  EXPECT_TRUE(caller.Completion(Tag(1)));
}

TEST_F(KavoApiTest, SlowCallerLosesOnlyItsOwnEvents) {
  ASSERT_TRUE(engine.Start());
  Caller slow;
  Caller fast;
  ASSERT_TRUE(slow.WaitConnected());
  ASSERT_TRUE(fast.WaitConnected());
  ASSERT_EQ(slow.Subscribe(R"({"sub":["kavo.evt"]})"), NORVKAVO_OK);
  ASSERT_EQ(fast.Subscribe(R"({"sub":["kavo.evt"]})"), NORVKAVO_OK);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> blocked{false};
  // Holds the callback at the first event until release is set; afterwards the wait returns at
  // once and later events pass through. The hook is in place before anything is published, so the
  // first alert is certain to meet it.
  slow.recorder.hook = [&](const Seen&) {
    blocked = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  // The slow caller's callback is held at a first event before the rest come: the library may
  // hand its callback thread a whole batch at once, so held any later it could have taken more
  // than the bursts leave over the bound of its queue.
  ASSERT_EQ(Tool({{"op", "publish"}, {"topic", "kavo.evt.oas.alert"}, {"text", "{}"}}),
            NORVKAVO_OK);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return blocked.load(); }, 60000));
  // In bursts far below what a caller keeps queued, each taken by the fast caller before the next,
  // so that only the blocked caller falls behind. Its library reads on while its callback is held
  // and keeps at most 4,096 events; once the engine has written every event to it, what it has
  // not read yet fits in its socket's buffer, far fewer than the events over that bound.
  constexpr int kEvents = 16001;
  // (16,001 - 1) / 50 gives 320 bursts, and 320 * 50 with the one event that blocked the slow
  // caller makes 16,001 again.
  for (int i = 0; i < (kEvents - 1) / 50; ++i) {
    ASSERT_EQ(
        Tool({{"op", "publish"}, {"topic", "kavo.evt.oas.alert"}, {"text", "{}"}, {"count", 50}}),
        NORVKAVO_OK);
    // The 1 is the event sent ahead of the bursts: after the first burst, with i at 0, the fast
    // caller must have 51 alerts.
    ASSERT_TRUE(fast.recorder.WaitCount("alert", 1 + 50 * static_cast<size_t>(i + 1), 60000));
  }
  ASSERT_TRUE(engine.WaitForState(
      [](const json& state) {
        // A connection that shows no "unsent" counts as having nothing left to write.
        for (const json& c : state["connections"])
          if (c.value("unsent", size_t{0}) != 0) return false;
        return true;
      },
      60000));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // A completion is never dropped and comes after the events queued before it.
  ASSERT_EQ(slow.Session("s"), NORVKAVO_OK);
  ASSERT_EQ(Fault({{"method", "scan"}, {"complete", {{"status", 0}}}}), NORVKAVO_OK);
  ASSERT_EQ(slow.Launch("s", "scan", Tag(1)), NORVKAVO_OK);
  // Serves as the end marker of the slow caller: it comes behind the events still queued, so the
  // count of alerts taken after it is final.
  ASSERT_TRUE(slow.recorder.WaitFor([](const Seen& s) { return s.kind == "completed"; }, 60000));
  auto numbered = [](const Seen& s) { return s.kind == "alert"; };
  size_t slowCount = slow.recorder.Count(numbered);
  // Fewer than were published shows that events were dropped for this caller. More than 1 shows
  // that delivery went on after the blocked callback returned. The fast caller must still have the
  // full number.
  EXPECT_LT(slowCount, static_cast<size_t>(kEvents));
  EXPECT_GT(slowCount, 1u);
  EXPECT_EQ(fast.recorder.Count(numbered), static_cast<size_t>(kEvents));
}

// Connects without the library, so a test can write bytes the library would not send. Gives -1
// when the connection fails; otherwise the test closes the descriptor.
int RawConnect() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = kavo::wire::SocketPath().string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next frame's body, or empty when the connection ended.
std::optional<json> ReadFrame(int fd, kavo::wire::FrameDecoder& decoder) {
  std::string body;
  char buffer[4096];
  while (decoder.Next(&body) != kavo::wire::FrameDecoder::Result::kFrame) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    decoder.Feed(buffer, static_cast<size_t>(got));
  }
  return json::parse(body);
}

TEST_F(KavoApiTest, MalformedFramesGetAnErrorAndTheRestIsStillServed) {
  ASSERT_TRUE(engine.Start());
  int fd = RawConnect();
  ASSERT_GE(fd, 0);
  kavo::wire::FrameDecoder decoder;
  std::string query =
      json({{"id", 5}, {"op", "cmd"}, {"ctl", 5}, {"text", R"({"rl":"kavo.stat.oas.en"})"}}).dump();
  // Goes out in one write, so the engine has to find the frame borders itself. After the
  // introduction come text that is no JSON, an array in place of an object, 200 open brackets, a
  // proper request with a broken text inside, and last a good query.
  std::string frames =
      kavo::wire::Encode(json({{"op", "hello"}, {"kind", "context"}}).dump()) +
      kavo::wire::Encode("not json") + kavo::wire::Encode("[1,2]") +
      kavo::wire::Encode(std::string(200, '[')) +
      kavo::wire::Encode(json({{"id", 4}, {"op", "cmd"}, {"ctl", 5}, {"text", "{]"}}).dump()) +
      kavo::wire::Encode(query);
  ASSERT_TRUE(kavo::wire::WriteAll(fd, frames));
  auto hello = ReadFrame(fd, decoder);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["r"], NORVKAVO_OK);
  // One error for each of the three bodies that are no request. The next one does have an id
  // although its text is broken, so its error can name the call it belongs to.
  for (int i = 0; i < 3; ++i) {
    auto error = ReadFrame(fd, decoder);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["r"], NORVKAVO_WRONG_PARAMS) << error->dump();
  }
  auto badText = ReadFrame(fd, decoder);
  ASSERT_TRUE(badText);
  EXPECT_EQ((*badText)["id"], 4);
  EXPECT_EQ((*badText)["r"], NORVKAVO_WRONG_PARAMS);
  auto answer = ReadFrame(fd, decoder);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 5);
  EXPECT_EQ((*answer)["result"], R"({"kavo.stat.oas.en":1})");

  // A length past the bound ends that connection only.
  int other = RawConnect();
  ASSERT_GE(other, 0);
  // Read lowest byte first this is 0x7fffffff, or 2,147,483,647, against a limit of 7,340,032. No
  // body follows, so the length alone must bring the refusal.
  const char tooLong[4] = {'\xff', '\xff', '\xff', '\x7f'};
  ASSERT_TRUE(kavo::wire::WriteAll(other, std::string_view(tooLong, 4)));
  kavo::wire::FrameDecoder otherDecoder;
  auto refused = ReadFrame(other, otherDecoder);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["r"], NORVKAVO_WRONG_PARAMS);
  // After a refused length nobody can tell where the next frame begins, so the engine sends one
  // error and closes the connection.
  EXPECT_FALSE(ReadFrame(other, otherDecoder));
  ::close(other);
  ASSERT_TRUE(kavo::wire::WriteAll(fd, kavo::wire::Encode(query)));
  EXPECT_TRUE(ReadFrame(fd, decoder));
  ::close(fd);
}

// A caller of another account: what only administrators may do is refused.
TOLM_TEST_CHILD(KavoNonAdministrator) {
  // The parent sees only the exit code of this process, so each failed check returns a number of
  // its own, from 10 to 16, and 0 means that all of them held.
  Caller caller("ASYNC=0");
  std::string result;
  if (!win32::testing::WaitFor(
          [&] { return caller.Query("kavo.stat.engine", &result) == NORVKAVO_OK; }))
    return 10;
  if (NORVKAVO_ExecuteCommand(caller.handle, NORVKAVO_CMD_RESET_STATISTICS, nullptr, 0) !=
      NORVKAVO_ACCESS_DENIED)
    return 11;
  std::string set = R"({"rl":"kavo.prop.x","rv":1})";
  NORVKAVO_TextCommand record{8, set.c_str()};
  if (NORVKAVO_ExecuteCommand(caller.handle, NORVKAVO_CMD_SET_SETTING, &record, 8) !=
      NORVKAVO_ACCESS_DENIED)
    return 12;
  if (NORVKAVO_SetSettingInt("kavo.prop.x", 1) != NORVKAVO_ACCESS_DENIED) return 13;
  if (NORVKAVO_SetSettingString("kavo.stat.oas.en", u"x") != NORVKAVO_ACCESS_DENIED) return 14;
  int32_t value = 0;
  // Reading stays open to this account, and the value 1 also shows that the write refused just
  // before has changed nothing.
  if (NORVKAVO_GetSettingInt("kavo.stat.oas.en", &value) != NORVKAVO_OK || value != 1) return 15;
  if (caller.Session("mine") != NORVKAVO_OK) return 16;
  return 0;
}

TEST_F(KavoApiTest, NonAdministratorCannotWriteSettingsResetCountersOrUseTheTool) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another account";
  ASSERT_TRUE(engine.Start());
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  win32::testing::ChildOptions options;
  // The same options serve the child and the run of the tool after it, so both act under the other
  // account.
  options.uid = nobody->pw_uid;
  options.gid = nobody->pw_gid;
  pid_t child = win32::testing::SpawnChild("KavoNonAdministrator", {}, options);
  EXPECT_EQ(win32::testing::WaitChild(child, 60000), 0);
  win32::testing::ProgramRun run =
      win32::testing::RunProgram(EngineProcess::ToolPath(), {"state"}, options);
  // The tool as a whole is refused to this account: even "state", which changes nothing, ends with
  // an error.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Access denied"), std::string::npos) << run.err;
  int32_t value = -1;
  ASSERT_EQ(NORVKAVO_GetSettingInt("kavo.stat.counters.oas.infected", &value), NORVKAVO_OK);
  EXPECT_EQ(value, 0);
}

TEST_F(KavoApiTest, ToolShowsStateAndLogAndScriptsFaults) {
  ASSERT_TRUE(engine.Start());
  auto run = [](std::vector<std::string> args) {
    return win32::testing::RunProgram(EngineProcess::ToolPath(), args);
  };
  auto help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: kavo"), std::string::npos);
  // An unknown command ends with 2. A known command with an argument it cannot use, as in the two
  // lines after this, ends with 1.
  EXPECT_EQ(run({"bogus"}).exitCode, 2);
  EXPECT_EQ(run({"fault", "--status", "x"}).exitCode, 1);
  EXPECT_EQ(run({"set", "kavo.prop.a", "{"}).exitCode, 1);

  Caller caller;
  ASSERT_TRUE(caller.WaitConnected());
  ASSERT_EQ(caller.Session("s"), NORVKAVO_OK);
  ASSERT_EQ(caller.Subscribe(R"({"sub":["kavo.evt","kavo.prop.a"]})"), NORVKAVO_OK);
  // Each --event gives a type, a colon and the text, and may be repeated. The rest scripts the end
  // of one launch, which the callbacks below have to show unchanged.
  auto fault = run({"fault", "--method", "scan", "--event", "0:{\"iname\":\"EICAR\"}", "--event",
                    "1:{\"stats\":{\"perc\":100}}", "--complete", "{\"status\":1,\"err1\":5}",
                    "--times", "1"});
  ASSERT_EQ(fault.exitCode, 0) << fault.err;
  ASSERT_EQ(caller.Launch("s", "scan", Tag(1)), NORVKAVO_OK);
  auto done = caller.Completion(Tag(1));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->number, 1u);
  EXPECT_EQ(json::parse(*done->text)["err1"], 5);
  // Events come ahead of their task's completion, which has been awaited, so both must be in the
  // record by now.
  EXPECT_EQ(caller.recorder.Count("event"), 2u);
  // The fault was used up: the engine's own scan serves the next launch (with nothing to scan).
  ASSERT_EQ(caller.Launch("s", "scan", Tag(2)), NORVKAVO_OK);
  auto served = caller.Completion(Tag(2));
  ASSERT_TRUE(served);
  EXPECT_EQ(json::parse(*served->text)["stats"]["tot_c"], 0);

  // These two reach the subscriber by different callbacks: a published text arrives as an alert as
  // it stands, and a changed setting as a setting notification nested by the parts of its key.
  ASSERT_EQ(run({"publish", "kavo.evt.x", "hello"}).exitCode, 0);
  ASSERT_EQ(run({"set", "kavo.prop.a", "[1,2]"}).exitCode, 0);
  ASSERT_TRUE(caller.recorder.WaitFor(
      [](const Seen& s) { return s.kind == "alert" && s.text == "hello"; }));
  ASSERT_TRUE(caller.recorder.WaitFor([](const Seen& s) {
    return s.kind == "setting" && s.text == R"({"kavo":{"prop":{"a":[1,2]}}})";
  }));

  auto state = run({"state"});
  ASSERT_EQ(state.exitCode, 0);
  json shown = json::parse(state.out);
  bool found = false;
  for (const json& c : shown["connections"])
    found = found || (c["kind"] == "context" && c["sessions"] == json::array({"s"}));
  EXPECT_TRUE(found) << state.out;
  auto log = run({"log", "3"});
  ASSERT_EQ(log.exitCode, 0);
  size_t lines = 0;
  // Counts the line ends, so each of the 3 entries asked for must have its own, the last one too.
  for (size_t at = 0; (at = log.out.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(json::parse(log.out.substr(0, log.out.find('\n')))["call"].is_string(), true);
  engine.Kill();
  // Without an engine the tool has to report the state itself, by exit code 1 and a message.
  auto down = run({"state"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_NE(down.err.find("does not run"), std::string::npos);
}

}  // namespace
