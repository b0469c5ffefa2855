// Change-notification latency of the settings store's notifier alone, without the set call
// (bench/settings/subscriber_set_bench times the set through the client library and the store,
// and the callbacks after it): from the moment a document
// queues a change to the moment the last of 1, 10 or 100 live subscriber processes has received
// it, with one dead subscriber among them (it subscribes again before every change, so every
// change costs the notifier one failed send). Beside it, in the same run, the floor of each
// fan-out: as many one-way bare Unix-socket writes of a record of the same size, one to each live
// subscriber's process on a kept connection, timed until the last has it. Prints p50 and p99 in
// microseconds, the ratios and the goal.
//
// Run: build/bench/notifier_bench (uses a fresh machine root in /tmp unless TOLM_ROOT is set).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "change_notifier.h"
#include "support/socket_io.h"
#include "win32/sync.h"
#include "zendra/ipc_message.h"

namespace {
namespace fs = std::filesystem;
using zendra::ChangeNotifier;
using zendra::ZendraPath;

constexpr char kRegistrar[] = "ZORVEL_NOTIFIER_BENCH";
constexpr int kLive = 100;
constexpr int kSubscribers = kLive + 1;  // the last one dies

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One slot per subscriber process, shared with the benchmark process.
struct Slot {
  std::atomic<int64_t> sequence{0};
  std::atomic<int64_t> receivedNs{0};
};
Slot* g_slots = nullptr;
std::string g_barePath;  // the floor's sockets, one per subscriber: <g_barePath>-<index>
std::string BarePath(int index) { return g_barePath + "-" + std::to_string(index); }
// The sequence number of the last change (or floor record) sent; every subscriber marks it.
int64_t g_sequence = 0;

int OnNotification(unsigned, const void* data, size_t length, HANDLE, void* context) {
  auto* slot = static_cast<Slot*>(context);
  zendra::IpcMessage record;
  if (!record.Deserialize(data, length)) return 1;
  slot->receivedNs.store(NowNs(), std::memory_order_relaxed);
  slot->sequence.store(zendra::ReadInt64(record.payload), std::memory_order_release);
  return 0;
}

// The floor's end in a subscriber process: each record marked in the slot as a notification is.
void ListenBare(int index) {
  bench::ListenForSequences(BarePath(index), [index](int64_t sequence) {
    g_slots[index].receivedNs.store(NowNs(), std::memory_order_relaxed);
    g_slots[index].sequence.store(sequence, std::memory_order_release);
  });
}

[[noreturn]] void RunSubscriber(int index) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ListenBare(index);
  HANDLE server = nullptr;
  if (BexloRunServer(&server, nullptr, BEXLO_SERVER_CLIENT_CALLBACK, OnNotification,
                     &g_slots[index], 0) != 0)
    ::_exit(2);
  BexloSendOptions options{40, 5000, nullptr, server, nullptr, 0};
  const std::string id = std::to_string(index);
  // Makes its channel known as a Subscribe request would: as the checked sender channel.
  while (BexloSend(kRegistrar, BEXLO_SCOPE_MACHINE, 1, id.data(), id.size(), nullptr, &options) !=
         0)
    ::usleep(1000);
  while (true) ::pause();
}

std::mutex g_mutex;  // guards g_channels
std::map<int, std::string> g_channels;

int OnRegister(unsigned, const void* data, size_t length, HANDLE message, void*) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_channels[std::stoi(std::string(static_cast<const char*>(data), length))] =
      BexloMessageGetSenderChannel(message);
  return 0;
}

struct Stats {
  double p50 = 0, p99 = 0;
};
std::map<int64_t, Stats> g_notify;
std::map<int64_t, Stats> g_bare;  // the floor, by live subscribers
size_t g_recordSize = 0;

