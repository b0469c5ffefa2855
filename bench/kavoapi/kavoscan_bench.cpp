// Files per second that the engine's "scan" task gets through a generated tree (20,000 files,
// 1 GB, some archives and samples) with four workers on cores 0-3, beside two floors measured in
// the same run on the same tree with the same databases: a direct libclamav loop on one thread
// (core 0), and Debian's clamscan (core 0) when scripts/bench installed it. Beside them, for
// reading the per-core figure, the direct loop on four threads (cores 0-3). Prints the rates, the
// ratios and the goals: 3x clamscan's files per second, and per core within 1.2x of the direct
// loop.
//
// Run: build-release/bench/kavoscan_bench [FILES] [MEGABYTES] (a fresh machine root in /tmp; the
// engine service is started on it and ended afterwards).
#include <clamav.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kavoapi/kavoapi.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

std::mutex gMutex;
std::condition_variable gDone;
std::string gCompletion;
long gDetections = 0;

void OnAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
void OnEvent(NORVKAVO_HANDLE, uint32_t, uint32_t type, const char*, void*, uint32_t, uint32_t) {
  std::lock_guard lock(gMutex);
  gDetections += type == 0;
}
void OnCompleted(NORVKAVO_HANDLE, uint32_t, void*, uint32_t, const char* text) {
  std::lock_guard lock(gMutex);
  gCompletion = text ? text : "{}";
  gDone.notify_all();
}

void Pin(std::initializer_list<int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  sched_setaffinity(0, sizeof set, &set);
}

pid_t Spawn(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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
      std::string container = i % 400 == 199 ? "--zip" : i % 200 == 199 ? "--tgz" : "";
      std::vector<std::string> args = {KAVO_TOOL_PATH, "sample", kinds[(i / 200) % 5],
                                       file.string()};
      if (i % 200 == 199) args.push_back(container);
      Wait(Spawn(args, true));
      continue;
    }
    size_t size = static_cast<size_t>(random() % static_cast<uint64_t>(average * 2));
    size_t offset = static_cast<size_t>(random() % static_cast<uint64_t>(bytes.size() - size));
    std::ofstream(file, std::ios::binary).write(bytes.data() + offset, static_cast<long>(size));
  }
}

double gEngineProcessorSeconds = 0;  // of the last engine run

double ThreadProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double EngineFilesPerSecond(const fs::path& root, int workers, long* scanned, long* found) {
  {
    std::lock_guard lock(gMutex);
    gCompletion.clear();
    gDetections = 0;
  }
  pid_t engine = Spawn({KAVO_ENGINE_PATH, "--console"}, true);
  auto ready = [] {
    return kavo::client::Exchange("tool", {{"op", "state"}}).value("r", 1u) == NORVKAVO_OK;
  };
  for (int i = 0; i < 2000 && !ready(); ++i) ::usleep(10000);
  kavo::client::Exchange("tool",
                         {{"op", "setting"}, {"key", "kavo.standin.workers"}, {"value", workers}});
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
              {"files", {"\\\\?\\unix" + (root / "drive_c" / "tree").string()}},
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
  *found = gDetections;
  // The processor time the service used, beside the scan's wall time: what the cores gave it.
  std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stod(field);  // utime and stime
  gEngineProcessorSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("  (%d worker%s: %.1f s of processor time in %.1f s)\n", workers,
              workers == 1 ? "" : "s", gEngineProcessorSeconds, seconds);
  NORVKAVO_UninitializeScanningPlatformContext(handle);
  ::kill(engine, SIGTERM);
  Wait(engine);
  return *scanned / seconds;
}

double gDirectProcessorSeconds = 0;
double gDirectThreadsProcessorSeconds = 0;

// The processor time of this whole process so far (all its threads).
double ProcessProcessorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A libclamav engine of the databases, loaded as the service loads them, without its cache.
cl_engine* DirectEngine(const fs::path& databases) {
  cl_init(CL_INIT_DEFAULT);
  cl_engine* engine = cl_engine_new();
  cl_engine_set_num(engine, CL_ENGINE_DISABLE_CACHE, 1);
  unsigned signatures = 0;
  cl_load(databases.c_str(), engine, &signatures, CL_DB_STDOPT & ~CL_DB_BYTECODE);
  cl_engine_compile(engine);
  return engine;
}

double DirectFilesPerSecond(const fs::path& tree, const fs::path& databases, long* found) {
  cl_engine* engine = DirectEngine(databases);
  long files = 0;
  auto start = Clock::now();
  double processorStart = ThreadProcessorSeconds();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file()) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    const char* name = nullptr;
    unsigned long blocks = 0;
    cl_scan_options options{};
    options.parse = ~0u;
    if (cl_scandesc(fd, entry.path().c_str(), &name, &blocks, engine, &options) == CL_VIRUS)
      ++*found;
    ::close(fd);
    ++files;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  gDirectProcessorSeconds = ThreadProcessorSeconds() - processorStart;
  cl_engine_free(engine);
  return files / seconds;
}

