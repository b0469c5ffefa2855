// The latency of queuing one alert with NorvAlertApi_SendAlert (which opens and closes its own
// settings handle on every call) against the real store (Zorvel in a Garrow on a fresh machine
// root), beside its floor in the same run: TolmZendra_SetObjectFromStringUtf8 of a record of the
// same size on a handle opened once. Prints p50 and p99 of each and their ratios.
//
// Run: build/bench/alert_send_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "amberlin/alert_api.h"
#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "support/machine_root.h"
#include "support/percentiles.h"
#include "support/store_handle.h"
#include "support/store_host.h"

namespace {

constexpr char kType[] = "on_access_scanner.engine.updates.outdated";
constexpr char kData[] = R"({"days":9,"engine":"bench"})";
constexpr int kIterations = 1500;

using bench::Percentiles;
std::map<std::string, Percentiles> g_results;  // microseconds, by benchmark name
TolmZendraHandle g_handle = nullptr;

void Record(benchmark::State& state, const std::string& name, std::vector<double>& micros) {
  if (micros.empty()) return;
  g_results[name] = bench::ReportPercentiles(state, micros);
}

// The queue emptied between runs, so that both measure the same document size.
void ClearPending() { TolmZendra_DeleteValue(g_handle, u"windows.alerts.pending"); }

void BM_SendAlert(benchmark::State& state) {
  ClearPending();
  std::vector<double> micros;
  micros.reserve(kIterations);
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    int result = NorvAlertApi_SendAlert(kType, kData);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
    if (result != 0) {
      state.SkipWithError("NorvAlertApi_SendAlert failed");
      break;
    }
  }
  Record(state, "send_alert", micros);
}

void BM_SetObjectOnOpenHandle(benchmark::State& state) {
  ClearPending();
  // A record and an id of the same sizes as the alert send's.
  std::string record = std::string(R"({"alertData":)") + kData + R"(,"alertType":")" + kType +
                       R"(","clientDate":1700000000123})";
  std::vector<double> micros;
  micros.reserve(kIterations);
  int64_t counter = 100000000000000;
  for (auto _ : state) {
    std::u16string path = u"windows.alerts.pending.alert_";
    for (char c : std::to_string(++counter)) path.push_back(static_cast<char16_t>(c));
    path += u"_0123456789abcdef0123456789abcdef";
    auto begin = std::chrono::steady_clock::now();
    int result = TolmZendra_SetObjectFromStringUtf8(g_handle, path.c_str(), record.c_str());
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
    if (result != 0) {
      state.SkipWithError("TolmZendra_SetObjectFromStringUtf8 failed");
      break;
    }
  }
  Record(state, "set_object", micros);
}

BENCHMARK(BM_SetObjectOnOpenHandle)->Iterations(kIterations);
BENCHMARK(BM_SendAlert)->Iterations(kIterations);

// The machine: the libraries in the delay-load map and the store registered in the host.
bool PrepareMachine() {
  return bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                     {u"Bexlo64.dll", BEXLO64_PATH},
                                     {u"Keltra_64.dll", KELTRA_64_PATH},
                                     {u"Skarn.dll", SKARN_PATH},
                                     {u"Quillet_32.dll", QUILLET_32_PATH}},
                                    ZORVEL_PATH);
}

void PrintRatios() {
  const Percentiles& send = g_results["send_alert"];
  const Percentiles& floor = g_results["set_object"];
  if (send.p50 <= 0 || floor.p50 <= 0 || floor.p99 <= 0) return;
  std::printf(
      "NorvAlertApi_SendAlert p50 %.1f us p99 %.1f us; SetObjectFromStringUtf8 on an open handle "
      "p50 %.1f us p99 %.1f us: ratio p50 %.2f, p99 %.2f\n",
      send.p50, send.p99, floor.p50, floor.p99, send.p50 / floor.p50, send.p99 / floor.p99);
}

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("alert-send-bench");
  if (!root.Made()) return 1;
  if (!PrepareMachine()) {
    std::fprintf(stderr, "alert_send_bench: the machine root could not be prepared\n");
    return 1;
  }
  return bench::RunOnStoreHandle("alert_send_bench", GARROW_PATH, u"alert-send-bench", nullptr,
                                 [&](TolmZendraHandle handle) {
                                   g_handle = handle;
                                   bench::RunBenchmarks(argc, argv);
                                   PrintRatios();
                                   return 0;
                                 });
}
