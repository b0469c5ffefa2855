// The synchronisation of a settings document with the back end: ServerComm against the back-end
// simulator running as a child process (HTTPS on 127.0.0.1 with its certificate pinned in the
// machine root), and the document's finishes, which leave the document, its status values and
// its next check as every answer of the back end demands. Time is a manual clock.
#include "win32/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "change_notifier.h"
#include "server_comm.h"
#include "settings.h"
#include "statistics.h"
#include "storage.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using backend::testing::BackendProcess;
using nlohmann::json;
using zendra::ChangeNotifier;
using zendra::DocumentAccess;
using zendra::ServerComm;
using zendra::Settings;
using zendra::Statistics;
using zendra::Storage;
using zendra::ZendraPath;

// Seconds since 1970. The manual clock counts units of 100 ns, hence the factor 10000000 wherever
// a time goes into it or comes out of it.
constexpr int64_t kStart = 1700000000;
// The simulator is started with this token, and Sync() passes the same text as a wide literal.
// Change both together, or the requests no longer carry the token that the simulator expects.
constexpr char kToken[] = "token-of-the-machine";
const DocumentAccess kAdmin{true, true, true};

ZendraPath P(const std::string& text) { return ZendraPath::FromText(text); }

// One document, one ServerComm and one simulator share a machine root and a manual clock. A test
// changes the document or plants a fault in the simulator, calls Sync() for one synchronisation,
// and then compares three views: the result code, the document's state and the requests that the
// simulator logged. Time stands still unless a test advances it, so due times can be compared
// exactly.
class SyncTest : public win32::testing::MachineTest {
 protected:
  // The order matters: the simulator must run before its port can be given to ServerComm, and the
  // storage, notifier, statistics, clock and wake event must exist before Open() hands them to the
  // document.
  void SetUp() override {
    MachineTest::SetUp();
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend", std::vector<std::string>{"--token", kToken, "--install"});
    fs::create_directories(root() / "drive_c" / "data");
    storage_ = std::make_unique<Storage>(u"C:\\data");
    clock_ = std::make_shared<Norv::ManualClock>(kStart * 10000000);
    wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Both events are manual-reset and start unset. Once a test sets stop_, it stays set for every
    // later wait, so later synchronisations see it as well.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    statistics_ = std::make_unique<Statistics>(clock_);
    notifier_ = std::make_unique<ChangeNotifier>(nullptr);
    session_ = NorvHttpRequest::OpenSession(u"TOLM ZENDRA/1.06.175 (Windows)");
    comm_ = std::make_unique<ServerComm>(session_, stop_, clock_);
    comm_->SetServerAddress(u"127.0.0.1", static_cast<uint16_t>(backend_->Port()), u"", u"");
    document_ = Open();
  }
  // The users go before what they use: the document holds the wake event, and ServerComm holds the
  // session and stop_. Storage, notifier and statistics are held by plain pointer and live on
  // until the fixture itself is destroyed.
  void TearDown() override {
    document_.reset();
    comm_.reset();
    NorvHttpRequest::CloseSession(session_);
    backend_.reset();
    CloseHandle(wake_);
    CloseHandle(stop_);
    MachineTest::TearDown();
  }

  // Opening the same hive again stands for a restart of the store: the new document has only the
  // files on the disk to start from. Another hive gives a user's document beside the machine's.
  std::unique_ptr<Settings> Open(const std::u16string& hive = u"S-1-5-18") {
    return std::make_unique<Settings>(u"vessa", hive, storage_.get(), notifier_.get(), wake_,
                                      statistics_.get(), clock_);
  }
  int Sync(Settings& document) { return comm_->UpdateSettings(document, u"token-of-the-machine"); }
  int Sync() { return Sync(*document_); }
  // A document connected by a first fetch, with the request log emptied.
  void Connect() {
    ASSERT_EQ(Sync(), ServerComm::NewBase);
    ASSERT_TRUE(document_->connected());
    // The simulator keeps its whole log. since_ only remembers its length, and Requests() returns
    // what came after that point.
    since_ = backend_->Requests().size();
  }
  // The requests the simulator logged since Connect.
  std::vector<json> Requests() const {
    auto all = backend_->Requests();
    // The smaller of the two numbers is taken, so the start can't lie past the end of the log even
    // if since_ is larger than its size.
    return std::vector<json>(all.begin() + static_cast<long>(std::min(since_, all.size())),
                             all.end());
  }
  // A failed read gives null, so a comparison with json() means that the document has no such
  // value.
  json Value(const std::string& path) {
    json value;
    return document_->GetValue(P(path), value, kAdmin) == 0 ? value : json();
  }
  int64_t Now() const { return clock_->Now() / 10000000; }
  // nextCheck() is an absolute time in seconds. Zero or less here means that the check is due.
  int64_t DueIn() const { return document_->nextCheck() - Now(); }
  // These are the local changes that the back end has not yet accepted. A missing patch reads as
  // null, for which empty() is true too.
  json Patch() { return document_->LocalDocumentForTesting().value("patch", json()); }
  std::string ServerEtag() const { return backend_->Record("vessa")["etag"]; }

  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<Storage> storage_;
  std::shared_ptr<Norv::ManualClock> clock_;
  HANDLE wake_ = nullptr;
  HANDLE stop_ = nullptr;
  std::unique_ptr<Statistics> statistics_;
  std::unique_ptr<ChangeNotifier> notifier_;
  HINTERNET session_ = nullptr;
  std::unique_ptr<ServerComm> comm_;
  std::unique_ptr<Settings> document_;
  size_t since_ = 0;
};

