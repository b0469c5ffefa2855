// The common settings bindings' load of all 25 rows (loadValuesFromSettings: each row's
// constraints, its value and its handler, which publishes the pages' variables) against a real
// store, beside 25 bare settings-client reads of the same paths on an open handle, one of each per
// round, with the ratio of their medians beside the goal (within 1.5x).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application.h"
#include "bindings.h"
#include "data_peer_helper.h"
#include "framework.h"
#include "keltra/zendra_api.h"
#include "norv/zendra_settings.h"
#include "support/machine_root.h"
#include "support/store_host.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> g_load;
std::vector<double> g_bare;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

bool FillStore(TolmZendraHandle machine) {
  int failed = 0;
  failed |= TolmZendra_SetString(machine, u"windows.mossel2.proxy_type", u"user_defined");
  failed |= TolmZendra_SetString(machine, u"windows.mossel2.user_proxy",
                                 u"http://user:secret@proxy.example:3128");
  failed |= TolmZendra_SetInt64(machine, u"windows.mossel2.last_check_time", 1700000000);
  failed |= TolmZendra_SetInt64(machine, u"windows.mossel2.next_check_time", 1700086400);
  failed |= TolmZendra_SetBool(machine, u"windows.ruvo.status.cloud", true);
  failed |= TolmZendra_SetString(machine, u"platform.ip_addresses", u"192.0.2.7");
  failed |= TolmZendra_SetObjectFromStringUtf8(
      machine, u"windows.mossel2.packages",
      R"([{"time_downloaded":1700000000,"title":"Engine","status":1,"time_subscribed":5}])");
  failed |= TolmZendra_SetObjectFromStringUtf8(
      machine, u"windows.policy_manager.proxy_auto_selection.addresses",
      R"([{"host":"a.example"},{"host":"b.example"}])");
  return failed == 0;
}

struct Setup {
  std::unique_ptr<wendlo::Framework> framework;
  cadrel::DataPeerHelper peer;
  std::unique_ptr<cadrel::Bindings> bindings;
  std::unique_ptr<TolmZendraSettings> system;
  std::unique_ptr<TolmZendraSettings> user;
};
Setup* g_setup = nullptr;

void BM_LoadValuesBesideBareReads(benchmark::State& state) {
  const auto& rows = cadrel::Bindings::Rows();
  for (auto _ : state) {
    auto t0 = Clock::now();
    g_setup->bindings->loadValuesFromSettings(*g_setup->system, *g_setup->user);
    auto t1 = Clock::now();
    for (size_t row = 0; row < rows.size(); ++row) {
      TolmZendraSettings& settings =
          row < cadrel::Bindings::SystemRowCount() ? *g_setup->system : *g_setup->user;
      std::u16string text;
      settings.GetObjectAsString(rows[row].path, text);
    }
    auto t2 = Clock::now();
    // The published variables' notifications are delivered, as the framework's loop would.
    QCoreApplication::processEvents();
    g_load.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    g_bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  state.counters["load_p50_us"] = Median(g_load);
  state.counters["bare_p50_us"] = Median(g_bare);
  state.counters["ratio"] = Median(g_bare) > 0 ? Median(g_load) / Median(g_bare) : 0;
}
BENCHMARK(BM_LoadValuesBesideBareReads)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("commonsettings-bench");
  if (!root.Made()) return 1;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int status = 1;
  pid_t store = -1;
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Keltra_32.dll", KELTRA_32_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH}},
                                  ZORVEL_PATH)) {
    std::fprintf(stderr, "commonsettings_bench: the machine could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "commonsettings_bench: the store did not start\n");
  } else {
    int error = -1;
    TolmZendraHandle machine =
        TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"commonsettings-bench", &error);
    if (machine == nullptr || !FillStore(machine)) {
      std::fprintf(stderr, "commonsettings_bench: the store could not be filled: %d\n", error);
    } else {
      int qtArgc = 1;
      char name[] = "commonsettings_bench";
      char* qtArgv[] = {name, nullptr};
      std::unique_ptr<QApplication> app = wendlo::MakeApplication(qtArgc, qtArgv);
      {
        Setup setup;
        setup.framework = std::make_unique<wendlo::Framework>();
        setup.peer.setPeer(setup.framework->AcquireDataPeer());
        setup.bindings = std::make_unique<cadrel::Bindings>(setup.peer);
        setup.system =
            std::make_unique<TolmZendraSettings>(u"vessa", u"S-1-5-18", u"CommonSettings");
        setup.user = std::make_unique<TolmZendraSettings>(u"vessa", u"", u"CommonSettingsUser");
        g_setup = &setup;
        bench::RunBenchmarks(argc, argv);
        const double ratio = Median(g_bare) > 0 ? Median(g_load) / Median(g_bare) : 0;
        std::printf("loadValuesFromSettings / 25 bare reads: %.2f (goal within 1.5x)\n", ratio);
        setup.framework->ReleaseDataPeer(setup.peer.takePeer());
        g_setup = nullptr;
      }
      status = 0;
    }
    TolmZendra_CloseHandle(machine);
  }
  bench::StopProcess(store);
  return status;
}
