/*
 * Checks two layers of the tool: the built program, run as a child process with its exit code and
 * output examined, and the reply check, called directly in this process. The program cases all end
 * before a helper runs, so they cover the help text, refused command lines and a helper path that
 * leads nowhere.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_check.h"
#include "win32_testing.h"

namespace {

class DesktopUiTest : public win32::testing::MachineTest {};

TEST_F(DesktopUiTest, HelpIsPrintedOnStandardOutput) {
  auto run = win32::testing::RunProgram(DESKTOPUI_PATH, {"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("Usage: desktopui filecontrol"), std::string::npos);
}

TEST_F(DesktopUiTest, AWrongCommandLineEndsWithCodeTwo) {
  // Each entry fails at a check in ParseArguments or for want of arguments: "soon" is not a
  // number, --replies is refused without --stdin, and --stdin takes no command.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"quarantine", "list"},
      {"filecontrol"},
      {"filecontrol", "--key"},
      {"filecontrol", "--timeout-ms", "soon", "list"},
      {"filecontrol", "--replies", "1", "list"},
      {"filecontrol", "--stdin", "list"},
      {"filecontrol", "--bogus", "list"},
      {"filecontrol", "--channel", "", "list"},
  };
  for (const auto& args : cases) {
    auto run = win32::testing::RunProgram(DESKTOPUI_PATH, args);
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(args);
    EXPECT_NE(run.err.find("wrong command line"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(DesktopUiTest, AHelperThatCannotBeStartedEndsWithCodeOne) {
  // The command line is valid here, so the run gets past parsing and fails at the elevated start.
  auto run = win32::testing::RunProgram(
      DESKTOPUI_PATH, {"filecontrol", "--helper", (root() / "no-such-helper").string(), "list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("cannot start the helper"), std::string::npos);
  EXPECT_EQ(run.out, "");
}

// A reply counts as ok only as a JSON object whose own "result" is the string "ok".
TEST(ReplyCheckTest, OnlyAnObjectWhoseResultIsOkIsOk) {
  struct Case {
    const char* reply;
    bool ok;
  };
  for (const Case& c : {
           // The inner "result" sits at depth 3 (object, array, object), and only depth 1 counts,
           // so its "error" changes nothing.
           Case{R"({"command":"list","result":"ok","items":[{"result":"error"}]})", true},
           Case{R"({"result": "ok"})", true},
           Case{R"({"result":"error"})", false},
           Case{R"({"command":"list","items":[{"result":"ok"}]})", false},
           Case{R"({"result":"ok","result":"error"})", false},
           Case{R"({"result":"error","result":"ok"})", true},
           Case{R"({"result":["ok"]})", false},
           Case{R"({"result":{"result":"ok"}})", false},
           Case{R"({"result":true})", false},
           Case{R"(["result","ok"])", false},
           Case{R"("ok")", false},
           Case{R"({"result":"ok"} trailing)", false},
           Case{R"({"result":"ok")", false},
           Case{"", false},
       }) {
    EXPECT_EQ(desktopui::IsOkReply(c.reply), c.ok) << c.reply;
  }
}

}  // namespace
