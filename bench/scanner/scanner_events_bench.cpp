// Detections and progress events of the engine per second through the scanner's engine adapter
// into a multi-part scan that writes its progress line (to /dev/null), beside their floor measured
// in the same run: the same scripted burst delivered to a platform context whose callbacks do
// nothing. The burst is split into scripted tasks of 2000 events (alternately a detection and a
// progress event), run one after another: the scan's parts, or launches on the bare session, each
// after the previous one completed. Prints both rates, the events that arrived, the ratio and the
// goal (within 1.5x).
//
// Run: build/bench/scanner_events_bench [EVENTS] (default 100000; a fresh machine root in /tmp,
// the engine service started on it and ended afterwards).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client.h"
#include "kavoapi/kavoapi.h"
#include "scanner/complex_scanning_task.h"
#include "scanner/engine/scan_api_adapter.h"
#include "scanner/ui/data_peer.h"
#include "support/arguments.h"
#include "win32/path.h"
#include "win32/registry.h"
#include "win32/text.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kEventsPerTask = 2000;
const char kDetection[] =
    R"({"obj":{"ref":"C:\\bench\\eicar.com","systemwide":0},"itype":"malware","ifmly":"virus","iname":"EICAR","termsess":0,"ar":"quar","aa":"del,quar","id":1})";
const char kProgress[] =
    R"({"stats":{"perc":42,"tot_c":1234,"file":"C:\\bench\\folder\\file.txt"}})";

std::atomic<long> gEvents{0};
std::atomic<long> gCompleted{0};

void OnAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
void OnEvent(NORVKAVO_HANDLE, uint32_t, uint32_t, const char*, void*, uint32_t, uint32_t) {
  ++gEvents;
}
void OnCompleted(NORVKAVO_HANDLE, uint32_t, void*, uint32_t, const char*) { ++gCompleted; }

bool WaitForEngine() {
  for (int i = 0; i < 200; ++i) {
    if (kavo::client::Exchange("tool", {{"op", "state"}}).value("r", NORVKAVO_CONNECTION_ERROR) ==
        NORVKAVO_OK)
      return true;
    ::usleep(50000);
  }
  return false;
}

// The next `times` launches run the burst's script.
bool ScriptLaunches(int times) {
  json events = json::array();
  for (int i = 0; i < kEventsPerTask; ++i)
    events.push_back({{"type", i % 2 == 0 ? 0 : 1}, {"text", i % 2 == 0 ? kDetection : kProgress}});
  json fault = {{"ctl", 0},
                {"times", times},
                {"events", events},
                {"complete", {{"status", 0}, {"stats", {{"perc", 100}, {"tot_c", 1000}}}}}};
  return kavo::client::Exchange("tool", {{"op", "fault"}, {"fault", fault}}).value("r", -1) == 0;
}

// The library binds through the delay-load map of family 1400, as the run command maps it.
bool MapLibrary() {
  const std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\1400";
  const std::u16string module = win32::ToWindowsPath(KAVO_LIBRARY_PATH);
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view,
                        nullptr, &handle, nullptr) != ERROR_SUCCESS)
      return false;
    LSTATUS written = RegSetValueExW(handle, u"kavoapi32.dll", 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(module.c_str()),
                                     static_cast<DWORD>((module.size() + 1) * sizeof(char16_t)));
    RegCloseKey(handle);
    if (written != ERROR_SUCCESS) return false;
  }
  return true;
}

// Floor: the burst to a bare context whose callbacks only count.
double BareEventsPerSecond(int tasks, long* delivered) {
  NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, nullptr, nullptr};
  NORVKAVO_HANDLE handle = 0;
  if (NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle) != NORVKAVO_OK) return 0;
  NORVKAVO_SessionParameters session{20, "bench", OnAccepted, OnCompleted, OnEvent};
  while (NORVKAVO_CreateScanningSession(handle, &session) != NORVKAVO_OK) ::usleep(10000);
  if (!ScriptLaunches(tasks)) return 0;
  std::string scan = R"({"methd":"scan","sess":"bench","par":{"files":["C:\\bench"]}})";
  auto start = Clock::now();
  for (int i = 0; i < tasks; ++i) {
    NORVKAVO_TaskCommand launch{20, scan.c_str(), 0, 0, nullptr};
    if (NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20) != NORVKAVO_OK)
      return 0;
    while (gCompleted.load() <= i) std::this_thread::yield();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  NORVKAVO_UninitializeScanningPlatformContext(handle);
  *delivered = gEvents.load();
  return *delivered / seconds;
}

