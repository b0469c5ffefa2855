// A content update of the quarantine plug-in (a request of the quarantine operations through the
// engine session and the provider, the engine's list task, its answer read into items and the
// content event written) from the request to the event, beside its floor measured in the same
// run: the engine's list task alone, launched through the platform library on a context of its
// own and waited for until its completion arrives. The engine's quarantine holds ITEMS rows (as
// quarantining writes them, put in while the service is stopped). Prints the median of both over
// the rounds, the ratio and the goal (within 1.5x).
//
// Then the whole update as the plug-in's handler makes it, to the published table: the content
// event's items made into table rows and the document written to the real store (Zorvel in a
// Garrow, its full syncs on), beside the list task alone and one store write of the same document
// through the same client, measured in the same rounds. Goal: within 2x of their sum.
//
// Run: build/bench/quarantine_content_bench [ITEMS] [ROUNDS] (a fresh machine root in /tmp; the
// engine service and the store are started on it and ended afterwards; the root is removed).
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
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kavo_api/kavo_api_provider.h"
#include "kavo_api/kavoapi_imports.h"
#include "norv/logging/log.h"
#include "norv/quarantine/engine_quarantine.h"
#include "norv/quarantine/quarantine_table.h"
#include "norv/quarantine/settings_holder.h"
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

bool MapEngineLibrary() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry map;
    map.SetViewFlags(view);
    std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\1400";
    if (!map.CreateKey(key) ||
        !map.WriteString(key, u"kavoapi32.dll", win32::ToWindowsPath(KAVOAPI32_PATH)))
      return false;
  }
  return true;
}

// One completion at a time, handed from the platform's thread to the waiting one.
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

