// Alerts per second through the event-log sink (provider check, message template, and a
// registration, one event write and an unregistration per alert, as the sink does) against the
// real event log on a fresh machine root with the product's providers installed, beside its floor
// in the same run: EventWrite of the same four fields on one registration held throughout. And
// EventWrite's own floor: a plain SQLite insert of the same record into a log of the same schema
// and durability (WAL, synchronous=NORMAL, one transaction a record), which shows what publishing
// the readers' copy adds to a write. And EventWrite again on a log filled to its bound, beside the
// same on the fresh log. Prints the rates and their ratios.
//
// Run: build/bench/evt_sink_bench (uses a fresh machine root in /tmp; needs root to install the
// providers).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "evt_sink.h"
#include "win32/eventlog.h"
#include "win32/machine.h"

namespace {

using nlohmann::json;
using norv::alerts::AlertRecord;

std::map<std::string, double> g_rate;  // alerts per second, by name

const AlertRecord& Alert() {
  static const AlertRecord alert{17000000001234567, "sentrel.malware.block",
                                 json{{"path", "C:\\Users\\bench\\Downloads\\sample.exe"},
                                      {"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}}};
  return alert;
}

void Record(benchmark::State& state, const std::string& name,
            std::chrono::steady_clock::duration total) {
  double seconds = std::chrono::duration<double>(total).count();
  if (seconds <= 0) return;
  double rate = static_cast<double>(state.iterations()) / seconds;
  g_rate[name] = rate;
  state.counters["alerts_per_s"] = rate;
}

void BM_ThroughTheSink(benchmark::State& state) {
  norv::alerts::TolmEvtAlertSink sink;
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    bool sent = sink.sendAlert(Alert());
    total += std::chrono::steady_clock::now() - begin;
    if (!sent) {
      state.SkipWithError("the sink refused the alert");
      return;
    }
  }
  Record(state, "sink", total);
}

// EventWrite of the alert on one registration, on a log filled first to `fill` bytes of other
// records (0: as it is).
void EventWriteOnOneRegistration(benchmark::State& state, const std::string& name, size_t fill) {
  norv::alerts::SentrelProviderInfo provider;
  GUID guid = provider.getProviderGuid();
  EVENT_DESCRIPTOR descriptor = *provider.getEventDescriptor(Alert().alertType);
  std::u16string message = provider.formatEventMessage(Alert());
  norv::alerts::EventPayload payload = norv::alerts::MakeAlertPayload(message, Alert());
  const auto& text0 = std::get<std::u16string>(payload[0]);
  long long time = std::get<long long>(payload[1]);
  const auto& text2 = std::get<std::u16string>(payload[2]);
  const auto& text3 = std::get<std::u16string>(payload[3]);
  EVENT_DATA_DESCRIPTOR fields[4];
  auto describe = [](EVENT_DATA_DESCRIPTOR& field, const std::u16string& text) {
    EventDataDescCreate(&field, text.c_str(),
                        static_cast<ULONG>((text.size() + 1) * sizeof(char16_t)));
  };
  describe(fields[0], text0);
  EventDataDescCreate(&fields[1], &time, sizeof time);
  describe(fields[2], text2);
  describe(fields[3], text3);
  REGHANDLE handle = 0;
  if (EventRegister(&guid, nullptr, nullptr, &handle) != ERROR_SUCCESS) {
    state.SkipWithError("EventRegister failed");
    return;
  }
  const std::u16string filler(16000, u'f');
  EVENT_DATA_DESCRIPTOR large[4] = {fields[0], fields[1], fields[2], fields[3]};
  describe(large[3], filler);
  for (size_t filled = 0; filled < fill; filled += large[3].Size) {
    if (EventWrite(handle, &descriptor, 4, large) != ERROR_SUCCESS) {
      state.SkipWithError("EventWrite failed while filling the log");
      return;
    }
  }
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    ULONG status = EventWrite(handle, &descriptor, 4, fields);
    total += std::chrono::steady_clock::now() - begin;
    if (status != ERROR_SUCCESS) {
      state.SkipWithError("EventWrite failed");
      break;
    }
  }
  EventUnregister(handle);
  Record(state, name, total);
}

void BM_EventWriteOnOneRegistration(benchmark::State& state) {
  EventWriteOnOneRegistration(state, "event_write", 0);
}

// The same on a log at its bound (4 MiB), where each write also drops the oldest record: a
// write's cost must not grow with the log.
void BM_EventWriteOnAFullLog(benchmark::State& state) {
  EventWriteOnOneRegistration(state, "event_write_full", 4u << 20);
}

// The live log's insert alone, as EventWrite makes it, on a database of the same schema.
void BM_PlainSqliteInsert(benchmark::State& state) {
  norv::alerts::SentrelProviderInfo provider;
  std::u16string message = provider.formatEventMessage(Alert());
  norv::alerts::EventPayload payload = norv::alerts::MakeAlertPayload(message, Alert());
  std::vector<win32::eventlog::Field> fields(4);
  auto text = [](const std::u16string& t) {
    return std::string(reinterpret_cast<const char*>(t.c_str()), (t.size() + 1) * sizeof(char16_t));
  };
  long long time = std::get<long long>(payload[1]);
  fields[0].bytes = text(std::get<std::u16string>(payload[0]));
  fields[1].bytes.assign(reinterpret_cast<const char*>(&time), sizeof time);
  fields[2].bytes = text(std::get<std::u16string>(payload[2]));
  fields[3].bytes = text(std::get<std::u16string>(payload[3]));
  const std::string blob = win32::eventlog::EncodeFields(fields);
  std::string path = (win32::machine::Root() / "plain.db").string();
  sqlite3* db = nullptr;
  auto exec = [&](const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK || !exec("PRAGMA journal_mode=WAL") ||
      !exec("PRAGMA synchronous=NORMAL") ||
      !exec("CREATE TABLE records(seq INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL,"
            " provider TEXT NOT NULL, provider_name TEXT NOT NULL, id INTEGER, version INTEGER,"
            " channel INTEGER, level INTEGER, opcode INTEGER, task INTEGER, keyword INTEGER,"
            " pid INTEGER, tid INTEGER, fields BLOB, size INTEGER NOT NULL);"
            "CREATE INDEX records_time ON records(time);"
            "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER);"
            "INSERT INTO meta VALUES('bytes', 0);")) {
    state.SkipWithError("the plain database could not be made");
    sqlite3_close(db);
    return;
  }
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    sqlite3_stmt* insert = nullptr;
    bool ok = exec("BEGIN IMMEDIATE") &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO records(time, provider, provider_name, id, version,"
                                 " channel, level, opcode, task, keyword, pid, tid, fields, size)"
                                 " VALUES(?,'{00000000-0000-0000-0000-000000000000}',"
                                 "'Norvane-QLM-Norvane Sentrel',1,0,9,1,0,0,0,1,1,?,?)",
                                 -1, &insert, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(insert, 1, time);
      sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 3, static_cast<int64_t>(blob.size()) + 64);
      ok = sqlite3_step(insert) == SQLITE_DONE;
    }
    sqlite3_finalize(insert);
    ok = ok && exec("UPDATE meta SET value = value + 1 WHERE key = 'bytes'") && exec("COMMIT");
    total += std::chrono::steady_clock::now() - begin;
    if (!ok) {
      state.SkipWithError("the plain insert failed");
      break;
    }
  }
  sqlite3_close(db);
  Record(state, "plain_insert", total);
}

