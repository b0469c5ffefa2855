// The metrics plug-in Dulvane hosted by a real Garrow beside the settings store Zorvel, with the
// back-end simulator over HTTPS and a scripted client-authentication service on its real
// channel; messages arrive raw on "NORV_GALW_METRICS_PLUGIN_SERVER" from root and from an
// ordinary account: the data-pipeline switches, the sender checks, the full queue, telemetry
// posted unchanged, spooled while offline and sent in order once online, and a host killed with
// a full spool and in the middle of a flush.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "fake_client_auth.h"
#include "keltra/zendra_api.h"
#include "metrics_test_support.h"
#include "plugin_store_fixture.h"
#include "win32/path.h"

namespace {

using backend::testing::BackendProcess;
using nlohmann::json;

constexpr char kChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";
constexpr char kToken[] = "machine-token";
constexpr uid_t kUser = 65534;
constexpr char16_t kCacheFolder[] = u"C:\\ProgramData\\Norvane\\DataPipelineCache";

// One raw message to the plug-in's channel; the send result.
int SendRaw(unsigned type, const std::string& body) {
  BexloSendOptions options{40, 3000, nullptr, nullptr, nullptr, 1};
  return BexloSend(kChannel, BEXLO_SCOPE_SERVICES, type, body.empty() ? nullptr : body.data(),
                   body.size(), nullptr, &options);
}

std::string Telemetry(const std::string& name, const std::string& version,
                      const std::string& details) {
  return json{{"name", name}, {"version", version}, {"details", details}}.dump();
}

std::filesystem::path SpoolFile() { return *win32::ToPosixPath(kCacheFolder) / "cache"; }

}  // namespace

// Sends one raw message as an ordinary account: args[0] type, args[1] body.
TOLM_TEST_CHILD(MetricsRawSender) { return SendRaw(std::stoul(args.at(0)), args.at(1)); }

// One call of the data-pipeline client library: args[0] "32" or "64", args[1] "telemetry" (with
// name, version and details after it) or "uninstall"; exits with the call's result.
TOLM_TEST_CHILD(OstrelCall) {
  void* library = ::dlopen(args.at(0) == "64" ? OSTREL_64_PATH : OSTREL_32_PATH, RTLD_NOW);
  if (library == nullptr) return 99;
  auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  if (args.at(1) == "telemetry") {
    using Telemetry = int (*)(const char16_t*, const char16_t*, const char16_t*);
    auto call = reinterpret_cast<Telemetry>(::dlsym(library, "TolmDpApi_Telemetry"));
    return call == nullptr
               ? 98
               : call(wide(args.at(2)).c_str(), wide(args.at(3)).c_str(), wide(args.at(4)).c_str());
  }
  using Uninstall = int (*)(const void*, uint32_t);
  auto call = reinterpret_cast<Uninstall>(::dlsym(library, "TolmDpApi_Uninstall"));
  return call == nullptr ? 98 : call(nullptr, 0);
}

class DulvaneTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Bexlo64.dll", BEXLO64_PATH));
    RegisterStore();
    backend_ = std::make_unique<BackendProcess>(
        root() / "backend", std::vector<std::string>{"--install", "--token", kToken});
    auth_ = std::make_unique<metrics_test::FakeClientAuth>();
    ASSERT_TRUE(auth_->running());
    auth_->SetToken("S-1-5-18", 0, kToken);
    ASSERT_EQ(backend_->Control("PUT", "/_sim/pelmo/apikeys/user-topic", "user-key").status, 204);
  }
  void TearDown() override {
    auth_.reset();
    backend_.reset();
    StoreTest::TearDown();
  }

  std::u16string Server() const {
    std::string text = "127.0.0.1:" + std::to_string(backend_->Port());
    return std::u16string(text.begin(), text.end());
  }
  static std::u16string ClosedServer() {
    std::string text = "127.0.0.1:" + std::to_string(metrics_test::ClosedPort());
    return std::u16string(text.begin(), text.end());
  }

  static void SetString(const std::u16string& path, const std::u16string& value) {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
    ASSERT_NE(handle, nullptr) << error;
    ASSERT_EQ(TolmZendra_SetString(handle, path.c_str(), value.c_str()), 0);
    TolmZendra_CloseHandle(handle);
  }
  static void SetBool(const std::u16string& path, bool value) {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
    ASSERT_NE(handle, nullptr) << error;
    ASSERT_EQ(TolmZendra_SetBool(handle, path.c_str(), value), 0);
    TolmZendra_CloseHandle(handle);
  }
  static void SetInt(const std::u16string& path, int64_t value) {
    int error = 0;
    TolmZendraHandle handle = TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"test", &error);
    ASSERT_NE(handle, nullptr) << error;
    ASSERT_EQ(TolmZendra_SetInt64(handle, path.c_str(), value), 0);
    TolmZendra_CloseHandle(handle);
  }

  // Writes the machine's settings with the store alone, then registers the plug-in beside it.
  void Prepare(bool enabled, bool telemetry, const std::u16string& server) {
    pid_t store = StartStore();
    SetBool(u"windows.datapipeline.enabled", enabled);
    SetBool(u"windows.datapipeline.telemetry.enabled", telemetry);
    SetString(u"windows.pelmo.server", server);
    SetString(u"windows.pelmo.anonymous_token.user-topic", u"user-key");
    SetInt(u"windows.pelmo.maximum_backoff", 2);
    ASSERT_EQ(StopStore(store), 0);
    host_test::Registration metrics;
    metrics.key = u"Dulvane";
    metrics.name = u"Dulvane";
    metrics.dllName = WindowsPath(DULVANE_PATH);
    metrics.dependOnModules = {u"100\\Zendra"};
    Register(100, metrics);
  }
  pid_t Start() {
    pid_t pid = StartStore();
    EXPECT_TRUE(WaitForChannel(kChannel)) << ReadLog(u"Hoster") << ReadLog(u"MetricsPlugin");
    return pid;
  }
  std::vector<json> Posts() const {
    std::vector<json> out;
    for (const json& entry : backend_->Requests())
      if (entry.value("endpoint", "") == "pelmo.ingest" && entry["status"] == 200)
        out.push_back(entry);
    return out;
  }
  std::vector<std::string> PostedBodies() const {
    std::vector<std::string> out;
    for (const json& entry : Posts()) out.push_back(entry["body"]);
    return out;
  }
  static int64_t SpoolRows() {
    std::string count = metrics_test::Sqlite(SpoolFile(), "SELECT count(*) FROM pelmo_event");
    return count.rfind("error", 0) == 0 ? -1 : std::stoll(count);
  }
  int RunAsUser(unsigned type, const std::string& body) {
    win32::testing::ChildOptions options;
    options.uid = kUser;
    options.gid = kUser;
    return win32::testing::WaitChild(
        win32::testing::SpawnChild("MetricsRawSender", {std::to_string(type), body}, options));
  }

  int RunOstrel(const std::vector<std::string>& args, uid_t uid) {
    win32::testing::ChildOptions options;
    options.uid = uid;
    options.gid = uid;
    return win32::testing::WaitChild(win32::testing::SpawnChild("OstrelCall", args, options));
  }

  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<metrics_test::FakeClientAuth> auth_;
};

TEST_F(DulvaneTest, OstrelClientsOfRootAndOfAnotherAccountReachTheService) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  EXPECT_EQ(RunOstrel({"32", "telemetry", "user-topic", "3", "{\"from\":\"root\"}"}, 0), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 1; }))
      << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(RunOstrel({"64", "telemetry", "user-topic", "4", "{\"from\":\"user\"}"}, kUser), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 2; }))
      << ReadLog(u"MetricsPlugin");
  auto posts = Posts();
  // The library wraps the details in brackets; the plug-in posts them unchanged.
  EXPECT_EQ(posts[0]["body"], "[{\"from\":\"root\"}]");
  EXPECT_EQ(posts[0]["path"], "/pelmo/v1/tenant/0/topic/user-topic/contentformat/3");
  EXPECT_EQ(posts[1]["body"], "[{\"from\":\"user\"}]");
  // The user's account has no token of its own: the topic's anonymous key.
  EXPECT_EQ(posts[1]["headers"].value("apikey", ""), "(set)");
  // An uninstall from the user is delivered, and refused by the plug-in.
  EXPECT_EQ(RunOstrel({"32", "uninstall"}, kUser), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Message (4) was sent by non-admin client"));
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, ADisabledDataPipelineEndsThePluginCleanly) {
  Prepare(false, true, Server());
  pid_t pid = StartStore();
  EXPECT_TRUE(WaitForLog(u"Hoster", "Dulvane")) << ReadLog(u"Hoster");
  EXPECT_FALSE(BexloIsServerRunning(kChannel, 1));
  EXPECT_EQ(StopStore(pid), 0) << ReadLog(u"Hoster");
  std::string log = ReadLog(u"Hoster");
  EXPECT_EQ(log.find("restart"), std::string::npos) << log;
}

