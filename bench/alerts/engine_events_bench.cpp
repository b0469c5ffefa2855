// Engine events per second from 1, 4 and 16 publishing threads until their pending alert records
// are stored, beside the floor measured in the same run: bare NorvAlertApi_SendAlert calls of the
// same record from as many threads. An event goes from the tool's channel to the engine service,
// to the engine monitor's platform context in this process, through the new scheme's parser and
// the alert send into the store (Zorvel in a Garrow on a fresh machine root); the publishers stay
// at most a window ahead of what is stored, so that the measure is delivery and not drops. Prints
// both rates, the ratio and the goal (at least 0.8 of the bare rate).
//
// Run: build/bench/engine_events_bench [EVENTS] (a fresh machine root in /tmp; the store's host and
// the engine service are started on it and ended afterwards). Every round starts from an empty
// queue; the store rewrites the queue's document for each record, so a round is kept short.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "amberlin/alert_api.h"
#include "client.h"
#include "engine_event_translation.h"
#include "engine_monitor.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "support/arguments.h"
#include "support/kavo_engine.h"
#include "support/machine_root.h"
#include "support/store_host.h"
#include "win32/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr long kWindow = 256;
constexpr char kType[] = "on_access_scanner.file_infection.delete";
const char kEvent[] =
    R"({"rl":"kavo.evt.oas.alert","rv":{"act":"del","ifmly":"virus","obj":{"ref":"C:\\x\\eicar.com",)"
    R"("sha1":"3395856ce81f2b7382dee72602f798b642f14140"},"iname":"EICAR-Test-File",)"
    R"("itype":"virus","engi":7,"accesspid":4242,"termsess":0}})";

std::atomic<long> g_stored{0};
std::atomic<long> g_failed{0};

// The parser's send: the alert send, counted.
int CountingSend(const char* type, const char* data) {
  int result = NorvAlertApi_SendAlert(type, data);
  (result == 0 ? g_stored : g_failed).fetch_add(1);
  return result;
}

class NoSender : public IAlertSender {
 public:
  void sendAlert(const json&) override {}
  bool sendSettingsUpstream(const json&) override { return true; }
};

// The waits of the measured paths look this often.
constexpr std::chrono::microseconds kPoll(200);

// The monitor's context holds its topics in the engine.
bool MonitorSubscribed() {
  json state = kavo::client::Exchange("tool", {{"op", "state"}});
  for (const json& connection : state.value("connections", json::array()))
    if (connection.value("pid", -1) == ::getpid() &&
        connection["topics"].dump().find("kavo.evt.oas") != std::string::npos)
      return true;
  return false;
}

void ClearPending(TolmZendraHandle handle) {
  TolmZendra_DeleteValue(handle, u"windows.alerts.pending");
}

// Events per second through the engine and the monitor until all are stored; 0 when they were not.
double ThroughTheMonitor(int threads, long events) {
  g_stored = 0;
  g_failed = 0;
  std::atomic<long> published{0};
  long perThread = events / threads;
  auto start = Clock::now();
  std::vector<std::thread> publishers;
  for (int t = 0; t < threads; ++t)
    publishers.emplace_back([&] {
      const json request = {
          {"op", "publish"}, {"topic", "kavo.evt.oas.alert"}, {"text", kEvent}, {"count", 1}};
      for (long i = 0; i < perThread; ++i) {
        while (published.load() - g_stored.load() - g_failed.load() >= kWindow)
          std::this_thread::yield();
        published.fetch_add(1);
        kavo::client::Exchange("tool", request);
      }
    });
  for (std::thread& publisher : publishers) publisher.join();
  long total = perThread * threads;
  bool done =
      bench::WaitFor([&] { return g_stored.load() + g_failed.load() >= total; }, 120000, kPoll);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done || g_failed.load() != 0) {
    std::fprintf(stderr, "engine_events_bench: %ld of %ld stored, %ld failed\n", g_stored.load(),
                 total, g_failed.load());
    return 0;
  }
  return total / seconds;
}

