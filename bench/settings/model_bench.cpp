// The typed settings model against the real store (Zorvel in a Garrow on a fresh machine root):
// constructing, loading and destroying a controller of 13 properties, beside its floor measured in
// the same run: the same number of raw settings-client reads on an open handle; and the same for
// a full load of the scanner's product root. Prints p50 and p99
// of each and their ratio. (A controller's load also opens and closes its handle and asks each
// property's constraints after a good read, so it makes 2 requests per property and 2 more.)
//
// Run: build/bench/model_bench (uses a fresh machine root in /tmp).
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
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "support/percentiles.h"
#include "support/store_host.h"
#include "zendra_settings/controller.h"
#include "zendra_settings/property.h"
#include "zendra_settings/roots.h"

namespace {

using ZendraSettings::Property;
using ZendraSettings::StringList;
using ZendraSettings::TimePoint;

constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kHive[] = u"S-1-5-18";

TolmZendraHandle g_handle = nullptr;

// Thirteen properties of every kind, in two groups under the root.
class BenchScan : public ZendraSettings::Model {
 public:
  BenchScan() { Register(&enabled, &archives, &priority, &action, &day, &hours, &start, &report); }
  Property<bool> enabled{u"bench.model.scan.enabled", false};
  Property<bool> archives{u"bench.model.scan.archives", true};
  Property<bool> priority{u"bench.model.scan.priority", true};
  Property<std::string> action{u"bench.model.scan.action", ""};
  Property<int> day{u"bench.model.scan.day", 1};
  Property<int64_t> hours{u"bench.model.scan.hours", 0};
  Property<TimePoint> start{u"bench.model.scan.start", TimePoint()};
  Property<std::string> report{u"bench.model.scan.report", ""};
};
class BenchOther : public ZendraSettings::Model {
 public:
  BenchOther() { Register(&name, &list, &count, &flag); }
  Property<std::u16string> name{u"bench.model.other.name", u""};
  Property<StringList> list{u"bench.model.other.list", {}};
  Property<int> count{u"bench.model.other.count", 0};
  Property<bool> flag{u"bench.model.other.flag", false};
};
class BenchRoot : public ZendraSettings::Model {
 public:
  static constexpr char16_t kClassName[] = u"BenchRoot";
  BenchRoot() { Register(&own, &scan, &other); }
  Property<bool> own{u"bench.model.own", false};
  BenchScan scan;
  BenchOther other;
};

using bench::Percentiles;
std::map<std::string, Percentiles> g_results;

// Runs `turn` once per iteration and keeps each turn's duration.
void Sampled(benchmark::State& state, const std::string& name, const std::function<bool()>& turn) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    if (!turn()) {
      state.SkipWithError("a request failed");
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
            .count());
  }
  g_results[name] = bench::ReportPercentiles(state, micros);
}

// The floor: one raw read per property of the tree, with the call the property itself makes.
bool RawReads(const ZendraSettings::Model& root) {
  bool ok = true;
  root.ForEachProperty([&](ZendraSettings::PropertyBase* property) {
    int error = -1;
    const char16_t* path = property->path.c_str();
    switch (property->type) {
      case TolmZendraType_Bool:
        TolmZendra_GetBool(g_handle, path, false, &error);
        break;
      case TolmZendraType_Integer:
        TolmZendra_GetInt64(g_handle, path, 0, &error);
        break;
      case TolmZendraType_String:
        TolmZendra_FreeString(TolmZendra_GetString(g_handle, path, u"", &error));
        break;
      default:
        TolmZendra_DeleteObject(TolmZendra_GetObject(g_handle, path, &error));
        break;
    }
    if (error != 0) ok = false;
  });
  return ok;
}

template <typename Root>
bool ControllerTurn(const char16_t* client) {
  ZendraSettings::Controller<Root> controller(kProduct, kHive, client, false);
  return controller.Load();
}

