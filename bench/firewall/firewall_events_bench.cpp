// The firewall event monitor's lines of dropped packets: UDP packets that a block rule of the
// firewall service drops in the network namespace the service filters, each logged to the nflog
// group by the ruleset, read by the service, handed to the engine session's subscription in this
// process and written by WinFWEventMonitor as one line of Log/Firewall/Blocks.log. Beside its floor
// measured in the same run: the same packets, dropped by the same ruleset (the service's table as
// nftables lists it, loaded into a second namespace), read from the nflog group by this program
// alone with libnetfilter_log, as the service reads them.
//
// Both are timed as a stream: one thread sends, another consumes (the monitor's callback, or the
// floor's reader), and the sender keeps at most kWindow packets unanswered, so that no socket
// buffer or bounded queue loses any and the throughput is that of the slowest stage. A round ends
// when kPackets have arrived; the packets still under way then are awaited before the next round,
// untimed. Prints the medians in packets per second, the ratio floor / monitor and the goal (at
// most 3).
//
// Run as root: build/bench/firewall_events_bench [ROUNDS] (a fresh machine root in /tmp and two
// network namespaces of its own, all removed at the end; iproute2 and nft needed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libnetfilter_log/libnetfilter_log.h>
}

#include "support/firewall_service.h"
#include "support/machine_root.h"
#include "support/netns.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/utf.h"
#include "win_fw_event_monitor.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 3.0;
constexpr unsigned long long kPackets = 20000;
constexpr unsigned long long kWindow = 256;
constexpr int kGroup = 7;  // the group the service's ruleset logs to
constexpr uint16_t kBlockedPort = 9;
constexpr char kRuleName[] = "Benchmark block of the discard port";

// Runs `make` with this thread in the network namespace `ns`, and comes back.
template <typename Make>
bool InNamespace(const std::string& ns, Make make) {
  int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int other = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0;
  if (ok) {
    make();
    ok = ::setns(own, CLONE_NEWNET) == 0;
  }
  if (own >= 0) ::close(own);
  if (other >= 0) ::close(other);
  return ok;
}

// Waits (at most 20 s) until the service answers state requests with `done` true.
template <typename Done>
bool WaitForState(Done done) {
  for (int i = 0; i < 4000; ++i) {
    json state = bench::AskFirewall({{"op", "state"}});
    if (state.is_object() && state.contains("value") && done(state["value"])) return true;
    ::usleep(5000);
  }
  return false;
}

// What arrived so far, for the sender to wait on.
class Arrivals {
 public:
  void Add() {
    const unsigned long long now = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (now >= wake_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived_.notify_all();
    }
  }
  unsigned long long count() const { return count_.load(std::memory_order_relaxed); }
  // Waits until at least `count` arrived or the time passed; false on the time.
  bool WaitFor(unsigned long long count, std::chrono::milliseconds atMost) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.store(count, std::memory_order_relaxed);
    return arrived_.wait_for(lock, atMost, [&] { return this->count() >= count; });
  }

 private:
  std::atomic<unsigned long long> count_{0};
  std::atomic<unsigned long long> wake_{~0ULL};
  std::mutex mutex_;
  std::condition_variable arrived_;
};

// The real monitor, counting the lines it wrote.
class CountingMonitor : public WinFWEventMonitor {
 public:
  CountingMonitor(HANDLE engine, const GUID& key, Arrivals& arrivals)
      : WinFWEventMonitor(engine, key), arrivals_(arrivals) {}
  void onNetEvent(const FWPM_NET_EVENT1* event) override {
    WinFWEventMonitor::onNetEvent(event);
    if (event != nullptr && event->type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP) arrivals_.Add();
  }

 private:
  Arrivals& arrivals_;
};

// The floor's reader: the group bound in the floor's namespace, each message's prefix, payload
// and account fetched as the service does.
class FloorReader {
 public:
  FloorReader(const std::string& ns, Arrivals& arrivals) : arrivals_(arrivals) {
    InNamespace(ns, [&] { handle_ = nflog_open(); });
    if (handle_ == nullptr) return;
    group_ = nflog_bind_group(handle_, kGroup);
    if (group_ == nullptr || nflog_set_mode(group_, NFULNL_COPY_PACKET, 128) < 0 ||
        nflog_callback_register(group_, &OnMessage, this) < 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
      return;
    thread_ = std::thread([this] { Loop(); });
  }
  ~FloorReader() {
    if (thread_.joinable()) {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_[1], &byte, 1);
      thread_.join();
    }
    if (group_ != nullptr) nflog_unbind_group(group_);
    if (handle_ != nullptr) nflog_close(handle_);
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }
  bool up() const { return thread_.joinable(); }
  unsigned long long skipped() const { return skipped_; }

