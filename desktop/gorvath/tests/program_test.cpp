/*
 * Runs the built helper as a separate process on a test machine root and judges it by its exit
 * code, its log and the messages it sends back. The first tests cover runs that end by themselves:
 * help, the account check, missing libraries, an overlong key and a channel already in use. The
 * later ones start it elevated, play the client from the test process, and end it with an "end"
 * request carrying the right key. Those need the libraries bound in the test process too, before
 * any pump or send is used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gorvath_fixture.h"
#include "imports.h"
#include "message_pump.h"
#include "norv/delay_load.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace {

using gorvath::MessagePump;
using gorvath::testing::HelperLog;
using gorvath::testing::RecordingHandler;

// An account that is not an administrator. Its number reappears at the end of the account
// identifier that the last test looks for in the log.
const win32::testing::ChildOptions kNobody{.uid = 65534, .gid = 65534};

// Sends the request of args[0] to the helper's server with its zero byte, as the client does,
// from another account; the exit code is the send's result.
TOLM_TEST_CHILD(SendAsOtherAccount) {
  // The code 90 keeps a failed binding apart from a send result; the parent expects 0.
  if (DelayLoadLibrary(100, gorvath_imports::TOLMIPCDelayLoadInitialize, nullptr) != 0) return 90;
  BexloSendOptions32 options{};
  options.Size = sizeof(options);
  return gorvath_imports::TOLMIPCSend("NORVQuarantine", 2, 1, args[0].c_str(), args[0].size() + 1,
                                      nullptr, &options);
}

class GorvathProgramTest : public win32::testing::MachineTest {
 protected:
  // In both registry views.
  void SetDword(const char16_t* path, const char16_t* name, DWORD value) {
    // 32-bit and 64-bit processes see separate copies of parts of HKEY_LOCAL_MACHINE\SOFTWARE.
    // Writing both makes the value visible whichever view the reader uses.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE | view,
                                nullptr, &key, nullptr),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                               sizeof(value)),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
  }
  void SetEnableLua(DWORD value) {
    SetDword(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", u"EnableLUA",
             value);
  }
  // Starts the helper through the shell's elevated start, as the user interface does.
  HANDLE StartElevated(const char16_t* parameters) {
    win32::shell::RegisterSystemLibraries();
    std::u16string file = win32::ToWindowsPath(GORVATH_PATH);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Without this flag the shell returns no process handle. The caller owns the handle and must
    // close it, directly or through EndAndWait.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = u"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters;
    EXPECT_TRUE(ShellExecuteExW(&info)) << GetLastError();
    return info.hProcess;
  }
  // Sends "end" with the right key and waits for the helper's exit code.
  DWORD EndAndWait(RecordingHandler& client, HANDLE process, const char* key) {
    std::string request = std::string(R"({"command":"end","key":")") + key + "\"}";
    EXPECT_EQ(client.TOLMIPCSendMessage("NORVQuarantine", 1, request.c_str(), request.size() + 1,
                                        nullptr),
              0);
    EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    // The 99 is a marker: if the exit code cannot be read, it does not pass for the expected 0.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    CloseHandle(process);
    return code;
  }
  void MapAll() {
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"json-c.dll", JSONC_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(1400, u"kavoapi32.dll", KAVOAPI32_PATH));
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

TEST_F(GorvathProgramTest, UacOffEndsANonAdministratorWithCodeTwoBeforeTheArgumentCheck) {
  // With every library mapped, an exit code of 1 below cannot come from a failed load.
  MapAll();
  struct Case {
    const char* name;
    int enableLua;  // -1: no value
    std::vector<std::string> args;
    int exitCode;
  };
  // The case without a value must run first, since later cases leave EnableLUA set. It has no
  // arguments either, which alone would give 1, so the 2 shows that the account check comes
  // earlier. With EnableLUA at 1 the same account gets past that check, and its single argument
  // then gives 1.
  for (const Case& c : {Case{"no value, no arguments", -1, {}, 2},
                        Case{"0, two arguments", 0, {"Client", "key"}, 2},
                        Case{"1, one argument", 1, {"Client"}, 1}}) {
    if (c.enableLua >= 0) SetEnableLua(static_cast<DWORD>(c.enableLua));
    auto run = win32::testing::RunProgram(GORVATH_PATH, c.args, kNobody);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << run.err;
  }
  // An administrator passes the check with UAC off.
  SetEnableLua(0);
  // No account is given here, so the helper runs as the test's own. The 1 comes from the argument
  // check, which is reached only after the account check has passed.
  EXPECT_EQ(win32::testing::RunProgram(GORVATH_PATH, {"Client"}).exitCode, 1);
}

TEST_F(GorvathProgramTest, StartUpFailuresEndWithCodeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::u16string, std::string>> mapped;  // family 100 unless kavoapi32
    const char* logged;
  };
  // Each case after the second maps one more library than the one before and expects the failure
  // to move on to the next: Bexlo.dll, Keltra_32.dll, kavoapi32.dll, json-c.dll. Mappings stay in
  // the root between cases, so a new case must keep this order.
  const std::vector<Case> cases = {
      {"one argument", {"Client"}, {}, "wmain: Invalid command line"},
      {"nothing mapped",
       {"Client", "key"},
       {},
       "DelayLoadHelper::LoadDll: Delay load error 1, dll='Bexlo.dll'"},
      {"no settings client",
       {"Client", "key"},
       {{u"Bexlo.dll", BEXLO_PATH}},
       "DelayLoadHelper::LoadDll: Delay load error 1, dll='Keltra_32.dll'"},
      {"no engine library",
       {"Client", "key"},
       {{u"Bexlo.dll", BEXLO_PATH}, {u"Keltra_32.dll", KELTRA_32_PATH}},
       "DelayLoadHelper::LoadDll: Delay load error 1, dll='kavoapi32.dll'"},
      {"no json-c",
       {"Client", "key"},
       {{u"Bexlo.dll", BEXLO_PATH},
        {u"Keltra_32.dll", KELTRA_32_PATH},
        {u"kavoapi32.dll", KAVOAPI32_PATH}},
       "DelayLoadHelper::LoadDll: Delay load error 1, dll='json-c.dll'"},
  };
  // The delay-load lines are written at level 5.
  SetDword(u"SOFTWARE\\Norvane\\TOLM\\Logging", u"LogLevel", 5);
  for (const Case& c : cases) {
    for (const auto& [name, path] : c.mapped)
      ASSERT_TRUE(
          win32::testing::MapDelayLoadLibrary(name == u"kavoapi32.dll" ? 1400 : 100, name, path));
    auto run = win32::testing::RunProgram(GORVATH_PATH, c.args);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    // The log also gathers over the cases, which is why each one looks for a line of its own.
    EXPECT_NE(HelperLog(root()).find(c.logged), std::string::npos) << c.name;
  }
  EXPECT_NE(HelperLog(root()).find("wmain: Failed to initialize Quarantine API"),
            std::string::npos);
  EXPECT_NE(HelperLog(root()).find("wmain: Cannot load json-c library"), std::string::npos);
}

TEST_F(GorvathProgramTest, AKeyOnStandardInputLongerThanAnyKeyEndsWithCodeOne) {
  MapAll();
  // The argument "-" makes the helper take the key from standard input, which is given 5,000
  // characters here.
  auto run = win32::testing::RunProgram(GORVATH_PATH, {"Client", "-"}, {}, std::string(5000, 'k'));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(HelperLog(root()).find("wmain: The request key cannot be read from standard input"),
            std::string::npos)
      << HelperLog(root());
}

TEST_F(GorvathProgramTest, AServerNameAlreadyServedEndsWithCodeOne) {
  BindInTest();
  RecordingHandler squatter;
  MessagePump pump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // The test process holds the channel name first, so the helper cannot start its own server. Its
  // arguments and libraries are in order, leaving the name as the cause.
  ASSERT_TRUE(pump.Start(&squatter, "NORVQuarantine", 0));
  auto run = win32::testing::RunProgram(GORVATH_PATH, {"Client", "key"});
  EXPECT_EQ(run.exitCode, 1);
  pump.Stop();
}

TEST_F(GorvathProgramTest, StartedElevatedByAClientItSendsTheStatusAndEndsOnEnd) {
  BindInTest();
  RecordingHandler client;
  MessagePump pump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // The reply channel has to be open before the helper starts, because the helper sends its status
  // without being asked.
  ASSERT_TRUE(pump.Start(&client, "GorvathTestClient", 1));
  HANDLE process = StartElevated(u"GorvathTestClient key-1");
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return client.Requests().size() == 1; }, 30000));
  // The spacing is that of json-c's serialisation in the recording handler, not necessarily of the
  // bytes sent.
  EXPECT_EQ(client.Requests()[0], R"({ "command": "status", "result": "ok" })");
  // A wrong key is dropped; the right one ends the helper.
  for (const char* request :
       {R"({"command":"end","key":"key-2"})", R"({"command":"end","key":"key-1"})"}) {
    // The send returns 0 for the wrong key as well: it reports delivery, not acceptance. Had
    // "key-2" ended the helper, the second send would have no server to reach.
    EXPECT_EQ(client.TOLMIPCSendMessage("NORVQuarantine", 1, request,
                                        std::char_traits<char>::length(request) + 1, nullptr),
              0);
  }
  ASSERT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(process);
  std::string log = HelperLog(root());
  EXPECT_EQ(log.find("key-1"), std::string::npos);
  pump.Stop();
}

TEST_F(GorvathProgramTest, AMissingReplyChannelIsLoggedAndTheHelperServesOn) {
  BindInTest();
  RecordingHandler client;
  HANDLE process = StartElevated(u"NoSuchClientChannel key-3");
  ASSERT_NE(process, nullptr);
  // No status can arrive here, so the log line is the sign that start-up got past the failed
  // reply. The "end" request then shows that the server still answers.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        return HelperLog(root()).find("Failed to send status message to client") !=
               std::string::npos;
      },
      30000));
  EXPECT_EQ(EndAndWait(client, process, "key-3"), 0u);
}

TEST_F(GorvathProgramTest, TheRightKeyFromAnotherNonAdministratorAccountIsDropped) {
  BindInTest();
  RecordingHandler client;
  MessagePump pump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(pump.Start(&client, "GorvathTestClient", 1));
  HANDLE process = StartElevated(u"GorvathTestClient key-4");
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return client.Requests().size() == 1; }, 30000));
  // The other account's sends are delivered (their callbacks have returned) but do not end the
  // helper; the first is logged with the account, the second adds no line.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                  "SendAsOtherAccount", {R"({"command":"end","key":"key-4"})"}, kNobody)),
              0);
  // A wait of zero only asks whether the process has ended; the timeout means it is still running
  // after both sends.
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  // The same key now works from the test's own account, so the earlier requests were dropped for
  // their sender and not for their content.
  EXPECT_EQ(EndAndWait(client, process, "key-4"), 0u);
  pump.Stop();
  const std::string log = HelperLog(root());
  const std::string line = "MessagePump::OnMessage: Dropped a message of account S-1-5-21-";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // The search starts at the line found above, and the next one starts a character later, so that
  // it can only match a second such line.
  EXPECT_NE(log.find("-65534, which is neither", first), std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

}  // namespace
