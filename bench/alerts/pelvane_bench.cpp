// The time for 1,000 alerts queued at once (one store write of the queue) to reach the metrics
// channel through the alert plug-in (Pelvane and Zorvel in a Garrow on a fresh machine root),
// beside its floor in the same run: 1,000 direct TolmDpApi_TelemetrySendWithAgentIDAndToken calls
// to the same channel, timed until the last has arrived. The channel is a recording server in
// this process standing for the metrics service. Prints both and the ratio.
//
// Run: build/bench/pelvane_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "alerts/alert_queue.h"
#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "norv/win32_registry.h"
#include "ostrel/dp_api.h"
#include "support/machine_root.h"
#include "support/store_host.h"
#include "win32/path.h"

namespace {

constexpr int kAlerts = 1000;
std::atomic<int> g_received{0};
std::map<std::string, double> g_ms;  // mean milliseconds per batch, by name
TolmZendraHandle g_handle = nullptr;

int OnMetrics(unsigned, const void*, size_t, HANDLE, void*) {
  g_received.fetch_add(1);
  return 0;
}

bool WaitForReceived(int count, int timeoutMs = 120000) {
  return bench::WaitFor([count] { return g_received.load() >= count; }, timeoutMs,
                        std::chrono::microseconds(200));
}

std::string Queue(int batch) { return bench::AlertQueue(batch, kAlerts); }

void Record(benchmark::State& state, const std::string& name,
            std::chrono::steady_clock::duration total) {
  double ms = std::chrono::duration<double, std::milli>(total).count() /
              static_cast<double>(state.iterations());
  g_ms[name] = ms;
  state.counters["ms_per_1000"] = ms;
}

void BM_QueuedThroughThePlugIn(benchmark::State& state) {
  std::chrono::steady_clock::duration total{};
  int batch = 0;
  for (auto _ : state) {
    std::string queue = Queue(batch++);
    g_received = 0;
    auto begin = std::chrono::steady_clock::now();
    if (TolmZendra_SetObjectFromStringUtf8(g_handle, u"windows.alerts.pending", queue.c_str()) !=
            0 ||
        !WaitForReceived(kAlerts)) {
      state.SkipWithError("the alerts did not all arrive");
      break;
    }
    total += std::chrono::steady_clock::now() - begin;
  }
  Record(state, "plugin", total);
}

void BM_DirectDataPipelineCalls(benchmark::State& state) {
  std::chrono::steady_clock::duration total{};
  const char16_t details[] =
      uR"({"alertData":{"i":1},"alertType":"bench.alert","clientDate":1700000000123})";
  for (auto _ : state) {
    g_received = 0;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kAlerts; ++i) {
      if (TolmDpApi_TelemetrySendWithAgentIDAndToken(u"alert", u"obrik-alert-message-v1", u"",
                                                     details, u"") != 0) {
        state.SkipWithError("a direct call failed");
        return;
      }
    }
    if (!WaitForReceived(kAlerts)) {
      state.SkipWithError("the direct calls did not all arrive");
      break;
    }
    total += std::chrono::steady_clock::now() - begin;
  }
  Record(state, "direct", total);
}

BENCHMARK(BM_DirectDataPipelineCalls)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedThroughThePlugIn)->Iterations(5)->Unit(benchmark::kMillisecond);

// The store and the alert plug-in in one host.
bool PrepareMachine() {
  return bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                     {u"Keltra_32.dll", KELTRA_32_PATH},
                                     {u"Ostrel_32.dll", OSTREL_32_PATH},
                                     {u"Skarn.dll", SKARN_PATH},
                                     {u"Quillet_32.dll", QUILLET_32_PATH}},
                                    ZORVEL_PATH) &&
         bench::RegisterPlugin(u"Pelvane", PELVANE_PATH, false);
}

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("pelvane-bench");
  if (!root.Made()) return 1;
  int status = 1;
  pid_t host = -1;
  HANDLE server = nullptr;
  if (!PrepareMachine()) {
    std::fprintf(stderr, "pelvane_bench: the machine root could not be prepared\n");
  } else if (BexloRunServer(&server, "NORV_GALW_METRICS_PLUGIN_SERVER", BEXLO_SERVER_HOST,
                            &OnMetrics, nullptr, 0) != 0) {
    std::fprintf(stderr, "pelvane_bench: the metrics channel could not be served\n");
  } else if ((host = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "pelvane_bench: the host did not start\n");
  } else {
    int error = -1;
    g_handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"pelvane-bench", &error);
    // The plug-in runs once a probe alert has come through.
    bool ready = g_handle != nullptr &&
                 TolmZendra_SetObjectFromStringUtf8(
                     g_handle, u"windows.alerts.pending.alert_0_probe",
                     R"({"alertData":{},"alertType":"probe","clientDate":1})") == 0 &&
                 WaitForReceived(1, 60000);
    if (!ready) {
      std::fprintf(stderr, "pelvane_bench: the alert plug-in did not deliver: %d\n", error);
    } else {
      bench::RunBenchmarks(argc, argv);
      if (g_ms["direct"] > 0 && g_ms["plugin"] > 0)
        std::printf("1000 alerts: through the plug-in %.1f ms, direct calls %.1f ms: ratio %.2f\n",
                    g_ms["plugin"], g_ms["direct"], g_ms["plugin"] / g_ms["direct"]);
      status = 0;
    }
    TolmZendra_CloseHandle(g_handle);
  }
  bench::StopProcess(host);
  if (server != nullptr) BexloStopServer(server);
  return status;
}
