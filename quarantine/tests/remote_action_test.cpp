// The remote quarantine order as the plug-in sees it in the real store: the task list read from
// ".params" in every shape, the state reaction, and the result written back.
#include "norv/quarantine/remote_action.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "norv/legacy/exception.h"
#include "quarantine_test_support.h"

namespace {

using norv::fennick::RemoteActionHolder;
using norv::fennick::RemoteActionTask;
using quarantine_test::Narrow;
using quarantine_test::QuarantineStoreTest;

// A task as one line: flags, then the members that are set.
std::string Describe(const RemoteActionTask& task) {
  // Both flags are printed even when the task named no action, so "--" means neither delete nor
  // restore.
  std::string text =
      std::string(task.deleteFlag.value() ? "D" : "-") + (task.restoreFlag.value() ? "R" : "-");
  // Tests whether the id is present, not its value, so an id of 0 would still be printed.
  if (task.objectId) text += " id=" + std::to_string(*task.objectId);
  if (task.infectedFileName) text += " file=" + Narrow(*task.infectedFileName);
  if (task.infectionName) text += " name=" + Narrow(*task.infectionName);
  return text;
}

// A member of the wrong kind is dropped without harming the rest: an object_id of "5" is lost
// while the delete flag and both names survive. Action names match case exactly, so "Delete" sets
// no flag, and 5.9 is truncated to 5. Entries that are not objects still yield a task, with
// nothing set.
TEST(RemoteActionTaskList, TasksReadWhateverTheirMembersHold) {
  struct Case {
    const char* task;
    const char* read;
  } cases[] = {
      {R"({"action_type":"delete","object_id":5})", "D- id=5"},
      {R"({"action_type":"restore","object_id":5.9})", "-R id=5"},
      {R"({"action_type":"Delete","object_id":5})", "-- id=5"},
      {R"({"action_type":"RESTORE"})", "--"},
      {R"({"action_type":7,"object_id":"5"})", "--"},
      {R"({"action_type":"delete","object_id":"5","infected_file_name":"C:\\a.exe",
           "infection_name":"Trojan:W32/X"})",
       "D- file=C:\\a.exe name=Trojan:W32/X"},
      {R"({"action_type":"restore","infected_file_name":"C:\\caf\u00e9.exe",
           "infection_name":7})",
       "-R file=C:\\caf\xC3\xA9.exe"},
      {R"({"object_id":1e300,"infection_name":null})", "--"},
      {R"({"object_id":-9223372036854775808})", "-- id=-9223372036854775808"},
      {"17", "--"},
      {"[]", "--"},
      {"null", "--"},
  };
  // All cases go into one list, so this also shows that a bad entry neither stops the parse nor
  // shifts the tasks after it.
  std::string params = R"({"task_list":[)";
  for (size_t i = 0; i < std::size(cases); ++i)
    params += (i ? "," : "") + std::string(cases[i].task);
  params += "]}";
  auto tasks = norv::fennick::parseTaskList(params);
  // The loop below indexes cases by task, so a differing count must end the test here.
  ASSERT_EQ(tasks.size(), std::size(cases));
  for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(Describe(tasks[i]), cases[i].read) << i;
}

