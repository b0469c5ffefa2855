// The latency of posting one message with NorvTolmActionCenterApi_ShowAll into the machine-wide
// list of 100 messages (the library opens its own settings handle, takes the list's mutex, reads,
// changes and writes the whole list), against the real store (Zorvel in a Garrow on a fresh
// machine root), beside its floor in the same run: TolmZendra_GetObjectAsStringUtf8 and
// TolmZendra_SetObjectFromStringUtf8 of the same document on a handle opened once. Prints p50 and
// p99 of each and their ratios; also the post after another writer changed the list, which this
// process then parses afresh.
//
// Run: build/bench/actioncenter_bench (uses a fresh machine root in /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ambrel/action_center_api.h"
#include "keltra/zendra_api.h"
#include "support/machine_root.h"
#include "support/percentiles.h"
#include "support/store_handle.h"
#include "support/store_host.h"

namespace {

constexpr char16_t kMessagesPath[] = u"windows.action_center.messages";
constexpr int kListSize = 100;
constexpr int kIterations = 500;

using bench::Percentiles;
std::map<std::string, Percentiles> g_results;  // microseconds, by benchmark name
TolmZendraHandle g_handle = nullptr;

void Record(benchmark::State& state, const std::string& name, std::vector<double>& micros) {
  if (micros.empty()) return;
  g_results[name] = bench::ReportPercentiles(state, micros);
}

std::u16string MessageId(int i) {
  std::u16string id = u"bench.message.";
  for (char c : std::to_string(1000 + i)) id.push_back(static_cast<char16_t>(c));
  return id;
}

NorvActionCenterMessage MakeMessage(int i) {
  NorvActionCenterMessage message =
      NorvTolmActionCenterApi_CreateStandardMessage(MessageId(i).c_str(), 100);
  NorvTolmActionCenterApi_MessageSetImportance(message, 3);
  NorvTolmActionCenterApi_MessageSetTitle(message, u"Your protection needs attention");
  NorvTolmActionCenterApi_MessageSetHtmlContent(
      message, u"<p>The scanning engine has not been updated for nine days. Update it now.</p>");
  NorvTolmActionCenterApi_MessageSetHelpId(message, u"help.engine.outdated");
  NorvTolmActionCenterApi_MessageAddButton(message, u"Update now", 1, 5, u"UPDATER;NS;12",
                                           u"{\"now\":true}");
  return message;
}

// The machine-wide list filled with kListSize messages.
bool FillList() {
  for (int i = 0; i < kListSize; ++i) {
    NorvActionCenterMessage message = MakeMessage(i);
    int result = NorvTolmActionCenterApi_ShowAll(message);
    NorvTolmActionCenterApi_DeleteMessage(message);
    if (result != 0) return false;
  }
  return true;
}

void BM_ReadAndWriteOnOpenHandle(benchmark::State& state) {
  std::vector<double> micros;
  micros.reserve(kIterations);
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    int error = 1;
    char* text = TolmZendra_GetObjectAsStringUtf8(g_handle, kMessagesPath, &error);
    int result =
        error == 0 ? TolmZendra_SetObjectFromStringUtf8(g_handle, kMessagesPath, text) : error;
    TolmZendra_FreeString(text);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
    if (result != 0) {
      state.SkipWithError("the read or write failed");
      break;
    }
  }
  Record(state, "read_write", micros);
}

// Posts the list's messages in turn, timing each post; `before`, outside the timing, runs ahead
// of every post and fails the benchmark with its message when it gives one.
void TimePosts(benchmark::State& state, const char* key,
               const std::function<const char*(int)>& before) {
  std::vector<NorvActionCenterMessage> messages;
  for (int i = 0; i < kListSize; ++i) messages.push_back(MakeMessage(i));
  std::vector<double> micros;
  micros.reserve(kIterations);
  int next = 0;
  for (auto _ : state) {
    if (before) {
      state.PauseTiming();
      const char* failure = before(next);
      state.ResumeTiming();
      if (failure != nullptr) {
        state.SkipWithError(failure);
        break;
      }
    }
    NorvActionCenterMessage message = messages[next++ % kListSize];
    auto begin = std::chrono::steady_clock::now();
    int result = NorvTolmActionCenterApi_ShowAll(message);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
    if (result != 0) {
      state.SkipWithError("NorvTolmActionCenterApi_ShowAll failed");
      break;
    }
  }
  for (NorvActionCenterMessage message : messages) NorvTolmActionCenterApi_DeleteMessage(message);
  Record(state, key, micros);
}

