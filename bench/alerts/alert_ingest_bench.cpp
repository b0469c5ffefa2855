// The time for 1,000 alerts queued at once (one store write of the queue) to reach the back-end
// simulator's ingestion service through the alert plug-in Pelvane and the metrics plug-in
// Dulvane (both beside the store in a real Garrow), beside its floor in the same run: 1,000
// direct TolmDpApi_TelemetrySendWithAgentIDAndToken calls of the same alert text from this
// process, never more than the metrics plug-in's queue (100) on the way, timed until the last of
// them has reached the simulator. Prints both, how many arrived, and the ratio. The metrics
// plug-in answers a message it cannot take (its queue full) with result 3 and the alert plug-in
// keeps the alert for a quick retry, so every alert arrives; the count shows it.
//
// Beside that, the cost of a message's answer: 100 answered sends of the data-pipeline library
// (each answered once the plug-in has the message in its intake journal) beside 100 raw posts of
// the same body on the same channel (answered as soon as the message is read, as the library
// sent before), both timed until the last send has returned.
//
// Run: build/bench/alert_ingest_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "alerts/alert_queue.h"
#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "fake_client_auth.h"
#include "ingest_log.h"
#include "keltra/zendra_api.h"
#include "norv/win32_registry.h"
#include "ostrel/dp_api.h"
#include "support/store_host.h"
#include "win32/path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAlerts = 1000;
// The metrics plug-in's queue.
constexpr long kMetricsQueue = 100;
constexpr char kToken[] = "bench-token";
constexpr char kAlertPath[] = "/pelmo/v1/tenant/0/topic/alert/contentformat/obrik-alert-message-v1";

std::unique_ptr<backend::testing::BackendProcess> g_backend;
bench::IngestLog* g_log = nullptr;
TolmZendraHandle g_handle = nullptr;
struct Outcome {
  double ms = 0;     // mean per batch of those that all arrived
  long arrived = 0;  // of the last batch
};
std::map<std::string, Outcome> g_outcomes;

std::string Queue(int batch) { return bench::AlertQueue(batch, kAlerts); }

// Waits for the batch that began at `target - kAlerts` until all of it has arrived or nothing
// more has come for 5 s; false when it did not all arrive, with the arrivals recorded.
bool WaitForBatch(benchmark::State& state, const std::string& name, long target,
                  Clock::time_point begin, Clock::duration& total) {
  long seen = g_log->Poll();
  Clock::time_point last = Clock::now();
  while (seen < target && Clock::now() - last < std::chrono::seconds(5)) {
    long now = g_log->Poll();
    if (now > seen) last = Clock::now();
    seen = std::max(seen, now);
  }
  g_outcomes[name].arrived = seen - (target - kAlerts);
  if (seen < target) {
    state.SkipWithError("the alerts did not all reach the simulator");
    return false;
  }
  total += last - begin;
  return true;
}

void Record(benchmark::State& state, const std::string& name, Clock::duration total) {
  double ms = std::chrono::duration<double, std::milli>(total).count() /
              static_cast<double>(state.iterations());
  g_outcomes[name].ms = ms;
  state.counters["ms_per_1000"] = ms;
}

void BM_QueuedThroughThePlugIns(benchmark::State& state) {
  Clock::duration total{};
  int batch = 0;
  for (auto _ : state) {
    std::string queue = Queue(batch++);
    long target = g_log->Poll() + kAlerts;
    auto begin = Clock::now();
    if (TolmZendra_SetObjectFromStringUtf8(g_handle, u"windows.alerts.pending", queue.c_str()) !=
        0) {
      state.SkipWithError("the queue could not be written");
      return;
    }
    if (!WaitForBatch(state, "plugins", target, begin, total)) return;
  }
  Record(state, "plugins", total);
}

