// The firewall applier's rule pass (WinFW::applyCurrentRules) over a profile of 1,000 rules in
// the real store, written through the firewall's COM objects into the firewall service: the first
// pass installs them all, the second finds them as wanted and must write nothing (the policy's
// change counter stays). Beside its floor measured in the same run: the same ruleset loaded into
// the kernel with one `nft -f` in a network namespace of its own. Prints the medians and the
// ratios writer / nft (goals: at most 10 for the first pass, at most 2 for the second).
//
// Run as root: build/bench/firewall_writer_bench [ROUNDS] (uses a fresh machine root in /tmp).
#include <signal.h>
#include <stdlib.h>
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
#include <vector>

#include "fw_settings.h"
#include "install.h"
#include "support/store_host.h"
#include "win32/com.h"
#include "win32/machine.h"
#include "win32/shell.h"
#include "win_fw.h"
#include "wire.h"
#include "zendra_access.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kRules = 1000;

struct RuleShape {
  unsigned a, b;
  bool outbound, block, tcp;
};

RuleShape Shape(size_t i) {
  return {static_cast<unsigned>(i / 250), static_cast<unsigned>(i % 250), i % 2 == 1, i % 3 == 0,
          i % 2 == 1};
}

std::string ProfileRules() {
  std::string rules = "[";
  for (size_t i = 0; i < kRules; ++i) {
    const RuleShape s = Shape(i);
    char rule[1024];
    std::snprintf(rule, sizeof rule,
                  R"(%s{"name":"Benchmark rule %04zu","description":"rule %zu",)"
                  R"("direction":"%s","action":"%s","network_type":"private","protocol":"%s",)"
                  R"("application_path":"C:\\Program Files\\App%zu\\app.exe",)"
                  R"("local_ports":"%u","remote_ports":"80,443,8000-8080",)"
                  R"("local_addresses":"192.168.%u.%u",)"
                  R"("remote_addresses":"10.%u.%u.1,10.%u.0.0/16"})",
                  i == 0 ? "" : ",", i, i, s.outbound ? "out" : "in", s.block ? "block" : "allow",
                  s.tcp ? "6" : "17", i, 1000 + s.b, s.a, s.b, s.a, s.b, s.a);
    rules += rule;
  }
  return rules + "]";
}

// The same rules as one nft ruleset (a program cannot be matched there; the rest can).
std::string NftRuleset() {
  std::string text =
      "table inet bench {\n"
      " chain input { type filter hook input priority 0; policy accept;\n";
  std::string output = " chain output { type filter hook output priority 0; policy accept;\n";
  for (size_t i = 0; i < kRules; ++i) {
    const RuleShape s = Shape(i);
    const char* proto = s.tcp ? "tcp" : "udp";
    char rule[512];
    // Inbound: the remote side is the source; outbound: the destination.
    std::snprintf(rule, sizeof rule,
                  "  ip %s { 10.%u.%u.1, 10.%u.0.0/16 } ip %s 192.168.%u.%u %s %s %u "
                  "%s %s { 80, 443, 8000-8080 } %s comment \"Benchmark rule %04zu\"\n",
                  s.outbound ? "daddr" : "saddr", s.a, s.b, s.a, s.outbound ? "saddr" : "daddr",
                  s.a, s.b, proto, s.outbound ? "sport" : "dport", 1000 + s.b, proto,
                  s.outbound ? "dport" : "sport", s.block ? "drop" : "accept", i);
    (s.outbound ? output : text) += rule;
  }
  return text + " }\n" + output + " }\n}\n";
}

// The applier with the policy object handed in, in place of its settings-change thread.
class BenchWinFW : public WinFW {
 public:
  BenchWinFW(std::shared_ptr<IFWSettingsProvider> settings, INetFwPolicy2* policy) {
    mSettings = std::move(settings);
    mFWPolicy = policy;
  }
  void pass() {
    mCurrentSettings = mSettings->getCurrentSettings();
    applyCurrentRules();
  }
};

nlohmann::json Ask(const nlohmann::json& request) {
  const std::string path = winfw::wire::SocketPath().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  nlohmann::json answer;
  std::string body;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      winfw::wire::WriteFrame(fd, request.dump()) &&
      winfw::wire::ReadFrame(fd, winfw::wire::kMaxAnswerBytes, &body) ==
          winfw::wire::ReadResult::kFrame)
    answer = nlohmann::json::parse(body, nullptr, false);
  if (fd >= 0) ::close(fd);
  return answer;
}