// A new document has no tag, so its first request is a GET without if-none-match, and the answer
// supplies both the values and the tag. The values under "status" describe the synchronisation
// itself, such as the time of the last success.
TEST_F(SyncTest, AFirstFetchConnectsTheDocumentWithTheServersValuesAndTag) {
  EXPECT_EQ(Sync(), ServerComm::NewBase);
  EXPECT_TRUE(document_->connected());
  EXPECT_EQ(document_->GetEtag(), ServerEtag());
  EXPECT_EQ(document_->lastReason(), zendra::kReasonNewBase);
  EXPECT_EQ(Value("windows.zendra.port"), backend_->Port());
  EXPECT_EQ(Value("windows.firewall.enabled"), true);
  EXPECT_EQ(Value("status.windows.zendra.connected"), true);
  EXPECT_EQ(Value("status.windows.zendra.last_successful_update_timestamp"), Now());
  auto log = backend_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/zendra/client-api/v3/clients/me/products/vessa/settings");
  EXPECT_EQ(log[0]["auth"], "ok");
  EXPECT_FALSE(log[0]["headers"].contains("if-none-match"));
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json; charset=UTF-8");
  EXPECT_FALSE(log[0]["headers"].value("x-transaction", "").empty());
  EXPECT_EQ(comm_->FailCount(), 0);
}

// The tag goes out as if-none-match and the server answers 304. The document keeps its base and
// waits a full poll interval.
TEST_F(SyncTest, AnUnchangedBaseCostsA304) {
  Connect();
  EXPECT_EQ(Sync(), ServerComm::UpToDate);
  EXPECT_EQ(document_->lastReason(), zendra::kReasonUpToDate);
  EXPECT_EQ(DueIn(), document_->pollInterval());
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["status"], 304);
  EXPECT_EQ(log[0]["headers"]["if-none-match"], document_->GetEtag());
}

// Answers to a fetch: what ServerComm returns and how the document is left.
struct FetchCase {
  const char* name;
  // A command for the simulator: the request it applies to, how often, and what to answer instead.
  const char* fault;
  // The result tells how the request went, the reason how the document took the answer. They can
  // differ: a 200 with a body that is no base gives result 0 but reason 8.
  int result;
  int reason;
  bool connected;  // of a document that was connected before
  int failCount;
};

class SyncFetchTest : public SyncTest, public ::testing::WithParamInterface<FetchCase> {};

// The document is connected first, so that a bad answer has something to damage. As long as it
// stays connected, its tag and its settings must be the same as before the fault.
TEST_P(SyncFetchTest, LeavesTheDocumentAsTheAnswerDemands) {
  const FetchCase& c = GetParam();
  Connect();
  std::string etag = document_->GetEtag();
  json before = Value("windows.zendra");
  backend_->Fault(c.fault);
  EXPECT_EQ(Sync(), c.result);
  EXPECT_EQ(document_->lastReason(), c.reason);
  EXPECT_EQ(document_->connected(), c.connected);
  EXPECT_EQ(Value("status.windows.zendra.connected"), c.connected);
  EXPECT_EQ(comm_->FailCount(), c.failCount);
  // The expected delay comes from the same table that the document uses. This checks that the
  // reason was applied to the schedule, not the length of the delay.
  EXPECT_EQ(DueIn(), Settings::ReasonDelays(c.reason, document_->pollInterval()).first);
  if (c.connected) {
    EXPECT_EQ(document_->GetEtag(), etag);
    EXPECT_EQ(Value("windows.zendra"), before);
  }
}

// Only 403 and 404 disconnect the document, and they do not count as failures. A 202 is a failed
// result that is not counted either. A wrong certificate raises the count to 10 at once, where the
// other counted failures add one. The body of 5242881 bytes is one byte more than 5 MiB.
INSTANTIATE_TEST_SUITE_P(
    Answers, SyncFetchTest,
    ::testing::Values(
        FetchCase{"NoEtag", "settings.get times=1 status=200 body={\"data\":{}}", 0, 7, true, 0},
        FetchCase{"NotJson", "settings.get times=1 status=200 header=ETag:\"77\" body=<html>", 0, 8,
                  true, 0},
        FetchCase{"NotABaseDocument", "settings.get times=1 status=200 header=ETag:\"77\" body=[]",
                  0, 8, true, 0},
        FetchCase{"PastTheSizeCap", "settings.get times=1 status=200 body-size=5242881", 6, 7, true,
                  1},
        FetchCase{"Unauthorized", "settings.get times=1 status=401", 3, 3, true, 1},
        FetchCase{"Forbidden", "settings.get times=1 status=403", 4, 5, false, 0},
        FetchCase{"NotFound", "settings.get times=1 status=404", 4, 5, false, 0},
        FetchCase{"TooManyRequests", "settings.get times=1 status=429", 5, 6, true, 1},
        FetchCase{"BadRequest", "settings.get times=1 status=400", 6, 0, true, 1},
        FetchCase{"Unprocessable", "settings.get times=1 status=422", 6, 0, true, 1},
        FetchCase{"ServerError", "settings.get times=1 status=500", 6, 7, true, 1},
        FetchCase{"OtherSuccess", "settings.get times=1 status=202", 6, 7, true, 0},
        // A kept connection closed under a request is retried once on a new one: close both.
        FetchCase{"ClosedConnection", "settings.get close", 6, 7, true, 1},
        FetchCase{"WrongCertificate", "settings.get times=1 wrong-cert", 6, 7, true, 10}),
    [](const ::testing::TestParamInfo<FetchCase>& info) { return std::string(info.param.name); });

