// The diagnostics collection running the real diagnostics tool stand-in as a process: the whole
// archive path reaches it also through a folder with a blank, a missing tool fails the collection,
// and a stop while the tool runs leaves it running, its late archive removed by the next
// collection. The action's executor is played by the test: it starts the program and waits for
// its end or the stop event, as the remote-action executor does; a server edition skips consent.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "norv/process.h"
#include "norv/win_api.h"
#include "remoteactions/diagnostics/collect.h"
#include "win32/debug.h"
#include "win32/file.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/owners.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/userenv.h"
#include "win32/utf.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

using namespace remoteactions::diagnostics;
namespace fs = std::filesystem;

fs::path MachinePath(const std::u16string& path) { return *win32::ToPosixPath(path); }

class ProcessFunctions : public ICommonFunctions {
 public:
  void sendProgressStatus(const remoteactions::ActionExecutionRequest&, const std::u16string&,
                          const std::u16string&) override {}
  std::u16string getInstallationFolder() override { return installationFolder; }
  bool executeAsSystem(const std::u16string& program, const std::u16string& arguments,
                       const std::u16string& workingFolder, HANDLE stopEvent,
                       DWORD& exitCode) override {
    std::u16string commandLine = win32::process::QuoteArgument(program) + u" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS, nullptr, nullptr, &startup, &info))
      return false;
    tool.Reset(info.hProcess);
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    // The test's stop comes once the tool runs.
    if (stopOnceStarted) SetEvent(stopEvent);
    const HANDLE handles[] = {stopEvent, info.hProcess};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
    return GetExitCodeProcess(info.hProcess, &exitCode) != FALSE;
  }
  // As the remote-action executor: wait for a user session (or the stop), start the application
  // there through the launcher and wait for its end (or the stop).
  bool executeUi(const std::u16string& application, HANDLE stopEvent, DWORD& exitCode) override {
    EXPECT_TRUE(asksForConsent) << "a server edition asks nobody";
    ++uiCalls;
    DWORD session;
    while ((session = NorvProcess::GetActiveSessionId()) == NorvProcess::kNoSession)
      if (WaitForSingleObject(stopEvent, 10000) != WAIT_TIMEOUT) return false;
    HANDLE started = nullptr;
    if (!NorvProcess::StartUiApp(application, u"", session, started) || started == nullptr) {
      exitCode = 2;
      return false;
    }
    win32::UniqueHandle process(started);
    if (stopOnceUiStarted) SetEvent(stopEvent);
    const HANDLE handles[] = {stopEvent, started};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
      exitCode = 666;
      return false;
    }
    return GetExitCodeProcess(started, &exitCode) != FALSE;
  }
  bool asksForConsent = false;
  bool stopOnceUiStarted = false;
  int uiCalls = 0;

  std::u16string installationFolder;
  bool stopOnceStarted = false;
  win32::UniqueHandle tool;  // the last tool started
};

class RecordingFileUploader : public IFileUploader {
 public:
  explicit RecordingFileUploader(std::u16string* uploaded) : uploaded_(uploaded) {}
  int upload(const HttpRequestData& request) override {
    *uploaded_ = request.fileFullName;
    EXPECT_GT(fs::file_size(MachinePath(request.fileFullName)), 0u);
    return kUploaded;
  }
  int readFile(const std::u16string& path, std::vector<uint8_t>& bytes) override {
    return FileReader::readFile(path, bytes);
  }
  IBearerTokenProvider& getBearerTokenProvider() override { return provider_; }

 private:
  std::u16string* uploaded_;
  BearerTokenProvider provider_;
};

class CollectProcessTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::shell::RegisterSystemLibraries();
    ASSERT_EQ(win32::userenv::SeedMachine(), ERROR_SUCCESS);
    NorvOs::SetSystemVersionForTesting(10, 0, 17763, 0, VER_NT_SERVER);
    stop_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The tool's folder is the build's: the installation folder holds "diagnostics\norvdiag".
    functions_.installationFolder =
        win32::ToWindowsPath(fs::path(NORVDIAG_PATH).parent_path().parent_path());
    request_.params = u"{\"url\":{\"host\":\"127.0.0.1\",\"path\":\"/up\",\"port\":443}}";
  }
  void TearDown() override {
    NorvOs::ResetSystemVersionForTesting();
    SetEnvironmentVariableW(u"ProgramData", u"C:\\ProgramData");
    MachineTest::TearDown();
  }
  std::u16string Collect() {
    CollectNORVDiagExecutor executor(functions_, stop_.get(), nullptr);
    executor.setFileUploaderForTesting(std::make_unique<RecordingFileUploader>(&uploaded_));
    return executor.collectNORVDiag(request_);
  }
  void Script(const std::string& text) {
    std::ofstream(root() / "machine" / "norvdiag.script") << text;
  }

  ProcessFunctions functions_;
  win32::UniqueHandle stop_;
  remoteactions::ActionExecutionRequest request_;
  std::u16string uploaded_;
};

