// The firewall applier's rule pass (WinFW::applyCurrentRules) over a profile of 1,000 rules in
// the real store, written through the firewall's COM objects into the firewall service, which
// enforces them in a network namespace of the benchmark's own. The rules are of the kind the
// service can enforce there (no program, every network type), so each pass ends in the kernel.
// A follower of the engine's filter changes is subscribed throughout, as the product's event
// monitor is while the firewall plug-in runs.
// Timed, from the pass's start to the moment the service reports no change waiting for a load:
//   - switching on: the pass that installs the 1,000 rules into a firewall without them;
//   - switching off: the pass with the product's firewall off, which removes them;
//   - the same pass again over the rules as wanted, which must write nothing (the policy's
//     change counter and the loads stay).
// Beside their floors measured in the same round, in a second namespace: one `nft -f` of the
// service's resulting table as nftables lists it (replacing the table of the switched-off state,
// as the service's load does), one `nft -f` of the switched-off table replacing that full one
// (the same final state as switching off), and one `nft delete table` of the full table. Prints
// every round, then the medians with the spread (lowest-highest) of switching on / nft -f (goal at
// most 2), switching off / delete and / nft -f off (goal at most 2), the unchanged pass / nft -f
// (goal at most 2), the loads each pass took (goal 1), and the service's last load alone beside
// the same floors with the writer's part (until its pass returned). The whole run is made twice:
// on all cores and on two alone (as `taskset -c 0,1` runs it): the first two cores this process
// may use.
//
// Run as root: build/bench/firewall_writer_bench [ROUNDS] (fresh machine roots in /tmp and
// network namespaces of its own, all removed at the end; iproute2 and nft needed).
#include <sched.h>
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
#include "generation.h"
#include "install.h"
#include "nft.h"
#include "support/firewall_service.h"
#include "support/machine_root.h"
#include "support/netns.h"
#include "support/store_host.h"
#include "win32/com.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/shell.h"
#include "win32/utf.h"
#include "win_fw.h"
#include "winfw/fwpm.h"
#include "wire.h"
#include "zendra_access.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr size_t kRules = 1000;
constexpr double kGoal = 2.0;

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
                  R"("direction":"%s","action":"%s","network_type":"all","protocol":"%s",)"
                  R"("local_ports":"%u","remote_ports":"80,443,8000-8080",)"
                  R"("local_addresses":"192.168.%u.%u",)"
                  R"("remote_addresses":"10.%u.%u.1,10.%u.0.0/16"})",
                  i == 0 ? "" : ",", i, i, s.outbound ? "out" : "in", s.block ? "block" : "allow",
                  s.tcp ? "6" : "17", 1000 + s.b, s.a, s.b, s.a, s.b, s.a);
    rules += rule;
  }
  return rules + "]";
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

// The filter changes the product's event monitor follows while the firewall plug-in runs: a
// subscriber the service tells of each rule's filters as they come and go.
class FilterFollower {
 public:
  bool Start() {
    FWPM_SESSION0 session{};
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine_) != ERROR_SUCCESS)
      return false;
    FWPM_FILTER_SUBSCRIPTION0 filters{};
    filters.flags = FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD | FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE;
    filters.sessionKey = session.sessionKey;
    return FwpmFilterSubscribeChanges0(engine_, &filters, &FilterFollower::Changed, this,
                                       &changes_) == ERROR_SUCCESS;
  }
  ~FilterFollower() {
    if (changes_ != nullptr) FwpmFilterUnsubscribeChanges0(engine_, changes_);
    if (engine_ != nullptr) FwpmEngineClose0(engine_);
  }

 private:
  static void Changed(void*, const FWPM_FILTER_CHANGE0*) {}
  HANDLE engine_ = nullptr;
  HANDLE changes_ = nullptr;
};

