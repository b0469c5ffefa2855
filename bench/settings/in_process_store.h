// What the benchmarks of a settings document's own work share: a store's parts in this process
// (storage, notifier, statistics) on a fresh machine root, and a monotonic clock in microseconds.
// Not thread-safe; owned by the benchmark's main thread.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>

#include "change_notifier.h"
#include "statistics.h"
#include "storage.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace settings_bench {

inline double NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The parts a document is made with; its documents live in C:\data of the machine.
struct InProcessStore {
  zendra::Storage storage{u"C:\\data"};
  zendra::ChangeNotifier notifier{nullptr};
  zendra::Statistics statistics;
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~InProcessStore() { CloseHandle(wake); }
};

// A fresh machine root in /tmp unless TOLM_ROOT names one; the documents' folder, made. Empty
// when no root could be made.
inline std::filesystem::path PrepareDataFolder() {
  if (const char* env = std::getenv("TOLM_ROOT"); env == nullptr || *env == 0) {
    char templ[] = "/tmp/tolm-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return {};
    ::setenv("TOLM_ROOT", templ, 1);
  }
  const std::filesystem::path folder = *win32::ToPosixPath(u"C:\\data");
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace settings_bench
