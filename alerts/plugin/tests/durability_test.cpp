// What the alert and metrics plug-ins acknowledged survives a SIGKILL of their host: the store and
// Quessa in the service family's host, Dulvane and Pelvane in a host of their own, the back-end
// simulator taking tokens Quessa got. Writers run as fast as they go, alerts queued in the store
// and telemetry sent through the data-pipeline library, while the plug-ins' host is killed at
// seeded random moments (a few times here; TOLM_SOAK_KILLS times in a soak run). After each
// restart every alert queued reaches the ingestion service and the event log, and every
// telemetry message the library was told was taken reaches the ingestion service.
//
// A second round kills the store's host instead (the store and Quessa, at seeded random moments)
// while alert writers queue alerts through the alert client library Amberlin: the pending list
// lives in the store, so every alert whose queueing Amberlin answered with success must still be
// there after the restart, and reach the ingestion service and the event log. Delivery is at least
// once: an alert handed on whose deletion from the pending list the kill cut off is handed on again
// after the restart, so an alert arrives once or twice, never not at all.
//
// TOLM_SOAK=1 kills 20 times per kind instead of 3 (TOLM_SOAK_KILLS names another count);
// TOLM_DURABILITY_SEED picks the seed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_road_testing.h"
#include "win32/eventlog.h"
#include "win32/machine.h"

namespace alert_road_test {
namespace {

using Telemetry = int (*)(const char16_t*, const char16_t*, const char16_t*);
using SendAlert = int (*)(const char*, const char*);
constexpr int kAlertWriters = 4;

int KillsPerKind() {
  const char* soak = std::getenv("TOLM_SOAK");
  int kills = soak != nullptr && std::string(soak) == "1" ? 20 : 3;
  if (const char* count = std::getenv("TOLM_SOAK_KILLS")) kills = std::max(kills, std::atoi(count));
  return kills;
}

uint32_t Seed() {
  const char* seed = std::getenv("TOLM_DURABILITY_SEED");
  return seed != nullptr && *seed != 0 ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10))
                                       : 71u;
}

// Whether every marker of `want` was seen.
bool Covers(const std::map<std::string, int>& seen, const std::set<std::string>& want) {
  for (const std::string& marker : want)
    if (seen.count(marker) == 0) return false;
  return true;
}

// The markers of `want` not seen, and what is still queued, for a failure's output.
std::string Missing(const std::map<std::string, int>& seen, const std::set<std::string>& want) {
  std::string text = "not seen:";
  for (const std::string& marker : want)
    if (seen.count(marker) == 0) text += " " + marker;
  return text + "\nstill queued: " + Pelvane::Pending().dump() + "\n";
}

class DurabilityTest : public AlertRoadTest {
 protected:
  // The road's logs with the store's and its client library's: whether the processor's
  // subscription was asked for again after the restart, and what the store was told.
  std::string StoreLogs() { return Logs() + ReadLog(u"ZendraPlugin") + ReadLog(u"Zendra"); }
  void SetUp() override {
    AlertRoadTest::SetUp();
    win32::machine::OpenOwnedFolder("eventlog", 01777);
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(EVENTLOG_TOOL, {"install", PROVIDERS_MANIFEST}, {});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    void* library = ::dlopen(OSTREL_32_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr);
    telemetry_ = reinterpret_cast<Telemetry>(::dlsym(library, "TolmDpApi_Telemetry"));
    ASSERT_NE(telemetry_, nullptr);
    void* amberlin = ::dlopen(AMBERLIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(amberlin, nullptr);
    sendAlert_ = reinterpret_cast<SendAlert>(::dlsym(amberlin, "NorvAlertApi_SendAlert"));
    ASSERT_NE(sendAlert_, nullptr);
  }

  // The markers of the alerts written to the event log, with how often each was written.
  static std::map<std::string, int> LoggedMarkers() {
    std::map<std::string, int> markers;
    for (const win32::eventlog::Record& record : win32::eventlog::ReadRecords({})) {
      if (record.fields.size() != 4) continue;
      json data = json::parse(win32::eventlog::FieldText(record.fields[3]), nullptr, false);
      if (data.is_object() && data.contains("path")) ++markers[data.value("path", "")];
    }
    return markers;
  }
  // Each event-log record of `marker`: its time (ms of the day), process and thread, so that a
  // count over the bound shows which lives of the host wrote it.
  static std::string LoggedCopies(const std::string& marker) {
    std::string text;
    for (const win32::eventlog::Record& record : win32::eventlog::ReadRecords({})) {
      if (record.fields.size() != 4) continue;
      json data = json::parse(win32::eventlog::FieldText(record.fields[3]), nullptr, false);
      if (!data.is_object() || data.value("path", "") != marker) continue;
      text += "written at " + std::to_string(record.time / 10000 % 86400000) + " ms by process " +
              std::to_string(record.processId) + " thread " + std::to_string(record.threadId) +
              " (record " + std::to_string(record.sequence) + ")\n";
    }
    return text;
  }
  // The markers the ingestion service took: alerts' paths and telemetry's "n".
  std::map<std::string, int> IngestedMarkers() {
    std::map<std::string, int> markers;
    for (const json& alert : IngestedAlerts()) {
      const json& data = alert.value("alertData", json::object());
      if (data.contains("path")) ++markers[data.value("path", "")];
      if (alert.contains("n")) ++markers[alert.value("n", "")];
    }
    return markers;
  }

  // Waits for the end of a host the test killed. It ends, but on a loaded machine the kernel can
  // take seconds to tear a sanitized process down: the bound only guards against a hang. -1 is
  // that bound running out, or, before it, waitpid's error, which says what became of the child.
  void ExpectKilledEnds(pid_t pid) {
    const auto killed = std::chrono::steady_clock::now();
    errno = 0;
    const int ended = WaitGarrow(pid, 60000);
    const int waitError = errno;
    EXPECT_EQ(ended, 128 + SIGKILL) << "after "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - killed)
                                           .count()
                                    << " ms; waitpid: " << std::strerror(waitError);
  }

