// Latency of the settings store's get and set requests over "ZENDRA_SERVICE" (the store hosted by
// a real Garrow), with 1, 8 and 32 clients at once, beside the floor measured in the same run: a
// bare Unix-socket request and response of the same sizes, each client on a connection of its
// own to a server that answers from a thread per connection. Every set writes a value no set
// wrote before, so each is a durable change (journaled, answered after its sync). Prints p50/p99
// of each and the ratio of the store's p50 to the floor's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "norv/win32_registry.h"
#include "support/percentiles.h"
#include "support/socket_io.h"
#include "support/store_host.h"
#include "win32/path.h"
#include "zendra/ipc_message.h"

namespace {

using bench::ReadMessage;
using bench::WriteAll;

constexpr int kRequestsPerRun = 4000;
constexpr char kValuePath[] = "windows.bench.value";

std::string g_barePath;
std::map<std::string, std::map<int64_t, double>> g_p50;

using Micros = std::chrono::duration<double, std::micro>;

std::vector<uint8_t> Record(zendra::IpcMessageType type, zendra::IpcValueType valueType = {},
                            std::vector<uint8_t> payload = {}) {
  zendra::IpcMessage request;
  request.messageType = static_cast<uint8_t>(type);
  request.valueType = static_cast<uint8_t>(valueType);
  request.product = u"vessa";
  request.client = u"store-bench";
  request.path = kValuePath;
  request.payload = std::move(payload);
  size_t length = 0;
  const uint8_t* bytes = request.Serialize(&length);
  return {bytes, bytes + length};
}

// One store request; its response size, or -1 on failure.
long StoreRequest(const std::vector<uint8_t>& record, HANDLE reply) {
  BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
  if (BexloSend(zendra::kZendraServiceChannel, BEXLO_SCOPE_MACHINE, 1, record.data(), record.size(),
                reply, &options) != 0 ||
      BexloMessageGetReturnCode(reply) != 0)
    return -1;
  size_t length = 0;
  BexloMessageGetResponse(reply, &length);
  return static_cast<long>(length);
}

// The messaging library's own share: a server in the floor's process that answers every message
// with a response of the size the message's first four bytes give.
constexpr char kEchoChannel[] = "STORE_BENCH_ECHO";
int EchoCallback(unsigned type, const void* data, size_t length, HANDLE message, void*) {
  uint32_t size = 0;
  if (length >= 4) std::memcpy(&size, data, 4);
  std::vector<uint8_t> response(size, 'e');
  BexloMessageSetResponse(message, response.data(), response.size());
  return 0;
}

// The floor's server: answers each request (a u32 response size, a u32 request length, then the
// request's bytes) with that many bytes, on a thread per connection.
[[noreturn]] void ServeBare(int readyFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_barePath.c_str());
  ::unlink(g_barePath.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0)
    ::_exit(3);
  HANDLE echo = nullptr;
  if (BexloRunServer(&echo, kEchoChannel, BEXLO_SERVER_SETTINGS_STORE, EchoCallback, nullptr, 0) !=
      0)
    ::_exit(5);
  char ok = 1;
  if (::write(readyFd, &ok, 1) != 1) ::_exit(4);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each request is read with as few reads as its arrival allows and answered in one send.
    std::thread([fd] {
      std::vector<char> request, response;
      size_t size = 0;
      while (ReadMessage(fd, request, 4, &size)) {
        uint32_t length = 0;  // of the response
        std::memcpy(&length, request.data(), sizeof length);
        if (response.size() < sizeof length + length) response.resize(sizeof length + length, 'e');
        std::memcpy(response.data(), &length, sizeof length);
        if (!WriteAll(fd, response.data(), sizeof length + length)) break;
      }
      ::close(fd);
    }).detach();
  }
}

void Report(benchmark::State& state, const std::string& name, std::vector<double>& micros) {
  if (micros.empty()) return;
  g_p50[name][state.range(0)] = bench::ReportPercentiles(state, micros).p50;
}

