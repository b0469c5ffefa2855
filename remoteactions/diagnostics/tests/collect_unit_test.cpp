// The diagnostics collection on a machine root of its own, with the action's executor played by
// the test (consent and tool outcomes scripted, the tool writing its archive as the real one
// would) and a recording uploader: the consent and tool results, the archive's folder (a file, a
// link, another account's folder there), the archive's removal and the tool's argument.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "norv/win_api.h"
#include "remoteactions/diagnostics/collect.h"
#include "win32/file.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/shell.h"
#include "win32/userenv.h"
#include "win32/wts.h"
#include "win32_testing.h"

namespace {

using namespace remoteactions::diagnostics;
namespace fs = std::filesystem;

// The archive's path under the default data folder. The fake tool writes here unless a test
// changes `functions_.archive`, and most checks for a leftover archive look here.
constexpr char16_t kArchive[] = u"C:\\ProgramData\\Norvane\\Upload\\norvdiag.zip";

// Maps a Windows path to its place in the test's machine root. The result is dereferenced without
// a check, so the path must be one that can be mapped.
fs::path Posix(const std::u16string& path) { return *win32::ToPosixPath(path); }

// The remote-action executor as the collection sees it.
class FakeFunctions : public ICommonFunctions {
 public:
  void sendProgressStatus(const remoteactions::ActionExecutionRequest&,
                          const std::u16string& statusState,
                          const std::u16string& taskState) override {
    // The collection may report no other status than "ongoing" here; only the task state is kept,
    // in the order of the calls.
    EXPECT_EQ(statusState, u"ongoing");
    progress.push_back(taskState);
  }
  std::u16string getInstallationFolder() override { return u"C:\\Program Files\\Norvane"; }
  bool executeAsSystem(const std::u16string& program, const std::u16string& arguments,
                       const std::u16string& workingFolder, HANDLE, DWORD& exitCode) override {
    toolProgram = program;
    toolArguments = arguments;
    toolFolder = workingFolder;
    ++toolRuns;
    // Sampled before the write below, since the scripted archive would otherwise make it true in
    // every run.
    archiveBeforeTool = fs::exists(Posix(archive));
    // The temporary stream closes at the end of the statement, so the archive is complete before
    // the call returns. It is written even when `toolStarts` is false, which is how a stopped tool
    // can still leave an archive behind.
    if (writeArchive) std::ofstream(Posix(archive)) << "PK archive";
    exitCode = toolExit;
    return toolStarts;
  }
  bool executeUi(const std::u16string& application, HANDLE, DWORD& exitCode) override {
    // The exit code is delivered even when the call returns false, because the collection tells
    // its cases apart by both: false with 2 goes on, false with 0 or 666 ends it.
    uiApplication = application;
    exitCode = uiExit;
    return uiRanToEnd;
  }

  std::vector<std::u16string> progress;
  // Scripts.
  bool uiRanToEnd = true;
  // With `uiRanToEnd` true, 0 is consent, so a test that scripts nothing gets through to the
  // upload. The same 0 with `uiRanToEnd` false ends in norvdiag_process_crashed.
  DWORD uiExit = 0;
  bool toolStarts = true;
  bool writeArchive = true;
  DWORD toolExit = 0;
  // Must name the place the collection derives from ProgramData; a test that changes that variable
  // has to change this too.
  std::u16string archive = kArchive;  // where the tool writes
  // What was seen.
  std::u16string uiApplication, toolProgram, toolArguments, toolFolder;
  int toolRuns = 0;
  bool archiveBeforeTool = false;
};

class RecordingUploader : public IFileUploader {
 public:
  // The counter belongs to the fixture and is passed by pointer, so the count outlives the
  // uploader, which is handed over to an executor that lives for one collection.
  RecordingUploader(std::u16string archive, int result, int* uploads)
      : archive_(std::move(archive)), result_(result), uploads_(uploads) {}
  int upload(const HttpRequestData& request) override {
    ++*uploads_;
    EXPECT_EQ(request.fileFullName, archive_);
    // The archive must still be there while it is uploaded, so a removal that came too early fails
    // here.
    EXPECT_TRUE(fs::is_regular_file(Posix(request.fileFullName)));
    return result_;
  }
  int readFile(const std::u16string& path, std::vector<uint8_t>& bytes) override {
    return FileReader::readFile(path, bytes);
  }
  IBearerTokenProvider& getBearerTokenProvider() override { return provider_; }

