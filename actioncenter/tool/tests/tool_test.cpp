// The actioncenter tool against the real store: its command lines, posting with every option,
// listing, existence, clean-up, blockers, popup requests to a session's action center and a
// caller of another account; its exit status is the client library's result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambrel_fixture.h"

namespace {

using ambrel_test::json;
using ambrel_test::kMachine;
using ambrel_test::kUser;
using ambrel_test::Received;
using ambrel_test::Utf16Bytes;

// Runs the built program as a child process, so the tests see what a shell would: exit status,
// output and error text. The options choose the account and session it runs under.
win32::testing::ProgramRun Tool(const std::vector<std::string>& arguments,
                                const win32::testing::ChildOptions& options = {}) {
  return win32::testing::RunProgram(ACTIONCENTER_TOOL, arguments, options);
}

class ActionCenterToolTest : public ambrel_test::AmbrelTest {};

// Needs no store, since each of these lines is settled by the parser; hence a plain TEST without
// the fixture.
TEST(ActionCenterToolLine, HelpAndCommandLinesItCannotUse) {
  win32::testing::ProgramRun help = Tool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: actioncenter post"), std::string::npos);
  EXPECT_EQ(help.err, "");
  struct Case {
    std::vector<std::string> arguments;
    // A part of the expected error text, enough to tell which check refused the line.
    std::string complaint;
  } cases[] = {
      {{}, "a command is needed"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"post", "id", "100", "3", "title"}, "post needs"},
      {{"post", "id", "many", "3", "t", "h"}, "integers"},
      {{"post", "id", "100", "3", "t", "h", "--button", "a", "0", "c", "p"}, "--button needs"},
      {{"post",     "id", "100", "3", "t", "h", "--button", "a", "2", "c", "p", "0",
        "--button", "b",  "2",   "c", "p", "0", "--button", "c", "2", "c", "p", "0"},
       "at most two buttons"},
      {{"post", "id", "100", "3", "t", "h", "--colour", "red"}, "unknown option --colour"},
      {{"exists"}, "exists needs an ID"},
      {{"block"}, "one REQUESTER"},
      {{"cleanup", "now"}, "no arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    win32::testing::ProgramRun run = Tool(c.arguments);
    // 4 is the invalid argument result, which the tool also uses for command lines it cannot read.
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
    // Complaints go to standard error alone, so a script reading the output never takes one for a
    // result.
    EXPECT_EQ(run.out, "");
  }
}

// Follows one message through its life on the machine-wide list: posted with every option, listed,
// replaced under the same id and cleaned up.
TEST_F(ActionCenterToolTest, PostsListsChecksAndCleansTheMachineList) {
  win32::testing::ProgramRun posted =
      Tool({"post",      "engine.old", "1400",   "2",         "Engine is old", "<p>Update it</p>",
            "--all",     "--flags",    "4",      "--help-id", "help-3",        "--icon",
            "C:\\i.ico", "--button",   "Update", "5",         "UPDATER;LA;9",  "{}",
            "1",         "--button",   "Close",  "3",         "close",         "",
            "0"});
  ASSERT_EQ(posted.exitCode, 0) << posted.err;
  win32::testing::ProgramRun listed = Tool({"list", "--all"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  json list = json::parse(listed.out);
  ASSERT_EQ(list.size(), 1u);
  // The printed list must equal what the store holds; the checks after it tie single fields to the
  // options that set them.
  EXPECT_EQ(list, StoredMessages(kMachine));
  EXPECT_EQ(list[0]["family_id"], 1400);
  EXPECT_EQ(list[0]["flags"], 4);
  EXPECT_EQ(list[0]["help_id"], "help-3");
  EXPECT_EQ(list[0]["icon_data"]["path"], "C:\\i.ico");
  ASSERT_EQ(list[0]["button_data"].size(), 2u);
  EXPECT_EQ(list[0]["button_data"][0]["action_context"], "UPDATER;LA;9");
  EXPECT_EQ(list[0]["button_data"][1]["label"], "Close");

  EXPECT_EQ(Tool({"exists", "engine.old", "--all"}).out, "1\n");
  EXPECT_EQ(Tool({"exists", "engine.new", "--all"}).out, "0\n");
  // A refused button and an incomplete message give the library's results.
  EXPECT_EQ(
      Tool({"post", "bad", "1", "2", "t", "h", "--all", "--button", "Go", "5", "X;ZZ;1", "", "0"})
          .exitCode,
      4);
  // The tool passes the empty HTML on, so the 8 for an incomplete message is the library's own
  // result.
  EXPECT_EQ(Tool({"post", "empty.html", "1", "2", "t", "", "--all"}).exitCode, 8);
  ASSERT_EQ(
      Tool({"post", "engine.old", "1400", "6", "Engine updated", "<p>Done</p>", "--all"}).exitCode,
      0);
  // Without --all the caller's own list is asked, so the answer is 0 although the message is still
  // on the machine list.
  EXPECT_EQ(Tool({"exists", "engine.old"}).out, "0\n");
  EXPECT_EQ(Tool({"cleanup"}).exitCode, 0);
  EXPECT_EQ(json::parse(Tool({"list", "--all"}).out), json::array());
}

TEST_F(ActionCenterToolTest, BlocksAndUnblocksPopups) {
  ASSERT_EQ(Tool({"block", "updater"}).exitCode, 0);
  std::optional<json> blocked = ReadValue(kMachine, ambrel_test::kBlockedPath);
  ASSERT_TRUE(blocked);
  ASSERT_EQ(blocked->size(), 1u);
  EXPECT_EQ((*blocked)[0]["id"], "updater");
  ASSERT_EQ(Tool({"unblock", "updater"}).exitCode, 0);
  // Unblocking the last requester leaves an empty array in the store, not a missing value.
  EXPECT_EQ(ReadValue(kMachine, ambrel_test::kBlockedPath), json::array());
  // Blocking is machine-wide, so an ordinary user is denied.
  EXPECT_EQ(Tool({"block", "user"}, AsUser(kUser)).exitCode, 2);
}

// An ordinary user may post, list and query on the own list, while everything aimed at the machine
// or at all sessions ends with access denied.
TEST_F(ActionCenterToolTest, AnotherAccountUsesItsOwnListOnly) {
  win32::testing::ProgramRun refused =
      Tool({"post", "to.machine", "100", "3", "t", "h", "--all"}, AsUser(kUser));
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("posting failed: 2"), std::string::npos) << refused.err;
  ASSERT_EQ(Tool({"post", "own", "100", "3", "t", "h"}, AsUser(kUser)).exitCode, 0);
  win32::testing::ProgramRun listed = Tool({"list"}, AsUser(kUser));
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  json list = json::parse(listed.out);
  // Exactly one entry: the refused post did not fall back to the user's own list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "own");
  EXPECT_EQ(Tool({"exists", "own"}, AsUser(kUser)).out, "1\n");
  EXPECT_EQ(Tool({"cleanup"}, AsUser(kUser)).exitCode, 2);
  EXPECT_EQ(Tool({"popup", "--all"}, AsUser(kUser)).exitCode, 2);
}

// Session 3 has a receiver standing in for its action center, and session 4 has none.
TEST_F(ActionCenterToolTest, AsksTheSessionsActionCentersToPopUpAndClose) {
  StartSessionReceiver(kUser, 3);
  EXPECT_EQ(Tool({"popup", "engine.old", "--all"}).exitCode, 0);
  EXPECT_EQ(Tool({"close"}, AsUser(kUser, 3)).exitCode, 0);
  // Waits until session 3 has both requests, since they reach the receiver in another process or
  // thread than the tool's.
  ASSERT_TRUE(WaitForReceived(3, 2));
  // The popup arrives as 3501 with the id as UTF-16 bytes, 20 for the ten characters of
  // "engine.old"; the close had no id, so 3502 carries an empty payload.
  EXPECT_EQ(ReceivedBy(3), (std::vector<Received>{{3501, Utf16Bytes(u"engine.old")}, {3502, ""}}));
  // With nobody listening in session 4 the request fails, and the tool passes on that result.
  EXPECT_EQ(Tool({"popup"}, AsUser(kUser, 4)).exitCode, 1);
}

}  // namespace
