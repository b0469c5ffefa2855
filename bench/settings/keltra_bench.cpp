// The settings client library's request latency against the real store (Zorvel in a Garrow on a
// fresh machine root), beside its floors measured in the same run: the same request sent as a raw
// record through the messaging library (the store's own latency), and a bare Unix-socket round
// trip of the same request and response sizes to an echo process. Prints each mean and the
// ratios library / raw record and library / bare socket.
//
// Run: build/bench/keltra_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "support/socket_io.h"
#include "support/store_host.h"
#include "zendra/ipc_message.h"

namespace {

using bench::ReadAll;
using bench::WriteAll;

using zendra::IpcMessage;
using zendra::IpcMessageType;
using zendra::IpcValueType;

// The raw records and the library handle opened in main name the same product and hive, so both
// measured ways work on the same settings.
constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kHive[] = u"S-1-5-18";
constexpr char16_t kClient[] = u"keltra-bench";
// The library benchmarks spell these two paths again as wide literals. Change both spellings
// together, or the ratios will compare requests for different settings.
constexpr char kBoolPath[] = "bench.flag";
constexpr char kIntPath[] = "bench.counter";

// Record fills this under keys made of a prefix and a request name, such as "raw_getbool", and
// PrintRatios builds the same keys to read it.
std::map<std::string, double> g_mean;  // microseconds per request, by benchmark name
TolmZendraHandle g_handle = nullptr;
std::string g_echoPath;

// The bytes are copied out while the by-value record still exists, so the result does not depend
// on the lifetime of the buffer behind the returned pointer.
std::vector<uint8_t> Serialized(IpcMessage record) {
  size_t length = 0;
  const uint8_t* bytes = record.Serialize(&length);
  return {bytes, bytes + length};
}

IpcMessage Request(IpcMessageType type, const std::string& path) {
  IpcMessage record;
  record.messageType = static_cast<uint8_t>(type);
  record.product = kProduct;
  record.hive = kHive;
  record.client = kClient;
  record.path = path;
  return record;
}

std::vector<uint8_t> GetBoolRequest() {
  return Serialized(Request(IpcMessageType::GetValue, kBoolPath));
}
std::vector<uint8_t> SetIntRequest(int64_t value) {
  IpcMessage record = Request(IpcMessageType::SetValue, kIntPath);
  record.valueType = static_cast<uint8_t>(IpcValueType::Int64);
  record.SetPayload(zendra::EncodeInt64(value));
  return Serialized(record);
}
// A response carries the header and, for a bool, one payload byte.
constexpr size_t kBoolResponseSize = zendra::kIpcHeaderSize + 1;
constexpr size_t kSetResponseSize = zendra::kIpcHeaderSize;

// The echo process of the floor: for each request of the announced size, a response of the
// announced size (both sizes come first, as two u32).
void RunEcho(int listener) {
  // Connections are served one after another. When a client closes its end, the inner loop stops
  // and the next accept waits for the following run of a bare benchmark.
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    // The child is a forked copy of the benchmark, so it leaves with _exit: returning would carry
    // it into main's cleanup, which stops the store and deletes the machine root.
    if (fd < 0) _exit(0);
    // The sizes travel in the machine's own byte order, which is enough because both ends run on
    // one host.
    uint32_t sizes[2];
    if (!ReadAll(fd, sizes, sizeof sizes)) _exit(0);
    std::vector<char> request(sizes[0]), response(sizes[1], 'r');
    while (ReadAll(fd, request.data(), request.size()) &&
           WriteAll(fd, response.data(), response.size())) {
    }
    ::close(fd);
  }
}

// The socket is bound and listening before the fork, so the parent can connect as soon as this
// returns, without waiting for the child. Returns the child's pid, or -1 when the bind, the listen
// or the fork fails.
pid_t StartEcho(const std::string& path) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long for sun_path. The one main builds,
  // "/tmp/keltra-bench-XXXXXX/echo.sock", has 34 characters and fits.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0)
    return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Never returns, so the child does not reach the parent's lines below.
    RunEcho(listener);
  }
  ::close(listener);
  return pid;
}

// Divides the time of the whole loop by its iterations: 50,000 turns in 1 s give 20 us. The
// benchmark library may call a function several times while it looks for an iteration count, and
// the last call's mean replaces the earlier ones.
void Record(benchmark::State& state, const std::string& name,
            std::chrono::steady_clock::duration elapsed) {
  double micros = std::chrono::duration<double, std::micro>(elapsed).count() /
                  static_cast<double>(state.iterations());
  g_mean[name] = micros;
  state.counters["us_per_request"] = micros;
}

void BareSocket(benchmark::State& state, const std::string& name, size_t requestSize,
                size_t responseSize) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", g_echoPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no echo process");
    return;
  }
  // Announced once per connection and before the clock starts, so the timed turns carry only
  // request and response bytes.
  uint32_t sizes[2] = {static_cast<uint32_t>(requestSize), static_cast<uint32_t>(responseSize)};
  WriteAll(fd, sizes, sizeof sizes);
  std::vector<char> request(requestSize, 'q'), response(responseSize);
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!WriteAll(fd, request.data(), request.size()) ||
        !ReadAll(fd, response.data(), response.size())) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  Record(state, name, std::chrono::steady_clock::now() - begin);
  ::close(fd);
}

