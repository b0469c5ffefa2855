// Registry reads: the open-query-close sequence every registry wrapper operation makes, beside its
// floor: the same point lookup of the same value in the same hive file, with the hive open and a
// read transaction held (so neither opening nor locking is counted), and the ratio of the two.
// Target: open-query-close takes at most 2.5 times the floor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "support/machine_root.h"
#include "support/rate_reporter.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

constexpr const char16_t* kKey = u"SOFTWARE\\Norvane\\TOLM\\Logging";
constexpr const char16_t* kValue = u"LogLevel";

void OpenQueryClose(benchmark::State& state) {
  for (auto _ : state) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    DWORD value = 0, type = 0, size = sizeof value;
    LSTATUS rc =
        RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(OpenQueryClose);

// The floor: the same value read straight from the hive, one prepared point lookup by key row and
// name inside a read transaction that stays open.
void HeldTransactionLookup(benchmark::State& state) {
  std::string file = win32::registry::MachineHiveFileForTesting();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot open the hive");
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id FROM keys WHERE path='MACHINE\\SOFTWARE\\NORVANE\\TOLM\\LOGGING'",
                     -1, &find, nullptr);
  int64_t keyId = sqlite3_step(find) == SQLITE_ROW ? sqlite3_column_int64(find, 0) : 0;
  sqlite3_finalize(find);  // the read transaction stays: BEGIN holds it until COMMIT
  sqlite3_stmt* lookup = nullptr;
  sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key=?1 AND lname=?2", -1, &lookup,
                     nullptr);
  for (auto _ : state) {
    sqlite3_bind_int64(lookup, 1, keyId);
    sqlite3_bind_text(lookup, 2, "LOGLEVEL", 8, SQLITE_STATIC);
    if (sqlite3_step(lookup) != SQLITE_ROW) {
      state.SkipWithError("lookup failed");
      break;
    }
    DWORD value = 0;
    std::memcpy(&value, sqlite3_column_blob(lookup, 1), sizeof value);
    benchmark::DoNotOptimize(value);
    sqlite3_reset(lookup);
  }
  sqlite3_finalize(lookup);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HeldTransactionLookup);

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("tolm-registry-bench");
  if (!root.Made()) return 1;
  win32::machine::ResetForTesting();
  HKEY key = nullptr;
  DWORD level = 4;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS ||
      RegSetValueExW(key, kValue, 0, REG_DWORD, reinterpret_cast<BYTE*>(&level), sizeof level) !=
          ERROR_SUCCESS) {
    std::fprintf(stderr, "cannot seed the registry (run as an administrator)\n");
    return 1;
  }
  RegCloseKey(key);

  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto registry = reporter.rates.find("OpenQueryClose");
  auto floor = reporter.rates.find("HeldTransactionLookup");
  if (registry != reporter.rates.end() && floor != reporter.rates.end() && registry->second > 0) {
    double ratio = floor->second / registry->second;  // time per read over the floor's
    std::printf(
        "open-query-close %.3f us, held-transaction lookup %.3f us: ratio %.2fx (target <= 2.5x): "
        "%s\n",
        1e6 / registry->second, 1e6 / floor->second, ratio, ratio <= 2.5 ? "met" : "NOT met");
  }
  return 0;
}
