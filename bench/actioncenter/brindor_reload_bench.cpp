// The latency of the action-center plug-in's reload after a settings change
// (MessageStorage::OnSettingsChanged: both stored lists read, parsed, merged, sorted, the
// dismiss list applied and the shown set pruned) with 100 messages in the machine's list and 100
// in a user's, against the real store (Zorvel in a Garrow on a fresh machine root), beside its
// floor in the same run: the two bare TolmZendra_GetObjectAsStringUtf8 reads of those documents
// on open handles. The user's list changes before every reload (untimed); the storage runs
// without subscriptions, so that only the timed reload reads it. Prints p50 and p99 of each and
// their ratios.
//
// Run: build/bench/brindor_reload_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actioncenter/model.h"
#include "keltra/zendra_api.h"
#include "message_storage.h"
#include "support/machine_root.h"
#include "support/percentiles.h"
#include "support/store_host.h"
#include "win32/identity.h"

namespace {

constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kMachine[] = u"S-1-5-18";
constexpr char16_t kMessagesPath[] = u"windows.action_center.messages";
constexpr int kListSize = 100;
constexpr int kIterations = 300;
constexpr uid_t kUser = 65534;

using bench::Percentiles;
std::map<std::string, Percentiles> g_results;  // microseconds, by benchmark name
TolmZendraHandle g_machine = nullptr;
TolmZendraHandle g_user = nullptr;
brindor::MessageStorage* g_storage = nullptr;

void Record(benchmark::State& state, const std::string& name, std::vector<double>& micros) {
  if (micros.empty()) return;
  g_results[name] = bench::ReportPercentiles(state, micros);
}

// A list of kListSize messages as the model stores them, ids with the prefix.
std::string List(const std::string& prefix, const std::string& suffix = "") {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kListSize; ++i) {
    const std::string id = prefix + std::to_string(1000 + i);
    list.push_back(
        {{"id", id},
         {"type", 1},
         {"family_id", 100},
         {"importance", 1 + i % 4},
         {"flags", 0},
         {"title", "Your protection needs attention"},
         {"html_content",
          "<p>The scanning engine has not been updated for nine days. Update it.</p>"},
         {"help_id", "help.engine.outdated"},
         {"display_timestamp", 1700000000 + i},
         {"button_data", nlohmann::json::array({{{"label", "Update now"},
                                                 {"flags", 1},
                                                 {"action_type", 5},
                                                 {"action_context", "UPDATER;NS;12"},
                                                 {"action_params", "{\"now\":true}"}}})}});
  }
  return list.dump();
}

bool Read(TolmZendraHandle handle) {
  int error = 1;
  char* text = TolmZendra_GetObjectAsStringUtf8(handle, kMessagesPath, &error);
  TolmZendra_FreeString(text);
  return error == 0;
}

void BM_TwoBareReads(benchmark::State& state) {
  std::vector<double> micros;
  micros.reserve(kIterations);
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    bool ok = Read(g_machine) && Read(g_user);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
    if (!ok) state.SkipWithError("read failed");
  }
  Record(state, "reads", micros);
}

void BM_ReloadAfterAChange(benchmark::State& state) {
  std::vector<double> micros;
  micros.reserve(kIterations);
  // The user's list changes before every reload (one message's title), the machine's stays.
  const std::string variants[2] = {List("user."), List("user.", " (changed)")};
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    turn ^= 1;
    if (TolmZendra_SetObjectFromStringUtf8(g_user, kMessagesPath, variants[turn].c_str()) != 0)
      state.SkipWithError("write failed");
    state.ResumeTiming();
    auto begin = std::chrono::steady_clock::now();
    g_storage->OnSettingsChanged(std::nullopt, std::nullopt);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
  }
  if (g_storage->GetActiveCount() != 2 * kListSize) state.SkipWithError("lists not merged");
  // The last reload took the last change.
  AC::MessagePtr first = g_storage->FindMessage(u"user.1000");
  const bool changed = first != nullptr && first->GetTitle().size() > 31;
  if (first == nullptr || changed != (turn == 1)) state.SkipWithError("the change was not loaded");
  Record(state, "reload", micros);
}

BENCHMARK(BM_TwoBareReads)->Iterations(kIterations);
BENCHMARK(BM_ReloadAfterAChange)->Iterations(kIterations);

void PrintRatios() {
  const Percentiles& reload = g_results["reload"];
  const Percentiles& floor = g_results["reads"];
  if (reload.p50 <= 0 || floor.p50 <= 0 || floor.p99 <= 0) return;
  std::printf(
      "MessageStorage reload of %d machine and %d user messages p50 %.1f us p99 %.1f us; two "
      "bare reads of those documents p50 %.1f us p99 %.1f us: ratio p50 %.2f, p99 %.2f (goal "
      "1.5)\n",
      kListSize, kListSize, reload.p50, reload.p99, floor.p50, floor.p99, reload.p50 / floor.p50,
      reload.p99 / floor.p99);
}

bool Seed(const std::u16string& user) {
  g_machine = TolmZendra_OpenHandle(kProduct, kMachine, u"brindor-bench", nullptr);
  g_user = TolmZendra_OpenHandle(kProduct, user.c_str(), u"brindor-bench", nullptr);
  if (g_machine == nullptr || g_user == nullptr) return false;
  return TolmZendra_SetObjectFromStringUtf8(g_machine, kMessagesPath, List("machine.").c_str()) ==
             0 &&
         TolmZendra_SetObjectFromStringUtf8(g_user, kMessagesPath, List("user.").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("brindor-bench");
  if (!root.Made()) return 1;
  int status = 1;
  pid_t store = -1;
  const std::u16string user = win32::identity::SidStringForUid(kUser);
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Keltra_32.dll", KELTRA_32_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH}},
                                  ZORVEL_PATH)) {
    std::fprintf(stderr, "brindor_reload_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "brindor_reload_bench: the store did not start\n");
  } else if (!Seed(user)) {
    std::fprintf(stderr, "brindor_reload_bench: the lists could not be written\n");
  } else {
    g_storage = new brindor::MessageStorage(user);
    if (!g_storage->Open(false)) {
      std::fprintf(stderr, "brindor_reload_bench: the storage did not open\n");
    } else {
      bench::RunBenchmarks(argc, argv);
      PrintRatios();
      status = 0;
    }
    delete g_storage;
  }
  if (g_machine != nullptr) TolmZendra_CloseHandle(g_machine);
  if (g_user != nullptr) TolmZendra_CloseHandle(g_user);
  bench::StopProcess(store);
  return status;
}
