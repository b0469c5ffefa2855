// A durable set's cost through the client library against the store in a real Garrow on a fresh
// machine root on the disk: `TolmZendra_SetInt64` of a new value each time, answered after its
// journal record's fdatasync. Beside it, in the same run and on the same disk (the store's data
// folder): a bare pwrite + fdatasync of a record of the same size at the end of a file (the
// goal's floor), and, for reference, the same into a file grown ahead of it, as the journal
// grows its own (a sync with no new size to write is cheaper). Then 8 writers in 8 processes,
// each its own value of the same document, their acknowledged sets per second beside one writer's
// (the journal's group commit lets writers who wait at once share a sync). The three take turns in
// every round, the bare sync on both sides of the one writer's turn and the one writer's turn on
// both sides of the 8 writers' (the disk's pace drifts on a busy machine: each ratio compares
// figures taken around the same moment); each figure is the median over the rounds with the
// spread (lowest and highest).
// Goals: one writer at most 1.3 x the bare write + sync; 8 writers at least 4 x one writer's sets
// per second.
//
// Run: build-release/bench/durable_set_bench [rounds] [seconds per turn] (e.g. under
// taskset -c 0,1).
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keltra/zendra_api.h"
#include "support/arguments.h"
#include "support/idle_state.h"
#include "support/store_machine.h"

namespace {

constexpr int kWriters = 8;

double NowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What one writer process reports, in memory shared with the benchmark process.
struct WriterSlot {
  std::atomic<int> ready{0};
  std::atomic<int64_t> acknowledged{0};
  std::atomic<int64_t> failed{0};
  double medianUs = 0;
};
struct Shared {
  std::atomic<int> go{0};
  double endUs = 0;
  WriterSlot writers[kWriters];
};

// A writer: its own handle, then sets of new values of bench.w<index> until the turn's end.
void Write(Shared* shared, int index, int round) {
  WriterSlot& slot = shared->writers[index];
  int error = -1;
  TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"durable-bench", &error);
  const std::string narrow = "bench.w" + std::to_string(index);
  const std::u16string path(narrow.begin(), narrow.end());
  // The first set creates the value, outside the measurement.
  if (handle == nullptr || TolmZendra_SetInt64(handle, path.c_str(), -1 - round) != 0) {
    slot.failed = 1;
    slot.ready = 1;
    return;
  }
  slot.ready = 1;
  while (shared->go.load() == 0) ::usleep(100);
  std::vector<double> micros;
  micros.reserve(100000);
  int64_t value = int64_t{round} * 100000000;
  while (NowUs() < shared->endUs) {
    const double start = NowUs();
    if (TolmZendra_SetInt64(handle, path.c_str(), ++value) != 0) {
      ++slot.failed;
      continue;
    }
    micros.push_back(NowUs() - start);
  }
  slot.acknowledged = static_cast<int64_t>(micros.size());
  slot.medianUs = bench::SpreadOf(micros).median;
  TolmZendra_CloseHandle(handle);
}

struct Turn {
  double setsPerSecond = 0;
  double medianUs = 0;  // of the first writer
  bool ok = false;
};

// `writers` writer processes for `seconds`; their acknowledged sets per second in all.
Turn RunWriters(Shared* shared, int writers, double seconds, int round) {
  new (shared) Shared();
  std::vector<pid_t> children;
  for (int i = 0; i < writers; ++i)
    children.push_back(bench::RunChild([=] { Write(shared, i, round); }));
  for (int i = 0; i < writers; ++i)
    while (shared->writers[i].ready.load() == 0) ::usleep(1000);
  shared->endUs = NowUs() + seconds * 1e6;
  shared->go = 1;
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  Turn turn;
  turn.ok = true;
  int64_t acknowledged = 0;
  for (int i = 0; i < writers; ++i) {
    acknowledged += shared->writers[i].acknowledged;
    if (shared->writers[i].failed != 0) turn.ok = false;
  }
  turn.setsPerSecond = static_cast<double>(acknowledged) / seconds;
  turn.medianUs = shared->writers[0].medianUs;
  return turn;
}