// The result is still NewBase, because the request was answered with 200. Without a tag the
// document can't ask later whether its base is current, so it does not take the values and stays
// unconnected.
TEST_F(SyncTest, AFetchWithoutEtagLeavesANewDocumentNotConnected) {
  backend_->Fault("settings.get times=1 no-etag");
  EXPECT_EQ(Sync(), ServerComm::NewBase);
  EXPECT_FALSE(document_->connected());
  EXPECT_EQ(document_->lastReason(), zendra::kReasonFailure);
  EXPECT_EQ(Value("windows.zendra.port"), json());
}

TEST_F(SyncTest, NoNodeDisconnectsForThirtyDaysAndAUserHiveFallsBackToTheMachineBase) {
  Connect();
  auto user = Open(u"S-1-5-21-1-2-3-1001");
  ASSERT_EQ(Sync(*user), ServerComm::NewBase);
  ASSERT_TRUE(fs::exists(root() / "drive_c/data/vessa.S-1-5-21-1-2-3-1001.base.zendra"));
  // Only the user's document fetches this change. From here the user's base says false and the
  // machine's still says true, which shows later which of the two a read comes from.
  json values = backend_->Record("vessa")["document"];
  values["data"]["values"]["windows"]["firewall"]["enabled"] = false;
  backend_->PutDocument("vessa", values);
  ASSERT_EQ(Sync(*user), ServerComm::NewBase);
  json value;
  user->GetValue(P("windows.firewall.enabled"), value, kAdmin);
  EXPECT_EQ(value, false);
  backend_->Control("DELETE", "/_sim/products/vessa/node");
  EXPECT_EQ(Sync(*user), ServerComm::NoNode);
  EXPECT_FALSE(user->connected());
  EXPECT_EQ(user->GetEtag(), "");
  // 30 days of 86400 seconds each. The tag and the base file go along with the connection.
  EXPECT_EQ(user->nextCheck() - Now(), 2592000);
  EXPECT_FALSE(fs::exists(root() / "drive_c/data/vessa.S-1-5-21-1-2-3-1001.base.zendra"));
  user->GetValue(P("windows.firewall.enabled"), value, kAdmin);
  EXPECT_EQ(value, true);  // the machine's base again
  // A document that is not connected fetches without a tag.
  backend_->PutDocument("vessa", values);
  since_ = backend_->Requests().size();
  EXPECT_EQ(Sync(*user), ServerComm::NewBase);
  EXPECT_TRUE(user->connected());
  EXPECT_FALSE(Requests().at(0)["headers"].contains("if-none-match"));
}

// One round trip does the whole work: return-data=true makes the server answer with the changed
// document, so the store gets the new base and the new tag without a second fetch. if-match
// carries the old tag, so that the server can refuse a patch made against an outdated base.
TEST_F(SyncTest, APatchSendsTheLocalChangeWithTheTagAndEmptiesThePatch) {
  Connect();
  std::string etag = document_->GetEtag();
  ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), false, kAdmin, "test"), 0);
  EXPECT_EQ(DueIn(), 0);  // a local change is sent at once
  EXPECT_EQ(Sync(), ServerComm::NewBase);
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "PATCH");
  EXPECT_EQ(log[0]["query"]["return-data"], "true");
  EXPECT_EQ(log[0]["headers"]["if-match"], etag);
  // The body is the patch wrapped in "values". It holds only the changed setting, not the whole
  // document.
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()),
            json::parse(R"({"values":{"windows":{"firewall":{"enabled":false}}}})"));
  EXPECT_TRUE(Patch().empty());
  EXPECT_EQ(document_->GetEtag(), ServerEtag());
  EXPECT_NE(document_->GetEtag(), etag);
  EXPECT_EQ(document_->lastReason(), zendra::kReasonUpToDate);
  EXPECT_EQ(Value("windows.firewall.enabled"), false);
  EXPECT_EQ(
      backend_->Record("vessa")["document"]["data"]["values"]["windows"]["firewall"]["enabled"],
      false);
}

// A 204 brings no document, so the result is UpToDate rather than NewBase. The patch still counts
// as delivered and is emptied.
TEST_F(SyncTest, APatchAnswered204IsAcceptedAndTheNextCheckWaitsThePollInterval) {
  Connect();
  ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), false, kAdmin, "test"), 0);
  backend_->Fault("settings.patch times=1 status=204");
  EXPECT_EQ(Sync(), ServerComm::UpToDate);
  EXPECT_TRUE(Patch().empty());
  EXPECT_EQ(document_->lastReason(), zendra::kReasonUpToDate);
  EXPECT_EQ(DueIn(), document_->pollInterval());
}

