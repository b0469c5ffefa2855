// A service's data folder below C:\ProgramData (which every account may write to) against another
// local account that came first: folders it made, links it planted, folders it may change, and
// the files and folders a service made before its data was private.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "norv/data_folder.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;
constexpr char16_t kData[] = u"C:\\ProgramData\\Norvane\\Zendra";

fs::path Posix(const std::u16string& path) { return *win32::ToPosixPath(path); }

// What another account can do in C:\ProgramData before any service of the product ran: args[0]
// is "folder" (make Norvane, open to all as its maker likes), "link" (make Norvane a link to a
// folder of its own) or "inside" (make Norvane and the data folder in it); or, in a Norvane that
// every account may add to for a while, "data-folder" (make the data folder, with a file of its
// own), "data-link" (a link to a folder of its own there) or "data-file" (a file there).
TOLM_TEST_CHILD(ProgramDataSquatter) {
  fs::path data = win32::machine::DriveFolder('C') / "ProgramData";
  fs::path own = data / "squatter";
  const std::string& how = args.at(0);
  fs::path zendra = data / "Norvane" / "Zendra";
  if (how == "data-folder") {
    if (::mkdir(zendra.c_str(), 0777) != 0 || ::chmod(zendra.c_str(), 0777) != 0) return 6;
    std::ofstream(zendra / "vessa.S-1-5-18.local.zendra") << "planted";
    return 0;
  }
  if (how == "data-link") {
    if (::mkdir(own.c_str(), 0777) != 0) return 7;
    return ::symlink(own.c_str(), zendra.c_str()) == 0 ? 0 : 8;
  }
  if (how == "data-file") {
    std::ofstream(zendra) << "planted";
    return fs::exists(zendra) ? 0 : 9;
  }
  if (how == "link") {
    if (::mkdir(own.c_str(), 0777) != 0) return 2;
    return ::symlink(own.c_str(), (data / "Norvane").c_str()) == 0 ? 0 : 3;
  }
  if (::mkdir((data / "Norvane").c_str(), 0777) != 0) return 4;
  ::chmod((data / "Norvane").c_str(), 0777);
  if (how == "inside" && ::mkdir((data / "Norvane" / "Zendra").c_str(), 0700) != 0) return 5;
  return 0;
}

class DataFolderTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();
    ::chmod(root().c_str(), 0755);  // the other account reaches the drives, as on a real machine
  }
  void Squat(const std::string& how) {
    pid_t child =
        win32::testing::SpawnChild("ProgramDataSquatter", {how}, {.uid = kOther, .gid = kOther});
    ASSERT_EQ(win32::testing::WaitChild(child, 20000), 0) << how;
  }
};

