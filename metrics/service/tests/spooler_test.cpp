// The spooler against the back-end simulator over HTTPS on 127.0.0.1, with a scripted
// client-authentication service on its real channel and the spool on a real SQLite file; its
// settings are given by the test: the server setting's forms, proxy and server changes, sending
// and spooling by answer, the order of a group's spool before new payloads, the back-off bound
// after each failure, refresh requests on 401, the machine account for scan reports, and a stop
// during a stalled post.
#include "spooler.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend_process.h"
#include "fake_client_auth.h"
#include "metrics_test_support.h"
#include "norv/string.h"
#include "win32/path.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using dulvane::StringPayload;
using nlohmann::json;

constexpr char kSpoolerToken[] = "machine-token";
constexpr char kUser[] = "S-1-5-21-7-7-7-1001";
constexpr char16_t kSpoolerFolder[] = u"C:\\ProgramData\\Norvane\\DataPipelineCache";

// Serves settings from two maps in place of the real reads, so that a test can change the server,
// the proxy or the back-off bound between two sends. The maps have no lock: write them only while
// no send runs on another thread.
class TestSpooler : public dulvane::Spooler {
 public:
  using Spooler::Spooler;
  std::map<std::u16string, std::u16string> strings;
  std::map<std::u16string, int64_t> numbers;

 protected:
  // A path missing from the map gives an empty value and the error 10, while a path stored with an
  // empty string gives 0. The two are different answers to the spooler, and
  // NoServerKeepsEverythingAndWaitsTenSeconds goes through both.
  int ReadSettingString(const std::u16string& path, std::u16string& value) override {
    auto it = strings.find(path);
    value = it == strings.end() ? u"" : it->second;
    return it == strings.end() ? 10 : 0;
  }
  int64_t ReadSettingInt64(const std::u16string& path, int64_t fallback) override {
    auto it = numbers.find(path);
    return it == numbers.end() ? fallback : it->second;
  }
};

// Holds one simulator, one scripted authentication service and one spooler. Both accounts get the
// same token text because the simulator is started with a single accepted one; a test that needs a
// refusal brings it about by a fault.
class SpoolerTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Quillet_32.dll", QUILLET_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    std::filesystem::create_directories(*win32::ToPosixPath(kSpoolerFolder));
    metrics_test::OpenPluginLog();
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend", std::vector<std::string>{"--install", "--token", kSpoolerToken});
    auth_ = std::make_unique<metrics_test::FakeClientAuth>();
    auth_->SetToken("S-1-5-18", 0, kSpoolerToken);
    auth_->SetToken(kUser, 0, kSpoolerToken);
    spooler_ = std::make_unique<TestSpooler>(u"42", kSpoolerFolder);
    spooler_->numbers[u"windows.pelmo.maximum_backoff"] = 600;
    // The server address and the back-off bound go in before Open(), so the spooler never opens
    // with an empty settings map.
    Online();
    spooler_->Open();
  }
  // The spooler goes first, since its sends use both the authentication service and the simulator.
  // The log is closed after them, so that lines written during their shutdown still have a place
  // to go.
  void TearDown() override {
    spooler_.reset();
    auth_.reset();
    backend_.reset();
    metrics_test::ClosePluginLog();
    MachineTest::TearDown();
  }
  void Online() {
    spooler_->strings[u"windows.pelmo.server"] =
        u"127.0.0.1:" + NorvStringFromInt(backend_->Port());
  }
  // Widening char by char is enough, as std::to_string of an int gives nothing but ASCII digits
  // and a minus sign.
  static std::u16string NorvStringFromInt(int value) {
    std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
  }
  // The tests look at the simulator and the spool right after this call without waiting, so they
  // rely on the payload being posted, dropped or spooled by the time it returns.
  void Send(const std::string& text, const std::u16string& topic = u"alert",
            const std::string& sid = kUser) {
    spooler_->SendTelemetryEvent(topic, u"1", StringPayload(text), sid);
  }
  // Gives the bodies answered with `status` in the order of the simulator's record, which is what
  // the ordering test compares. The endpoint is checked first: [] on a const json needs the key to
  // exist, and entries of other endpoints need not have these.
  std::vector<std::string> PostedBodies(int status = 200) const {
    std::vector<std::string> out;
    for (const json& entry : backend_->Requests())
      if (entry.value("endpoint", "") == "pelmo.ingest" && entry["status"] == status)
        out.push_back(entry["body"]);
    return out;
  }
  int64_t Spooled() { return spooler_->Cache()->CountRows(); }
  // The cast cuts off fractions, so a ten-second wait read a moment later gives 9. That is why the
  // tests accept 9 as the lower limit.
  int64_t SecondsLeft() {
    return std::chrono::duration_cast<std::chrono::seconds>(spooler_->Backoff().Left()).count();
  }

  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<metrics_test::FakeClientAuth> auth_;
  std::unique_ptr<TestSpooler> spooler_;
};