TEST_F(CollectProcessTest, TheToolGetsTheWholePathThroughAFolderWithABlank) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"ProgramData", u"C:\\Program Data"));
  fs::create_directories(MachinePath(u"C:\\Program Data\\Norvane"));
  EXPECT_EQ(Collect(), u"success");
  EXPECT_EQ(uploaded_, u"C:\\Program Data\\Norvane\\Upload\\norvdiag.zip");
  EXPECT_TRUE(fs::is_empty(MachinePath(u"C:\\Program Data\\Norvane\\Upload")));
}

TEST_F(CollectProcessTest, NoToolFailsTheCollection) {
  functions_.installationFolder = u"C:\\Program Files\\Norvane";
  EXPECT_EQ(Collect(), u"failed");
  EXPECT_TRUE(uploaded_.empty());
}

TEST_F(CollectProcessTest,
       AStopWhileTheToolRunsLeavesItRunningAndTheNextCollectionRemovesItsArchive) {
  fs::create_directories(MachinePath(u"C:\\ProgramData\\Norvane"));
  Script("hold_until=release-tool\n");
  functions_.stopOnceStarted = true;
  EXPECT_EQ(Collect(), u"failed");
  // The tool was not ended: let go, it ends by itself and leaves its archive.
  ASSERT_TRUE(functions_.tool);
  std::ofstream(root() / "machine" / "release-tool") << "";
  DWORD exitCode = STILL_ACTIVE;
  ASSERT_EQ(WaitForSingleObject(functions_.tool.get(), INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(functions_.tool.get(), &exitCode));
  EXPECT_EQ(exitCode, 0u);
  const fs::path archive = MachinePath(u"C:\\ProgramData\\Norvane\\Upload\\norvdiag.zip");
  ASSERT_TRUE(fs::is_regular_file(archive));

  // The next collection removes it before its own tool runs, which then fails without archive.
  ResetEvent(stop_.get());
  functions_.stopOnceStarted = false;
  Script("no_archive=1\n");
  EXPECT_EQ(Collect(), u"failed");
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(CollectProcessTest, AnArchiveOverTheLimitIsNotSentAndIsRemoved) {
  fs::create_directories(MachinePath(u"C:\\ProgramData\\Norvane"));
  Script("pad_to=" + std::to_string(kMaxArchiveSize + 1) + "\n");
  // The real uploader refuses the archive before anything is sent.
  CollectNORVDiagExecutor executor(functions_, stop_.get(), nullptr);
  EXPECT_EQ(executor.collectNORVDiag(request_), u"norvdiag_upload_limit_exceeded");
  EXPECT_FALSE(fs::exists(MachinePath(u"C:\\ProgramData\\Norvane\\Upload\\norvdiag.zip")));
}

// Consent through the launcher and the consent application in the session of a logged-on user.
class ConsentProcessTest : public CollectProcessTest {
 protected:
  void SetUp() override {
    CollectProcessTest::SetUp();
    NorvOs::ResetSystemVersionForTesting();
    functions_.asksForConsent = true;
    fs::create_directories(MachinePath(u"C:\\ProgramData\\Norvane"));
    // The session's user appends to the debugger output too.
    const fs::path debugOutput = win32::DebugOutputLogPath();
    std::ofstream(debugOutput).flush();
    ::chmod(debugOutput.c_str(), 0666);
    ASSERT_EQ(
        win32::wts::WriteSessions({win32::wts::Session{0, WTSActive, std::nullopt, u"Services"},
                                   win32::wts::Session{1, WTSActive, 65534, u"Console"}}),
        ERROR_SUCCESS);
  }
  void Register(bool openCommand, bool application) {
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n";
    if (openCommand)
      text += u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Halvrin]\r\n\"OpenCommand\"=\"" +
              Escaped(win32::ToWindowsPath(UI_LAUNCHER_PATH)) + u"\"\r\n";
    if (application)
      text += u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Halvrin\\UI]\r\n\"RemoteNorvDiag\"=\"" +
              Escaped(win32::ToWindowsPath(REMOTE_NORVDIAG_PATH)) + u"\"\r\n";
    ASSERT_EQ(win32::registry::ImportRegText(text, KEY_WOW64_32KEY), ERROR_SUCCESS);
  }
  static std::u16string Escaped(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text) {
      if (c == u'\\' || c == u'"') out += u'\\';
      out += c;
    }
    return out;
  }
  void Answer(const std::string& text) {
    std::ofstream(root() / "machine" / "remotenorvdiag.script") << text;
  }
  std::string DebugOutput() {
    std::ifstream in(win32::DebugOutputLogPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ConsentProcessTest, ConsentGivenInTheUsersSessionCollectsAndUploads) {
  Register(true, true);
  Answer("exit=0\n");
  EXPECT_EQ(Collect(), u"success");
  EXPECT_FALSE(uploaded_.empty());
  const std::string line =
      "RemoteNorvDiag: account=" + win32::Utf16ToUtf8(win32::identity::SidStringForUid(65534)) +
      " session=1";
  EXPECT_NE(DebugOutput().find(line), std::string::npos) << DebugOutput();
}

TEST_F(ConsentProcessTest, AnOtherAnswerEndsWithoutTheTool) {
  Register(true, true);
  Answer("exit=5\n");
  EXPECT_EQ(Collect(), u"norvdiag_process_crashed");
  EXPECT_FALSE(functions_.tool);
}

TEST_F(ConsentProcessTest, NoLauncherLetsTheCollectionGoOn) {
  Register(false, true);
  EXPECT_EQ(Collect(), u"success");
}

TEST_F(ConsentProcessTest, ALauncherWithoutTheRegistrationEndsWithoutTheTool) {
  Register(true, false);
  EXPECT_EQ(Collect(), u"norvdiag_process_crashed");
  EXPECT_FALSE(functions_.tool);
}

TEST_F(ConsentProcessTest, NoSessionThenTheStopEndsWithoutTheTool) {
  Register(true, true);
  // No active session at all.
  ASSERT_EQ(win32::wts::WriteSessions(
                {win32::wts::Session{0, WTSDisconnected, std::nullopt, u"Services"}}),
            ERROR_SUCCESS);
  SetEvent(stop_.get());
  EXPECT_EQ(Collect(), u"norvdiag_process_crashed");
  EXPECT_FALSE(functions_.tool);
}

// With nobody logged on the question is not put at all, and the collection ends unanswered
// without the tool; a logged-on user whose session is not active is waited for (until the stop).
TEST_F(ConsentProcessTest, NobodyLoggedOnEndsUnansweredWithoutWaitingForASession) {
  Register(true, true);
  struct Case {
    const char* name;
    std::vector<win32::wts::Session> sessions;
    int uiCalls;
  } cases[] = {
      {"nobody",
       {{0, WTSDisconnected, std::nullopt, u"Services"},
        {1, WTSConnected, std::nullopt, u"Console"}},
       0},
      {"a disconnected user",
       {{0, WTSDisconnected, std::nullopt, u"Services"}, {1, WTSDisconnected, 65534, u"Console"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(win32::wts::WriteSessions(c.sessions), ERROR_SUCCESS);
    functions_.uiCalls = 0;
    // Ends the wait for a session where there is one.
    SetEvent(stop_.get());
    EXPECT_EQ(Collect(), u"norvdiag_process_crashed");
    EXPECT_EQ(functions_.uiCalls, c.uiCalls);
    EXPECT_FALSE(functions_.tool);
    ResetEvent(stop_.get());
  }
}

TEST_F(ConsentProcessTest, AStopWhileTheApplicationWaitsEndsWithoutTheTool) {
  Register(true, true);
  Answer("no_end=1\n");
  functions_.stopOnceUiStarted = true;
  EXPECT_EQ(Collect(), u"norvdiag_process_crashed");
  EXPECT_FALSE(functions_.tool);
  // The application still waits for its user: end it by its process id once it has said it.
  const std::string marker = "] RemoteNorvDiag: account=";
  std::string output;
  while ((output = DebugOutput()).find(marker) == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the file for its line
  const size_t end = output.find(marker);
  const size_t start = output.rfind('[', end);
  ASSERT_NE(start, std::string::npos);
  const pid_t pid = static_cast<pid_t>(std::stol(output.substr(start + 1, end - start - 1)));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
}

}  // namespace
