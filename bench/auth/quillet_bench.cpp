// Latency of TolmClientAuth_GetBearerToken (the client library against Quessa, hosted by a real
// Garrow beside the real store, its machine account logged in at the back-end simulator) with 1
// and 64 threads at once, beside the floor measured in the same run: a bare messaging round trip
// of the same sizes (the GetToken request's record, answered with a response record's size) to a
// trivial server in another process. Prints p50/p99 of each and the ratio of the p50s.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/client_auth_message.h"
#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "quillet/client_auth.h"
#include "support/machine_root.h"
#include "support/percentiles.h"
#include "support/store_host.h"
#include "win32/path.h"

namespace {

constexpr int kRequestsPerRun = 6400;
constexpr char16_t kMachine[] = u"S-1-5-18";
constexpr char kEchoChannel[] = "QUILLET_BENCH_ECHO";

using Micros = std::chrono::duration<double, std::micro>;

std::map<std::string, std::map<int64_t, std::pair<double, double>>> g_results;
uint32_t g_requestSize = 0;
uint32_t g_responseSize = 0;

// The floor's server: answers every message with a response of the size its first four bytes
// give.
int EchoCallback(unsigned, const void* data, size_t length, HANDLE message, void*) {
  uint32_t size = 0;
  if (length >= 4) std::memcpy(&size, data, 4);
  std::vector<uint8_t> response(size, 'e');
  BexloMessageSetResponse(message, response.data(), response.size());
  return 0;
}

[[noreturn]] void ServeEcho(int readyFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  HANDLE echo = nullptr;
  if (BexloRunServer(&echo, kEchoChannel, BEXLO_SERVER_HOST, EchoCallback, nullptr, 0) != 0)
    ::_exit(5);
  char ok = 1;
  if (::write(readyFd, &ok, 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

void Report(benchmark::State& state, const std::string& name, std::vector<double>& micros) {
  if (micros.empty()) return;
  bench::Percentiles p = bench::ReportPercentiles(state, micros);
  g_results[name][state.range(0)] = {p.p50, p.p99};
}

// Runs `threads` threads that each make their share of kRequestsPerRun exchanges, started
// together; the latencies of all of them.
template <typename Exchange>
bool RunThreads(int threads, Exchange exchange, std::vector<double>& micros) {
  std::mutex lock;
  std::atomic<bool> failed{false};
  std::atomic<int> waiting{threads};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<double> own;
      own.reserve(kRequestsPerRun / threads + 1);
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      for (int i = 0; i < kRequestsPerRun / threads && !failed; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!exchange()) {
          failed = true;
          break;
        }
        own.push_back(Micros(std::chrono::steady_clock::now() - start).count());
      }
      std::lock_guard<std::mutex> guard(lock);
      micros.insert(micros.end(), own.begin(), own.end());
    });
  }
  for (std::thread& worker : workers) worker.join();
  return !failed;
}

template <typename Exchange>
void Measure(benchmark::State& state, const std::string& name, Exchange exchange) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    bool ok = RunThreads(static_cast<int>(state.range(0)), exchange, micros);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!ok) {
      state.SkipWithError((name + ": an exchange failed").c_str());
      return;
    }
  }
  Report(state, name, micros);
}

void BM_BearerToken(benchmark::State& state) {
  Measure(state, "token", [] {
    char16_t* token = nullptr;
    if (TolmClientAuth_GetBearerToken(kMachine, &token) != 0) return false;
    TolmClientAuth_FreeString(token);
    return true;
  });
}

// A message of the request's size, answered with the response's size: one messaging round trip,
// a message record made and freed per call as the library does.
void BM_MessagingSameSizes(benchmark::State& state) {
  std::vector<uint8_t> message(g_requestSize, 'm');
  std::memcpy(message.data(), &g_responseSize, 4);
  Measure(state, "messaging", [&] {
    HANDLE reply = nullptr;
    if (BexloCreateMessage(&reply) != 0) return false;
    BexloSendOptions options{40, 5000, nullptr, nullptr, nullptr, 0};
    bool ok = BexloSend(kEchoChannel, BEXLO_SCOPE_MACHINE, 1, message.data(), message.size(), reply,
                        &options) == 0 &&
              BexloMessageGetReturnCode(reply) == 0;
    BexloDeleteMessage(reply);
    return ok;
  });
}