void BM_ShowAllIntoListOf100(benchmark::State& state) { TimePosts(state, "show_all", nullptr); }

// The same post when another writer changed the list since this process last read or wrote it
// (one title changed through the open handle before each post, outside the timing): the list is
// parsed afresh rather than taken from what this process last wrote.
void BM_ShowAllAfterAnotherWriter(benchmark::State& state) {
  TimePosts(state, "show_all_changed", [](int next) -> const char* {
    int error = 1;
    char* stored = TolmZendra_GetObjectAsStringUtf8(g_handle, kMessagesPath, &error);
    std::string text = error == 0 && stored != nullptr ? stored : "";
    TolmZendra_FreeString(stored);
    const std::string title = "\"title\":\"";
    size_t at = text.find(title);
    if (at == std::string::npos) return "the list could not be changed";
    std::string changedText;
    changedText.append(text, 0, at + title.size());
    changedText.push_back(next % 2 == 0 ? 'A' : 'B');
    changedText.append(text, at + title.size());
    if (TolmZendra_SetObjectFromStringUtf8(g_handle, kMessagesPath, changedText.c_str()) != 0)
      return "the list could not be changed";
    return nullptr;
  });
}

BENCHMARK(BM_ReadAndWriteOnOpenHandle)->Iterations(kIterations);
BENCHMARK(BM_ShowAllIntoListOf100)->Iterations(kIterations);
BENCHMARK(BM_ShowAllAfterAnotherWriter)->Iterations(kIterations);

bool PrepareMachine() {
  return bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                     {u"Keltra_32.dll", KELTRA_32_PATH},
                                     {u"Skarn.dll", SKARN_PATH},
                                     {u"Quillet_32.dll", QUILLET_32_PATH}},
                                    ZORVEL_PATH);
}

void PrintRatios() {
  const Percentiles& post = g_results["show_all"];
  const Percentiles& floor = g_results["read_write"];
  if (post.p50 <= 0 || floor.p50 <= 0 || floor.p99 <= 0) return;
  std::printf(
      "NorvTolmActionCenterApi_ShowAll into %d messages p50 %.1f us p99 %.1f us; read and write "
      "of the same document on an open handle p50 %.1f us p99 %.1f us: ratio p50 %.2f, p99 %.2f "
      "(goal 1.5)\n",
      kListSize, post.p50, post.p99, floor.p50, floor.p99, post.p50 / floor.p50,
      post.p99 / floor.p99);
  const Percentiles& changed = g_results["show_all_changed"];
  if (changed.p50 <= 0) return;
  std::printf(
      "The same post after another writer changed the list p50 %.1f us p99 %.1f us: ratio p50 "
      "%.2f, p99 %.2f\n",
      changed.p50, changed.p99, changed.p50 / floor.p50, changed.p99 / floor.p99);
}

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("actioncenter-bench");
  if (!root.Made()) return 1;
  if (!PrepareMachine()) {
    std::fprintf(stderr, "actioncenter_bench: the machine root could not be prepared\n");
    return 1;
  }
  return bench::RunOnStoreHandle(
      "actioncenter_bench", GARROW_PATH, u"actioncenter-bench",
      [] {
        if (FillList()) return true;
        std::fprintf(stderr, "actioncenter_bench: the list could not be filled\n");
        return false;
      },
      [&](TolmZendraHandle handle) {
        g_handle = handle;
        bench::RunBenchmarks(argc, argv);
        PrintRatios();
        return 0;
      });
}
