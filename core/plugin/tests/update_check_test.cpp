// The update check and the client-core channel: Corlith in a real Garrow beside the store, Quessa
// and the simulator's update service, reached over "HALVRIN_CORE_PLUGIN" by a raw client; and the
// update handler in this process on a test clock against the same services.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "corlith_fixture.h"
#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "scheduler_probe.h"
#include "settings.h"
#include "state.h"
#include "store.h"
#include "update_handler.h"
#include "win32/owners.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace {

namespace fs = std::filesystem;
using corlith::SpiRequest;
using corlith::SpiUpdate;
using corlith::UpdateHandler;
using corlith::ZendraSettings::GetInt32;
using corlith::ZendraSettings::GetString;
using corlith::ZendraSettings::SetInt32;
using corlith::ZendraSettings::SetString;
using corlith_test::CorlithLog;
using corlith_test::CorlithTest;
using corlith_test::DueInSeconds;
using corlith_test::kOperatorId;
using nlohmann::json;
using win32::testing::WaitFor;

constexpr char kChannel[] = "HALVRIN_CORE_PLUGIN";
// The expected URLs below spell this product out as "products/45", so a change here needs the same
// change there.
constexpr uint32_t kProductId = 45;

// Makes a request body of the text's characters, without a terminating zero.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The decoded values of a query name in a logged request (an object of names or a list of pairs).
std::vector<std::string> QueryValues(const json& request, const std::string& name) {
  std::vector<std::string> values;
  // A request without a query gives a null value here, which is neither an object nor an array, so
  // the result is empty. The reference keeps the returned temporary alive until the function ends.
  const json& query = request.value("query", json());
  if (query.is_object() && query.contains(name)) {
    const json& value = query[name];
    if (value.is_string()) values.push_back(value);
    // A name that occurs more than once can be logged as an array, and each item then counts as a
    // value of its own.
    if (value.is_array())
      for (const json& item : value) values.push_back(item.get<std::string>());
  } else if (query.is_array()) {
    // In the list form, [["version","7"],["agent_id","abc"]] gives "7" for "version". Entries that
    // are not pairs are passed over.
    for (const json& pair : query)
      if (pair.is_array() && pair.size() == 2 && pair[0] == name) values.push_back(pair[1]);
  }
  return values;
}

// Builds an update service answer: the ids and settings version under "config", the offered
// product version under "upgrades". An empty group leaves its key out altogether, which is not the
// same as sending an empty string.
json Document(uint32_t op, uint32_t product, uint32_t version, const std::string& upgrade,
              const std::string& group = "") {
  // The doubled braces matter: the JSON library makes an object only from a list whose items are
  // all pairs that start with a string. With one level fewer, {"version", upgrade} would become an
  // array of two strings.
  json document = {{"config", {{"operator", op}, {"product", product}, {"version", version}}},
                   {"upgrades", {{"win32", {{"version", upgrade}}}}}};
  if (!group.empty()) document["config"]["provisioning_group"] = group;
  return document;
}

// Runs the store and Quessa in a host and leaves it to Start whether Corlith joins them there or
// the test process plays its part. Tests call Start themselves, since SetUp only registers the
// services.
class UpdateCheckTest : public CorlithTest {
 protected:
  void SetUp() override {
    CorlithTest::SetUp();
    RegisterStore();
    RegisterQuessa();
  }
  void TearDown() override {
    // The store handle and the log opened in this process are closed before the base fixture takes
    // the machine down.
    corlith::ZendraInstance::CloseHandle();
    NorvTolmLog_Close();
    CorlithTest::TearDown();
  }