bool WaitForService() {
  for (int i = 0; i < 2000; ++i) {
    json answer = bench::AskFirewall({{"op", "hello"}});
    if (answer.is_object() && answer.value("hr", -1L) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

// What the service has done once every committed change is published and loaded.
struct Settled {
  long counter = -1;  // the change counter; -1 on no answer
  unsigned long long loads = 0;
};

// The size of the service's log, which grows by a line at each load.
off_t LogSize() {
  struct stat st {};
  return ::stat((winfw::wire::Folder() / "winfwd.log").c_str(), &st) == 0 ? st.st_size : -1;
}

// Asks for the state again only once it may have changed: while a load is pending, once the log
// has grown by its line. Each answer holds every filter of the engine, whose making would
// otherwise take the service's time from the load being measured.
Settled Settle() {
  while (true) {
    const off_t size = LogSize();
    json state = bench::AskFirewall({{"op", "state"}});
    if (!state.is_object() || state.value("hr", -1L) != 0) return {};
    const json& value = state["value"];
    const bool pending = value.value("filterPending", true);
    if (value["generation"] == value["published"] && !pending)
      return {value["counter"].get<long>(), value.value("filterLoads", 0ULL)};
    if (!pending) {
      ::usleep(1000);  // the change counter follows within a registry write
      continue;
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (LogSize() == size && Clock::now() < deadline) ::usleep(200);
  }
}

double Milliseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values.front(), values.back()};
}

// The service's table as nftables lists it, as a script that replaces the table.
bool TableScript(const std::string& ns, const std::string& file) {
  std::string text;
  if (bench::RunProgram({"nft", "list", "table", "inet", "winfw"}, &text, ns) != 0) return false;
  std::ofstream(file, std::ios::trunc) << "table inet winfw\ndelete table inet winfw\n" << text;
  return true;
}

// The last load line of the service's log.
std::string LastLoad() {
  std::ifstream log(winfw::wire::Folder() / "winfwd.log");
  std::string line, last;
  while (std::getline(log, line))
    if (line.find(" load: ") != std::string::npos) last = line.substr(line.find(" load: ") + 1);
  return last;
}

struct Samples {
  std::vector<double> on, off, again, nft, replace, remove, loadsOn, loadsOff;
  std::vector<double> writerOn, writerOff;  // until the pass returned
  std::vector<double> loadOn, loadOff;      // the service's last load, by its log
};

// The time of a load line ("... in 123.4 ms ..."); 0 when it has none.
double LoadMs(const std::string& line) {
  const size_t at = line.find(" in ");
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + 4);
}

void PrintRatio(const char* what, const std::vector<double>& service,
                const std::vector<double>& floor, const char* floorName) {
  std::vector<double> ratios;
  for (size_t i = 0; i < service.size() && i < floor.size(); ++i)
    ratios.push_back(service[i] / floor[i]);
  const Spread s = SpreadOf(service), f = SpreadOf(floor), r = SpreadOf(ratios);
  std::printf(
      "  %-14s %8.1f ms (%.1f-%.1f)  %-8s %7.1f ms (%.1f-%.1f)  ratio %.2f (%.2f-%.2f), "
      "goal at most %.0f: %s\n",
      what, s.median, s.low, s.high, floorName, f.median, f.low, f.high, r.median, r.low, r.high,
      kGoal, r.median <= kGoal ? "met" : "NOT met");
}

int RunRounds(int rounds, const std::string& root, const std::string& ns,
              const std::string& floorNs, pid_t servicePid, void* handle, BenchWinFW& writer,
              const char* label) {
  const std::string profile =
      R"({"enabled":true,"current_profile_name":"office","profiles":[{"profile_name":"office",)"
      R"("rules":)" +
      ProfileRules() + "}]}";
  const std::string emptyFile = root + "/switched-off.nft", fullFile = root + "/switched-on.nft";
  auto set = [&](const char16_t* key, const std::string& value) {
    return fwkeltra::TolmZendra_SetObjectFromStringUtf8(handle, key, value.c_str()) == 0;
  };
  // A timed pass: its wall time until the service has loaded its last change, and the loads. A
  // pass that changed the policy (its generation page moved) ends when the log line of the load
  // that left nothing pending appeared; the state is asked for only then, untimed.
  winfw::generation::View generation;
  generation.Open(servicePid);
  double writerMs = 0;
  auto timedPass = [&](double* ms, double* loads) {
    const Settled before = Settle();
    const auto generationBefore = generation.Read();
    off_t size = LogSize();
    auto begin = Clock::now();
    writer.pass();
    auto end = Clock::now();
    writerMs = Milliseconds(end - begin);
    if (!generationBefore || generation.Read() != generationBefore) {
      while (true) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (LogSize() == size && Clock::now() < deadline) ::usleep(200);
        end = Clock::now();
        if (!bench::AskFirewall({{"op", "state"}})["value"].value("filterPending", false)) break;
        size = LogSize();
      }
    }
    const Settled after = Settle();
    *ms = Milliseconds(end - begin);
    *loads = static_cast<double>(after.loads - before.loads);
    return after;
  };
  // The rules installed once, so that every round switches off and on again.
  if (!set(u"windows.firewall", profile)) return 1;
  writer.pass();
  Settle();
  Samples samples;
  for (int round = 0; round < rounds; ++round) {
    double ms = 0, loads = 0;
    if (!set(u"windows.firewall.enabled", "false")) return 1;
    timedPass(&ms, &loads);
    samples.off.push_back(ms);
    samples.loadsOff.push_back(loads);
    samples.writerOff.push_back(writerMs);
    samples.loadOff.push_back(LoadMs(LastLoad()));
    if (!TableScript(ns, emptyFile)) {
      std::fprintf(stderr, "firewall_writer_bench: the service's table cannot be listed\n");
      return 1;
    }
    if (!set(u"windows.firewall", profile)) return 1;
    const Settled installed = timedPass(&ms, &loads);
    samples.on.push_back(ms);
    samples.loadsOn.push_back(loads);
    samples.writerOn.push_back(writerMs);
    const std::string load = LastLoad();
    samples.loadOn.push_back(LoadMs(load));
    if (!TableScript(ns, fullFile)) {
      std::fprintf(stderr, "firewall_writer_bench: the service's table cannot be listed\n");
      return 1;
    }
    const Settled unchanged = timedPass(&ms, &loads);
    samples.again.push_back(ms);
    if (installed.counter < 0 || unchanged.counter != installed.counter ||
        unchanged.loads != installed.loads) {
      std::fprintf(stderr,
                   "firewall_writer_bench: the unchanged pass wrote (counter %ld -> %ld, "
                   "loads %llu -> %llu)\n",
                   installed.counter, unchanged.counter, installed.loads, unchanged.loads);
      return 1;
    }
    // The floors, in a namespace of their own: the switched-off table replaced by the full one,
    // the full one replaced by the switched-off one (the state switching off ends in), and the
    // full one deleted.
    const double nft = bench::RunProgram({"nft", "-f", emptyFile}, nullptr, floorNs) == 0
                           ? bench::TimedRun({"nft", "-f", fullFile}, floorNs)
                           : -1;
    const double replace = bench::TimedRun({"nft", "-f", emptyFile}, floorNs);
    const double remove =
        bench::RunProgram({"nft", "-f", fullFile}, nullptr, floorNs) == 0
            ? bench::TimedRun({"nft", "delete", "table", "inet", "winfw"}, floorNs)
            : -1;
    if (nft < 0 || replace < 0 || remove < 0) {
      std::fprintf(stderr, "firewall_writer_bench: nft failed (root and nft needed)\n");
      return 1;
    }
    samples.nft.push_back(nft);
    samples.replace.push_back(replace);
    samples.remove.push_back(remove);
    std::printf(
        "%s, round %d: on %.1f ms (writer %.1f, %.0f loads), off %.1f ms (writer %.1f, %.0f "
        "loads), unchanged %.1f ms; nft -f %.1f ms, nft -f off %.1f ms, delete %.1f ms\n"
        "  the service's %s\n",
        label, round, samples.on.back(), samples.writerOn.back(), samples.loadsOn.back(),
        samples.off.back(), samples.writerOff.back(), samples.loadsOff.back(), samples.again.back(),
        nft, replace, remove, load.c_str());
    std::fflush(stdout);
  }
  std::printf("%s: medians of %d rounds (lowest-highest)\n", label, rounds);
  PrintRatio("switching on", samples.on, samples.nft, "nft -f");
  PrintRatio("switching off", samples.off, samples.remove, "delete");
  PrintRatio("switching off", samples.off, samples.replace, "-f off");
  PrintRatio("unchanged", samples.again, samples.nft, "nft -f");
  // The kernel's part alone: the service's one load of the final state (building the ruleset
  // from the store and loading it), beside the same floors.
  PrintRatio("load when on", samples.loadOn, samples.nft, "nft -f");
  PrintRatio("load when off", samples.loadOff, samples.remove, "delete");
  PrintRatio("load when off", samples.loadOff, samples.replace, "-f off");
  const Spread writerOn = SpreadOf(samples.writerOn), writerOff = SpreadOf(samples.writerOff);
  std::printf("  the writer's passes alone: on %.1f ms (%.1f-%.1f), off %.1f ms (%.1f-%.1f)\n",
              writerOn.median, writerOn.low, writerOn.high, writerOff.median, writerOff.low,
              writerOff.high);
  const Spread on = SpreadOf(samples.loadsOn), off = SpreadOf(samples.loadsOff);
  std::printf("  loads per pass: on %.0f (%.0f-%.0f), off %.0f (%.0f-%.0f), goal 1: %s\n",
              on.median, on.low, on.high, off.median, off.low, off.high,
              on.high <= 1 && off.high <= 1 ? "met" : "NOT met");
  std::fflush(stdout);
  return 0;
}

