// The set-up that the benchmarks share around what they measure: a fresh machine root, stopping
// the processes they start, waiting for a state, and the median of their rounds. Not thread-safe;
// call from the benchmark's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// A fresh machine root /tmp/PREFIX-XXXXXX that TOLM_ROOT names, removed with everything in it
// when the object goes (stop the processes that use it first).
class MachineRoot {
 public:
  // With `openTop` the root's top is open to every account (0755), as an installation's is;
  // otherwise it stays as mkdtemp makes it (owner only).
  explicit MachineRoot(const std::string& prefix, bool openTop = false);
  ~MachineRoot();
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  // False when the folder could not be made (TOLM_ROOT is then left as it was).
  bool Made() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Asks `pid` to end (SIGTERM) and waits for it; nothing when pid <= 0.
void StopProcess(pid_t pid);

// Polls `condition` every `poll` until it holds (true) or `timeoutMs` passed (false).
bool WaitFor(const std::function<bool()>& condition, int timeoutMs,
             std::chrono::microseconds poll = std::chrono::milliseconds(1));

// The middle value of a benchmark's rounds (the upper one of an even count); 0 when there are
// none.
double Median(std::vector<double> values);

// `size` bytes of a fixed pattern that does not compress, for the files benchmarks move.
std::string PatternBytes(size_t size);

// Runs the benchmarks registered in this program with the command line's options, as
// benchmark::Initialize, RunSpecifiedBenchmarks and Shutdown do; with `interleave` their
// repetitions run in a random order, so that both sides of a comparison see the same machine.
void RunBenchmarks(int argc, char** argv, bool interleave = false);

}  // namespace bench
