// kavo_test::EngineProcess runs the engine service kavoengine as a real process on the test's
// machine root, kills and restarts it, and maps the platform library in the delay-load map of
// family 1400 so that callers that bind it find it. Not thread-safe; used from the test's main
// thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavo_test {

class EngineProcess {
 public:
  EngineProcess() = default;
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Starts the service and waits until it answers; false when it did not.
  bool Start();
  // SIGKILL, and waits for the end.
  void Kill();
  // SIGTERM, and waits for the end; its exit code.
  int Stop();
  bool Restart() {
    Kill();
    return Start();
  }
  pid_t pid() const { return pid_; }

  // One request of the kavo tool's channel; its answer.
  nlohmann::json Tool(const nlohmann::json& request) const;
  // Waits until the state the tool shows satisfies the condition.
  bool WaitForState(const std::function<bool(const nlohmann::json&)>& condition,
                    int timeoutMs = 10000) const;
  // The command log's lines, parsed.
  std::vector<nlohmann::json> Log() const;

  // Enters kavoapi32.dll into family 1400's map, as the run command does.
  static bool MapLibrary();
  static std::string EnginePath();
  static std::string ToolPath();
  static std::string LibraryPath();

 private:
  pid_t pid_ = -1;
};

}  // namespace kavo_test
