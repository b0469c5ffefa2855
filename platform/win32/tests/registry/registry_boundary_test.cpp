// What another account can do to the hives of the machine and of other accounts: plant files
// beside them, lock them, read them while root writes; values cached by a process and changed by
// another; a full disk. Each test runs the other account as a child process under its uid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using win32::testing::ChildOptions;
using win32::testing::SpawnChild;
using win32::testing::WaitChild;
using win32::testing::WaitFor;

constexpr uid_t kAttacker = 65534;
constexpr uid_t kVictim = 4243;

LSTATUS SetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return rc;
}

LSTATUS GetDword(HKEY root, const char16_t* path, const char16_t* name, DWORD* value) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD size = sizeof *value;
  rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return rc;
}

std::string SidOf(uid_t uid) { return win32::Utf16ToUtf8(win32::identity::SidStringForUid(uid)); }

std::string UsersFolder() { return win32::registry::HiveFolderForTesting() + "/users"; }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

std::string RegTool() {
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / "reg").string();
}

// Runs the reg tool in a process of its own; returns its exit code and what it wrote (standard
// output, then standard error).
int RunReg(const std::vector<std::string>& arguments, std::string* output) {
  win32::testing::ProgramRun run = win32::testing::RunProgram(RegTool(), arguments);
  *output = run.out + run.err;
  return run.exitCode;
}

// ---- Child bodies ------------------------------------------------------------------------------

// Tries to put files where the victim's hive lives or would live; exit code: the number of
// attempts that succeeded.
TOLM_TEST_CHILD(PlantBesideVictim) {
  const std::string users = UsersFolder();
  const std::string sid = args.at(0);
  int planted = 0;
  for (const std::string& path :
       {users + "/" + sid, users + "/" + sid + ".hive", users + "/" + sid + ".hive-journal",
        users + "/" + sid + "/user.hive-journal", users + "/" + sid + "/user.hive-wal",
        users + "/" + sid + "/user.hive"}) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ++planted;
    }
    if (::mkdir(path.c_str(), 0777) == 0) ++planted;
    if (::symlink("/etc/passwd", path.c_str()) == 0) ++planted;
  }
  return planted;
}

// The victim's own use of its key: 0 when it can write and read back.
TOLM_TEST_CHILD(UseOwnKey) {
  if (SetDword(HKEY_CURRENT_USER, u"Software\\Norvane", u"Own", 11) != ERROR_SUCCESS) return 1;
  DWORD value = 0;
  if (GetDword(HKEY_CURRENT_USER, u"Software\\Norvane", u"Own", &value) != ERROR_SUCCESS) return 2;
  if (value != 11) return 3;
  if (!args.empty()) {
    if (GetDword(HKEY_CURRENT_USER, u"Software\\Norvane", u"Kept", &value) != ERROR_SUCCESS)
      return 4;
    if (value != static_cast<DWORD>(std::stoul(args[0]))) return 5;
  }
  return 0;
}

TOLM_TEST_CHILD(SeedVictimHive) {
  if (win32::registry::PrepareUserHive(kVictim) != ERROR_SUCCESS) return 1;
  return SetDword(HKEY_USERS, win32::Utf8ToUtf16(args.at(0) + "\\Software\\Norvane").c_str(),
                  u"Kept", 6) == ERROR_SUCCESS
             ? 0
             : 2;
}

// Leaves the database at args[0] with a hot journal: a transaction that wrote pages and never
// ended.
TOLM_TEST_CHILD(LeaveHotJournal) {
  sqlite3* db = nullptr;
  if (sqlite3_open(args.at(0).c_str(), &db) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN; DELETE FROM planted;", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return 2;
  ::_exit(Exists(args.at(0) + "-journal") ? 0 : 3);
}

// Holds a read transaction on every hive file it can open, and a read lock on every byte of each
// file, until the file named by args[1] exists (or 20 s pass); args[0] is made once they are held.
TOLM_TEST_CHILD(HoldMachineHive) {
  std::string folder = win32::registry::HiveFolderForTesting();
  std::vector<sqlite3*> held;
  std::vector<int> locked;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string path = entry.path().string();
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 0;  // every byte, also those past the end
    ::fcntl(fd, F_SETLK, &lock);
    locked.push_back(fd);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN; SELECT count(*) FROM keys;", nullptr, nullptr, nullptr) ==
            SQLITE_OK) {
      held.push_back(db);
    } else {
      sqlite3_close(db);
    }
  }
  if (held.empty()) return 10;  // the machine hive must stay readable
  Touch(args.at(0));
  bool released = WaitFor([&] { return Exists(args.at(1)); }, 20000);
  // Through the registry, the account reads root's newest value at once.
  DWORD value = 0;
  LSTATUS rc = GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Held", u"N", &value);
  for (auto* db : held) sqlite3_close(db);
  for (int fd : locked) ::close(fd);
  if (!released) return 11;
  if (rc != ERROR_SUCCESS) return 12;
  return static_cast<int>(value);
}