TEST_F(DataFolderTest, AFolderOnTheWayThatAnotherAccountMadeIsRefused) {
  struct Case {
    const char* how;
    const char* reason;
  } cases[] = {
      {"folder", "it belongs to another account"},
      {"link", "it is a link"},
      {"inside", "it belongs to another account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::error_code ec;
    fs::remove_all(Posix(u"C:\\ProgramData\\Norvane"), ec);
    fs::remove(Posix(u"C:\\ProgramData\\Norvane"), ec);
    fs::remove_all(Posix(u"C:\\ProgramData\\squatter"), ec);
    Squat(c.how);
    std::u16string refusal;
    EXPECT_EQ(NorvDataFolder::Prepare(kData, NorvDataFolder::kPrivate, &refusal),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::string text = win32::Utf16ToUtf8(refusal);
    EXPECT_NE(text.find("Norvane"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // Nothing was made through what the other account left there.
    EXPECT_FALSE(fs::exists(Posix(u"C:\\ProgramData\\squatter\\Zendra")));
  }
}

// The product folder was open to every account for a while, and another account put something in
// the data folder's place: the service moves it aside whole, keeps nothing of it, and has a data
// folder of its own.
TEST_F(DataFolderTest, WhatAnotherAccountLeftInTheDataFoldersPlaceIsMovedAsideWhole) {
  fs::path norvane = Posix(u"C:\\ProgramData\\Norvane");
  for (const char* how : {"data-folder", "data-link", "data-file"}) {
    SCOPED_TRACE(how);
    std::error_code ec;
    fs::remove_all(norvane, ec);
    fs::remove_all(Posix(u"C:\\ProgramData\\squatter"), ec);
    ASSERT_EQ(::mkdir(norvane.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(norvane.c_str(), 01777), 0);
    Squat(how);
    ASSERT_EQ(::chmod(norvane.c_str(), 0755), 0);
    std::u16string refusal;
    ASSERT_EQ(NorvDataFolder::Prepare(kData, NorvDataFolder::kPrivate, &refusal), 0u)
        << win32::Utf16ToUtf8(refusal);
    const std::string text = win32::Utf16ToUtf8(refusal);
    EXPECT_NE(text.find("moved aside as .refused-Zendra-"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::lstat(Posix(kData).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(Posix(kData)));
    // What the other account left is kept whole beside it, for its owner to remove.
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(norvane))
      if (entry.path().filename().string().starts_with(".refused-Zendra-")) ++aside;
    EXPECT_EQ(aside, 1);
  }
}

TEST_F(DataFolderTest, AFolderThatOtherAccountsMayChangeIsRefusedOnTheWayAndMovedAsideAtTheEnd) {
  enum Outcome { kUsed, kRefused, kSetAside };
  struct Case {
    const char* folder;  // below ProgramData
    mode_t mode;
    Outcome outcome;
  } cases[] = {
      {"Norvane", 0777, kRefused},           // anyone may swap the data folder
      {"Norvane", 01777, kUsed},             // a sticky folder on the way, as ProgramData is
      {"Norvane", 0775, kRefused},           // an ordinary group may write
      {"Norvane/Zendra", 01777, kSetAside},  // the data folder itself, even sticky
      {"Norvane/Zendra", 0750, kUsed},       // narrowed to the service's alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.mode));
    std::error_code ec;
    fs::path norvane = Posix(u"C:\\ProgramData\\Norvane");
    fs::remove_all(norvane, ec);
    fs::create_directories(norvane / "Zendra");
    ::chmod(norvane.c_str(), 0755);
    ::chmod((norvane / "Zendra").c_str(), 0700);
    fs::path changed = Posix(u"C:\\ProgramData") / c.folder;
    ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(changed.c_str(), 0, 100), 0);  // a group of ordinary accounts
    std::u16string refusal;
    DWORD result = NorvDataFolder::Prepare(kData, NorvDataFolder::kPrivate, &refusal);
    EXPECT_EQ(result, c.outcome == kRefused ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : 0u)
        << win32::Utf16ToUtf8(refusal);
    const std::string text = win32::Utf16ToUtf8(refusal);
    if (c.outcome != kUsed) {
      EXPECT_NE(text.find("other accounts may change it"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("moved aside as") != std::string::npos, c.outcome == kSetAside) << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat(Posix(kData).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DataFolderTest, AMissingFolderIsMadeWithItsFinalOwnerAndMode) {
  std::u16string refusal;
  ASSERT_EQ(NorvDataFolder::Prepare(kData, NorvDataFolder::kPrivate, &refusal), 0u)
      << win32::Utf16ToUtf8(refusal);
  struct stat st {};
  ASSERT_EQ(::lstat(Posix(u"C:\\ProgramData\\Norvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(Posix(kData).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A folder that must exist already is not made.
  int fd = -1;
  EXPECT_EQ(NorvDataFolder::Open(u"C:\\ProgramData\\Norvane\\Missing", NorvDataFolder::kPrivate,
                                 false, &refusal, &fd),
            static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(fs::exists(Posix(u"C:\\ProgramData\\Norvane\\Missing")));
}

TEST_F(DataFolderTest, FilesWrittenBeforeTheyWerePrivateAreNarrowedAndOthersLeftAlone) {
  fs::path data = Posix(kData);
  fs::create_directories(data);
  for (const char* name : {"vessa.S-1-5-18.local.zendra", "theirs", "private"}) {
    std::ofstream(data / name) << "{}";
    ::chmod((data / name).c_str(), 0644);
  }
  ::chmod((data / "private").c_str(), 0600);
  ::chown((data / "theirs").c_str(), kOther, kOther);
  ::symlink("vessa.S-1-5-18.local.zendra", (data / "link").c_str());
  std::u16string refusal;
  int narrowed = -1;
  ASSERT_EQ(NorvDataFolder::PrepareWithFiles(kData, NorvDataFolder::kPrivate,
                                             NorvDataFolder::kPrivateFile, &refusal, &narrowed),
            0u);
  EXPECT_EQ(narrowed, 1);
  struct stat st {};
  ASSERT_EQ(::lstat((data / "vessa.S-1-5-18.local.zendra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((data / "theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