void BM_DirectDataPipelineCalls(benchmark::State& state) {
  Clock::duration total{};
  const char16_t details[] =
      uR"({"alertData":{"i":1},"alertType":"bench.alert","clientDate":1700000000123})";
  for (auto _ : state) {
    long target = g_log->Poll() + kAlerts;
    auto begin = Clock::now();
    // At most a queue's worth on the way: the metrics plug-in drops what its full queue cannot
    // take, unseen by the caller.
    long base = target - kAlerts;
    for (int sent = 0; sent < kAlerts;) {
      if (sent - (g_log->count() - base) >= kMetricsQueue) {
        g_log->Poll();
        continue;
      }
      if (TolmDpApi_TelemetrySendWithAgentIDAndToken(u"alert", u"obrik-alert-message-v1", u"",
                                                     details, u"") != 0) {
        state.SkipWithError("a direct call failed");
        return;
      }
      ++sent;
    }
    if (!WaitForBatch(state, "direct", target, begin, total)) return;
  }
  Record(state, "direct", total);
}

constexpr int kSends = 100;  // one queue's worth: nothing is refused
const char16_t kDetails[] =
    uR"({"alertData":{"i":1},"alertType":"bench.alert","clientDate":1700000000123})";

// Waits until the simulator has taken everything sent so far, so that the next measurement finds
// the plug-in's queue empty.
void Drain(long target) {
  Clock::time_point last = Clock::now();
  for (long seen = g_log->Poll(); seen < target && Clock::now() - last < std::chrono::seconds(5);) {
    long now = g_log->Poll();
    if (now > seen) last = Clock::now();
    seen = std::max(seen, now);
  }
}

void BM_AnsweredSends(benchmark::State& state) {
  Clock::duration total{};
  for (auto _ : state) {
    long target = g_log->Poll() + kSends;
    auto begin = Clock::now();
    for (int i = 0; i < kSends; ++i)
      if (TolmDpApi_TelemetrySendWithAgentIDAndToken(u"alert", u"obrik-alert-message-v1", u"",
                                                     kDetails, u"") != 0) {
        state.SkipWithError("an answered send was not taken");
        return;
      }
    total += Clock::now() - begin;
    state.PauseTiming();
    Drain(target);
    state.ResumeTiming();
  }
  g_outcomes["answered"].ms =
      std::chrono::duration<double, std::milli>(total).count() / state.iterations();
}

void BM_RawPosts(benchmark::State& state) {
  // The library's body for the same call.
  std::u16string wide(kDetails);
  std::string details(wide.begin(), wide.end());  // ASCII
  std::string body = nlohmann::json{{"details", "[" + details + "]"},
                                    {"name", "alert"},
                                    {"version", "obrik-alert-message-v1"}}
                         .dump();
  BexloSendOptions32 options{24, 3000, 0, 0, 0, 1};
  Clock::duration total{};
  for (auto _ : state) {
    long target = g_log->Poll() + kSends;
    auto begin = Clock::now();
    for (int i = 0; i < kSends; ++i)
      if (BexloSend("NORV_GALW_METRICS_PLUGIN_SERVER", 1, 1, body.data(), body.size(), nullptr,
                    &options) != 0) {
        state.SkipWithError("a post failed");
        return;
      }
    total += Clock::now() - begin;
    state.PauseTiming();
    Drain(target);
    state.ResumeTiming();
  }
  g_outcomes["posted"].ms =
      std::chrono::duration<double, std::milli>(total).count() / state.iterations();
}

BENCHMARK(BM_RawPosts)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnsweredSends)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectDataPipelineCalls)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedThroughThePlugIns)->Iterations(3)->Unit(benchmark::kMillisecond);

bool PrepareMachine() {
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Keltra_32.dll", KELTRA_32_PATH},
                                   {u"Ostrel_32.dll", OSTREL_32_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH}},
                                  ZORVEL_PATH))
    return false;
  return bench::SetLogLevel(4);  // info, as an installation logs
}

// The data-pipeline settings, which the metrics plug-in reads at its start.
bool WriteSettings(TolmZendraHandle handle) {
  std::string server = "127.0.0.1:" + std::to_string(g_backend->Port());
  return TolmZendra_SetBool(handle, u"windows.datapipeline.enabled", true) == 0 &&
         TolmZendra_SetBool(handle, u"windows.datapipeline.telemetry.enabled", true) == 0 &&
         TolmZendra_SetString(handle, u"windows.pelmo.server",
                              bench::IngestLog::Wide(server).c_str()) == 0;
}

