// The events database at 100,000 events of 50 accounts, beside its floor measured in the same
// run: the same statements run directly on the same file through a connection of their own.
//
// Pages: one list's page of 20 at offsets 0, 5,000 and 50,000 and a whole-list read (count 0)
// through EventDb::GetEventTotalCount (count statement, page statement, JSON parse of every row,
// the page object), beside the floor: the same count SELECT and page SELECT with the same bound
// values, stepping every row and touching its data text. Both run in turn in one loop, so the
// ratio compares measurements taken at the same moments. The reading account sees its own events
// and the events for all users (60,000 of the 100,000 are for all users, the rest spread over the
// 50 accounts), so every offset lands inside its list. Each case runs on the table as created and
// again with an index on begin_time, to show what such an index would change.
//
// Inserts: the latency of EventDb::Insert (one transaction each, as the store commits every
// event) at 1,000, 10,000 and 100,000 rows, p50 and p99, beside the same INSERT with the same
// values run directly on a copy of the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "norv/events/event_db.h"
#include "norv/events/json_messages.h"
#include "win32/path.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norv::events::EventDb;
using norv::events::Filter;

constexpr int kAccounts = 50;
constexpr int kEvents = 100000;
constexpr int kAllUsersPercent = 60;
constexpr int64_t kBaseTime = 1700000000;

fs::path g_folder;

std::string AccountSid(int account) {
  return "S-1-5-21-1111-2222-3333-" + std::to_string(1000 + account);
}

const std::string kReader = AccountSid(0);

json MakeEvent(int index, std::mt19937& random) {
  json event = {
      {"type", "product_updated"},
      {"importance", 3},
      {"category", 6},
      {"begin_time", kBaseTime + index},
      {"end_time", kBaseTime + index},
      {"parameters",
       {{"PRODUCT_NAME", "Norvane Endpoint Security"}, {"PRODUCT_VERSION", "12.4.1.1043"}}},
      {"action", {{"type", 1}, {"flags", 0}, {"context", "open"}, {"parameters", ""}}}};
  if (static_cast<int>(random() % 100) >= kAllUsersPercent) {
    event["sid"] = AccountSid(static_cast<int>(random() % kAccounts));
  }
  if (random() % 10 == 0) event["expiration_time"] = kBaseTime * 2;
  return event;
}

sqlite3* OpenRaw(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    std::exit(1);
  }
  return db;
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, error ? error : "");
    std::exit(1);
  }
}

constexpr char kInsertSql[] =
    "INSERT INTO event (sid,category,type,importance,begin_time,end_time,expiration_time,data) "
    "VALUES (?2,?3,?4,?5,?6,?7,?8,?9)";

