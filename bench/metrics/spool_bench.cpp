// The metrics plug-in's spool on a file of a scratch machine, beside its floor measured in the
// same run on a file in the same folder:
//
// Both sides have the spool's durability: a write-ahead log whose commits are written without a
// sync (the plug-in syncs the spool's log apart, see SpoolCache::Sync).
//
// Inserts: 1,000 payloads of 300 bytes through SpoolCache::InsertEvent, one commit each (a message
// spooled alone), beside a bare prepared insert of the same rows, one commit each; and the same
// rows in one batch (BeginBatch, EndBatch, as the worker spools what waited together), beside the
// bare insert of them in one transaction. Rows per second and the ratio.
//
// Walk: a group of 3,000 rows handed to an accepting sender and deleted in batches of 100 ids
// (SpoolCache::SendTopicEvents), beside a bare SELECT of the same rows in the same order and their
// deletes by the same batches of 100 ids.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "cache.h"

namespace {

namespace fs = std::filesystem;

constexpr int kInsertRows = 1000;
constexpr int kWalkRows = 3000;
const std::string kPayload(300, 'p');

fs::path g_folder;
std::map<std::string, std::pair<double, double>> g_results;  // case: (floor, spool) seconds

std::u16string SpoolPath() { return u"C:\\spool\\cache"; }
fs::path SpoolFile() { return fs::path(std::getenv("TOLM_ROOT")) / "drive_c" / "spool" / "cache"; }

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The spool's table in a file of its own, through a connection of the floor.
sqlite3* OpenFloor(const fs::path& file) {
  fs::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=NORMAL");
  Exec(db,
       "CREATE TABLE pelmo_event(id INTEGER PRIMARY KEY AUTOINCREMENT,sid VARCHAR(184),"
       "topic VARCHAR(32) NOT NULL,content_format VARCHAR(32) NOT NULL,data BLOB,"
       "content_type VARCHAR(32) NOT NULL,creation_time INTEGER DEFAULT CURRENT_TIMESTAMP)");
  return db;
}

// The rows through one prepared insert: in one transaction, or (`each`) one commit each.
void FloorInsert(sqlite3* db, int rows, bool each = false) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO pelmo_event (sid,topic,content_format,data,content_type) "
                     "VALUES (?2,?3,?4,?5,?7)",
                     -1, &insert, nullptr);
  if (!each) Exec(db, "BEGIN");
  for (int i = 0; i < rows; ++i) {
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 2, "S-1-5-18", -1, SQLITE_STATIC);
    sqlite3_bind_text16(insert, 3, u"alert", 10, SQLITE_STATIC);
    sqlite3_bind_text16(insert, 4, u"1", 2, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 5, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
    sqlite3_bind_text16(insert, 7, u"application/json", 32, SQLITE_STATIC);
    sqlite3_step(insert);
  }
  if (!each) Exec(db, "COMMIT");
  sqlite3_finalize(insert);
}

class Accepting : public dulvane::SpoolSender {
 public:
  int SendAgain(const dulvane::Payload& payload, const std::string&) override {
    benchmark::DoNotOptimize(payload.Data());
    return dulvane::kSendSent;
  }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void InsertBesideBareInsert(benchmark::State& state, bool batch, const char* name) {
  double floor = 0, spool = 0;
  int runs = 0;
  for (auto _ : state) {
    sqlite3* db = OpenFloor(g_folder / "floor-insert");
    auto start = std::chrono::steady_clock::now();
    FloorInsert(db, kInsertRows, !batch);
    floor += Seconds(start);
    sqlite3_close(db);

    fs::remove(SpoolFile());
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(SpoolFile().string() + suffix);
    dulvane::SpoolCache cache(SpoolPath());
    dulvane::StringPayload payload(kPayload);
    start = std::chrono::steady_clock::now();
    if (batch) cache.BeginBatch();
    for (int i = 0; i < kInsertRows; ++i) cache.InsertEvent(u"alert", u"1", payload, "S-1-5-18");
    if (batch) cache.EndBatch();
    spool += Seconds(start);
    ++runs;
  }
  state.counters["floor_rows_per_s"] = kInsertRows * runs / floor;
  state.counters["spool_rows_per_s"] = kInsertRows * runs / spool;
  g_results[name] = {floor / runs, spool / runs};
}

void BM_InsertsOneCommitEach(benchmark::State& state) {
  InsertBesideBareInsert(state, false, "insert 1000, each");
}
void BM_InsertsInOneBatch(benchmark::State& state) {
  InsertBesideBareInsert(state, true, "insert 1000, batch");
}

void BM_WalkBesideBareSelectAndDelete(benchmark::State& state) {
  double floor = 0, spool = 0;
  int runs = 0;
  for (auto _ : state) {
    sqlite3* db = OpenFloor(g_folder / "floor-walk");
    FloorInsert(db, kWalkRows);
    auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, sid, data, content_type FROM pelmo_event WHERE topic='alert' "
                       "AND content_format='1' ORDER BY creation_time,id",
                       -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW)
      benchmark::DoNotOptimize(sqlite3_column_blob(select, 2));
    sqlite3_finalize(select);
    for (int first = 1; first <= kWalkRows; first += 100) {
      std::string text = "DELETE FROM pelmo_event WHERE id=" + std::to_string(first);
      for (int id = first + 1; id < first + 100 && id <= kWalkRows; ++id)
        text += " OR id=" + std::to_string(id);
      Exec(db, text.c_str());
    }
    floor += Seconds(start);
    sqlite3_close(db);

    fs::remove(SpoolFile());
    { dulvane::SpoolCache cache(SpoolPath()); }
    sqlite3* spoolDb = nullptr;
    sqlite3_open(SpoolFile().c_str(), &spoolDb);
    FloorInsert(spoolDb, kWalkRows);
    sqlite3_close(spoolDb);
    dulvane::SpoolCache cache(SpoolPath());
    Accepting sender;
    start = std::chrono::steady_clock::now();
    cache.SendTopicEvents(sender, u"alert", u"1");
    spool += Seconds(start);
    if (cache.CountRows() != 0) state.SkipWithError("rows left after the walk");
    ++runs;
  }
  g_results["walk 3000 rows"] = {floor / runs, spool / runs};
}

BENCHMARK(BM_InsertsOneCommitEach)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_InsertsInOneBatch)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WalkBesideBareSelectAndDelete)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/tolm-spool-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  g_folder = folder;
  fs::create_directories(g_folder / "root");
  ::setenv("TOLM_ROOT", (g_folder / "root").c_str(), 1);
  fs::create_directories(SpoolFile().parent_path());
  // The floor's files in the same folder as the spool's.
  g_folder = SpoolFile().parent_path();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-20s %14s %14s %8s\n", "case", "floor ms", "spool ms", "ratio");
  for (const auto& [name, r] : g_results)
    std::printf("%-20s %14.2f %14.2f %7.1fx\n", name.c_str(), r.first * 1000, r.second * 1000,
                r.second / r.first);
  std::printf("goal: spool ms <= 1.5x the floor in each case\n");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
