/*
 * Runs the engine service as a child process, fills its quarantine database while it is stopped,
 * and times nothing itself but offers the bare list task for measuring. ListTaskFloor launches
 * that task through the platform library, whose callbacks report into two file-level Completions
 * that the calling thread waits on. BindEngineLibrary has to succeed before a ListTaskFloor is
 * opened, since its calls go through the library bound there.
 */
#include "support/kavo_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client.h"
#include "norv/win32_registry.h"
#include "support/machine_root.h"
#include "win32/path.h"

extern char** environ;

namespace bench {
namespace api = kavo_api::imports;

// A reply without "r" takes the default 1 and so counts as no answer.
bool EngineAnswers() {
  return kavo::client::Exchange("tool", {{"op", "state"}}).value("r", 1u) == 0;
}

pid_t StartEngine(const std::string& enginePath) {
  std::string path = enginePath;
  char console[] = "--console";
  char* args[] = {path.data(), console, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t engine = -1;
  int error = posix_spawn(&engine, path.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  // An engine that stays silent is killed and also reaped, so that a failed start leaves neither a
  // running process nor a zombie.
  if (!WaitFor(&EngineAnswers, 20000)) {
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    return -1;
  }
  return engine;
}

bool MapEngineLibrary(const char16_t* name, const std::string& path) {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry map;
    map.SetViewFlags(view);
    std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\1400";
    if (!map.CreateKey(key) || !map.WriteString(key, name, win32::ToWindowsPath(path)))
      return false;
  }
  return true;
}

// The map is written first because the delay load that follows finds the library through it.
bool BindEngineLibrary(const std::string& kavoapiPath) {
  DelayLoadErrorInfo error{};
  return MapEngineLibrary(u"kavoapi32.dll", kavoapiPath) &&
         DelayLoadLibrary(api::kKavoFamily, api::NORVKAVO_DelayLoadInitialize, &error) == 0;
}

bool FillQuarantine(const std::filesystem::path& database, long items) {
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
    // Every third item is of the other kind: items 0 and 3 get type 3 and "spyware", items 1 and 2
    // get type 1 and "virus". The user folder repeats after 50 items, so item 51 lies under
    // /home/user1 as setup-51.exe.
    std::string name = i % 3 == 0 ? "Win32.Trojan.Agent.gen" : "EICAR-Test-File";
    std::string path =
        "/home/user" + std::to_string(i % 50) + "/Downloads/setup-" + std::to_string(i) + ".exe";
    std::string stored = "benchitem" + std::to_string(i);
    sqlite3_bind_int(insert, 1, i % 3 == 0 ? 3 : 1);
    sqlite3_bind_text(insert, 2, i % 3 == 0 ? "spyware" : "virus", -1, SQLITE_STATIC);
    // Item 2 gets size 1074 and time 1700000120, so sizes and times both rise with the index.
    sqlite3_bind_int64(insert, 3, 1000 + i * 37);
    sqlite3_bind_int64(insert, 4, 1700000000 + i * 60);
    // These strings die with the iteration while a binding outlasts sqlite3_reset, so SQLite is
    // told to copy them. The literal bound above needs no copy.
    sqlite3_bind_text(insert, 5, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, stored.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // COMMIT stands first in the condition so that it runs even after a failed insert; the earlier
  // failure still makes the result false.
  ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  sqlite3_close(db);
  return ok;
}

// Needs TOLM_ROOT in the environment, as the database path is built from it. The first engine is
// stopped before the rows go in, so that the filling does not compete with a running service for
// the file.
pid_t StartEngineWithQuarantine(const std::string& enginePath, long items, const char* program) {
  std::filesystem::path database =
      std::filesystem::path(std::getenv("TOLM_ROOT")) / "kavo" / "quarantine.db";
  pid_t engine = StartEngine(enginePath);
  if (engine < 0) {
    std::fprintf(stderr, "%s: the engine service did not start\n", program);
    return -1;
  }
  StopProcess(engine);
  if (!FillQuarantine(database, items) || (engine = StartEngine(enginePath)) < 0) {
    std::fprintf(stderr, "%s: the quarantine could not be filled\n", program);
    return -1;
  }
  return engine;
}

void Completions::Add(size_t size) {
  std::lock_guard lock(mutex);
  ++count;
  bytes = size;
  changed.notify_all();
}

// The target is a total since the start of the process, not a number of further completions. The
// predicate is checked before sleeping, so a completion that arrived before the call is not
// missed.
bool Completions::WaitFor(long target) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count >= target; });
}

namespace {

// The callbacks below reach these directly, without a per-object pointer, so two ListTaskFloor
// objects would mix their counts.
Completions gFloor;
Completions gConnected;

void FloorAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
void FloorEvent(NORVKAVO_HANDLE, uint32_t, uint32_t, const char*, void*, uint32_t, uint32_t) {}
// Runs on the platform's thread; a completion without text counts with size 0.
void FloorCompleted(NORVKAVO_HANDLE, uint32_t, void*, uint32_t, const char* text) {
  gFloor.Add(text != nullptr ? std::char_traits<char>::length(text) : 0);
}
void FloorConnected(NORVKAVO_HANDLE) { gConnected.Add(0); }

const char kListCommand[] = R"({"methd":"quartool","par":{"action":"list"},"sess":"bench-floor"})";

}  // namespace

ListTaskFloor::~ListTaskFloor() {
  if (handle_ != 0) api::NORVKAVO_UninitializeScanningPlatformContext(handle_);
}

// The context connects asynchronously, so the session is created only after FloorConnected has
// reported. If a later step fails, handle_ stays set and the destructor ends the context.
bool ListTaskFloor::Open() {
  NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, FloorConnected, nullptr};
  NORVKAVO_SessionParameters session{20, "bench-floor", FloorAccepted, FloorCompleted, FloorEvent};
  return api::NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle_) == 0 &&
         gConnected.WaitFor(1) && api::NORVKAVO_CreateScanningSession(handle_, &session) == 0;
}

// launched_ grows only when the launch was accepted, which keeps it level with the completions
// expected: the third accepted launch waits for a count of 3.
bool ListTaskFloor::List() {
  NORVKAVO_TaskCommand launch{20, kListCommand, 0, 0, nullptr};
  return api::NORVKAVO_ExecuteCommand(handle_, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20) == 0 &&
         gFloor.WaitFor(++launched_);
}

// Locked because the platform's thread writes the size.
size_t ListTaskFloor::Bytes() {
  std::lock_guard lock(gFloor.mutex);
  return gFloor.bytes;
}

}  // namespace bench