TEST_F(SpoolerTest, APayloadGoesOutAtOnceUnderItsTenantTopicAndFormat) {
  Send("[payload]");
  EXPECT_EQ(PostedBodies(), std::vector<std::string>{"[payload]"});
  EXPECT_EQ(backend_->Requests().back()["path"], "/pelmo/v1/tenant/42/topic/alert/contentformat/1");
  EXPECT_EQ(Spooled(), 0);
  EXPECT_EQ(spooler_->Backoff().Failures(), 0u);
}

// A port that is missing, empty, not a number or above 65535 falls back to 443, and the host is
// still taken from the text before the colon.
TEST_F(SpoolerTest, TheServerSettingNamesHostAndPort) {
  struct Case {
    std::u16string value;
    uint32_t port;
  };
  const Case cases[] = {{u"127.0.0.1:8443", 8443},
                        {u"127.0.0.1:abc", 443},
                        {u"127.0.0.1", 443},
                        {u"127.0.0.1:", 443},
                        {u"127.0.0.1:99999", 443}};
  metrics_test::OpenPluginLog();
  for (const Case& c : cases) {
    spooler_->strings[u"windows.pelmo.server"] = c.value;
    // The previous round's failed post left a back-off running. Clearing it lets this round's
    // payload be tried instead of being kept straight away.
    spooler_->Backoff().Apply(dulvane::kBackoffSuccess);
    Send("x");
    auto sender = spooler_->FindSenderForTesting(u"alert", u"1");
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->Submitter().Port(), c.port) << NorvString::WideToUtf8(c.value);
    EXPECT_EQ(sender->Submitter().Host(), u"127.0.0.1");
  }
  // Nothing listens there: everything was kept.
  EXPECT_EQ(Spooled(), 5);
  EXPECT_TRUE(PostedBodies().empty());
}

// A missing server setting (error 10) and an empty one (0) must end the same way: payload kept, a
// wait of ten seconds.
TEST_F(SpoolerTest, NoServerKeepsEverythingAndWaitsTenSeconds) {
  spooler_->strings.erase(u"windows.pelmo.server");
  Send("a");
  spooler_->strings[u"windows.pelmo.server"] = u"";
  Send("b");
  EXPECT_EQ(Spooled(), 2);
  EXPECT_GE(SecondsLeft(), 9);
  EXPECT_LE(SecondsLeft(), 10);
  EXPECT_NE(metrics_test::PluginLog().find(
                "Spooler::RefreshServerAndProxy: Server DNS name is not specified"),
            std::string::npos);
  spooler_->SendCached();
  EXPECT_NE(metrics_test::PluginLog().find("Spooler::SendCached: Server is not specified"),
            std::string::npos);
  EXPECT_EQ(Spooled(), 2);
}