// One whole run on a machine root and namespaces of its own.
int RunOnce(int rounds, const char* label) {
  bench::MachineRoot root("firewall-writer-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  win32::machine::ResetForTesting();
  const std::string ns = "fwbench" + std::to_string(::getpid());
  const std::string floorNs = ns + "f";
  int status = 1;
  pid_t store = -1, service = -1;
  if (!bench::MakeNamespace(ns) || !bench::MakeNamespace(floorNs)) {
    std::fprintf(stderr,
                 "firewall_writer_bench: cannot make network namespaces (root, iproute2)\n");
  } else if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                          {u"Skarn.dll", SKARN_PATH},
                                          {u"Quillet_32.dll", QUILLET_32_PATH},
                                          {u"Keltra_32.dll", KELTRA_32_PATH}},
                                         ZORVEL_PATH) ||
             !bench::RegisterFirewall(WINFW_PROGRAM_FOLDER, ns)) {
    std::fprintf(stderr, "firewall_writer_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "firewall_writer_bench: the store did not start\n");
  } else if ((service = bench::StartInNamespace(ns, {WINFW_SERVICE_PATH, "--console"})) < 0 ||
             !WaitForService()) {
    std::fprintf(stderr, "firewall_writer_bench: the firewall service did not start\n");
  } else if (!bench::AskFirewall({{"op", "enforcement"}})["value"].value("enforcing", false)) {
    std::fprintf(stderr, "firewall_writer_bench: the firewall service does not enforce\n");
  } else {
    auto provider = std::make_shared<FWSettings>();
    FilterFollower follower;
    INetFwPolicy2* policy = nullptr;
    void* handle = nullptr;
    int error = -1;
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK || !provider->start({}) ||
        !follower.Start() ||
        CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                         reinterpret_cast<void**>(&policy)) != S_OK ||
        (handle = fwkeltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"firewall-bench",
                                                  &error)) == nullptr) {
      std::fprintf(stderr, "firewall_writer_bench: the provider or the policy did not start\n");
    } else {
      BenchWinFW writer(provider, policy);
      status = RunRounds(rounds, root.Path(), ns, floorNs, service, handle, writer, label);
    }
    if (handle != nullptr) fwkeltra::TolmZendra_CloseHandle(handle);
    provider->stop();
  }
  bench::StopProcess(service);
  bench::StopProcess(store);
  bench::DeleteNamespace(ns);
  bench::DeleteNamespace(floorNs);
  return status;
}

