// The test library's hold on the processes a test starts: the test main's leftover guard (a test
// process that is killed, as the test runner kills one past its time-out, takes along the
// processes it started, also one that detached itself), and the wait for a child that ends one
// that outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32_testing.h"

namespace {

constexpr char kHelperVariable[] = "TOLM_LEFTOVER_GUARD_PIDS";

// Run only as the inner test process of the test below: starts a process that detaches from it
// (its parent ends, so it belongs to init) and one that stays its child, writes their numbers to
// the file the variable names, and kills itself, so that no clean-up of its own runs.
TEST(LeftoverGuardHelper, StartsTwoSleepersAndIsKilled) {
  const char* file = std::getenv(kHelperVariable);
  if (file == nullptr) GTEST_SKIP() << "run by LeftoverGuardTest only";
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    pid_t detached = ::fork();
    if (detached == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    [[maybe_unused]] ssize_t sent = ::write(ends[1], &detached, sizeof detached);
    ::_exit(0);
  }
  pid_t detached = 0;
  ASSERT_EQ(::read(ends[0], &detached, sizeof detached), static_cast<ssize_t>(sizeof detached));
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::ofstream(file) << detached << " " << child << "\n";
  ::kill(::getpid(), SIGKILL);
}

class LeftoverGuardTest : public win32::testing::MachineTest {};

TEST_F(LeftoverGuardTest, AKilledTestProcessTakesItsProcessesAlong) {
  const std::string file = (root() / "pids").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_FALSE(self.empty());
  pid_t inner = ::fork();
  ASSERT_GE(inner, 0);
  if (inner == 0) {
    ::setenv(kHelperVariable, file.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=LeftoverGuardHelper.*",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(inner, &status, 0), inner);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  pid_t detached = 0, child = 0;
  std::ifstream(file) >> detached >> child;
  ASSERT_GT(detached, 0);
  ASSERT_GT(child, 0);
  // Both were this test's grandchildren, never its children: gone once nothing runs them.
  auto gone = [](pid_t pid) {
    return ::kill(pid, 0) != 0 ||
           win32::testing::ReadProcFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") !=
               std::string::npos;
  };
  EXPECT_TRUE(win32::testing::WaitFor([&] { return gone(detached) && gone(child); }, 30000));
  ::kill(detached, SIGKILL);
  ::kill(child, SIGKILL);
}

// A child still running when its wait ends is killed and reaped, and the wait says where each of
// its threads waited and how long it took to end after SIGKILL.
TEST(WaitChildTest, AChildThatOutlivesItsWaitIsEndedAndWhereItWaitedIsSaid) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::testing::internal::CaptureStderr();
  const int result = win32::testing::WaitChild(child, 300);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(said.find("process " + std::to_string(child) + " did not end within 300 ms"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("(sleep) S in "), std::string::npos) << said;
  EXPECT_NE(said.find(" ms after SIGKILL"), std::string::npos) << said;
}

}  // namespace