TEST_F(SpoolerTest, AProxyChangeKeepsSendersAServerChangeRenewsThem) {
  Send("a");
  auto first = spooler_->FindSenderForTesting(u"alert", u"1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Submitter().Proxy(), u"");
  // Nothing listens on the closed port, so a payload that ends in the spool shows that the
  // existing sender took up the new proxy.
  spooler_->strings[u"windows.mossel2.current_proxy"] =
      u"127.0.0.1:" + NorvStringFromInt(win32::testing::ClosedPort());
  Send("through the proxy");
  EXPECT_EQ(spooler_->FindSenderForTesting(u"alert", u"1"), first);
  EXPECT_NE(first->Submitter().Proxy(), u"");
  EXPECT_EQ(Spooled(), 1);  // the proxy does not answer
  spooler_->strings.erase(u"windows.mossel2.current_proxy");
  // "localhost" reaches the same simulator, but as a different host text it counts as a server
  // change and must lead to a new sender.
  spooler_->strings[u"windows.pelmo.server"] = u"localhost:" + NorvStringFromInt(backend_->Port());
  spooler_->Backoff().Apply(dulvane::kBackoffSuccess);
  Send("b");
  auto second = spooler_->FindSenderForTesting(u"alert", u"1");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Submitter().Host(), u"localhost");
  EXPECT_EQ(second->Submitter().Proxy(), u"");
}

// A 400 is final: the payload is dropped and the failure count stays at 0. A 503 keeps the payload
// and counts as the first failure, whose delay is below 10 seconds.
TEST_F(SpoolerTest, RejectedIsDroppedTryLaterIsKeptAndStepsTheBackoff) {
  backend_->Fault("pelmo.ingest times=1 status=400");
  Send("bad");
  EXPECT_EQ(Spooled(), 0);
  EXPECT_EQ(spooler_->Backoff().Failures(), 0u);
  backend_->Fault("pelmo.ingest times=1 status=503");
  Send("later");
  EXPECT_EQ(Spooled(), 1);
  EXPECT_EQ(spooler_->Backoff().Failures(), 1u);
  EXPECT_LT(spooler_->Backoff().LastDelaySeconds(), 10u);
  EXPECT_NE(metrics_test::PluginLog().find("Failed to send (alert, 1), error: 3"),
            std::string::npos);
}

TEST_F(SpoolerTest, TheDelayAfterNFailuresStaysBelowTheBound) {
  spooler_->numbers[u"windows.pelmo.maximum_backoff"] = 300;
  // The new spooler is built before the assignment destroys the old one, so for a moment both
  // exist on the same folder; Open() is called once the old one is gone. The maps belong to the
  // object, so the bound and the server have to be given again.
  spooler_ = std::make_unique<TestSpooler>(u"42", kSpoolerFolder);
  spooler_->numbers[u"windows.pelmo.maximum_backoff"] = 300;
  Online();
  spooler_->Open();
  backend_->Fault("pelmo.ingest status=503");
  Send("kept");
  for (uint32_t n = 1; n <= 9; ++n) {
    EXPECT_EQ(spooler_->Backoff().Failures(), n);
    // The bound doubles from 10 seconds up to the setting: 10 for n = 1, 160 for n = 5, and for n
    // = 6 the 320 is cut to 300, where it stays. The delay itself must be strictly below it.
    uint64_t bound = std::min<uint64_t>(300, 10ull << (n - 1));
    EXPECT_LT(spooler_->Backoff().LastDelaySeconds(), bound) << n;
    EXPECT_LE(SecondsLeft(), static_cast<int64_t>(bound)) << n;
    // Ends the wait but keeps the failure count, unlike Apply(kBackoffSuccess). The next round
    // depends on that, as it expects n + 1 failures.
    spooler_->Backoff().OpenForTesting();
    spooler_->SendCached();
  }
  // A success opens it again.
  backend_->ClearFaults();
  spooler_->Backoff().OpenForTesting();
  spooler_->SendCached();
  EXPECT_EQ(spooler_->Backoff().Failures(), 0u);
  EXPECT_EQ(Spooled(), 0);
  EXPECT_LE(SecondsLeft(), 0);
}

