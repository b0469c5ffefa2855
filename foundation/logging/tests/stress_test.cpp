// The stress program as real processes: 3 processes x 4 threads on one component with a 64 KB
// limit; the program checks the files itself (exit code 0 when every check passed).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"

extern char** environ;

namespace logging_test {
namespace {

#ifdef LOGGING_STRESS_PATH

// Runs the stress program with these arguments; its exit code, or -1 after a minute.
int RunStress(std::vector<std::string> args) {
  args.insert(args.begin(), LOGGING_STRESS_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, LOGGING_STRESS_PATH, nullptr, nullptr, argv.data(), environ) != 0)
    return -2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class StressTest : public LogTest {};

TEST_F(StressTest, WritersRotatingOneFileKeepWholeOrderedLinesAndAKilledWriterStopsNoOther) {
  EXPECT_EQ(RunStress({"--processes", "3", "--threads", "4", "--lines", "1500", "--max-kb", "64",
                       "--rotate", "3", "--kill-one"}),
            0);
}

TEST_F(StressTest, WithoutDeletionEveryLineOfEveryWriterIsKept) {
  EXPECT_EQ(RunStress({"--processes", "3", "--threads", "4", "--lines", "400", "--max-kb", "64",
                       "--rotate", "99", "--component", "AllKept"}),
            0);
}

// Writers that go quiet while holding the file's append lock keep no rotation out for long, and
// their next lines go to the new file.
TEST_F(StressTest, WritersThatRestWhileOthersRotateKeepWholeOrderedLines) {
  EXPECT_EQ(RunStress({"--processes", "3", "--threads", "1", "--lines", "1200", "--max-kb", "16",
                       "--rotate", "3", "--pause-every", "300", "--component", "Resting"}),
            0);
}

#endif

}  // namespace
}  // namespace logging_test