 private:
  std::u16string archive_;
  int result_;
  int* uploads_;
  BearerTokenProvider provider_;
};

class CollectTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::shell::RegisterSystemLibraries();
    ASSERT_EQ(win32::userenv::SeedMachine(), ERROR_SUCCESS);
    // A user is logged on, who the consent question goes to.
    ASSERT_EQ(
        win32::wts::WriteSessions({win32::wts::Session{0, WTSActive, std::nullopt, u"Services"},
                                   win32::wts::Session{1, WTSActive, 65534, u"Console"}}),
        ERROR_SUCCESS);
    // Only the parent is created. The Upload folder is left to the collection, and a test that
    // wants a file, a link or another account's folder under that name puts it there before
    // calling Collect.
    fs::create_directories(Posix(u"C:\\ProgramData\\Norvane"));
    // A well-formed target for the request; the recording uploader opens no connection to it.
    request_.params = u"{\"url\":{\"host\":\"127.0.0.1\",\"path\":\"/up\",\"port\":443}}";
  }
  void TearDown() override {
    // The version override and the environment variable outlive a test object, so both are put
    // back here for the tests that follow in the same process.
    NorvOs::ResetSystemVersionForTesting();
    SetEnvironmentVariableW(u"ProgramData", u"C:\\ProgramData");
    MachineTest::TearDown();
  }
  // One collection with the uploader answering `uploadResult`.
  std::u16string Collect(int uploadResult = 0) {
    // Each call builds a new executor, while `functions_` and `uploads_` carry over, so a test
    // that collects twice sees counts and progress added up. The scripts in `functions_` must be
    // set before the call, and the uploader before the collection starts.
    CollectNORVDiagExecutor executor(functions_, nullptr, nullptr);
    executor.setFileUploaderForTesting(
        std::make_unique<RecordingUploader>(functions_.archive, uploadResult, &uploads_));
    return executor.collectNORVDiag(request_);
  }

  FakeFunctions functions_;
  remoteactions::ActionExecutionRequest request_;
  int uploads_ = 0;
};

