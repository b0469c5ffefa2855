// Files per second of a whole manual scan with Tavrel (-t over a generated tree of 20,000 files,
// 1 GB, archives and samples among them; the program with its report, against the engine service
// with a worker per core and the settings store in a real host, on the cores this program was
// given, e.g. with taskset), beside two floors measured in the same run on the same tree with the
// same databases: the engine's bare scan of the tree through the library (one session, one scan
// task, the same workers and cores), and Debian's clamscan when scripts/bench installed it. Prints
// the rates, the ratios and the goals: at least 3x clamscan's files per second, and at most 1.1x
// the bare scan's time.
//
// Run: build-release/bench/tavrel_scan_bench [FILES] [MEGABYTES] (a fresh machine root in /tmp;
// the host and the engine service are started on it and ended afterwards).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "client.h"
#include "kavoapi/kavoapi.h"
#include "norv/win32_registry.h"
#include "support/arguments.h"
#include "support/store_host.h"
#include "win32/path.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

std::mutex gMutex;
std::condition_variable gDone;
std::string gCompletion;

void OnAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
void OnEvent(NORVKAVO_HANDLE, uint32_t, uint32_t, const char*, void*, uint32_t, uint32_t) {}
void OnCompleted(NORVKAVO_HANDLE, uint32_t, void*, uint32_t, const char* text) {
  std::lock_guard lock(gMutex);
  gCompletion = text ? text : "{}";
  gDone.notify_all();
}

// The cores this process may run on, as its caller left them (e.g. with taskset).
int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

pid_t Spawn(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The tree: files of random bytes in folders of 100, a zip or tar.gz sample every 200 files and a
// plain sample every 500.
void MakeTree(const fs::path& top, long files, long megabytes) {
  std::mt19937_64 random(7);
  long average = megabytes * 1024 * 1024 / files;
  std::vector<char> bytes(static_cast<size_t>(average * 2 + 1));
  for (char& b : bytes) b = static_cast<char>(random());
  const char* kinds[] = {"virus", "spyware", "riskware", "eicar", "archived"};
  for (long i = 0; i < files; ++i) {
    fs::path folder = top / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    fs::path file = folder / ("f" + std::to_string(i) + ".bin");
    if (i % 200 == 199 || i % 500 == 499) {
      std::vector<std::string> args = {KAVO_TOOL_PATH, "sample", kinds[(i / 200) % 5],
                                       file.string()};
      if (i % 200 == 199) args.push_back(i % 400 == 199 ? "--zip" : "--tgz");
      Wait(Spawn(args, true));
      continue;
    }
    size_t size = static_cast<size_t>(random() % static_cast<uint64_t>(average * 2));
    size_t offset = static_cast<size_t>(random() % static_cast<uint64_t>(bytes.size() - size));
    std::ofstream(file, std::ios::binary).write(bytes.data() + offset, static_cast<long>(size));
  }
}

bool EngineReady() {
  return kavo::client::Exchange("tool", {{"op", "state"}}).value("r", 1u) == NORVKAVO_OK;
}

// The engine's scan of the tree through the library, as the scanner's own command asks it
// (archives, report only); its wall time.
double BareScanSeconds(const fs::path& tree, long* scanned) {
  {
    std::lock_guard lock(gMutex);
    gCompletion.clear();
  }
  NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, nullptr, nullptr};
  NORVKAVO_HANDLE handle = 0;
  NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle);
  NORVKAVO_SessionParameters session{20, "bench", OnAccepted, OnCompleted, OnEvent};
  while (NORVKAVO_CreateScanningSession(handle, &session) != NORVKAVO_OK) ::usleep(10000);
  std::string command =
      json({{"sess", "bench"},
            {"methd", "scan"},
            {"par",
             {{"mode", "filescan"},
              {"files", {"\\\\?\\unix" + tree.string()}},
              {"arch", 1},
              {"priority", 1},
              {"trgts", {{{"action", 0}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}}}}})
          .dump();
  NORVKAVO_TaskCommand launch{20, command.c_str(), 0, 0, nullptr};
  auto start = Clock::now();
  NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20);
  {
    std::unique_lock lock(gMutex);
    gDone.wait_for(lock, std::chrono::minutes(30), [] { return !gCompletion.empty(); });
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  json completion = json::parse(gCompletion, nullptr, false);
  *scanned = completion.is_object() ? completion["stats"].value("tot_c", 0L) : 0;
  NORVKAVO_UninitializeScanningPlatformContext(handle);
  return seconds;
}