void BindRow(sqlite3_stmt* insert, const json& event, const std::string& data) {
  if (event.contains("sid")) {
    const std::string& sid = event["sid"].get_ref<const std::string&>();
    sqlite3_bind_text(insert, 2, sid.c_str(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(insert, 2);
  }
  sqlite3_bind_int64(insert, 3, event["category"].get<int64_t>());
  const std::string& type = event["type"].get_ref<const std::string&>();
  sqlite3_bind_text(insert, 4, type.c_str(), static_cast<int>(type.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 5, event["importance"].get<int64_t>());
  sqlite3_bind_int64(insert, 6, event["begin_time"].get<int64_t>());
  sqlite3_bind_int64(insert, 7, event["end_time"].get<int64_t>());
  if (event.contains("expiration_time")) {
    sqlite3_bind_int64(insert, 8, event["expiration_time"].get<int64_t>());
  } else {
    sqlite3_bind_null(insert, 8);
  }
  sqlite3_bind_text(insert, 9, data.c_str(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
}

// A database file of `rows` events, created by EventDb and filled in one transaction.
fs::path MakeDatabase(const std::string& name, int rows) {
  fs::path file = g_folder / name;
  fs::remove(file);
  { EventDb create(win32::ToWindowsPath(file)); }
  sqlite3* db = OpenRaw(file);
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, kInsertSql, -1, &insert, nullptr);
  std::mt19937 random(7);
  for (int i = 0; i < rows; ++i) {
    json event = MakeEvent(i, random);
    sqlite3_reset(insert);
    BindRow(insert, event, norv::events::DumpCompact(event));
    if (sqlite3_step(insert) != SQLITE_DONE) std::exit(1);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  return file;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

using Micros = std::chrono::duration<double, std::micro>;
auto Now() { return std::chrono::steady_clock::now(); }

struct Result {
  double floor = 0;
  double events = 0;
  double floorP99 = 0;
  double eventsP99 = 0;
};
std::map<std::string, Result> g_results;

fs::path g_pages;         // 100,000 events, the table as created
fs::path g_pagesIndexed;  // the same with an index on begin_time

// The floor of one page: the two statements EventDb runs, on a connection of its own.
class BarePage {
 public:
  BarePage(const fs::path& file, const Filter& filter) : db_(OpenRaw(file)) {
    std::string where = filter.GetWhereClause();
    std::string count = "SELECT count(*) FROM event" + where;
    std::string page =
        "SELECT ref_id, sid, category, type, importance, begin_time, end_time, expiration_time, "
        "data FROM event" +
        where + filter.GetOrderClause() + " LIMIT ?11 OFFSET ?10";
    sqlite3_prepare_v2(db_, count.c_str(), -1, &count_, nullptr);
    sqlite3_prepare_v2(db_, page.c_str(), -1, &page_, nullptr);
  }
  ~BarePage() {
    sqlite3_finalize(count_);
    sqlite3_finalize(page_);
    sqlite3_close(db_);
  }

  // The total and the bytes of data read.
  std::pair<int, size_t> Read(int offset, int count) {
    sqlite3_reset(count_);
    sqlite3_bind_text(count_, 12, kReader.c_str(), -1, SQLITE_TRANSIENT);
    int total = sqlite3_step(count_) == SQLITE_ROW ? sqlite3_column_int(count_, 0) : -1;
    sqlite3_reset(count_);
    sqlite3_reset(page_);
    sqlite3_bind_text(page_, 12, kReader.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(page_, 10, count != 0 ? offset : 0);
    sqlite3_bind_int64(page_, 11, count != 0 ? count : -1);
    size_t bytes = 0;
    while (sqlite3_step(page_) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_int64(page_, 0) != 0);
      const unsigned char* text = sqlite3_column_text(page_, 8);
      bytes +=
          static_cast<size_t>(sqlite3_column_bytes(page_, 8)) + (text != nullptr ? text[0] : 0);
    }
    sqlite3_reset(page_);
    return {total, bytes};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* page_ = nullptr;
};

void BM_PageBesideBareQuery(benchmark::State& state) {
  int offset = static_cast<int>(state.range(0));
  int count = static_cast<int>(state.range(1));
  bool indexed = state.range(2) != 0;
  const fs::path& file = indexed ? g_pagesIndexed : g_pages;
  EventDb db(win32::ToWindowsPath(file));
  Filter filter(std::nullopt, kReader);
  BarePage bare(file, filter);
  std::vector<double> floors, events;
  int rows = 0;
  for (auto _ : state) {
    auto t0 = Now();
    json page;
    bool ok = db.GetEventTotalCount(filter, offset, count, page);
    auto t1 = Now();
    auto [total, bytes] = bare.Read(offset, count);
    auto t2 = Now();
    if (!ok || total != page["total"]) {
      state.SkipWithError("page read failed");
      break;
    }
    rows = page["count"].get<int>();
    benchmark::DoNotOptimize(bytes);
    events.push_back(Micros(t1 - t0).count());
    floors.push_back(Micros(t2 - t1).count());
  }
  Result r{Percentile(floors, 0.5), Percentile(events, 0.5)};
  char name[96];
  std::snprintf(name, sizeof name, "page %d@%d%s", count, offset, indexed ? " +index" : "");
  g_results[name] = r;
  state.counters["rows"] = rows;
  state.counters["floor_p50_us"] = r.floor;
  state.counters["events_p50_us"] = r.events;
  if (r.floor > 0) state.counters["ratio"] = r.events / r.floor;
}

std::map<int, fs::path> g_insertFiles;  // rows → file (the floor uses "<file>-bare")

void BM_InsertBesideBareInsert(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  const fs::path& file = g_insertFiles.at(rows);
  EventDb db(win32::ToWindowsPath(file));
  sqlite3* bare = OpenRaw(file.string() + "-bare");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(bare, kInsertSql, -1, &insert, nullptr);
  std::mt19937 random(11);
  std::vector<double> floors, events;
  int index = rows;
  for (auto _ : state) {
    json event = MakeEvent(index++, random);
    std::string data = norv::events::DumpCompact(event);
    auto t0 = Now();
    int64_t id = -1;
    bool ok = db.Insert(event, id);
    auto t1 = Now();
    sqlite3_reset(insert);
    BindRow(insert, event, data);
    ok = sqlite3_step(insert) == SQLITE_DONE && ok;
    auto t2 = Now();
    if (!ok) {
      state.SkipWithError("insert failed");
      break;
    }
    events.push_back(Micros(t1 - t0).count());
    floors.push_back(Micros(t2 - t1).count());
  }
  sqlite3_finalize(insert);
  sqlite3_close(bare);
  Result r{Percentile(floors, 0.5), Percentile(events, 0.5), Percentile(floors, 0.99),
           Percentile(events, 0.99)};
  g_results["insert at " + std::to_string(rows)] = r;
  state.counters["floor_p50_us"] = r.floor;
  state.counters["events_p50_us"] = r.events;
  state.counters["floor_p99_us"] = r.floorP99;
  state.counters["events_p99_us"] = r.eventsP99;
  if (r.floor > 0) state.counters["ratio_p50"] = r.events / r.floor;
}

void PageArgs(benchmark::internal::Benchmark* b) {
  for (int indexed : {0, 1}) {
    for (int offset : {0, 5000, 50000}) b->Args({offset, 20, indexed});
  }
}

BENCHMARK(BM_PageBesideBareQuery)->Apply(PageArgs)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PageBesideBareQuery)
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->UseRealTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertBesideBareInsert)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/tolm-events-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  g_folder = folder;
  if (const char* env = std::getenv("TOLM_ROOT"); env == nullptr || *env == 0) {
    fs::create_directories(g_folder / "root");
    ::setenv("TOLM_ROOT", (g_folder / "root").c_str(), 1);
  }

  g_pages = MakeDatabase("pages", kEvents);
  g_pagesIndexed = g_folder / "pages-indexed";
  fs::copy_file(g_pages, g_pagesIndexed);
  {
    sqlite3* db = OpenRaw(g_pagesIndexed);
    Exec(db, "CREATE INDEX event_begin_time ON event(begin_time)");
    sqlite3_close(db);
  }
  for (int rows : {1000, 10000, 100000}) {
    fs::path file = MakeDatabase("insert-" + std::to_string(rows), rows);
    fs::copy_file(file, file.string() + "-bare");
    g_insertFiles[rows] = file;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-26s %12s %12s %8s %12s %12s\n", "case", "floor p50 us", "events p50 us", "ratio",
              "floor p99 us", "events p99 us");
  for (const auto& [name, r] : g_results) {
    if (r.floor <= 0) continue;
    std::printf("%-26s %12.1f %12.1f %7.2fx", name.c_str(), r.floor, r.events, r.events / r.floor);
    if (r.floorP99 > 0) std::printf(" %12.1f %12.1f", r.floorP99, r.eventsP99);
    std::printf("\n");
  }
  std::error_code ignored;
  fs::remove_all(g_folder, ignored);
  return 0;
}