// Reads a value, waits until args[1] exists (made after args[0] is), reads it again; exit code:
// the second value read, 100 + the first one when it already differed from args[2].
TOLM_TEST_CHILD(ReadTwice) {
  DWORD first = 0;
  if (GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached", u"N", &first) != ERROR_SUCCESS)
    return 90;
  if (first != static_cast<DWORD>(std::stoul(args.at(2)))) return 100 + static_cast<int>(first);
  Touch(args.at(0));
  if (!WaitFor([&] { return Exists(args.at(1)); })) return 91;
  DWORD second = 0;
  if (GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached", u"N", &second) != ERROR_SUCCESS)
    return 92;
  return static_cast<int>(second);
}

TOLM_TEST_CHILD(SetCachedValue) {
  return SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached", u"N",
                  static_cast<DWORD>(std::stoul(args.at(0)))) == ERROR_SUCCESS
             ? 0
             : 1;
}

TOLM_TEST_CHILD(DeleteCachedKey) {
  return RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached") == ERROR_SUCCESS ? 0 : 1;
}

// ---- Tests -------------------------------------------------------------------------------------

class RegistryBoundaryTest : public win32::testing::MachineTest {
 protected:
  // A file name in a folder the other account may write, for the two processes' signals.
  std::string Signal(const char* name) {
    fs::path folder = root() / "signals";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 01777);
    return (folder / name).string();
  }
};

TEST_F(RegistryBoundaryTest, NoAccountCanPlantAFileBesideAnothersHive) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane", u"Any", 1), ERROR_SUCCESS);
  std::string sid = SidOf(kVictim);
  // Before the victim has a hive and after root made it: nothing lands in either place.
  EXPECT_EQ(WaitChild(SpawnChild("PlantBesideVictim", {sid},
                                 ChildOptions{.uid = kAttacker, .gid = kAttacker})),
            0);
  ASSERT_EQ(win32::registry::PrepareUserHive(kVictim), ERROR_SUCCESS);
  EXPECT_EQ(WaitChild(SpawnChild("PlantBesideVictim", {sid},
                                 ChildOptions{.uid = kAttacker, .gid = kAttacker})),
            0);
  EXPECT_EQ(WaitChild(SpawnChild("UseOwnKey", {}, ChildOptions{.uid = kVictim, .gid = kVictim})),
            0);
  struct stat st {};
  ASSERT_EQ(::lstat(UsersFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A machine root laid out by an earlier build, where every account could create files in the
// users folder: what another account planted there is never opened or replayed.
TEST_F(RegistryBoundaryTest, FilesPlantedInTheEarlierLayoutAreNeitherReplayedNorInTheWay) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane", u"Any", 1), ERROR_SUCCESS);
  std::string users = UsersFolder();
  std::string sid = SidOf(kVictim);
  // The victim's hive with a value, moved to where the earlier layout kept it (a rollback-journal
  // database, users/<SID>.hive).
  ASSERT_EQ(WaitChild(SpawnChild("SeedVictimHive", {sid})), 0);
  std::string old = users + "/" + sid + ".hive";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((users + "/" + sid + "/user.hive").c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + old + "'").c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    int fd = ::open(old.c_str(), O_RDWR | O_CLOEXEC);
    const unsigned char legacy[2] = {1, 1};
    ASSERT_EQ(::pwrite(fd, legacy, 2, 18), 2);
    ::close(fd);
    ASSERT_EQ(::chown(old.c_str(), kVictim, kVictim), 0);
    fs::remove_all(users + "/" + sid);
    ASSERT_EQ(::chmod(users.c_str(), 01777), 0);
  }
  // The attacker's hot journal (a transaction of her own database that never ended), planted
  // beside it: replayed, it would write her pages into his hive.
  {
    std::string mine = Signal("mine.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(mine.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE planted(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                           "SELECT i+1 FROM n WHERE i<300) INSERT INTO planted SELECT "
                           "randomblob(1000) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(WaitChild(SpawnChild("LeaveHotJournal", {mine})), 0);
    std::string journal = old + "-journal";
    ASSERT_EQ(::rename((mine + "-journal").c_str(), journal.c_str()), 0);
    ASSERT_EQ(::chown(journal.c_str(), kAttacker, kAttacker), 0);
  }
  // And an empty file under the name of a second victim's folder.
  constexpr uid_t kSecond = 4244;
  std::string squatted = users + "/" + SidOf(kSecond);
  Touch(squatted);
  ASSERT_EQ(::chown(squatted.c_str(), kAttacker, kAttacker), 0);

  // Root's first use of each hive moves it into its folder.
  std::string out;
  EXPECT_EQ(RunReg({"query", "HKU\\" + sid + "\\Software\\Norvane", "/v", "Kept"}, &out), 0) << out;
  EXPECT_NE(out.find("0x6"), std::string::npos) << out;
  ASSERT_EQ(win32::registry::PrepareUserHive(kSecond), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::lstat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // root took its folder back
  EXPECT_FALSE(Exists(old + "-journal"));
  EXPECT_FALSE(Exists(users + "/" + sid + "/user.hive-journal"));
  EXPECT_EQ(WaitChild(SpawnChild("UseOwnKey", {"6"}, ChildOptions{.uid = kVictim, .gid = kVictim})),
            0);
  EXPECT_EQ(WaitChild(SpawnChild("UseOwnKey", {}, ChildOptions{.uid = kSecond, .gid = kSecond})),
            0);
}

TEST_F(RegistryBoundaryTest, AHiveFileOwnedByAnotherAccountIsNeverOpened) {
  ASSERT_EQ(win32::registry::PrepareUserHive(kVictim), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_USERS, win32::Utf8ToUtf16(SidOf(kVictim) + "\\Software\\Norvane").c_str(),
                     u"Kept", 6),
            ERROR_SUCCESS);
  EXPECT_EQ(WaitChild(SpawnChild("UseOwnKey", {"6"}, ChildOptions{.uid = kVictim, .gid = kVictim})),
            0);
  // Files that only root could have put there, owned by someone else or linked, are refused.
  std::string folder = UsersFolder() + "/" + SidOf(kVictim);
  for (const char* name : {"/user.hive-journal", "/user.hive-wal"}) {
    std::string path = folder + name;
    std::string kept = path + ".kept";
    if (Exists(path)) {
      ASSERT_EQ(::rename(path.c_str(), kept.c_str()), 0);
    }
    ASSERT_EQ(::symlink("/etc/passwd", path.c_str()), 0);
    EXPECT_NE(WaitChild(SpawnChild("UseOwnKey", {}, ChildOptions{.uid = kVictim, .gid = kVictim})),
              0)
        << name;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (Exists(kept)) {
      ASSERT_EQ(::rename(kept.c_str(), path.c_str()), 0);
    }
  }
  EXPECT_EQ(WaitChild(SpawnChild("UseOwnKey", {"6"}, ChildOptions{.uid = kVictim, .gid = kVictim})),
            0);
}