// The same loop on `threads` threads sharing one engine, as the engine's workers do: how far
// libclamav itself scales on these cores, which bounds what any number of workers can reach.
double DirectThreadsFilesPerSecond(const fs::path& tree, const fs::path& databases, int threads) {
  cl_engine* engine = DirectEngine(databases);
  auto start = Clock::now();
  double processorStart = ProcessProcessorSeconds();
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&] {
      for (size_t at; (at = next++) < files.size();) {
        int fd = ::open(files[at].c_str(), O_RDONLY | O_CLOEXEC);
        const char* name = nullptr;
        unsigned long blocks = 0;
        cl_scan_options options{};
        options.parse = ~0u;
        cl_scandesc(fd, files[at].c_str(), &name, &blocks, engine, &options);
        ::close(fd);
      }
    });
  for (std::thread& worker : workers) worker.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  gDirectThreadsProcessorSeconds = ProcessProcessorSeconds() - processorStart;
  cl_engine_free(engine);
  return static_cast<double>(files.size()) / seconds;
}

double ClamscanFilesPerSecond(const fs::path& tree, const fs::path& databases, long files) {
  auto start = Clock::now();
  pid_t pid = Spawn({"clamscan", "--quiet", "--no-summary", "-r", "--disable-cache",
                     "--scan-archive=yes", "-d", databases.string(), tree.string()},
                    true);
  if (pid < 0) return 0;
  int status = Wait(pid);
  if (status != 0 && status != 1) return 0;  // 1: something found
  return files / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  long files = argc > 1 ? std::atol(argv[1]) : 20000;
  long megabytes = argc > 2 ? std::atol(argv[2]) : 1024;
  if (files < 100) files = 100;
  if (megabytes < 1) megabytes = 1;
  char folder[] = "/tmp/kavo-bench-root-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::chmod(folder, 0755);
  fs::path root = folder;
  ::setenv("TOLM_ROOT", folder, 1);
  fs::path tree = root / "drive_c" / "tree";
  fs::path databases = fs::path(KAVO_ENGINE_PATH).parent_path() / "kavo-databases";
  std::printf("tree: %ld files, %ld MB\n", files, megabytes);
  std::fflush(stdout);
  MakeTree(tree, files, megabytes);
  // The tree's writing reaches the disk before anything is measured, so that the first scan does
  // not share the disk with it (libclamav's temporary folders wait on the disk too).
  if (int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }

  Pin({0, 1, 2, 3});
  long scanned = 0, found = 0;
  double engine = EngineFilesPerSecond(root, 4, &scanned, &found);
  double engineProcessor = gEngineProcessorSeconds;
  double direct4 = DirectThreadsFilesPerSecond(tree, databases, 4);
  Pin({0});
  long directFound = 0;
  double direct = DirectFilesPerSecond(tree, databases, &directFound);
  double clamscan = ClamscanFilesPerSecond(tree, databases, files);
  long oneScanned = 0, oneFound = 0;
  double one = EngineFilesPerSecond(root, 1, &oneScanned, &oneFound);

  std::printf("engine scan, 4 workers      %.0f files/s (%ld files, %ld detections)\n", engine,
              scanned, found);
  std::printf("engine scan, 1 worker       %.0f files/s (core 0)\n", one);
  std::printf("direct libclamav, 1 thread  %.0f files/s (%ld detections)\n", direct, directFound);
  double perCore = engine / 4;
  double coreRatio = perCore > 0 ? direct / perCore : 0;
  std::printf("per core: direct / engine   %.2fx   goal: within 1.2x   %s\n", coreRatio,
              coreRatio > 0 && coreRatio <= 1.2 ? "met" : "NOT met");
  std::printf(
      "direct libclamav, 4 threads %.0f files/s (cores 0-3): %.2fx one thread; "
      "engine / it %.2fx\n",
      direct4, direct > 0 ? direct4 / direct : 0, direct4 > 0 ? engine / direct4 : 0);
  // The same comparison by processor time, which other load on the cores does not change much.
  double byTime = gDirectProcessorSeconds > 0 ? engineProcessor / gDirectProcessorSeconds : 0;
  std::printf("processor time: engine / direct %.2fx (same files)   goal: within 1.2x   %s\n",
              byTime, byTime > 0 && byTime <= 1.2 ? "met" : "NOT met");
  // Four threads of libclamav spend more processor time on the same files than one does; this
  // shows how much of the figure above is theirs and how much the engine's own.
  if (gDirectThreadsProcessorSeconds > 0)
    std::printf(
        "processor time: engine, 4 workers / direct, 4 threads %.2fx; 4 threads / 1 %.2fx\n",
        engineProcessor / gDirectThreadsProcessorSeconds,
        gDirectProcessorSeconds > 0 ? gDirectThreadsProcessorSeconds / gDirectProcessorSeconds : 0);
  if (clamscan > 0) {
    std::printf("clamscan, 1 process         %.0f files/s\n", clamscan);
    std::printf("engine / clamscan           %.2fx   goal: at least 3x   %s\n", engine / clamscan,
                engine / clamscan >= 3 ? "met" : "NOT met");
  } else {
    std::printf("clamscan                    not installed (scripts/bench installs it)\n");
  }
  fs::remove_all(root);
  return 0;
}
