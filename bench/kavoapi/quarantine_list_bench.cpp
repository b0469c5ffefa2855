// The engine's quarantine list of 10,000 items to its completion text (the rows read, the items
// written with their local times, the session and task id added as the engine does), beside its
// floor measured in the same run: a plain SQLite read of the same rows and columns from the same
// file. Prints the median of both over the rounds, the ratio and the goal (within 2x).
//
// Run: build/bench/quarantine_list_bench [ITEMS] [ROUNDS] (a fresh machine root in /tmp, removed
// afterwards).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quarantine.h"
#include "support/arguments.h"
#include "support/kavo_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The floor: the same rows and columns, every value taken out.
size_t PlainRead(sqlite3* db) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(
      db, "SELECT qrid, type, itype, size, time, iname, content FROM items ORDER BY qrid", -1,
      &select, nullptr);
  size_t total = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    total += static_cast<size_t>(sqlite3_column_int64(select, 0) + sqlite3_column_int64(select, 1) +
                                 sqlite3_column_int64(select, 3) + sqlite3_column_int64(select, 4));
    for (int column : {2, 5, 6}) {
      const unsigned char* text = sqlite3_column_text(select, column);
      total += text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(select, column)) : 0;
    }
  }
  sqlite3_finalize(select);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 2,
      "Usage: quarantine_list_bench [ITEMS] [ROUNDS]\n"
      "The engine's quarantine list of 10,000 items to its completion text (the rows\n"
      "read, the items written with their local times, the session and task id added\n"
      "as the engine does), beside its floor measured in the same run: a plain SQLite\n"
      "read of the same rows and columns from the same file.\n"
      "See bench/kavoapi/quarantine_list_bench.cpp for the defaults and the goal.\n");
  long items = argc > 1 ? std::atol(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  if (items <= 0 || rounds <= 0) {
    std::fprintf(stderr, "Usage: quarantine_list_bench [ITEMS] [ROUNDS]\n");
    return 2;
  }
  char pattern[] = "/tmp/quarantine-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  std::filesystem::path root = pattern;
  std::filesystem::path kavo = root / "kavo";
  ::mkdir(kavo.c_str(), 0755);
  int code = 0;
  {
    kavo::quarantine::Store store(kavo, [] { return kavo::quarantine::Bounds{}; });
    std::string error;
    if (!store.Open(&error) || !bench::FillQuarantine(store.databasePath(), items)) {
      std::fprintf(stderr, "quarantine_list_bench: cannot prepare the store: %s\n", error.c_str());
      code = 1;
    } else {
      sqlite3* plain = nullptr;
      sqlite3_open_v2(store.databasePath().c_str(), &plain, SQLITE_OPEN_READONLY, nullptr);
      std::vector<double> floorTimes;
      std::vector<double> listTimes;
      size_t sink = 0;
      size_t textBytes = 0;
      for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        sink += PlainRead(plain);
        floorTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());

        start = Clock::now();
        // As the list task writes it, and as the engine completes it with the session and id.
        std::string written = "{\"status\":0,\"quartool\":";
        store.AppendList(&written);
        written += '}';
        std::string text = "{\"sess\":\"NORVQuarantine-52000-0\",\"tskid\":12345,";
        text.append(written, 1, std::string::npos);
        listTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        textBytes = text.size();
        sink += text.size();
      }
      sqlite3_close(plain);
      double floor = Median(floorTimes);
      double list = Median(listTimes);
      double ratio = floor > 0 ? list / floor : 0;
      std::printf("items                           %ld (completion text %zu bytes)\n", items,
                  textBytes);
      std::printf("plain SQLite read, median       %.3f ms\n", floor * 1e3);
      std::printf("list to completion text, median %.3f ms\n", list * 1e3);
      std::printf("ratio (list / floor)            %.2fx   goal: within 2x   %s\n", ratio,
                  ratio > 0 && ratio <= 2.0 ? "met" : "NOT met");
      if (sink == 0) std::printf("\n");
    }
  }
  std::filesystem::remove_all(root);
  return code;
}
