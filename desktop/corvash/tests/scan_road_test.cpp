// The whole road of a scan request: an EICAR sample chosen in deskshell's context menu by the
// logged-on user reaches desktopui's scans in that user's session, which runs the scanner Tavrel
// on it against the engine stand-in and the real store; the scanner finds the infection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bexlo/bexlo.h"
#include "corvash_fixture.h"
#include "engine_process.h"
#include "win32/registry.h"

namespace {
namespace fs = std::filesystem;
using corvash::testing::CorvashTest;
using kavo_test::EngineProcess;

// Runs desktopui in a child process as uid 65534. args[0] is the file that receives its output,
// args[1] the session number, and the rest go to the program unchanged, so at least two arguments
// are required.
TOLM_TEST_CHILD(RoadScansUi) {
  std::vector<std::string> rest(args.begin() + 2, args.end());
  win32::testing::ChildOptions options{.uid = 65534, .gid = 65534};
  options.extraEnv.push_back("TOLM_SESSION_ID=" + args[1]);
  options.extraEnv.push_back("LOCALAPPDATA=C:\\UserLocal");
  auto run = win32::testing::RunProgram(DESKTOPUI_PATH, rest, options, {}, 180000);
  // Written only once the program has ended, standard output first, so the test reads the file
  // after waiting for this child.
  std::ofstream(args[0]) << run.out << run.err;
  return run.exitCode;
}

class ScanRoadTest : public CorvashTest {
 protected:
  void SetUp() override {
    CorvashTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    for (const auto& [name, path] :
         std::vector<std::pair<std::u16string, const char*>>{{u"Brenlow.dll", BRENLOW_PATH},
                                                             {u"Ostrel_32.dll", OSTREL_32_PATH},
                                                             {u"Tressick.dll", TRESSICK_PATH}})
      ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, name, path));
    fs::path texts = root() / "drive_c/Program Files/Norvane/Customization";
    fs::create_directories(texts);
    // The scan side runs as another user, who needs read and search rights on each folder on the
    // way to the texts: Customization, Norvane and Program Files. The walk stops before drive_c.
    for (fs::path p = texts; p != root() / "drive_c"; p = p.parent_path())
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(REPORT_TEXTS, texts / "200.txt", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(EngineProcess::MapLibrary());
    ASSERT_TRUE(engine_.Start());
    auto run = Shell({"register", CORVASH_PATH}, true);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Store(u"windows.varnek.internal.unload_status", "\"On\"");
  }
  // GoogleTest calls this even after a failed SetUp. ui_ is positive only while the child has not
  // been waited for, that is, when the test ended early.
  void TearDown() override {
    if (ui_ > 0) win32::testing::EndChild(ui_);
    engine_.Kill();
    CorvashTest::TearDown();
  }
  EngineProcess engine_;
  pid_t ui_ = -1;
};

TEST_F(ScanRoadTest, AnEicarSampleChosenInTheMenuIsScannedAndFound) {
  fs::path samples = root() / "drive_c/samples";
  fs::create_directories(samples);
  fs::permissions(samples, fs::perms::all);
  // The single quotes keep the path one argument for the shell that std::system starts.
  std::string command =
      EngineProcess::ToolPath() + " sample eicar '" + (samples / "eicar0.exe").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // Lets uid 65534 read the sample, which this test's own user created.
  fs::permissions(samples / "eicar0.exe", fs::perms::others_read, fs::perm_options::add);

  fs::path out = root() / "road.out";
  ui_ = win32::testing::SpawnChild(
      "RoadScansUi", {out.string(), std::to_string(session_), "scans", "--count", "1", "--scanner",
                      TAVREL_PATH, "--timeout-ms", "150000"});
  std::string channel = "AntivirusMsgPump_" + std::to_string(session_);
  // The menu command must not be sent before the session's message channel has a server, or no one
  // would be there to take the request.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return BexloIsServerRunning(channel.c_str(), 2) == 1; },
                                      30000));
  auto run = Shell({"invoke", "C:\\samples\\eicar0.exe", "--verb", "CppDisplayFileName"});
  EXPECT_NE(run.out.find("invoke 0x00000000\n"), std::string::npos) << run.out << run.err;
  int code = win32::testing::WaitChild(ui_, 180000);
  // The child has been waited for, so TearDown must not end a process by this number again.
  ui_ = -1;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(code, 0) << text.str();
  // The message is JSON, so each backslash of the path appears doubled in the output; the scan
  // line checked below carries the plain path.
  EXPECT_NE(text.str().find(
                "message {\"msgvarid\":\"scan\",\"path\":[\"C:\\\\samples\\\\eicar0.exe\"]}\n"),
            std::string::npos)
      << text.str();
  // The scanner's exit code for a scan that found infections.
  EXPECT_NE(text.str().find("scan C:\\samples\\eicar0.exe exit 3\n"), std::string::npos)
      << text.str();
}

}  // namespace
