// Change-notification latency of the settings store's notifier: from the moment a document
// queues a change to the moment the last of 1, 10 or 100 live subscriber processes has received
// it, with one dead subscriber among them (it subscribes again before every change, so every
// change costs the notifier one failed send). Beside it, in the same run, the floor: a bare
// Unix-socket send of a record of the same size to another process with its one-byte
// acknowledgement. Prints p50 and p99 in microseconds and the ratios.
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
std::string g_barePath;

int OnNotification(unsigned, const void* data, size_t length, HANDLE, void* context) {
  auto* slot = static_cast<Slot*>(context);
  zendra::IpcMessage record;
  if (!record.Deserialize(data, length)) return 1;
  slot->receivedNs.store(NowNs(), std::memory_order_relaxed);
  slot->sequence.store(zendra::ReadInt64(record.payload), std::memory_order_release);
  return 0;
}

[[noreturn]] void RunSubscriber(int index) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

// The floor's other end: takes length-prefixed messages on a kept connection and acknowledges
// each with one byte, as a posted message is acknowledged.
[[noreturn]] void RunBareReceiver(int readyFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_barePath.c_str());
  ::unlink(g_barePath.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0)
    ::_exit(3);
  char ok = 1;
  if (::write(readyFd, &ok, 1) != 1) ::_exit(4);
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<char> buffer;
    uint32_t size = 0;
    while (::recv(fd, &size, sizeof size, MSG_WAITALL) == sizeof size) {
      buffer.resize(size);
      if (size != 0 && ::recv(fd, buffer.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size))
        break;
      if (::send(fd, &ok, 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(fd);
  }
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
Stats g_bare;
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
  // The store's own send: scope 3, messaging type 1, 2000 ms, posted.
  options.send = [](const std::string& channel, const uint8_t* data, size_t length) {
    BexloSendOptions32 o{24, 2000, 0, 0, 0, 1};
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
  static int64_t sequence = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    notifier.Subscribe(u"vessa", u"S-1-5-18", subscribed, u"S-1-5-18", dead);
    const nlohmann::json value = ++sequence;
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

void BM_BareUnixSocketSend(benchmark::State& state) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_barePath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("bare receiver not reachable");
    return;
  }
  std::vector<char> message(sizeof(uint32_t) + g_recordSize, 'r');
  const uint32_t size = static_cast<uint32_t>(g_recordSize);
  std::memcpy(message.data(), &size, sizeof size);
  std::vector<double> samples;
  char ack = 0;
  for (auto _ : state) {
    const int64_t start = NowNs();
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(message.size()) ||
        ::recv(fd, &ack, 1, MSG_WAITALL) != 1) {
      state.SkipWithError("bare send failed");
      break;
    }
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  ::close(fd);
  g_bare = Percentiles(samples);
  state.counters["p50_us"] = g_bare.p50;
  state.counters["p99_us"] = g_bare.p99;
}
BENCHMARK(BM_BareUnixSocketSend)->UseManualTime()->Iterations(20000);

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
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t bare = ::fork();
  if (bare == 0) {
    ::close(ready[0]);
    RunBareReceiver(ready[1]);
  }
  children.push_back(bare);
  ::close(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) return 1;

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

  std::printf("\n%-34s %10s %10s %10s %10s\n", "latency (us)", "p50", "p99", "p50 ratio",
              "p99 ratio");
  std::printf("%-34s %10.1f %10.1f %10s %10s\n", "bare unix-socket send (floor)", g_bare.p50,
              g_bare.p99, "1.00x", "1.00x");
  for (const auto& [live, s] : g_notify) {
    char what[64];
    std::snprintf(what, sizeof what, "notify %lld live + 1 dead", static_cast<long long>(live));
    std::printf("%-34s %10.1f %10.1f %9.2fx %9.2fx\n", what, s.p50, s.p99,
                g_bare.p50 > 0 ? s.p50 / g_bare.p50 : 0.0,
                g_bare.p99 > 0 ? s.p99 / g_bare.p99 : 0.0);
  }
  std::printf("record size %zu bytes; target: the 100th live subscriber within 2000 us (p50)\n",
              g_recordSize);

  CloseHandle(g_stop);
  BexloStopServer(registrar);
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::unlink(g_barePath.c_str());
  if (std::getenv("TOLM_ROOT") == root && root.rfind("/tmp/tolm-bench-", 0) == 0) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
