// The metrics plug-in Dulvane in a real Garrow beside the store, posting to the back-end
// simulator, fed by client processes through the data-pipeline library Ostrel_32; each figure
// beside its floor measured in the same run.
//
// Rate: 1, 8 and 32 client processes send bursts of 100 telemetry messages together (the plug-in's
// queue holds 100, so a burst reaches the first drop at the earliest with its last message and no
// message is dropped); the intake rate is the burst over the time until every client's sends have
// returned, the delivery rate the burst over the time until the simulator has taken all of them.
// Floor: the same processes send the same bodies, framed, over a bare Unix socket to a server that
// answers each with four bytes.
//
// Latency: one client process sends one message; the time until the simulator has logged it
// (found by polling its request log on a kept connection), p50 and p99. Floor: a bare POST of the
// same body to the same endpoint on a session of its own, until its answer.
//
// Run: build/bench/dulvane_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "fake_client_auth.h"
#include "ingest_log.h"
#include "keltra/zendra_api.h"
#include "norv/cert_verifier.h"
#include "norv/http_request.h"
#include "norv/win32_registry.h"
#include "ostrel/dp_api.h"
#include "support/percentiles.h"
#include "support/socket_io.h"
#include "support/store_host.h"
#include "win32/path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-token";
constexpr char kTopic[] = "bench-topic";
constexpr char kIngestPath[] = "/pelmo/v1/tenant/0/topic/bench-topic/contentformat/1";
constexpr int kMaxProcesses = 32;
constexpr int kBurst = 100;
constexpr int kBursts = 20;
constexpr int kLatencyRuns = 200;
// 256 bytes of details, the size of a small telemetry document.
const std::string kDetails = "[\"" + std::string(252, 'x') + "\"]";

// ---- Client processes, forked before this process runs any thread --------------------------

