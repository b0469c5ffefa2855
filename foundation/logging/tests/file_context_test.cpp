// Log files: byte-order mark, rotation, names, folders, the mutex and the failures that cost
// lines but never the process.
#include "norv/logging/file_context.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "log_test_support.h"
#include "norv/logging/config.h"
#include "norv/logging/file_system.h"
#include "norv/logging/log.h"
#include "norv/logging/log_names.h"
#include "norv/logging/logger.h"
#include "win32/file.h"
#include "win32/file_for_testing.h"
#include "win32/identity.h"
#include "win32/sddl.h"
#include "win32/sync.h"

namespace logging_test {
namespace {

using namespace NorvTolmLogging;

class FileContextTest : public LogTest {
 protected:
  void TearDown() override {
    win32::testing_hooks::ClearFileFailuresForTesting();
    LogTest::TearDown();
  }
  // A prepared context of P\{component}.
  std::unique_ptr<FileContext> Prepared(const std::u16string& component, unsigned flags = 0) {
    auto context = std::make_unique<FileContext>(new FileSystem::Path(), u"P", component, flags);
    EXPECT_TRUE(context->Open());
    return context;
  }
};

void WriteFileText(const std::u16string& name, const std::u16string& text) {
  FileSystem::File file;
  ASSERT_TRUE(file.Open(name, nullptr));
  file.Write(text.data(), static_cast<unsigned>(text.size() * 2));
}

TEST_F(FileContextTest, NewFileStartsWithTheMarkAndAReopenedOneGetsNoSecond) {
  std::u16string name = u"C:\\ProgramData\\f.log";
  WriteFileText(name, u"a\r\n");
  WriteFileText(name, u"b\r\n");
  auto bytes = ReadBytes(name);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("\xFF\xFE"
                                "a\0\r\0\n\0b\0\r\0\n\0",
                                14));
}

TEST_F(FileContextTest, OpenPreparesOnceWithNameLimitsAndMutex) {
  auto context = std::make_unique<FileContext>(new FileSystem::Path(), u"P", u"C", 0);
  EXPECT_EQ(context->size_limit(), 100u);
  EXPECT_EQ(context->rotate_count(), 2u);
  EXPECT_EQ(context->GetLogFileName(0), u"");
  EXPECT_TRUE(context->Open());
  EXPECT_FALSE(context->Open());
  EXPECT_EQ(context->base_name(), u"C:\\ProgramData\\Norvane\\Log\\P\\C");
  EXPECT_EQ(context->size_limit(), 102400u);
  EXPECT_EQ(context->GetLogFileName(0), u"C:\\ProgramData\\Norvane\\Log\\P\\C.log");
  EXPECT_EQ(context->GetLogFileName(12), u"C:\\ProgramData\\Norvane\\Log\\P\\C.12.log");
  EXPECT_EQ(context->GetMutexName(false),
            u"Global\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_C");
  EXPECT_EQ(context->GetMutexName(true), u"Local\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_C");
  // Nothing is created before the first line.
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane\\Log\\P\\C.log"));
  EXPECT_TRUE(Exists(u"C:\\ProgramData\\Norvane\\Log\\P"));
}

TEST_F(FileContextTest, BoundsOfRotateCountAndSize) {
  SetLoggingDword(u"P\\C", u"LogRotateCount", 150);
  SetLoggingDword(u"P\\C", u"LogMaxSizeKB", 0);
  auto context = Prepared(u"C");
  EXPECT_EQ(context->rotate_count(), 99u);
  EXPECT_EQ(context->size_limit(), 3u);
}

TEST_F(FileContextTest, SizeLimitOfThreeBytesPutsEveryLineIntoANewFile) {
  SetLoggingDword(u"P\\Tiny", u"LogMaxSizeKB", 0);
  SetLoggingDword(u"P\\Tiny", u"LogRotateCount", 3);
  auto context = Prepared(u"Tiny");
  for (const char16_t* line : {u"one\r\n", u"two\r\n", u"three\r\n", u"four\r\n", u"five\r\n"}) {
    context->Write(line);
  }
  EXPECT_EQ(ReadLines(LogPath(u"P", u"Tiny")), std::vector<std::u16string>{u"five"});
  EXPECT_EQ(ReadLines(LogPath(u"P", u"Tiny", u".1.log")), std::vector<std::u16string>{u"four"});
  EXPECT_EQ(ReadLines(LogPath(u"P", u"Tiny", u".3.log")), std::vector<std::u16string>{u"two"});
  EXPECT_FALSE(Exists(LogPath(u"P", u"Tiny", u".4.log")));
}

TEST_F(FileContextTest, RotationWithThreeKeptFilesShiftsEveryFileOneUp) {
  SetLoggingDword(u"P\\R", u"LogRotateCount", 3);
  SetLoggingDword(u"P\\R", u"LogMaxSizeKB", 1);
  auto context = Prepared(u"R");
  WriteFileText(LogPath(u"P", u"R", u".3.log"), u"three\r\n");
  WriteFileText(LogPath(u"P", u"R", u".2.log"), u"two\r\n");
  WriteFileText(LogPath(u"P", u"R", u".1.log"), u"one\r\n");
  WriteFileText(LogPath(u"P", u"R"), std::u16string(600, u'x') + u"\r\n");  // above 1 KB
  context->Write(u"new\r\n");
  EXPECT_EQ(ReadLines(LogPath(u"P", u"R")), std::vector<std::u16string>{u"new"});
  EXPECT_EQ(ReadLines(LogPath(u"P", u"R", u".1.log")),
            std::vector<std::u16string>{std::u16string(600, u'x')});
  EXPECT_EQ(ReadLines(LogPath(u"P", u"R", u".2.log")), std::vector<std::u16string>{u"one"});
  EXPECT_EQ(ReadLines(LogPath(u"P", u"R", u".3.log")), std::vector<std::u16string>{u"two"});
  EXPECT_FALSE(Exists(LogPath(u"P", u"R", u".4.log")));
}

TEST_F(FileContextTest, RotateCountZeroStartsTheFileAnew) {
  SetLoggingDword(u"P\\Z", u"LogRotateCount", 0);
  SetLoggingDword(u"P\\Z", u"LogMaxSizeKB", 1);
  auto context = Prepared(u"Z");
  std::u16string big(600, u'y');
  context->Write(big + u"\r\n");
  context->Write(u"after\r\n");
  EXPECT_EQ(ReadLines(LogPath(u"P", u"Z")), std::vector<std::u16string>{u"after"});
  EXPECT_FALSE(Exists(LogPath(u"P", u"Z", u".1.log")));
}

TEST_F(FileContextTest, AWriterFindsTheFileAnotherWriterRotatedAndDoesNotRotateAgain) {
  SetLoggingDword(u"P\\Two", u"LogRotateCount", 2);
  SetLoggingDword(u"P\\Two", u"LogMaxSizeKB", 1);
  auto first = Prepared(u"Two");
  auto second = Prepared(u"Two");
  std::u16string big(600, u'z');
  first->Write(big + u"\r\n");
  second->Write(u"second\r\n");  // opens the full file, rotates
  first->Write(u"first\r\n");    // its handle names the rotated file: reopens the new one
  EXPECT_EQ(ReadLines(LogPath(u"P", u"Two")), (std::vector<std::u16string>{u"second", u"first"}));
  EXPECT_EQ(ReadLines(LogPath(u"P", u"Two", u".1.log")), std::vector<std::u16string>{big});
  EXPECT_FALSE(Exists(LogPath(u"P", u"Two", u".2.log")));
}

TEST_F(FileContextTest, DeleteLogFileRenamesAsideAndDeletes) {
  auto context = Prepared(u"D");
  std::u16string name = LogPath(u"P", u"D", u".7.log");
  WriteFileText(name, u"x\r\n");
  context->DeleteLogFile(name);
  EXPECT_FALSE(Exists(name));
  EXPECT_TRUE(std::filesystem::is_empty(Posix(u"C:\\ProgramData\\Norvane\\Log\\P")));
}

TEST_F(FileContextTest, AdministratorWithTheSidFlagWritesItsSidIntoTheName) {
  NorvTolmLog_OpenW(u"P", u"Sid", 4, NORV_TOLM_LOG_FLAG_USER_SID);
  NorvTolmLog_PrintW(4, u"x");
  NorvTolmLog_Close();
  EXPECT_TRUE(Exists(LogPath(u"P", u"Sid", u".S-1-5-18.log")));
  EXPECT_FALSE(Exists(LogPath(u"P", u"Sid")));
}

// An ordinary user logs below its own application-data folder, without its SID in the name.
TOLM_TEST_CHILD(UserWriter) {
  if (NorvTolmLogging::IsAdministrator()) return 3;
  NorvTolmLog_OpenW(u"P", u"User", 4, NORV_TOLM_LOG_FLAG_USER_SID);
  NorvTolmLog_PrintW(4, u"from a user");
  NorvTolmLog_Close();
  return 0;
}

TEST_F(FileContextTest, UserProcessIgnoresTheMachineRootPathAndTheSidFlag) {
  SetLoggingString(u"", u"RootPath", u"C:\\MachineLogs");
  std::string login = Narrow(win32::identity::AccountNameForUid(65534));
  std::filesystem::path local = root() / "drive_c" / "Users" / login / "AppData" / "Local";
  std::filesystem::create_directories(local);
  for (auto p = local; p != root() / "drive_c" / "Users"; p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms::all);
  }
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild(
                "UserWriter", {}, win32::testing::ChildOptions{.uid = 65534, .gid = 65534})),
            0);
  std::u16string folder = u"C:\\Users\\" + win32::identity::AccountNameForUid(65534) +
                          u"\\AppData\\Local\\Norvane\\Log\\P\\";
  auto messages = ReadMessages(folder + u"User.log");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], u"from a user");
  EXPECT_FALSE(Exists(u"C:\\MachineLogs"));
}

