// A "list" of the file-control protocol through desktopui and the helper Gorvath (desktopui
// starts the helper elevated, sends the requests, the helper runs the engine's list task through
// its adapter, reads the blocked and excluded lists from the real store, and answers with every
// item), beside its floor measured in the same run: the engine's list task alone, launched
// through the platform library on a context of its own and waited for until its completion
// arrives. The engine's quarantine holds ITEMS rows, put in while the service is stopped.
//
// One desktopui run sends LISTS "list" requests back to back to one helper; a run with no request
// (the helper's start, its status message and "end") is measured beside it, and the difference
// divided by LISTS is the cost of one "list". Prints the medians over the rounds, the ratio to the
// list task and the goal (within 2x), and the whole run's ratio as well.
//
// Run: build/bench/filecontrol_list_bench [ITEMS] [ROUNDS] [LISTS] (a fresh machine root in /tmp;
// the engine service and the store are started on it and ended afterwards; the root is removed).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kavo_api/kavoapi_imports.h"
#include "norv/win32_registry.h"
#include "support/store_host.h"
#include "win32/path.h"
#include "win32/utf.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace api = kavo_api::imports;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool EngineAnswers() {
  return kavo::client::Exchange("tool", {{"op", "state"}}).value("r", 1u) == 0;
}

pid_t StartEngine() {
  std::string path = KAVO_ENGINE_PATH;
  char console[] = "--console";
  char* args[] = {path.data(), console, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t engine = -1;
  int error = posix_spawn(&engine, path.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  if (!WaitFor(&EngineAnswers, 20000)) {
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    return -1;
  }
  return engine;
}

void StopEngine(pid_t engine) {
  if (engine <= 0) return;
  ::kill(engine, SIGTERM);
  ::waitpid(engine, nullptr, 0);
}

// Rows as quarantining writes them, in one transaction (adding them one by one would measure the
// disk's syncs, not the list).
bool Fill(const std::filesystem::path& database, long items) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO items (type, itype, size, time, iname, content, uid, gid, mode,"
                     " sha256, stored, key) VALUES (?, ?, ?, ?, ?, ?, 1000, 1000, 420,"
                     " zeroblob(32), ?, zeroblob(48))",
                     -1, &insert, nullptr);
  bool ok = insert != nullptr;
  for (long i = 0; ok && i < items; ++i) {
    std::string name = i % 3 == 0 ? "Win32.Trojan.Agent.gen" : "EICAR-Test-File";
    std::string path =
        "/home/user" + std::to_string(i % 50) + "/Downloads/setup-" + std::to_string(i) + ".exe";
    std::string stored = "benchitem" + std::to_string(i);
    sqlite3_bind_int(insert, 1, i % 3 == 0 ? 3 : 1);
    sqlite3_bind_text(insert, 2, i % 3 == 0 ? "spyware" : "virus", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, 1000 + i * 37);
    sqlite3_bind_int64(insert, 4, 1700000000 + i * 60);
    sqlite3_bind_text(insert, 5, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, stored.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  sqlite3_close(db);
  return ok;
}

bool MapFamily1400(const char16_t* name, const char* path) {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry map;
    map.SetViewFlags(view);
    std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\1400";
    if (!map.CreateKey(key) || !map.WriteString(key, name, win32::ToWindowsPath(path)))
      return false;
  }
  return true;
}

struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  long count = 0;
  size_t bytes = 0;

  void Add(size_t size) {
    std::lock_guard lock(mutex);
    ++count;
    bytes = size;
    changed.notify_all();
  }
  bool WaitFor(long target) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count >= target; });
  }
};

Done gFloor;
void FloorAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
void FloorEvent(NORVKAVO_HANDLE, uint32_t, uint32_t, const char*, void*, uint32_t, uint32_t) {}
void FloorCompleted(NORVKAVO_HANDLE, uint32_t, void*, uint32_t, const char* text) {
  gFloor.Add(text != nullptr ? std::char_traits<char>::length(text) : 0);
}
Done gConnected;
void FloorConnected(NORVKAVO_HANDLE) { gConnected.Add(0); }

