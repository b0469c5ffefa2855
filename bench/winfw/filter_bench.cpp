// The packet filter's load of a policy of 1,000 rules through the service winfwd, beside the
// floor: the same ruleset loaded by one run of `nft -f` in the same namespace, in the same run.
// The service's load is timed from the client's committed change to the moment the service says
// the change is loaded (reading the policy, building the ruleset and loading it); the floor from
// starting nft to its exit. Prints the medians, the ratio and the goal.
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

#include "support/firewall_service.h"
#include "support/machine_root.h"
#include "support/netns.h"
#include "win32/machine.h"
#include "wire.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.5;
constexpr int kRules = 1000;
constexpr int kRounds = 15;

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

}  // namespace

int main() {
  bench::MachineRoot root("tolm-winfw-filter-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  win32::machine::ResetForTesting();
  std::string ns = "tolmbench" + std::to_string(::getpid());
  if (!bench::MakeNamespace(ns)) {
    std::fprintf(stderr, "cannot make a network namespace (run as root with iproute2)\n");
    bench::DeleteNamespace(ns);
    return 1;
  }
  if (!bench::RegisterFirewall(WINFW_PROGRAM_FOLDER, ns)) {
    std::fprintf(stderr, "cannot register the firewall (run as root)\n");
    return 1;
  }
  pid_t service = bench::StartInNamespace(ns, {WINFW_SERVICE_PATH, "--console"});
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
      std::string file = root.Path() + "/ruleset.nft";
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
        bench::RunProgram({"nft", "list", "table", "inet", "winfw"}, &text, ns);
        std::ofstream(file, std::ios::trunc) << "table inet winfw\ndelete table inet winfw\n"
                                             << text;
        started = Clock::now();
        pid_t nft = bench::StartInNamespace(ns, {"/usr/sbin/nft", "-f", file});
        int status = 0;
        ::waitpid(nft, &status, 0);
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::fprintf(stderr, "nft -f failed\n");
          break;
        }
      }
      if (service.size() == floor.size() && !service.empty()) {
        double s = bench::Median(service), f = bench::Median(floor), ratio = s / f;
        std::printf(
            "%d rules: load through the service %.1f ms; the same ruleset with one nft -f "
            "%.1f ms: ratio %.2fx (goal <= %.1fx): %s\n",
            kRules, s, f, ratio, kGoal, ratio <= kGoal ? "met" : "NOT met");
        code = 0;
      }
    }
  }
  bench::StopProcess(service);
  // Where the service's time went, by its own log.
  std::ifstream log(winfw::wire::Folder() / "winfwd.log");
  std::string line, last;
  while (std::getline(log, line))
    if (line.find(" load: ") != std::string::npos) last = line;
  if (!last.empty()) std::printf("the service's last load: %s\n", last.c_str());
  bench::DeleteNamespace(ns);
  return code;
}