int Run(long items, int rounds) {
  std::filesystem::path database =
      std::filesystem::path(std::getenv("TOLM_ROOT")) / "kavo" / "quarantine.db";
  // The service makes its folders and the store's schema; the rows go in while it is stopped.
  pid_t engine = StartEngine();
  if (engine < 0) {
    std::fprintf(stderr, "quarantine_content_bench: the engine service did not start\n");
    return 1;
  }
  StopEngine(engine);
  if (!Fill(database, items) || (engine = StartEngine()) < 0) {
    std::fprintf(stderr, "quarantine_content_bench: the quarantine could not be filled\n");
    return 1;
  }
  int code = 1;
  NORVKAVO_HANDLE floorHandle = 0;
  {
    NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, FloorConnected, nullptr};
    NORVKAVO_SessionParameters session{20, "bench-floor", FloorAccepted, FloorCompleted,
                                       FloorEvent};
    Done connected;
    norv::kavo_api::KavoApiProvider provider(std::to_string(::getpid()) +
                                             "QuarantineHandlerPluginSession");
    provider.addConnectedHandler([&] { connected.Add(0); });
    if (api::NORVKAVO_InitializeScanningPlatformContext(&parameters, &floorHandle) != 0 ||
        !gConnected.WaitFor(1) || api::NORVKAVO_CreateScanningSession(floorHandle, &session) != 0 ||
        !provider.start() || !connected.WaitFor(1)) {
      std::fprintf(stderr, "quarantine_content_bench: no platform context\n");
    } else {
      norv::kavo_api::Quarantine quarantine(provider.session());
      norv::json_structs::QuarantineRequest request;
      request.type.set(norv::json_structs::quarantine_request::Type::ContentUpdate);
      Done events;
      size_t listed = 0;
      auto handler = [&](const norv::json_structs::QuarantineEvent& event) {
        listed = event.contentParams.value().items.value().size();
        events.Add(event.text.size());
      };
      // The handler's part: rows of the items, the table published; the document kept for the
      // floor's write.
      norv::quarantine_handler::TolmZendraSettingsHolder settings;
      Done published;
      bool publishedOk = true;
      std::u16string document;
      auto publisher = [&](const norv::json_structs::QuarantineEvent& event) {
        std::vector<norv::fennick::QuarantineTableRow> rows;
        for (const auto& item : event.contentParams.value().items.value())
          rows.push_back(norv::fennick::makeTableRow(item));
        publishedOk = norv::fennick::sendQuarantineTable(settings, rows) && publishedOk &&
                      rows.size() == static_cast<size_t>(items);
        if (document.empty())
          document = win32::Utf8ToUtf16(norv::fennick::quarantineDocument(rows, 1700000000));
        published.Add(rows.size());
      };
      std::vector<double> publishTimes;
      std::vector<double> writeTimes;
      std::vector<double> listTimes;
      const std::string floorCommand =
          R"({"methd":"quartool","par":{"action":"list"},"sess":"bench-floor"})";
      std::vector<double> floorTimes;
      std::vector<double> contentTimes;
      bool ok = true;
      // Round 0 warms both paths up and is not counted.
      for (int round = 0; ok && round <= rounds; ++round) {
        auto start = Clock::now();
        NORVKAVO_TaskCommand launch{20, floorCommand.c_str(), 0, 0, nullptr};
        ok =
            api::NORVKAVO_ExecuteCommand(floorHandle, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20) == 0 &&
            gFloor.WaitFor(2 * round + 1);
        double floor = std::chrono::duration<double>(Clock::now() - start).count();

        start = Clock::now();
        quarantine.requestOperation(request, handler);
        ok = ok && events.WaitFor(round + 1) && listed == static_cast<size_t>(items);
        double content = std::chrono::duration<double>(Clock::now() - start).count();

        // The whole update to the published table, and its floors: the list task alone again
        // (measured beside it, so that both see the same machine) and one write of the document.
        start = Clock::now();
        quarantine.requestOperation(request, publisher);
        ok = ok && published.WaitFor(round + 1) && publishedOk;
        double publish = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        NORVKAVO_TaskCommand again{20, floorCommand.c_str(), 0, 0, nullptr};
        ok = ok &&
             api::NORVKAVO_ExecuteCommand(floorHandle, NORVKAVO_CMD_LAUNCH_TASK, &again, 20) == 0 &&
             gFloor.WaitFor(2 * round + 2);
        double list = std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        ok = ok && settings.SetObjectFromString(u"status.windows.quarantine", document) == 0;
        double write = std::chrono::duration<double>(Clock::now() - start).count();
        if (round > 0) {
          floorTimes.push_back(floor);
          contentTimes.push_back(content);
          publishTimes.push_back(publish);
          listTimes.push_back(list);
          writeTimes.push_back(write);
        }
      }
      if (!ok) {
        std::fprintf(stderr, "quarantine_content_bench: a round failed (%zu items listed)\n",
                     listed);
      } else {
        double floor = Median(floorTimes);
        double content = Median(contentTimes);
        double ratio = floor > 0 ? content / floor : 0;
        std::printf("items                                  %ld\n", items);
        std::printf("list completion text                   %zu bytes\n", gFloor.bytes);
        std::printf("content event text                     %zu bytes\n", events.bytes);
        std::printf("engine's list task alone, median       %.2f ms\n", floor * 1e3);
        std::printf("content update to its event, median    %.2f ms\n", content * 1e3);
        std::printf("ratio (content update / list task)     %.2fx   goal: within 1.5x   %s\n",
                    ratio, ratio > 0 && ratio <= 1.5 ? "met" : "NOT met");
        const double publish = Median(publishTimes);
        const double list = Median(listTimes);
        const double write = Median(writeTimes);
        const double sum = list + write;
        const double publishRatio = sum > 0 ? publish / sum : 0;
        std::printf("published document                     %zu bytes\n",
                    win32::Utf16ToUtf8(document).size());
        std::printf("list task alone, median                %.2f ms\n", list * 1e3);
        std::printf("one store write of the table, median   %.2f ms\n", write * 1e3);
        std::printf("update to the published table, median %.2f ms\n", publish * 1e3);
        std::printf("ratio (published update / their sum)   %.2fx   goal: within 2x     %s\n",
                    publishRatio, publishRatio > 0 && publishRatio <= 2.0 ? "met" : "NOT met");
        code = 0;
      }
    }
    if (floorHandle != 0) api::NORVKAVO_UninitializeScanningPlatformContext(floorHandle);
  }
  StopEngine(engine);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  long items = argc > 1 ? std::atol(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  if (items <= 0 || rounds <= 0) {
    std::fprintf(stderr, "Usage: quarantine_content_bench [ITEMS] [ROUNDS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char pattern[] = "/tmp/quarantine-content-bench-XXXXXX";
  const char* root = ::mkdtemp(pattern);
  if (root == nullptr) return 1;
  ::chmod(root, 0755);  // a machine root's top is open to every account
  ::setenv("TOLM_ROOT", root, 1);
  int code = 1;
  DelayLoadErrorInfo error{};
  pid_t store = -1;
  bench::MapLibrary(u"Keltra_32.dll", KELTRA_32_PATH);
  if (!MapEngineLibrary() ||
      DelayLoadLibrary(api::kKavoFamily, api::NORVKAVO_DelayLoadInitialize, &error) != 0) {
    std::fprintf(stderr, "quarantine_content_bench: the engine library did not load\n");
  } else if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                          {u"Skarn.dll", SKARN_PATH},
                                          {u"Quillet_32.dll", QUILLET_32_PATH}},
                                         ZORVEL_PATH) ||
             (store = bench::StartStore(GARROW_PATH)) < 0 ||
             !TolmZendraSettings::DelayLoadInitialize()) {
    std::fprintf(stderr, "quarantine_content_bench: the store did not start\n");
  } else {
    // The plug-in's log at the level an installation logs.
    NorvTolmLog_OpenW(u"Tessaline", u"Morvik.u", NORV_TOLM_LOG_INFO, 0);
    code = Run(items, rounds);
    NorvTolmLog_Close();
  }
  if (store > 0) {
    ::kill(store, SIGTERM);
    ::waitpid(store, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return code;
}