void BM_RawReads_13(benchmark::State& state) {
  BenchRoot root;
  Sampled(state, "raw13", [&] { return RawReads(root); });
}
void BM_Controller_13(benchmark::State& state) {
  Sampled(state, "controller13", [] { return ControllerTurn<BenchRoot>(u"model-bench"); });
}
BENCHMARK(BM_RawReads_13)->MinTime(1.0);
BENCHMARK(BM_Controller_13)->MinTime(1.0);

// The scanner's product root: every group, every key.
void BM_RawReads_ScannerRoot(benchmark::State& state) {
  VarnSettings root;
  Sampled(state, "raw_scanner", [&] { return RawReads(root); });
}
void BM_Controller_ScannerRoot(benchmark::State& state) {
  Sampled(state, "controller_scanner", [] { return ControllerTurn<VarnSettings>(u"Tavrel"); });
}
BENCHMARK(BM_RawReads_ScannerRoot)->MinTime(2.0);
BENCHMARK(BM_Controller_ScannerRoot)->MinTime(2.0);

// Stores a value for every property of the tree (its own default), so that every read finds one.
bool Seed(ZendraSettings::Model& root) {
  bool ok = true;
  root.ForEachProperty([&](ZendraSettings::PropertyBase* property) {
    const char16_t* path = property->path.c_str();
    int result = 0;
    switch (property->type) {
      case TolmZendraType_Bool:
        result = TolmZendra_SetBool(g_handle, path, true);
        break;
      case TolmZendraType_Integer:
        result = TolmZendra_SetInt64(g_handle, path, 7);
        break;
      case TolmZendraType_String:
        result = TolmZendra_SetString(g_handle, path, u"text");
        break;
      default:
        result = TolmZendra_SetObjectFromString(g_handle, path, u"[]");
        break;
    }
    if (result != 0) {
      std::fprintf(stderr, "model_bench: seeding '%s' failed: %d\n",
                   NorvString::WideToUtf8(property->path).c_str(), result);
      ok = false;
    }
  });
  return ok;
}

struct Pair {
  const char* floor;
  const char* measured;
  const char* what;
};
const Pair kPairs[] = {
    {"raw13", "controller13", "controller of 13 properties: construct, load, destroy"},
    {"raw_scanner", "controller_scanner", "scanner root (all groups): construct, load, destroy"},
};

void PrintRatios() {
  for (const auto& [floor, measured, what] : kPairs) {
    auto f = g_results.find(floor), m = g_results.find(measured);
    if (f == g_results.end() || m == g_results.end() || f->second.p50 <= 0) continue;
    std::printf(
        "%s: p50 %.1f us, p99 %.1f us; raw reads p50 %.1f us, p99 %.1f us: "
        "ratio p50 %.2f, p99 %.2f\n",
        what, m->second.p50, m->second.p99, f->second.p50, f->second.p99,
        m->second.p50 / f->second.p50, m->second.p99 / f->second.p99);
  }
}

// The machine: the libraries in the delay-load map and the store registered in the host.
bool PrepareMachine() {
  return bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                     {u"Skarn.dll", SKARN_PATH},
                                     {u"Quillet_32.dll", QUILLET_32_PATH}},
                                    ZORVEL_PATH);
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/model-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::setenv("TOLM_ROOT", root, 1);
  int status = 1;
  pid_t store = -1;
  if (!PrepareMachine()) {
    std::fprintf(stderr, "model_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "model_bench: the store did not start\n");
  } else {
    int error = -1;
    g_handle = TolmZendra_OpenHandle(kProduct, kHive, u"model-bench-raw", &error);
    BenchRoot bench;
    VarnSettings scanner;
    if (g_handle == nullptr) {
      std::fprintf(stderr, "model_bench: no handle on the store: %d\n", error);
    } else if (Seed(bench) && Seed(scanner)) {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      PrintRatios();
      status = 0;
    }
    TolmZendra_CloseHandle(g_handle);
  }
  if (store > 0) {
    ::kill(store, SIGTERM);
    ::waitpid(store, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
