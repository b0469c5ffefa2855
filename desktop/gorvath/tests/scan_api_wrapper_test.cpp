// The engine wrapper and its quarantine tasks against the real engine service of the test's
// machine root: items made with the kavo tool, results shaped with its scripted faults, the
// commands and sessions read back from its command log.
#include "scan_api_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "engine_process.h"
#include "gorvath_fixture.h"
#include "imports.h"
#include "json.h"
#include "kavo_api/kavoapi_imports.h"
#include "quarantine_tasks.h"
#include "win32/time.h"
#include "win32/utf.h"

namespace {

using gorvath::QuarantineDeleteTask;
using gorvath::QuarantineItem;
using gorvath::QuarantineListTask;
using gorvath::QuarantineRestoreDeleteTaskBase;
using gorvath::ScanApiTask;
using gorvath::ScanApiWrapper;
using nlohmann::json;
using nlohmann::ordered_json;

// This is 2023-11-14 22:13:20 UTC as seconds since 1970. AddItem hands it to the tool with --time,
// and the listing test expects exactly this number back in the item, whatever text form the time
// takes between the two.
constexpr int64_t kQuarantineTime = 1700000000;

// What a completed task showed its handler; the task itself is gone afterwards.
struct Completion {
  bool success = false;
  std::vector<QuarantineItem> items;
  // Both stay 0 for a list task, which is no QuarantineRestoreDeleteTaskBase, so they tell
  // something only about a restore or a delete.
  int status = 0;
  int error = 0;
  std::string session;
  uint32_t taskId = 0;
};

// Turns completions that arrive on another thread into values a test can wait for. OnTaskCompleted
// appends a copy and wakes the waiters; Wait and count read the same vector under the same mutex.
// Nothing is removed, so an index names the same completion for the handler's whole life.
class RecordingTaskHandler : public gorvath::ScanApiTaskEventHandler {
 public:
  void OnTaskCompleted(ScanApiTask* task) override {
    Completion completion;
    completion.success = task->IsSuccess();
    completion.session = task->sessionName();
    completion.taskId = task->taskId();
    // The kind of task decides what is copied: a list has items, a restore or delete has a status
    // and an error. A task that is neither would leave only the three common values.
    if (auto* list = dynamic_cast<QuarantineListTask*>(task)) completion.items = list->items();
    if (auto* other = dynamic_cast<QuarantineRestoreDeleteTaskBase*>(task)) {
      completion.status = other->status();
      completion.error = other->error();
    }
    // The copy is made before the lock is taken. The append happens under it, so a waiter cannot
    // test the size, miss this completion and then sleep through the notification.
    std::lock_guard lock(mutex_);
    completions_.push_back(std::move(completion));
    changed_.notify_all();
  }
  // The n-th completion (from 0), once it has come.
  Completion Wait(size_t n) {
    // The index counts from the handler's creation, not from this call, so a completion that came
    // earlier is returned at once. After 30 seconds without one the test is marked failed and an
    // empty Completion is returned, which keeps the index inside the vector; its success is false.
    std::unique_lock lock(mutex_);
    bool arrived =
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return completions_.size() > n; });
    EXPECT_TRUE(arrived) << "completion " << n;
    return arrived ? completions_[n] : Completion{};
  }
  // Read before a task is started, the count is the index that task's completion will get,
  // provided no other task is still running.
  size_t count() {
    std::lock_guard lock(mutex_);
    return completions_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Completion> completions_;
};

// The fixture gives each test a running engine service, a connected wrapper and one handler. Tests
// change the engine's behaviour through Kavo and ScriptCompletion, start tasks on wrapper_, wait
// on handler_ and then compare the log of the engine or of the wrapper.
class ScanApiWrapperTest : public gorvath::testing::GorvathTest {
 protected:
  void SetUp() override {
    GorvathTest::SetUp();
    // The order matters: the library must be mapped and the service running before Initialize
    // makes the context that connects to them.
    ASSERT_TRUE(kavo_test::EngineProcess::MapLibrary());
    ASSERT_TRUE(engine_.Start());
    files_ = root() / "drive_c" / "Users" / "user";
    std::filesystem::create_directories(files_);
    wrapper_ = std::make_unique<ScanApiWrapper>();
    ASSERT_TRUE(wrapper_->Initialize());
    // The context connects on the platform library's own thread.
    ASSERT_TRUE(win32::testing::WaitFor([&] { return Logged(": OnConnectCallback, context="); }));
  }
  void TearDown() override {
    // The wrapper goes while the service still runs and while handler_ still exists. Left to the
    // destructor it would outlive the handler, since members are destroyed in reverse order and
    // handler_ is declared after wrapper_.
    wrapper_.reset();
    engine_.Kill();
    GorvathTest::TearDown();
  }

