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

constexpr int kRepeats = 3;
const zendra::DocumentAccess kWrite{true, true, false};

double NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Store {
  zendra::Storage storage{u"C:\\data"};
  zendra::ChangeNotifier notifier{nullptr};
  zendra::Statistics statistics;
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Store() { CloseHandle(wake); }
};

// A document of its own product with 100 other values in it, as a machine document holds them.
std::unique_ptr<zendra::Settings> OpenDocument(Store& store, const std::u16string& product,
                                               bool journaled) {
  auto document = std::make_unique<zendra::Settings>(product, zendra::kMachineHive, &store.storage,
                                                     &store.notifier, store.wake,
                                                     &store.statistics);
  if (!journaled) document->DisableJournalForTesting();
  for (int i = 0; i < 100; ++i)
    document->SetValue(ZendraPath::FromText("windows.other.v" + std::to_string(i)), i, kWrite, "");
  document->Flush();
  return document;
}

// Mean microseconds per write of `writers` threads each making `each` writes to paths of their
// own; the best of kRepeats runs.
double MeasureSets(zendra::Settings& document, int writers, int each) {
  double best = 1e300;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
      threads.emplace_back([&, w] {
        const ZendraPath path = ZendraPath::FromText("windows.bench.w" + std::to_string(w));
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < each; ++i)
          if (document.SetValue(path, int64_t{repeat} * each + i + 1, kWrite, "bench") != 0)
            ++failures;
      });
    const double start = NowUs();
    go = true;
    for (std::thread& thread : threads) thread.join();
    const double elapsed = NowUs() - start;
    if (failures.load() != 0) std::fprintf(stderr, "%d writes failed\n", failures.load());
    best = std::min(best, elapsed / (writers * each));
    document.Flush();  // empties the journal between runs, as the periodic flush does
  }
  return best;
}

// The floor: the bytes of one write's journal record, appended with pwrite and fdatasync.
double MeasureBare(const fs::path& folder, size_t recordSize, int count) {
  double best = 1e300;
  const std::string bytes(recordSize, 'r');
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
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
    best = std::min(best, (NowUs() - start) / count);
    ::close(fd);
    fs::remove(file);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::printf(
        "journal_bench: the settings store's write cost with its change journal, beside a\n"
        "journal-less write and a bare pwrite + fdatasync of the same bytes (TOLM_ROOT picks the\n"
        "machine root; a fresh one in /tmp otherwise).\n");
    return 0;
  }
  if (const char* env = std::getenv("TOLM_ROOT"); env == nullptr || *env == 0) {
    char templ[] = "/tmp/tolm-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return 1;
    ::setenv("TOLM_ROOT", templ, 1);
  }
  const fs::path folder = *win32::ToPosixPath(u"C:\\data");
  fs::create_directories(folder);

  // The record one of the bench's writes puts into the journal.
  json operations = json::array({json{{"p", {"local", "windows", "bench", "w0"}}, {"v", 12345}}});
  const size_t recordSize = zendra::EncodeJournalRecord(operations.dump()).size();

  Store store;
  auto journaled = OpenDocument(store, u"journaled", true);
  auto memoryOnly = OpenDocument(store, u"memory", false);

  const double bare = MeasureBare(folder, recordSize, 300);
  const double journaled1 = MeasureSets(*journaled, 1, 300);
  const double memory1 = MeasureSets(*memoryOnly, 1, 3000);
  const double journaled16 = MeasureSets(*journaled, 16, 100);
  const double memory16 = MeasureSets(*memoryOnly, 16, 500);

  std::printf("\nsettings write cost on %s (us per write, best of %d runs; record %zu bytes)\n",
              folder.c_str(), kRepeats, recordSize);
  std::printf("%-12s %14s %14s %14s %22s %22s\n", "writers", "journal-less", "journaled",
              "bare+fdatasync", "journaled/bare (<=1.2)", "journaled/less (<=1.5)");
  std::printf("%-12s %14.1f %14.1f %14.1f %21.2fx %21.2fx\n", "1", memory1, journaled1, bare,
              journaled1 / bare, journaled1 / memory1);
  std::printf("%-12s %14.1f %14.1f %14s %22s %21.2fx\n", "16", memory16, journaled16, "-", "-",
              journaled16 / memory16);
  std::printf("16 writers sharing syncs: %.2f writes per fdatasync; floor bare/16 = %.1f us\n",
              bare / journaled16, bare / 16);
  return 0;
}