// A patch that the server calls invalid would be refused again at every attempt, so it is dropped
// and the value falls back to the base's true. The fault answers in place of the server, whose
// document and tag stay as they were; the fetch that follows therefore gets a 304.
TEST_F(SyncTest, ARejectedPatchIsDroppedAndAFetchFollowsAtOnce) {
  for (const char* fault :
       {"settings.patch times=1 status=400", "settings.patch times=1 status=422"}) {
    Connect();
    ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), false, kAdmin, "test"), 0);
    backend_->Fault(fault);
    EXPECT_EQ(Sync(), ServerComm::Failed) << fault;
    EXPECT_TRUE(Patch().empty()) << fault;
    EXPECT_EQ(document_->lastReason(), zendra::kReasonCheckNow) << fault;
    EXPECT_EQ(DueIn(), 0);
    EXPECT_EQ(Value("windows.firewall.enabled"), true) << fault;
    EXPECT_EQ(Sync(), ServerComm::UpToDate) << fault;  // the fetch that follows
    document_ = Open();
    // Storing the same document again gives it a new tag. Without that, the reopened document
    // would send its saved tag and get a 304, and Connect() requires a new base.
    backend_->PutDocument("vessa", backend_->Record("vessa")["document"]);
  }
}

// One synchronisation makes two requests here, the PATCH refused with 412 and a GET for the new
// base. The patch is not sent again in the same call: it stays pending and is due at once, so the
// second Sync() sends it with the new tag.
TEST_F(SyncTest, AConflictFetchesTheNewBaseAndResendsThePatchWithTheNewTag) {
  Connect();
  std::string oldTag = document_->GetEtag();
  // Someone else changes the base on the server: the document's tag is outdated.
  json document = backend_->Record("vessa")["document"];
  document["data"]["values"]["windows"]["zendra"]["poll_interval"] = 7200;
  std::string newTag = backend_->PutDocument("vessa", document);
  ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), false, kAdmin, "test"), 0);
  EXPECT_EQ(Sync(), ServerComm::NewBase);
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "PATCH");
  EXPECT_EQ(log[0]["status"], 412);
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["headers"]["if-none-match"], oldTag);
  EXPECT_EQ(log[1]["status"], 200);
  EXPECT_EQ(document_->GetEtag(), newTag);
  EXPECT_EQ(Value("windows.zendra.poll_interval"), 7200);
  EXPECT_FALSE(Patch().empty());  // still pending
  EXPECT_EQ(DueIn(), 0);          // and due at once
  // A conflict that ends in a fresh base is no failure and causes no back-off.
  EXPECT_EQ(comm_->FailCount(), 0);
  since_ = backend_->Requests().size();
  EXPECT_EQ(Sync(), ServerComm::NewBase);
  log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "PATCH");
  EXPECT_EQ(log[0]["headers"]["if-match"], newTag);
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_TRUE(Patch().empty());
  EXPECT_EQ(
      backend_->Record("vessa")["document"]["data"]["values"]["windows"]["firewall"]["enabled"],
      false);
}

// The patch on the wire and the patch in the document are separate once the request has started.
// When the answer comes, only what was sent may be removed; clearing the whole patch would lose
// the write made meanwhile.
TEST_F(SyncTest, AWriteDuringAnInFlightPatchSurvivesAsTheOnlyContentOfThePatch) {
  Connect();
  bool enabled = true;
  int interval = 0;
  for (const char* answer : {"", "status=204"}) {
    // Both values change in every round, so each round has something new to send: false and 120
    // first, then true and 240.
    enabled = !enabled;
    interval += 120;
    ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), enabled, kAdmin, "test"), 0);
    backend_->Fault(std::string("settings.patch times=1 delay=1500 ") + answer);
    auto running = std::async(std::launch::async, [this] { return Sync(); });
    // The second write has to wait until the simulator holds the request. Made earlier, it could
    // still become part of the patch being sent, and the test would prove nothing.
    ASSERT_TRUE(win32::testing::WaitFor([&] { return backend_->InFlight() == 1; }));
    ASSERT_EQ(document_->SetValue(P("windows.zendra.poll_interval"), interval, kAdmin, "test"), 0);
    int result = running.get();
    // The round without a status brings a document and gives NewBase; the 204 gives UpToDate.
    EXPECT_TRUE(result == ServerComm::NewBase || result == ServerComm::UpToDate) << answer;
    EXPECT_EQ(Patch(), json({{"windows", {{"zendra", {{"poll_interval", interval}}}}}})) << answer;
    EXPECT_EQ(Value("windows.zendra.poll_interval"), interval) << answer;
    EXPECT_EQ(DueIn(), 30) << answer;  // due again, but not before the 30 s back-off
    // The next synchronisation sends it.
    since_ = backend_->Requests().size();
    EXPECT_EQ(Sync(), ServerComm::NewBase);
    EXPECT_TRUE(Patch().empty());
    EXPECT_EQ(backend_->Record(
                  "vessa")["document"]["data"]["values"]["windows"]["zendra"]["poll_interval"],
              interval);
  }
}

