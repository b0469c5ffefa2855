/*
 * Sets up and tears down what surrounds a measurement. The root's path goes into TOLM_ROOT in this
 * process's environment, which later children inherit, so a MachineRoot is made before them and
 * outlives them. Stopping a process includes reaping it, so it is gone by the time the root is
 * removed.
 */
#include "support/machine_root.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace bench {

MachineRoot::MachineRoot(const std::string& prefix, bool openTop) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so the string must be writable. On failure path_ stays
  // empty, which Made and the destructor go by.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  if (openTop) ::chmod(pattern.c_str(), 0755);
  ::setenv("TOLM_ROOT", pattern.c_str(), 1);
  path_ = pattern;
}

MachineRoot::~MachineRoot() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs,
             std::chrono::microseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  // Keeps bits 13 to 20 of the product: i = 1 gives 324027, whose low byte is 187.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

void RunBenchmarks(int argc, char** argv, bool interleave) {
  std::vector<char*> args(argv, argv + argc);
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  // Placed right after the program name, so the same option given on the command line is parsed
  // later and wins.
  if (interleave) args.insert(args.begin() + 1, interleaving);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace bench
