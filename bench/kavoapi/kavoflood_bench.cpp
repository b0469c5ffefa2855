// How long an administrator's scan of one small file takes while another account floods the
// engine (one context with 128 scans of a folder of 2,000 small files), beside the same scan on
// the idle engine in the same run. Prints both medians, their ratio and the goal: within 2x of
// the idle time.
//
// Run as root: build-release/bench/kavoflood_bench [ROUNDS] (a fresh machine root in /tmp; the
// engine service is started on it and ended afterwards; the flood runs as "nobody").
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "client.h"
#include "kavoapi/kavoapi.h"
#include "support/arguments.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kFloodTasks = 128;
constexpr int kFloodFiles = 2000;

std::mutex gMutex;
std::condition_variable gDone;
size_t gCompleted = 0;

void OnAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
void OnEvent(NORVKAVO_HANDLE, uint32_t, uint32_t, const char*, void*, uint32_t, uint32_t) {}
void OnCompleted(NORVKAVO_HANDLE, uint32_t, void*, uint32_t, const char*) {
  std::lock_guard lock(gMutex);
  ++gCompleted;
  gDone.notify_all();
}

std::string ScanText(const std::string& session, const std::string& file) {
  return json({{"sess", session},
               {"methd", "scan"},
               {"par",
                {{"mode", "filescan"},
                 {"files", {file}},
                 {"trgts", {{{"action", 0}, {"id", "vir"}}, {{"action", 0}, {"id", "spy"}}}}}}})
      .dump();
}

// A context with one session, once the engine has taken it.
NORVKAVO_HANDLE OpenContext(const char* session) {
  NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, nullptr, nullptr};
  NORVKAVO_HANDLE handle = 0;
  NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle);
  NORVKAVO_SessionParameters record{20, session, OnAccepted, OnCompleted, OnEvent};
  while (NORVKAVO_CreateScanningSession(handle, &record) != NORVKAVO_OK) ::usleep(10000);
  return handle;
}

// The flood, in a process of the other account: launches its scans and waits to be ended.
int Flood() {
  NORVKAVO_HANDLE handle = OpenContext("flood");
  std::string text = ScanText("flood", "C:\\flood");
  for (int i = 0; i < kFloodTasks; ++i) {
    NORVKAVO_TaskCommand launch{20, text.c_str(), 0, 0, nullptr};
    if (NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20) != NORVKAVO_OK)
      return 1;
  }
  ::pause();
  return 0;
}

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// This program again as the flood, under the other account.
pid_t StartFlood(const passwd& account) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string flag = "--flood";
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.pw_gid) != 0 ||
        ::setuid(account.pw_uid) != 0)
      ::_exit(126);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  return pid;
}

// The tasks of the account in the engine, as its tool shows them.
size_t TasksOf(uid_t uid) {
  json state = kavo::client::Exchange("tool", {{"op", "state"}});
  size_t count = 0;
  for (const json& task : state.value("tasks", json::array())) count += task["uid"] == uid;
  return count;
}

// The median time of `rounds` scans of the one file, each launched after the last completed.
double MedianScanMs(NORVKAVO_HANDLE handle, int rounds) {
  std::string text = ScanText("bench", "C:\\one\\one.txt");
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    size_t before;
    {
      std::lock_guard lock(gMutex);
      before = gCompleted;
    }
    NORVKAVO_TaskCommand launch{20, text.c_str(), 0, 0, nullptr};
    auto start = Clock::now();
    NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20);
    std::unique_lock lock(gMutex);
    gDone.wait_for(lock, std::chrono::minutes(5), [&] { return gCompleted > before; });
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--flood") == 0) return Flood();
  bench::CheckNumberArguments(
      argc, argv, 1,
      "Usage: kavoflood_bench [ROUNDS]\n"
      "How long an administrator's scan of one small file takes while another account\n"
      "floods the engine (one context with 128 scans of a folder of 2,000 small\n"
      "files), beside the same scan on the idle engine in the same run.\n"
      "See bench/kavoapi/kavoflood_bench.cpp for the defaults and the goal.\n");
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "kavoflood_bench: run it as root (the flood runs as nobody)\n");
    return 1;
  }
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return 1;
  passwd account = *nobody;
  char folder[] = "/tmp/kavo-flood-root-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::chmod(folder, 0755);
  fs::path root = folder;
  ::setenv("TOLM_ROOT", folder, 1);
  std::mt19937_64 random(7);
  fs::create_directories(root / "drive_c" / "flood");
  fs::create_directories(root / "drive_c" / "one");
  for (int i = 0; i < kFloodFiles; ++i) {
    std::string bytes(static_cast<size_t>(512 + random() % 3584), '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(root / "drive_c" / "flood" / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
        << bytes;
  }
  std::ofstream(root / "drive_c" / "one" / "one.txt") << "one small file\n";
  for (const fs::path& path : {root / "drive_c", root / "drive_c" / "flood"})
    ::chmod(path.c_str(), 0755);

  pid_t engine = Spawn({KAVO_ENGINE_PATH, "--console"});
  auto ready = [] {
    return kavo::client::Exchange("tool", {{"op", "state"}}).value("r", 1u) == NORVKAVO_OK;
  };
  for (int i = 0; i < 2000 && !ready(); ++i) ::usleep(10000);
  NORVKAVO_HANDLE handle = OpenContext("bench");
  MedianScanMs(handle, 1);  // the engine's first scan loads what it needs
  double idle = MedianScanMs(handle, rounds);

  pid_t flood = StartFlood(account);
  for (int i = 0; i < 6000 && TasksOf(account.pw_uid) < kFloodTasks; ++i) ::usleep(10000);
  size_t flooding = TasksOf(account.pw_uid);
  double flooded = MedianScanMs(handle, rounds);
  size_t left = TasksOf(account.pw_uid);

  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
  NORVKAVO_UninitializeScanningPlatformContext(handle);
  ::kill(engine, SIGTERM);
  ::waitpid(engine, nullptr, 0);
  fs::remove_all(root);

  double ratio = idle > 0 ? flooded / idle : 0;
  std::printf("one-file scan, idle engine        %.1f ms (median of %d)\n", idle, rounds);
  std::printf(
      "one-file scan, another account's flood %.1f ms (%zu of its tasks in flight, %zu "
      "after)\n",
      flooded, flooding, left);
  std::printf("flood / idle                      %.2fx   goal: within 2x   %s\n", ratio,
              ratio > 0 && ratio <= 2 ? "met" : "NOT met");
  return 0;
}