// A store killed after it began a synchronisation and before its patch went out. The changes it
// acknowledged are in its journal only; the restarted store sends them, and the answer, a document
// that holds them, becomes its base with the answer's tag: nothing of the patch is lost, and the
// next synchronisation is up to date instead of refused for an outdated tag.
TEST_F(SyncTest, AStoreKilledBeforeItsPatchWentOutSendsItOnceAndTakesTheAnswerAfterTheRestart) {
  Connect();
  const std::string connectedTag = document_->GetEtag();
  const json record = {{"command_id", 1003}, {"state", 0}, {"trigger", 3}};
  ASSERT_EQ(
      document_->SetValue(P("windows.remote_actions.isolate_from_network"), record, kAdmin, "test"),
      0);
  ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), false, kAdmin, "test"), 0);
  // The synchronisation begins (the patch is taken) and the store is killed: no flush.
  ASSERT_FALSE(document_->UpdateStart().empty());
  document_.reset();
  ASSERT_TRUE(Requests().empty());

  document_ = Open();
  // The old tag is what the server still has, so the patch sent after the restart matches and is
  // not refused with 412.
  ASSERT_EQ(document_->GetEtag(), connectedTag);
  EXPECT_EQ(Value("windows.remote_actions.isolate_from_network"), record);
  EXPECT_EQ(Sync(), ServerComm::NewBase);
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "PATCH");
  EXPECT_EQ(log[0]["headers"]["if-match"], connectedTag);
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(document_->GetEtag(), ServerEtag());
  EXPECT_NE(document_->GetEtag(), connectedTag);
  EXPECT_TRUE(Patch().empty());
  EXPECT_EQ(Value("windows.remote_actions.isolate_from_network"), record);
  EXPECT_EQ(Value("windows.firewall.enabled"), false);

  // What the answer brought survives a second kill: the next store is up to date at once.
  document_.reset();
  document_ = Open();
  EXPECT_EQ(document_->GetEtag(), ServerEtag());
  EXPECT_EQ(Value("windows.remote_actions.isolate_from_network"), record);
  since_ = backend_->Requests().size();
  EXPECT_EQ(Sync(), ServerComm::UpToDate);
  log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["status"], 304);
  EXPECT_EQ(Value("windows.remote_actions.isolate_from_network"), record);
}

// A store killed after it acknowledged a change and before its next flush. The local file still
// holds the schedule of the synchronisation before (the poll interval away); the change is in the
// journal only. The restarted store is due at once and sends it, instead of keeping it until the
// old schedule comes round; with nothing waiting to be sent, a restart keeps the schedule.
TEST_F(SyncTest, AChangeAcknowledgedJustBeforeAKillIsSentAtOnceAfterTheRestart) {
  Connect();
  ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), false, kAdmin, "test"), 0);
  ASSERT_EQ(Sync(), ServerComm::NewBase);
  ASSERT_TRUE(Patch().empty());
  // The patch left the next check a whole poll interval away. This is the schedule that the
  // restarted store must not wait for.
  const int64_t scheduled = DueIn();
  ASSERT_EQ(scheduled, document_->pollInterval());
  const std::string tag = document_->GetEtag();

  const json record = {{"command_id", 1004}, {"state", 2}, {"trigger", 4}};
  ASSERT_EQ(document_->SetValue(P("windows.remote_actions.release_from_network_isolation"), record,
                                kAdmin, "test"),
            0);
  EXPECT_EQ(DueIn(), 30);  // due after the back-off of the synchronisation before
  document_.reset();

  document_ = Open();
  EXPECT_EQ(Value("windows.remote_actions.release_from_network_isolation"), record);
  EXPECT_EQ(document_->GetEtag(), tag);
  // The change was due in 30 seconds before the kill and is due now: the restart does not carry
  // the back-off over while a patch is waiting.
  EXPECT_EQ(DueIn(), 0);
  since_ = backend_->Requests().size();
  EXPECT_EQ(Sync(), ServerComm::NewBase);
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "PATCH");
  EXPECT_EQ(log[0]["headers"]["if-match"], tag);
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_TRUE(Patch().empty());
  EXPECT_EQ(backend_->Record("vessa")["document"]["data"]["values"]["windows"]["remote_actions"]
                                     ["release_from_network_isolation"],
            record);

  // Nothing waits: the restarted store keeps the schedule the last synchronisation left.
  const int64_t next = document_->nextCheck();
  // The check must lie in the future, or the comparison after the restart could not tell a kept
  // schedule from a document that is due at once.
  ASSERT_GT(next, Now());
  document_.reset();
  document_ = Open();
  EXPECT_EQ(document_->nextCheck(), next);
}

// The back end took the patch but its answer is no document the store can take: the changes stay
// in the patch (and on disk) with the old tag until a base that holds them has arrived, and then
// go again with the new tag.
TEST_F(SyncTest, APatchWhoseAnswerCannotBeTakenKeepsThePatchAndTheOldTag) {
  Connect();
  int trigger = 2;
  for (const char* answer : {"body=<html>", "body={\"data\":{}}"}) {
    const std::string tag = document_->GetEtag();
    // Each round needs a record that differs from the one before, or there would be no change to
    // send. The first round uses trigger 3 and command 1003, the second 4 and 1004.
    ++trigger;
    const json record = {{"command_id", 1000 + trigger}, {"state", 0}, {"trigger", trigger}};
    ASSERT_EQ(document_->SetValue(P("windows.remote_actions.isolate_from_network"), record, kAdmin,
                                  "test"),
              0)
        << answer;
    backend_->Fault(std::string("settings.patch times=1 ") + answer);
    // The fault replaces only the body of the answer; the simulator applies the patch and changes
    // its tag. The result reports the successful request, while the old tag shows that the
    // document did not take the answer.
    EXPECT_EQ(Sync(), ServerComm::NewBase) << answer;
    EXPECT_NE(ServerEtag(), tag) << answer;  // the back end took the patch
    EXPECT_EQ(document_->GetEtag(), tag) << answer;
    EXPECT_FALSE(Patch().empty()) << answer;
    EXPECT_EQ(DueIn(), 30) << answer;  // due again after the back-off
    EXPECT_EQ(Value("windows.remote_actions.isolate_from_network"), record) << answer;
    // Killed and started again: the store still holds them.
    document_.reset();
    document_ = Open();
    EXPECT_EQ(document_->GetEtag(), tag) << answer;
    EXPECT_EQ(Value("windows.remote_actions.isolate_from_network"), record) << answer;
    // Refused as outdated, fetched, and sent again with the new tag.
    since_ = backend_->Requests().size();
    // This call sends the patch with the old tag, gets a 412 and fetches the new base. The record
    // is already in that base, but the patch is still pending and goes out with the next call,
    // which makes three requests in all.
    EXPECT_EQ(Sync(), ServerComm::NewBase) << answer;
    EXPECT_EQ(document_->GetEtag(), ServerEtag()) << answer;
    EXPECT_EQ(Value("windows.remote_actions.isolate_from_network"), record) << answer;
    EXPECT_EQ(Sync(), ServerComm::NewBase) << answer;
    auto log = Requests();
    ASSERT_EQ(log.size(), 3u) << answer;
    EXPECT_EQ(log[0]["status"], 412) << answer;
    EXPECT_EQ(log[1]["method"], "GET") << answer;
    EXPECT_EQ(log[2]["method"], "PATCH") << answer;
    EXPECT_EQ(log[2]["status"], 200) << answer;
    EXPECT_TRUE(Patch().empty()) << answer;
    EXPECT_EQ(document_->GetEtag(), ServerEtag()) << answer;
    EXPECT_EQ(Value("windows.remote_actions.isolate_from_network"), record) << answer;
  }
}

