// The store's document files on a real machine root: saves with their backups, reads falling back
// to the backup, the late-bound copy, the account list, the size cap, and a store killed in the
// middle of a save.
#include "storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "norv/string.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zendra::Storage;

// The tests reach one folder by two paths: the store through DataPath(), the test through folder_
// on the host. File() and Read() therefore show what really lies on the disk, and Write() can
// plant a file that the store would not write itself.
class StorageTest : public win32::testing::MachineTest {
 protected:
  // The base class sets up first, because the folder is made below its root(). Storage is given a
  // folder that already exists.
  void SetUp() override {
    MachineTest::SetUp();
    folder_ = root() / "drive_c" / "data";
    fs::create_directories(folder_);
  }

  // This must name the same directory as folder_, seen as drive C of the machine root. If one
  // changes, the other has to follow.
  std::u16string DataPath() const { return u"C:\\data"; }
  fs::path File(const std::string& name) const { return folder_ / name; }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(File(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder_;
};

// A document's file is named product, account, kind, then "zendra". The second save moves {"v":1}
// to the ".bck" name and leaves no ".tmp" behind.
TEST_F(StorageTest, SavingTwiceKeepsTheFirstVersionAsTheBackup) {
  Storage storage(DataPath());
  ASSERT_EQ(storage.SaveLocal(u"vessa", u"S-1-5-18", json{{"v", 1}}), 0);
  ASSERT_EQ(storage.SaveLocal(u"vessa", u"S-1-5-18", json{{"v", 2}}), 0);
  EXPECT_EQ(Read("vessa.S-1-5-18.local.zendra"), R"({"v":2})");
  EXPECT_EQ(Read("vessa.S-1-5-18.local.zendra.bck"), R"({"v":1})");
  EXPECT_FALSE(fs::exists(File("vessa.S-1-5-18.local.zendra.tmp")));
  EXPECT_EQ(storage.LoadLocal(u"vessa", u"S-1-5-18"), (json{{"v", 2}}));
}

// With neither file there, a load gives null instead of an error. With a current file that does
// not parse, the load gives the backup's content.
TEST_F(StorageTest, ReadsFallBackToTheBackupAndMissingFilesAreNull) {
  Storage storage(DataPath());
  EXPECT_TRUE(storage.LoadBase(u"vessa", u"S-1-5-18").is_null());
  Write("vessa.S-1-5-18.local.zendra", "{not json");
  Write("vessa.S-1-5-18.local.zendra.bck", R"({"ok":true})");
  EXPECT_EQ(storage.LoadLocal(u"vessa", u"S-1-5-18"), (json{{"ok", true}}));
  // Byte-order marks: UTF-8 dropped, UTF-16LE converted.
  Write("bom.S-1-5-18.base.zendra", "\xEF\xBB\xBF{\"a\":1}");
  EXPECT_EQ(storage.LoadBase(u"bom", u"S-1-5-18"), (json{{"a", 1}}));
  std::string wide = "\xFF\xFE";
  // Each ASCII character gets a zero high byte, which is its UTF-16LE form. The two-character
  // initializer list keeps that zero, where a C string would end at it.
  for (char c : std::string(R"({"w":2})")) wide += std::string{c, '\0'};
  Write("wide.S-1-5-18.base.zendra", wide);
  EXPECT_EQ(storage.LoadBase(u"wide", u"S-1-5-18"), (json{{"w", 2}}));
}

TEST_F(StorageTest, AFileOverTheCapIsNotReadAndItsBackupIsUsed) {
  Storage storage(DataPath());
  // Two quotes and cap - 1 letters make cap + 1 bytes. The text is valid JSON, so only its size
  // can be the reason for refusing it.
  std::string big = "\"" + std::string(zendra::kMaxSettingsFileSize - 1, 'x') + "\"";  // cap + 1
  Write("vessa.S-1-5-18.base.zendra", big);
  EXPECT_TRUE(storage.LoadBase(u"vessa", u"S-1-5-18").is_null());
  Write("vessa.S-1-5-18.base.zendra.bck", "[1]");
  EXPECT_EQ(storage.LoadBase(u"vessa", u"S-1-5-18"), json::parse("[1]"));
  DWORD error = 0;
  // ReadJsonFile looks at the one file it is given. The backup "[1]" exists by now, yet the result
  // is null with error 8; falling back is the work of LoadBase.
  EXPECT_TRUE(zendra::ReadJsonFile(u"C:\\data\\vessa.S-1-5-18.base.zendra", &error).is_null());
  EXPECT_EQ(error, 8u);
  // Nothing is written that could not be read back; the current file stays.
  ASSERT_EQ(storage.SaveLocal(u"vessa", u"S-1-5-18", json{{"keep", 1}}), 0);
  // The cap counts the serialized text: cap letters and two quotes are cap + 2 bytes, so the save
  // returns 1.
  EXPECT_EQ(storage.SaveLocal(u"vessa", u"S-1-5-18",
                              json(std::string(zendra::kMaxSettingsFileSize, 'y'))),
            1);
  EXPECT_EQ(storage.LoadLocal(u"vessa", u"S-1-5-18"), (json{{"keep", 1}}));
}

TEST_F(StorageTest, TheLateBoundCopyNeverReplacesABaseFile) {
  Storage storage(DataPath());
  Write("installed.zendra", R"({"from":"install"})");
  EXPECT_TRUE(storage.CopyInitialBaseFile(u"vessa", u"S-1-5-18", u"C:\\data\\installed.zendra"));
  Write("installed.zendra", R"({"from":"later"})");
  EXPECT_FALSE(storage.CopyInitialBaseFile(u"vessa", u"S-1-5-18", u"C:\\data\\installed.zendra"));
  EXPECT_EQ(storage.LoadBase(u"vessa", u"S-1-5-18"), (json{{"from", "install"}}));
  // Deleting the base clears the way for the next case, in which only a backup exists.
  EXPECT_TRUE(storage.DeleteBase(u"vessa", u"S-1-5-18"));
  EXPECT_FALSE(fs::exists(File("vessa.S-1-5-18.base.zendra")));
  // A backup alone is the base of a save cut short: it stays the one that loads.
  Write("vessa.S-1-5-18.base.zendra.bck", R"({"from":"backup"})");
  EXPECT_FALSE(storage.CopyInitialBaseFile(u"vessa", u"S-1-5-18", u"C:\\data\\installed.zendra"));
  EXPECT_FALSE(fs::exists(File("vessa.S-1-5-18.base.zendra")));
  EXPECT_EQ(storage.LoadBase(u"vessa", u"S-1-5-18"), (json{{"from", "backup"}}));
  // One that no longer reads gives way to the installation's file.
  Write("vessa.S-1-5-18.base.zendra.bck", "{not json");
  // True means that the file was copied. The base now says "later", since the installed file was
  // rewritten after the first copy.
  EXPECT_TRUE(storage.CopyInitialBaseFile(u"vessa", u"S-1-5-18", u"C:\\data\\installed.zendra"));
  EXPECT_EQ(storage.LoadBase(u"vessa", u"S-1-5-18"), (json{{"from", "later"}}));
}

// Only two accounts come out of six files. S-1-5-21-9 has two products but is listed once; the
// name with SYSTEM, the product with a dot and the account with only a base file are left out. An
// empty folder gives 1, and the vector comparison checks the order too.
TEST_F(StorageTest, EnumerateUsersListsEachAccountOnce) {
  Storage storage(DataPath());
  std::vector<std::pair<std::string, uint8_t>> entries;
  EXPECT_EQ(storage.EnumerateUsers(entries), 1);
  for (const char* name : {"vessa.S-1-5-21-9.local.zendra", "other.S-1-5-21-9.local.zendra",
                           "vessa.S-1-5-18.local.zendra", "vessa.SYSTEM.local.zendra",
                           "a.b.S-1-5-21-7.local.zendra", "vessa.S-1-5-21-8.base.zendra"})
    Write(name, "{}");
  ASSERT_EQ(storage.EnumerateUsers(entries), 0);
  std::vector<std::pair<std::string, uint8_t>> expected = {{"S-1-5-18", 0}, {"S-1-5-21-9", 0}};
  EXPECT_EQ(entries, expected);
}

TEST_F(StorageTest, KeysThatCouldNameAnotherFileAreRefused) {
  Storage storage(DataPath());
  // A refused key gives an empty file name. A dot is refused because it separates the parts of the
  // name, and a capital letter is refused as well.
  for (const char16_t* product : {u"..\\x", u"Vessa", u"a.b", u"", u"a/b", u"a b"})
    EXPECT_TRUE(storage.GetFileName(product, u"S-1-5-18", u"local").empty());
  EXPECT_TRUE(storage.GetFileName(u"vessa", u"..\\S-1", u"local").empty());
  EXPECT_EQ(storage.SaveLocal(u"..\\..\\evil", u"S-1-5-18", json::object()), 1);
  EXPECT_EQ(storage.GetFileName(u"vessa", u"S-1-5-18", u"local"),
            u"C:\\data\\vessa.S-1-5-18.local.zendra");
}

// A store that dies right after its current file became the backup, before the new file is in
// place: the next start must find a whole earlier version.
class DyingStorage : public Storage {
 public:
  using Storage::Storage;
  // The real backup step runs first, then _exit ends the process without destructors or exit
  // handlers, so nothing can tidy up the half-done save.
  void MakeBackupFile(const std::u16string& path) override {
    Storage::MakeBackupFile(path);
    ::_exit(9);
  }
};

// This runs in a child process because _exit would end the test program too. Exit code 1 means
// that a preparing save failed, 2 that the last save came back without reaching MakeBackupFile,
// and 9 is the wanted death.
TOLM_TEST_CHILD(SaveAndDie) {
  Storage storage(u"C:\\data");
  if (storage.SaveLocal(u"vessa", u"S-1-5-18", json{{"v", 1}}) != 0) return 1;
  if (storage.SaveLocal(u"vessa", u"S-1-5-18", json{{"v", 2}}) != 0) return 1;
  DyingStorage dying(u"C:\\data");
  dying.SaveLocal(u"vessa", u"S-1-5-18", json{{"v", 3}});
  return 2;
}

TEST_F(StorageTest, AKillBetweenTheBackupAndTheNewFileLosesNothingSavedBefore) {
  int exitCode = win32::testing::WaitChild(win32::testing::SpawnChild("SaveAndDie"));
  ASSERT_EQ(exitCode, 9);
  Storage storage(DataPath());
  // The current file is gone and version 2 lies in the backup. Version 3 is not expected, as its
  // save never returned.
  EXPECT_EQ(storage.LoadLocal(u"vessa", u"S-1-5-18"), (json{{"v", 2}}));
  // The next save puts things right again.
  ASSERT_EQ(storage.SaveLocal(u"vessa", u"S-1-5-18", json{{"v", 4}}), 0);
  EXPECT_EQ(storage.LoadLocal(u"vessa", u"S-1-5-18"), (json{{"v", 4}}));
}

}  // namespace
