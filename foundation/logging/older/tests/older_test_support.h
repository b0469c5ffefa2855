// Support of the older generation's tests: the debugger output captured so far, a thread that
// holds a named mutex, and programs run as real processes. Used from the test's main thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace logging_test {

// The captured debugger output, one line per call ("[pid] text").
std::vector<std::string> DebugOutputLines();
bool DebugOutputHas(const std::string& text);

// Holds the named mutex on a thread of its own (a mutex is recursive for its owner thread) from
// construction to destruction.
class MutexHolder {
 public:
  explicit MutexHolder(const std::u16string& name);
  ~MutexHolder();
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

// Runs the program with the arguments; its exit code, or -1 after a minute.
int RunProgram(const std::string& path, std::vector<std::string> args);

}  // namespace logging_test
