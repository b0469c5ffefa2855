// A settings write's cost against the size of its document: a document's SetValue on a real
// machine root, in documents whose base holds 1,000, 10,000 and 100,000 values described by the
// schema, writing a value unrelated to them (one the schema describes, which lands in the patch,
// and a free one, which lands in the local section). Each write is journaled and answered after
// its record's fdatasync, as a client's is. Beside it, in the same run: the same writes with the
// journal off (the document's own work alone), and the same writes recomputing the whole
// document as a new base does (the cost a write had when it did so). The floor of each size is
// the same write in the document of 1,000 values; the goal is at most 2x at 100,000.
//
// Run: build/bench/set_size_bench (a fresh machine root in /tmp, which is on the disk, unless
// TOLM_ROOT is set).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "change_notifier.h"
#include "in_process_store.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zendra::ZendraPath;

constexpr int kRounds = 7;
const zendra::DocumentAccess kWrite{true, true, false};

using settings_bench::NowUs;
using Store = settings_bench::InProcessStore;

// A base of `values` integers in groups of 100 below windows.bench, each with its schema, and
// windows.target.value, the value the benchmark writes.
json SizedBase(int values) {
  json schemaGroups = json::object(), valueGroups = json::object();
  for (int i = 0; i < values; ++i) {
    const std::string group = "g" + std::to_string(i / 100);
    const std::string name = "v" + std::to_string(i % 100);
    json& properties = schemaGroups[group]["properties"];
    schemaGroups[group]["type"] = "object";
    properties[name] = {{"type", "integer"}, {"default", 0}};
    valueGroups[group][name] = i;
  }
  json schema = {{"windows",
                  {{"type", "object"},
                   {"properties",
                    {{"bench", {{"type", "object"}, {"properties", schemaGroups}}},
                     {"target",
                      {{"type", "object"},
                       {"properties", {{"value", {{"type", "integer"}, {"default", 0}}}}}}}}}}}};
  json data = {{"eff_schema", schema}, {"values", {{"windows", {{"bench", valueGroups}}}}}};
  return {{"data", data}};
}

std::unique_ptr<zendra::Settings> OpenSized(Store& store, const fs::path& folder, int values,
                                            const std::string& kind) {
  const std::string product = "size" + std::to_string(values) + kind;
  std::ofstream(folder / (product + ".S-1-5-18.base.zendra"), std::ios::binary)
      << SizedBase(values).dump();
  auto document = std::make_unique<zendra::Settings>(
      std::u16string(product.begin(), product.end()), zendra::kMachineHive, &store.storage,
      &store.notifier, store.wake, &store.statistics);
  document->Flush();
  return document;
}

// Microseconds per write of `count` writes, alternating the schema's value and a free one.
double PerWrite(zendra::Settings& document, int count, int64_t base) {
  static const ZendraPath schemaPath = ZendraPath::FromText("windows.target.value");
  static const ZendraPath freePath = ZendraPath::FromText("windows.target.note");
  int failures = 0;
  const double start = NowUs();
  for (int i = 0; i < count; ++i) {
    const ZendraPath& path = i % 2 == 0 ? schemaPath : freePath;
    if (document.SetValue(path, base + i + 1, kWrite, "bench") != 0) ++failures;
  }
  const double elapsed = NowUs() - start;
  if (failures != 0) std::fprintf(stderr, "%d writes failed\n", failures);
  document.Flush();  // empties the journal between runs, as the periodic flush does
  return elapsed / count;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Sized {
  int values;
  std::unique_ptr<zendra::Settings> journaled, memoryOnly, whole;
  std::vector<double> journaledUs, memoryUs, wholeUs;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::printf(
        "set_size_bench: a settings write's cost in documents of 1,000, 10,000 and 100,000\n"
        "values, journaled, journal-less and recomputing the whole document, with the ratio to\n"
        "the document of 1,000 values (TOLM_ROOT picks the machine root; a fresh one in /tmp\n"
        "otherwise).\n");
    return 0;
  }
  const fs::path folder = settings_bench::PrepareDataFolder();
  if (folder.empty()) return 1;

  Store store;
  std::vector<Sized> sizes;
  for (int values : {1000, 10000, 100000}) {
    Sized sized{values,
                OpenSized(store, folder, values, "j"),
                OpenSized(store, folder, values, "m"),
                OpenSized(store, folder, values, "w"),
                {},
                {},
                {}};
    sized.memoryOnly->DisableJournalForTesting();
    sized.whole->DisableJournalForTesting();
    sized.whole->SetWholeRecomputeForTesting(true);
    sizes.push_back(std::move(sized));
  }
  // The sizes take turns in every round, so that a disk whose syncs slow down or speed up while
  // the benchmark runs weighs on each of them alike.
  for (int round = 0; round < kRounds; ++round) {
    const int64_t base = int64_t{round} * 100000;
    for (Sized& sized : sizes) {
      sized.journaledUs.push_back(PerWrite(*sized.journaled, 40, base));
      sized.memoryUs.push_back(PerWrite(*sized.memoryOnly, 400, base));
      sized.wholeUs.push_back(PerWrite(*sized.whole, sized.values >= 100000 ? 2 : 10, base));
    }
  }

  std::printf("\nsettings write cost against the document's size on %s\n", folder.c_str());
  std::printf("(us per write, median of %d rounds; ratio: to the document of 1,000 values)\n",
              kRounds);
  std::printf("%-8s %11s %14s %13s %16s %14s %18s\n", "values", "journaled", "ratio (<=2)",
              "journal-less", "ratio (<=2)", "whole recompute", "whole/journal-less");
  const double journaledFloor = Median(sizes.front().journaledUs);
  const double memoryFloor = Median(sizes.front().memoryUs);
  for (const Sized& sized : sizes) {
    const double journaled = Median(sized.journaledUs);
    const double memory = Median(sized.memoryUs);
    const double whole = Median(sized.wholeUs);
    std::printf("%-8d %11.1f %13.2fx %13.1f %15.2fx %15.1f %17.1fx\n", sized.values, journaled,
                journaled / journaledFloor, memory, memory / memoryFloor, whole, whole / memory);
  }
  return 0;
}