  // The store running, the test's settings written and the simulator's documents set; then
  // Corlith in the host when `withCorlith`.
  void Start(bool withCorlith) {
    // The mapping of Bexlo.dll to the built library is in place before DelayLoadLibrary is called
    // for the same id below.
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo.dll", BEXLO_PATH));
    host_ = StartServices();
    LoadLibrariesInProcess();
    DelayLoadErrorInfo error{};
    // These two loads are for the test process itself, which reads and writes settings directly
    // while the host runs.
    ASSERT_EQ(DelayLoadLibrary(100, corlith::jelkoapi::NORVJELKO_DelayLoadInitialize, &error), 0);
    ASSERT_EQ(DelayLoadLibrary(100, corlith::bexlo::BexloDelayLoadInitialize, &error), 0);
    ASSERT_TRUE(SetString(
        u"windows.trellan.spi.update_server",
        u"https://127.0.0.1:" + NorvString::Utf8ToWide(std::to_string(Backend().Port()))));
    ASSERT_TRUE(SetInt32(u"windows.trellan.subscriptions.product_id", kProductId));
    ASSERT_TRUE(SetInt32(u"windows.trellan.spi.update_version", 7));
    PutDocument(kOperatorId, kProductId, "", Document(kOperatorId, kProductId, 7, "4.0.0.0"));
    Win32Registry registry;
    registry.CreateKey(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"));
    registry.WriteString(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"), u"Version",
                         std::u16string(u"4.0.0.0"));
    if (withCorlith) {
      // Settings can be written only while the store runs, yet they should be there before Corlith
      // starts. So the host is started once for the store, stopped, and started again with Corlith
      // registered. Waiting for the channel keeps a test from sending too early.
      EXPECT_EQ(StopServices(host_), 0);
      RegisterCorlith();
      host_ = StartServices();
      ASSERT_TRUE(WaitForChannel(kChannel)) << CorlithLog();
    } else {
      // Here the handler runs in the test process, so that process opens the log which
      // CorlithLog() reads.
      NorvTolmLog_OpenW(u"Halvrin", u"halvrin_core_plugin", NORV_TOLM_LOG_DEBUG, 0);
    }
  }

  // Sets the answer for one operator, product and group. The path holds the ids that the request
  // will carry, while the document may name others: operator 123, product 45 and group "beta" give
  // /_sim/update/documents/123/45/beta.
  void PutDocument(uint32_t op, uint32_t product, const std::string& group, const json& document) {
    std::string path = "/_sim/update/documents/" + std::to_string(op) + "/" +
                       std::to_string(product) + (group.empty() ? "" : "/" + group);
    ASSERT_EQ(Backend().Control("PUT", path, document.dump()).status, 204);
  }

  // Picks the update checks out of everything the simulator logged and keeps their order, so
  // back() is the latest one. The log grows through a test, so callers compare with a count taken
  // earlier.
  std::vector<json> UpdateRequests() {
    std::vector<json> found;
    for (const json& request : Backend().Requests())
      if (request.value("endpoint", "") == "update.spi") found.push_back(request);
    return found;
  }

  pid_t host_ = -1;
};

TEST_F(UpdateCheckTest, ASynchronisationChecksAsksTheAgentSynchronisesAndTriggersTheUpstream) {
  Start(true);
  // Manual reset, so a signal that comes before the wait below is kept. The event exists before
  // any request is sent, and each round has to reset it.
  win32::UniqueHandle trigger(CreateEventW(
      nullptr, TRUE, FALSE, u"Global\\norv_tolm_settings_upstream_trigger_status_update"));
  ASSERT_TRUE(trigger.valid());
  size_t syncs = CountInLog(u"ZendraPlugin", "Synchronize:  [RWA] 'halvrin_core' (S-1-5-18)");
  // An empty body and an empty object must behave alike.
  for (const char* body : {"", "{}"}) {
    // Without this the signal of the first round would satisfy the wait of the second.
    ResetEvent(trigger.get());
    size_t before = UpdateRequests().size();
    EXPECT_EQ(Send(kChannel, 3, Bytes(body)), 0);
    ASSERT_TRUE(WaitFor([&] { return UpdateRequests().size() > before; })) << CorlithLog();
    EXPECT_EQ(WaitForSingleObject(trigger.get(), 30000), WAIT_OBJECT_0);
    json request = UpdateRequests().back();
    EXPECT_EQ(request.value("path", ""), "/update/spi/55/operators/123/products/45");
    // Start stored version 7, yet this request carries none. The wait at the end of the round sees
    // 7 come back with the answer.
    EXPECT_TRUE(QueryValues(request, "version").empty())
        << "body '" << body << "': " << request.dump() << CorlithLog();
    EXPECT_TRUE(WaitFor([&] {
      return CountInLog(u"ZendraPlugin", "Synchronize:  [RWA] 'halvrin_core' (S-1-5-18)") > syncs;
    }));
    syncs = CountInLog(u"ZendraPlugin", "Synchronize:  [RWA] 'halvrin_core' (S-1-5-18)");
    // The check has handled its answer once the answer's version is stored again.
    ASSERT_TRUE(
        WaitFor([] { return GetInt32(u"windows.trellan.spi.update_version", 0, true) == 7; }));
  }
  jelko::State agent;
  ASSERT_EQ(jelko::ReadState(agent), 0);
  // Two rounds make at least two checks; the lower bound leaves room for others that the test did
  // not ask for.
  EXPECT_GE(agent.checkCount, 2u);
  EXPECT_EQ(agent.checks.back().client, "HalvrinCore");

  // A burst: one synchronisation is queued at a time, so requests that come while one waits join
  // it. How many run depends on how many cycles the burst spans (two when it is shorter than one
  // synchronisation and check, a few more on a loaded machine), never one per request.
  trigger.Reset();
  // Waits until two counts 200 ms apart agree, so that requests still coming from the rounds above
  // are not counted as part of the burst.
  ASSERT_TRUE(WaitFor([&] {
    size_t count = UpdateRequests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return UpdateRequests().size() == count;
  }));
  size_t before = UpdateRequests().size();
  // Saved now because ReadState fills the same object again after the burst.
  uint64_t checks = agent.checkCount;
  // Each request must be accepted with 0, including those that join a synchronisation already
  // waiting.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Send(kChannel, 3, {}), 0);
  ASSERT_TRUE(WaitFor([&] { return UpdateRequests().size() > before; }));
  // The host's stop waits for the task that runs, so everything queued has run or is gone.
  EXPECT_EQ(StopServices(host_), 0);
  // 20 is far below the 100 requests sent, yet leaves a slow machine room for several cycles.
  EXPECT_LE(UpdateRequests().size() - before, 20u);
  ASSERT_EQ(jelko::ReadState(agent), 0);
  EXPECT_LE(agent.checkCount - checks, 20u);
}

TEST_F(UpdateCheckTest, TheSmallRequestsAnswerOnTheChannel) {
  Start(true);
  std::vector<uint8_t> response;
  EXPECT_EQ(Send(kChannel, 4, Bytes("{}"), &response), 0);
  EXPECT_EQ(std::string(response.begin(), response.end()), "{\"agent_id\":\"\"}");
  trellan::Credentials cached;
  cached.cache[0] = "agent-42";
  // The credentials are saved from the test process while Corlith runs, so the next answer shows
  // that the id is looked up again for the request and not kept from the start.
  ASSERT_EQ(trellan::Save(kOperatorId, cached), trellan::Result::Ok);
  EXPECT_EQ(Send(kChannel, 4, {}, &response), 0);
  EXPECT_EQ(std::string(response.begin(), response.end()), "{\"agent_id\":\"agent-42\"}");

  // Registered once the machine account has logged in (its first attempt, a second after start).
  ASSERT_TRUE(WaitFor([&] {
    // The result is ignored because the value may still be false on early attempts; only the body
    // decides when the wait ends.
    Send(kChannel, 5, {}, &response);
    return std::string(response.begin(), response.end()) == "{\"value\":true}";
  })) << CorlithLog();

  EXPECT_EQ(Send(kChannel, 6, {}), 0);
  // The default is false, so true can only come from the value that request type 6 stored.
  EXPECT_TRUE(corlith::ZendraSettings::GetBool(u"common.kinward.initialized", false, false));
  // An unknown type is refused with 1 and named in the log.
  for (int type : {2, 8}) {
    EXPECT_EQ(Send(kChannel, type, {}), 1);
    EXPECT_TRUE(corlith_test::WaitForCorlithLog(
        "HalvrinCorePlugin::OnIpcRequest: Invalid request type: " + std::to_string(type)));
  }
  // Type 3 itself is valid, so the refusal comes from the body. The line is logged by
  // IpcServer::IpcCallback and not by OnIpcRequest as for the types above.
  EXPECT_EQ(Send(kChannel, 3, Bytes("{not json")), 1);
  EXPECT_TRUE(corlith_test::WaitForCorlithLog("IpcServer::IpcCallback: Invalid JSON data: "));
  EXPECT_EQ(StopServices(host_), 0);
}

// The exit code of this child is the result of Send, which is how the parent learns what an
// account without rights was answered.
TOLM_TEST_CHILD(SetKinwardAsUser) {
  return host_test::HostTest::Send("HALVRIN_CORE_PLUGIN", 6, {});
}

TEST_F(UpdateCheckTest, OnlyAdministratorsHaveTheParentalFlagWritten) {
  Start(true);
  // The same request gives 0 in the test above; under uid 65534 it must give 5, and the flag must
  // stay unset.
  EXPECT_EQ(win32::testing::WaitChild(
                win32::testing::SpawnChild("SetKinwardAsUser", {}, {.uid = 65534, .gid = 65534})),
            5);
  EXPECT_FALSE(corlith::ZendraSettings::GetBool(u"common.kinward.initialized", false, true));
  EXPECT_EQ(StopServices(host_), 0);
}

// The handler in this process, its calls to the paths after validation counted.
class CountingHandler : public UpdateHandler {
 public:
  using UpdateHandler::UpdateHandler;
  // Neither override calls the base class, so no pack or upgrade is started and a test sees only
  // which path was chosen and how often.
  void UpdateLatebounds(const SpiUpdate&) override { ++latebounds; }
  void UpdateProduct(const SpiUpdate&) override { ++products; }
  int latebounds = 0;
  int products = 0;
};

// Drives the handler directly on a manual clock, so delays of hours are checked by reading when a
// task is due instead of waiting for it.
class UpdateHandlerClockTest : public UpdateCheckTest {
 protected:
  void SetUp() override {
    UpdateCheckTest::SetUp();
    // Corlith stays out of the host, so the requests that the simulator logs are those of the
    // handler under test.
    Start(false);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    // The handler was given the stop event, so it is destroyed before the event is closed and
    // before the base class closes the store handle.
    handler_.reset();
    CloseHandle(stop_);
    UpdateCheckTest::TearDown();
  }
  void Make() {
    // Assigning builds the new handler before the old one is destroyed. The new one starts with
    // its call counts at 0, while the scheduler and productChanges_ carry over.
    handler_ = std::make_unique<CountingHandler>(
        stop_, scheduler_, [this] { ++productChanges_; }, [] {});
  }
  // The clock counts in units of 100 ns, so it starts at 100 seconds. It is declared before the
  // scheduler, whose initialiser uses it.
  std::shared_ptr<Norv::ManualClock> clock_ = std::make_shared<Norv::ManualClock>(1000000000);
  std::shared_ptr<Norv::TaskScheduler> scheduler_ = std::make_shared<Norv::TaskScheduler>(clock_);
  HANDLE stop_ = nullptr;
  std::unique_ptr<CountingHandler> handler_;
  int productChanges_ = 0;
};

TEST_F(UpdateHandlerClockTest, TheFirstCheckComesFiveMinutesAfterTheStartOrLater) {
  // Intervals of 0 and below count as a day, 86400 seconds.
  for (int32_t interval : {3600, 0, -5}) {
    ASSERT_TRUE(SetInt32(u"windows.trellan.spi.poll_interval", interval));
    // Drops the task queued in the round before, so the due time read next belongs to the new
    // handler.
    scheduler_->Reset();
    Make();
    double due = DueInSeconds(*scheduler_, "UpdateCheck");
    EXPECT_GE(due, 300) << interval;
    // For 3600 the first check falls between 300 and 3900 seconds; for 0 and -5 between 300 and
    // 86700.
    EXPECT_LE(due, 300 + (interval > 0 ? interval : 86400)) << interval;
    // After an answer: between half an interval and one and a half.
    scheduler_->RemoveTasks("UpdateCheck");
    // The queued check was removed just before, so the due time read after this call is the one it
    // sets. For 3600 that lies between 1800 and 5400 seconds.
    handler_->CheckNow();
    EXPECT_EQ(handler_->FailureCountForTesting(), 0u);
    due = DueInSeconds(*scheduler_, "UpdateCheck");
    int32_t effective = interval > 0 ? interval : 86400;
    EXPECT_GE(due, effective / 2) << interval;
    EXPECT_LE(due, effective / 2 + effective) << interval;
  }
}

TEST_F(UpdateHandlerClockTest, FailuresBackOffWithinTheirBounds) {
  Backend().Fault("update.spi status=503");
  Make();
  // The bounds fit 10 seconds doubled with each further failure and capped at 7200: the fifth
  // gives 10 * 16 = 160, and the eleventh would give 10 * 1024 = 10240 but stops at 7200.
  const std::pair<int, double> bounds[] = {{1, 10}, {5, 160}, {11, 7200}};
  int failures = 0;
  for (const auto& [count, bound] : bounds) {
    // The count runs on across the bounds, so the rounds add one, four and six failures.
    while (failures < count) {
      scheduler_->RemoveTasks("UpdateCheck");
      handler_->CheckNow();
      ++failures;
    }
    EXPECT_EQ(handler_->FailureCountForTesting(), static_cast<uint32_t>(count));
    double due = DueInSeconds(*scheduler_, "UpdateCheck");
    // DueInSeconds gives -1 when nothing is queued, so this also checks that a retry was
    // scheduled. The wait may be anywhere from 0 up to the bound.
    EXPECT_GE(due, 0) << count;
    EXPECT_LT(due, bound) << count;
  }
  // A body that is not JSON is an answer: the normal interval follows.
  Backend().ClearFaults();
  Backend().Fault("update.spi body=this is not json");
  ASSERT_TRUE(SetInt32(u"windows.trellan.spi.poll_interval", 1000));
  scheduler_->RemoveTasks("UpdateCheck");
  handler_->CheckNow();
  // One answer clears all eleven failures, even though its body cannot be parsed. With an interval
  // of 1000 the next check is then at least 500 seconds away.
  EXPECT_EQ(handler_->FailureCountForTesting(), 0u);
  EXPECT_GE(DueInSeconds(*scheduler_, "UpdateCheck"), 500);
  EXPECT_NE(CorlithLog().find("SpiUpdate::Impl::Parse: Failed to parse SPI response"),
            std::string::npos);
}

TEST_F(UpdateHandlerClockTest, TheStopEventEndsAStalledRequestAsAFailure) {
  Backend().Fault("update.spi delay=60000");
  Make();
  // CheckFromServer blocks this thread, so another one has to set the event. It first waits until
  // the request is under way, so that a running request is interrupted and not one that has yet to
  // start.
  std::thread stopper([this] {
    WaitFor([this] { return Backend().InFlight() > 0; });
    SetEvent(stop_);
  });
  handler_->CheckFromServer();
  stopper.join();
  EXPECT_EQ(handler_->FailureCountForTesting(), 1u);
}

TEST_F(UpdateHandlerClockTest, TheUrlCarriesTheGroupTheVersionAndTheAgentIdEncoded) {
  Make();
  SpiRequest request;
  request.operatorId = kOperatorId;
  request.productId = kProductId;
  const std::u16string base = u"https://127.0.0.1:" +
                              NorvString::Utf8ToWide(std::to_string(Backend().Port())) +
                              u"/update/spi/55/operators/123/products/45";
  // With no group, no version and no saved agent id, the URL has no query at all, not even a "?".
  EXPECT_EQ(handler_->BuildUpdateUrl(request), base);
  request.provisioningGroup = u"beta";
  EXPECT_EQ(handler_->BuildUpdateUrl(request), base + u"?provisioning_group=beta");
  request.updateVersion = 9;
  trellan::Credentials cached;
  cached.cache[0] = "abc";
  // The agent id is not part of the request; BuildUpdateUrl finds it in the credentials saved for
  // the operator.
  ASSERT_EQ(trellan::Save(kOperatorId, cached), trellan::Result::Ok);
  EXPECT_EQ(handler_->BuildUpdateUrl(request),
            base + u"?provisioning_group=beta&version=9&agent_id=abc");
  // An empty group is left out like an absent one, and "?" moves to the first name that remains.
  request.provisioningGroup = u"";
  EXPECT_EQ(handler_->BuildUpdateUrl(request), base + u"?version=9&agent_id=abc");

  // A group holding a blank, '&' and '#' arrives as one value.
  ASSERT_TRUE(SetString(u"windows.trellan.client.provisioning_group", u"a b&c#d"));
  PutDocument(kOperatorId, kProductId, "a b&c#d", Document(kOperatorId, kProductId, 7, "4.0.0.0"));
  handler_->CheckFromServer();
  auto requests = UpdateRequests();
  ASSERT_FALSE(requests.empty());
  // Left unencoded, "&" would begin another name and "#" would end the query, so the server would
  // see only part of the group.
  EXPECT_EQ(QueryValues(requests.back(), "provisioning_group"), std::vector<std::string>{"a b&c#d"})
      << requests.back().dump();
  EXPECT_EQ(QueryValues(requests.back(), "agent_id"), std::vector<std::string>{"abc"});
}

TEST_F(UpdateHandlerClockTest, TryBeginUpdateRunsTheUpgradeOnlyOnAStoredValidAnswer) {
  Make();
  handler_->TryBeginUpdate();
  EXPECT_EQ(handler_->products, 0);
  EXPECT_NE(CorlithLog().find("UpdateHandler::TryBeginUpdate: No stored SPI response"),
            std::string::npos);
  // An answer that fails validation is not stored either.
  PutDocument(kOperatorId, kProductId, "", Document(0, kProductId, 7, "4.0.0.0"));
  handler_->CheckFromServer();
  // The check may itself start the upgrade, so the count is taken after it. Only what
  // TryBeginUpdate adds is compared.
  const int afterInvalid = handler_->products;
  handler_->TryBeginUpdate();
  EXPECT_EQ(handler_->products, afterInvalid);
  // A valid answer is kept, and the upgrade starts again from it.
  PutDocument(kOperatorId, kProductId, "", Document(kOperatorId, kProductId, 7, "4.1.0.0"));
  handler_->CheckFromServer();
  const int afterValid = handler_->products;
  handler_->TryBeginUpdate();
  EXPECT_EQ(handler_->products, afterValid + 1);
}

TEST_F(UpdateHandlerClockTest, AnswersAreValidatedBeforeAnythingIsStored) {
  // update.json goes to the operator's folder, which the device-credential library made.
  trellan::Credentials cached;
  cached.cache[0] = "x";
  ASSERT_EQ(trellan::Save(kOperatorId, cached), trellan::Result::Ok);
  auto updateJson = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\TRELLAN\\123\\update.json");
  // The path is dereferenced below, so the test must stop here if the conversion gave nothing.
  ASSERT_TRUE(updateJson);
  Make();
  Win32Registry registry;
  // Gives 0 when the value does not exist, so 0 below means that ProductId was never written.
  auto productIdInRegistry = [&] {
    uint32_t value = 0;
    registry.ReadDword(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"), u"ProductId", &value);
    return value;
  };

  // Operator 0: not valid, nothing stored, but update.json is written first.
  PutDocument(kOperatorId, kProductId, "", Document(0, 46, 8, "4.0.0.0"));
  // Product 46 and version 8 differ from the stored 45 and 7, so anything stored from a refused
  // answer would show.
  handler_->CheckFromServer();
  EXPECT_NE(CorlithLog().find("UpdateHandler::ValidateAndUpdateConfig: Response is not valid"),
            std::string::npos);
  EXPECT_EQ(json::parse(std::ifstream(*updateJson))["config"]["operator"], 0);
  EXPECT_EQ(productIdInRegistry(), 0u);

  // Another operator: nothing stored.
  PutDocument(kOperatorId, kProductId, "", Document(99, 46, 8, "4.0.0.0"));
  handler_->CheckFromServer();
  EXPECT_NE(CorlithLog().find("Response is for different operator 99 - unable to handle"),
            std::string::npos);
  EXPECT_EQ(productIdInRegistry(), 0u);
  EXPECT_EQ(GetInt32(u"windows.trellan.spi.update_version", 0, true), 7);

  // A new product and version: stored, and the synchronisation is asked for.
  PutDocument(kOperatorId, kProductId, "", Document(kOperatorId, 46, 8, "4.0.0.0", "beta"));
  // The document sits under product 45, which the handler still asks for, but names product 46.
  // This is how the service moves an installation to another product.
  handler_->CheckFromServer();
  EXPECT_EQ(productIdInRegistry(), 46u);
  EXPECT_EQ(GetInt32(u"windows.trellan.subscriptions.product_id", 0, true), 46);
  EXPECT_EQ(GetInt32(u"windows.trellan.spi.update_version", 0, true), 8);
  EXPECT_EQ(GetString(u"windows.trellan.client.provisioning_group", u"", true), u"beta");
  // Product, version and group all changed in one answer, yet the callback runs once.
  EXPECT_EQ(productChanges_, 1);
  // The offered version equals the installed one, which takes the pack path. A count of 1 also
  // shows that the two refused answers never got that far.
  EXPECT_EQ(handler_->latebounds, 1);

  // An equal version is not written again; ProductId is written on every valid answer.
  ASSERT_TRUE(SetInt32(u"windows.trellan.spi.update_version", 8));
  // A wrong id is put in the registry so that the write by the next valid answer can be seen
  // although the product has not changed.
  registry.WriteDword(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"), u"ProductId", 1);
  // The handler now asks with the product and group it stored from the last answer, so the
  // document has to be under 46 and "beta".
  PutDocument(kOperatorId, 46, "beta", Document(kOperatorId, 46, 8, "4.0.0.0"));
  // Counted after the test's own write of the version, so that only a write by the handler could
  // raise it.
  size_t writes = CountInLog(u"ZendraPlugin", "SetValue: windows.trellan.spi.update_version");
  handler_->CheckFromServer();
  EXPECT_EQ(productIdInRegistry(), 46u);
  EXPECT_EQ(CountInLog(u"ZendraPlugin", "SetValue: windows.trellan.spi.update_version"), writes);
  EXPECT_EQ(productChanges_, 1);
}

TEST_F(UpdateHandlerClockTest, TheInstalledVersionChoosesThePacksTheUpgradeOrNothing) {
  Win32Registry registry;
  const std::u16string key = u"SOFTWARE\\Norvane\\Halvrin";
  struct Case {
    const char16_t* installed;
    const char* available;
    int latebounds;
    int products;
  };
  // The first three numbers decide: the same 4.12.123 takes the packs whatever the fourth is, a
  // higher 4.13.0 takes the upgrade, and a lower 4.12.122 is ignored.
  const Case cases[] = {{u"4.12.123.0", "4.12.123.5", 1, 0},
                        {u"4.12.123.0", "4.13.0.0", 0, 1},
                        {u"4.12.123.0", "4.12.122.9", 0, 0}};
  for (const Case& c : cases) {
    registry.WriteString(key, u"Version", std::u16string(c.installed));
    PutDocument(kOperatorId, kProductId, "", Document(kOperatorId, kProductId, 7, c.available));
    // A new handler for each case brings the counters back to 0, so the expected values are not
    // sums.
    Make();
    handler_->CheckFromServer();
    EXPECT_EQ(handler_->latebounds, c.latebounds) << c.available;
    EXPECT_EQ(handler_->products, c.products) << c.available;
  }
  EXPECT_NE(CorlithLog().find("Got response for old version '4.12.122.9' - ignoring"),
            std::string::npos);
}

TEST_F(UpdateHandlerClockTest, TheAdministratorsGroupWinsAndItsClearingEmptiesTheGroup) {
  const std::u16string admin = u"windows.trellan.spi.admin_controlled_provisioning_group";
  const std::u16string previous =
      u"windows.trellan.client.previous_admin_controlled_provisioning_group";
  const std::u16string current = u"windows.trellan.client.provisioning_group";
  Make();
  struct Case {
    std::u16string admin, previous, current, expected;
  };
  const Case cases[] = {
      {u"", u"", u"mine", u"mine"},      // nothing set by the administrator
      {u"adm", u"", u"mine", u"adm"},    // the administrator's group wins
      {u"adm", u"adm", u"adm", u"adm"},  // already so
      {u"", u"adm", u"adm", u""},        // just cleared
  };
  // The first and last cases both have no administrator's group. Only the remembered previous one
  // tells "never set", which keeps the user's group, from "just cleared", which empties it.
  for (const Case& c : cases) {
    ASSERT_TRUE(SetString(admin, c.admin));
    ASSERT_TRUE(SetString(previous, c.previous));
    ASSERT_TRUE(SetString(current, c.current));
    handler_->HandleAdminProvisioningGroup();
    // The fallback "?" sets a missing value apart from one that was stored empty.
    EXPECT_EQ(GetString(current, u"?", true), c.expected);
    // The previous group must end equal to the administrator's, or the next run could not notice a
    // clearing, or would empty the group a second time.
    EXPECT_EQ(GetString(previous, u"?", true), c.admin);
  }
}

}  // namespace
