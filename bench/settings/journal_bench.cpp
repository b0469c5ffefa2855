// The cost of a settings write with the change journal: a document's SetValue on a real machine
// root, journaled (the answer waits for the record's fdatasync, shared by concurrent writers) and
// journal-less (the change kept in memory until a flush, as the store did before the journal),
// with 1 and 16 concurrent writers on one document, beside the floor measured in the same run on
// the same folder: a bare pwrite + fdatasync of the same record bytes. Prints the mean cost per
// write in microseconds (wall time over writes) and the ratios.
//
// Run: build/bench/journal_bench (a fresh machine root in /tmp, which is on the disk, unless
// TOLM_ROOT is set; TOLM_ROOT=/dev/shm/<folder> shows the journal's own cost where a sync is
// nearly free).
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "change_notifier.h"
#include "in_process_store.h"
#include "journal.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zendra::ZendraPath;

constexpr int kRounds = 10;
const zendra::DocumentAccess kWrite{true, true, false};

using settings_bench::NowUs;
using Store = settings_bench::InProcessStore;

// A document of its own product with 100 other values in it, as a machine document holds them.
std::unique_ptr<zendra::Settings> OpenDocument(Store& store, const std::u16string& product,
                                               bool journaled) {
  auto document =
      std::make_unique<zendra::Settings>(product, zendra::kMachineHive, &store.storage,
                                         &store.notifier, store.wake, &store.statistics);
  if (!journaled) document->DisableJournalForTesting();
  for (int i = 0; i < 100; ++i)
    document->SetValue(ZendraPath::FromText("windows.other.v" + std::to_string(i)), i, kWrite, "");
  document->Flush();
  return document;
}

// Microseconds taken by `writers` threads each making `each` writes to a path of their own.
double RunSets(zendra::Settings& document, int writers, int each, int64_t base) {
  std::atomic<int> failures{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      const ZendraPath path = ZendraPath::FromText("windows.bench.w" + std::to_string(w));
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < each; ++i)
        if (document.SetValue(path, base + i + 1, kWrite, "bench") != 0) ++failures;
    });
  // Timed from when every writer runs: a thread's start on a busy machine is not a write's cost.
  while (ready.load() < writers) std::this_thread::yield();
  const double start = NowUs();
  go = true;
  for (std::thread& thread : threads) thread.join();
  const double elapsed = NowUs() - start;
  if (failures.load() != 0) std::fprintf(stderr, "%d writes failed\n", failures.load());
  document.Flush();  // empties the journal between runs, as the periodic flush does
  return elapsed;
}

// The floor: microseconds for `count` appends of the bytes of one write's journal record, each
// with pwrite and fdatasync, to a new file in the folder.
double RunBare(const fs::path& folder, size_t recordSize, int count) {
  const std::string bytes(recordSize, 'r');
  const fs::path file = folder / "bare.bench";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  off_t offset = 0;
  const double start = NowUs();
  for (int i = 0; i < count; ++i) {
    if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0)
      std::fprintf(stderr, "bare write failed\n");
    offset += static_cast<off_t>(bytes.size());
  }
  const double elapsed = NowUs() - start;
  ::close(fd);
  fs::remove(file);
  return elapsed;
}

// Total time and writes of one measured kind over the rounds.
struct Tally {
  double us = 0;
  double writes = 0;
  double PerWrite() const { return writes == 0 ? 0 : us / writes; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::printf(
        "journal_bench: the settings store's write cost with its change journal, beside a\n"
        "journal-less write and a bare pwrite + fdatasync of the same bytes (TOLM_ROOT picks the\n"
        "machine root; a fresh one in /tmp otherwise).\n");
    return 0;
  }
  const fs::path folder = settings_bench::PrepareDataFolder();
  if (folder.empty()) return 1;

  // The record one of the bench's writes puts into the journal.
  json operations = json::array({json{{"p", {"local", "windows", "bench", "w0"}}, {"v", 12345}}});
  const size_t recordSize = zendra::EncodeJournalRecord(operations.dump()).size();

  Store store;
  auto journaled = OpenDocument(store, u"journaled", true);
  auto memoryOnly = OpenDocument(store, u"memory", false);

  // The kinds take turns in every round, so that a disk whose syncs slow down or speed up
  // while the benchmark runs (other work on the machine) weighs on each of them alike.
  Tally bare, journaled1, memory1, journaled16, memory16;
  const uint64_t syncsBefore = journaled->JournalSyncsForTesting();
  for (int round = 0; round < kRounds; ++round) {
    const int64_t base = int64_t{round} * 1000;
    bare.us += RunBare(folder, recordSize, 50);
    bare.writes += 50;
    journaled1.us += RunSets(*journaled, 1, 50, base);
    journaled1.writes += 50;
    memory1.us += RunSets(*memoryOnly, 1, 300, base);
    memory1.writes += 300;
    journaled16.us += RunSets(*journaled, 16, 20, base);
    journaled16.writes += 16 * 20;
    memory16.us += RunSets(*memoryOnly, 16, 50, base);
    memory16.writes += 16 * 50;
  }
  const double syncs16 = static_cast<double>(journaled->JournalSyncsForTesting() - syncsBefore) -
                         journaled1.writes;  // a lone writer syncs once per write

  std::printf("\nsettings write cost on %s (us per write, mean over %d rounds; record %zu bytes)\n",
              folder.c_str(), kRounds, recordSize);
  std::printf("%-12s %14s %14s %14s %22s %22s\n", "writers", "journal-less", "journaled",
              "bare+fdatasync", "journaled/bare (<=1.2)", "journaled/less (<=1.5)");
  std::printf("%-12s %14.1f %14.1f %14.1f %21.2fx %21.2fx\n", "1", memory1.PerWrite(),
              journaled1.PerWrite(), bare.PerWrite(), journaled1.PerWrite() / bare.PerWrite(),
              journaled1.PerWrite() / memory1.PerWrite());
  std::printf("%-12s %14.1f %14.1f %14s %22s %21.2fx\n", "16", memory16.PerWrite(),
              journaled16.PerWrite(), "-", "-", journaled16.PerWrite() / memory16.PerWrite());
  std::printf(
      "16 writers: %.2f writes per journal sync; 16 writers sharing every sync would pay "
      "bare/16 = %.1f us each\n",
      syncs16 > 0 ? journaled16.writes / syncs16 : 0.0, bare.PerWrite() / 16);
  return 0;
}
