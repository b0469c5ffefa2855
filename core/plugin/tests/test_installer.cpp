// A stand-in for the installation's pack installer tool, for the client core's tests. Each run
// appends one JSON line to <machine root>/test-installer/runs.jsonl: its arguments, account, pid
// and the content of the pack it was given. What a run does is set per pack type by files in
// that folder: "<type>.exit" holds the exit code (0 when missing), and with "<type>.hang" present
// the run waits until "release" appears (two minutes at most) before it exits.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "win32/path.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* root = std::getenv("TOLM_ROOT");
  if (root == nullptr) return 90;
  const fs::path folder = fs::path(root) / "test-installer";
  nlohmann::json run = {{"args", nlohmann::json::array()}, {"uid", getuid()}, {"pid", getpid()}};
  for (int i = 1; i < argc; ++i) run["args"].push_back(argv[i]);
  std::string type;
  if (argc >= 4 && std::string(argv[1]) == "--install" && std::string(argv[2]).rfind("--", 0) == 0)
    type = std::string(argv[2]).substr(2);
  if (argc >= 4) {
    std::u16string windowsPath(argv[3], argv[3] + std::strlen(argv[3]));
    if (auto posix = win32::ToPosixPath(windowsPath)) {
      std::ifstream in(*posix, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      if (in) run["content"] = content.str();
    }
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string line = run.dump() + "\n";
  int fd = ::open((folder / "runs.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return 91;
  ::close(fd);
  if (!type.empty() && fs::exists(folder / (type + ".hang"))) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(folder / "release") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int exitCode = 0;
  if (!type.empty()) {
    std::ifstream code(folder / (type + ".exit"));
    if (code) code >> exitCode;
  }
  return exitCode;
}
