// Engine events delivered to a platform context's alert callback per second, beside their floor
// measured in the same run: the same frames (a length and the engine's event text) streamed over a
// bare Unix socket from another process to a reader that only splits them. The engine's events
// are published in bursts of 2000 by the tool's channel, at most two bursts ahead of what the
// context has received; a task completion after them, which is never dropped, marks the end. Prints
// both rates, the events dropped, the ratio and the goal (within 3x).
//
// Run: build/bench/kavoapi_bench [EVENTS] (a fresh machine root in /tmp unless TOLM_ROOT is set;
// the engine service is started on it and ended afterwards).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "kavoapi/kavoapi.h"
#include "support/arguments.h"
#include "wire.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kBurst = 2000;
const char kText[] =
    R"({"rl":"kavo.evt.bench.alert","rv":{"obj":{"ref":"C:\\x\\eicar.com"},"iname":"EICAR"}})";

std::atomic<long> gEvents{0};
std::mutex gMutex;
std::condition_variable gDone;
bool gCompleted = false;

void OnAlert(NORVKAVO_HANDLE, const char*, void*, uint32_t, uint32_t) { ++gEvents; }
void OnAccepted(NORVKAVO_HANDLE, uint32_t, void*) {}
void OnEvent(NORVKAVO_HANDLE, uint32_t, uint32_t, const char*, void*, uint32_t, uint32_t) {}
void OnCompleted(NORVKAVO_HANDLE, uint32_t, void*, uint32_t, const char*) {
  std::lock_guard lock(gMutex);
  gCompleted = true;
  gDone.notify_all();
}

// The engine's frame of one event, as the context reads it.
std::string EventFrame() {
  return kavo::wire::Encode(
      json({{"ev", "alert"}, {"topic", "kavo.evt.bench.alert"}, {"text", kText}}).dump());
}

// Floor: another process streams `count` frames over a bare socket; this one splits them.
double BareEventsPerSecond(long count) {
  std::string path =
      (std::filesystem::temp_directory_path() / ("kavo-bench-" + std::to_string(getpid())))
          .string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0)
    return 0;
  std::string frame = EventFrame();
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char go = 0;
    if (fd < 0 || ::read(fd, &go, 1) != 1) ::_exit(1);
    // One write per event, as the engine's writer sends each frame.
    for (long i = 0; i < count; ++i)
      if (!kavo::wire::WriteAll(fd, frame)) ::_exit(2);
    ::_exit(0);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  kavo::wire::FrameDecoder decoder;
  std::vector<char> buffer(64 * 1024);
  std::string body;
  long frames = 0;
  auto start = Clock::now();
  char go = 1;
  if (::write(fd, &go, 1) != 1) return 0;
  while (frames < count) {
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    decoder.Feed(buffer.data(), static_cast<size_t>(got));
    while (decoder.Next(&body) == kavo::wire::FrameDecoder::Result::kFrame) ++frames;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::close(listener);
  ::unlink(path.c_str());
  ::waitpid(child, nullptr, 0);
  return frames / seconds;
}

bool WaitForEngine() {
  for (int i = 0; i < 200; ++i) {
    if (kavo::client::Exchange("tool", {{"op", "state"}}).value("r", NORVKAVO_CONNECTION_ERROR) ==
        NORVKAVO_OK)
      return true;
    ::usleep(50000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 1,
      "Usage: kavoapi_bench [EVENTS]\n"
      "Engine events delivered to a platform context's alert callback per second,\n"
      "beside their floor measured in the same run: the same frames (a length and the\n"
      "engine's event text) streamed over a bare Unix socket from another process to\n"
      "a reader that only splits them.\n"
      "See bench/kavoapi/kavoapi_bench.cpp for the defaults and the goal.\n");
  long events = argc > 1 ? std::atol(argv[1]) : 200000;
  if (events < kBurst) events = kBurst;
  events -= events % kBurst;
  std::string root;
  if (const char* given = std::getenv("TOLM_ROOT")) {
    root = given;
  } else {
    char folder[] = "/tmp/kavo-bench-root-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    ::chmod(folder, 0755);  // a machine root's top is open to every account
    root = folder;
    ::setenv("TOLM_ROOT", folder, 1);
  }
  std::string engine = KAVO_ENGINE_PATH;
  char console[] = "--console";
  char* args[] = {engine.data(), console, nullptr};
  pid_t engineProcess = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&engineProcess, engine.c_str(), &actions, nullptr, args, environ) != 0 ||
      !WaitForEngine()) {
    std::fprintf(stderr, "kavoapi_bench: the engine service did not start\n");
    return 1;
  }

  NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", nullptr, nullptr, nullptr};
  NORVKAVO_HANDLE handle = 0;
  NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle);
  NORVKAVO_CallbackCommand alert{12, reinterpret_cast<void*>(&OnAlert), nullptr};
  NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_SET_ALERT_CALLBACK, &alert, 12);
  std::string subscription = R"({"sub":["kavo.evt.bench"]})";
  NORVKAVO_TextCommand subscribe{8, subscription.c_str()};
  NORVKAVO_SessionParameters session{20, "bench", OnAccepted, OnCompleted, OnEvent};
  while (NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_SUBSCRIBE, &subscribe, 8) != NORVKAVO_OK)
    ::usleep(10000);
  NORVKAVO_CreateScanningSession(handle, &session);
  kavo::client::Exchange(
      "tool", {{"op", "fault"}, {"fault", {{"method", "mark"}, {"complete", {{"status", 0}}}}}});

  auto start = Clock::now();
  // At most two bursts in flight: a producer that floods a context only measures its drops.
  for (long sent = 0; sent < events; sent += kBurst) {
    while (gEvents.load() < sent - kBurst) std::this_thread::yield();
    kavo::client::Exchange(
        "tool",
        {{"op", "publish"}, {"topic", "kavo.evt.bench.alert"}, {"text", kText}, {"count", kBurst}});
  }
  std::string mark = R"({"methd":"mark","sess":"bench"})";
  NORVKAVO_TaskCommand launch{20, mark.c_str(), 0, 0, nullptr};
  NORVKAVO_ExecuteCommand(handle, NORVKAVO_CMD_LAUNCH_TASK, &launch, 20);
  {
    std::unique_lock lock(gMutex);
    gDone.wait_for(lock, std::chrono::seconds(120), [] { return gCompleted; });
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long delivered = gEvents.load();
  double kavoRate = delivered / seconds;
  NORVKAVO_UninitializeScanningPlatformContext(handle);
  ::kill(engineProcess, SIGTERM);
  ::waitpid(engineProcess, nullptr, 0);

  double bareRate = BareEventsPerSecond(events);
  double ratio = kavoRate > 0 ? bareRate / kavoRate : 0;
  std::printf("events published            %ld (bursts of %d)\n", events, kBurst);
  std::printf("delivered to the context    %ld (%ld dropped)\n", delivered, events - delivered);
  std::printf("kavoapi events/s            %.0f\n", kavoRate);
  std::printf("bare Unix-socket frames/s   %.0f\n", bareRate);
  std::printf("ratio (floor / kavoapi)     %.2fx   goal: within 3x   %s\n", ratio,
              ratio > 0 && ratio <= 3.0 && delivered == events ? "met" : "NOT met");
  if (!std::getenv("TOLM_ROOT") || root.rfind("/tmp/kavo-bench-root-", 0) == 0)
    std::filesystem::remove_all(root);
  return 0;
}