 private:
  static int OnMessage(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* context) {
    auto* reader = static_cast<FloorReader*>(context);
    const char* prefix = nflog_get_prefix(data);
    char* payload = nullptr;
    const int length = nflog_get_payload(data, &payload);
    uint32_t uid = 0;
    [[maybe_unused]] const bool owned = nflog_get_uid(data, &uid) == 0;
    // The packet is one of the benchmark's when the rule's prefix names it and it has its bytes.
    if (prefix != nullptr && std::strncmp(prefix, "winfw o ", 8) == 0 && length >= 20 &&
        payload != nullptr)
      reader->arrivals_.Add();
    else
      ++reader->skipped_;
    return 0;
  }
  void Loop() {
    const int fd = nflog_fd(handle_);
    alignas(8) char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
        return;
      }
      nflog_handle_packet(handle_, buffer, static_cast<int>(n));
    }
  }

  Arrivals& arrivals_;
  nflog_handle* handle_ = nullptr;
  nflog_g_handle* group_ = nullptr;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<unsigned long long> skipped_{0};
};

// A UDP socket of the namespace, bound to a port of its own, aimed at the blocked port.
int Sender(const std::string& ns) {
  int fd = -1;
  InNamespace(ns, [&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kBlockedPort);
  ::inet_pton(AF_INET, "198.18.0.1", &to.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// One round: packets per second until kPackets arrived; then waits (untimed) for the rest of
// what was sent. Negative when packets were lost.
double Stream(int fd, Arrivals& arrivals) {
  static const char kPayload[] = "firewall events benchmark";
  const unsigned long long base = arrivals.count();
  unsigned long long sent = 0;
  const auto started = Clock::now();
  while (arrivals.count() - base < kPackets) {
    if (sent - (arrivals.count() - base) >= kWindow) {
      // Half a window answered lets the sender go on.
      if (!arrivals.WaitFor(base + sent - kWindow / 2, std::chrono::seconds(10))) return -1;
      continue;
    }
    // The drop answers the send with "operation not permitted"; the packet is logged first.
    [[maybe_unused]] ssize_t n = ::send(fd, kPayload, sizeof kPayload, 0);
    ++sent;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The kernel hands the group's last messages over when its flush timer runs (a second).
  if (!arrivals.WaitFor(base + sent, std::chrono::seconds(10))) return -1;
  return static_cast<double>(kPackets) / seconds;
}

std::string LastBlocksLine() {
  auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\Log\\Firewall\\Blocks.log");
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8));
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  const size_t start = text.rfind(u'\n');
  return win32::Utf16ToUtf8(start == std::u16string::npos ? text : text.substr(start + 1));
}

int RunRounds(int rounds, const std::string& serviceNs, const std::string& floorNs,
              const std::string& root) {
  // The service's table, as nftables lists it, is the floor's ruleset.
  std::string table;
  if (bench::RunProgram({"ip", "netns", "exec", serviceNs, "nft", "list", "table", "inet", "winfw"},
                        &table) != 0 ||
      table.find("group 7") == std::string::npos) {
    std::fprintf(stderr, "firewall_events_bench: the service's table has no logging rule\n");
    return 1;
  }
  const std::string file = root + "/ruleset.nft";
  std::ofstream(file) << table;
  if (bench::RunProgram({"ip", "netns", "exec", floorNs, "nft", "-f", file}) != 0) {
    std::fprintf(stderr, "firewall_events_bench: nft -f of the service's table failed\n");
    return 1;
  }

  HANDLE engine = nullptr;
  FWPM_SESSION0 session{};
  if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine) != ERROR_SUCCESS) {
    std::fprintf(stderr, "firewall_events_bench: no engine session\n");
    return 1;
  }
  Arrivals lines, read;
  int status = 1;
  {
    CountingMonitor monitor(engine, session.sessionKey, lines);
    FloorReader floor(floorNs, read);
    const int serviceSender = Sender(serviceNs), floorSender = Sender(floorNs);
    if (!monitor.startMonitoring(nullptr) || !WaitForState([](const json& v) {
          return v["engine"].value("netEventSubscribers", 0) == 1;
        })) {
      std::fprintf(stderr, "firewall_events_bench: the monitor did not subscribe\n");
    } else if (!floor.up() || serviceSender < 0 || floorSender < 0) {
      std::fprintf(stderr, "firewall_events_bench: the floor's reader or a sender did not start\n");
    } else {
      std::vector<double> service, bare;
      status = 0;
      for (int round = 0; round < rounds && status == 0; ++round) {
        const double s = Stream(serviceSender, lines);
        const double f = Stream(floorSender, read);
        if (s < 0 || f < 0) {
          std::fprintf(stderr, "firewall_events_bench: packets were lost (%s)\n",
                       s < 0 ? "monitor" : "floor");
          status = 1;
          break;
        }
        service.push_back(s);
        bare.push_back(f);
        std::printf("round %d: Blocks.log lines %.0f/s, nflog alone %.0f/s\n", round, s, f);
      }
      if (status == 0) {
        const double s = bench::Median(service), f = bench::Median(bare), ratio = f / s;
        std::printf(
            "%llu dropped packets a round, medians of %d rounds: Blocks.log lines through the "
            "service and the monitor %.0f/s; the same packets from the nflog group alone %.0f/s: "
            "ratio %.2fx (goal <= %.1fx): %s\n",
            kPackets, rounds, s, f, ratio, kGoal, ratio <= kGoal ? "met" : "NOT met");
        std::printf("the last line: %s\n", LastBlocksLine().c_str());
      }
    }
    monitor.stopMonitoring();
    for (int fd : {serviceSender, floorSender})
      if (fd >= 0) ::close(fd);
  }
  FwpmEngineClose0(engine);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "Usage: firewall_events_bench [ROUNDS]\n"
        "Times dropped packets turned into lines of Log/Firewall/Blocks.log by the firewall\n"
        "service and the event monitor, beside reading the same packets from the nflog group\n"
        "alone. Needs root, iproute2 and nft.\n");
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::MachineRoot root("firewall-events-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  win32::machine::ResetForTesting();
  const std::string serviceNs = "tolmevents" + std::to_string(::getpid());
  const std::string floorNs = "tolmfloor" + std::to_string(::getpid());
  int status = 1;
  pid_t service = -1;
  // Each namespace has one address on one end of a pair of links; the packets go to another
  // address of its network, so they leave through the output hook.
  if (!bench::MakeNamespace(serviceNs) || !bench::MakeNamespace(floorNs)) {
    std::fprintf(stderr,
                 "firewall_events_bench: cannot make network namespaces (root and "
                 "iproute2 needed)\n");
  } else if (!bench::RegisterFirewall(WINFW_PROGRAM_FOLDER, serviceNs)) {
    std::fprintf(stderr, "firewall_events_bench: cannot register the firewall (root needed)\n");
  } else if ((service = bench::StartInNamespace(serviceNs, {WINFW_SERVICE_PATH, "--console"})) <
                 0 ||
             !WaitForState([](const json&) { return true; })) {
    std::fprintf(stderr, "firewall_events_bench: the firewall service did not come up\n");
  } else {
    // The profile's rule that blocks the packets: outbound UDP to the discard port.
    const json rule = {{"Name", kRuleName},
                       {"Description", "Drops the benchmark's packets"},
                       {"Enabled", true},
                       {"Direction", 2},
                       {"Action", 0},
                       {"Protocol", 17},
                       {"RemotePorts", std::to_string(kBlockedPort)}};
    unsigned long long loads = 0;
    WaitForState([&](const json& v) {
      loads = v.value("filterLoads", 0ULL);
      return !v.value("filterPending", true);
    });
    const json added = bench::AskFirewall({{"op", "rule.add"}, {"rule", rule}});
    if (!added.is_object() || added.value("hr", -1L) != 0 || !WaitForState([&](const json& v) {
          return v.value("filterLoads", 0ULL) > loads && !v.value("filterPending", true);
        })) {
      std::fprintf(stderr, "firewall_events_bench: the block rule was not loaded\n");
    } else {
      status = RunRounds(rounds, serviceNs, floorNs, root.Path());
    }
  }
  bench::StopProcess(service);
  bench::DeleteNamespace(serviceNs);
  bench::DeleteNamespace(floorNs);
  return status;
}