TEST_F(FileContextTest, NestedProductCreatesNestedFolders) {
  NorvTolmLog_OpenW(u"first\\second", u"C", 4, 0);
  NorvTolmLog_PrintW(4, u"nested");
  NorvTolmLog_Close();
  EXPECT_EQ(ReadMessages(LogPath(u"first\\second", u"C"))[1], u"nested");
}

TEST_F(FileContextTest, EmptyRootMeansNoFileAndNoFolderAtTheDriveRoot) {
  // No registry value and no environment variable names a folder.
  ASSERT_TRUE(SetEnvironmentVariableW(u"ProgramData", nullptr));
  NorvTolmLog_OpenW(u"P", u"NoRoot", 4, 0);
  NorvTolmLog_PrintW(4, u"lost");
  NorvTolmLog_Close();
  SetEnvironmentVariableW(u"ProgramData", u"C:\\ProgramData");
  EXPECT_FALSE(Exists(u"C:\\Norvane"));
  EXPECT_FALSE(Exists(u"C:\\ProgramData\\Norvane"));
}

TEST_F(FileContextTest, FolderThatCannotBeMadeCostsTheLinesButNotTheLogger) {
  WriteFileText(u"C:\\blocked", u"a file where the root folder should be\r\n");
  SetLoggingString(u"", u"RootPath", u"C:\\blocked");
  NorvTolmLog_OpenW(u"P", u"Blocked", 4, 0);
  NorvTolmLog_PrintW(4, u"lost");
  EXPECT_TRUE(NorvTolmLog_IsLevelEnabled(4));
  NorvTolmLog_Close();
  EXPECT_FALSE(Exists(u"C:\\Norvane"));
}