  Telemetry telemetry_ = nullptr;
  SendAlert sendAlert_ = nullptr;
};

TEST_F(DurabilityTest, WhatThePlugInsTookSurvivesKillsOfTheirHostAtRandomMoments) {
  const int kills = KillsPerKind();
  std::mt19937 random(Seed());
  RegisterPlugins(Placement::kOwnHost);
  pid_t services = StartServicesLoggedOn();
  pid_t plugins = StartPluginHost();
  std::string hosts = std::to_string(plugins);  // the host's process in each life

  std::mutex lock;  // guards the two sets
  std::set<std::string> queuedAlerts;
  std::set<std::string> takenTelemetry;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::string tag = "r" + std::to_string(round);
    // Alerts queued in the store, one after another.
    std::thread alerts([&] {
      for (int i = 0; !stop.load(); ++i) {
        std::string marker = "C:\\" + tag + "-a" + std::to_string(i);
        char id[64];
        std::snprintf(id, sizeof id, "alert_%d%06d_dur", round + 1, i);
        Pelvane::Queue(id, "sentrel.malware.block", 1700000000000 + i,
                       json{{"path", marker}, {"sha1", "ab"}});
        std::lock_guard<std::mutex> guard(lock);
        queuedAlerts.insert(marker);
      }
    });
    // Telemetry through the library; only what was answered 0 was taken.
    std::thread sender([&] {
      for (int i = 0; !stop.load(); ++i) {
        std::string marker = tag + "-t" + std::to_string(i);
        std::string details = R"({"alertType":"durability.telemetry","n":")" + marker + R"("})";
        std::u16string wide(details.begin(), details.end());
        if (telemetry_(u"alert", u"obrik-alert-message-v1", wide.c_str()) == 0) {
          ++taken;
          std::lock_guard<std::mutex> guard(lock);
          takenTelemetry.insert(marker);
        }
      }
    });
    // Killed once a seeded number of messages was taken.
    int target = 5 + static_cast<int>(random() % 60);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return taken.load() >= target; }, 60000)) << Logs();
    ASSERT_EQ(::kill(plugins, SIGKILL), 0);
    ExpectKilledEnds(plugins);
    stop = true;
    alerts.join();
    sender.join();
    // Not waited for by its log line, which the writers' alerts may have rotated away: the
    // checks below wait for what it delivers.
    plugins = StartPluginHost(false);
    hosts += " " + std::to_string(plugins);
    std::set<std::string> expectedLog, expectedIngested;
    {
      std::lock_guard<std::mutex> guard(lock);
      expectedLog = queuedAlerts;
      expectedIngested = queuedAlerts;
      expectedIngested.insert(takenTelemetry.begin(), takenTelemetry.end());
    }
    std::printf("round %d: killed after %d taken; %zu alerts queued, %zu telemetry taken\n", round,
                target, expectedLog.size(), expectedIngested.size() - expectedLog.size());
    ASSERT_TRUE(
        win32::testing::WaitFor([&] { return Covers(LoggedMarkers(), expectedLog); }, 120000))
        << Logs();
    ASSERT_TRUE(win32::testing::WaitFor([&] { return Covers(IngestedMarkers(), expectedIngested); },
                                        120000))
        << Logs();
    ASSERT_TRUE(win32::testing::WaitFor([] { return Pelvane::Pending().empty(); }, 60000))
        << Pelvane::Pending().dump() << Logs();
    // Twice at most in the event log: an alert handed on but not yet deleted when the kill came.
    for (const auto& [marker, count] : LoggedMarkers())
      EXPECT_LE(count, 2) << marker << "\n"
                          << LoggedCopies(marker) << "host processes so far: " << hosts;
    // At the back end, telemetry twice at most: sent from the spool but not yet marked sent there
    // when the kill came. An alert passes both ways on to it, each of which the one kill can
    // catch: the alert plug-in offers it again because its deletion from the queue had not
    // happened, and the metrics plug-in sends its first copy again from the spool.
    for (const auto& [marker, count] : IngestedMarkers())
      EXPECT_LE(count, marker.rfind("C:\\", 0) == 0 ? 3 : 2) << marker;
  }
  EXPECT_EQ(StopPluginHost(plugins), 0);
  EXPECT_EQ(StopServices(services), 0);
}