Stats Percentiles(std::vector<double> us) {
  Stats s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  s.p50 = us[us.size() / 2];
  s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

HANDLE g_stop = nullptr;

void BM_Notify(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  ChangeNotifier::Options options;
  // The store's own send: scope 3, messaging type 1, 2000 ms, an unconfirmed post.
  options.send = [](const std::string& channel, const uint8_t* data, size_t length) {
    BexloSendOptions32 o{24, 2000, 0, 0, 0, BEXLO_POST_UNCONFIRMED};
    return BexloSend(channel.c_str(), BEXLO_SCOPE_CALLBACK, 1, data, length, nullptr, &o);
  };
  ResetEvent(g_stop);
  ChangeNotifier notifier(g_stop, options);
  notifier.Start();
  const ZendraPath subscribed = ZendraPath::FromText("windows");
  const ZendraPath changed = ZendraPath::FromText("windows.bench.sequence");
  for (int i = 0; i < live; ++i)
    notifier.Subscribe(u"vessa", u"S-1-5-18", subscribed, u"S-1-5-18", g_channels[i]);
  const std::string dead = g_channels[kSubscribers - 1];
  std::vector<double> samples;
  for (auto _ : state) {
    notifier.Subscribe(u"vessa", u"S-1-5-18", subscribed, u"S-1-5-18", dead);
    const int64_t sequence = ++g_sequence;
    const nlohmann::json value = sequence;
    const int64_t start = NowNs();
    notifier.NotifyChanged(u"vessa", u"S-1-5-18", changed, &value, "");
    int64_t last = 0;
    for (int i = 0; i < live; ++i) {
      while (g_slots[i].sequence.load(std::memory_order_acquire) != sequence)
        std::this_thread::yield();
      last = std::max(last, g_slots[i].receivedNs.load(std::memory_order_relaxed));
    }
    const double seconds = static_cast<double>(last - start) / 1e9;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  SetEvent(g_stop);
  notifier.Join();
  g_notify[live] = Percentiles(samples);
  state.counters["p50_us"] = g_notify[live].p50;
  state.counters["p99_us"] = g_notify[live].p99;
}
BENCHMARK(BM_Notify)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Iterations(2000);

// The floor of a fan-out to `live` subscribers: the same number of one-way writes of a record of
// the notification's size, each to a subscriber process on a kept connection, from one thread,
// timed until the last of them has marked it.
void BM_BareFanOut(benchmark::State& state) {
  const int live = static_cast<int>(state.range(0));
  std::vector<int> fds;
  for (int i = 0; i < live; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", BarePath(i).c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      for (int open : fds) ::close(open);
      state.SkipWithError("a bare receiver is not reachable");
      return;
    }
    fds.push_back(fd);
  }
  const size_t body = std::max(g_recordSize, sizeof(int64_t));
  std::vector<char> message(sizeof(uint32_t) + body, 'r');
  const uint32_t size = static_cast<uint32_t>(body);
  std::memcpy(message.data(), &size, sizeof size);
  std::vector<double> samples;
  for (auto _ : state) {
    const int64_t sequence = ++g_sequence;
    std::memcpy(message.data() + sizeof size, &sequence, sizeof sequence);
    const int64_t start = NowNs();
    bool sent = true;
    for (int fd : fds)
      sent = sent && ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(message.size());
    if (!sent) {
      state.SkipWithError("bare send failed");
      break;
    }
    int64_t last = 0;
    for (int i = 0; i < live; ++i) {
      while (g_slots[i].sequence.load(std::memory_order_acquire) != sequence)
        std::this_thread::yield();
      last = std::max(last, g_slots[i].receivedNs.load(std::memory_order_relaxed));
    }
    const double seconds = static_cast<double>(last - start) / 1e9;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  for (int fd : fds) ::close(fd);
  g_bare[live] = Percentiles(samples);
  state.counters["p50_us"] = g_bare[live].p50;
  state.counters["p99_us"] = g_bare[live].p99;
}
BENCHMARK(BM_BareFanOut)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (const char* env = std::getenv("TOLM_ROOT"); env != nullptr && *env != 0) {
    root = env;
  } else {
    char templ[] = "/tmp/tolm-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return 1;
    root = templ;
    ::setenv("TOLM_ROOT", root.c_str(), 1);
  }
  g_barePath =
      (fs::temp_directory_path() / ("notifier-bare-" + std::to_string(::getpid()))).string();
  void* shared = ::mmap(nullptr, sizeof(Slot) * kSubscribers, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_slots = new (shared) Slot[kSubscribers];

  // Every other process is forked before this one starts a thread.
  std::vector<pid_t> children;
  for (int i = 0; i < kSubscribers; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) RunSubscriber(i);
    children.push_back(pid);
  }

  HANDLE registrar = nullptr;
  if (BexloRunServer(&registrar, kRegistrar, 0, OnRegister, nullptr, 0) != 0) {
    std::fprintf(stderr, "registrar did not start\n");
    return 1;
  }
  for (int waited = 0;; ++waited) {
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      if (g_channels.size() == kSubscribers) break;
    }
    if (waited > 30000) {
      std::fprintf(stderr, "subscribers did not register\n");
      return 1;
    }
    ::usleep(1000);
  }
  // The dead subscriber.
  ::kill(children[kSubscribers - 1], SIGKILL);
  ::waitpid(children[kSubscribers - 1], nullptr, 0);

  // The floor sends a record of the size the notifier sends.
  {
    ChangeNotifier::Notification sample;
    sample.path = ZendraPath::FromText("windows.bench.sequence");
    sample.value = int64_t{1};
    std::vector<uint8_t> bytes;
    ChangeNotifier::BuildRecord(sample, bytes);
    g_recordSize = bytes.size();
  }
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-34s %10s %10s %10s %10s %10s\n", "latency (us)", "p50", "p99", "floor p50",
              "p50 ratio", "p99 ratio");
  for (const auto& [live, s] : g_notify) {
    const Stats floor = g_bare.count(live) != 0 ? g_bare[live] : Stats{};
    char what[64];
    std::snprintf(what, sizeof what, "notify %lld live + 1 dead", static_cast<long long>(live));
    std::printf("%-34s %10.1f %10.1f %10.1f %9.2fx %9.2fx\n", what, s.p50, s.p99, floor.p50,
                floor.p50 > 0 ? s.p50 / floor.p50 : 0.0, floor.p99 > 0 ? s.p99 / floor.p99 : 0.0);
  }
  std::printf(
      "floor: as many one-way writes of a record of the same size (%zu bytes) to the live "
      "subscribers' processes; goal: the 100th live subscriber within 2000 us (p50)\n",
      g_recordSize);

  CloseHandle(g_stop);
  BexloStopServer(registrar);
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (int i = 0; i < kSubscribers; ++i) ::unlink(BarePath(i).c_str());
  if (std::getenv("TOLM_ROOT") == root && root.rfind("/tmp/tolm-bench-", 0) == 0) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
