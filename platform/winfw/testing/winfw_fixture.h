// winfw_test::WinfwTest gives each test a machine root on which the firewall is installed and
// the service manager runs, with "MpsSvc" (winfwd) started; it stops, starts and kills the
// service and talks to it over its socket. Not thread-safe; used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "win32_testing.h"
#include "wire.h"

namespace winfw_test {

// An answer's result; -1 for no answer.
inline long Hr(const nlohmann::json& answer) {
  return answer.is_object() && answer.contains("hr") && answer["hr"].is_number_integer()
             ? answer["hr"].get<long>()
             : -1L;
}

// The folder of winfwd, FirewallAPI.so and winfw.
std::string ProgramFolder();

// One connection of its own to the service, whose requests are answered one by one as a
// writer's are (a pass belongs to its connection). Not thread-safe.
class Channel {
 public:
  Channel();
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // The answer's result; -1 without one.
  long Ask(const nlohmann::json& request);
  void Close();

 private:
  int fd_ = -1;
};

class WinfwTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The service's state as the manager reports it (SERVICE_RUNNING, ...).
  static unsigned long ServiceState();
  static bool WaitForServiceState(unsigned long state, int timeoutMs = 20000);
  // Stops the service and waits until it has stopped; starts it and waits until it answers.
  static void StopService();
  static void StartService();
  // The service's process, as the manager reports it; 0 when it has none.
  static pid_t ServicePid();
  // Kills the service's process with SIGKILL and waits until the manager saw it end.
  static void KillService();
  // Waits until the service answers requests.
  static bool WaitUntilAnswering(int timeoutMs = 20000);

  // One request of this process (root, an administrator); the whole answer.
  static nlohmann::json Ask(const nlohmann::json& request);
  // The change counter's value in the registry (0 when absent).
  static unsigned long Counter();
  // Waits until the service has published every committed change; the counter then.
  static unsigned long SettledCounter();

 private:
  pid_t manager_ = -1;
};

}  // namespace winfw_test