// RunOnce in a child process, on the given cores (all when empty), which every process it
// starts inherits.
int RunOn(int rounds, const std::vector<int>& cores, const char* label) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    if (!cores.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int core : cores) CPU_SET(core, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(1);
    }
    const int status = RunOnce(rounds, label);
    std::fflush(stdout);
    ::_exit(status);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "Usage: firewall_writer_bench [ROUNDS]\n"
        "Times the firewall applier's passes over 1,000 rules that the firewall service\n"
        "enforces in a network namespace (switching on, off, and again unchanged) beside one\n"
        "nft -f of the resulting table and one delete of it, on all cores and on two (the\n"
        "first two it may use: 0,1 unless started on fewer).\n"
        "Needs root, iproute2 and nft.\n");
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The two cores are the first two this process may use (0 and 1 unless it was started on
  // fewer, e.g. under taskset).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> two;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int core = 0; core < CPU_SETSIZE && two.size() < 2; ++core)
      if (CPU_ISSET(core, &allowed)) two.push_back(core);
  if (two.size() < 2) two = {0, 1};
  const std::string twoLabel = "cores " + std::to_string(two[0]) + "," + std::to_string(two[1]);
  const int all = RunOn(rounds, {}, "all cores");
  const int pair = RunOn(rounds, two, twoLabel.c_str());
  return all != 0 ? all : pair;
}