TEST_F(CollectTest, ConsentGivenCollectsUploadsAndRemovesTheArchive) {
  EXPECT_EQ(Collect(), u"success");
  EXPECT_EQ(functions_.progress,
            (std::vector<std::u16string>{u"norvdiag_waiting_user", u"norvdiag_collecting",
                                         u"norvdiag_uploading"}));
  EXPECT_EQ(functions_.uiApplication, u"RemoteNorvDiag");
  EXPECT_EQ(functions_.toolProgram, u"C:\\Program Files\\Norvane\\diagnostics\\norvdiag.exe");
  EXPECT_EQ(functions_.toolFolder, u"C:\\Program Files\\Norvane");
  // This path has no blank, so it is passed without quotes and the whole argument text can be
  // compared as it stands.
  EXPECT_EQ(functions_.toolArguments, std::u16string(u"/silent /out=") + kArchive);
  EXPECT_EQ(uploads_, 1);
  const fs::path folder = Posix(u"C:\\ProgramData\\Norvane\\Upload");
  // The collection removes the archive but leaves the folder it created.
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

// One answer of the consent application: `ranToEnd` and `exit` are what the fake returns and
// stores, `state` and `toolRuns` what the collection must make of them.
struct ConsentCase {
  const char* name;
  bool ranToEnd;
  DWORD exit;
  const char16_t* state;
  bool toolRuns;
};
// Lets gtest name the case in a failure message instead of dumping the bytes of the struct.
void PrintTo(const ConsentCase& value, std::ostream* out) { *out << value.name; }

class ConsentTest : public CollectTest, public ::testing::WithParamInterface<ConsentCase> {};

// A refusal and a crash must both stop before the tool. The return value alone does not decide:
// exit 2 leads to success whether the call returned true or false.
TEST_P(ConsentTest, TheConsentResultDecidesWhetherTheToolRuns) {
  const ConsentCase& c = GetParam();
  functions_.uiRanToEnd = c.ranToEnd;
  functions_.uiExit = c.exit;
  EXPECT_EQ(Collect(), c.state);
  EXPECT_EQ(functions_.toolRuns, c.toolRuns ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Consent, ConsentTest,
    ::testing::Values(ConsentCase{"refused", true, 1223, u"norvdiag_cancelled", false},
                      ConsentCase{"answer5", true, 5, u"norvdiag_process_crashed", false},
                      ConsentCase{"answer2", true, 2, u"success", true},
                      // The application did not launch: the collection goes on.
                      ConsentCase{"notLaunched", false, 2, u"success", true},
                      // The stop ended the wait for the application or for a session.
                      ConsentCase{"stopWhileWaiting", false, 666, u"norvdiag_process_crashed",
                                  false},
                      ConsentCase{"noSession", false, 0, u"norvdiag_process_crashed", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectTest, AServerEditionIsNotAskedAndUploads) {
  // The override stays in force until TearDown resets it, so it covers the whole collection.
  NorvOs::SetSystemVersionForTesting(10, 0, 17763, 0, VER_NT_SERVER);
  functions_.uiExit = 1223;  // would refuse, were it asked
  EXPECT_EQ(Collect(), u"success");
  EXPECT_TRUE(functions_.uiApplication.empty());
  EXPECT_EQ(uploads_, 1);
}

// One outcome of the tool: `starts` is the fake's return value, `archive` whether it writes a
// file, `exit` the code it stores.
struct ToolCase {
  const char* name;
  bool starts;
  bool archive;
  DWORD exit;
  const char16_t* state;
};
void PrintTo(const ToolCase& value, std::ostream* out) { *out << value.name; }

class ToolTest : public CollectTest, public ::testing::WithParamInterface<ToolCase> {};

// No case here may reach the uploader. Exit 0 is not enough for success, as exit0NoArchive shows,
// and an archive does not rescue a bad exit code. The code 0xFFFFFFFF is -1 held in a DWORD and
// falls in with 7, whereas 666 gives plain "failed".
TEST_P(ToolTest, TheToolsOutcomeGivesOneStateAndNoArchiveIsLeft) {
  const ToolCase& c = GetParam();
  functions_.toolStarts = c.starts;
  functions_.writeArchive = c.archive;
  functions_.toolExit = c.exit;
  EXPECT_EQ(Collect(), c.state);
  EXPECT_EQ(uploads_, 0);
  // symlink_status looks at the name itself, so even a dangling link left there would count as an
  // archive.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Posix(kArchive))));
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ToolTest,
    ::testing::Values(ToolCase{"exit0NoArchive", true, false, 0, u"failed"},
                      ToolCase{"exit1", true, true, 1, u"norvdiag_process_crashed"},
                      ToolCase{"exit2", true, true, 2, u"norvdiag_process_crashed"},
                      ToolCase{"exit3", true, true, 3, u"norvdiag_cancelled"},
                      ToolCase{"exit666", true, true, 666, u"failed"},
                      ToolCase{"exit7", true, true, 7, u"norvdiag_process_crashed"},
                      ToolCase{"exitMinus1", true, true, 0xFFFFFFFF, u"norvdiag_process_crashed"},
                      // Not started, or the stop ended the wait (a late archive is removed).
                      ToolCase{"notStarted", false, false, 0, u"failed"},
                      ToolCase{"stoppedWithArchive", false, true, 0, u"failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectTest, TheUploadsCodeGivesTheStateAndTheArchiveIsRemoved) {
  // Both runs get as far as the uploader, which the count of 2 confirms at the end; the archive
  // has to go after a failed upload just as after a good one.
  EXPECT_EQ(Collect(kArchiveTooLarge), u"norvdiag_upload_limit_exceeded");
  EXPECT_FALSE(fs::exists(Posix(kArchive)));
  EXPECT_EQ(Collect(kHttpError), u"failed");
  EXPECT_FALSE(fs::exists(Posix(kArchive)));
  EXPECT_EQ(uploads_, 2);
}

TEST_F(CollectTest, AnArchiveOfAnEarlierRunIsRemovedBeforeTheToolStarts) {
  fs::create_directories(Posix(u"C:\\ProgramData\\Norvane\\Upload"));
  std::ofstream(Posix(kArchive)) << "old";
  EXPECT_EQ(Collect(), u"success");
  EXPECT_FALSE(functions_.archiveBeforeTool);
}

TEST_F(CollectTest, AFileNamedUploadFailsWithoutRunningTheTool) {
  std::ofstream(Posix(u"C:\\ProgramData\\Norvane\\Upload")) << "file";
  EXPECT_EQ(Collect(), u"failed");
  EXPECT_EQ(functions_.toolRuns, 0);
  EXPECT_TRUE(fs::is_regular_file(Posix(u"C:\\ProgramData\\Norvane\\Upload")));
}

TEST_F(CollectTest, ALinkedUploadFolderIsNotUsedAndItsTargetIsUntouched) {
  // The target holds a file with the archive's own name, so a collection that went through the
  // link would delete or overwrite it.
  const fs::path target = root() / "elsewhere";
  fs::create_directories(target);
  std::ofstream(target / "norvdiag.zip") << "keep";
  fs::create_directory_symlink(target, Posix(u"C:\\ProgramData\\Norvane\\Upload"));
  EXPECT_EQ(Collect(), u"failed");
  EXPECT_EQ(functions_.toolRuns, 0);
  ASSERT_TRUE(fs::is_regular_file(target / "norvdiag.zip"));
  // Four bytes is "keep"; the fake tool's "PK archive" would have made it ten.
  EXPECT_EQ(fs::file_size(target / "norvdiag.zip"), 4u);
}

TEST_F(CollectTest, AnotherAccountsUploadFolderIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  const fs::path folder = Posix(u"C:\\ProgramData\\Norvane\\Upload");
  fs::create_directories(folder);
  std::ofstream(folder / "norvdiag.zip") << "theirs";
  // Only the folder changes hands, and only after the file is in it. Ownership alone must be
  // enough for the collection to refuse the folder.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Collect(), u"failed");
  EXPECT_EQ(functions_.toolRuns, 0);
  EXPECT_TRUE(fs::is_regular_file(folder / "norvdiag.zip"));
}

TEST_F(CollectTest, AnArchiveLinkIsRemovedAndNotFollowed) {
  const fs::path folder = Posix(u"C:\\ProgramData\\Norvane\\Upload");
  fs::create_directories(folder);
  const fs::path target = root() / "precious";
  std::ofstream(target) << "keep";
  // The fake tool's stream would follow this link and write into the target, so the link has to be
  // gone before the tool runs.
  fs::create_symlink(target, folder / "norvdiag.zip");
  EXPECT_EQ(Collect(), u"success");
  EXPECT_TRUE(fs::is_regular_file(target));
  // Removing the link and later the new archive leaves nothing in the folder, while the link's
  // target still exists.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(CollectTest, ABlankInTheDataFolderReachesTheToolInOneArgument) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"ProgramData", u"C:\\Program Data"));
  fs::create_directories(Posix(u"C:\\Program Data\\Norvane"));
  const std::u16string archive = u"C:\\Program Data\\Norvane\\Upload\\norvdiag.zip";
  // The fake has to write where the collection will now look, or the run would end as one without
  // an archive.
  functions_.archive = archive;
  EXPECT_EQ(Collect(), u"success");
  EXPECT_FALSE(fs::exists(Posix(archive)));
  // A program name is put in front because the first word of a command line is the program, which
  // makes three parts in all. Without quoting, the blank would split the path after "C:\Program"
  // and give four.
  std::vector<std::u16string> args =
      win32::process::SplitCommandLine(u"norvdiag.exe " + functions_.toolArguments);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], u"/silent");
  EXPECT_EQ(args[2], u"/out=" + archive);
}

// The numbers are written out, so a change to a code's value shows up here. A number outside the
// known codes, such as 424242, gives "unknown" and not "failed".
TEST(CollectCodes, EveryCodeHasOneText) {
  EXPECT_EQ(CollectNORVDiagExecutor::norvDiagErrorCodeToString(0), u"success");
  EXPECT_EQ(CollectNORVDiagExecutor::norvDiagErrorCodeToString(1002), u"failed");
  EXPECT_EQ(CollectNORVDiagExecutor::norvDiagErrorCodeToString(3201),
            u"norvdiag_upload_limit_exceeded");
  EXPECT_EQ(CollectNORVDiagExecutor::norvDiagErrorCodeToString(424242), u"unknown");
}

}  // namespace