class EndHandler : public ScanningEventHandler {
 public:
  void OnScanEnd(ScanningTask*) override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    done_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(300), [&] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool ended_ = false;
};

// The burst through the adapter into a scan of one part per scripted task.
double AdapterEventsPerSecond(int tasks, long* detections, uint64_t* scanned) {
  NullDataPeer peer;
  ScanApiAdapter adapter(&peer, nullptr);
  if (!adapter.Initialize(true)) return 0;
  if (!ScriptLaunches(tasks)) return 0;
  ComplexScanningReportingTask task(120);
  task.SetAdapter(&adapter);
  for (int i = 0; i < tasks; ++i)
    task.AddPart(ManualScanningTask::kListedTargets, QString("C:\\bench"), 100 / tasks,
                 100 * i / tasks);
  EndHandler handler;
  task.SetEventHandler(&handler);
  // The progress line goes to /dev/null, so that the figures stay readable.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  auto start = Clock::now();
  bool ok = task.Start() && handler.Wait();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(null);
  *detections = task.GetInfectionTotal();
  *scanned = task.GetScannedItems();
  adapter.Cleanup();
  if (!ok) return 0;
  // Every detection arrived as one record; progress events are counted as sent.
  return (*detections * 2.0) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 1,
      "Usage: scanner_events_bench [EVENTS]\n"
      "Detections and progress events of the engine per second through the scanner's\n"
      "engine adapter into a multi-part scan that writes its progress line (to\n"
      "/dev/null), beside their floor measured in the same run: the same scripted\n"
      "burst delivered to a platform context whose callbacks do nothing.\n"
      "See bench/scanner/scanner_events_bench.cpp for the defaults and the goal.\n");
  long events = argc > 1 ? std::atol(argv[1]) : 100000;
  if (events < kEventsPerTask) events = kEventsPerTask;
  const int tasks = static_cast<int>(events / kEventsPerTask);
  events = static_cast<long>(tasks) * kEventsPerTask;
  char folder[] = "/tmp/scanner-bench-root-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::chmod(folder, 0755);  // a machine root's top is open to every account
  ::setenv("TOLM_ROOT", folder, 1);
  std::filesystem::create_directories(std::string(folder) + "/drive_c/bench");
  std::string engine = KAVO_ENGINE_PATH;
  char console[] = "--console";
  char* args[] = {engine.data(), console, nullptr};
  pid_t engineProcess = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&engineProcess, engine.c_str(), &actions, nullptr, args, environ) != 0 ||
      !WaitForEngine() || !MapLibrary()) {
    std::fprintf(stderr, "scanner_events_bench: the engine service did not start\n");
    return 1;
  }

  long bareDelivered = 0;
  const double bareRate = BareEventsPerSecond(tasks, &bareDelivered);
  long detections = 0;
  uint64_t scanned = 0;
  const double adapterRate = AdapterEventsPerSecond(tasks, &detections, &scanned);
  ::kill(engineProcess, SIGTERM);
  ::waitpid(engineProcess, nullptr, 0);
  std::filesystem::remove_all(folder);

  const double ratio = adapterRate > 0 ? bareRate / adapterRate : 0;
  std::printf("events scripted             %ld (%d tasks of %d)\n", events, tasks, kEventsPerTask);
  std::printf("bare context events/s       %.0f (%ld delivered)\n", bareRate, bareDelivered);
  std::printf("adapter into the scan /s    %.0f (%ld detections kept of %ld, %llu scanned)\n",
              adapterRate, detections, events / 2, static_cast<unsigned long long>(scanned));
  const bool complete = detections == events / 2 && bareDelivered == events;
  std::printf("ratio (floor / adapter)     %.2fx   goal: within 1.5x   %s\n", ratio,
              ratio > 0 && ratio <= 1.5 && complete ? "met" : "NOT met");
  return 0;
}
