// `machine check` as root makes the product's folder below C:\ProgramData before any other account
// can, and takes it back from an account that made it first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32/machine.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

// Another account in C:\ProgramData (open to all): makes Norvane, open to all, with a folder of
// the product's and a link in it. With args[0] "race" it goes on making them until the product
// folder is root's (20 s at most).
TOLM_TEST_CHILD(ProductFolderSquatter) {
  fs::path norvane = win32::machine::DriveFolder('C') / "ProgramData" / "Norvane";
  const bool race = !args.empty() && args[0] == "race";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    if (::mkdir(norvane.c_str(), 0777) == 0) ::chmod(norvane.c_str(), 0777);
    if (::mkdir((norvane / "Zendra").c_str(), 0777) == 0)
      ::chmod((norvane / "Zendra").c_str(), 0777);
    ::symlink("/etc/shadow", (norvane / "Zendra" / "planted").c_str());
    struct stat st {};
    if (!race) return ::lstat((norvane / "Zendra").c_str(), &st) == 0 ? 0 : 1;
    if (::lstat(norvane.c_str(), &st) == 0 && st.st_uid == 0 &&
        ::mkdir((norvane / "Zendra").c_str(), 0777) != 0 && errno == EACCES)
      return 0;
  } while (std::chrono::steady_clock::now() < deadline);
  return 2;
}

// Another account makes a folder of its own below C:\ProgramData (args[0]: its name) with a
// link named "conf" to args[1].
TOLM_TEST_CHILD(LinkPlanter) {
  fs::path folder = win32::machine::DriveFolder('C') / "ProgramData" / args.at(0);
  if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) return 1;
  return ::symlink(args.at(1).c_str(), (folder / "conf").c_str()) == 0 ? 0 : 2;
}

class MachineCheckTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win32::machine::Root();
    ::chmod(root().c_str(), 0755);
  }
  // Runs `machine check`; its exit code, and its output in *out.
  static int Check(std::string* out) {
    FILE* pipe = ::popen((std::string(MACHINE_TOOL) + " check 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) *out += buffer;
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static fs::path Product() { return win32::machine::DriveFolder('C') / "ProgramData" / "Norvane"; }
};

TEST_F(MachineCheckTest, MakesTheProductFolderAsRoots) {
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
  EXPECT_NE(out.find("product folder"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::lstat(Product().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// What another account put in the product folder's place is moved aside whole, and root's own
// folder holds nothing of it: made before the check, or made again and again while it runs.
TEST_F(MachineCheckTest, AProductFolderAnotherAccountMadeIsMovedAsideWhole) {
  for (const char* how : {"once", "race"}) {
    SCOPED_TRACE(how);
    std::error_code ec;
    fs::remove_all(Product(), ec);
    pid_t child =
        win32::testing::SpawnChild("ProductFolderSquatter", {how}, {.uid = kOther, .gid = kOther});
    if (std::string(how) == "once") {
      ASSERT_EQ(win32::testing::WaitChild(child, 20000), 0);
    }
    // The other account's folder is there before the check.
    ASSERT_TRUE(win32::testing::WaitFor([] {
      struct stat st {};
      return ::lstat((Product() / "Zendra" / "planted").c_str(), &st) == 0;
    }));
    std::string out;
    EXPECT_EQ(Check(&out), 0) << out;
    if (std::string(how) == "race") {
      EXPECT_EQ(win32::testing::WaitChild(child, 30000), 0);
    }
    EXPECT_NE(out.find("moved aside as .refused-Norvane-"), std::string::npos) << out;
    struct stat st {};
    ASSERT_EQ(::lstat(Product().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::is_empty(Product())) << out;
    // Kept beside it, whole, for its owner to remove.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(Product().parent_path()))
      if (entry.path().filename().string().starts_with(".refused-Norvane-") &&
          fs::is_symlink(entry.path() / "Zendra" / "planted"))
        kept = true;
    EXPECT_TRUE(kept);
  }
}

// The preparation's writes: into a folder another account may change nothing is written; once
// `machine folder` has made the folder root's (moving the other account's aside whole), the file
// is a new one of root's, and the link the other account left was never followed.
TEST_F(MachineCheckTest, FilesAreWrittenOnlyInRootsFoldersAndNeverThroughALink) {
  std::string out;
  ASSERT_EQ(Check(&out), 0) << out;
  const fs::path target = root() / "machine" / "target";
  std::ofstream(target) << "root's own";
  ::chmod(target.c_str(), 0600);
  pid_t planter = win32::testing::SpawnChild("LinkPlanter", {"Planted", target.string()},
                                             {.uid = kOther, .gid = kOther});
  ASSERT_EQ(win32::testing::WaitChild(planter, 20000), 0);
  const std::string conf = "C:\\ProgramData\\Planted\\conf";
  struct Step {
    std::vector<std::string> args;
    int exitCode;
  } steps[] = {
      {{"write", "644", conf}, 1},
      {{"add-line", "644", conf, "line"}, 1},
      {{"folder", "755", "C:\\ProgramData\\Planted"}, 0},
      {{"write", "644", conf}, 0},
      {{"add-line", "644", conf, "line"}, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0]);
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(MACHINE_TOOL, step.args, {}, "written\n");
    EXPECT_EQ(run.exitCode, step.exitCode) << run.out << run.err;
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "root's own");
  }
  const fs::path written = win32::machine::DriveFolder('C') / "ProgramData" / "Planted" / "conf";
  struct stat st {};
  ASSERT_EQ(::lstat(written.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::ifstream in(written);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "written\nline\n");
}

}  // namespace

namespace {

TEST_F(MachineCheckTest, RestartsListsTheRequestedRestarts) {
  const auto empty = win32::testing::RunProgram(MACHINE_TOOL, {"restarts"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "");
  std::ofstream(root() / "machine/restarts") << "nobody\t1\t0x80040002\t1\nbroken line\n";
  const auto listed = win32::testing::RunProgram(MACHINE_TOOL, {"restarts"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.out, "nobody\t1\t0x80040002\t1\n");
}

}  // namespace
