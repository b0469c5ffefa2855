// What another local account can do to a privileged process's log, over the generation this
// executable is built with: a log folder it made first, links and FIFOs at the log's name, and
// locks it holds on the log (its read lock on the file, the file's named mutex taken first).
// None of them may redirect the writes, block the writer or cost a line. The other account is a
// child process under uid 65534; this process is root, as the host is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "norv/logging/file_system.h"
#include "norv/logging/log.h"
#include "win32/debug.h"
#include "win32/machine.h"
#include "win32/sync.h"

namespace logging_test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;

bool DebugOutputMentions(const std::string& text) {
  std::ifstream in(win32::DebugOutputLogPath());
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RunAsOtherAccount(const std::string& child, const std::vector<std::string>& args) {
  return win32::testing::WaitChild(win32::testing::SpawnChild(
      child, args, win32::testing::ChildOptions{.uid = kOtherUid, .gid = kOtherUid}));
}

// Plants, as the other account: args[0] the kind, args[1] the ProgramData folder, args[2] the
// file a link is to name.
TOLM_TEST_CHILD(LogPlanter) {
  if (::geteuid() != kOtherUid || args.size() < 3) return 2;
  fs::path data = args[1];
  const std::string& kind = args[0];
  std::error_code ec;
  if (kind == "folder-and-link") {
    // The log folder made first, with the host's log file linked to a file of root's.
    fs::create_directories(data / "Norvane" / "Log" / "TOLM", ec);
    if (ec) return 3;
    fs::create_symlink(args[2], data / "Norvane" / "Log" / "TOLM" / "Hoster.log", ec);
    return ec ? 4 : 0;
  }
  if (kind == "linked-folder") {
    // The maker's folder a link to a folder of this account's, which holds the link.
    fs::create_directories(data / "mine" / "Log" / "TOLM", ec);
    fs::create_symlink(args[2], data / "mine" / "Log" / "TOLM" / "Hoster.log", ec);
    fs::create_directory_symlink(data / "mine", data / "Norvane", ec);
    return ec ? 5 : 0;
  }
  if (kind == "fifo") return ::mkfifo((data / "planted.log").c_str(), 0666) == 0 ? 0 : 6;
  if (kind == "link") {
    fs::create_symlink(args[2], data / "planted.log", ec);
    return ec ? 7 : 0;
  }
  if (kind == "own-file") {
    std::ofstream(data / "planted.log") << "mine";
    return fs::exists(data / "planted.log") ? 0 : 8;
  }
  return 9;
}

class LogSecurityTest : public LogTest {
 protected:
  // The machine's folders made by root, as a real machine's are, before the other account acts.
  void SetUp() override {
    LogTest::SetUp();
    (void)win32::machine::Root();
  }
  fs::path Data() { return root() / "drive_c" / "ProgramData"; }
  // A file of root's that a redirected log would write into.
  fs::path Target() {
    fs::path target = root() / "drive_c" / "rootfile";
    std::ofstream(target) << "original";
    return target;
  }
};

struct PlantCase {
  const char* name;
  const char* kind;
};

class PlantedFolderTest : public LogSecurityTest,
                          public ::testing::WithParamInterface<PlantCase> {};

// The host's log as another account prepared it: nothing reaches the linked file, and the
// refusal is said where it can be seen.
TEST_P(PlantedFolderTest, AFolderOrLinkOfAnotherAccountIsRefusedAndNotWrittenThrough) {
  fs::path target = Target();
  ASSERT_EQ(RunAsOtherAccount("LogPlanter", {GetParam().kind, Data().string(), target.string()}),
            0);
  NorvTolmLog_OpenW(u"TOLM", u"Hoster", 4, 0);
  NorvTolmLog_PrintW(4, u"refused request of plug-in %s", u"root2::0:0:x:/root:/bin/sh");
  NorvTolmLog_Close();
  EXPECT_EQ(FileText(target), "original");
  EXPECT_TRUE(DebugOutputMentions("norv_tolm_log: the log folder 'C:\\ProgramData\\Norvane"));
  EXPECT_TRUE(DebugOutputMentions("is not used: a folder on its path"));
}

INSTANTIATE_TEST_SUITE_P(Plantings, PlantedFolderTest,
                         ::testing::Values(PlantCase{"FolderAndLink", "folder-and-link"},
                                           PlantCase{"LinkedFolder", "linked-folder"}),
                         [](const auto& info) { return std::string(info.param.name); });

class PlantedFileTest : public LogSecurityTest, public ::testing::WithParamInterface<PlantCase> {};

// In a folder every account may add to, the entry at a log's name is refused unless it is a
// regular file of this account's with no other name; a FIFO does not block the open.
TEST_P(PlantedFileTest, EntryAtTheLogsNameIsRefusedWithoutBlocking) {
  fs::path target = Target();
  if (std::string(GetParam().kind) == "hard-link") {
    // (Made by root here: with protected hard links on, another account could not.)
    ASSERT_EQ(::link(target.c_str(), (Data() / "planted.log").c_str()), 0);
  } else {
    ASSERT_EQ(RunAsOtherAccount("LogPlanter", {GetParam().kind, Data().string(), target.string()}),
              0);
  }
  NorvTolmLogging::FileSystem::File file;
  EXPECT_FALSE(file.Open(u"C:\\ProgramData\\planted.log", nullptr));
  EXPECT_FALSE(file.Write("x", 1));
  EXPECT_EQ(FileText(target), "original");
  EXPECT_TRUE(
      DebugOutputMentions("norv_tolm_log: the log file 'C:\\ProgramData\\planted.log' is "
                          "not used"));
}

INSTANTIATE_TEST_SUITE_P(Entries, PlantedFileTest,
                         ::testing::Values(PlantCase{"Fifo", "fifo"}, PlantCase{"Link", "link"},
                                           PlantCase{"OtherAccountsFile", "own-file"},
                                           PlantCase{"HardLink", "hard-link"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The product's log folder was open to every account for a while, and another account made the
// host's log folder in it, with the log linked to a file of root's: the writer moves that folder
// aside whole, logs into a folder of its own, and writes nothing through the link.
TEST_F(LogSecurityTest, ALogFolderAnotherAccountLeftIsMovedAsideAndTheLogGoesOn) {
  fs::path target = Target();
  fs::path log = Data() / "Norvane" / "Log";
  fs::create_directories(log);
  ::chmod((Data() / "Norvane").c_str(), 0755);
  ::chmod(log.c_str(), 01777);
  ASSERT_EQ(RunAsOtherAccount("LogPlanter", {"folder-and-link", Data().string(), target.string()}),
            0);
  ::chmod(log.c_str(), 0755);
  NorvTolmLog_OpenW(u"TOLM", u"Hoster", 4, 0);
  NorvTolmLog_PrintW(4, u"line");
  NorvTolmLog_Close();
  EXPECT_EQ(FileText(target), "original");
  struct stat st {};
  ASSERT_EQ(::lstat((log / "TOLM").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((log / "TOLM" / "Hoster.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_GT(st.st_size, 2);
  EXPECT_TRUE(
      DebugOutputMentions("norv_tolm_log: the log folder 'C:\\ProgramData\\Norvane\\Log\\TOLM' "
                          "was made anew: it belongs to another account; moved aside as "
                          ".refused-TOLM-"));
}

// A folder on the way that every account may change (no sticky bit) is refused by root.
TEST_F(LogSecurityTest, FolderEveryAccountMayChangeIsRefused) {
  fs::create_directories(Data() / "Norvane");
  fs::permissions(Data() / "Norvane", fs::perms::all);
  NorvTolmLog_OpenW(u"Open", u"Hoster", 4, 0);
  NorvTolmLog_PrintW(4, u"line");
  NorvTolmLog_Close();
  EXPECT_FALSE(fs::exists(Data() / "Norvane" / "Log"));
  EXPECT_TRUE(DebugOutputMentions("may be changed by every account"));
}

// Holds, as the other account, what it can of the log P\Held: its read lock on the whole file and
// both generations' named mutex of it, taken first. args: the log file, the ready and the
// release marker.
TOLM_TEST_CHILD(LockHolder) {
  if (::geteuid() != kOtherUid || args.size() < 3) return 2;
  std::vector<HANDLE> mutexes;
  for (const char16_t* name : {u"Global\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_Held",
                               u"Global\\NorvTolmLogging_C:_ProgramData_Norvane_Log_P_Held.log"}) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);  // may be refused: then it is not held
    if (mutex != nullptr) mutexes.push_back(mutex);
  }
  int fd = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 3;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // every byte, far beyond the end too
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return 4;
  std::ofstream(args[1]) << "held";
  if (!win32::testing::WaitFor([&] { return fs::exists(args[2]); }, 60000)) return 5;
  ::close(fd);
  for (HANDLE mutex : mutexes) CloseHandle(mutex);
  return 0;
}

int CountLines(const std::vector<std::u16string>& files, int count) {
  std::vector<bool> seen(static_cast<size_t>(count), false);
  for (const auto& file : files) {
    if (!Exists(file)) continue;
    for (const auto& message : ReadMessages(file)) {
      int n = -1;
      if (std::sscanf(Narrow(message).c_str(), "line %d of twenty", &n) == 1 && n >= 0 && n < count)
        seen[static_cast<size_t>(n)] = true;
    }
  }
  return static_cast<int>(std::count(seen.begin(), seen.end(), true));
}

// 20 of 20 lines while another account holds every lock it can get of the log, also when the
// file is due for rotation (whose exclusive lock that account's read lock keeps away: the first
// line waits for it once, the others do not wait again, and the rotation goes ahead).
TEST_F(LogSecurityTest, EveryLineIsWrittenWhileAnotherAccountHoldsTheLocksOfTheLog) {
  SetLoggingDword(u"P\\Held", u"LogMaxSizeKB", 1);
  // Enough older files that no line is rotated away: the rotations go ahead under the lock.
  SetLoggingDword(u"P\\Held", u"LogRotateCount", 20);
  NorvTolmLog_OpenW(u"P", u"Held", 4, 0);
  NorvTolmLog_Close();
  fs::path ready = Data() / "held", release = Data() / "release";
  pid_t holder = win32::testing::SpawnChild(
      "LockHolder", {Posix(LogPath(u"P", u"Held")).string(), ready.string(), release.string()},
      win32::testing::ChildOptions{.uid = kOtherUid, .gid = kOtherUid});
  if (!win32::testing::WaitFor([&] { return fs::exists(ready); }, 20000)) {
    std::ofstream(release) << "go";
    FAIL() << "the other account holds nothing: " << win32::testing::WaitChild(holder);
  }
  NorvTolmLog_OpenW(u"P", u"Held", 4, 0);
  for (int i = 0; i < 20; ++i)
    NorvTolmLog_PrintW(4, u"line %d of twenty, long enough to fill a kilobyte soon", i);
  NorvTolmLog_Close();
  std::ofstream(release) << "go";
  EXPECT_EQ(win32::testing::WaitChild(holder), 0);
  std::vector<std::u16string> files = {LogPath(u"P", u"Held")};
  for (int i = 1; i <= 20; ++i) {
    std::string suffix = "." + std::to_string(i) + ".log";
    files.push_back(LogPath(u"P", u"Held", std::u16string(suffix.begin(), suffix.end())));
  }
  EXPECT_EQ(CountLines(files, 20), 20);
  EXPECT_TRUE(Exists(LogPath(u"P", u"Held", u".1.log")));  // rotated all the same
}

// Long lines while another account holds every lock it can get of the log: the file is rotated
// all the same, each time it passes its bound, and stays near it.
TEST_F(LogSecurityTest, ALogIsRotatedWithinItsBoundWhileAnotherAccountHoldsItsLocks) {
  SetLoggingDword(u"P\\Held", u"LogMaxSizeKB", 100);
  SetLoggingDword(u"P\\Held", u"LogRotateCount", 3);
  NorvTolmLog_OpenW(u"P", u"Held", 4, 0);
  NorvTolmLog_Close();
  fs::path ready = Data() / "held", release = Data() / "release";
  pid_t holder = win32::testing::SpawnChild(
      "LockHolder", {Posix(LogPath(u"P", u"Held")).string(), ready.string(), release.string()},
      win32::testing::ChildOptions{.uid = kOtherUid, .gid = kOtherUid});
  if (!win32::testing::WaitFor([&] { return fs::exists(ready); }, 20000)) {
    std::ofstream(release) << "go";
    FAIL() << "the other account holds nothing: " << win32::testing::WaitChild(holder);
  }
  NorvTolmLog_OpenW(u"P", u"Held", 4, 0);
  const std::u16string name(20000, u'n');
  for (int i = 0; i < 30; ++i) NorvTolmLog_PrintW(4, u"line %d: %s", i, name.c_str());
  NorvTolmLog_Close();
  std::ofstream(release) << "go";
  EXPECT_EQ(win32::testing::WaitChild(holder), 0);
  // 40 KB a line (UTF-16): the current file holds what came after the last rotation.
  EXPECT_LE(fs::file_size(Posix(LogPath(u"P", u"Held"))), 150u * 1024);
  EXPECT_TRUE(Exists(LogPath(u"P", u"Held", u".1.log")));
}

}  // namespace
}  // namespace logging_test