// Runs `clients` threads that each make their share of kRequestsPerRun exchanges with `exchange`
// (false on failure); the latencies of all of them.
template <typename Prepare, typename Exchange>
bool RunClients(int clients, Prepare prepare, Exchange exchange, std::vector<double>& micros) {
  std::mutex lock;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto context = prepare();
      std::vector<double> own;
      own.reserve(kRequestsPerRun / clients + 1);
      for (int i = 0; i < kRequestsPerRun / clients && !failed; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!exchange(context)) {
          failed = true;
          break;
        }
        own.push_back(Micros(std::chrono::steady_clock::now() - start).count());
      }
      std::lock_guard<std::mutex> guard(lock);
      micros.insert(micros.end(), own.begin(), own.end());
    });
  }
  for (std::thread& thread : threads) thread.join();
  return !failed;
}

struct Reply {
  HANDLE message = nullptr;
  Reply() { BexloCreateMessage(&message); }
  ~Reply() { BexloDeleteMessage(message); }
};

// `next` gives each exchange's record (called from the clients' threads at once).
template <typename Next>
void StoreBenchmark(benchmark::State& state, const std::string& name, Next next) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    bool ok = RunClients(
        static_cast<int>(state.range(0)), [] { return std::make_shared<Reply>(); },
        [&](const std::shared_ptr<Reply>& reply) {
          return StoreRequest(next(), reply->message) >= 0;
        },
        micros);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!ok) {
      state.SkipWithError("a store request failed");
      return;
    }
  }
  Report(state, name, micros);
}

void BM_StoreGet(benchmark::State& state) {
  const std::vector<uint8_t> record = Record(zendra::IpcMessageType::GetValue);
  StoreBenchmark(state, "get", [&] { return record; });
}

// A text of 22 characters that no set before has written: every set changes the value, so that
// each one is journaled and answered after its sync, as a client's change is.
std::vector<uint8_t> NewValue() {
  static std::atomic<uint64_t> counter{0};
  char text[23];
  std::snprintf(text, sizeof text, "v%021llu", static_cast<unsigned long long>(++counter));
  return std::vector<uint8_t>(text, text + 22);
}

void BM_StoreSet(benchmark::State& state) {
  StoreBenchmark(state, "set", [] {
    return Record(zendra::IpcMessageType::SetValue, zendra::IpcValueType::String, NewValue());
  });
}

// The floor for a request of `requestSize` bytes answered with `responseSize` bytes.
void BareBenchmark(benchmark::State& state, const std::string& name, uint32_t requestSize,
                   uint32_t responseSize) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    bool ok = RunClients(
        static_cast<int>(state.range(0)),
        [] {
          auto fd = std::make_shared<int>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_barePath.c_str());
          if (::connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) *fd = -1;
          return fd;
        },
        [&](const std::shared_ptr<int>& fd) {
          // The response size and the request's length, then its bytes, in one send; the answer
          // (its length, then its bytes) read with as few reads as its arrival allows.
          thread_local std::vector<char> request, response;
          request.assign(8 + requestSize, 'r');
          if (response.size() < 4 + responseSize) response.resize(4 + responseSize);
          uint32_t header[2] = {responseSize, requestSize};
          std::memcpy(request.data(), header, sizeof header);
          size_t got = 0;
          return *fd >= 0 && WriteAll(*fd, request.data(), request.size()) &&
                 ReadMessage(*fd, response, 0, &got) && got == 4 + responseSize;
        },
        micros);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!ok) {
      state.SkipWithError("bare exchange failed");
      return;
    }
  }
  Report(state, name, micros);
}

uint32_t g_getRequest = 0, g_getResponse = 0, g_setRequest = 0, g_setResponse = 0;

// A message of the get request's size to the echo server, answered with the get answer's size.
void BM_MessagingGetSized(benchmark::State& state) {
  std::vector<double> micros;
  std::vector<uint8_t> message(g_getRequest, 'm');
  std::memcpy(message.data(), &g_getResponse, 4);
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    bool ok = RunClients(
        static_cast<int>(state.range(0)), [] { return std::make_shared<Reply>(); },
        [&](const std::shared_ptr<Reply>& reply) {
          BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
          return BexloSend(kEchoChannel, BEXLO_SCOPE_MACHINE, 1, message.data(), message.size(),
                           reply->message, &options) == 0;
        },
        micros);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!ok) {
      state.SkipWithError("messaging exchange failed");
      return;
    }
  }
  Report(state, "messaging-get", micros);
}