// Input that is not JSON, a top level that is not an object, a missing key and a list of the wrong
// kind each surface as the JSON library's own exception. The last case has balanced brackets but
// nests 100000 deep, and is expected to be refused as a parse error too.
TEST(RemoteActionTaskList, ParamsOfTheWrongShapeThrowTheJsonLibrarysErrors) {
  struct Case {
    std::string params;
    std::string message;  // contained in what()
  } cases[] = {
      {"not json", "parse error"},
      {"", "parse error"},
      {"[1,2]", "cannot use at() with array"},
      {"\"text\"", "cannot use at() with string"},
      {R"({"tasks":[]})", "key 'task_list' not found"},
      {R"({"task_list":{}})", "type must be array, but is object"},
      {R"({"task_list":"a"})", "type must be array, but is string"},
      {std::string(100000, '[') + std::string(100000, ']'), "parse error"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that the 200000-character case does not flood the failure output.
    SCOPED_TRACE(c.params.substr(0, 20));
    try {
      norv::fennick::parseTaskList(c.params);
      ADD_FAILURE() << "no exception";
    } catch (const nlohmann::json::exception& error) {
      // Only a part is compared, because what() also carries the library's prefix with the
      // exception's name and number.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // An empty list is valid and gives no tasks, unlike a missing one, which throws.
  EXPECT_TRUE(norv::fennick::parseTaskList(R"({"task_list":[]})").empty());
}

class RemoteActionTest : public QuarantineStoreTest {
 protected:
  void SetUp() override {
    QuarantineStoreTest::SetUp();
    // Needs the settings holder that the base SetUp creates, so it comes second.
    holder = std::make_shared<RemoteActionHolder>(settings);
  }
  void TearDown() override {
    // Dropped first, so that the fixture's reference is gone before the base releases the settings
    // and stops the store.
    holder.reset();
    QuarantineStoreTest::TearDown();
  }
  // Declared ahead of holder because members are destroyed in reverse order.
  quarantine_test::CallCounter calls;  // outlives the holder's subscription
  std::shared_ptr<RemoteActionHolder> holder;
};

// Separates two kinds of failure: JSON that the store delivers but that lacks the expected shape
// raises the JSON library's error, while a value that the store cannot give as JSON raises
// BaseException with a fixed reason.
TEST_F(RemoteActionTest, TheTaskListComesFromTheOrdersParams) {
  WriteJson(RemoteActionHolder::kParamsPath,
            R"({"task_list":[{"action_type":"restore","object_id":12},)"
            R"({"action_type":"delete","infected_file_name":"C:\\x","infection_name":"N"}]})");
  auto tasks = holder->getTaskList();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(Describe(tasks[0]), "-R id=12");
  EXPECT_EQ(Describe(tasks[1]), "D- file=C:\\x name=N");

  // The store keeps a value's type: an array replaces the object only after a delete.
  Delete(RemoteActionHolder::kParamsPath);
  WriteJson(RemoteActionHolder::kParamsPath, "[1]");
  // The array is read from the store without trouble; the lookup of "task_list" in it is what
  // throws.
  EXPECT_THROW(holder->getTaskList(), nlohmann::json::type_error);

  // Missing, or not an object or array: the store gives no JSON.
  for (bool asText : {false, true}) {
    SCOPED_TRACE(asText ? "text" : "missing");
    // The first round removes the array left from above. In the second the value is already gone,
    // so the result of the delete is not checked.
    Delete(RemoteActionHolder::kParamsPath);
    // The text would parse as an empty object, but it is stored as a string, and the read asks for
    // an object or array.
    if (asText) WriteString(RemoteActionHolder::kParamsPath, u"{}");
    try {
      holder->getTaskList();
      ADD_FAILURE() << "no exception";
    } catch (const norv::BaseException& error) {
      EXPECT_EQ(Narrow(error.reason()), "Failed reading zendra remove action params");
      EXPECT_EQ(Narrow(error.function()), "norv::fennick::RemoteActionHolder::getTaskList");
    }
  }
}

TEST_F(RemoteActionTest, OnlyAStateOfZeroCallsTheCallbackOncePerNotification) {
  // Set before subscribing, so no notification can arrive while there is no callback. Add runs on
  // the client's notification thread, hence the counter with its lock.
  holder->setCallback([this] { calls.Add(); });
  holder->subscribe();
  // Three orders among the other states.
  for (int64_t state : {1, 3, 0, 2, 3, 0, 1, 2, 0}) WriteInt(RemoteActionHolder::kStatePath, state);
  // Returns as soon as the count reaches 3 and gives up after 60 seconds. In the nine writes no
  // zero follows another zero, so each one is a change of the stored value.
  ASSERT_TRUE(calls.WaitFor(3));
  // The reaction judges each notification by the value it carries, so nothing but the three
  // zeros can have called it, however the deliveries interleave.
  EXPECT_EQ(calls.Count(), 3);
}

// A missing state counts as not pending, but a state of the wrong type throws. Of the numbers only
// 0 is pending; -1 is not.
TEST_F(RemoteActionTest, PendingMeansAStateOfZero) {
  EXPECT_FALSE(holder->isNewActionPending());  // missing
  for (int64_t state : {0, 1, 2, 3, -1}) {
    WriteInt(RemoteActionHolder::kStatePath, state);
    EXPECT_EQ(holder->isNewActionPending(), state == 0) << state;
  }
  // The store keeps a value's type, so the integer must be removed before text can take its place.
  Delete(RemoteActionHolder::kStatePath);
  WriteString(RemoteActionHolder::kStatePath, u"0");
  EXPECT_THROW(holder->isNewActionPending(), norv::BaseException);
}

// Status and task status are translated through separate names: 0 reads as "UnknownError" for the
// first and "Success" for the second.
TEST_F(RemoteActionTest, ResultsAreWrittenByName) {
  struct Case {
    int status;
    int taskStatus;
    std::u16string statusName;
    std::u16string taskStatusName;
  } cases[] = {
      {RemoteActionHolder::kStatusFinished, RemoteActionHolder::kTaskStatusSuccess, u"Finished",
       u"Success"},
      {RemoteActionHolder::kStatusFailed, RemoteActionHolder::kTaskStatusInternalError, u"Failed",
       u"InternalError"},
      {0, 0, u"UnknownError", u"Success"},
  };
  for (const auto& c : cases) {
    holder->setResult(c.status, c.taskStatus);
    EXPECT_EQ(ReadString(RemoteActionHolder::kResultStatusPath), c.statusName);
    EXPECT_EQ(ReadString(RemoteActionHolder::kResultTaskStatusPath), c.taskStatusName);
  }
  try {
    // Status 1 has a name but task status 2 has none, so the call throws halfway, after the first
    // of its two writes.
    holder->setResult(1, 2);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Unexpected key for convertion");
  }
  // The status before the unknown key was still written.
  EXPECT_EQ(ReadString(RemoteActionHolder::kResultStatusPath), u"Finished");
  holder->state().setValue(2);
  // Differs from the 2 just written, so the expected result can only be the stored value.
  const int64_t none = -1;
  EXPECT_EQ(holder->state().value(&none), 2);
}

}  // namespace
