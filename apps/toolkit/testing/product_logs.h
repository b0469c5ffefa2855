// Test support: the product's log files of a component wherever the machine keeps them (the
// machine's log folder for administrators, each profile's for other accounts), as UTF-8, and the
// machine's processes. Used from the test's main thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "picked_kill.h"
#include "win32/machine.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace product_test {

// Every "<component>.log" below the machine root, decoded, concatenated.
inline std::string ReadLogs(const std::string& component) {
  std::string all;
  std::error_code error;
  const std::string wanted = component + ".log";
  for (auto it = std::filesystem::recursive_directory_iterator(
           win32::machine::Root(), std::filesystem::directory_options::skip_permission_denied,
           error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename() != wanted) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string raw = bytes.str();
    std::u16string wide;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                           (static_cast<unsigned char>(raw[i + 1]) << 8)));
    all += win32::Utf16ToUtf8(wide);
  }
  return all;
}

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline bool WaitForLog(const std::string& component, const std::string& text,
                       int timeoutMs = 30000) {
  return win32::testing::WaitFor(
      [&] { return ReadLogs(component).find(text) != std::string::npos; }, timeoutMs);
}

// Whether the process is a running process of this machine (its TOLM_ROOT) whose command line
// holds `part`.
inline bool IsMachineProcess(pid_t pid, const std::string& part) {
  const std::string name = "/proc/" + std::to_string(pid);
  const std::string stat = win32::testing::ReadProcFile(name + "/stat");
  if (stat.empty() || stat.find(") Z") != std::string::npos) return false;
  std::string environ = win32::testing::ReadProcFile(name + "/environ");
  environ.insert(environ.begin(), '\0');
  const std::string rootEntry = "TOLM_ROOT=" + win32::machine::Root().string();
  if (environ.find(std::string(1, '\0') + rootEntry + '\0') == std::string::npos) return false;
  return win32::testing::ReadProcFile(name + "/cmdline").find(part) != std::string::npos;
}

// The running processes of this machine (its TOLM_ROOT) whose command line holds `part`.
inline std::vector<pid_t> MachineProcesses(const std::string& part) {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != ::getpid() && IsMachineProcess(pid, part)) pids.push_back(pid);
  }
  return pids;
}

// Kills the processes MachineProcesses(part) would list, each as it is found (a number kept
// until the scan's end may name another process by then).
inline void KillMachineProcesses(const std::string& part) {
  win32::testing::KillProcessesWhere([&](pid_t pid) { return IsMachineProcess(pid, part); });
}

}  // namespace product_test