// A hive file with a second name (a hard link someone made to reach or swap it) stays refused,
// however often the registry looks again; once the second name is gone the hive is used again.
TEST_F(RegistryBoundaryTest, AHiveFileWithASecondNameIsRefusedUntilItIsGone) {
  ASSERT_EQ(win32::registry::PrepareUserHive(kVictim), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_USERS, win32::Utf8ToUtf16(SidOf(kVictim) + "\\Software\\Norvane").c_str(),
                     u"Kept", 6),
            ERROR_SUCCESS);
  std::string folder = UsersFolder() + "/" + SidOf(kVictim);
  for (const char* name : {"/user.hive", "/user.hive-wal"}) {
    std::string path = folder + name;
    std::string second = folder + "/second-name";
    ASSERT_TRUE(Exists(path)) << name;
    ASSERT_EQ(::link(path.c_str(), second.c_str()), 0) << name;
    EXPECT_NE(WaitChild(SpawnChild("UseOwnKey", {}, ChildOptions{.uid = kVictim, .gid = kVictim})),
              0)
        << name;
    ASSERT_EQ(::unlink(second.c_str()), 0);
    EXPECT_EQ(
        WaitChild(SpawnChild("UseOwnKey", {"6"}, ChildOptions{.uid = kVictim, .gid = kVictim})), 0)
        << name;
  }
}

TEST_F(RegistryBoundaryTest, AnotherAccountsReadTransactionsAndLocksDoNotDelayRoot) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Held", u"N", 1), ERROR_SUCCESS);
  std::string holding = Signal("holding");
  std::string release = Signal("release");
  pid_t child = SpawnChild("HoldMachineHive", {holding, release},
                           ChildOptions{.uid = kAttacker, .gid = kAttacker});
  ASSERT_TRUE(WaitFor([&] { return Exists(holding); }));
  // In this process, in the reg tool, and for a key the reader has not seen yet.
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Held", u"N", 2), ERROR_SUCCESS);
  std::string out;
  EXPECT_EQ(RunReg({"add", "HKLM\\SOFTWARE\\Norvane\\Held", "/v", "N", "/t", "REG_DWORD", "/d", "7",
                    "/f"},
                   &out),
            0)
      << out;
  EXPECT_EQ(RunReg({"query", "HKLM\\SOFTWARE\\Norvane\\Held", "/v", "N"}, &out), 0) << out;
  EXPECT_NE(out.find("0x7"), std::string::npos) << out;
  EXPECT_EQ(
      RunReg({"add", "HKLM\\SOFTWARE\\Norvane\\New", "/v", "M", "/t", "REG_SZ", "/d", "x", "/f"},
             &out),
      0)
      << out;
  DWORD value = 0;
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Held", u"N", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  Touch(release);
  EXPECT_EQ(WaitChild(child), 7);
}

