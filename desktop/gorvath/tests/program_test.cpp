#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gorvath_fixture.h"
#include "imports.h"
#include "message_pump.h"
#include "norv/delay_load.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace {

using gorvath::MessagePump;
using gorvath::testing::HelperLog;
using gorvath::testing::RecordingHandler;

class GorvathProgramTest : public win32::testing::MachineTest {
 protected:
  void MapAll() {
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"json-c.dll", JSONC_PATH));
  }
  // The test's own side of the messaging library and json-c, for a client or a squatter.
  void BindInTest() {
    MapAll();
    ASSERT_EQ(DelayLoadLibrary(100, gorvath_imports::TOLMIPCDelayLoadInitialize, nullptr), 0);
    ASSERT_EQ(DelayLoadLibrary(1400, gorvath_imports::JsonCProbe, nullptr), 0);
  }
};

TEST_F(GorvathProgramTest, HelpIsPrintedOnStandardOutput) {
  auto run = win32::testing::RunProgram(GORVATH_PATH, {"--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("Usage: Gorvath"), std::string::npos);
}

TEST_F(GorvathProgramTest, StartUpFailuresEndWithCodeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::u16string, std::string>> mapped;  // family 100 unless json-c
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"one argument", {"Client"}, {}, "wmain: Invalid command line"},
      {"nothing mapped", {"Client", "key"}, {}, nullptr},
      {"no settings client", {"Client", "key"}, {{u"Bexlo.dll", BEXLO_PATH}}, nullptr},
      {"no json-c",
       {"Client", "key"},
       {{u"Bexlo.dll", BEXLO_PATH}, {u"Keltra_32.dll", KELTRA_32_PATH}},
       "wmain: Cannot load json-c library"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, path] : c.mapped)
      ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, name, path));
    auto run = win32::testing::RunProgram(GORVATH_PATH, c.args);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    if (c.logged != nullptr) {
      EXPECT_NE(HelperLog(root()).find(c.logged), std::string::npos) << c.name;
    }
  }
}

TEST_F(GorvathProgramTest, AServerNameAlreadyServedEndsWithCodeOne) {
  BindInTest();
  RecordingHandler squatter;
  MessagePump pump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(pump.Start(&squatter, "NORVQuarantine", 0));
  auto run = win32::testing::RunProgram(GORVATH_PATH, {"Client", "key"});
  EXPECT_EQ(run.exitCode, 1);
  pump.Stop();
}

TEST_F(GorvathProgramTest, StartedElevatedByAClientItSendsTheStatusAndEndsOnEnd) {
  BindInTest();
  RecordingHandler client;
  MessagePump pump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(pump.Start(&client, "GorvathTestClient", 1));
  win32::shell::RegisterSystemLibraries();
  std::u16string file = win32::ToWindowsPath(GORVATH_PATH);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"runas";
  info.lpFile = file.c_str();
  info.lpParameters = u"GorvathTestClient key-1";
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  ASSERT_NE(info.hProcess, nullptr);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return client.Requests().size() == 1; }, 30000));
  EXPECT_EQ(client.Requests()[0], R"({ "command": "status", "result": "ok" })");
  // A wrong key is dropped; the right one ends the helper.
  for (const char* request :
       {R"({"command":"end","key":"key-2"})", R"({"command":"end","key":"key-1"})"}) {
    EXPECT_EQ(client.TOLMIPCSendMessage("NORVQuarantine", 1, request,
                                        std::char_traits<char>::length(request) + 1, nullptr),
              0);
  }
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(info.hProcess);
  std::string log = HelperLog(root());
  EXPECT_EQ(log.find("key-1"), std::string::npos);
  pump.Stop();
}

}  // namespace