BENCHMARK(BM_PlainSqliteInsert)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventWriteOnOneRegistration)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThroughTheSink)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventWriteOnAFullLog)->Iterations(3000)->Unit(benchmark::kMicrosecond);

bool InstallProviders() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execl(EVENTLOG_TOOL, "eventlog", "install", PROVIDERS_MANIFEST, nullptr);
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/evt-sink-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::setenv("TOLM_ROOT", root, 1);
  int status = 1;
  win32::machine::OpenOwnedFolder("eventlog", 01777);
  if (!InstallProviders()) {
    std::fprintf(stderr, "evt_sink_bench: the providers could not be installed (run as root)\n");
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_rate["sink"] > 0 && g_rate["event_write"] > 0)
      std::printf(
          "alerts per second: through the sink %.0f, EventWrite on one registration %.0f: "
          "ratio %.2f\n",
          g_rate["sink"], g_rate["event_write"], g_rate["event_write"] / g_rate["sink"]);
    if (g_rate["plain_insert"] > 0 && g_rate["event_write"] > 0)
      std::printf("records per second: plain SQLite insert %.0f, EventWrite %.0f: ratio %.2f\n",
                  g_rate["plain_insert"], g_rate["event_write"],
                  g_rate["plain_insert"] / g_rate["event_write"]);
    if (g_rate["event_write_full"] > 0 && g_rate["event_write"] > 0)
      std::printf("EventWrite per second: on a fresh log %.0f, on a full log %.0f: ratio %.2f\n",
                  g_rate["event_write"], g_rate["event_write_full"],
                  g_rate["event_write"] / g_rate["event_write_full"]);
    status = 0;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