// Tavrel -t over the tree, to its end (report written); its wall time, or 0 when it failed.
double TavrelSeconds(int* exitCode) {
  auto start = Clock::now();
  pid_t pid = Spawn({TAVREL_PATH, "-t", "C:\\tree"}, true);
  if (pid < 0) return 0;
  *exitCode = Wait(pid);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ClamscanSeconds(const fs::path& tree, const fs::path& databases) {
  auto start = Clock::now();
  pid_t pid = Spawn({"clamscan", "--quiet", "--no-summary", "-r", "--disable-cache",
                     "--scan-archive=yes", "-d", databases.string(), tree.string()},
                    true);
  if (pid < 0) return 0;
  int status = Wait(pid);
  if (status != 0 && status != 1) return 0;  // 1: something found
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void MapEngineLibrary() {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry map;
    map.SetViewFlags(view);
    std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\1400";
    map.CreateKey(key);
    map.WriteString(key, std::u16string(u"kavoapi32.dll"), win32::ToWindowsPath(KAVOAPI_PATH));
    Win32Registry halvrin;
    halvrin.SetViewFlags(view);
    halvrin.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"));
    halvrin.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                        std::u16string(u"InstallPath"),
                        std::u16string(u"C:\\Program Files\\Norvane\\Vessa"));
  }
}

void InstallTexts(const fs::path& root) {
  fs::path folder = root / "drive_c/Program Files/Norvane/Customization";
  fs::create_directories(folder);
  for (fs::path p = folder; p != root / "drive_c"; p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(REPORT_TEXTS, folder / "200.txt", fs::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 2,
      "Usage: tavrel_scan_bench [FILES] [MEGABYTES]\n"
      "Files per second of a whole manual scan with Tavrel (-t over a generated tree\n"
      "of 20,000 files, 1 GB, archives and samples among them; the program with its\n"
      "report, against the engine service with a worker per core and the settings\n"
      "store in a real host, on the cores this program was given, e.g.\n"
      "See bench/scanner/tavrel_scan_bench.cpp for the defaults and the goal.\n");
  long files = argc > 1 ? std::atol(argv[1]) : 20000;
  long megabytes = argc > 2 ? std::atol(argv[2]) : 1024;
  if (files < 100) files = 100;
  if (megabytes < 1) megabytes = 1;
  char folder[] = "/tmp/tavrel-bench-root-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::chmod(folder, 0755);
  fs::path root = folder;
  ::setenv("TOLM_ROOT", folder, 1);
  fs::path tree = root / "drive_c" / "tree";
  fs::path databases = fs::path(KAVO_ENGINE_PATH).parent_path() / "kavo-databases";
  std::printf("tree: %ld files, %ld MB\n", files, megabytes);
  std::fflush(stdout);
  MakeTree(tree, files, megabytes);

  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH},
                                   {u"Ostrel_32.dll", OSTREL_32_PATH},
                                   {u"Keltra_32.dll", KELTRA_32_PATH},
                                   {u"Brenlow.dll", BRENLOW_PATH},
                                   {u"Tressick.dll", TRESSICK_PATH}},
                                  ZORVEL_PATH) ||
      !bench::SetLogLevel(4)) {
    std::fprintf(stderr, "tavrel_scan_bench: the machine could not be prepared\n");
    return 1;
  }
  MapEngineLibrary();
  InstallTexts(root);
  const int cores = AllowedCores();
  pid_t host = bench::StartStore(GARROW_PATH);
  pid_t engine = Spawn({KAVO_ENGINE_PATH, "--console"}, true);
  for (int i = 0; i < 2000 && !EngineReady(); ++i) ::usleep(10000);
  if (host < 0 || !EngineReady()) {
    std::fprintf(stderr, "tavrel_scan_bench: the store or the engine did not start\n");
    return 1;
  }
  // The engine starts a worker per core it may use, which it inherits from this process.

  // Each measured twice, alternately, and the better kept: the first pass also warms the page
  // cache for both.
  long scanned = 0;
  int exitCode = -1;
  double bare = 0, tavrel = 0;
  for (int pass = 0; pass < 2; ++pass) {
    double b = BareScanSeconds(tree, &scanned);
    double t = TavrelSeconds(&exitCode);
    if (pass == 0 || b < bare) bare = b;
    if (pass == 0 || (t > 0 && t < tavrel)) tavrel = t;
  }
  double clamscan = ClamscanSeconds(tree, databases);

  std::printf("bare engine scan, %2d cores   %.2f s  %.0f files/s (%ld files)\n", cores, bare,
              bare > 0 ? scanned / bare : 0, scanned);
  std::printf("Tavrel -t, %2d cores          %.2f s  %.0f files/s (exit code %d)\n", cores, tavrel,
              tavrel > 0 ? files / tavrel : 0, exitCode);
  double ratio = bare > 0 ? tavrel / bare : 0;
  std::printf("time: Tavrel / bare scan     %.2fx   goal: at most 1.1x   %s\n", ratio,
              ratio > 0 && ratio <= 1.1 ? "met" : "NOT met");
  if (clamscan > 0) {
    double clamRate = files / clamscan;
    double tavrelRate = tavrel > 0 ? files / tavrel : 0;
    std::printf("clamscan, 1 process          %.2f s  %.0f files/s\n", clamscan, clamRate);
    std::printf("files/s: Tavrel / clamscan   %.2fx   goal: at least 3x   %s\n",
                tavrelRate / clamRate, tavrelRate / clamRate >= 3 ? "met" : "NOT met");
  } else {
    std::printf("clamscan                     not installed (scripts/bench installs it)\n");
  }
  ::kill(engine, SIGTERM);
  Wait(engine);
  ::kill(host, SIGTERM);
  Wait(host);
  fs::remove_all(root);
  return 0;
}
