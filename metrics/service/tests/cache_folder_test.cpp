// The cache folder's preparation on the test machine: made with its missing parents, each mode
// 0700 whatever the umask, and a folder that is a link, a file, another account's or writable by
// others refused.
#include "cache_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "metrics_test_support.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

constexpr uid_t kOther = 65534;

class CacheFolderTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    metrics_test::OpenPluginLog();
  }
  static std::filesystem::path Posix(const std::u16string& path) {
    return *win32::ToPosixPath(path);
  }
};

TEST_F(CacheFolderTest, MissingParentsAreMadeClosedToOtherAccountsWhateverTheUmask) {
  const std::u16string folder = u"C:\\Data\\Norvane\\DataPipelineCache";
  mode_t previous = ::umask(0);
  bool prepared = dulvane::PrepareCacheFolder(folder);
  ::umask(previous);
  ASSERT_TRUE(prepared);
  for (const std::u16string& made :
       {std::u16string(u"C:\\Data"), std::u16string(u"C:\\Data\\Norvane"), folder}) {
    struct stat info {};
    ASSERT_EQ(::lstat(Posix(made).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The folders on the way may be read by all, as every data folder's are; the cache folder
    // itself is the service's alone.
    EXPECT_EQ(info.st_mode & 07777, made == folder ? 0700u : 0755u);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
  // Found again as it was made.
  EXPECT_TRUE(dulvane::PrepareCacheFolder(folder));
}

// What is not the service's own in the cache folder's place is moved aside and the folder made
// anew (a folder of root's group is only narrowed): the service spools into a folder of its own,
// and a link's folder is left as it was.
TEST_F(CacheFolderTest, AFolderThatIsNotTheServicesOwnIsReplacedByOneOfItsOwn) {
  struct Case {
    const char* name;
    void (*plant)(const std::filesystem::path& path);
  };
  const Case cases[] = {
      {"another account's",
       [](const std::filesystem::path& path) {
         std::filesystem::create_directories(path);
         ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
       }},
      {"writable by its group",
       [](const std::filesystem::path& path) {
         std::filesystem::create_directories(path);
         ASSERT_EQ(::chmod(path.c_str(), 0770), 0);
       }},
      {"writable by others",
       [](const std::filesystem::path& path) {
         std::filesystem::create_directories(path);
         ASSERT_EQ(::chmod(path.c_str(), 0707), 0);
       }},
      {"a link to a folder",
       [](const std::filesystem::path& path) {
         std::filesystem::create_directories(path.parent_path() / "elsewhere");
         std::filesystem::create_directory_symlink(path.parent_path() / "elsewhere", path);
       }},
      {"a plain file",
       [](const std::filesystem::path& path) {
         std::filesystem::create_directories(path.parent_path());
         std::ofstream(path) << "x";
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string folder =
        u"C:\\Case" + std::u16string(1, static_cast<char16_t>(u'0' + i++)) + u"\\DataPipelineCache";
    const std::filesystem::path path = Posix(folder);
    c.plant(path);
    EXPECT_TRUE(dulvane::PrepareCacheFolder(folder));
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(path));
  }
  EXPECT_TRUE(std::filesystem::exists(Posix(u"C:\\Case3\\elsewhere")));
}

}  // namespace