// One desktopui run with `lists` "list" requests; its seconds, and the items of each reply in
// `items` (empty when the run failed).
double RunUi(const std::filesystem::path& root, int lists, std::vector<size_t>* items) {
  std::filesystem::path input = root / "requests.txt";
  std::filesystem::path output = root / "replies.txt";
  {
    std::ofstream out(input);
    for (int i = 0; i < lists; ++i)
      out << R"({"command":"list","key":"k"})"
          << "\n";
  }
  std::vector<std::string> args = {DESKTOPUI_PATH, "filecontrol", "--helper",
                                   GORVATH_PATH,   "--key",       "k",
                                   "--timeout-ms", "120000",      "--stdin"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto start = Clock::now();
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 1;
  if (error == 0) ::waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  items->clear();
  if (error != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return seconds;
  std::ifstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    json reply = json::parse(line, nullptr, false);
    items->push_back(reply.is_object() && reply.value("result", "") == "ok"
                         ? reply.value("items", json::array()).size()
                         : 0);
  }
  return seconds;
}

int Run(const std::filesystem::path& root, long items, int rounds, int lists) {
  std::filesystem::path database = root / "kavo" / "quarantine.db";
  pid_t engine = StartEngine();
  if (engine < 0) {
    std::fprintf(stderr, "filecontrol_list_bench: the engine service did not start\n");
    return 1;
  }
  StopEngine(engine);
  if (!Fill(database, items) || (engine = StartEngine()) < 0) {
    std::fprintf(stderr, "filecontrol_list_bench: the quarantine could not be filled\n");
    return 1;
  }
  int code = 1;
  NORVKAVO_HANDLE floorHandle = 0;
  NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, FloorConnected, nullptr};
  NORVKAVO_SessionParameters session{20, "bench-floor", FloorAccepted, FloorCompleted, FloorEvent};
  if (api::NORVKAVO_InitializeScanningPlatformContext(&parameters, &floorHandle) != 0 ||
      !gConnected.WaitFor(1) || api::NORVKAVO_CreateScanningSession(floorHandle, &session) != 0) {
    std::fprintf(stderr, "filecontrol_list_bench: no platform context\n");
  } else {
    const std::string floorCommand =
        R"({"methd":"quartool","par":{"action":"list"},"sess":"bench-floor"})";
    std::vector<double> floorTimes, emptyTimes, runTimes, listTimes;
    bool ok = true;
    std::vector<size_t> listed;
    // Round 0 warms every path up and is not counted.
    for (int round = 0; ok && round <= rounds; ++round) {
      double floor = 0;
      for (int i = 0; ok && i < lists; ++i) {
        auto start = Clock::now();
        NORVKAVO_TaskCommand launch{20, floorCommand.c_str(), 0, 0, nullptr};
        ok =
            api::NORVKAVO_ExecuteCommand(floorHandle, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20) == 0 &&
            gFloor.WaitFor(static_cast<long>(round) * lists + i + 1);
        floor += std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::vector<size_t> none;
      double empty = RunUi(root, 0, &none);
      double run = RunUi(root, lists, &listed);
      ok = ok && listed.size() == static_cast<size_t>(lists) &&
           std::all_of(listed.begin(), listed.end(),
                       [&](size_t n) { return n == static_cast<size_t>(items); });
      if (round > 0) {
        floorTimes.push_back(floor / lists);
        emptyTimes.push_back(empty);
        runTimes.push_back(run);
        listTimes.push_back((run - empty) / lists);
      }
    }
    if (!ok) {
      std::fprintf(stderr, "filecontrol_list_bench: a round failed (%zu replies)\n", listed.size());
    } else {
      double floor = Median(floorTimes);
      double list = Median(listTimes);
      double empty = Median(emptyTimes);
      double run = Median(runTimes);
      double ratio = floor > 0 ? list / floor : 0;
      double runRatio = floor > 0 ? run / (floor * lists) : 0;
      std::printf("items                                     %ld\n", items);
      std::printf("lists per desktopui run                   %d\n", lists);
      std::printf("list completion text                      %zu bytes\n", gFloor.bytes);
      std::printf("engine's list task alone, median          %.2f ms\n", floor * 1e3);
      std::printf("desktopui run without requests, median    %.2f ms\n", empty * 1e3);
      std::printf("desktopui run with the lists, median      %.2f ms\n", run * 1e3);
      std::printf("one \"list\" through desktopui and Gorvath  %.2f ms\n", list * 1e3);
      std::printf("ratio (one list / list task)              %.2fx   goal: within 2x   %s\n", ratio,
                  ratio > 0 && ratio <= 2.0 ? "met" : "NOT met");
      std::printf("ratio (whole run / its list tasks)        %.2fx   (start and end included)\n",
                  runRatio);
      code = 0;
    }
  }
  if (floorHandle != 0) api::NORVKAVO_UninitializeScanningPlatformContext(floorHandle);
  StopEngine(engine);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  long items = argc > 1 ? std::atol(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  int lists = argc > 3 ? std::atoi(argv[3]) : 10;
  if (items <= 0 || rounds <= 0 || lists <= 0) {
    std::fprintf(stderr, "Usage: filecontrol_list_bench [ITEMS] [ROUNDS] [LISTS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char pattern[] = "/tmp/filecontrol-list-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::chmod(root, 0755);  // a machine root's top is open to every account
  ::setenv("TOLM_ROOT", root, 1);
  int code = 1;
  DelayLoadErrorInfo error{};
  pid_t store = -1;
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  if (!MapFamily1400(u"kavoapi32.dll", KAVOAPI32_PATH) ||
      !MapFamily1400(u"json-c.dll", JSONC_PATH) ||
      DelayLoadLibrary(api::kKavoFamily, api::NORVKAVO_DelayLoadInitialize, &error) != 0) {
    std::fprintf(stderr, "filecontrol_list_bench: the engine library did not load\n");
  } else if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                          {u"Skarn.dll", SKARN_PATH},
                                          {u"Quillet_32.dll", QUILLET_32_PATH}},
                                         ZORVEL_PATH) ||
             (store = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "filecontrol_list_bench: the store did not start\n");
  } else {
    code = Run(root, items, rounds, lists);
  }
  if (store > 0) {
    ::kill(store, SIGTERM);
    ::waitpid(store, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return code;
}
