// The packet filter's load of a policy of 1,000 rules through the service winfwd, beside the
// floor: the same ruleset loaded by one run of `nft -f` in the same namespace, in the same run.
// The service's load is timed from the client's committed change to the moment the service says
// the change is loaded (reading the policy, building the ruleset, loading it, listing the
// handles); the floor from starting nft to its exit. Prints the medians, the ratio and the goal.
// Run as root: build/bench/winfw_filter_bench (a fresh machine root in /tmp and a network
// namespace of its own, both removed at the end).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "install.h"
#include "nft.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "wire.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.5;
constexpr int kRules = 1000;
constexpr int kRounds = 15;

int Run(const std::vector<std::string>& args) {
  pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `program` in the network namespace `ns`.
pid_t StartIn(const std::string& ns, const std::vector<std::string>& args) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

class Connection {
 public:
  Connection() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = winfw::wire::SocketPath().string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < 2000; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        up_ = true;
        return;
      }
      ::usleep(5000);
    }
  }
  ~Connection() { ::close(fd_); }
  bool up() const { return up_; }
  json Ask(const json& request) {
    std::string body;
    if (!winfw::wire::WriteFrame(fd_, request.dump()) ||
        winfw::wire::ReadFrame(fd_, winfw::wire::kMaxAnswerBytes, &body) !=
            winfw::wire::ReadResult::kFrame)
      return json();
    return json::parse(body, nullptr, false);
  }

 private:
  int fd_ = -1;
  bool up_ = false;
};

// The service's loads so far once no change waits for one.
unsigned long long SettledLoads(Connection& connection) {
  while (true) {
    json state = connection.Ask({{"op", "state"}});
    if (!state.is_object() || !state.contains("value")) return 0;
    const json& value = state["value"];
    if (!value.value("filterPending", true)) return value.value("filterLoads", 0ULL);
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  char root[] = "/tmp/tolm-winfw-filter-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::chmod(root, 0755);
  ::setenv("TOLM_ROOT", root, 1);
  win32::machine::ResetForTesting();
  std::string ns = "tolmbench" + std::to_string(::getpid());
  if (Run({"ip", "netns", "add", ns}) != 0 ||
      Run({"ip", "-n", ns, "link", "add", "bench0", "type", "veth", "peer", "name", "bench1"}) !=
          0 ||
      Run({"ip", "-n", ns, "link", "set", "bench0", "up"}) != 0 ||
      Run({"ip", "-n", ns, "addr", "add", "198.18.0.2/24", "dev", "bench0"}) != 0) {
    std::fprintf(stderr, "cannot make a network namespace (run as root with iproute2)\n");
    Run({"ip", "netns", "delete", ns});
    return 1;
  }
  HKEY key = nullptr;
  std::u16string name = win32::Utf8ToUtf16(ns);
  if (winfw::install::Install(WINFW_PROGRAM_FOLDER) != ERROR_SUCCESS ||
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, winfw::nft::kParametersKey, 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS ||
      RegSetValueExW(key, winfw::nft::kEnforceNamespaceValue, 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(name.c_str()),
                     static_cast<DWORD>((name.size() + 1) * 2)) != ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot register the firewall (run as root)\n");
    return 1;
  }
  RegCloseKey(key);
  pid_t service = StartIn(ns, {WINFW_SERVICE_PATH, "--console"});
  int code = 1;
  {
    Connection connection;
    if (!connection.up()) {
      std::fprintf(stderr, "the firewall service did not come up\n");
    } else {
      // A policy of 1,000 rules of the kinds people write: ports, addresses, both directions.
      for (int i = 0; i < kRules; ++i) {
        json rule = {{"Name", "Rule " + std::to_string(i)},
                     {"Enabled", true},
                     {"Direction", i % 2 == 0 ? 1 : 2},
                     {"Action", i % 3 == 0 ? 0 : 1},
                     {"Protocol", i % 4 == 0 ? 17 : 6},
                     {"LocalPorts", std::to_string(1000 + i)},
                     {"RemoteAddresses", "10." + std::to_string(i % 250) + ".0.0/16,LocalSubnet"}};
        connection.Ask({{"op", "rule.add"}, {"rule", rule}});
      }
      unsigned long long loads = SettledLoads(connection);
      std::vector<double> service, floor;
      std::string file = std::string(root) + "/ruleset.nft";
      for (int round = 0; round < kRounds; ++round) {
        json change = {{"op", "rule.setprop"},
                       {"name", "Rule 0"},
                       {"property", "Description"},
                       {"value", "round " + std::to_string(round)}};
        auto started = Clock::now();
        connection.Ask(change);
        while (SettledLoads(connection) <= loads) {
        }
        service.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        ++loads;

        // The floor: the same table, as nftables lists it, loaded by one nft run.
        std::string text;
        pid_t lister = 0;
        int pipeFds[2];
        if (::pipe(pipeFds) == 0 && (lister = ::fork()) == 0) {
          int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
          ::dup2(pipeFds[1], 1);
          ::execlp("nft", "nft", "list", "table", "inet", "winfw", nullptr);
          ::_exit(127);
        }
        ::close(pipeFds[1]);
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
          text.append(buffer, static_cast<size_t>(n));
        ::close(pipeFds[0]);
        ::waitpid(lister, nullptr, 0);
        std::ofstream(file, std::ios::trunc) << "table inet winfw\ndelete table inet winfw\n"
                                             << text;
        started = Clock::now();
        pid_t nft = StartIn(ns, {"/usr/sbin/nft", "-f", file});
        int status = 0;
        ::waitpid(nft, &status, 0);
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "nft -f failed\n");
          break;
        }
      }
      if (service.size() == floor.size() && !service.empty()) {
        double s = Median(service), f = Median(floor), ratio = s / f;
        std::printf(
            "%d rules: load through the service %.1f ms; the same ruleset with one nft -f "
            "%.1f ms: ratio %.2fx (goal <= %.1fx): %s\n",
            kRules, s, f, ratio, kGoal, ratio <= kGoal ? "met" : "NOT met");
        code = 0;
      }
    }
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  // Where the service's time went, by its own log.
  std::ifstream log(winfw::wire::Folder() / "winfwd.log");
  std::string line, last;
  while (std::getline(log, line))
    if (line.find(" load: ") != std::string::npos) last = line;
  if (!last.empty()) std::printf("the service's last load: %s\n", last.c_str());
  Run({"ip", "netns", "delete", ns});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return code;
}
