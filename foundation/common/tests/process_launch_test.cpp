/*
 * Launches programs into user sessions of an emulated Windows machine and checks which user they
 * run as and which arguments reach them. The launcher is a shell script that writes its uid,
 * session id and arguments to a file named after the session. A test writes the session list
 * first, then installs the script, starts it and waits on the returned handles. Only after that
 * wait are the record files read, because another process writes them. Other tests check just the
 * command lines, the choice of sessions and the COM state left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "norv/process.h"
#include "win32/machine.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/userenv.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;
using win32::wts::Session;

class ProcessLaunchTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();  // lays out the drives before tests write files below them
    win32::shell::RegisterSystemLibraries();
    records_ = root() / "drive_c/Records";
    // Launched scripts run under uids such as 65534 and 1 and each creates a file here, so the
    // folder is writable for everyone.
    fs::create_directories(records_);
    ::chmod(records_.c_str(), 01777);
  }

  // The launcher, as a program that writes who it runs as and what it was given, per session.
  void InstallLauncher(const std::string& file) {
    fs::path folder = root() / "drive_c/Program Files/Norvane";
    fs::create_directories(folder);
    // The records path is fixed when the script is written, while the session id is expanded when
    // it runs, so one script serves all sessions. Each argument gets its own line, which shows
    // where the command line was split.
    std::ofstream(folder / file)
        << "#!/bin/sh\n{ id -u; printf '%s\\n' \"$TOLM_SESSION_ID\"; for a in \"$@\"; do "
           "printf 'arg:%s\\n' \"$a\"; done; } > \""
        << records_.string() << "/$TOLM_SESSION_ID\"\n";
    ::chmod((folder / file).c_str(), 0755);
  }
  // The view decides which side of the registry receives the text. A failed ASSERT returns only
  // from this helper, and the calling test carries on.
  static void Import(const std::u16string& text, REGSAM view) {
    ASSERT_EQ(win32::registry::ImportRegText(u"Windows Registry Editor Version 5.00\r\n\r\n" + text,
                                             view),
              ERROR_SUCCESS);
  }
  // Gives an empty list when the session wrote no file, since the stream then fails on the first
  // read.
  std::vector<std::string> Record(DWORD session) {
    std::ifstream in(records_ / std::to_string(session));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // Allows ten seconds for each handle, and uses EXPECT so that one failure does not skip the
  // remaining waits.
  static void WaitAll(const NorvProcess::HandleList& handles) {
    for (HANDLE h : handles) EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  }
  // Only sessions 1 and 2 have a user and are active or disconnected. Session 0 is active without
  // a user, and session 3 merely listens. The tests below expect launches in 1 and 2 alone.
  static void MixedSessions() {
    ASSERT_EQ(win32::wts::WriteSessions({Session{0, WTSActive, std::nullopt, u"Services"},
                                         Session{1, WTSActive, 65534, u"Console"},
                                         Session{2, WTSDisconnected, 1, u"RDP-Tcp#2"},
                                         Session{3, WTSListen, std::nullopt, u"RDP-Tcp"}}),
              ERROR_SUCCESS);
  }

  fs::path records_;
};

TEST(ProcessCommandLine, QuotesTheApplicationAndAppendsArgumentsUnchanged) {
  struct Case {
    const char16_t* application;
    const char16_t* arguments;
    const char16_t* expected;
  } cases[] = {
      {u"C:\\Program Files\\a.exe", nullptr, u"\"C:\\Program Files\\a.exe\""},
      {u"C:\\Program Files\\a.exe", u"-x", u"\"C:\\Program Files\\a.exe\" -x"},
      {u"C:\\Program Files\\a.exe", u"", u"\"C:\\Program Files\\a.exe\" "},
      {u"a", u"\"q\" r", u"\"a\" \"q\" r"},
  };
  // Null arguments add nothing after the closing quote, while an empty string still adds the
  // separating space. Quotes inside the arguments pass through without escaping.
  for (const auto& c : cases) {
    char16_t* line = NorvProcess::BuildCommandLine(c.application, c.arguments);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::u16string(line), c.expected);
    // The line comes back as an array owned by the caller.
    delete[] line;
  }
  EXPECT_EQ(NorvProcess::BuildCommandLine(nullptr, u"x"), nullptr);
}

TEST_F(ProcessLaunchTest, ActiveSessionIsTheLastActiveUserSession) {
  using S = std::vector<Session>;
  // The last case lists session 5 before session 3 and still expects 5, so position in the written
  // list does not decide. Session 0 is the answer only when no other session is active, and
  // 0xFFFFFFFF means that none is.
  struct Case {
    S sessions;
    DWORD expected;
  } cases[] = {
      {S{{0, WTSActive, std::nullopt, u"Services"},
         {1, WTSDisconnected, 65534, u"A"},
         {2, WTSActive, 1, u"B"}},
       2},
      {S{{0, WTSActive, std::nullopt, u"Services"}}, 0},
      {S{{0, WTSDisconnected, std::nullopt, u"Services"}, {1, WTSDisconnected, 65534, u"A"}},
       0xFFFFFFFF},
      {S{{0, WTSActive, std::nullopt, u"Services"},
         {5, WTSActive, 1, u"A"},
         {3, WTSActive, 65534, u"B"}},
       5},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(win32::wts::WriteSessions(c.sessions), ERROR_SUCCESS);
    EXPECT_EQ(NorvProcess::GetActiveSessionId(), c.expected);
  }
}

TEST_F(ProcessLaunchTest, SessionIdsAreTheActiveAndDisconnectedUserSessions) {
  MixedSessions();
  // The stale 99 shows that the call replaces the list instead of appending to it.
  std::vector<DWORD> ids{99};
  NorvProcess::GetSessionIds(ids);
  EXPECT_EQ(ids, (std::vector<DWORD>{1, 2}));
}

TEST_F(ProcessLaunchTest, StartInAllSessionsRunsTheProgramAsEachSessionsUser) {
  MixedSessions();
  InstallLauncher("record");
  NorvProcess::HandleList handles =
      NorvProcess::StartInAllSessions(u"C:\\Program Files\\Norvane\\record", u"--flag value");
  ASSERT_EQ(handles.size(), 2u);
  WaitAll(handles);
  // The uid comes first, then the session id, then the arguments split at the space.
  std::vector<std::string> first{"65534", "1", "arg:--flag", "arg:value"};
  std::vector<std::string> second{"1", "2", "arg:--flag", "arg:value"};
  EXPECT_EQ(Record(1), first);
  EXPECT_EQ(Record(2), second);
  EXPECT_FALSE(fs::exists(records_ / "0"));
  EXPECT_FALSE(fs::exists(records_ / "3"));
}

TEST_F(ProcessLaunchTest, SessionWithoutAUserStartsNothing) {
  MixedSessions();
  InstallLauncher("record");
  EXPECT_EQ(NorvProcess::StartInSession(u"C:\\Program Files\\Norvane\\record", u"", 3), nullptr);
  // Session 3 is listed but has no user, and 77 is not listed at all. Both give a null handle.
  EXPECT_EQ(NorvProcess::StartInSession(u"C:\\Program Files\\Norvane\\record", u"", 77), nullptr);
  EXPECT_FALSE(fs::exists(records_ / "3"));
}

TEST_F(ProcessLaunchTest, StartUiAppRunsTheLauncherWithTheEncodedParameters) {
  MixedSessions();
  InstallLauncher("Lanth_32.exe");
  HANDLE handle = nullptr;
  EXPECT_FALSE(NorvProcess::StartUiApp(u"Settings", u"a=b", 1, handle));  // no launcher configured
  EXPECT_EQ(handle, nullptr);
  // The launcher path is looked up in the 32-bit view. Registry text doubles each backslash, and
  // the C++ literal doubles them again.
  Import(
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Halvrin]\r\n"
      u"\"OpenCommand\"=\"C:\\\\Program Files\\\\Norvane\\\\Lanth_32.exe\"\r\n",
      KEY_WOW64_32KEY);
  auto command = NorvProcess::GetUiAppCommand(u"Settings", u"a=b");
  // The parameters travel as base64: the three bytes of a=b become the four characters YT1i, with
  // no padding. Empty parameters drop the option altogether.
  EXPECT_EQ(command.first, u"--run_dotnet_app Settings --dotnet_app_params YT1i");
  EXPECT_EQ(command.second, u"C:\\Program Files\\Norvane\\Lanth_32.exe");
  EXPECT_EQ(NorvProcess::GetUiAppCommand(u"Settings", u"").first, u"--run_dotnet_app Settings");

  ASSERT_TRUE(NorvProcess::StartUiApp(u"Settings", u"a=b", 1, handle));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
  std::vector<std::string> expected{
      "65534", "1", "arg:--run_dotnet_app", "arg:Settings", "arg:--dotnet_app_params", "arg:YT1i"};
  EXPECT_EQ(Record(1), expected);
  // A session whose token cannot be had: the launcher is there, so true, with a null handle.
  EXPECT_TRUE(NorvProcess::StartUiApp(u"Settings", u"", 3, handle));
  // The handle was still set from the start in session 1, so null here shows that the call resets
  // it.
  EXPECT_EQ(handle, nullptr);
  // A name that is not plain could smuggle options into the launcher's command line.
  EXPECT_EQ(NorvProcess::GetUiAppCommand(u"Settings --evil", u"").second, u"");
  EXPECT_FALSE(NorvProcess::StartUiApp(u"x\" --evil", u"", 1, handle));
}

TEST_F(ProcessLaunchTest, InstalledLauncherStartsInEverySessionWithQuotedParameters) {
  MixedSessions();
  InstallLauncher("Lanth_32.exe");
  NorvProcess::HandleList handles;
  EXPECT_FALSE(NorvProcess::StartUiAppInAllSessions(u"Notifier", u"x", handles));
  Import(
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\TOLM]\r\n"
      u"\"InstallationFolder\"=\"C:\\\\Program Files\\\\Norvane\\\\\"\r\n",
      KEY_WOW64_32KEY);
  // This command passes the parameters as quoted text, not base64. Each inner quote is doubled, so
  // the launcher receives say "hi" as one argument.
  auto command = NorvProcess::GetInstalledUiAppCommand(u"Notifier", u"say \"hi\"");
  EXPECT_EQ(command.first, u"--run_dotnet_app Notifier --dotnet_app_params \"say \"\"hi\"\"\"");
  EXPECT_EQ(command.second, u"C:\\Program Files\\Norvane\\Lanth_32.exe");
  ASSERT_TRUE(NorvProcess::StartUiAppInAllSessions(u"Notifier", u"say \"hi\"", handles));
  ASSERT_EQ(handles.size(), 2u);
  WaitAll(handles);
  std::vector<std::string> tail{"arg:--run_dotnet_app", "arg:Notifier", "arg:--dotnet_app_params",
                                "arg:say \"hi\""};
  auto first = Record(1);
  auto second = Record(2);
  // Six lines are the uid, the session id and four arguments. The size checks stop the test before
  // the indexing below could run past the end.
  ASSERT_EQ(first.size(), 6u);
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(first[0], "65534");
  EXPECT_EQ(second[0], "1");
  EXPECT_EQ(std::vector<std::string>(first.begin() + 2, first.end()), tail);
  EXPECT_EQ(std::vector<std::string>(second.begin() + 2, second.end()), tail);
}

TEST_F(ProcessLaunchTest, ShellExecuteRefusesASingleThreadedApartmentAndLeavesComAsFound) {
  fs::create_directories(root() / "drive_c/Tools");
  std::ofstream(root() / "drive_c/Tools/touch")
      << "#!/bin/sh\n: > \"" << (records_ / "shell").string() << "\"\n";
  ::chmod((root() / "drive_c/Tools/touch").c_str(), 0755);
  // COM apartments belong to a thread, so each case gets a thread of its own and cannot affect the
  // other.
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(NorvProcess::ShellExecute(u"C:\\Tools\\touch", nullptr, nullptr), nullptr);
    CoUninitialize();
    EXPECT_FALSE(fs::exists(records_ / "shell"));
  }).join();
  // This thread never initializes COM itself. ShellExecute has to do so and undo it, which the
  // count of zero confirms.
  std::thread([&] {
    HANDLE process = NorvProcess::ShellExecute(u"C:\\Tools\\touch", nullptr, nullptr);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    CloseHandle(process);
    EXPECT_EQ(win32::shell::ComInitializeCountForTesting(), 0);
    EXPECT_TRUE(fs::exists(records_ / "shell"));
  }).join();
  win32::shell::SetElevationConsentForTesting(false);
  EXPECT_EQ(NorvProcess::ShellExecuteElevated(u"C:\\Tools\\touch", nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  // Consent is set through a free function and not held in the fixture, so the test puts it back
  // itself.
  win32::shell::SetElevationConsentForTesting(true);
}

TEST_F(ProcessLaunchTest, SystemProgramsComeFromTheSystemFolder) {
  fs::path system = root() / "drive_c/Windows/System32/tool";
  std::ofstream(system) << "#!/bin/sh\nexit 5\n";
  ::chmod(system.c_str(), 0755);
  // The file on disk is named tool, yet asking for tool.exe finds it. Exit code 5 then proves that
  // this script is what ran.
  HANDLE process = NorvProcess::StartSystemProgram(u"tool.exe", u"-q", DETACHED_PROCESS, nullptr);
  ASSERT_NE(process, nullptr) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(process);
  EXPECT_EQ(NorvProcess::StartSystemProgram(u"missing.exe", nullptr, 0, nullptr), nullptr);
}

}  // namespace
