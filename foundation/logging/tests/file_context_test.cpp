// Log files: byte-order mark, rotation, names, folders, the mutex and the failures that cost
// lines but never the process.
#include "norv/logging/file_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// A rotation empties the oldest kept file to be the next current one only when nobody could
// tell it from a new file; else the oldest goes and a new file is made, as without reuse. Either
// way each file holds what it held, one name up, and the current file has a new file's owner,
// group, mode and kept descriptor.
TEST_F(FileContextTest, RotationReusesTheOldestFileOnlyWhenItIsAsGoodAsANewOne) {
  struct Security {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string kept;
    bool operator==(const Security&) const = default;
  };
  auto securityOf = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    char kept[4096];
    ssize_t n = ::getxattr(path.c_str(), "user.tolm.security", kept, sizeof kept);
    return Security{st.st_uid, st.st_gid, st.st_mode & 07777,
                    std::string(kept, n > 0 ? static_cast<size_t>(n) : 0)};
  };
  std::vector<int> readers;
  struct Case {
    const char* what;
    std::function<void(const std::u16string& oldest)> prepare;
    bool reused;
    std::vector<std::u16string> oldestAfter;  // the second kept file's lines (none: no file)
  } cases[] = {
      {"untouched", [](const std::u16string&) {}, true, {u"two"}},
      {"locked by a reader",
       [&](const std::u16string& oldest) {
         int fd = ::open(Posix(oldest).c_str(), O_RDONLY | O_CLOEXEC);
         struct flock lock {};
         lock.l_type = F_RDLCK;
         lock.l_whence = SEEK_SET;
         lock.l_start = 0x7FFFFFFE00000001ll;
         lock.l_len = 1;
         EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
         readers.push_back(fd);
       },
       false,
       {u"two"}},
      {"another attribute",
       [](const std::u16string& oldest) {
         EXPECT_EQ(::setxattr(Posix(oldest).c_str(), "user.tolm.attributes", "1", 1, 0), 0);
       },
       false,
       {u"two"}},
      {"another mode",
       [](const std::u16string& oldest) { EXPECT_EQ(::chmod(Posix(oldest).c_str(), 0666), 0); },
       false,
       {u"two"}},
      {"a second name",
       [](const std::u16string& oldest) {
         EXPECT_EQ(::link(Posix(oldest).c_str(), (Posix(oldest).string() + ".link").c_str()), 0);
       },
       false,
       {u"two"}},
      {"a step refused",
       [](const std::u16string& oldest) {
         // The first kept file cannot move up: the current one takes its name.
         std::u16string first = oldest.substr(0, oldest.size() - 6) + u".1.log";
         win32::testing_hooks::InjectFileFailureForTesting(
             first, win32::testing_hooks::FileOperation::kMove, ERROR_ACCESS_DENIED);
       },
       false,
       {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string component = u"Reuse" + std::u16string(1, u'0' + index++);
    SetLoggingDword(u"P\\" + component, u"LogMaxSizeKB", 0);  // every line in a file of its own
    SetLoggingDword(u"P\\" + component, u"LogRotateCount", 2);
    auto context = Prepared(component);
    for (const char16_t* line : {u"one\r\n", u"two\r\n", u"three\r\n"}) context->Write(line);
    const std::u16string oldest = LogPath(u"P", component, u".2.log");
    ASSERT_EQ(ReadLines(oldest), std::vector<std::u16string>{u"one"});
    const Security fresh = securityOf(Posix(LogPath(u"P", component, u".1.log")));
    // Held open (which neither locks nor changes it), so that its number is not given to a new
    // file once it is deleted.
    const int held = ::open(Posix(oldest).c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(held, 0);
    c.prepare(oldest);
    context->Write(u"four\r\n");
    win32::testing_hooks::ClearFileFailuresForTesting();
    const auto current = Posix(LogPath(u"P", component));
    struct stat now {};
    ASSERT_EQ(::stat(current.c_str(), &now), 0);
    struct stat before {};
    ASSERT_EQ(::fstat(held, &before), 0);
    ::close(held);
    EXPECT_EQ(now.st_ino == before.st_ino && now.st_dev == before.st_dev, c.reused);
    EXPECT_EQ(ReadLines(LogPath(u"P", component)), std::vector<std::u16string>{u"four"});
    EXPECT_EQ(ReadLines(LogPath(u"P", component, u".1.log")),
              std::vector<std::u16string>{u"three"});
    if (c.oldestAfter.empty())
      EXPECT_FALSE(Exists(oldest));
    else
      EXPECT_EQ(ReadLines(oldest), c.oldestAfter);
    EXPECT_FALSE(Exists(LogPath(u"P", component, u".3.log")));
    EXPECT_EQ(securityOf(current), fresh);
  }
  // The reader still reads what the oldest file held.
  ASSERT_EQ(readers.size(), 1u);
  char bytes[16] = {};
  EXPECT_EQ(::pread(readers[0], bytes, sizeof bytes, 0), 12);
  EXPECT_EQ(std::string(bytes, 12), std::string("\xFF\xFEo\0n\0e\0\r\0\n\0", 12));
  ::close(readers[0]);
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

// An administrator logs into the machine's folder where it may write, and below its own profile
// where the machine's folder refuses it (made before its group was the administrators').
TOLM_TEST_CHILD(AdministratorWriter) {
  if (!NorvTolmLogging::IsAdministrator()) return 3;
  for (const char16_t* product : {u"P", u"Q"}) {
    NorvTolmLogging::LoggerWin logger;
    logger.OpenW(product, u"Admin", 4, 0);
    NorvTolmLog_LoggerPrintW(&logger, 4, u"from an administrator");
    logger.Close();
  }
  return 0;
}

TEST_F(FileContextTest, AnAdministratorTheMachinesFolderRefusesLogsBelowItsOwnProfile) {
  // The system account's log made the machine's folders while no group was the administrators'.
  NorvTolmLog_OpenW(u"P", u"System", 4, 0);
  NorvTolmLog_PrintW(4, u"from the system");
  NorvTolmLog_Close();
  std::ofstream(root() / "machine" / "accounts", std::ios::app) << "admin_group=nogroup\n";
  std::string login = Narrow(win32::identity::AccountNameForUid(65534));
  std::filesystem::path profile = root() / "drive_c" / "Users" / login;
  std::filesystem::create_directories(profile / "AppData" / "Local");
  for (auto p = profile / "AppData" / "Local"; p != root() / "drive_c" / "Users";
       p = p.parent_path())
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  ASSERT_EQ(
      win32::testing::WaitChild(win32::testing::SpawnChild(
          "AdministratorWriter", {}, win32::testing::ChildOptions{.uid = 65534, .gid = 65534})),
      0);
  const std::u16string own = u"C:\\Users\\" + win32::identity::AccountNameForUid(65534) +
                             u"\\AppData\\Local\\Norvane\\Log\\";
  for (const char16_t* product : {u"P", u"Q"}) {
    SCOPED_TRACE(Narrow(product));
    auto messages = ReadMessages(own + product + u"\\Admin.log");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], u"from an administrator");
    EXPECT_FALSE(Exists(LogPath(product, u"Admin")));
  }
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

// ---- The file's locks, as another writer (thread or process alike: the locks belong to open
// file descriptions) takes them ----------------------------------------------------------------

// The append byte and the notice byte of every log file.
constexpr off_t kAppendByte = 0x7FFFFFFE00000000ll;
constexpr off_t kNoticeByte = kAppendByte + 1;

bool TryLock(int fd, off_t at, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Some other open file description holds the append byte (shared or exclusively).
bool AppendByteHeld(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kAppendByte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// Appends "line <n>" for n in [from, to), opening the file anew whenever it was rotated away.
void AppendLines(FileSystem::File* file, const std::u16string& name, int from, int to) {
  using Result = FileSystem::File::AppendResult;
  for (int n = from; n < to; ++n) {
    std::string digits = std::to_string(n);
    std::u16string line = u"line " + std::u16string(digits.begin(), digits.end()) + u"\r\n";
    for (int turn = 0; turn < 3; ++turn) {
      if (!file->IsOpen()) {
        ASSERT_TRUE(file->Open(name, nullptr));
      }
      Result result = file->Append(line.data(), static_cast<unsigned>(line.size() * 2), UINT64_MAX);
      if (result == Result::kWritten) break;
      ASSERT_EQ(result, Result::kNotCurrent);
      file->Close();
    }
  }
}

std::vector<std::u16string> NumberedLines(int from, int to) {
  std::vector<std::u16string> lines;
  for (int n = from; n < to; ++n) {
    std::string digits = std::to_string(n);
    lines.push_back(u"line " + std::u16string(digits.begin(), digits.end()));
  }
  return lines;
}

// A writer that writes on lets go of the append lock soon after another writer has announced
// itself on the notice byte, and waits for it: the other's rotation gets the exclusive lock
// (it never has to go ahead without it), and every line lands either before the rename in the
// rotated file or after it in the new one.
TEST_F(FileContextTest, WriterThatWritesOnLetsAnAnnouncedRotationHaveTheExclusiveLock) {
  const std::u16string name = u"C:\\ProgramData\\turns.log";
  FileSystem::File file;
  ASSERT_TRUE(file.Open(name, nullptr));
  AppendLines(&file, name, 0, 10);  // holds the append lock from now on
  int other = ::open(Posix(name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(AppendByteHeld(other));
  std::atomic<bool> announced{false}, exclusive{false};
  std::thread rotator([&] {
    announced = TryLock(other, kNoticeByte, F_WRLCK);
    if (!announced) return;
    exclusive =
        win32::testing::WaitFor([&] { return TryLock(other, kAppendByte, F_WRLCK); }, 20000);
    std::filesystem::rename(Posix(name), Posix(u"C:\\ProgramData\\turns.1.log"));
    ::close(other);  // lets go of both
  });
  ASSERT_TRUE(win32::testing::WaitFor([&] { return announced.load(); }, 20000));
  AppendLines(&file, name, 10, 200);
  rotator.join();
  EXPECT_TRUE(exclusive);
  std::vector<std::u16string> lines = ReadLines(u"C:\\ProgramData\\turns.1.log");
  ASSERT_GE(lines.size(), 10u);
  // The rotation came within one check interval's lines of the notice.
  EXPECT_LE(lines.size(), 10u + 64u);
  std::vector<std::u16string> rest = ReadLines(name);
  lines.insert(lines.end(), rest.begin(), rest.end());
  EXPECT_EQ(lines, NumberedLines(0, 200));
}

// A writer that wants the exclusive lock while another has announced it lets go of the append
// lock before it waits for the notice: the announced one is not held up by it.
TEST_F(FileContextTest, SecondExclusiveWriterLetsGoOfTheAppendLockWhileItWaitsForTheNotice) {
  const std::u16string name = u"C:\\ProgramData\\second.log";
  FileSystem::File second;
  ASSERT_TRUE(second.Open(name, nullptr));
  AppendLines(&second, name, 0, 1);  // holds the append lock
  int first = ::open(Posix(name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(TryLock(first, kNoticeByte, F_WRLCK));
  std::atomic<bool> secondGotIt{false};
  std::thread waiter(
      [&] { secondGotIt = second.Lock(FileSystem::File::LockKind::kExclusive, 20000); });
  EXPECT_TRUE(win32::testing::WaitFor([&] { return TryLock(first, kAppendByte, F_WRLCK); }, 10000));
  ::close(first);
  waiter.join();
  EXPECT_TRUE(secondGotIt);
  second.Unlock();
}

// A writer that has gone quiet keeps the append lock, and an announced rotation goes ahead
// without it once the drain wait ran out; the quiet writer's next line goes to the new file.
TEST_F(FileContextTest, QuietWriterHoldsUpAnAnnouncedRotationOnlyForTheDrainWait) {
  const std::u16string name = u"C:\\ProgramData\\quiet.log";
  FileSystem::File quiet;
  ASSERT_TRUE(quiet.Open(name, nullptr));
  AppendLines(&quiet, name, 0, 1);
  FileSystem::File rotator;
  ASSERT_TRUE(rotator.Open(name, nullptr));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rotator.Lock(FileSystem::File::LockKind::kExclusive, 500));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(50));
  EXPECT_LT(waited, std::chrono::milliseconds(400));  // not the whole wait for the notice
  EXPECT_FALSE(rotator.HeldForRotation());            // it holds the notice itself
  FileSystem::File third;
  ASSERT_TRUE(third.Open(name, nullptr));
  EXPECT_TRUE(third.HeldForRotation());
  third.Close();
  std::filesystem::rename(Posix(name), Posix(u"C:\\ProgramData\\quiet.1.log"));
  rotator.Close();
  AppendLines(&quiet, name, 1, 2);
  EXPECT_EQ(ReadLines(u"C:\\ProgramData\\quiet.1.log"), NumberedLines(0, 1));
  EXPECT_EQ(ReadLines(name), NumberedLines(1, 2));
}

// A writer whose wait for the notice runs out leaves the rotation to the writer that held it, even
// when that one has let go by the time the caller looks (two rotations at once would move the same
// files twice); only a reader of another account, who can hold the notice only shared, is gone
// ahead without.
TEST_F(FileContextTest, NoticeThatDidNotComeLeavesTheRotationToItsWriterButNotToAReader) {
  const std::u16string name = u"C:\\ProgramData\\turn.log";
  FileSystem::File rotator;
  ASSERT_TRUE(rotator.Open(name, nullptr));

  int writer = ::open(Posix(name).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(TryLock(writer, kNoticeByte, F_WRLCK));
  EXPECT_FALSE(rotator.Lock(FileSystem::File::LockKind::kExclusive, 20));
  ::close(writer);  // its rotation ended before the caller asks
  EXPECT_TRUE(rotator.HeldForRotation());
  EXPECT_TRUE(rotator.Lock(FileSystem::File::LockKind::kExclusive, 20));  // the next turn
  EXPECT_FALSE(rotator.HeldForRotation());
  rotator.Unlock();

  int reader = ::open(Posix(name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(TryLock(reader, kNoticeByte, F_RDLCK));
  // The append lock comes without the notice, and the reader is no writer's turn.
  EXPECT_TRUE(rotator.Lock(FileSystem::File::LockKind::kExclusive, 20));
  EXPECT_FALSE(rotator.HeldForRotation());
  ::close(reader);
  rotator.Unlock();
}

// A child of a fork shares its parent's open file descriptions and their locks: it writes with
// locks of its own, so that the parent letting go of its lock does not let go of the child's.
TEST_F(FileContextTest, ChildOfAForkWritesWithLocksOfItsOwn) {
  const std::u16string name = u"C:\\ProgramData\\forked.log";
  FileSystem::File file;
  ASSERT_TRUE(file.Open(name, nullptr));
  AppendLines(&file, name, 0, 1);
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    using Result = FileSystem::File::AppendResult;
    std::u16string line = u"child\r\n";
    auto size = static_cast<unsigned>(line.size() * 2);
    Result result = file.Append(line.data(), size, UINT64_MAX);
    if (result == Result::kNotCurrent && file.Open(name, nullptr))
      result = file.Append(line.data(), size, UINT64_MAX);
    char c = result == Result::kWritten ? 'w' : 'f';
    [[maybe_unused]] ssize_t n = ::write(toParent[1], &c, 1);
    n = ::read(toChild[0], &c, 1);  // holds its lock until the parent has looked
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  EXPECT_EQ(c, 'w');
  file.Unlock();
  int observer = ::open(Posix(name).c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_TRUE(AppendByteHeld(observer));  // the child's own lock
  ::close(observer);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
  AppendLines(&file, name, 1, 2);
  EXPECT_EQ(ReadLines(name), (std::vector<std::u16string>{u"line 0", u"child", u"line 1"}));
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