// The size of the journal record a writer's set appends: its header and the operation.
size_t RecordBytes() {
  const std::string payload = R"([{"p":["local","bench","w0"],"v":100000123}])";
  return 8 + payload.size();
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 2,
      "Usage: durable_set_bench [ROUNDS] [SECONDS_PER_TURN]\n"
      "A durable set's cost through the client library against the store in a real\n"
      "Garrow on a fresh machine root on the disk: `TolmZendra_SetInt64` of a new\n"
      "value each time, answered after its journal record's fdatasync.\n"
      "See bench/settings/durable_set_bench.cpp for the defaults and the goal.\n");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double seconds = argc > 2 ? std::max(0.2, std::atof(argv[2])) : 2.0;
  bench::StoreMachine machine("durable-set-bench",
                              {GARROW_PATH, ZORVEL_PATH, BEXLO_PATH, SKARN_PATH, QUILLET_32_PATH});
  if (!machine.ok()) return 1;
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 1;
  auto* shared = static_cast<Shared*>(memory);
  std::vector<double> floorUs, roomUs, oneUs, oneRate, manyRate, ratio, roomRatio, scale;
  for (int round = 0; round < rounds; ++round) {
    const double before = bench::WriteSyncMicros(machine.dataFolder(), RecordBytes(), 100);
    const double roomBefore =
        bench::WriteSyncMicros(machine.dataFolder(), RecordBytes(), 100, true);
    const Turn one = RunWriters(shared, 1, seconds, round);
    const double roomAfter = bench::WriteSyncMicros(machine.dataFolder(), RecordBytes(), 100, true);
    const double after = bench::WriteSyncMicros(machine.dataFolder(), RecordBytes(), 100);
    const Turn many = RunWriters(shared, kWriters, seconds, round);
    const Turn oneAgain = RunWriters(shared, 1, seconds, round);
    if (!one.ok || !many.ok || !oneAgain.ok || before <= 0 || after <= 0 || roomBefore <= 0 ||
        roomAfter <= 0) {
      std::fprintf(stderr, "durable_set_bench: a set failed\n");
      return 1;
    }
    const double floor = (before + after) / 2;
    const double single = (one.setsPerSecond + oneAgain.setsPerSecond) / 2;
    floorUs.push_back(floor);
    roomUs.push_back((roomBefore + roomAfter) / 2);
    roomRatio.push_back(one.medianUs / roomUs.back());
    oneUs.push_back(one.medianUs);
    oneRate.push_back(single);
    manyRate.push_back(many.setsPerSecond);
    ratio.push_back(one.medianUs / floor);
    scale.push_back(many.setsPerSecond / single);
  }
  auto print = [](const char* what, const std::vector<double>& values, const char* unit) {
    const bench::Spread s = bench::SpreadOf(values);
    std::printf("%-44s %10.2f [%9.2f-%9.2f] %s\n", what, s.median, s.low, s.high, unit);
  };
  std::printf("\ndurable sets through the client library on %s\n", machine.dataFolder().c_str());
  std::printf("(median [lowest-highest] of %d rounds of %.1f s per turn; record of %zu bytes)\n",
              rounds, seconds, RecordBytes());
  std::printf("%s\n", bench::IdleProcessorsLine().c_str());
  print("bare pwrite + fdatasync", floorUs, "us");
  print("one writer's set", oneUs, "us");
  print("one writer / bare (goal <= 1.3)", ratio, "x");
  print("bare pwrite + fdatasync in a grown file", roomUs, "us");
  print("one writer / that (no goal)", roomRatio, "x");
  print("one writer (mean of its turns)", oneRate, "sets/s");
  print("8 writers in 8 processes", manyRate, "sets/s");
  print("8 writers / one writer (goal >= 4)", scale, "x");
  ::munmap(memory, sizeof(Shared));
  return 0;
}