// The file's named mutex is no longer waited on: whoever holds it (any account could hold its
// object) neither delays nor costs a line.
TEST_F(FileContextTest, HeldMutexOfTheFileCostsNoLine) {
  auto context = Prepared(u"Held");
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, context->GetMutexName(false).c_str());
    WaitForSingleObject(mutex, INFINITE);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  ASSERT_TRUE(win32::testing::WaitFor([&] { return held.load(); }));
  context->Write(u"kept while held\r\n");
  release = true;
  holder.join();
  context->Write(u"kept\r\n");
  EXPECT_EQ(ReadLines(LogPath(u"P", u"Held")),
            (std::vector<std::u16string>{u"kept while held", u"kept"}));
}

TEST_F(FileContextTest, AbandonedMutexIsTakenOver) {
  auto context = Prepared(u"Abandoned");
  std::thread([&] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, context->GetMutexName(false).c_str());
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  }).join();
  context->Write(u"kept\r\n");
  EXPECT_EQ(ReadLines(LogPath(u"P", u"Abandoned")), std::vector<std::u16string>{u"kept"});
}

TEST_F(FileContextTest, FullDiskCostsLinesAndTheFileKeepsWholeLines) {
  NorvTolmLog_OpenW(u"P", u"Full", 4, 0);
  NorvTolmLog_PrintW(4, u"before");
  win32::testing_hooks::InjectFileFailureForTesting(
      LogPath(u"P", u"Full"), win32::testing_hooks::FileOperation::kWrite, ERROR_DISK_FULL);
  SetLastError(77);
  NorvTolmLog_PrintW(4, u"lost");
  EXPECT_EQ(GetLastError(), 77u);
  win32::testing_hooks::ClearFileFailuresForTesting();
  NorvTolmLog_PrintW(4, u"after");
  NorvTolmLog_Close();
  auto messages = ReadMessages(LogPath(u"P", u"Full"));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], u"before");
  EXPECT_EQ(messages[2], u"after");
}