void BM_BareGetSized(benchmark::State& state) {
  BareBenchmark(state, "bare-get", g_getRequest, g_getResponse);
}
void BM_BareSetSized(benchmark::State& state) {
  BareBenchmark(state, "bare-set", g_setRequest, g_setResponse);
}

BENCHMARK(BM_BareGetSized)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagingGetSized)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreGet)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSetSized)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSet)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrepareMachine(const std::string& root) {
  bench::MapLibrary(u"Bexlo.dll", BEXLO_PATH);
  bench::MapLibrary(u"Skarn.dll", SKARN_PATH);
  bench::MapLibrary(u"Quillet_32.dll", QUILLET_32_PATH);
  std::filesystem::path data = std::filesystem::path(root) / "drive_c/ProgramData/Norvane/Zendra";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  // Info level, as an installation logs: the store's debug line per request is not measured.
  std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
  registry.CreateKey(logging);
  registry.WriteDword(logging, std::u16string(u"LogLevel"), 4);
  std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\100\\Plugins\\Zendra";
  registry.CreateKey(key);
  registry.WriteString(key, std::u16string(u"Name"), std::u16string(u"Zendra"));
  registry.WriteString(key, std::u16string(u"DllName"), win32::ToWindowsPath(ZORVEL_PATH));
  registry.WriteDword(key, std::u16string(u"HosterID"), 0);
  registry.WriteString(key, std::u16string(u"DataPath"),
                       std::u16string(u"C:\\ProgramData\\Norvane\\Zendra"));
}

bool WaitForStore() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (BexloIsServerRunning(zendra::kZendraServiceChannel, BEXLO_SCOPE_MACHINE) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/store-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::setenv("TOLM_ROOT", root, 1);
  g_barePath = std::string(root) + "/bare.sock";
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t bare = ::fork();
  if (bare == 0) ServeBare(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) return 1;

  PrepareMachine(root);
  pid_t host = bench::StartGarrow(GARROW_PATH);
  if (!WaitForStore()) {
    std::fprintf(stderr, "store_bench: the settings store did not start\n");
    ::kill(host, SIGKILL);
    return 1;
  }
  // The sizes of the exchanges the floor repeats, and a value for the gets to find.
  Reply reply;
  std::vector<uint8_t> set =
      Record(zendra::IpcMessageType::SetValue, zendra::IpcValueType::String, NewValue());
  std::vector<uint8_t> get = Record(zendra::IpcMessageType::GetValue);
  long setResponse = StoreRequest(set, reply.message);
  long getResponse = StoreRequest(get, reply.message);
  if (setResponse < 0 || getResponse < 0) {
    std::fprintf(stderr, "store_bench: the store did not answer\n");
    ::kill(host, SIGKILL);
    return 1;
  }
  g_setRequest = static_cast<uint32_t>(set.size());
  g_setResponse = static_cast<uint32_t>(setResponse);
  g_getRequest = static_cast<uint32_t>(get.size());
  g_getResponse = static_cast<uint32_t>(getResponse);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* op : {"get", "set"}) {
    for (const auto& [clients, p50] : g_p50[op]) {
      double floor = g_p50[std::string("bare-") + op][clients];
      if (floor > 0)
        std::printf("%s with %lld client(s): p50 %.1f us, bare p50 %.1f us, ratio %.2f%s\n", op,
                    static_cast<long long>(clients), p50, floor, p50 / floor,
                    std::string(op) == "get" ? " (target: at most 2)" : "");
    }
  }
  for (const auto& [clients, p50] : g_p50["messaging-get"])
    std::printf("messaging library alone, get-sized, %lld client(s): p50 %.1f us, %.2f x bare\n",
                static_cast<long long>(clients), p50, p50 / g_p50["bare-get"][clients]);
  ::kill(host, SIGTERM);
  int status = 0;
  ::waitpid(host, &status, 0);
  ::kill(bare, SIGKILL);
  ::waitpid(bare, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
