// Round trips through the messaging library (connect, request, callback, answer) next to a bare
// Unix-socket request and response of the same payload between the same two processes, measured
// in the same run. Reports p50 and p99 latency in microseconds, messages per second, and the ratio
// of the library's p50 to the bare one.
//
// Run: build/bench/bexlo_bench (uses a fresh machine root in /tmp unless TOLM_ROOT is set).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"

namespace {
namespace fs = std::filesystem;
constexpr const char* kChannel = "BEXLO_BENCH_ECHO";

std::string g_barePath;
std::map<int64_t, double> g_bareP50;
std::map<int64_t, double> g_bexloP50;

bool ReadAll(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, size_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int EchoCallback(unsigned, const void* data, size_t length, HANDLE message, void*) {
  BexloMessageSetResponse(message, data, length);
  return 0;
}

// The other process: a messaging server and a bare socket server that answers each
// length-prefixed request with the same bytes on a persistent connection.
[[noreturn]] void ServeUntilParentEnds(int readyFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  HANDLE server = nullptr;
  if (BexloRunServer(&server, kChannel, 64, EchoCallback, nullptr, 0) != 0) ::_exit(2);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_barePath.c_str());
  ::unlink(g_barePath.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0)
    ::_exit(3);
  char ok = 1;
  if (::write(readyFd, &ok, 1) != 1) ::_exit(4);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      std::vector<char> buffer;
      for (;;) {
        uint32_t size = 0;
        if (!ReadAll(fd, &size, sizeof size)) break;
        buffer.resize(size);
        if (!ReadAll(fd, buffer.data(), size) || !WriteAll(fd, &size, sizeof size) ||
            !WriteAll(fd, buffer.data(), size))
          break;
      }
      ::close(fd);
    }).detach();
  }
}

void Report(benchmark::State& state, std::vector<double>& micros, std::map<int64_t, double>* p50s) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  double p50 = micros[micros.size() / 2];
  double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
  (*p50s)[state.range(0)] = p50;
}

using Micros = std::chrono::duration<double, std::micro>;

void BM_BareUnixSocketRoundTrip(benchmark::State& state) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_barePath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("bare server unreachable");
    return;
  }
  auto size = static_cast<uint32_t>(state.range(0));
  std::vector<char> request(size, 'r'), response(size);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    uint32_t back = 0;
    if (!WriteAll(fd, &size, sizeof size) || !WriteAll(fd, request.data(), size) ||
        !ReadAll(fd, &back, sizeof back) || !ReadAll(fd, response.data(), back)) {
      state.SkipWithError("bare exchange failed");
      break;
    }
    micros.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  Report(state, micros, &g_bareP50);
}

void BM_BexloRoundTrip(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  std::vector<char> request(size, 'r');
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int r = BexloSend(kChannel, 0, 1, request.data(), size, reply, nullptr);
    size_t got = 0;
    BexloMessageGetResponse(reply, &got);
    if (r != 0 || got != size) {
      state.SkipWithError("send failed");
      break;
    }
    micros.push_back(Micros(std::chrono::steady_clock::now() - start).count());
  }
  BexloDeleteMessage(reply);
  Report(state, micros, &g_bexloP50);
  auto bare = g_bareP50.find(state.range(0));
  if (bare != g_bareP50.end() && bare->second > 0)
    state.counters["ratio_to_bare_p50"] = g_bexloP50[state.range(0)] / bare->second;
}

void BM_BexloPost(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  std::vector<char> request(size, 'p');
  BexloSendOptions options{sizeof(BexloSendOptions), 0, nullptr, nullptr, nullptr, 1};
  for (auto _ : state) {
    if (BexloSend(kChannel, 0, 1, request.data(), size, nullptr, &options) != 0) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareUnixSocketRoundTrip)->Arg(100)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_BexloRoundTrip)->Arg(100)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_BexloPost)->Arg(100)->Arg(64 * 1024)->UseRealTime();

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
  g_barePath = (fs::temp_directory_path() / ("bexlo-bare-" + std::to_string(::getpid()))).string();
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ServeUntilParentEnds(ready[1]);
  }
  ::close(ready[1]);
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1) {
    std::fprintf(stderr, "server process did not start\n");
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nround trip p50 (us): payload  bare  bexlo  ratio\n");
  for (const auto& [size, bare] : g_bareP50) {
    auto it = g_bexloP50.find(size);
    if (it == g_bexloP50.end()) continue;
    std::printf("%27lld  %5.1f  %5.1f  %4.2fx\n", static_cast<long long>(size), bare, it->second,
                it->second / bare);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(g_barePath.c_str());
  if (std::getenv("TOLM_ROOT") == root && root.rfind("/tmp/tolm-bench-", 0) == 0) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return 0;
}