double BareSends(int threads, long events) {
  std::atomic<long> failed{0};
  long perThread = events / threads;
  // The record the parser makes of the event.
  json data = {{"engineId", 7},
               {"infectionName", "EICAR-Test-File"},
               {"infectionType", "virus"},
               {"path", "C:\\x\\eicar.com"},
               {"processId", 4242},
               {"sessionId", 0},
               {"sha1", "3395856ce81f2b7382dee72602f798b642f14140"},
               {"userName", "System"}};
  const std::string text = data.dump();
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([&] {
      for (long i = 0; i < perThread; ++i)
        if (NorvAlertApi_SendAlert(kType, text.c_str()) != 0) failed.fetch_add(1);
    });
  for (std::thread& sender : senders) sender.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() != 0) {
    std::fprintf(stderr, "engine_events_bench: %ld bare sends failed\n", failed.load());
    return 0;
  }
  return perThread * threads / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CheckNumberArguments(
      argc, argv, 1,
      "Usage: engine_events_bench [EVENTS]\n"
      "Engine events per second from 1, 4 and 16 publishing threads until their\n"
      "pending alert records are stored, beside the floor measured in the same run:\n"
      "bare NorvAlertApi_SendAlert calls of the same record from as many threads.\n"
      "See bench/alerts/engine_events_bench.cpp for the defaults and the goal.\n");
  long events = argc > 1 ? std::atol(argv[1]) : 320;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (events < 16) events = 16;
  events -= events % 16;
  bench::MachineRoot root("engine-events-bench", /*openTop=*/true);
  if (!root.Made()) return 1;
  int status = 1;
  pid_t host = -1;
  pid_t engine = -1;
  TolmZendraHandle handle = nullptr;
  int error = -1;
  if (!bench::PrepareStoreMachine({{u"Bexlo.dll", BEXLO_PATH}, {u"Keltra_32.dll", KELTRA_32_PATH}},
                                  ZORVEL_PATH) ||
      !bench::SetLogLevel(4) || !bench::MapEngineLibrary(u"kavoapi32.dll", KAVOAPI32_PATH)) {
    std::fprintf(stderr, "engine_events_bench: the machine root could not be prepared\n");
  } else if ((host = bench::StartStore(GARROW_PATH)) < 0) {
    std::fprintf(stderr, "engine_events_bench: the store's host did not start\n");
  } else if ((engine = bench::StartEngine(KAVO_ENGINE_PATH)) < 0) {
    std::fprintf(stderr, "engine_events_bench: the engine service did not start\n");
  } else if ((handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"bench", &error)) == nullptr) {
    std::fprintf(stderr, "engine_events_bench: no settings handle: %d\n", error);
  } else {
    // The plug-in's logger at the level an installation logs, for both paths.
    NorvTolmLog_OpenW(u"OBRIK", u"AlertSenderPlugin", NORV_TOLM_LOG_INFO, 0);
    NoSender sender;
    KAVOSDKAlertParser2 parser(&CountingSend);
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
      PirrickMonitoring monitor(sender, parser);
      monitor.start(stopEvent);
      if (!monitor.isRunning() || !bench::WaitFor(&MonitorSubscribed, 30000, kPoll)) {
        std::fprintf(stderr, "engine_events_bench: the monitor did not connect\n");
      } else {
        status = 0;
        std::printf("%ld events per round; goal: at least 0.8 of the bare rate\n", events);
        for (int threads : {1, 4, 16}) {
          ClearPending(handle);
          double bare = BareSends(threads, events);
          ClearPending(handle);
          double monitored = ThroughTheMonitor(threads, events);
          double ratio = bare > 0 ? monitored / bare : 0;
          std::printf(
              "%2d threads: through the engine and the monitor %8.0f/s, bare sends %8.0f/s, "
              "ratio %.2f   %s\n",
              threads, monitored, bare, ratio, ratio >= 0.8 ? "met" : "NOT met");
          if (monitored == 0 || bare == 0) status = 1;
        }
      }
      SetEvent(stopEvent);
      if (monitor.isRunning()) monitor.stop();
    }
    CloseHandle(stopEvent);
    NorvTolmLog_Close();
    TolmZendra_CloseHandle(handle);
  }
  bench::StopProcess(engine);
  bench::StopProcess(host);
  return status;
}
