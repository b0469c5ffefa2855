// `machine check` as root makes the product's folder below C:\ProgramData before any other account
// can, and takes it back from an account that made it first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32/machine.h"
#include "win32_testing.h"

namespace {
namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

// Another account in C:\ProgramData (open to all): makes Norvane, open to all.
TOLM_TEST_CHILD(ProductFolderSquatter) {
  fs::path norvane = win32::machine::DriveFolder('C') / "ProgramData" / "Norvane";
  return ::mkdir(norvane.c_str(), 0777) == 0 && ::chmod(norvane.c_str(), 0777) == 0 ? 0 : 1;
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

TEST_F(MachineCheckTest, TakesBackAProductFolderAnotherAccountMadeFirst) {
  pid_t child =
      win32::testing::SpawnChild("ProductFolderSquatter", {}, {.uid = kOther, .gid = kOther});
  ASSERT_EQ(win32::testing::WaitChild(child, 20000), 0);
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
  EXPECT_NE(out.find("taken back"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::lstat(Product().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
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
