// The event listener's worker with a real spooler, the counters file and the back-end simulator:
// minor events counted and rewritten at every count, a period's counts sent as one "metric"
// envelope only with consent and reset in every case, and the launch and heartbeat envelopes of
// the internal events.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "backend_process.h"
#include "event_listener.h"
#include "fake_client_auth.h"
#include "metrics_test_support.h"
#include "norv/win32_registry.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using nlohmann::json;

// The back end is started with this token and the fake service hands it out, so the two sides
// agree.
constexpr char kListenerToken[] = "machine-token";
constexpr char16_t kListenerFolder[] = u"C:\\ProgramData\\Norvane\\DataPipelineCache";

// A spooler whose settings come from the test. Strings are looked up in the given map, consent is
// the given flag, and every other setting takes the caller's fallback.
class SettingsSpooler : public dulvane::Spooler {
 public:
  SettingsSpooler(const std::u16string& tenant, const std::u16string& folder,
                  std::map<std::u16string, std::u16string> strings, bool consent)
      : Spooler(tenant, folder), strings_(std::move(strings)), consent_(consent) {}

 protected:
  int ReadSettingString(const std::u16string& path, std::u16string& value) override {
    auto it = strings_.find(path);
    value = it == strings_.end() ? u"" : it->second;
    // A path that is not in the map gives 10 and an empty value, so the caller can tell it from a
    // setting that is present.
    return it == strings_.end() ? 10 : 0;
  }
  int64_t ReadSettingInt64(const std::u16string&, int64_t fallback) override { return fallback; }
  int32_t ReadSettingInt32(const std::u16string&, int32_t fallback) override { return fallback; }
  bool ReadSettingBool(const std::u16string& path, bool fallback) override {
    return path == u"windows.datapipeline.consent.product_improvement" ? consent_ : fallback;
  }

 private:
  std::map<std::u16string, std::u16string> strings_;
  bool consent_;
};

class TestListener : public dulvane::EventListener {
 public:
  TestListener(std::map<std::u16string, std::u16string> strings, bool consent)
      : strings_(std::move(strings)), consent_(consent) {}

 protected:
  // The listener gets its spooler through this override, which is how the test's server address
  // and consent reach it. The spooler is opened before it is handed over.
  std::unique_ptr<dulvane::Spooler> CreateSpooler(const std::u16string& tenant,
                                                  const std::u16string& folder) override {
    auto spooler = std::make_unique<SettingsSpooler>(tenant, folder, strings_, consent_);
    spooler->Open();
    return spooler;
  }

 private:
  std::map<std::u16string, std::u16string> strings_;
  bool consent_;
};

class ListenerTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", QUILLET_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    // The counters file is kept in this folder, and the tests also write to it directly.
    std::filesystem::create_directories(*win32::ToPosixPath(kListenerFolder));
    metrics_test::OpenPluginLog();
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend", std::vector<std::string>{"--install", "--token", kListenerToken});
    auth_ = std::make_unique<metrics_test::FakeClientAuth>();
    // S-1-5-18 is the local system account, the same sid that the tests pass with the internal
    // events. Code 0 makes the reply carry the token.
    auth_->SetToken("S-1-5-18", 0, kListenerToken);
    Win32Registry registry;
    ASSERT_TRUE(registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\Halvrin")));
    for (const char16_t* name : {u"Version", u"Language"})
      ASSERT_TRUE(registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"),
                                       std::u16string(name), std::u16string(u"1")));
  }
  // The listener goes first, because its worker may still use the authentication service and the
  // back end. It is null when SetUp failed early, since this runs even then.
  void TearDown() override {
    if (listener_ != nullptr) listener_->Stop();
    listener_.reset();
    auth_.reset();
    backend_.reset();
    metrics_test::ClosePluginLog();
    MachineTest::TearDown();
  }
  void Start(bool consent) {
    // The port is known only once the back end runs, so the address is built here. It is plain
    // ASCII, so widening it character by character is correct.
    std::string server = "127.0.0.1:" + std::to_string(backend_->Port());
    listener_ = std::make_unique<TestListener>(
        std::map<std::u16string, std::u16string>{
            {u"windows.pelmo.server", std::u16string(server.begin(), server.end())}},
        consent);
    ASSERT_TRUE(listener_->Initialize(u"7", kListenerFolder));
  }
  // Only queues the event. The worker counts it later, so a test has to wait for the file to show
  // it.
  void Count(int familyId, const std::string& name) {
    listener_->AddEventToTheQueue(0, json{{"familyId", familyId}, {"name", name}}.dump(), "");
  }
  // Parsing does not throw: a missing or half-written file gives a discarded value, which is no
  // object, and a waiting test simply looks again.
  static json Counters() {
    std::ifstream in(*win32::ToPosixPath(kListenerFolder) / "metrics.json");
    return json::parse(in, nullptr, false);
  }
  std::vector<json> Envelopes(const std::string& type) const {
    std::vector<json> out;
    for (const json& entry : backend_->Requests()) {
      // Only envelopes that the back end accepted with 200 count, so a refused attempt does not
      // look like a delivery.
      if (entry.value("endpoint", "") != "pelmo.ingest" || entry["status"] != 200) continue;
      json body = json::parse(entry["body"].get<std::string>(), nullptr, false);
      if (body.value("type", "") == type) out.push_back(body);
    }
    return out;
  }

  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<metrics_test::FakeClientAuth> auth_;
  std::unique_ptr<TestListener> listener_;
};

