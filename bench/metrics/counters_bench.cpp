// The metrics plug-in's usage counters and event maker on a scratch machine, each beside its
// floor measured in the same run:
//
// Minor events: 2,000 counts through MetricsHandle::StoreEvent over 20 names, each rewriting
// "metrics.json" as the plug-in does, beside a bare rewrite (seek, write) of a file of the same
// size in the same folder, 2,000 times. Events per second and the ratio.
//
// Envelopes: a maker per envelope as the spooler builds it (the product's registry strings, the
// system queries, the device description) and one application action made and serialised with
// it, beside parsing and serialising the same envelope text. Envelopes per second and the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "counters.h"
#include "event_maker.h"
#include "machine_strings.h"
#include "norv/win32_registry.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kEvents = 2000;
constexpr int kEnvelopes = 200;

std::map<std::string, std::pair<double, double>> g_results;  // case: (floor, measured) seconds

fs::path Drive() { return fs::path(std::getenv("TOLM_ROOT")) / "drive_c" / "cache"; }

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MinorEventsBesideBareRewrite(benchmark::State& state) {
  double floor = 0, measured = 0;
  int runs = 0;
  for (auto _ : state) {
    fs::remove(Drive() / "metrics.json");
    size_t size = 0;
    {
      dulvane::MetricsHandle counters;
      counters.Open(u"C:\\cache\\metrics.json");
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kEvents; ++i)
        if (counters.StoreEvent("varnek", "event-" + std::to_string(i % 20)) != 0)
          state.SkipWithError("a count failed");
      measured += Seconds(start);
      size = counters.DocumentForTesting().dump().size();
    }
    std::string text(size, 'x');
    int fd = ::open((Drive() / "floor.json").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      ::lseek(fd, 0, SEEK_SET);
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        state.SkipWithError("the bare rewrite failed");
    }
    floor += Seconds(start);
    ::close(fd);
    ++runs;
  }
  state.counters["floor_events_per_s"] = kEvents * runs / floor;
  state.counters["counter_events_per_s"] = kEvents * runs / measured;
  g_results["2000 minor events"] = {floor / runs, measured / runs};
}

void BM_MakeEventMakerPerEnvelope(benchmark::State& state) {
  double floor = 0, measured = 0;
  int runs = 0;
  std::string envelope;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEnvelopes; ++i) {
      dulvane::EventMakerInputs inputs;
      inputs.source = u"vessa";
      inputs.tenant = u"42";
      inputs.productName = u"Halvrin";
      inputs.version = dulvane::GetStringFromRegistry(u"SOFTWARE\\Norvane\\Halvrin", u"Version");
      inputs.language = dulvane::GetStringFromRegistry(u"SOFTWARE\\Norvane\\Halvrin", u"Language");
      inputs.productImprovement = true;
      auto maker = dulvane::MakeEventMaker(inputs);
      if (maker == nullptr) {
        state.SkipWithError("no maker");
        break;
      }
      envelope = maker->MakeApplicationAction(u"opened", u"{\"page\":3}", nullptr, false).dump();
      benchmark::DoNotOptimize(envelope.data());
    }
    measured += Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEnvelopes; ++i) {
      std::string again = json::parse(envelope).dump();
      benchmark::DoNotOptimize(again.data());
    }
    floor += Seconds(start);
    ++runs;
  }
  state.counters["floor_envelopes_per_s"] = kEnvelopes * runs / floor;
  state.counters["maker_envelopes_per_s"] = kEnvelopes * runs / measured;
  state.counters["envelope_bytes"] = static_cast<double>(envelope.size());
  g_results["200 envelopes"] = {floor / runs, measured / runs};
}

BENCHMARK(BM_MinorEventsBesideBareRewrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MakeEventMakerPerEnvelope)->Unit(benchmark::kMillisecond)->Iterations(3);

void Seed() {
  Win32Registry registry;
  registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"));
  registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"), std::u16string(u"Version"),
                       std::u16string(u"4.7.102"));
  registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"), std::u16string(u"Language"),
                       std::u16string(u"en-US"));
  registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                       std::u16string(u"InstallationId"), std::u16string(u"installation"));
}

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/tolm-counters-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  fs::create_directories(fs::path(folder) / "root");
  ::setenv("TOLM_ROOT", (fs::path(folder) / "root").c_str(), 1);
  fs::create_directories(Drive());
  Seed();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-20s %14s %14s %8s\n", "case", "floor ms", "measured ms", "ratio");
  for (const auto& [name, r] : g_results)
    std::printf("%-20s %14.2f %14.2f %7.1fx\n", name.c_str(), r.first * 1000, r.second * 1000,
                r.second / r.first);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