  // The tool is a process of its own, so what it asks of the engine carries another pid and stays
  // out of Calls.
  win32::testing::ProgramRun Kavo(const std::vector<std::string>& arguments) {
    return win32::testing::RunProgram(kavo_test::EngineProcess::ToolPath(), arguments);
  }
  // Quarantines a new file of that type; its id.
  uint32_t AddItem(const std::string& file, const std::string& type, const std::string& name) {
    std::filesystem::path path = files_ / file;
    std::ofstream(path, std::ios::binary) << "quarantined " << file;
    auto run = Kavo({"quarantine", "add", path.string(), "--name", name, "--type", type, "--time",
                     std::to_string(kQuarantineTime)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.exitCode == 0 ? static_cast<uint32_t>(std::stoul(run.out)) : 0;
  }
  // The next launch of the method completes with that text.
  void ScriptCompletion(const std::string& method, const json& completion) {
    // The fault is used up by one launch, so each scripted result needs its own call just before
    // the start it is meant for. An answer without "r" counts as refused because the default is 1.
    // The assertion leaves only this function; the test itself runs on.
    json answer = engine_.Tool(
        {{"op", "fault"}, {"fault", {{"method", method}, {"complete", completion}, {"times", 1}}}});
    ASSERT_EQ(answer.value("r", 1u), 0u) << answer;
  }
  // Our calls of the engine, from its command log.
  std::vector<json> Calls(const std::string& call) {
    // Lines come in the order of the log. A line without a pid gets -1, which no process has, and
    // so is left out.
    std::vector<json> lines;
    for (const json& line : engine_.Log())
      if (line.value("pid", -1) == ::getpid() && line.value("call", "") == call)
        lines.push_back(line);
    return lines;
  }
  // Only the calls with ctl 0 are taken as launches; a line without ctl reads as 99 and is
  // skipped. The texts are parsed as ordered_json because the tests compare the order of the
  // members too. A text that is not JSON gives a discarded value and throws nothing.
  std::vector<ordered_json> LaunchTexts() {
    std::vector<ordered_json> texts;
    for (const json& line : Calls("ExecuteCommand"))
      if (line.value("ctl", 99) == 0)
        texts.push_back(ordered_json::parse(line.value("text", "null"), nullptr, false));
    return texts;
  }
  bool Logged(const std::string& text) { return LogText().find(text) != std::string::npos; }
  Completion ListNow() {
    // The count must be read before the start: a quick task could complete first, and the wait
    // would then be for a completion that never comes.
    size_t before = handler_.count();
    EXPECT_TRUE(wrapper_->StartListTask(&handler_));
    return handler_.Wait(before);
  }

  kavo_test::EngineProcess engine_;
  std::filesystem::path files_;
  std::unique_ptr<ScanApiWrapper> wrapper_;
  // Tasks get a plain pointer to this handler, so it has to outlive them. All tasks of a test
  // share it, and their indexes run on from one start to the next.
  RecordingTaskHandler handler_;
};

TEST_F(ScanApiWrapperTest, TheEnginesItemsAreListedWithTypesNamesTimesAndFiles) {
  uint32_t virus = AddItem("virus.exe", "virus", "EICAR-Test-File");
  uint32_t spyware = AddItem("spy.exe", "spyware", "Spy.Agent");
  ASSERT_NE(virus, 0u);
  Completion done = ListNow();
  ASSERT_TRUE(done.success);
  ASSERT_EQ(done.items.size(), 2u);
  const QuarantineItem* first = &done.items[0];
  const QuarantineItem* second = &done.items[1];
  // The order in which the engine lists the two items is not relied on; the pointers are swapped
  // by id, and the checks below can then name one item each.
  if (first->id != virus) std::swap(first, second);
  EXPECT_EQ(first->id, virus);
  EXPECT_EQ(first->type, 1u);
  EXPECT_EQ(first->typeText, "Virus");
  EXPECT_EQ(first->name, u"EICAR-Test-File");
  EXPECT_EQ(first->time, kQuarantineTime);
  EXPECT_EQ(first->file, u"C:\\Users\\user\\virus.exe");
  EXPECT_EQ(second->id, spyware);
  EXPECT_EQ(second->typeText, "Spyware");
  EXPECT_EQ(second->name, u"Spy.Agent");
  EXPECT_EQ(second->file, u"C:\\Users\\user\\spy.exe");
  EXPECT_TRUE(Logged("QuarantineListTask::ProcessEndTaskResult: 2 items found in quarantine"));
  EXPECT_NE(done.taskId, 0u);
}

TEST_F(ScanApiWrapperTest, TypeTextsAndFilesFollowTheTypeAndTheContent) {
  const std::string time = "2023-11-14 23:13:20";
  // The five elements go through the real engine as a scripted completion, which allows types, ids
  // and contents that the tool would not make. The last one has an id of 2^32, one more than a
  // uint32_t holds, and a type written as a string.
  ScriptCompletion(
      "quartool",
      {{"status", 0},
       {"quartool",
        json::array(
            {{{"qrid", 11}, {"type", 1}, {"iname", "One"}, {"time", time}, {"content", {"/a/one"}}},
             {{"qrid", 12},
              {"type", 3},
              {"iname", "Two"},
              {"time", time},
              {"content", {"/a/two", "/a/three"}}},
             {{"qrid", 13},
              {"type", 4},
              {"iname", "Four"},
              {"time", time},
              {"content", {"/a/four"}}},
             {{"qrid", 14}, {"type", 7}, {"iname", "Seven"}, {"time", "2023-1-2 3:04:05"}},
             {{"qrid", 4294967296LL},
              {"type", "1"},
              {"time", time},
              {"content", json::array()}}})}});
  Completion done = ListNow();
  ASSERT_TRUE(done.success);
  ASSERT_EQ(done.items.size(), 5u);
  struct Expected {
    uint32_t id;
    const char* typeText;
    std::u16string name;
    std::u16string file;
  };
  // A file is shown for a single content path, as for 11. Two paths (12), no content (14) or an
  // empty one (the last) give an empty file, and so does type 4 even with one path (13). The id
  // that does not fit becomes 0, and so does the type given as a string, which then has no type
  // text.
  const Expected expected[] = {{11, "Virus", u"One", u"/a/one"},
                               {12, "Spyware", u"Two", u""},
                               {13, "Virus", u"Four", u""},
                               {14, "", u"Seven", u""},
                               {0, "", u"", u""}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(done.items[i].id, expected[i].id) << i;
    EXPECT_EQ(done.items[i].typeText, expected[i].typeText) << i;
    EXPECT_EQ(done.items[i].name, expected[i].name) << i;
    EXPECT_EQ(done.items[i].file, expected[i].file) << i;
  }
  struct tm local {};
  // The expected time is worked out by mktime in the machine's own zone, since the text carries
  // none. Years count from 1900 and months from 0, so 123 and 10 stand for November 2023; tm_isdst
  // of -1 leaves daylight saving to the C library.
  local.tm_year = 123;
  local.tm_mon = 10;
  local.tm_mday = 14;
  local.tm_hour = 23;
  local.tm_min = 13;
  local.tm_sec = 20;
  local.tm_isdst = -1;
  EXPECT_EQ(done.items[0].time, static_cast<int64_t>(std::mktime(&local)));
  EXPECT_TRUE(Logged("QuarantineListTask::UnMapObjectTypeFromKavoAPI: Unknown malware type 7"));
  // Type 0 is what the string "1" was read as. An unknown type is logged but does not fail the
  // list.
  EXPECT_TRUE(Logged("QuarantineListTask::UnMapObjectTypeFromKavoAPI: Unknown malware type 0"));
}

TEST_F(ScanApiWrapperTest, AListThatCannotBeProcessedFailsWithTheItemsBeforeTheBadOne) {
  const json good = {{"qrid", 1}, {"type", 1}, {"time", "2023-11-14 23:13:20"}};
  struct Case {
    const char* name;
    json result;
    // The number of items the task still holds after the failure.
    size_t items;
    const char* logged;
  };
  // Processing stops at the first bad element. In the first case the good element comes before it
  // and is kept, giving 1; in the second the good one comes after it and is never reached, giving
  // 0. The last three cases fail before any element is read, because of the status or because
  // there is no array.
  const std::vector<Case> cases = {
      {"content not an array",
       {{"status", 0}, {"quartool", {good, {{"time", "2023-11-14 23:13:20"}, {"content", "/x"}}}}},
       1,
       "QuarantineListTask::ProcessEndTaskResult: malformatted JSON data received"},
      {"slashes in the date",
       {{"status", 0}, {"quartool", {{{"time", "2023/11/14 23:13:20"}}, good}}},
       0,
       "QuarantineListTask::ProcessEndTaskResult: malformatted JSON data received"},
      {"no time", {{"status", 0}, {"quartool", {json::object()}}}, 0, "malformatted JSON"},
      {"status 1",
       {{"status", 1}, {"quartool", json::array()}},
       0,
       "QuarantineListTask::ProcessEndTaskResult: Quarantine list processing failed"},
      {"no list", {{"status", 0}}, 0, "Quarantine list processing failed"},
      {"list an object", {{"status", 0}, {"quartool", good}}, 0, "list processing failed"},
  };
  for (const Case& c : cases) {
    ScriptCompletion("quartool", c.result);
    Completion done = ListNow();
    EXPECT_FALSE(done.success) << c.name;
    EXPECT_EQ(done.items.size(), c.items) << c.name;
    EXPECT_TRUE(Logged(c.logged)) << c.name;
  }
}

TEST_F(ScanApiWrapperTest, TasksRunInSessionsNamedByTickAndCounterThatAreDisposedAtTheEnd) {
  // The two tick counts enclose both starts, so the tick in each session name must lie between
  // them, limits included.
  DWORD before = GetTickCount();
  ASSERT_TRUE(wrapper_->StartListTask(&handler_));
  ASSERT_TRUE(wrapper_->StartListTask(&handler_));
  DWORD after = GetTickCount();
  // The second completion means that both tasks have ended, in whichever order they did.
  handler_.Wait(1);
  // The engine logs a call once it has answered it, which may be after the task's end.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return Calls("CreateScanningSession").size() == 2 && LaunchTexts().size() == 2; }));
  std::vector<json> created = Calls("CreateScanningSession");
  ASSERT_EQ(created.size(), 2u);
  const std::regex form("NORVQuarantine-([0-9]+)-([0-9]+)");
  std::vector<std::string> names;
  for (size_t i = 0; i < 2; ++i) {
    std::string name = created[i].value("name", "");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(name, parts, form)) << name;
    unsigned long tick = std::stoul(parts[1]);
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
    // The counter tells the sessions apart when both starts fall into the same tick: the first has
    // 0, the second 1.
    EXPECT_EQ(parts[2], std::to_string(i));
    names.push_back(name);
  }
  std::vector<ordered_json> launches = LaunchTexts();
  ASSERT_EQ(launches.size(), 2u);
  // Both starts are made one after the other from this thread, so the first launch must name the
  // first session created and the second launch the second.
  EXPECT_EQ(launches[0]["sess"], names[0]);
  EXPECT_EQ(launches[1]["sess"], names[1]);
  // The session goes once its task has completed.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Calls("DisposeScanningSession").size() == 2; }));
  std::vector<std::string> disposed;
  for (const json& line : Calls("DisposeScanningSession"))
    disposed.push_back(line.value("name", ""));
  // The tasks may end in either order, so only the set of disposed names is compared. Each name
  // must be there exactly once.
  std::sort(disposed.begin(), disposed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(disposed, names);
}

TEST_F(ScanApiWrapperTest, TheThreeCommandsHaveTheirMembersInOrder) {
  QuarantineItem spyware;
  spyware.id = 42;
  spyware.type = 3;
  // No type is set here, and the launch must then leave the member out instead of sending a 0. The
  // id is above 2147483647, so it would turn negative if it passed through a signed 32-bit integer
  // on its way into the JSON.
  QuarantineItem untyped;
  untyped.id = 4000000000u;
  ASSERT_TRUE(wrapper_->StartListTask(&handler_));
  ASSERT_TRUE(wrapper_->StartRestoreTask(&handler_, spyware));
  ASSERT_TRUE(wrapper_->StartRestoreTask(&handler_, untyped));
  ASSERT_TRUE(wrapper_->StartDeleteTask(&handler_, 42));
  // Waits for all four completions. Their success is not looked at: only the texts of the launches
  // matter here, not whether the engine holds such items.
  handler_.Wait(3);
  // The engine logs a call once it has answered it, which may be after the task's end.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return LaunchTexts().size() == 4; }));
  std::vector<ordered_json> launches = LaunchTexts();
  ASSERT_EQ(launches.size(), 4u);
  // Builds the expected command. The session name differs from run to run and is taken from the
  // launch itself; the other members follow in the order given. An ordered_json compares its
  // members as a sequence, so the same members in another order would fail.
  auto command = [&](size_t i, ordered_json rest) {
    ordered_json full = {{"sess", launches[i].value("sess", "")}};
    for (auto& [key, value] : rest.items()) full[key] = value;
    return full;
  };
  EXPECT_EQ(
      launches[0],
      command(0, {{"methd", "quartool"}, {"action", "list"}, {"par", ordered_json::object()}}));
  EXPECT_EQ(launches[1], command(1, {{"methd", "unquar"}, {"par", {{"qrid", 42}, {"type", 3}}}}));
  EXPECT_EQ(launches[2], command(2, {{"methd", "unquar"}, {"par", {{"qrid", 4000000000u}}}}));
  // For the delete the action stands inside "par", while the list command has it beside an empty
  // "par". The two share one method and must not be brought to the same shape.
  EXPECT_EQ(launches[3],
            command(3, {{"methd", "quartool"}, {"par", {{"action", "delete"}, {"qrid", 42}}}}));
  EXPECT_TRUE(
      Logged("ScanApiWrapper::ScanApi_SetUpRequestParamsInTaskParamsStruct: Task "
             "parameters JSON: { \"sess\": \""));
}

TEST_F(ScanApiWrapperTest, RestoreAndDeleteSucceedOnlyOnStatusZeroWithoutAnError) {
  struct Case {
    const char* name;
    json result;
    bool success;
    int status;
    int error;
    const char* logged;
  };
  // Success needs a status of 0 and an "err1" that is either absent or a proper integer. With "5"
  // as a string the error stays 0 and the status is 0, yet the task fails. A status other than 0
  // fails with or without an error, and a negative one is passed on unchanged.
  const std::vector<Case> cases = {
      {"status 0", {{"status", 0}}, true, 0, 0, "status=0, error=0, success of task 1"},
      {"negative status", {{"status", -3}}, false, -3, 0, "status=-3, error=0, success of task 0"},
      {"err1 not an integer",
       {{"status", 0}, {"err1", "5"}},
       false,
       0,
       0,
       "status=0, error=0, success of task 0"},
      {"an engine error",
       {{"status", 1}, {"err1", 7}},
       false,
       1,
       7,
       "status=1, error=7, success of task 0"},
      {"failed without an error",
       {{"status", 1}},
       false,
       1,
       0,
       "status=1, error=0, success of task 0"},
  };
  QuarantineItem item;
  item.id = 5;
  // The index runs through both loops: five cases with two methods each give the completions 0 to
  // 9.
  size_t n = 0;
  for (const Case& c : cases) {
    // Restore and delete must judge the same result alike. The delete is scripted under
    // "quartool", the method it shares with the list.
    for (const char* method : {"unquar", "quartool"}) {
      ScriptCompletion(method, c.result);
      if (std::string(method) == "unquar")
        ASSERT_TRUE(wrapper_->StartRestoreTask(&handler_, item));
      else
        ASSERT_TRUE(wrapper_->StartDeleteTask(&handler_, item.id));
      Completion done = handler_.Wait(n++);
      EXPECT_EQ(done.success, c.success) << c.name << " " << method;
      EXPECT_EQ(done.status, c.status) << c.name << " " << method;
      EXPECT_EQ(done.error, c.error) << c.name << " " << method;
      EXPECT_TRUE(Logged(c.logged)) << c.name;
    }
  }
}

// The engine always completes with an integer "status"; results without one are read directly.
TEST_F(ScanApiWrapperTest, AResultWithoutAnIntegerStatusFailsEveryTask) {
  for (const char* text : {R"({"err1": 0})", R"({"status": "0", "quartool": []})", "[0]", "7"}) {
    // The parse belongs to the test. The three tasks only read it, one after another, and it is
    // released once, after the last of them.
    json_object* result = gorvath_imports::json_tokener_parse(text);
    ASSERT_NE(result, nullptr) << text;
    gorvath::QuarantineRestoreTask restore(1, 1);
    EXPECT_FALSE(restore.ProcessEndTaskResult(result)) << text;
    EXPECT_FALSE(restore.IsSuccess()) << text;
    // A status of -1 marks a result that could not be read and keeps it apart from the 0 of a
    // success.
    EXPECT_EQ(restore.status(), -1) << text;
    QuarantineDeleteTask remove(1);
    EXPECT_FALSE(remove.ProcessEndTaskResult(result)) << text;
    EXPECT_FALSE(remove.IsSuccess()) << text;
    QuarantineListTask list;
    EXPECT_FALSE(list.ProcessEndTaskResult(result)) << text;
    EXPECT_FALSE(list.IsSuccess()) << text;
    gorvath_imports::json_object_put(result);
  }
  // A completion text that is not JSON reaches the tasks as null.
  gorvath::QuarantineRestoreTask restore(1, 1);
  EXPECT_FALSE(restore.ProcessEndTaskResult(nullptr));
  EXPECT_EQ(restore.status(), -1);
  QuarantineListTask list;
  EXPECT_FALSE(list.ProcessEndTaskResult(nullptr));
  EXPECT_TRUE(
      Logged("QuarantineRestoreDeleteTaskBase::UnpackStatusAndErrorFromJson: Unable to "
             "process result of task"));
  EXPECT_TRUE(
      Logged("QuarantineListTask::ProcessEndTaskResult: Quarantine list processing failed"));
}

TEST_F(ScanApiWrapperTest, TheEngineRestoresAndDeletesItsItems) {
  uint32_t restored = AddItem("back.exe", "virus", "Restore.Me");
  uint32_t deleted = AddItem("gone.exe", "spyware", "Delete.Me");
  QuarantineItem item;
  item.id = restored;
  item.type = 1;
  ASSERT_TRUE(wrapper_->StartRestoreTask(&handler_, item));
  // Each task is waited for before the next is started, so the indexes 0, 1 and 2 belong to the
  // restore, the delete and the repeated delete.
  EXPECT_TRUE(handler_.Wait(0).success);
  EXPECT_TRUE(std::filesystem::exists(files_ / "back.exe"));
  ASSERT_TRUE(wrapper_->StartDeleteTask(&handler_, deleted));
  EXPECT_TRUE(handler_.Wait(1).success);
  // An id the engine does not hold.
  ASSERT_TRUE(wrapper_->StartDeleteTask(&handler_, deleted));
  Completion missing = handler_.Wait(2);
  EXPECT_FALSE(missing.success);
  EXPECT_NE(missing.error, 0);
  // A restored object leaves the quarantine as a deleted one does.
  Completion listed = ListNow();
  ASSERT_TRUE(listed.success);
  EXPECT_TRUE(listed.items.empty());
}

TEST_F(ScanApiWrapperTest, ARefusedLaunchStartsNothingAndKeepsTheContext) {
  NORVKAVO_HANDLE context = ScanApiWrapper::CurrentContext();
  ASSERT_NE(context, 0u);
  // Unlike a scripted completion, this fault refuses the launch itself. The start then returns
  // false, and the handler hears nothing.
  auto run = Kavo({"fault", "--method", "quartool", "--status", "0x80000007", "--times", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(wrapper_->StartListTask(&handler_));
  EXPECT_TRUE(
      Logged("SetupCallAndLog_NORVKAVO_ExecuteCommand: NORVKAVO_ExecuteCommand failed, "
             "error 80000007"));
  // The second refusal comes one step earlier, when the session is created, so there is no launch
  // and nothing to dispose.
  run =
      Kavo({"fault", "--call", "CreateScanningSession", "--status", "0x80000006", "--times", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(wrapper_->StartDeleteTask(&handler_, 3));
  EXPECT_TRUE(
      Logged("ScanApiWrapper::ScanApi_CreateScanningSession: NORVKAVO_CreateScanningSession "
             "failed, error 80000006"));
  EXPECT_EQ(ScanApiWrapper::CurrentContext(), context);
  // A refused start is reported by its return value alone; a completion as well would tell the
  // caller twice about one task.
  EXPECT_EQ(handler_.count(), 0u);
  // The session of the refused launch is disposed; the refused session never existed.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Calls("DisposeScanningSession").size() == 1; }));
  // The first session created is the one whose launch was refused, and it must not be left behind
  // in the engine.
  EXPECT_EQ(Calls("DisposeScanningSession")[0].value("name", ""),
            Calls("CreateScanningSession")[0].value("name", ""));
  // Both faults were good for one call only, so the kept context must serve the next task without
  // a reconnect.
  EXPECT_TRUE(ListNow().success);
}

TEST_F(ScanApiWrapperTest, ADisconnectFailsTheRunningTaskAndTheNextTaskMakesANewContext) {
  // The service killed, or every connection dropped by a scripted fault that a query sets off.
  for (bool killed : {true, false}) {
    // The second round goes on with the handler of the first, which holds two completions by then:
    // n is 0 in the first round and 2 in the second.
    size_t n = handler_.count();
    NORVKAVO_HANDLE first = ScanApiWrapper::CurrentContext();
    ASSERT_NE(first, 0u);
    // The list is held in the engine so that it is still running when the connection goes;
    // otherwise it could complete normally first.
    auto run = Kavo({"fault", "--method", "quartool", "--hold", "--times", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(wrapper_->StartListTask(&handler_));
    if (killed) {
      engine_.Kill();
    } else {
      // This fault waits for a command with ctl 5, which the query below sends, so the launch
      // already made is not touched by it. The query itself fails and leaves its result null.
      run = Kavo(
          {"fault", "--call", "ExecuteCommand", "--ctl", "5", "--drop", "300", "--times", "1"});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      json_object* result = nullptr;
      EXPECT_FALSE(wrapper_->Query("kavo.prop.gorvath.level", &result));
      EXPECT_EQ(result, nullptr);
    }
    Completion lost = handler_.Wait(n);
    EXPECT_FALSE(lost.success) << killed;
    EXPECT_TRUE(lost.items.empty()) << killed;
    // There is no wait here: by the time the handler hears of the lost task the old context must
    // already be cleared, or a handler that starts a new task at once would use a dead one.
    EXPECT_EQ(ScanApiWrapper::CurrentContext(), 0u) << killed;
    // The context as the log prints a pointer: hexadecimal, padded with zeros.
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(first));
    // Prefix and padding are optional in the pattern, so 1f matches 0x1f as well as
    // 000000000000001F. The word boundary keeps it from matching the beginning of a longer number.
    const std::regex line(std::string(": OnDisconnectCallback, context=(0x)?0*") + hex + "\\b",
                          std::regex::icase);
    EXPECT_TRUE(std::regex_search(LogText(), line)) << killed;
    if (killed) {
      // Only the killed service has to be started again; after the dropped connections it is still
      // running.
      ASSERT_TRUE(engine_.Start());
    }
    // The new context connects in the background; until then a start is refused.
    ASSERT_TRUE(win32::testing::WaitFor([&] { return wrapper_->StartListTask(&handler_); }, 30000));
    NORVKAVO_HANDLE second = ScanApiWrapper::CurrentContext();
    EXPECT_NE(second, 0u) << killed;
    EXPECT_NE(second, first) << killed;
    EXPECT_TRUE(handler_.Wait(n + 1).success) << killed;
  }
}

TEST_F(ScanApiWrapperTest, IntegerSettingsRoundTripThroughTheEngine) {
  ASSERT_TRUE(wrapper_->SetSettingInt("gorvath.level", 7));
  auto run = Kavo({"settings"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Read with the tool and not through the wrapper, this shows that the value reached the engine
  // and that the wrapper puts "kavo.prop." before the name.
  EXPECT_EQ(json::parse(run.out).value("kavo.prop.gorvath.level", json()), 7);
  int value = 0;
  EXPECT_TRUE(wrapper_->QuerySetting("gorvath.level", &value));
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(Logged("ScanApiWrapper::SetSetting: Setting value successful"));

  struct Case {
    const char* name;
    const char* stored;  // null: no setting
    const char* logged;
  };
  // The type numbers in the log are json-c's own: 4 is an object and 6 a string. An array is
  // turned away earlier, with a message of its own.
  for (const Case& c :
       {Case{"missing", nullptr, "ScanApiWrapper::QuerySetting: Setting gorvath.missing not found"},
        Case{"text", "\"seven\"",
             "ScanApiWrapper::QuerySetting: Setting gorvath.text is not an integer, type is 6"},
        Case{"object", "{\"a\": 1}", "Setting gorvath.object is not an integer, type is 4"},
        Case{"array", "[1]",
             "ScanApiWrapper::QuerySetting: Setting query did not return a scalar value"}}) {
    std::string name = std::string("gorvath.") + c.name;
    if (c.stored != nullptr) {
      run = Kavo({"set", "kavo.prop." + name, c.stored});
      ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    // The 99 is a marker: a failed query must leave the caller's variable as it was.
    value = 99;
    EXPECT_FALSE(wrapper_->QuerySetting(name, &value)) << c.name;
    EXPECT_EQ(value, 99) << c.name;
    EXPECT_TRUE(Logged(c.logged)) << c.name;
  }
  EXPECT_TRUE(Logged(
      "ScanApiWrapper::QueryInformation: Failed to query setting 'kavo.prop.gorvath.missing'"));
  // An answer without members (not an engine's) gives no value either.
  json_object* empty = gorvath_imports::json_tokener_parse("{}");
  EXPECT_FALSE(ScanApiWrapper::SettingFromQueryResult("empty", empty, &value));
  gorvath_imports::json_object_put(empty);
}

TEST_F(ScanApiWrapperTest, ApplicationExclusionsRoundTripThroughTheEngine) {
  const std::vector<gorvath::AppsExclusion> written = {{"Riskware", u"F\u00e4mily.One"},
                                                       {"Spyware", u"Two \u4e2d"}};
  ASSERT_TRUE(wrapper_->WriteAppsExclusions(written));
  auto run = Kavo({"settings"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The id is not part of an AppsExclusion; it is the position in the list, 0 and 1 here. The
  // family goes from UTF-16 to UTF-8, which the two names outside ASCII put to the test.
  EXPECT_EQ(json::parse(run.out).value("kavo.prop.local.apps_exclusions", json()),
            json::array({{{"id", 0}, {"category", "Riskware"}, {"family", "F\u00e4mily.One"}},
                         {{"id", 1}, {"category", "Spyware"}, {"family", "Two \u4e2d"}}}));
  std::vector<gorvath::AppsExclusion> read;
  ASSERT_TRUE(wrapper_->ReadAppsExclusions(&read));
  EXPECT_EQ(read, written);

  // Missing members read as empty texts; anything but an array is no list.
  run = Kavo({"set", "kavo.prop.local.apps_exclusions", R"([{"category": "Virus"}, {}])"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Emptied first, so that what an earlier read left cannot pass for the result of this one.
  read.clear();
  ASSERT_TRUE(wrapper_->ReadAppsExclusions(&read));
  EXPECT_EQ(read, (std::vector<gorvath::AppsExclusion>{{"Virus", u""}, {"", u""}}));
  run = Kavo({"set", "kavo.prop.local.apps_exclusions", "7"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  read.clear();
  EXPECT_FALSE(wrapper_->ReadAppsExclusions(&read));
  EXPECT_TRUE(read.empty());
  // An empty list is written as an empty array.
  ASSERT_TRUE(wrapper_->WriteAppsExclusions({}));
  ASSERT_TRUE(wrapper_->ReadAppsExclusions(&read));
  EXPECT_TRUE(read.empty());
}

TEST_F(ScanApiWrapperTest, TimesHaveTheDateTimeFormAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Month, day, hour, minute and second may have one digit, but the year needs four. Anything
  // before or after the time, another separator, or a field out of range such as month 13 or hour
  // 24 makes the text invalid.
  for (const Case& c : {Case{"2023-11-14 23:13:20", true}, Case{"2023-1-2 3:4:5", true},
                        Case{"2023/11/14 23:13:20", false}, Case{"23-11-14 23:13:20", false},
                        Case{"2023-11-14T23:13:20", false}, Case{"2023-11-14 23:13:20 ", false},
                        Case{"2023-13-14 23:13:20", false}, Case{"2023-11-14 24:00:00", false},
                        Case{"", false}, Case{"+2023-11-14 23:13:20", false}}) {
    // Starts as the opposite of what is expected, so the check also fails if ParseTime leaves it
    // unwritten.
    bool ok = !c.ok;
    QuarantineListTask::ParseTime(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

// The times of a list are local times as the time zone has them, also in the hours around a
// change of daylight saving time (an hour or half an hour): a time that exists reads back as its
// text, one that the change skips lies at one of the zone's two offsets.
class TimeZoneScope {
 public:
  // Sets the zone for the whole process until the scope ends. The old value is copied because
  // setenv may invalidate the pointer getenv returned, and tzset makes the C library take up the
  // change, which localtime_r alone need not do.
  explicit TimeZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again and not left empty, since an empty TZ is a
  // setting of its own.
  ~TimeZoneScope() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Uses the same form as the times in the list, so an instant can be compared with its original
// text as a string. The zone is the one the current TimeZoneScope has set.
std::string LocalText(time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST_F(ScanApiWrapperTest, ListTimesAreLocalAlsoAroundDaylightSavingChanges) {
  struct Case {
    const char* zone;
    const char* day;  // the day of a change; its hours 0 to 4 are listed
  };
  // Berlin moves by an hour, skipping 02:00 to 03:00 in March and repeating it in October. Lord
  // Howe moves by half an hour, repeating 01:30 to 02:00 in April and skipping 02:00 to 02:30 in
  // October. UTC has no change and serves as the plain case.
  for (const Case& c : {Case{"Europe/Berlin", "2026-03-29"}, Case{"Europe/Berlin", "2026-10-25"},
                        Case{"Australia/Lord_Howe", "2026-04-05"},
                        Case{"Australia/Lord_Howe", "2026-10-04"}, Case{"UTC", "2026-03-29"}}) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.day);
    TimeZoneScope zone(c.zone);
    std::vector<std::string> texts;
    // Five hours with nine minutes each (0, 7, up to 56) and two seconds give 90 texts a case, on
    // both sides of the change and within it.
    for (int hour = 0; hour <= 4; ++hour)
      for (int minute = 0; minute < 60; minute += 7)
        for (int second : {0, 59}) {
          char text[32];
          std::snprintf(text, sizeof(text), "%s %02d:%02d:%02d", c.day, hour, minute, second);
          texts.push_back(text);
        }
    json list = {{"status", 0}, {"quartool", json::array()}};
    for (size_t i = 0; i < texts.size(); ++i)
      list["quartool"].push_back(
          {{"qrid", i + 1}, {"type", 1}, {"time", texts[i]}, {"iname", "EICAR"}});
    json_object* result = gorvath_imports::json_tokener_parse(list.dump().c_str());
    ASSERT_NE(result, nullptr);
    QuarantineListTask task;
    ASSERT_TRUE(task.ProcessEndTaskResult(result));
    gorvath_imports::json_object_put(result);
    ASSERT_EQ(task.items().size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& text = texts[i];
      const time_t when = static_cast<time_t>(task.items()[i].time);
      struct tm fields {};
      ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr);
      // The text read as if it were UTC. Subtracting a zone offset from it gives the instant at
      // which that zone's clock shows the text.
      const time_t naive = ::timegm(&fields);
      std::vector<long> offsets;
      // One day before and one day after lie on either side of the change, so these are the zone's
      // two offsets; for UTC both are 0.
      for (time_t probe : {naive - 86400, naive + 86400}) {
        struct tm local {};
        ::localtime_r(&probe, &local);
        offsets.push_back(local.tm_gmtoff);
      }
      bool exists = false;
      // A time exists if one of the offsets leads back to its text. In Berlin on 2026-03-29, 02:07
      // less 3600 seconds shows as 03:07 and less 7200 as 01:07, so it is a skipped time. A
      // repeated time is reached with both offsets, and either instant is accepted.
      for (long offset : offsets) exists = exists || LocalText(naive - offset) == text;
      if (exists) {
        EXPECT_EQ(LocalText(when), text);
      } else {
        // The difference is the offset that was used for a time no clock showed; it must be one of
        // the two and not some third value.
        EXPECT_TRUE(naive - when == offsets[0] || naive - when == offsets[1]) << text;
      }
      // The same as a time read on its own.
      bool ok = false;
      // A time read alone need not pick the same instant as the list did. Where the time exists,
      // both must show the same text; for a skipped one it is enough that it is accepted.
      const int64_t alone = QuarantineListTask::ParseTime(text, &ok);
      EXPECT_TRUE(ok) << text;
      if (exists) {
        EXPECT_EQ(LocalText(static_cast<time_t>(alone)), text);
      }
    }
  }
}

// A long list keeps its order, and an element that cannot be shown keeps the items before the
// list's first such element, wherever it falls.
TEST_F(ScanApiWrapperTest, ALongListKeepsItsOrderAndTheItemsBeforeItsFirstBadElement) {
  constexpr size_t kCount = 5001;
  struct Case {
    std::vector<size_t> bad;  // elements whose time is no time
    // The lowest index in bad, whatever order the indexes are given in: 3750 and 20 keep 20 items.
    size_t kept;
  };
  // The positions are the first and last element, some in between, and the places next to a
  // quarter, a half and three quarters of the 5001 elements, where a list handled in parts could
  // go wrong. With two bad elements the earlier one must win even if the later one is found first.
  for (const Case& c : {Case{{}, kCount}, Case{{0}, 0}, Case{{17}, 17}, Case{{2499}, 2499},
                        Case{{2500}, 2500}, Case{{4321}, 4321}, Case{{kCount - 1}, kCount - 1},
                        Case{{100, 4000}, 100}, Case{{3000, 4000}, 3000}, Case{{1249}, 1249},
                        Case{{1250}, 1250}, Case{{3750, 20}, 20}, Case{{3751}, 3751}}) {
    SCOPED_TRACE(c.kept);
    json list = {{"status", 0}, {"quartool", json::array()}};
    for (size_t i = 0; i < kCount; ++i) {
      bool bad = std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end();
      list["quartool"].push_back({{"qrid", i + 1},
                                  {"type", i % 3 == 0 ? 3 : 1},
                                  {"time", bad ? "not a time" : "2026-01-02 03:04:05"},
                                  {"iname", "Name" + std::to_string(i)},
                                  {"content", {"/home/user/file" + std::to_string(i)}}});
    }
    json_object* result = gorvath_imports::json_tokener_parse(list.dump().c_str());
    ASSERT_NE(result, nullptr);
    QuarantineListTask task;
    EXPECT_EQ(task.ProcessEndTaskResult(result), c.bad.empty());
    EXPECT_EQ(task.IsSuccess(), c.bad.empty());
    // The parse is released before the items are looked at, so they must hold copies of their
    // texts and not pointers into it.
    gorvath_imports::json_object_put(result);
    ASSERT_EQ(task.items().size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i) {
      const QuarantineItem& item = task.items()[i];
      // The ids follow the position, so a match at each index proves that the order is kept and
      // nothing is missing or doubled. Assertions end the test at the first mismatch instead of
      // reporting thousands.
      ASSERT_EQ(item.id, i + 1);
      ASSERT_EQ(item.typeText, i % 3 == 0 ? "Spyware" : "Virus");
      ASSERT_EQ(item.name, win32::Utf8ToUtf16("Name" + std::to_string(i)));
      ASSERT_EQ(item.file, win32::Utf8ToUtf16("/home/user/file" + std::to_string(i)));
      ASSERT_EQ(item.time, task.items()[0].time);
    }
  }
}

// The serialisation of a parse, or "null" for none; the parse is released.
std::string Serialised(json_object* parsed) {
  // The string json-c returns belongs to the object, so it is copied before the object is
  // released.
  std::string text =
      parsed == nullptr ? "null" : gorvath_imports::json_object_to_json_string(parsed);
  if (parsed != nullptr) gorvath_imports::json_object_put(parsed);
  return text;
}

TEST_F(ScanApiWrapperTest, AListParsedInRunsGivesWhatTheWholeParseGives) {
  const std::string head = R"({"sess":"NORVQuarantine-1-2","tskid":3,"status":0,"quartool":[)";
  // Commas, brackets and escaped quotes inside the strings, nested arrays and bare values: looking
  // for the borders between elements must not be misled by any of them.
  const std::string items =
      R"({"qrid":1,"iname":"a,b]}","content":["/x"]},{"qrid":2,"iname":"q\"],[{\\"},)"
      R"({"qrid":3,"content":[[1,2],{"n":[]}]}, 4 ,"five",null,true,-6.5e3,{"qrid":7})";
  // An element taken out of its surroundings has fewer levels above it than in the whole text. The
  // depth at which a parse is refused must be the same all the same.
  std::string deep(31, '[');
  deep += std::string(31, ']');
  // No expected results are written here: for each text the plain json-c parse decides, whether it
  // accepts the text or not. What json-c tolerates must be tolerated in runs too, and what it
  // refuses must be refused.
  const std::vector<std::string> texts = {
      head + items + "]}",
      head + "1]}",       // one element: nothing to cut
      head + "]}",        // empty
      head + "1,2,3,]}",  // json-c takes the comma before the bracket
      // json-c takes none of these three.
      head + "1,,2,3]}",
      head + ",1,2,3]}",
      head + "1,2,,]}",
      head + "1, ,2,3]}",
      head + "1,2 , 3\f,\v4]}",
      head + "1,2],\"quartool\":[3,4]}",  // the list ends before the tail
      head + "1,2,3]} ",                  // after the tail
      head + "1,'2,]',3]}",
      head + "1,/* ] */2,3]}",
      head + "1,2,3// ]\n]}",
      // Escaped quotes, the second before the end.
      head + "1,\"2,\\\"\",3]}",
      head + "1,\"2,\\\",3]}",
      head + "1,\"unterminated,2,3]}",
      head + "1,2,3\\]}",
      head + "1,{\"a\":1,\"a\":2},{\"b\":[}],3]}",  // brackets that do not pair
      head + deep + "," + deep + "," + deep + "]}",
      head + "[" + deep + "]," + deep + "]}",  // deeper than json-c reads
      head + "1,tru,3]}",
      head + "1,2,NaN,Infinity]}",
      R"({"quartool":[1,2,3]})",
      R"({ "status":0, "quartool" : [1,2,3]})",
      R"({"status":0,"quartool":[1,2,3] })",
      R"( {"quartool":[1,2,3]})",
      R"({"sess":"\"quartool\":[","quartool":[1,2,3]})",  // the key inside a string
      R"({"sess":"quartool":[1,2,3]})",
      R"({"a":[{"quartool":[1,2,3]}]})",
      R"({"a":{"quartool":[1,2,3]}})",
      R"({"quartool":[1],"quartool":[2,3]})",
      R"({"quartool":5,"quartool":[2,3]})",
      R"({'a':1,"quartool":[2,3]})",
      R"({/**/"quartool":[2,3]})",
      R"({"a":"\\","quartool":[2,3]})",
      R"({"a":"\","quartool":[2,3]})",
      "[1,2,3]",
      "{",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string whole = Serialised(gorvath_imports::json_tokener_parse(text.c_str()));
    // The explicit arguments ask for several parts even in texts this short, including more parts
    // than the list has elements. The call with the defaults must agree as well.
    for (size_t parts : {2, 3, 4, 7})
      EXPECT_EQ(Serialised(gorvath::ParseTaskResult(text.c_str(), 1, parts)), whole) << parts;
    EXPECT_EQ(Serialised(gorvath::ParseTaskResult(text.c_str())), whole);
  }
  EXPECT_EQ(gorvath::ParseTaskResult(nullptr), nullptr);

  // A list long enough to be parsed in runs by default, as the engine writes it.
  std::string list = head;
  // Each element takes more than 70 bytes, so 20000 of them make well over a million.
  for (int i = 0; i < 20000; ++i)
    list += (i == 0 ? "" : ",") + std::string(R"({"qrid":)") + std::to_string(i + 1) +
            R"(,"type":1,"iname":"EICAR-Test-File","content":["/home/user/f)" + std::to_string(i) +
            R"("]})";
  list += "]}";
  // Guards the test itself: with a shorter list the comparison below would still pass but might no
  // longer go through the runs.
  ASSERT_GT(list.size(), 256u * 1024);
  EXPECT_EQ(Serialised(gorvath::ParseTaskResult(list.c_str())),
            Serialised(gorvath_imports::json_tokener_parse(list.c_str())));
}

}  // namespace