TEST_F(ListenerTest, APeriodsCountsGoOutAsOneMetricEventAndThePeriodStartsAgain) {
  Start(true);
  // Rewritten at every count.
  for (int i = 1; i <= 3; ++i) {
    Count(200, "opened");
    ASSERT_TRUE(win32::testing::WaitFor([&] {
      // The copy is not const, so an area or name not there yet is made as null, which differs
      // from i and lets the wait go on. Indexing a value that is no object would throw, hence the
      // test before it.
      json counters = Counters();
      return counters.is_object() && counters["events"]["varnek"]["opened"] == i;
    }));
  }
  // The worker is idle: the file is whole.
  std::string start = Counters()["period_start"];
  Count(100, "scan");
  Count(300, "lost");  // a family without an area counts nothing
  // Queued behind the two counts, so "scan" belongs to the period that is sent.
  listener_->AddEventToTheQueue(dulvane::kInternalSendCounters, "", "S-1-5-18");
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Envelopes("metric").size() == 1; }))
      << metrics_test::PluginLog();
  json counter = Envelopes("metric")[0]["metric"]["counter"];
  // One item for each area, in key order because a JSON object keeps its keys sorted. Family 300
  // adds no third.
  ASSERT_EQ(counter.size(), 2u);
  EXPECT_EQ(counter[0]["name"], "gallow_mere");
  EXPECT_EQ(counter[0]["value"], (json{{"scan", 1}}));
  EXPECT_EQ(counter[1]["name"], "varnek");
  EXPECT_EQ(counter[1]["value"], (json{{"opened", 3}}));
  EXPECT_EQ(counter[1]["period_start"], start);
  // Times in this fixed form sort as text in order of time. They may be equal, since start and end
  // can fall within one second.
  EXPECT_GE(counter[1]["period_end"].get<std::string>(), start);
  // The back end can have the envelope before the file is reset, so the reset is waited for.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !Counters().contains("events"); }));
  EXPECT_EQ(Counters()["ver"], 4);

  // An empty period sends nothing, and a new one still begins.
  std::ofstream(*win32::ToPosixPath(kListenerFolder) / "metrics.json", std::ios::trunc)
      << R"({"period_start":"2020-01-01T00:00:00Z","ver":4})";
  // A new listener is started once the file is planted, so it begins with a period from 2020 that
  // holds no events.
  listener_->Stop();
  listener_.reset();
  Start(true);
  listener_->AddEventToTheQueue(dulvane::kInternalSendCounters, "", "S-1-5-18");
  // That nothing was sent cannot be waited for. The launch is queued after the counters, so its
  // arrival shows that they were dealt with.
  listener_->AddEventToTheQueue(dulvane::kInternalLaunch, "", "S-1-5-18");
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Envelopes("launch").size() == 1; }));
  // The one envelope is that of the first part: the back end ran on through the restart and still
  // lists it.
  EXPECT_EQ(Envelopes("metric").size(), 1u);
  EXPECT_NE(Counters()["period_start"], "2020-01-01T00:00:00Z");
}

TEST_F(ListenerTest, WithoutConsentCountsAreResetAndNeverSent) {
  Start(false);
  Count(600, "shown");
  // Shows that the count was stored, so its absence at the end can only come from the reset.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Counters().contains("events"); }));
  listener_->AddEventToTheQueue(dulvane::kInternalSendCounters, "", "S-1-5-18");
  // The heartbeat needs no consent; it is handled after the counters.
  listener_->AddEventToTheQueue(dulvane::kInternalHeartbeat, "", "S-1-5-18");
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Envelopes("application_action").size() == 1; }))
      << metrics_test::PluginLog();
  json alive = Envelopes("application_action")[0];
  // The whole object is compared, so any further member would fail the test.
  EXPECT_EQ(alive["application_action"], (json{{"action_id", "alive"}}));
  EXPECT_EQ(alive["consent"]["product_improvement"], false);
  EXPECT_TRUE(Envelopes("metric").empty());
  // Needs no wait, because the heartbeat that arrived was queued after the counters.
  EXPECT_FALSE(Counters().contains("events"));
  // The drop is said at the info level, with the setting it needs.
  EXPECT_NE(metrics_test::PluginLog().find(
                "The usage counters of the period (1 areas) are dropped: no product-improvement "
                "consent (windows.datapipeline.consent.product_improvement)"),
            std::string::npos)
      << metrics_test::PluginLog();
}

}  // namespace