TEST_F(SpoolerTest, AGroupsSpoolGoesFirstAndANewPayloadWaitsBehindIt) {
  // Without "times" the fault answers every post until ClearFaults(), so "1" fails again when "2"
  // sets off its group's spool.
  backend_->Fault("pelmo.ingest status=503");
  Send("1");
  spooler_->Backoff().OpenForTesting();
  Send("2");  // the spool fails first: kept behind
  Send("3");  // back-off: kept
  Send("other", u"status");
  EXPECT_EQ(Spooled(), 4);
  backend_->ClearFaults();
  spooler_->Backoff().OpenForTesting();
  Send("4");
  // Sending "4" first empties the spool of its own group, oldest first, and then posts "4" itself.
  // "other" has another topic, so it stays until SendCached().
  EXPECT_EQ(PostedBodies(), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(Spooled(), 1);  // the other group waits for the worker's run
  spooler_->SendCached();
  EXPECT_EQ(PostedBodies().back(), "other");
  EXPECT_EQ(Spooled(), 0);
}

TEST_F(SpoolerTest, UnauthorizedWithABearerTokenAsksForARefresh) {
  backend_->Fault("pelmo.ingest times=1 status=401");
  Send("a");
  EXPECT_EQ(Spooled(), 1);
  EXPECT_EQ(auth_->Refreshes(), std::vector<std::string>{kUser});
  // Scan reports use the machine account, also for its refresh.
  backend_->Fault("pelmo.ingest times=1 status=401");
  // The "a" kept above belongs to another topic, so the single 401 meets the scan report. Its
  // refresh must name the machine account although the event was sent as kUser.
  spooler_->Backoff().OpenForTesting();
  spooler_->SendTelemetryEvent(u"av-scan-report", u"1", StringPayload("r"), kUser);
  EXPECT_EQ(auth_->Refreshes(), (std::vector<std::string>{kUser, "S-1-5-18"}));
  EXPECT_EQ(auth_->TokenRequests().back(), "S-1-5-18");
}

TEST_F(SpoolerTest, NoTokenKeepsThePayloadAndWaitsTenSeconds) {
  // Replaces the token from SetUp: the service now answers 4 for the machine account, with no
  // token.
  auth_->SetToken("S-1-5-18", 4);
  Send("a", u"analytics", "S-1-5-18");
  EXPECT_EQ(Spooled(), 1);
  EXPECT_GE(SecondsLeft(), 9);
  // An account that can never get a token for a telemetry topic: dropped, not kept.
  spooler_->Backoff().OpenForTesting();
  Send("b", u"alert", "S-1-5-21-9-9-9-1");
  EXPECT_EQ(Spooled(), 1);
}

// The post is stalled for 30 seconds, so it runs on a second thread while this one calls Stop().
// Waiting for InFlight() makes sure the stop meets a post under way and not one yet to begin.
TEST_F(SpoolerTest, AStopDuringAPostKeepsThePayload) {
  backend_->Fault("pelmo.ingest times=1 delay=30000");
  auto sending = std::async(std::launch::async, [&] { Send("in flight"); });
  ASSERT_TRUE(win32::testing::WaitFor([&] { return backend_->InFlight() == 1; }));
  spooler_->Stop();
  // Send() has returned once get() does; counting rows earlier could miss the payload being put
  // back.
  sending.get();
  EXPECT_EQ(Spooled(), 1);
  EXPECT_NE(metrics_test::PluginLog().find("Spooler::Stop: Spooler stopped."), std::string::npos);
  // After the stop nothing goes out, and a run over the spool waits instead of spinning.
  Send("after");
  EXPECT_EQ(Spooled(), 2);
  // With the wait ended by hand, the run must set a new one of about ten seconds, or a worker
  // looping over the spool would never pause.
  spooler_->Backoff().OpenForTesting();
  spooler_->SendCached();
  EXPECT_GE(SecondsLeft(), 9);
}

}  // namespace