// The raw record through the messaging library, as the library itself sends it (`next` gives
// the request of each turn, so that writes change the value as the library's turns do).
void RawRecord(benchmark::State& state, const std::string& name,
               const std::function<std::vector<uint8_t>()>& next) {
  // One reply message serves every turn, and it is created before the clock starts, so its
  // creation is not part of the mean.
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  BexloSendOptions32 options{24, 0, 0, 0, 0, 0};
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The request is built inside the timed loop, so making and serializing the record counts
    // towards the raw mean.
    std::vector<uint8_t> bytes = next();
    int sent =
        BexloSend(zendra::kZendraServiceChannel, 0, 1, bytes.data(), bytes.size(), reply, &options);
    size_t length = 0;
    const void* response = BexloMessageGetResponse(reply, &length);
    IpcMessage record;
    // The order matters: the response is decoded only after a successful send, and the result
    // field is read only after a successful decode.
    if (sent != 0 || !record.Deserialize(response, length) || record.result != 0) {
      state.SkipWithError("the store did not answer");
      break;
    }
  }
  Record(state, name, std::chrono::steady_clock::now() - begin);
  BexloDeleteMessage(reply);
}

void BM_BareSocket_GetBoolSize(benchmark::State& state) {
  BareSocket(state, "bare_getbool", GetBoolRequest().size(), kBoolResponseSize);
}
void BM_RawRecord_GetBool(benchmark::State& state) {
  RawRecord(state, "raw_getbool", [] { return GetBoolRequest(); });
}
void BM_Keltra_GetBool(benchmark::State& state) {
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Starts as a failure, so a call that leaves it unwritten is not taken for a good read.
    int error = -1;
    benchmark::DoNotOptimize(TolmZendra_GetBool(g_handle, u"bench.flag", false, &error));
    if (error != 0) {
      state.SkipWithError("GetBool failed");
      break;
    }
  }
  Record(state, "keltra_getbool", std::chrono::steady_clock::now() - begin);
}

void BM_BareSocket_SetInt64Size(benchmark::State& state) {
  BareSocket(state, "bare_setint64", SetIntRequest(0).size(), kSetResponseSize);
}
void BM_RawRecord_SetInt64(benchmark::State& state) {
  // Raw writes count up from 1000000001 and the library's from 1, so the two ranges stay apart
  // and, within a run, each write changes the stored value.
  int64_t value = 1000000000;
  RawRecord(state, "raw_setint64", [&] { return SetIntRequest(++value); });
}
void BM_Keltra_SetInt64(benchmark::State& state) {
  int64_t value = 0;
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (TolmZendra_SetInt64(g_handle, u"bench.counter", ++value) != 0) {
      state.SkipWithError("SetInt64 failed");
      break;
    }
  }
  Record(state, "keltra_setint64", std::chrono::steady_clock::now() - begin);
}

BENCHMARK(BM_BareSocket_GetBoolSize)->MinTime(1.0);
BENCHMARK(BM_RawRecord_GetBool)->MinTime(1.0);
BENCHMARK(BM_Keltra_GetBool)->MinTime(1.0);
BENCHMARK(BM_BareSocket_SetInt64Size)->MinTime(1.0);
BENCHMARK(BM_RawRecord_SetInt64)->MinTime(1.0);
BENCHMARK(BM_Keltra_SetInt64)->MinTime(1.0);

// The machine: the libraries in the delay-load map and the store registered in the host.
bool PrepareMachine() {
  return bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                     {u"Skarn.dll", SKARN_PATH},
                                     {u"Quillet_32.dll", QUILLET_32_PATH}},
                                    ZORVEL_PATH);
}

void PrintRatios() {
  for (const char* request : {"getbool", "setint64"}) {
    std::string suffix = request;
    double keltra = g_mean["keltra_" + suffix], raw = g_mean["raw_" + suffix],
           bare = g_mean["bare_" + suffix];
    // A benchmark that did not run, for example because of a filter on the command line, has a
    // mean of 0 here. Its request gets no line, which also avoids a division by zero.
    if (keltra <= 0 || raw <= 0 || bare <= 0) continue;
    // With means of 60, 50 and 20 us this prints library/raw 1.200 and library/bare 3.00.
    std::printf(
        "%-9s library %.1f us, raw record %.1f us, bare socket %.1f us: "
        "library/raw %.3f, library/bare %.2f\n",
        request, keltra, raw, bare, keltra / raw, keltra / bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A writable array, because mkdtemp replaces the X characters in place; root points into it.
  char pattern[] = "/tmp/keltra-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::setenv("TOLM_ROOT", root, 1);
  int status = 1;
  pid_t store = -1, echo = -1;
  // Each step runs only if the one before it succeeded, and a failure at any of them still reaches
  // the cleanup below with status 1.
  if (!PrepareMachine()) {
    std::fprintf(stderr, "keltra_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "keltra_bench: the store did not start\n");
  } else if ((echo = StartEcho(g_echoPath = std::string(root) + "/echo.sock")) < 0) {
    std::fprintf(stderr, "keltra_bench: the echo process did not start\n");
  } else {
    int error = -1;
    g_handle = TolmZendra_OpenHandle(kProduct, kHive, kClient, &error);
    // Stores the flag before the benchmarks, so that the reads find a value instead of falling
    // back to the default.
    if (g_handle == nullptr || TolmZendra_SetBool(g_handle, u"bench.flag", true) != 0) {
      std::fprintf(stderr, "keltra_bench: no handle on the store: %d\n", error);
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      PrintRatios();
      status = 0;
    }
    TolmZendra_CloseHandle(g_handle);
  }
  // A pid still at -1 was never started and must be skipped, since kill with -1 signals every
  // process the user may signal. Waiting for each child ensures it has ended before its folder is
  // removed.
  for (pid_t pid : {store, echo}) {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // With an error code remove_all reports a failure without throwing, so a leftover folder does
  // not change the exit status.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