TEST_F(DurabilityTest, AlertsAmberlinQueuedSurviveKillsOfTheStoresHostAtRandomMoments) {
  const int kills = KillsPerKind();
  std::mt19937 random(Seed() + 1);
  RegisterPlugins(Placement::kOwnHost);
  pid_t services = StartServicesLoggedOn();
  pid_t plugins = StartPluginHost();

  std::mutex lock;  // guards `queued`
  std::set<std::string> queued;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kAlertWriters; ++writer) {
      writers.emplace_back([&, writer] {
        for (int i = 0; !stop.load(); ++i) {
          std::string marker = "C:\\s" + std::to_string(round) + "-w" + std::to_string(writer) +
                               "-" + std::to_string(i);
          std::string data = json{{"path", marker}, {"sha1", "ab"}}.dump();
          // Only a success was acknowledged; the store unreachable while it is down is not.
          if (sendAlert_("sentrel.malware.block", data.c_str()) != 0) continue;
          ++acknowledged;
          std::lock_guard<std::mutex> guard(lock);
          queued.insert(marker);
        }
      });
    }
    int target = 5 + static_cast<int>(random() % 60);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return acknowledged.load() >= target; }, 60000))
        << Logs();
    ASSERT_EQ(::kill(services, SIGKILL), 0);
    ExpectKilledEnds(services);
    stop = true;
    for (std::thread& writer : writers) writer.join();
    // The machine's login is Quessa's to keep across the kill: not given again.
    services = StartServices();
    std::set<std::string> expected;
    {
      std::lock_guard<std::mutex> guard(lock);
      expected = queued;
    }
    std::printf("round %d: store's host killed after %d acknowledged; %zu alerts queued\n", round,
                target, expected.size());
    ASSERT_TRUE(win32::testing::WaitFor([&] { return Covers(LoggedMarkers(), expected); }, 120000))
        << Missing(LoggedMarkers(), expected) << StoreLogs();
    ASSERT_TRUE(
        win32::testing::WaitFor([&] { return Covers(IngestedMarkers(), expected); }, 120000))
        << Missing(IngestedMarkers(), expected) << StoreLogs();
    ASSERT_TRUE(win32::testing::WaitFor([] { return Pelvane::Pending().empty(); }, 60000))
        << Pelvane::Pending().dump() << StoreLogs();
    // Twice at most: an alert handed on whose deletion the kill cut off is handed on again.
    for (const auto& [marker, count] : LoggedMarkers()) EXPECT_LE(count, 2) << marker;
    for (const auto& [marker, count] : IngestedMarkers()) EXPECT_LE(count, 2) << marker;
  }
  EXPECT_EQ(StopPluginHost(plugins), 0);
  EXPECT_EQ(StopServices(services), 0);
}

}  // namespace
}  // namespace alert_road_test