TEST_F(DulvaneTest, TelemetryReachesTheServiceUnchanged) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  const std::string details = "[{\"alert\":{\"id\":1,\"text\":\"caf\\u00e9\"}}]";
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1.2", details)), 0);
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1.2", "")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 2; }))
      << ReadLog(u"MetricsPlugin");
  auto posts = Posts();
  EXPECT_EQ(posts[0]["path"], "/pelmo/v1/tenant/0/topic/user-topic/contentformat/1.2");
  EXPECT_EQ(posts[0]["body"], details);
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(posts[1]["body"], "");
  // A name that cannot be a topic is dropped at the channel; types above 9 are refused.
  ASSERT_EQ(SendRaw(1, Telemetry("../x", "1", "[1]")), 0);
  ASSERT_EQ(SendRaw(10, "{}"), 0);
  ASSERT_EQ(SendRaw(9, "{}"), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Ignored invalid type 9"));
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "Telemetry with an invalid name or version dropped"));
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "Not supported message: 10"));
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, TelemetryOffDropsTelemetrySilently) {
  Prepare(true, false, Server());
  pid_t pid = Start();
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[1]")), 0);
  ASSERT_EQ(SendRaw(9, "{}"), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Ignored invalid type 9"));
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(SpoolRows(), 0);
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, UninstallAndActionsAsAnotherUserNeedAnAdministrator) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  EXPECT_EQ(RunAsUser(4, "null"), 0);
  EXPECT_EQ(RunAsUser(5, R"({"action_id":"a","sid":"S-1-5-18"})"), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Message (4) was sent by non-admin client"));
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Message (5) was sent by non-admin client"));
  // Root's pass the check.
  ASSERT_EQ(SendRaw(4, "null"), 0);
  ASSERT_EQ(SendRaw(9, "{}"), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Ignored invalid type 9"));
  EXPECT_EQ(CountInLog(u"MetricsPlugin", "was sent by non-admin client"), 2u);
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, TheHundredAndFirstMessageWhileTheWorkerIsHeldIsDropped) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  backend_->Fault("pelmo.ingest times=1 delay=60000");
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[held]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return backend_->InFlight() == 1; }));
  for (int i = 0; i < 101; ++i) ASSERT_EQ(SendRaw(9, "{}"), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin",
                         "EventListener::AddEventToTheQueue: Max event queue size (100) reached, "
                         "event dropped"));
  EXPECT_EQ(CountInLog(u"MetricsPlugin", "Max event queue size"), 1u);
  // A stop during the held request leaves it spooled.
  EXPECT_EQ(StopStore(pid), 0) << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(SpoolRows(), 1);
  EXPECT_EQ(metrics_test::Sqlite(SpoolFile(), "SELECT CAST(data AS TEXT) FROM pelmo_event"),
            "[held]");
}

TEST_F(DulvaneTest, OfflinePayloadsAreSpooledAndGoOutInOrderOnceOnline) {
  Prepare(true, true, ClosedServer());
  pid_t pid = Start();
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[" + std::to_string(i) + "]")), 0);
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "2", "[other]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 6; }))
      << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(Posts().empty());
  SetString(u"windows.pelmo.server", Server());
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 6; }, 30000))
      << ReadLog(u"MetricsPlugin");
  std::vector<std::string> first;
  for (const json& post : Posts())
    if (post["path"].get<std::string>().ends_with("/1")) first.push_back(post["body"]);
  EXPECT_EQ(first, (std::vector<std::string>{"[1]", "[2]", "[3]", "[4]", "[5]"}));
  EXPECT_EQ(SpoolRows(), 0);
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[new]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 7; }));
  EXPECT_EQ(PostedBodies().back(), "[new]");
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, AKilledHostSendsEverySpooledPayloadAfterItsRestart) {
  Prepare(true, true, Server());
  // A thousand payloads in the spool, in two groups, and a service that answers slowly.
  pid_t pid = Start();
  EXPECT_EQ(StopStore(pid), 0);
  ASSERT_EQ(SpoolRows(), 0);
  ASSERT_EQ(metrics_test::Sqlite(
                SpoolFile(),
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
                "INSERT INTO pelmo_event (sid,topic,content_format,data,content_type) SELECT "
                "'S-1-5-18','user-topic',CAST(i % 2 AS TEXT),CAST(i AS BLOB),'application/json' "
                "FROM n"),
            "");
  backend_->Fault("pelmo.ingest delay=5");
  pid = Start();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() >= 300; }, 60000))
      << ReadLog(u"MetricsPlugin");
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitGarrow(pid), 128 + SIGKILL);
  size_t atKill = Posts().size();
  EXPECT_LT(atKill, 1000u);
  backend_->ClearFaults();
  pid = Start();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 0; }, 60000))
      << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(StopStore(pid), 0);
  // Every payload at least once, in order within its group; twice only what the kill cut off
  // before its rows were deleted (at most one batch per group).
  std::map<std::string, std::vector<int>> order;
  std::map<std::string, int> seen;
  for (const json& post : Posts()) {
    std::string body = post["body"];
    std::string path = post["path"];
    if (seen[body]++ == 0) order[path].push_back(std::stoi(body));
  }
  EXPECT_EQ(seen.size(), 1000u);
  for (const auto& [path, numbers] : order)
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << path;
  size_t twice = 0;
  for (const auto& [body, count] : seen) {
    EXPECT_LE(count, 2) << body;
    twice += count > 1 ? 1 : 0;
  }
  EXPECT_LE(twice, 100u);  // one batch of ids
}