BENCHMARK(BM_MessagingSameSizes)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BearerToken)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The store and Quessa in host 0, both at the level an installation logs (the debug line per
// request is not measured); the store copies the simulator's late-bound base document of the
// product at its first start.
bool PrepareMachine() {
  std::filesystem::path data = *win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\ClientAuth");
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  return bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                     {u"Skarn.dll", SKARN_PATH},
                                     {u"Quillet_32.dll", QUILLET_32_PATH},
                                     {u"Keltra_32.dll", KELTRA_32_PATH}},
                                    ZORVEL_PATH) &&
         bench::SetLogLevel(4) &&
         bench::RegisterPlugin(u"ClientAuth", QUESSA_PATH, /*afterStore=*/true,
                               u"C:\\ProgramData\\Norvane\\ClientAuth");
}

// Waits up to `seconds` for `condition`, looking every 10 ms.
template <typename Condition>
bool WaitUntil(Condition condition, int seconds) {
  return bench::WaitFor(condition, seconds * 1000, std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("quillet-bench");
  if (!root.Made()) return 1;
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t echo = ::fork();
  if (echo == 0) ServeEcho(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) return 1;

  int status = 1;
  pid_t host = -1;
  try {
    // The simulator first: its late-bound base points the store and Quessa at it, and it takes
    // any account's first login.
    backend::testing::BackendProcess backend(std::filesystem::path(root.Path()) / "backend",
                                             {"--install", "--open-accounts"});
    if (!PrepareMachine()) {
      std::fprintf(stderr, "quillet_bench: the machine root could not be prepared\n");
    } else if ((host = bench::StartGarrow(GARROW_PATH)) < 0 ||
               !WaitUntil(
                   [] {
                     return BexloIsServerRunning(clientauth::kClientAuthChannel,
                                                 BEXLO_SCOPE_MACHINE);
                   },
                   30)) {
      std::fprintf(stderr, "quillet_bench: the client-authentication service did not start\n");
    } else if (TolmClientAuth_Login(kMachine, u"bench-machine-uuid", u"bench-machine-password",
                                    0) != 0 ||
               !WaitUntil(
                   [] {
                     char16_t* token = nullptr;
                     if (TolmClientAuth_GetBearerToken(kMachine, &token) != 0) return false;
                     std::u16string text = token;
                     TolmClientAuth_FreeString(token);
                     // The sizes of the exchange the floor repeats.
                     clientauth::ClientAuthMessage request, response;
                     request.type = 3;
                     request.sid = "S-1-5-18";
                     response.type = 8;
                     response.token.assign(text.begin(), text.end());
                     g_requestSize = static_cast<uint32_t>(request.Serialize().size());
                     g_responseSize = static_cast<uint32_t>(response.Serialize().size());
                     return true;
                   },
                   30)) {
      std::fprintf(stderr, "quillet_bench: the machine account got no token\n");
    } else {
      bench::RunBenchmarks(argc, argv);
      std::printf(
          "GetBearerToken (%u-byte request, %u-byte response) against the messaging floor:\n",
          g_requestSize, g_responseSize);
      for (const auto& [threads, token] : g_results["token"]) {
        auto floor = g_results["messaging"][threads];
        if (floor.first > 0)
          std::printf(
              "  %3lld threads: p50 %.1f us (floor %.1f us, ratio %.2f), p99 %.1f us "
              "(floor %.1f us, ratio %.2f)\n",
              static_cast<long long>(threads), token.first, floor.first, token.first / floor.first,
              token.second, floor.second, token.second / floor.second);
      }
      status = 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillet_bench: %s\n", error.what());
  }
  if (host > 0) ::kill(host, SIGKILL);
  ::kill(echo, SIGKILL);
  return status;
}