// Whole writes on a pipe (the socket helpers send, which pipes refuse).
bool WritePipe(int fd, const void* buffer, size_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

enum Op : int32_t { kExit = 0, kTelemetry = 1, kBare = 2 };
struct Command {
  int32_t op;
  int32_t count;
};
struct Done {
  int32_t worker;
  int32_t failures;
};

struct Worker {
  pid_t pid = -1;
  int commands = -1;  // write end
};
std::vector<Worker> g_workers;
int g_done[2];
std::string g_barePath;

[[noreturn]] void WorkerProcess(int index, int commands) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::u16string name(kTopic, kTopic + sizeof kTopic - 1);
  const std::u16string details(kDetails.begin(), kDetails.end());
  int bare = -1;
  Command command{};
  while (bench::ReadAll(commands, &command, sizeof command) && command.op != kExit) {
    Done done{index, 0};
    for (int i = 0; i < command.count; ++i) {
      if (command.op == kTelemetry) {
        if (int result = TolmDpApi_Telemetry(name.c_str(), u"1", details.c_str()); result != 0) {
          if (done.failures++ == 0)
            std::fprintf(stderr, "dulvane_bench: a client's send gave %d\n", result);
        }
        continue;
      }
      if (bare < 0) {
        bare = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", g_barePath.c_str());
        if (::connect(bare, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
      }
      // The same body as the telemetry message, as the channel's frame carries it.
      uint32_t length = static_cast<uint32_t>(kDetails.size() * 2 + 64);
      std::string frame(sizeof length + length, 'b');
      std::memcpy(frame.data(), &length, sizeof length);
      uint32_t answer = 0;
      if (!bench::WriteAll(bare, frame.data(), frame.size()) ||
          !bench::ReadAll(bare, &answer, sizeof answer))
        ++done.failures;
    }
    if (!WritePipe(g_done[1], &done, sizeof done)) ::_exit(3);
  }
  ::_exit(0);
}

// The floor's server: a thread per connection reads one frame and answers four bytes.
[[noreturn]] void BareServerProcess(int readyFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", g_barePath.c_str());
  ::unlink(g_barePath.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0)
    ::_exit(5);
  char ready = 1;
  if (::write(readyFd, &ready, 1) != 1) ::_exit(6);
  for (;;) {
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::thread([connection] {
      std::vector<char> buffer;
      uint32_t length = 0;
      while (bench::ReadAll(connection, &length, sizeof length)) {
        buffer.resize(length);
        if (!bench::ReadAll(connection, buffer.data(), length)) break;
        uint32_t answer = 0;
        if (!bench::WriteAll(connection, &answer, sizeof answer)) break;
      }
      ::close(connection);
    }).detach();
  }
}

// Gives `processes` workers their shares of `total` and waits for all of them; the failures, or
// -1 when a worker did not answer.
int RunWorkers(int processes, int total, Op op) {
  for (int w = 0; w < processes; ++w) {
    Command command{op, total / processes + (w < total % processes ? 1 : 0)};
    if (!WritePipe(g_workers[w].commands, &command, sizeof command)) return -1;
  }
  int failures = 0;
  for (int w = 0; w < processes; ++w) {
    Done done{};
    if (!bench::ReadAll(g_done[0], &done, sizeof done)) return -1;
    failures += done.failures;
  }
  return failures;
}

// ---- The simulator's side ----------------------------------------------------------------

std::unique_ptr<backend::testing::BackendProcess> g_backend;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bench::IngestLog* g_counter = nullptr;

// The floor of the latency: the same POST as the plug-in's, on a session of its own.
struct BarePost {
  HINTERNET session = NorvHttpRequest::OpenSession(u"dulvane-bench");
  VoraCertVerifier verifier;
  ~BarePost() { NorvHttpRequest::CloseSession(session); }
  bool Post() {
    NorvHttpRequest request(session);
    request.SetServer(u"127.0.0.1", static_cast<uint32_t>(g_backend->Port()), true);
    request.SetPath(Wide("/pelmo/v1/tenant/0/topic/bench-floor/contentformat/1"));
    request.SetMethod(NorvHttpRequest::Post);
    request.AddTransactionIdHeader();
    verifier.Install(request);
    request.AddHeader(u"Authorization", Wide(std::string("Bearer ") + kToken));
    request.SetBody(kDetails);
    request.AddHeader(u"Content-Length", Wide(std::to_string(kDetails.size())));
    request.AddHeader(u"Content-type", u"application/json");
    return request.Execute(nullptr) == NorvHttpRequest::Ok && request.GetHttpStatus() == 200;
  }
};

// ---- Benchmarks ----------------------------------------------------------------------------

struct Rates {
  double intake = 0, delivery = 0, bare = 0;  // messages per second
};
std::map<int, Rates> g_rates;
bench::Percentiles g_latency, g_latencyFloor;

void BM_RateFromClientProcesses(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  double intake = 0, delivery = 0, bare = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBursts; ++b) {
      long target = g_counter->count() + kBurst;
      auto start = Clock::now();
      if (RunWorkers(processes, kBurst, kTelemetry) != 0) {
        state.SkipWithError("a client's send failed");
        return;
      }
      auto taken = Clock::now();
      auto delivered = g_counter->WaitFor(target);
      if (delivered == Clock::time_point{}) {
        state.SkipWithError("the burst did not all reach the simulator");
        return;
      }
      intake += std::chrono::duration<double>(taken - start).count();
      delivery += std::chrono::duration<double>(delivered - start).count();

      start = Clock::now();
      if (RunWorkers(processes, kBurst, kBare) != 0) {
        state.SkipWithError("a bare send failed");
        return;
      }
      bare += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  const double messages = static_cast<double>(kBurst) * kBursts * state.iterations();
  Rates& rates = g_rates[processes];
  rates = {messages / intake, messages / delivery, messages / bare};
  state.counters["intake_per_s"] = rates.intake;
  state.counters["delivered_per_s"] = rates.delivery;
  state.counters["bare_per_s"] = rates.bare;
}

void BM_ClientToSimulatorLatency(benchmark::State& state) {
  std::vector<double> micros, floor;
  BarePost bare;
  for (auto _ : state) {
    for (int i = 0; i < kLatencyRuns; ++i) {
      long target = g_counter->count() + 1;
      auto start = Clock::now();
      Command command{kTelemetry, 1};
      Done done{};
      if (!WritePipe(g_workers[0].commands, &command, sizeof command) ||
          !bench::ReadAll(g_done[0], &done, sizeof done) || done.failures != 0) {
        state.SkipWithError("the client's send failed");
        return;
      }
      auto seen = g_counter->WaitFor(target);
      if (seen == Clock::time_point{}) {
        state.SkipWithError("the message did not reach the simulator");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(seen - start).count());
      start = Clock::now();
      if (!bare.Post()) {
        state.SkipWithError("the bare POST failed");
        return;
      }
      floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  g_latencyFloor = bench::ComputePercentiles(floor);
  g_latency = bench::ReportPercentiles(state, micros);
  state.counters["floor_p50_us"] = g_latencyFloor.p50;
  state.counters["floor_p99_us"] = g_latencyFloor.p99;
}

BENCHMARK(BM_ClientToSimulatorLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RateFromClientProcesses)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The machine -------------------------------------------------------------------------

bool PrepareMachine() {
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Keltra_32.dll", KELTRA_32_PATH},
                                   {u"Ostrel_32.dll", OSTREL_32_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH},
                                   {u"Skarn.dll", SKARN_PATH}},
                                  ZORVEL_PATH))
    return false;
  return bench::SetLogLevel(4);  // info, as an installation logs
}

// The plug-in beside the store; it reads its switches at its start.
bool RegisterDulvane() { return bench::RegisterPlugin(u"Dulvane", DULVANE_PATH, true); }

// The data-pipeline settings, written through the store before the plug-in reads them.
bool WriteSettings() {
  int error = 0;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"dulvane-bench", &error);
  if (handle == nullptr) return false;
  std::u16string server = Wide("127.0.0.1:" + std::to_string(g_backend->Port()));
  bool ok = TolmZendra_SetBool(handle, u"windows.datapipeline.enabled", true) == 0 &&
            TolmZendra_SetBool(handle, u"windows.datapipeline.telemetry.enabled", true) == 0 &&
            TolmZendra_SetString(handle, u"windows.pelmo.server", server.c_str()) == 0;
  TolmZendra_CloseHandle(handle);
  return ok;
}

