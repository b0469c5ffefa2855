// The test library's hold on the processes a test starts: the test main's leftover guard (a test
// process that is killed, as the test runner kills one past its time-out, takes along the
// processes it started, also one that detached itself), the kill of what a test program that
// ends leaves running below it, and the wait for a child that ends one that outlives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "picked_kill.h"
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
  // Whatever of them is left, and nothing else: a number that was freed may name another
  // process by now.
  const std::string mark = std::string(kHelperVariable) + "=" + file + '\0';
  auto ours = [&](pid_t pid) {
    const std::string environment =
        win32::testing::ReadProcFile("/proc/" + std::to_string(pid) + "/environ");
    return environment.find(mark) != std::string::npos;
  };
  win32::testing::KillIfPicked(detached, ours);
  win32::testing::KillIfPicked(child, ours);
}

constexpr char kTreeVariable[] = "TOLM_TREE_KILL_PIDS";

// Run only as the inner test process of the test below: leaves a child and, below it, a
// grandchild running, both without the environment that marks a test's processes for the guard,
// and passes, so that only the kill of its process tree at the program's end can take them.
TEST(TreeKillHelper, LeavesAChildAndAGrandchildWithoutTheMark) {
  const char* file = std::getenv(kTreeVariable);
  if (file == nullptr) GTEST_SKIP() << "run by TreeKillTest only";
  // A length of sleep of their own names them among the machine's processes.
  char* const arguments[] = {const_cast<char*>("sleep"), const_cast<char*>("6007"), nullptr};
  char* const noEnvironment[] = {nullptr};
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Not the program's output either: its reader would wait for them.
    const int nothing = ::open("/dev/null", O_WRONLY);
    ::dup2(nothing, 1);
    ::dup2(nothing, 2);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execve("/bin/sleep", arguments, noEnvironment);
      ::_exit(127);
    }
    [[maybe_unused]] ssize_t sent = ::write(ends[1], &grandchild, sizeof grandchild);
    ::execve("/bin/sleep", arguments, noEnvironment);
    ::_exit(127);
  }
  pid_t grandchild = 0;
  ASSERT_EQ(::read(ends[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  std::ofstream(file) << child << " " << grandchild << "\n";
}

class TreeKillTest : public win32::testing::MachineTest {};

// A test program that ends kills what its tests left running below it, from the top down.
TEST_F(TreeKillTest, AnEndingTestProgramTakesItsChildrenAndTheirChildrenAlong) {
  const std::string file = (root() / "pids").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  win32::testing::ChildOptions options;
  options.extraEnv = {std::string(kTreeVariable) + "=" + file};
  const auto run = win32::testing::RunProgram(self, {"--gtest_filter=TreeKillHelper.*"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
  pid_t child = 0, grandchild = 0;
  std::ifstream(file) >> child >> grandchild;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // The program waited for neither: once killed, both are reaped by init.
  auto sleeping = [](pid_t pid) {
    using namespace std::string_literals;
    return win32::testing::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline") ==
           "sleep\0006007\0"s;
  };
  EXPECT_TRUE(
      win32::testing::WaitFor([&] { return !sleeping(child) && !sleeping(grandchild); }, 30000));
  // Whatever of them is left, and nothing else.
  auto left = [&](pid_t pid) { return sleeping(pid); };
  win32::testing::KillIfPicked(child, left);
  win32::testing::KillIfPicked(grandchild, left);
}

constexpr char kReuseVariable[] = "TOLM_KILL_IF_PICKED_HELPER";

// Run only as the first process of a process-number namespace of its own, by the test below:
// while the kill's choice is made, the chosen process ends and a new one takes its number (the
// namespace's next number is set to it), as on a busy machine. The new one must not be killed.
TEST(KillIfPickedHelper, ANumberThatCameRoundIsNotKilled) {
  if (std::getenv(kReuseVariable) == nullptr) GTEST_SKIP() << "run by KillIfPickedTest only";
  pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t second = 0;
  const bool killed = win32::testing::KillIfPicked(first, [&](pid_t pid) {
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    second = ::fork();
    if (second == 0) {
      ::pause();
      ::_exit(0);
    }
    return true;
  });
  ASSERT_EQ(second, first) << "the namespace gave the new process another number";
  EXPECT_FALSE(killed);
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "the new process was killed";
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
}

// The test clean-ups' kill of a process they chose from a scan of /proc reaches that process or
// none: not the one that took its number meanwhile.
TEST(KillIfPickedTest, AProcessThatTookTheChosenNumberLivesOn) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  win32::testing::ChildOptions options;
  options.extraEnv = {std::string(kReuseVariable) + "=1"};
  const auto run = win32::testing::RunProgram(
      "/usr/bin/unshare",
      {"--pid", "--fork", "--mount-proc", self, "--gtest_filter=KillIfPickedHelper.*"}, options);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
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