TEST_F(RegistryBoundaryTest, AHiveAnotherWriterKeepsAnswersBusyAndStaysReadable) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Busy", u"N", 1), ERROR_SUCCESS);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(win32::registry::MachineHiveFileForTesting().c_str(), &writer,
                            SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Readers go on, a new process's first open too; a writer waits out the time-out and is told
  // the hive is busy.
  std::string out;
  EXPECT_EQ(RunReg({"query", "HKLM\\SOFTWARE\\Norvane\\Busy", "/v", "N"}, &out), 0) << out;
  EXPECT_NE(out.find("0x1"), std::string::npos) << out;
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Busy", u"N", 2), ERROR_BUSY);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Busy", u"N", 2), ERROR_SUCCESS);
}

TEST_F(RegistryBoundaryTest, AValueChangedByAnotherProcessIsReadAtOnce) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached", u"N", 1), ERROR_SUCCESS);
  // This process has read (and keeps) the value; another process changes it.
  for (DWORD next : {2u, 3u}) {
    DWORD value = 0;
    ASSERT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached", u"N", &value),
              ERROR_SUCCESS);
    ASSERT_EQ(value, next - 1);
    ASSERT_EQ(WaitChild(SpawnChild("SetCachedValue", {std::to_string(next)})), 0);
    ASSERT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached", u"N", &value),
              ERROR_SUCCESS);
    EXPECT_EQ(value, next);
  }
  // An account that reads the published copy sees root's change at its next read as well.
  std::string read = Signal("read");
  std::string changed = Signal("changed");
  pid_t reader = SpawnChild("ReadTwice", {read, changed, "3"},
                            ChildOptions{.uid = kAttacker, .gid = kAttacker});
  ASSERT_TRUE(WaitFor([&] { return Exists(read); }));
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached", u"N", 4), ERROR_SUCCESS);
  Touch(changed);
  EXPECT_EQ(WaitChild(reader), 4);
  // A key another process deleted is gone at once.
  ASSERT_EQ(WaitChild(SpawnChild("DeleteCachedKey")), 0);
  DWORD value = 0;
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Cached", u"N", &value),
            ERROR_FILE_NOT_FOUND);
}

// A machine root on a small file system of its own, filled up.
class RegistryFullDiskTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    mounted_ = ::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
    if (!mounted_)
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    win32::machine::ResetForTesting();
  }
  void TearDown() override {
    win32::machine::ResetForTesting();
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
    MachineTest::TearDown();
  }
  uint64_t FreeBytes() const {
    struct statvfs fs {};
    ::statvfs(root().c_str(), &fs);
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  }
  // Writes filler files until no byte is left.
  void Fill() {
    std::vector<char> block(4096, 'f');
    for (int n = 0; FreeBytes() > 0 && n < 4; ++n) {
      int fd = ::open((root() / ("filler" + std::to_string(n))).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      while (::write(fd, block.data(), 1) > 0) {
      }
      ::close(fd);
    }
  }

 private:
  bool mounted_ = false;
};

TEST_F(RegistryFullDiskTest, QueryAndDeleteWorkOnAFullDisk) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Small", u"N", 5), ERROR_SUCCESS);
  {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Large", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<BYTE> large(256 << 10, 0x5A);
    ASSERT_EQ(
        RegSetValueExW(key, u"Blob", 0, REG_BINARY, large.data(), static_cast<DWORD>(large.size())),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }
  Fill();
  ASSERT_EQ(FreeBytes(), 0u);
  std::string out;
  // Reading needs no space, in this process and in a new one (whose first open writes nothing).
  DWORD value = 0;
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Small", u"N", &value), ERROR_SUCCESS);
  EXPECT_EQ(RunReg({"query", "HKLM\\SOFTWARE\\Norvane\\Small", "/v", "N"}, &out), 0) << out;
  EXPECT_NE(out.find("0x5"), std::string::npos) << out;
  // Deleting makes room.
  EXPECT_EQ(RunReg({"delete", "HKLM\\SOFTWARE\\Norvane\\Large", "/f"}, &out), 0) << out;
  EXPECT_EQ(RunReg({"query", "HKLM\\SOFTWARE\\Norvane\\Large"}, &out), 1) << out;
  EXPECT_GT(FreeBytes(), 0u);
  EXPECT_EQ(RunReg({"query", "HKLM\\SOFTWARE\\Norvane\\Small", "/v", "N"}, &out), 0) << out;
}

}  // namespace