bool WaitForService() {
  for (int i = 0; i < 2000; ++i) {
    nlohmann::json answer = Ask({{"op", "hello"}});
    if (answer.is_object() && answer.value("hr", -1L) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

// The change counter once the service has published every committed change; -1 on no answer.
long SettledCounter() {
  for (int i = 0; i < 20000; ++i) {
    nlohmann::json state = Ask({{"op", "state"}});
    if (!state.is_object() || state.value("hr", -1L) != 0) return -1;
    const nlohmann::json& value = state["value"];
    if (value["generation"] == value["published"]) return value["counter"].get<long>();
    ::usleep(1000);
  }
  return -1;
}

// One `nft -f` of the ruleset in a network namespace of its own; its wall time, or negative.
double NftLoad(const std::string& file) {
  auto begin = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("unshare", "unshare", "--net", "nft", "-f", file.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

double Milliseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int RunRounds(int rounds, const std::string& root, void* handle, BenchWinFW& writer) {
  const std::string profile =
      R"({"enabled":true,"current_profile_name":"office","profiles":[{"profile_name":"office",)"
      R"("rules":)" +
      ProfileRules() + "}]}";
  const std::string nftFile = root + "/ruleset.nft";
  std::ofstream(nftFile) << NftRuleset();
  std::vector<double> first, second, nft;
  for (int round = 0; round < rounds; ++round) {
    // A firewall without the rules: the pass with the product firewall off removes them.
    if (fwkeltra::TolmZendra_SetObjectFromStringUtf8(handle, u"windows.firewall.enabled",
                                                     "false") != 0)
      return 1;
    writer.pass();
    if (fwkeltra::TolmZendra_SetObjectFromStringUtf8(handle, u"windows.firewall",
                                                     profile.c_str()) != 0)
      return 1;
    auto begin = Clock::now();
    writer.pass();
    first.push_back(Milliseconds(Clock::now() - begin));
    const long installed = SettledCounter();
    begin = Clock::now();
    writer.pass();
    second.push_back(Milliseconds(Clock::now() - begin));
    const long after = SettledCounter();
    if (installed < 0 || after != installed) {
      std::fprintf(stderr, "firewall_writer_bench: the second pass wrote (counter %ld -> %ld)\n",
                   installed, after);
      return 1;
    }
    double load = NftLoad(nftFile);
    if (load < 0) {
      std::fprintf(stderr, "firewall_writer_bench: nft -f failed (root and nft needed)\n");
      return 1;
    }
    nft.push_back(load);
    std::printf("round %d: first pass %.1f ms, second pass %.1f ms, nft -f %.1f ms\n", round,
                first.back(), second.back(), load);
  }
  const double f = Median(first), s = Median(second), n = Median(nft);
  std::printf(
      "medians of %d rounds: first pass %.1f ms, second pass %.1f ms, nft -f %.1f ms\n"
      "first/nft %.2f (goal at most 10), second/nft %.2f (goal at most 2)\n",
      rounds, f, s, n, f / n, s / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "Usage: firewall_writer_bench [ROUNDS]\n"
        "Times the firewall applier's rule pass over 1,000 rules, installing and again\n"
        "unchanged, beside one nft -f of the same ruleset in a new network namespace.\n"
        "Needs root and nft.\n");
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/firewall-writer-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::chmod(root, 0755);
  ::setenv("TOLM_ROOT", root, 1);
  win32::machine::ResetForTesting();
  int status = 1;
  pid_t store = -1, service = -1;
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH},
                                   {u"Keltra_32.dll", KELTRA_32_PATH}},
                                  ZORVEL_PATH) ||
      winfw::install::Install(WINFW_PROGRAM_FOLDER) != ERROR_SUCCESS) {
    std::fprintf(stderr, "firewall_writer_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "firewall_writer_bench: the store did not start\n");
  } else if ((service = ::fork()) == 0) {
    ::execl(WINFW_SERVICE_PATH, WINFW_SERVICE_PATH, "--console", nullptr);
    ::_exit(127);
  } else if (service < 0 || !WaitForService()) {
    std::fprintf(stderr, "firewall_writer_bench: the firewall service did not start\n");
  } else {
    auto provider = std::make_shared<FWSettings>();
    INetFwPolicy2* policy = nullptr;
    void* handle = nullptr;
    int error = -1;
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK || !provider->start({}) ||
        CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                         reinterpret_cast<void**>(&policy)) != S_OK ||
        (handle = fwkeltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"firewall-bench",
                                                  &error)) == nullptr) {
      std::fprintf(stderr, "firewall_writer_bench: the provider or the policy did not start\n");
    } else {
      BenchWinFW writer(provider, policy);
      status = RunRounds(rounds, root, handle, writer);
    }
    if (handle != nullptr) fwkeltra::TolmZendra_CloseHandle(handle);
    provider->stop();
  }
  for (pid_t child : {service, store}) {
    if (child <= 0) continue;
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