// With patching off, a pending change does not turn the synchronisation into a PATCH. The fetch
// ends in a 304, and the local value still wins over the base when it is read.
TEST_F(SyncTest, WithPatchingOffChangesStayLocalAndFetchesKeepTheTag) {
  Connect();
  document_->SetPatchEnabled(false);
  ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), false, kAdmin, "test"), 0);
  EXPECT_EQ(Sync(), ServerComm::UpToDate);
  auto log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["headers"]["if-none-match"], document_->GetEtag());
  EXPECT_FALSE(Patch().empty());
  EXPECT_EQ(Value("windows.firewall.enabled"), false);
}

TEST_F(SyncTest, StopCancelsTheRequestOnTheWire) {
  Connect();
  // The answer is held back for ten minutes, so a quick return can only come from the stop event.
  backend_->Fault("settings.get times=1 delay=600000");
  auto started = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [this] { return Sync(); });
  // Stopping before the request is on the wire would test only the check made before sending,
  // which the end of this test covers.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return backend_->InFlight() == 1; }));
  SetEvent(stop_);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Well within the host's hang time-out (120 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(running.get(), ServerComm::Failed);
  // A cancelled request says nothing about the server, so it is not counted as a failure, although
  // the document records one as its reason.
  EXPECT_EQ(comm_->FailCount(), 0);
  EXPECT_EQ(document_->lastReason(), zendra::kReasonFailure);
  // Once stopped, nothing more is sent.
  size_t count = backend_->Requests().size();
  EXPECT_EQ(Sync(), ServerComm::Failed);
  EXPECT_EQ(backend_->Requests().size(), count);
}

// The document is not touched when there is no server to ask: its reason and its next check stay
// as they were. Only ServerComm changes, with its count going straight to 10. The back-off is
// checked as a range, from now to less than two hours ahead.
TEST_F(SyncTest, WithoutAServerAddressNothingIsSentAndTheBackoffIsThatOfTenFailures) {
  comm_->SetServerAddress(u"", 443, u"", u"");
  int reason = document_->lastReason();
  int64_t due = document_->nextCheck();
  EXPECT_EQ(Sync(), ServerComm::Failed);
  EXPECT_EQ(comm_->FailCount(), 10);
  EXPECT_GE(comm_->BackoffTime(), Now());
  EXPECT_LT(comm_->BackoffTime(), Now() + 7200);
  EXPECT_EQ(document_->lastReason(), reason);
  EXPECT_EQ(document_->nextCheck(), due);
  EXPECT_TRUE(backend_->Requests().empty());
  comm_->ResetFailCount();
  EXPECT_EQ(comm_->FailCount(), 0);
  EXPECT_EQ(comm_->BackoffTime(), Now());
}

// The count runs 2 after two 429 answers, still 2 after the 404, 0 after a success, 1 after a
// failed patch, and 0 after the conflict. A 404 is a clear answer from a working server, so it
// neither adds to the count nor clears it.
TEST_F(SyncTest, TheFailCountGrowsResetsOnConflictAndStandsStillOnNoNode) {
  Connect();
  backend_->Fault("settings.get times=2 status=429");
  Sync();
  Sync();
  EXPECT_EQ(comm_->FailCount(), 2);
  EXPECT_GE(comm_->BackoffTime(), Now());
  backend_->Fault("settings.get times=1 status=404");
  Sync();
  EXPECT_EQ(comm_->FailCount(), 2);
  backend_->PutDocument("vessa", backend_->Record("vessa")["document"]);
  Sync();  // connects again
  EXPECT_EQ(comm_->FailCount(), 0);
  ASSERT_EQ(document_->SetValue(P("windows.firewall.enabled"), false, kAdmin, "test"), 0);
  backend_->Fault("settings.patch times=1 status=500");
  Sync();
  EXPECT_EQ(comm_->FailCount(), 1);
  // The conflict starts the count again; the 404 of the fetch that follows leaves it there.
  backend_->Fault("settings.patch times=1 status=412\nsettings.get times=1 status=404");
  // One call uses up both faults: the 412 for the patch, then the 404 for the fetch that the
  // conflict leads to.
  Sync();
  EXPECT_EQ(comm_->FailCount(), 0);
}

