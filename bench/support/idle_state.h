// What an idle processor of this machine does before it is woken, for the benchmarks whose
// figures are exchanges between processes: in a virtual machine whose idle processors halt at
// once, every wake-up of a process waiting on one goes through the hypervisor, which makes each
// cross-process exchange dearer on many idle processors than on two busy ones. Printed beside
// the figures so that they are read with it.
#pragma once

#include <fstream>
#include <string>

namespace bench {

inline std::string ReadFirstLine(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// One line: the idle driver, and with the guest's halt polling its time.
inline std::string IdleProcessorsLine() {
  const std::string driver = ReadFirstLine("/sys/devices/system/cpu/cpuidle/current_driver");
  const std::string poll = ReadFirstLine("/sys/module/haltpoll/parameters/guest_halt_poll_ns");
  std::string line = "idle processors: driver " + (driver.empty() ? "unknown" : driver);
  if (poll.empty()) return line;
  if (poll == "0")
    return line +
           ", guest halt polling off (an idle processor halts at once: a wake-up of a process "
           "waiting on one goes through the hypervisor)";
  return line + ", guest halt polling up to " + poll + " ns";
}

}  // namespace bench