// Writes a line that only partly fits (the file-size limit plays the full disk: the write stops
// at it), then one that fits.
TOLM_TEST_CHILD(PartlyFullWriter) {
  std::signal(SIGXFSZ, SIG_IGN);
  FileSystem::File file;
  if (!file.Open(u"C:\\ProgramData\\partly.log", nullptr)) return 2;
  std::u16string first = u"whole\r\n", cut(150, u'c');
  cut += u"\r\n";
  if (!file.Write(first.data(), static_cast<unsigned>(first.size() * 2))) return 3;
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = 2 + first.size() * 2 + 100;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
  if (file.Write(cut.data(), static_cast<unsigned>(cut.size() * 2))) return 5;
  std::u16string last = u"fits\r\n";
  return file.Write(last.data(), static_cast<unsigned>(last.size() * 2)) ? 0 : 6;
}

TEST_F(FileContextTest, LineThatOnlyPartlyFitsIsCutOffAgain) {
  ASSERT_EQ(win32::testing::WaitChild(win32::testing::SpawnChild("PartlyFullWriter")), 0);
  EXPECT_EQ(ReadLines(u"C:\\ProgramData\\partly.log"),
            (std::vector<std::u16string>{u"whole", u"fits"}));
}

TEST_F(FileContextTest, FileThatCannotBeOpenedIsTriedAgainAtTheNextLine) {
  NorvTolmLog_OpenW(u"P", u"Retry", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  win32::testing_hooks::InjectFileFailureForTesting(
      LogPath(u"P", u"Retry"), win32::testing_hooks::FileOperation::kOpen, ERROR_ACCESS_DENIED);
  NorvTolmLog_PrintW(4, u"lost");
  win32::testing_hooks::ClearFileFailuresForTesting();
  NorvTolmLog_PrintW(4, u"kept");
  NorvTolmLog_Close();
  EXPECT_EQ(ReadMessages(LogPath(u"P", u"Retry")),
            (std::vector<std::u16string>{u"kept", u"***  LOGGING ENDED  ***"}));
}

TEST_F(FileContextTest, AdministratorSecurityComesFromTheAccessLists) {
  for (bool readable : {true, false}) {
    SECURITY_ATTRIBUTES* security = CreateLogFolderSecurity(readable);
    ASSERT_NE(security, nullptr);
    EXPECT_EQ(security->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(security->bInheritHandle, FALSE);
    EXPECT_TRUE(IsValidSecurityDescriptor(security->lpSecurityDescriptor));
    FreeLogFolderSecurity(security);
  }
  FreeLogFolderSecurity(nullptr);
}

TEST_F(FileContextTest, NamesOfFilesAndMutexes) {
  EXPECT_EQ(LogFileName(u"", 0), u"");
  EXPECT_EQ(LogFileName(u"C:\\a\\b", 0), u"C:\\a\\b.log");
  EXPECT_EQ(LogFileName(u"C:\\a\\b", 3), u"C:\\a\\b.3.log");
  EXPECT_EQ(LogMutexName(u"C:\\a\\b", false), u"Global\\NorvTolmLogging_C:_a_b");
  EXPECT_EQ(LogMutexName(u"C:\\a\\b", true), u"Local\\NorvTolmLogging_C:_a_b");
  EXPECT_EQ(ProductLogFolder(u"C:\\R", u"x\\y"), u"C:\\R\\Norvane\\Log\\x\\y");
}

}  // namespace
}  // namespace logging_test