TEST_F(SyncTest, ABackoffIsCappedByThePollInterval) {
  Connect();
  document_->SetPollInterval(20);
  for (int i = 0; i < 5; ++i) {
    backend_->Fault("settings.get times=1 status=500");
    Sync();
    // The count grows with each failure, so the limit of 20 seconds is checked after every one and
    // not only after the first.
    EXPECT_LT(comm_->BackoffTime() - Now(), 20);
  }
  EXPECT_EQ(comm_->FailCount(), 5);
}

TEST_F(SyncTest, ANewPushIdIsSentAfterTheNextSuccessAndKeptOnceAccepted) {
  // An id given to an unconnected document is accepted with 1 but not kept: after Connect() there
  // is still nothing to send.
  EXPECT_EQ(document_->UpdatePnsId(u"ignored-while-not-connected"), 1);
  Connect();
  std::string body, id;
  document_->GetPnsIdBody(body, id);
  EXPECT_TRUE(body.empty());
  // The first argument tells what the text is: 1 for a new push id, 0 for a message.
  EXPECT_EQ(zendra::PushCallback(1, u"pns-1", document_.get()), 1);
  EXPECT_EQ(DueIn(), 0);
  // The settings come first and the id follows in a second request, to the "node" path instead of
  // "settings". The result speaks for the settings request only.
  EXPECT_EQ(Sync(), ServerComm::UpToDate);
  auto log = Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["method"], "PATCH");
  EXPECT_EQ(log[1]["path"], "/zendra/client-api/v3/clients/me/products/vessa/node");
  EXPECT_EQ(log[1]["body"], R"({"pns_id":"pns-1"})");
  EXPECT_EQ(backend_->Record("vessa")["pns_id"], "pns-1");
  EXPECT_EQ(document_->LocalDocumentForTesting()["metadata"]["pns_id"], "pns-1");
  document_->GetPnsIdBody(body, id);
  EXPECT_TRUE(body.empty());
  // The same id again changes nothing; a refused one is a failure of the synchronisation.
  document_->UpdatePnsId(u"pns-1");
  document_->GetPnsIdBody(body, id);
  EXPECT_TRUE(body.empty());
  document_->UpdatePnsId(u"pns-2");
  backend_->Fault("node.patch times=1 status=500");
  EXPECT_EQ(Sync(), ServerComm::UpToDate);
  // The refused id shows in the document's reason, not in the result, which stays UpToDate. The id
  // is still offered by GetPnsIdBody(), so it is not lost.
  EXPECT_EQ(document_->lastReason(), zendra::kReasonFailure);
  document_->GetPnsIdBody(body, id);
  EXPECT_EQ(id, "pns-2");
}

TEST_F(SyncTest, AnotherServerProductNamesThePath) {
  // The simulator needs a product of this name before the document is pointed at it.
  json document = backend_->Record("vessa")["document"];
  backend_->PutDocument("other", document);
  Connect();
  // The setting changes only the name used towards the server; the document itself is still
  // "vessa".
  ASSERT_EQ(document_->SetValue(P("windows.zendra.product"), "other", kAdmin, "test"), 0);
  EXPECT_EQ(document_->GetServerProduct(), u"other");
  since_ = backend_->Requests().size();
  Sync();
  for (const json& entry : Requests())
    EXPECT_NE(entry["path"].get<std::string>().find("/products/other/"), std::string::npos)
        << entry.dump();
}

TEST(SyncPathTest, AServerProductThatIsNoProductKeyIsPercentEncoded) {
  const std::u16string prefix = u"/zendra/client-api/v3/clients/me/products/";
  EXPECT_EQ(ServerComm::RequestPath(ServerComm::Kind::Fetch, u"vessa"), prefix + u"vessa/settings");
  EXPECT_EQ(ServerComm::RequestPath(ServerComm::Kind::Patch, u"a_b-1"),
            prefix + u"a_b-1/settings?return-data=true");
  EXPECT_EQ(ServerComm::RequestPath(ServerComm::Kind::Node, u"x"), prefix + u"x/node");
  // Dots and slashes are encoded as well, so the name stays one segment of the path and can't
  // climb out of it or start a query.
  EXPECT_EQ(ServerComm::RequestPath(ServerComm::Kind::Fetch, u"../admin?x=1#"),
            prefix + u"%2E%2E%2Fadmin%3Fx%3D1%23/settings");
  // Encoded line breaks can't end the request line and add a header.
  EXPECT_EQ(ServerComm::RequestPath(ServerComm::Kind::Fetch, u"a b\r\nX: y"),
            prefix + u"a%20b%0D%0AX%3A%20y/settings");
  // The character is encoded by its UTF-8 bytes, C3 and A9, not by its UTF-16 value.
  EXPECT_EQ(ServerComm::RequestPath(ServerComm::Kind::Fetch, u"\u00e9"),
            prefix + u"%C3%A9/settings");
  // An empty product gives an empty path, not one with a hole in it.
  EXPECT_EQ(ServerComm::RequestPath(ServerComm::Kind::Fetch, u""), u"");
}

