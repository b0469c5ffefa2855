// The converter's first synchronisation of a generated table of 1,000 store-to-engine integer
// definitions, against the real store (Zorvel in a Garrow) and the real engine service on a fresh
// machine root, beside its floor measured in the same run: as many bare store reads and engine
// writes of changed values (and, for information, as many engine reads: the compare before each
// write). Each round gives every store key a new value first, so that every definition writes;
// the two are timed in alternating order (a batch of engine writes slows the batch right after
// it) and the best round of each is kept. Prints both times, the ratio and the goal (within 1.5x).
//
// Run: build/bench/settingssync_bench [DEFINITIONS] [ROUNDS] (a fresh machine root in /tmp; the
// store and the engine service are started on it and ended afterwards).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/win32_registry.h"
#include "settingssync/settings_converter.h"
#include "support/arguments.h"
#include "support/machine_root.h"
#include "support/store_host.h"
#include "win32/path.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace keltra = settingssync::keltra;
namespace kavo = settingssync::kavo;

class BenchConverter : public SettingsConverter {
 public:
  explicit BenchConverter(int count) : SettingsConverter(nullptr, u"S-1-5-18") {
    for (int i = 0; i < count; ++i)
      addSetting(StoreKey(i), EngineKey(i), SettingDefinition::kStoreToEngine,
                 bind(&SettingsConverter::convertInt));
  }
  static std::u16string StoreKey(int i) {
    std::string key = "bench.store.k" + std::to_string(i);
    return std::u16string(key.begin(), key.end());
  }
  static std::string EngineKey(int i) { return "bench.engine.k" + std::to_string(i); }
  static std::string FloorKey(int i) { return "bench.floor.k" + std::to_string(i); }
};

void MapEngineLibrary() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry map;
    map.SetViewFlags(view);
    std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\1400";
    map.CreateKey(key);
    map.WriteString(key, u"kavoapi32.dll", win32::ToWindowsPath(KAVOAPI32_PATH));
  }
}

pid_t StartEngine() {
  std::string engine = KAVO_ENGINE_PATH;
  char console[] = "--console";
  char* args[] = {engine.data(), console, nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawn(&pid, engine.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  for (int i = 0; i < 200; ++i) {
    int32_t value = 0;
    if (kavo::NORVKAVO_GetSettingInt("kavo.stat.oas.en", &value) == NORVKAVO_OK) return pid;
    ::usleep(50000);
  }
  return pid;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 2,
      "Usage: settingssync_bench [COUNT] [ROUNDS]\n"
      "The converter's first synchronisation of a generated table of 1,000\n"
      "store-to-engine integer definitions, against the real store (Zorvel in a\n"
      "Garrow) and the real engine service on a fresh machine root, beside its floor\n"
      "measured in the same run: as many bare store reads and engine writes of\n"
      "changed values (and, for information, as many engine reads: the compare before\n"
      "each write).\n"
      "See bench/settingssync/settingssync_bench.cpp for the defaults and the goal.\n");
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  bench::MachineRoot root("settingssync-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  int status = 1;
  pid_t store = -1, engine = -1;
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  MapEngineLibrary();
  // The level an installation logs at.
  NorvTolmLog_OpenW(u"TOLM", u"SettingsConverterPlugin", 4, 0);
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Skarn.dll", SKARN_PATH},
                                   {u"Quillet_32.dll", QUILLET_32_PATH}},
                                  ZORVEL_PATH)) {
    std::fprintf(stderr, "settingssync_bench: the machine root could not be prepared\n");
  } else if ((store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "settingssync_bench: the store did not start\n");
  } else if (BindSettingsClient() != 0 || BindEnginePlatform() != 0) {
    std::fprintf(stderr, "settingssync_bench: the client libraries could not be bound\n");
  } else if ((engine = StartEngine()) < 0) {
    std::fprintf(stderr, "settingssync_bench: the engine service did not start\n");
  } else {
    int error = -1;
    TolmZendraHandle raw =
        keltra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"settingssync-bench", &error);
    BenchConverter converter(count);
    // Handle and context only: the bench's own store writes between rounds must not reach the
    // converter as notifications while it is timed.
    if (raw == nullptr || !converter.initZendra() || !converter.initKAVOAPI()) {
      std::fprintf(stderr, "settingssync_bench: no store handle or engine context: %d\n", error);
    } else {
      double floor = 1e9, sync = 1e9, reads = 1e9;
      bool ok = true;
      for (int round = 1; round <= rounds && ok; ++round) {
        for (int i = 0; i < count && ok; ++i)
          ok = keltra::TolmZendra_SetInt64(raw, BenchConverter::StoreKey(i).c_str(),
                                           round * 100000 + i) == 0;
        auto measureFloor = [&] {
          Clock::time_point start = Clock::now();
          for (int i = 0; i < count && ok; ++i) {
            int readError = 0;
            int32_t value = keltra::TolmZendra_GetInt32(raw, BenchConverter::StoreKey(i).c_str(), 0,
                                                        &readError);
            ok = readError == 0 && kavo::NORVKAVO_SetSettingInt(BenchConverter::FloorKey(i).c_str(),
                                                                value) == NORVKAVO_OK;
          }
          floor = std::min(floor, Seconds(start));
        };
        auto measureSync = [&] {
          Clock::time_point start = Clock::now();
          converter.synchronizeAll();
          sync = std::min(sync, Seconds(start));
        };
        // Alternated, so that neither always follows the other's disk writes.
        if (round % 2 == 1) {
          measureFloor();
          measureSync();
        } else {
          measureSync();
          measureFloor();
        }
        // Also measured: the engine read each compare-then-write makes before its write.
        Clock::time_point start = Clock::now();
        for (int i = 0; i < count && ok; ++i) {
          int32_t value = 0;
          ok = kavo::NORVKAVO_GetSettingInt(BenchConverter::FloorKey(i).c_str(), &value) ==
               NORVKAVO_OK;
        }
        reads = std::min(reads, Seconds(start));
        int32_t last = 0;
        ok = ok &&
             kavo::NORVKAVO_GetSettingInt(BenchConverter::EngineKey(count - 1).c_str(), &last) ==
                 NORVKAVO_OK &&
             last == round * 100000 + count - 1;
      }
      if (!ok) {
        std::fprintf(stderr, "settingssync_bench: a read or write failed\n");
      } else {
        double ratio = sync / floor;
        std::printf(
            "first synchronisation of %d definitions: %.1f ms; bare store reads and engine "
            "writes: %.1f ms; ratio %.2f (goal within 1.5x: %s); engine reads alone: %.1f ms\n",
            count, sync * 1e3, floor * 1e3, ratio, ratio <= 1.5 ? "met" : "missed", reads * 1e3);
        status = 0;
      }
    }
    converter.Stop();
    if (raw != nullptr) keltra::TolmZendra_CloseHandle(raw);
  }
  bench::StopProcess(engine);
  bench::StopProcess(store);
  NorvTolmLog_Close();
  return status;
}
