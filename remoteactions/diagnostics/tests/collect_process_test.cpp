// The diagnostics collection running the real diagnostics tool stand-in as a process: the whole
// archive path reaches it also through a folder with a blank, a missing tool fails the collection,
// and a stop while the tool runs leaves it running, its late archive removed by the next
// collection. The action's executor is played by the test: it starts the program and waits for
// its end or the stop event, as the remote-action executor does; a server edition skips consent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "norv/win_api.h"
#include "remoteactions/diagnostics/collect.h"
#include "win32/file.h"
#include "win32/owners.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/userenv.h"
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
  bool executeUi(const std::u16string&, HANDLE, DWORD& exitCode) override {
    ADD_FAILURE() << "a server edition asks nobody";
    exitCode = 2;
    return false;
  }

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

}  // namespace