// Stops the host through its control channel and waits for it.
bool StopHost(pid_t pid) {
  HANDLE message = nullptr;
  if (BexloCreateMessage(&message) != 0) return false;
  BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
  int sent = BexloSend("TOLMHoster_100_0_0", 0, 5, nullptr, 0, message, &options);
  BexloDeleteMessage(message);
  int status = 0;
  return sent == 0 && ::waitpid(pid, &status, 0) == pid;
}

bool WaitForChannel(const char* channel) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (BexloIsServerRunning(channel, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/dulvane-bench-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (folder == nullptr) return 1;
  fs::path root = fs::path(folder) / "root";
  fs::create_directories(root);
  ::setenv("TOLM_ROOT", root.c_str(), 1);
  g_barePath = std::string(folder) + "/bare.sock";
  if (::pipe2(g_done, O_CLOEXEC) != 0) return 1;
  // Every child is forked before this process runs a thread.
  for (int w = 0; w < kMaxProcesses; ++w) {
    int commands[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) WorkerProcess(w, commands[0]);
    ::close(commands[0]);
    g_workers.push_back({pid, commands[1]});
  }
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t bareServer = ::fork();
  if (bareServer == 0) BareServerProcess(ready[1]);
  char readyByte = 0;
  if (::read(ready[0], &readyByte, 1) != 1) return 1;

  int status = 1;
  pid_t host = -1;
  try {
    g_backend = std::make_unique<backend::testing::BackendProcess>(
        fs::path(folder) / "backend", std::vector<std::string>{"--install", "--token", kToken});
    metrics_test::FakeClientAuth auth;
    auth.SetToken("S-1-5-18", 0, kToken);
    bench::IngestLog counter(*g_backend, kIngestPath);
    g_counter = &counter;
    pid_t store = -1;
    if (!PrepareMachine()) {
      std::fprintf(stderr, "dulvane_bench: the machine root could not be prepared\n");
    } else if ((store = bench::StartStore(GARROW_PATH)) < 0 || !WriteSettings() ||
               !StopHost(store) || !RegisterDulvane()) {
      std::fprintf(stderr, "dulvane_bench: the store did not take the settings\n");
    } else {
      host = bench::StartStore(GARROW_PATH);
      long probe = counter.Poll() + 1;
      int failures = -2;
      if (host < 0 || !WaitForChannel("NORV_GALW_METRICS_PLUGIN_SERVER") ||
          (failures = RunWorkers(1, 1, kTelemetry)) != 0 ||
          counter.WaitFor(probe) == Clock::time_point{}) {
        std::fprintf(stderr, "dulvane_bench: the plug-in did not deliver a probe (%d)\n", failures);
      } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::printf(
            "\nclient-to-simulator latency: p50 %.0f us (bare POST %.0f us, ratio %.2f), "
            "p99 %.0f us (bare POST %.0f us, ratio %.2f)\n",
            g_latency.p50, g_latencyFloor.p50,
            g_latencyFloor.p50 > 0 ? g_latency.p50 / g_latencyFloor.p50 : 0, g_latency.p99,
            g_latencyFloor.p99, g_latencyFloor.p99 > 0 ? g_latency.p99 / g_latencyFloor.p99 : 0);
        std::printf("%-10s %14s %14s %14s %12s\n", "processes", "intake msg/s", "delivered/s",
                    "bare msg/s", "bare/intake");
        for (const auto& [processes, rates] : g_rates)
          std::printf("%-10d %14.0f %14.0f %14.0f %11.1fx\n", processes, rates.intake,
                      rates.delivery, rates.bare, rates.intake > 0 ? rates.bare / rates.intake : 0);
        status = 0;
      }
    }
    g_counter = nullptr;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dulvane_bench: %s\n", error.what());
  }
  if (host > 0) {
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
  }
  for (Worker& worker : g_workers) {
    Command command{kExit, 0};
    WritePipe(worker.commands, &command, sizeof command);
    ::waitpid(worker.pid, nullptr, 0);
  }
  ::kill(bareServer, SIGKILL);
  ::waitpid(bareServer, nullptr, 0);
  g_backend.reset();
  std::error_code ignored;
  if (status == 0)
    fs::remove_all(folder, ignored);
  else
    std::fprintf(stderr, "dulvane_bench: the machine root stays in %s\n", folder);
  return status;
}