bool StopHost(pid_t pid) {
  HANDLE message = nullptr;
  if (BexloCreateMessage(&message) != 0) return false;
  BexloSendOptions32 options{24, 5000, 0, 0, 0, 0};
  int sent = BexloSend("TOLMHoster_100_0_0", 0, 5, nullptr, 0, message, &options);
  BexloDeleteMessage(message);
  int status = 0;
  return sent == 0 && ::waitpid(pid, &status, 0) == pid;
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/alert-ingest-bench-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (folder == nullptr) return 1;
  fs::path root = fs::path(folder) / "root";
  fs::create_directories(root);
  ::setenv("TOLM_ROOT", root.c_str(), 1);
  int status = 1;
  pid_t host = -1;
  try {
    g_backend = std::make_unique<backend::testing::BackendProcess>(
        fs::path(folder) / "backend", std::vector<std::string>{"--install", "--token", kToken});
    metrics_test::FakeClientAuth auth;
    auth.SetToken("S-1-5-18", 0, kToken);
    bench::IngestLog log(*g_backend, kAlertPath);
    g_log = &log;
    int error = -1;
    pid_t store = -1;
    bool prepared = PrepareMachine() && (store = bench::StartStore(GARROW_PATH)) > 0;
    if (prepared) {
      TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"bench", &error);
      prepared = handle != nullptr && WriteSettings(handle);
      TolmZendra_CloseHandle(handle);
      prepared = StopHost(store) && prepared &&
                 bench::RegisterPlugin(u"Dulvane", DULVANE_PATH, true) &&
                 bench::RegisterPlugin(u"Pelvane", PELVANE_PATH, true);
    }
    if (!prepared || (host = bench::StartStore(GARROW_PATH)) < 0) {
      std::fprintf(stderr, "alert_ingest_bench: the machine could not be prepared: %d\n", error);
    } else {
      g_handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"alert-ingest-bench", &error);
      // The plug-ins run once a probe alert has come through.
      long probe = log.Poll() + 1;
      bool ready = g_handle != nullptr &&
                   TolmZendra_SetObjectFromStringUtf8(
                       g_handle, u"windows.alerts.pending.alert_0_probe",
                       R"({"alertData":{},"alertType":"probe","clientDate":1})") == 0 &&
                   log.WaitFor(probe) != Clock::time_point{};
      if (!ready) {
        std::fprintf(stderr, "alert_ingest_bench: the plug-ins did not deliver: %d\n", error);
      } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        const Outcome& plugins = g_outcomes["plugins"];
        const Outcome& direct = g_outcomes["direct"];
        std::printf("\n1000 alerts to the simulator: direct calls %.1f ms (%ld arrived); ",
                    direct.ms, direct.arrived);
        if (plugins.ms > 0 && direct.ms > 0)
          std::printf("through the plug-ins %.1f ms: ratio %.2f\n", plugins.ms,
                      plugins.ms / direct.ms);
        else
          std::printf("through the plug-ins %ld of 1000 arrived\n", plugins.arrived);
        const Outcome& posted = g_outcomes["posted"];
        const Outcome& answered = g_outcomes["answered"];
        if (posted.ms > 0 && answered.ms > 0)
          std::printf("100 messages: raw posts %.1f ms, answered sends %.1f ms: ratio %.2f\n",
                      posted.ms, answered.ms, answered.ms / posted.ms);
        status = direct.ms > 0 ? 0 : 1;
      }
      TolmZendra_CloseHandle(g_handle);
    }
    g_log = nullptr;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "alert_ingest_bench: %s\n", error.what());
  }
  if (host > 0) {
    StopHost(host);
  }
  g_backend.reset();
  std::error_code ignored;
  if (status == 0)
    fs::remove_all(folder, ignored);
  else
    std::fprintf(stderr, "alert_ingest_bench: the machine root stays in %s\n", folder);
  return status;
}
