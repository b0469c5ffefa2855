// Opens below a folder that never follow a link: entries, folders and walks with their hooks.
#include "win32/no_follow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using win32::nofollow::OpenEntry;
using win32::nofollow::OpenFolderEntry;
using win32::nofollow::WalkFolders;

// Builds a fresh tree for each test: a/b holds a file, a link to it and a fifo, and a/linked is a
// link to the folder a/b. Walks start at base_, a descriptor of the tree's top.
class NoFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/no-follow-XXXXXX";
    // mkdtemp writes the unique name into the array, so it cannot be a string literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "a" / "b");
    std::ofstream(dir_ / "a" / "b" / "file") << "x";
    fs::create_symlink(dir_ / "a" / "b" / "file", dir_ / "a" / "b" / "link");
    fs::create_directory_symlink(dir_ / "a" / "b", dir_ / "a" / "linked");
    ASSERT_EQ(::mkfifo((dir_ / "a" / "b" / "fifo").c_str(), 0600), 0);
    base_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  void TearDown() override {
    ::close(base_);
    // Removes the links themselves and does not follow them.
    fs::remove_all(dir_);
  }
  // The caller owns the descriptor and closes it; -1 means the walk failed, with the reason in
  // errno.
  int Folder(const char* relative) { return WalkFolders(base_, dir_, relative); }

  fs::path dir_;
  int base_ = -1;
};

TEST_F(NoFollowTest, AnEntryThatIsALinkIsRefusedWhateverTheFlags) {
  int b = Folder("a/b");
  ASSERT_GE(b, 0);
  // O_PATH is the special case: with O_NOFOLLOW alone, Linux would open the link itself and report
  // success.
  for (int flags : {O_RDONLY, O_PATH, O_RDWR}) {
    errno = 0;
    EXPECT_EQ(OpenEntry(b, "link", flags), -1) << flags;
    EXPECT_EQ(errno, ELOOP) << flags;
  }
  int fd = OpenEntry(b, "file", O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again after the open
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  ::close(b);
}

TEST_F(NoFollowTest, AFifoWithoutWriterDoesNotBlockTheOpen) {
  int b = Folder("a/b");
  // A plain read-only open of a fifo waits for a writer, so a regression here shows as a hanging
  // test.
  int fd = OpenEntry(b, "fifo", O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  int keep = OpenEntry(b, "fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  EXPECT_NE(::fcntl(keep, F_GETFL) & O_NONBLOCK, 0);  // asked for, kept
  ::close(keep);
  ::close(b);
}

TEST_F(NoFollowTest, AWalkRefusesALinkedFolderAndDotDot) {
  errno = 0;
  EXPECT_EQ(Folder("a/linked"), -1);
  // Linux reports a link either way, depending on whether the open also demands a folder.
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  errno = 0;
  // Refused although the path would end inside the base folder.
  EXPECT_EQ(Folder("a/../a"), -1);
  EXPECT_EQ(errno, EXDEV);
  int same = Folder("./a/./b/");
  EXPECT_GE(same, 0);
  ::close(same);
  // An empty path gives the starting folder itself.
  int self = Folder("");
  EXPECT_GE(self, 0);
  ::close(self);
  EXPECT_EQ(OpenFolderEntry(base_, "missing"), -1);
}

TEST_F(NoFollowTest, TheHooksSeeEachComponentAndCanMakeOrRefuseIt) {
  std::vector<std::string> seen;
  win32::nofollow::WalkHooks hooks;
  // Runs before the component is opened, so folders made here are found by the walk. For "a"
  // mkdirat fails because it exists, and that result is ignored.
  hooks.before = [&](const win32::nofollow::WalkStep& step) {
    seen.push_back(step.shown.string() + (step.last ? " (last)" : ""));
    ::mkdirat(step.folderFd, step.name.c_str(), 0700);
    return true;
  };
  hooks.after = [&](const win32::nofollow::WalkStep&, int, const struct stat& st) {
    return S_ISDIR(st.st_mode);
  };
  int fd = WalkFolders(base_, dir_, "a/new/deeper", hooks);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "new" / "deeper"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (dir_ / "a" / "new" / "deeper").string() + " (last)");
  // The errno set by a refusing hook has to reach the caller of the walk unchanged.
  hooks.after = [](const win32::nofollow::WalkStep& step, int, const struct stat&) {
    errno = EACCES;
    return step.name != "new";
  };
  errno = 0;
  EXPECT_EQ(WalkFolders(base_, dir_, "a/new/deeper", hooks), -1);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