// The two mappings divide the statuses differently. 400, 422 and 500 share result 6, but 400 and
// 422 have a kind of their own, 3. The status 0 is treated like 412 and 500.
TEST(SyncStatusTest, StatusesMapToResultsAndKinds) {
  struct Case {
    DWORD status;
    int result;
    int kind;
  } cases[] = {{401, 3, 2}, {403, 4, 1}, {404, 4, 1}, {429, 5, 4}, {400, 6, 3},
               {422, 6, 3}, {412, 6, 0}, {500, 6, 0}, {0, 6, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ServerComm::HttpStatusToResult(c.status), c.result) << c.status;
    EXPECT_EQ(ServerComm::HttpStatusToFailureKind(c.status), c.kind) << c.status;
  }
}

struct PushCase {
  const char* name;
  const char16_t* message;
  bool connected;
  // Both the expected return value and whether the check is brought forward.
  bool handled;
};

class SyncPushTest : public SyncTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(SyncPushTest, PushMessagesCheckAConnectedDocumentAtOnce) {
  const PushCase& c = GetParam();
  if (c.connected) {
    Connect();
  }
  // The due time is taken before the message arrives, so an ignored message can be shown to leave
  // it alone.
  int64_t due = document_->nextCheck();
  EXPECT_EQ(zendra::PushCallback(0, c.message, document_.get()), c.handled ? 1 : 0);
  if (c.handled)
    EXPECT_EQ(DueIn(), 0);
  else
    EXPECT_EQ(document_->nextCheck(), due);
}

// The type must stand inside an object named "data"; at the top level, or with "data" as plain
// text, it is ignored. Extra members do no harm. An unconnected document ignores even a correct
// message.
INSTANTIATE_TEST_SUITE_P(
    Messages, SyncPushTest,
    ::testing::Values(
        PushCase{"Refresh", uR"({"data":{"pns_message_type_id":"zendra.settings.refresh"}})", true,
                 true},
        PushCase{"NodeDeleted", uR"({"data":{"pns_message_type_id":"zendra.node.deleted"},"x":1})",
                 true, true},
        PushCase{"NotConnected", uR"({"data":{"pns_message_type_id":"zendra.settings.refresh"}})",
                 false, false},
        PushCase{"OtherType", uR"({"data":{"pns_message_type_id":"other"}})", true, false},
        PushCase{"NoData", uR"({"pns_message_type_id":"zendra.settings.refresh"})", true, false},
        PushCase{"DataNotAnObject", uR"({"data":"zendra.settings.refresh"})", true, false},
        PushCase{"NotJson", u"{data", true, false}, PushCase{"Empty", u"", true, false}),
    [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

// The message only makes the check due. The document disconnects when the server itself answers
// that the node is gone, so a stray message can't cut the connection.
TEST_F(SyncTest, ADeletedNodeMessageLeadsToASynchronisationThatDisconnects) {
  Connect();
  ASSERT_TRUE(document_->HandlePushNotification(
      uR"({"data":{"pns_message_type_id":"zendra.node.deleted"}})"));
  backend_->Control("DELETE", "/_sim/products/vessa/node");
  EXPECT_EQ(Sync(), ServerComm::NoNode);
  EXPECT_FALSE(document_->connected());
}

TEST_F(SyncTest, APushOutageNeverPostponesADueCheck) {
  Connect();
  // The push client is not running here: every registration attempt fails with "unavailable".
  EXPECT_EQ(DueIn(), document_->pollInterval());
  document_->ConfigurePushNotifications();
  EXPECT_EQ(DueIn(), 60);  // brought forward while push is down
  clock_->Advance(45LL * 10000000);
  for (int turn = 0; turn < 4; ++turn) {
    document_->ConfigurePushNotifications();  // one turn of the periodic loop
    // The limit is the first due time, 60 seconds after the start. At 45 seconds, a retry that
    // counted 60 seconds from the present would move the check to 105, and repeated turns could
    // put it off for good.
    EXPECT_LE(document_->nextCheck(), kStart + 60) << turn;
  }
  clock_->Advance(15LL * 10000000);
  EXPECT_LE(DueIn(), 0);  // the check came
}

TEST_F(SyncTest, EveryFinishIsTimedAsASynchronisationOfTheBaseUpdater) {
  // The machine document records while its windows.zendra.statistics_on is true.
  json document = backend_->Record("vessa")["document"];
  document["data"]["values"]["windows"]["zendra"]["statistics_on"] = true;
  backend_->PutDocument("vessa", document);
  Connect();  // a new base
  Sync();     // up to date
  backend_->Fault("settings.get times=1 status=500");
  Sync();  // a failure
  // The first finish began before the base it brought switched recording on.
  json record = statistics_->EndSession();
  // Three synchronisations ran, but two are counted, the 304 and the failure.
  EXPECT_EQ(record["by_type"]["base_update"]["total_count"], 2u) << record.dump();
  EXPECT_EQ(record["by_originator"]["base_updater"]["total_count"], 2u) << record.dump();
}

TEST_F(SyncTest, ANewPollIntervalReschedulesThePendingCheck) {
  Connect();
  EXPECT_EQ(Sync(), ServerComm::UpToDate);
  document_->RescheduleNextUpdateCheck(600);
  // The new interval applies to the check already pending, not only to those after it.
  EXPECT_EQ(DueIn(), 600);
  document_->UpdateNow();
  EXPECT_EQ(document_->lastReason(), zendra::kReasonCheckNow);
  EXPECT_LE(DueIn(), 30);  // at once, but not before the back-off of the last check
}

}  // namespace
