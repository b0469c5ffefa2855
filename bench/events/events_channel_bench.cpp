// The events store through its channel, hosted by a real Garrow on a temporary machine: the
// latency of an add (p50 and p99) with 100,000 events stored, beside a bare messaging round trip
// with the same payload and an SQLite insert of the same row into a table of the same size; and
// the fan-out of one add's notification to 1, 10 and 100 callback lists with one dead list among
// them, beside the same number of bare messages sent one after the other.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bexlo/bexlo.h"
#include "norv/events/event_db.h"
#include "support/events_host.h"
#include "support/machine_root.h"

namespace {

constexpr const char* kChannel = bench::kEventsChannel;
constexpr int kStoredRows = 100000;
const std::string kEvent =
    R"({"begin_time":1700000000,"category":6,"end_time":1700000000,"importance":3,)"
    R"("parameters":{"PRODUCT_NAME":"Vessa","PRODUCT_VERSION":"1.2.3"},"type":"product_updated"})";

using Clock = std::chrono::steady_clock;

int Request(const char* channel, unsigned type, const std::string& payload,
            HANDLE server = nullptr) {
  HANDLE message = nullptr;
  if (BexloCreateMessage(&message) != 0) return -1;
  BexloSendOptions options{40, 5000, nullptr, server, nullptr, 0};
  int result = BexloSend(channel, BEXLO_SCOPE_SERVICES, type, payload.data(), payload.size(),
                         message, &options);
  BexloDeleteMessage(message);
  return result;
}

int Echo(unsigned, const void* data, size_t length, HANDLE message, void*) {
  static const char kReply[] = R"({"data":{"ref_id":100001},"status":0})";
  BexloMessageSetResponse(message, kReply, sizeof(kReply) - 1);
  (void)data;
  (void)length;
  return 1;
}

void Percentiles(benchmark::State& state, std::vector<double>& micros, const char* prefix) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters[std::string(prefix) + "p50_us"] = micros[micros.size() / 2];
  state.counters[std::string(prefix) + "p99_us"] = micros[micros.size() * 99 / 100];
}

// Each add through the store beside its two floors: a bare round trip with the same payload to a
// server that answers at once, and an auto-committed SQLite insert of the same row into a table of
// the same size.
void BM_AddThroughChannel(benchmark::State& state) {
  std::vector<double> store, bare, sqlite;
  HANDLE echo = nullptr;
  BexloRunServer(&echo, "EVENTS_BENCH_ECHO", 64, &Echo, nullptr, 0);
  std::string path = std::string(::getenv("TOLM_ROOT")) + "/floor.db";
  bench::FillEventsDatabase(path, kStoredRows, kEvent);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO event (sid,category,type,importance,begin_time,end_time,"
                     "expiration_time,data) VALUES (NULL,6,'product_updated',3,1,1,NULL,?1)",
                     -1, &insert, nullptr);
  auto micros = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (Request(kChannel, 101, kEvent) != 0) {
      state.SkipWithError("the store did not answer");
      break;
    }
    auto t1 = Clock::now();
    Request("EVENTS_BENCH_ECHO", 101, kEvent);
    auto t2 = Clock::now();
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, kEvent.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    auto t3 = Clock::now();
    store.push_back(micros(t0, t1));
    bare.push_back(micros(t1, t2));
    sqlite.push_back(micros(t2, t3));
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  BexloStopServer(echo);
  Percentiles(state, store, "store_");
  Percentiles(state, bare, "bare_bexlo_");
  Percentiles(state, sqlite, "sqlite_");
  if (!store.empty()) {
    state.counters["ratio_p50_vs_bexlo_plus_sqlite"] =
        state.counters["store_p50_us"] /
        (state.counters["bare_bexlo_p50_us"] + state.counters["sqlite_p50_us"]);
    state.counters["ratio_p99_vs_bexlo_plus_sqlite"] =
        state.counters["store_p99_us"] /
        (state.counters["bare_bexlo_p99_us"] + state.counters["sqlite_p99_us"]);
  }
}
BENCHMARK(BM_AddThroughChannel)->Iterations(1000)->Unit(benchmark::kMicrosecond);

struct Listener {
  std::string name;
  HANDLE server = nullptr;
  std::atomic<int>* counter = nullptr;
  static int OnMessage(unsigned type, const void*, size_t, HANDLE, void* context) {
    if (type == 200) static_cast<Listener*>(context)->counter->fetch_add(1);
    return 0;
  }
  void Run(std::string channel, std::atomic<int>* received) {
    name = std::move(channel);
    counter = received;
    BexloRunServer(&server, name.c_str(), 64, &Listener::OnMessage, this, 0);
  }
};

// One add reaching `lists` callback lists, one dead list among them (registered anew for every
// add, since a dead list is dropped after its first failed notification).
void BM_NotificationFanOut(benchmark::State& state) {
  const int lists = static_cast<int>(state.range(0));
  std::atomic<int> received{0};
  std::vector<Listener> listeners(lists);
  const std::string page = R"({"count":1,"offset":0})";
  for (int i = 0; i < lists; ++i) {
    listeners[i].Run("EVENTS_BENCH_LIST_" + std::to_string(i), &received);
    Request(kChannel, 104, page, listeners[i].server);
  }
  const std::string notification = R"({"event":)" + kEvent + R"(,"hint":33})";
  std::vector<double> store, floor;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Listener dead;
    dead.Run("EVENTS_BENCH_DEAD_" + std::to_string(round++), &received);
    Request(kChannel, 104, page, dead.server);
    BexloStopServer(dead.server);
    received = 0;
    state.ResumeTiming();
    auto begin = Clock::now();
    Request(kChannel, 101, kEvent);
    while (received.load() < lists) std::this_thread::yield();
    auto middle = Clock::now();
    // The floor: the same notification sent straight to every list, one after the other.
    for (Listener& listener : listeners) {
      BexloSendOptions options{40, 2000, nullptr, nullptr, nullptr, 0};
      BexloSend(listener.name.c_str(), BEXLO_SCOPE_CALLBACK, 200, notification.data(),
                notification.size(), nullptr, &options);
    }
    auto end = Clock::now();
    store.push_back(std::chrono::duration<double, std::micro>(middle - begin).count());
    floor.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  for (Listener& listener : listeners) BexloStopServer(listener.server);
  Percentiles(state, store, "store_");
  Percentiles(state, floor, "bare_sends_");
  if (state.counters.count("bare_sends_p50_us") && state.counters["bare_sends_p50_us"] > 0)
    state.counters["ratio_p50"] =
        state.counters["store_p50_us"] / state.counters["bare_sends_p50_us"];
}
BENCHMARK(BM_NotificationFanOut)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::MachineRoot root("events-bench");
  if (!root.Made()) return 1;
  bench::RegisterEventsStore(BEXLO_PATH, VENDREL_PATH);
  if (!bench::MakeEventsDatabase(kStoredRows, kEvent)) return 1;
  pid_t host = bench::StartEventsHost(GARROW_PATH);
  bench::RunBenchmarks(argc, argv);
  bench::EndEventsHost(host);
  return 0;
}
