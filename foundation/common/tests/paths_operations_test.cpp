/*
 * Tests NorvPath's path helpers in two groups. Combine and SplitParent are string work, so plain
 * tables of inputs and expected results cover them. The fixture tests use a machine whose C: drive
 * is the folder drive_c below root(): a test prepares or inspects files there through
 * std::filesystem and passes NorvPath the matching Windows path, so the two views check each
 * other. The fixture lays out that drive before a test body writes to it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norv/path.h"
#include "win32/file.h"
#include "win32/machine.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

class PathOperationsTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();  // lays out the drives before tests write files below them
  }
};

TEST(PathCombine, JoinsWithOneBackslash) {
  struct Case {
    const char16_t* first;
    const char16_t* second;
    const char16_t* expected;
  } cases[] = {
      {u"", u"x", u"x"},
      {u"C:\\dir\\", u"", u"C:\\dir"},
      {u"C:\\dir", u"f.txt", u"C:\\dir\\f.txt"},
      {u"C:\\dir\\", u"f.txt", u"C:\\dir\\f.txt"},
      {u"C:\\a", u"\\b", u"C:\\a\\\\b"},
      {u"", u"", u""},
      {u"C:\\dir\\\\", u"", u"C:\\dir\\"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NorvPath::Combine(c.first, c.second), c.expected)
        << win32::Utf16ToUtf8(c.first) << " + " << win32::Utf16ToUtf8(c.second);
}

TEST(PathSplitParent, SplitsAtTheLastBackslash) {
  struct Case {
    const char16_t* path;
    bool ok;
    const char16_t* parent;
    const char16_t* leaf;
  } cases[] = {
      {u"C:\\a\\b\\", true, u"C:\\a", u"b"},
      {u"C:\\a\\b", true, u"C:\\a", u"b"},
      {u"C:", true, u"", u"C:"},
      {u"\\a", false, u"-", u"-"},
      {u"C:\\a\\\\", false, u"-", u"-"},
      {u"", false, u"-", u"-"},
      {u"\\", false, u"-", u"-"},
  };
  for (const auto& c : cases) {
    std::u16string parent = u"-", leaf = u"-";
    EXPECT_EQ(NorvPath::SplitParent(c.path, parent, leaf), c.ok) << win32::Utf16ToUtf8(c.path);
    EXPECT_EQ(parent, c.parent) << win32::Utf16ToUtf8(c.path);
    EXPECT_EQ(leaf, c.leaf) << win32::Utf16ToUtf8(c.path);
  }
}

TEST_F(PathOperationsTest, CreateDirectoriesMakesEveryLevelAndAcceptsWhatExists) {
  EXPECT_TRUE(NorvPath::CreateDirectories(u"C:\\x\\y\\z", nullptr));
  EXPECT_TRUE(fs::is_directory(root() / "drive_c/x/y/z"));
  EXPECT_TRUE(NorvPath::CreateDirectories(u"C:\\x\\y\\z", nullptr));
  // An empty path counts as success, with nothing to create.
  EXPECT_TRUE(NorvPath::CreateDirectories(u"", nullptr));
  std::ofstream(root() / "drive_c/x/file") << "x";
  // A file in the way fails the call, whether it is the last level or one above it.
  EXPECT_FALSE(NorvPath::CreateDirectories(u"C:\\x\\file", nullptr));
  EXPECT_FALSE(NorvPath::CreateDirectories(u"C:\\x\\file\\below", nullptr));
  EXPECT_TRUE(NorvPath::IsDirectory(u"C:\\x\\y"));
  EXPECT_TRUE(NorvPath::IsFile(u"C:\\x\\file"));
  EXPECT_FALSE(NorvPath::IsFile(u"C:\\x"));
  EXPECT_TRUE(NorvPath::Exists(u"C:\\x\\file"));
  EXPECT_FALSE(NorvPath::Exists(u"C:\\x\\missing"));
}

TEST_F(PathOperationsTest, CreateDirectoriesRacingEachOtherAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    // Each round starts from a new top folder, so all five levels are missing and the eight
    // threads compete to create them; a thread that finds a level just made by another must still
    // succeed.
    std::u16string path = u"C:\\race" + win32::Utf8ToUtf16(std::to_string(round)) + u"\\a\\b\\c\\d";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        if (!NorvPath::CreateDirectories(path, nullptr)) ++failures;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

TEST_F(PathOperationsTest, DeleteFileRemovesReadOnlyFilesButNotFolders) {
  std::ofstream(root() / "drive_c/ro.txt") << "x";
  ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY)) << GetLastError();
  EXPECT_TRUE(NorvPath::DeleteFile(u"C:\\ro.txt", false));
  EXPECT_FALSE(fs::exists(root() / "drive_c/ro.txt"));
  fs::create_directories(root() / "drive_c/folder");
  EXPECT_FALSE(NorvPath::DeleteFile(u"C:\\folder", true));
  EXPECT_TRUE(fs::exists(root() / "drive_c/folder"));
  EXPECT_FALSE(NorvPath::DeleteFile(u"C:\\missing.txt", true));
}

TEST_F(PathOperationsTest, NormalizePathGivesTheFullLowerCaseFormOfExistingPaths) {
  EXPECT_EQ(NorvPath::NormalizePath(u"C:\\Windows\\..\\WINDOWS\\system32"),
            u"c:\\windows\\system32");
  // A missing last part gives an empty result even though its folder exists.
  EXPECT_EQ(NorvPath::NormalizePath(u"C:\\Windows\\missing.txt"), u"");
  EXPECT_EQ(NorvPath::RemoveTrailingBackslash(u"C:\\a\\\\"), u"C:\\a\\");
}

}  // namespace
