// The metrics plug-in Dulvane hosted by a real Garrow beside the settings store Zorvel, with the
// back-end simulator over HTTPS and a scripted client-authentication service on its real
// channel; messages arrive raw on "NORV_GALW_METRICS_PLUGIN_SERVER" from root and from an
// ordinary account: the data-pipeline switches, the sender checks, the full queue, telemetry
// posted unchanged, spooled while offline and sent in order once online, and a host killed with
// a full spool and in the middle of a flush.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.h"
#include "bexlo/bexlo.h"
#include "envelope_time.h"
#include "event_maker.h"
#include "fake_client_auth.h"
#include "keltra/zendra_api.h"
#include "metrics_test_support.h"
#include "norv/sha1.h"
#include "norv/win32_registry.h"
#include "plugin_store_fixture.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/system.h"
#include "win32_testing.h"

namespace {

using backend::testing::BackendProcess;
using nlohmann::json;

constexpr char kChannel[] = "NORV_GALW_METRICS_PLUGIN_SERVER";
constexpr char kToken[] = "machine-token";
constexpr uid_t kNobodyUid = 65534;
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

// One raw message, sent after the one before was queued: the worker handles them in this order.
int SendInOrder(unsigned type, const std::string& body) {
  BexloSendOptions options{40, 3000, nullptr, nullptr, nullptr, 0};
  return BexloSend(kChannel, BEXLO_SCOPE_SERVICES, type, body.empty() ? nullptr : body.data(),
                   body.size(), nullptr, &options);
}

void WriteMachineString(REGSAM view, const std::u16string& key, const std::u16string& name,
                        const std::u16string& value) {
  Win32Registry registry;
  registry.SetViewFlags(view);
  ASSERT_TRUE(registry.CreateKey(key));
  ASSERT_TRUE(registry.WriteString(key, name, value));
}

// The product's own values in both views, whichever the plug-in's process reads.
void WriteProductString(const std::u16string& name, const std::u16string& value) {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
    WriteMachineString(view, u"SOFTWARE\\Norvane\\Halvrin", name, value);
}

std::filesystem::path CountersFile() { return *win32::ToPosixPath(kCacheFolder) / "metrics.json"; }

}  // namespace

// Sends one raw message as an ordinary account: args[0] type, args[1] body.
TOLM_TEST_CHILD(MetricsRawSender) { return SendRaw(std::stoul(args.at(0)), args.at(1)); }

// One call of the data-pipeline client library: args[0] "32" or "64", args[1] "telemetry" (with
// name, version and details after it) or "uninstall"; exits with the call's result.
TOLM_TEST_CHILD(OstrelCall) {
  void* library = ::dlopen(args.at(0) == "64" ? OSTREL_64_PATH : OSTREL_32_PATH, RTLD_NOW);
  if (library == nullptr) return 99;
  auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  // An empty argument is no text at all.
  auto text = [](const std::u16string& value) { return value.empty() ? nullptr : value.c_str(); };
  if (args.at(1) == "telemetry") {
    using Telemetry = int (*)(const char16_t*, const char16_t*, const char16_t*);
    auto call = reinterpret_cast<Telemetry>(::dlsym(library, "TolmDpApi_Telemetry"));
    return call == nullptr
               ? 98
               : call(wide(args.at(2)).c_str(), wide(args.at(3)).c_str(), wide(args.at(4)).c_str());
  }
  if (args.at(1) == "action") {  // action id, data, flags
    using Action = int (*)(const char16_t*, const char16_t*, const void*, uint32_t);
    auto call = reinterpret_cast<Action>(::dlsym(library, "TolmDpApi_ApplicationAction"));
    return call == nullptr ? 98
                           : call(wide(args.at(2)).c_str(), text(wide(args.at(3))), nullptr,
                                  static_cast<uint32_t>(std::stoul(args.at(4))));
  }
  if (args.at(1) == "click") {  // view id, element id, flags
    using Click = int (*)(const char16_t*, const char16_t*, const char16_t*, const void*, uint32_t);
    auto call = reinterpret_cast<Click>(::dlsym(library, "TolmDpApi_UserInteractionClick"));
    return call == nullptr ? 98
                           : call(wide(args.at(2)).c_str(), wide(args.at(3)).c_str(), nullptr,
                                  nullptr, static_cast<uint32_t>(std::stoul(args.at(4))));
  }
  if (args.at(1) == "count") {  // family id, name
    using Count = int (*)(int32_t, const char16_t*);
    auto call = reinterpret_cast<Count>(::dlsym(library, "TolmDpApi_MetricsRecordEvent"));
    return call == nullptr ? 98 : call(std::stoi(args.at(2)), wide(args.at(3)).c_str());
  }
  using Uninstall = int (*)(const void*, uint32_t);
  auto call = reinterpret_cast<Uninstall>(::dlsym(library, "TolmDpApi_Uninstall"));
  return call == nullptr ? 98 : call(nullptr, 0);
}

// A burst of telemetry calls through Ostrel_32: args[0] count, args[1] tag, args[2] details size
// (0: short). Exits with the number of calls answered 0, or 200 + a result other than 0 and 3.
TOLM_TEST_CHILD(OstrelBurst) {
  void* library = ::dlopen(OSTREL_32_PATH, RTLD_NOW);
  if (library == nullptr) return 199;
  using Telemetry = int (*)(const char16_t*, const char16_t*, const char16_t*);
  auto call = reinterpret_cast<Telemetry>(::dlsym(library, "TolmDpApi_Telemetry"));
  if (call == nullptr) return 198;
  int count = std::stoi(args.at(0));
  size_t size = std::stoul(args.at(2));
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    std::string text = "\"" + args.at(1) + "-" + std::to_string(i) + "\"";
    if (size > text.size()) text = "\"" + std::string(size - 2, 'x') + "\"";
    std::u16string details(text.begin(), text.end());
    int result = call(u"user-topic", u"1", details.c_str());
    if (result == 0)
      ++taken;
    else if (result != 3)
      return 200 + result;
  }
  return taken;
}

// Telemetry calls through Ostrel_32, one after the other for args[1] milliseconds: args[0] tag.
// Exits with the number of calls answered 0 (199 for 199 or more), 200 + a result other than 0
// and 3, or 250 when the library cannot be used.
TOLM_TEST_CHILD(OstrelFlood) {
  void* library = ::dlopen(OSTREL_32_PATH, RTLD_NOW);
  if (library == nullptr) return 250;
  using Telemetry = int (*)(const char16_t*, const char16_t*, const char16_t*);
  auto call = reinterpret_cast<Telemetry>(::dlsym(library, "TolmDpApi_Telemetry"));
  if (call == nullptr) return 251;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args.at(1)));
  int taken = 0;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    std::string text = "\"" + args.at(0) + "-" + std::to_string(i) + "\"";
    std::u16string details(text.begin(), text.end());
    int result = call(u"user-topic", u"1", details.c_str());
    if (result == 0)
      ++taken;
    else if (result != 3)
      return 200 + result;
  }
  return std::min(taken, 199);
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
    std::string text = "127.0.0.1:" + std::to_string(win32::testing::ClosedPort());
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
  void Prepare(bool enabled, bool telemetry, const std::u16string& server,
               const std::function<void()>& more = {}) {
    pid_t store = StartStore();
    if (more) more();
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
  // The envelopes the service received, in arrival order.
  std::vector<json> Envelopes() const {
    std::vector<json> out;
    for (const json& post : Posts())
      if (post["path"] == "/pelmo/v1/tenant/0/topic/analytics/contentformat/base-v2-client")
        out.push_back(json::parse(post["body"].get<std::string>(), nullptr, false));
    return out;
  }
  // The envelopes of one type (and application action or view id, when given).
  std::vector<json> EnvelopesOf(const std::string& type, const std::string& id = "") const {
    std::vector<json> out;
    for (const json& envelope : Envelopes()) {
      if (envelope.value("type", "") != type) continue;
      if (!id.empty()) {
        const json& member = envelope.contains("application_action")
                                 ? envelope["application_action"]
                                 : envelope.value("user_interaction", json::object());
        if (member.value("action_id", member.value("view_id", "")) != id) continue;
      }
      out.push_back(envelope);
    }
    return out;
  }
  // What every envelope needs in the registry, and a machine that describes itself.
  void SeedProduct() {
    WriteProductString(u"Version", u"4.7.102");
    WriteProductString(u"Language", u"en-US");
    WriteMachineString(KEY_WOW64_32KEY, u"SOFTWARE\\Norvane_Debug", u"DeviceGuid", u"dev-1");
    WriteMachineString(KEY_WOW64_32KEY, u"SOFTWARE\\Norvane\\Halvrin", u"InstallationId",
                       u"inst-1");
    WriteMachineString(KEY_WOW64_64KEY, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                       u"ProductName", u"Test Linux 1");
    WriteMachineString(KEY_WOW64_64KEY, u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                       u"SystemManufacturer", u"Maker");
    WriteMachineString(KEY_WOW64_64KEY, u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                       u"SystemProductName", u"Box 3");
    std::filesystem::create_directories(root() / "machine");
    std::ofstream(root() / "machine" / "system", std::ios::app)
        << "screen=1280x1024\nlocale=fr-CA\n";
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
    options.uid = kNobodyUid;
    options.gid = kNobodyUid;
    return win32::testing::WaitChild(
        win32::testing::SpawnChild("MetricsRawSender", {std::to_string(type), body}, options));
  }

  // OstrelBurst under the account: its exit code.
  int RunBurst(uid_t uid, int count, const std::string& tag, size_t size = 0,
               int timeoutMs = 30000) {
    win32::testing::ChildOptions options;
    options.uid = uid;
    options.gid = uid;
    return win32::testing::WaitChild(
        win32::testing::SpawnChild("OstrelBurst",
                                   {std::to_string(count), tag, std::to_string(size)}, options),
        timeoutMs);
  }
  // Holds the worker in a post the simulator answers only after a minute.
  void HoldWorker() {
    backend_->Fault("pelmo.ingest times=1 delay=60000");
    ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[\"held\"]")), 0);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return backend_->InFlight() == 1; }));
  }
  // The distinct bodies the simulator took.
  std::set<std::string> PostedSet() const {
    std::vector<std::string> bodies = PostedBodies();
    return std::set<std::string>(bodies.begin(), bodies.end());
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
  EXPECT_EQ(RunOstrel({"64", "telemetry", "user-topic", "4", "{\"from\":\"user\"}"}, kNobodyUid),
            0);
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
  EXPECT_EQ(RunOstrel({"32", "uninstall"}, kNobodyUid), 0);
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

// Another account that came before the product: makes the metrics cache (open to all, with a
// file of its own in it) in C:\ProgramData\Norvane, and that folder too (open to all) when it is
// missing.
TOLM_TEST_CHILD(CacheFolderSquatter) {
  std::filesystem::path norvane = *win32::ToPosixPath(u"C:\\ProgramData\\Norvane");
  if (!std::filesystem::exists(norvane) &&
      (::mkdir(norvane.c_str(), 0777) != 0 || ::chmod(norvane.c_str(), 0777) != 0))
    return 2;
  std::filesystem::path cache = *win32::ToPosixPath(kCacheFolder);
  if (::mkdir(cache.c_str(), 0777) != 0 || ::chmod(cache.c_str(), 0777) != 0) return 3;
  std::ofstream((cache / "planted").string()) << "squatter";
  return 0;
}

// The product folder was open to every account for a while, and the cache folder another account
// made in it is left over once it is closed: every account's payloads would be spooled into it.
// The service moves it aside whole and spools into a folder of its own.
TEST_F(DulvaneTest, ACacheFolderAnotherAccountMadeIsMovedAsideAndTheServiceRuns) {
  std::filesystem::path norvane = *win32::ToPosixPath(u"C:\\ProgramData\\Norvane");
  std::error_code ec;
  std::filesystem::remove_all(norvane, ec);
  ::chmod(root().c_str(), 0755);
  ASSERT_EQ(::mkdir(norvane.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(norvane.c_str(), 01777), 0);
  pid_t squatter =
      win32::testing::SpawnChild("CacheFolderSquatter", {}, {.uid = kNobodyUid, .gid = kNobodyUid});
  ASSERT_EQ(win32::testing::WaitChild(squatter, 20000), 0);
  ASSERT_EQ(::chmod(norvane.c_str(), 0755), 0);
  std::filesystem::create_directories(norvane / "Zendra");
  ::chmod((norvane / "Zendra").c_str(), 0700);
  Prepare(true, true, Server());
  pid_t pid = StartStore();
  EXPECT_TRUE(WaitForChannel(kChannel)) << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "is not a folder of the service"))
      << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "it belongs to another account"))
      << ReadLog(u"MetricsPlugin");
  std::filesystem::path cache = *win32::ToPosixPath(kCacheFolder);
  struct stat st {};
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(cache / "planted"));
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, TelemetryReachesTheServiceUnchanged) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  const std::string details = "[{\"alert\":{\"id\":1,\"text\":\"caf\\u00e9\"}}]";
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1.2", details)), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 1; }))
      << ReadLog(u"MetricsPlugin");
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

TEST_F(DulvaneTest, MinorEventsAreCountedInTheCountersFile) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  ASSERT_EQ(SendRaw(0, R"({"familyId":200,"name":"opened"})"), 0);
  ASSERT_EQ(SendRaw(0, R"({"familyId":200,"name":"opened"})"), 0);
  ASSERT_EQ(SendRaw(0, R"({"familyId":300,"name":"lost"})"), 0);
  ASSERT_EQ(SendRaw(9, "{}"), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Ignored invalid type 9"));
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "Invalid family id received. Id=300"));
  EXPECT_EQ(StopStore(pid), 0);
  std::ifstream in(*win32::ToPosixPath(kCacheFolder) / "metrics.json");
  json counters = json::parse(in, nullptr, false);
  ASSERT_TRUE(counters.is_object());
  EXPECT_EQ(counters["ver"], 4);
  EXPECT_EQ(counters["events"], (json{{"varnek", {{"opened", 2}}}}));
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

// Deeply nested JSON from an ordinary account, as a message and inside a message's data: the
// service refuses it and goes on with the next message.
TEST_F(DulvaneTest, DeeplyNestedJsonOfAnotherAccountIsRefusedAndTheServiceGoesOn) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  const std::string deep = std::string(40000, '[') + std::string(40000, ']');
  EXPECT_EQ(RunAsUser(0, deep), 0);
  EXPECT_EQ(RunAsUser(2, R"({"action_id":"a","data":")" + deep + R"("})"), 0);
  EXPECT_EQ(RunAsUser(3, R"({"view_id":"v","data":")" + deep + R"(","interaction_type":1})"), 0);
  EXPECT_EQ(RunAsUser(1, json{{"name", "t"}, {"version", "1"}, {"details", deep}}.dump()), 0);
  ASSERT_EQ(SendRaw(9, "{}"), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Ignored invalid type 9")) << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "Failed to parse JSON"));
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, TheHundredAndFirstMessageWhileTheWorkerIsHeldIsDropped) {
  SeedProduct();
  Prepare(true, true, Server());
  pid_t pid = Start();
  // The launch event, which the scheduler queues on its own thread at start, is sent before the
  // worker is held: else it may take one of the hundred places.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return EnvelopesOf("launch").size() == 1; }))
      << ReadLog(u"MetricsPlugin");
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
  // Messages of separate sends may be taken in either order by the channel's threads: each is
  // sent once the one before is spooled.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[" + std::to_string(i) + "]")), 0);
    ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == i; }))
        << ReadLog(u"MetricsPlugin");
  }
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
  // A row leaves the spool once its post has been answered, a moment after the simulator took it.
  EXPECT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 0; })) << SpoolRows();
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[new]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 7; }));
  EXPECT_EQ(PostedBodies().back(), "[new]");
  EXPECT_EQ(StopStore(pid), 0);
}

// With the back end away, root's events are sent from several threads as fast as they are
// taken until the plug-in refuses them for the spool: every event it took reaches the back end
// once it is back, and those it refused were told 3 (not delivered), which the alert plug-in
// keeps its alerts for.
TEST_F(DulvaneTest, PastTheSpoolsCapEventsAreRefusedAndEveryTakenOneArrives) {
  Prepare(true, true, ClosedServer());
  pid_t pid = Start();
  void* library = ::dlopen(OSTREL_32_PATH, RTLD_NOW);
  ASSERT_NE(library, nullptr);
  using Telemetry = int (*)(const char16_t*, const char16_t*, const char16_t*);
  auto call = reinterpret_cast<Telemetry>(::dlsym(library, "TolmDpApi_Telemetry"));
  ASSERT_NE(call, nullptr);
  // Beyond the spool's 3000 rows, which a plug-in taking all it can would reach.
  constexpr int kEnough = 3200;
  constexpr char kRefusal[] = "events for the back end are refused until it has room";
  std::atomic<int> taken{0};
  std::atomic<bool> refusing{false};
  std::mutex lock;
  std::set<std::string> takenBodies;
  std::set<int> otherResults;
  auto send = [&](int thread) {
    for (int i = 0; taken.load() < kEnough && !refusing.load(); ++i) {
      std::string text = "\"t" + std::to_string(thread) + "-" + std::to_string(i) + "\"";
      int result = call(u"user-topic", u"1", std::u16string(text.begin(), text.end()).c_str());
      std::lock_guard<std::mutex> guard(lock);
      if (result == 0) {
        ++taken;
        takenBodies.insert("[" + text + "]");
      } else if (result != 3) {
        otherResults.insert(result);
      } else if (taken.load() > 2500 && LogContains(u"MetricsPlugin", kRefusal)) {
        refusing = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 6; ++thread) threads.emplace_back(send, thread);
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(otherResults.empty());
  EXPECT_TRUE(refusing.load()) << taken.load() << " taken";
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == taken.load(); }, 60000))
      << SpoolRows() << " of " << taken.load();
  EXPECT_FALSE(LogContains(u"MetricsPlugin", "Max cache size (3000) reached, event dropped"));

  SetString(u"windows.pelmo.server", Server());
  auto arrived = [&] {
    std::set<std::string> posted = PostedSet();
    return std::includes(posted.begin(), posted.end(), takenBodies.begin(), takenBodies.end());
  };
  ASSERT_TRUE(win32::testing::WaitFor(arrived, 180000))
      << PostedSet().size() << " of " << takenBodies.size() << " arrived\n"
      << ReadLog(u"MetricsPlugin");
  // With room again, events are taken at once.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 0; }, 60000));
  EXPECT_EQ(call(u"user-topic", u"1", u"\"after\""), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return PostedSet().count("[\"after\"]") == 1; }));
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "The spool has room again"));
  EXPECT_EQ(StopStore(pid), 0);
}

// An alert as the alert plug-in sends it: its type, its clientDate in ms and its data.
static std::string Alert(const std::string& type, int64_t clientDate) {
  json record = {{"alertType", type}, {"clientDate", clientDate}, {"alertData", json::object()}};
  return Telemetry("alert", "obrik-alert-message-v1", "[" + record.dump() + "]");
}

// The answer to an alert's send was lost (its host killed between the two), so its sender offers
// it again: the service answers it as taken and keeps it once; alerts that differ in their date
// or their sender are kept each.
TEST_F(DulvaneTest, AnAlertOfferedAgainIsAnsweredTakenAndKeptOnce) {
  Prepare(true, true, ClosedServer());
  pid_t pid = Start();
  ASSERT_EQ(SendRaw(1, Alert("engine.detect", 1700000000123)), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 1; }))
      << ReadLog(u"MetricsPlugin");
  ASSERT_EQ(SendRaw(1, Alert("engine.detect", 1700000000123)), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return LogContains(u"MetricsPlugin", "that was taken before came again");
  })) << ReadLog(u"MetricsPlugin");
  ASSERT_EQ(SendRaw(1, Alert("engine.detect", 1700000000124)), 0);
  ASSERT_EQ(RunAsUser(1, Alert("engine.detect", 1700000000123)), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 3; }))
      << ReadLog(u"MetricsPlugin");
  // Other telemetry alike is kept each time.
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[\"same\"]")), 0);
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[\"same\"]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 5; }))
      << ReadLog(u"MetricsPlugin");
  // The other account has no token for alerts: its alert is dropped by the sender, not sent.
  SetString(u"windows.pelmo.server", Server());
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 0; }, 30000))
      << ReadLog(u"MetricsPlugin");
  ASSERT_EQ(Posts().size(), 4u) << ReadLog(u"MetricsPlugin");
  // Long after it went out, it is still told from a new one.
  ASSERT_EQ(SendRaw(1, Alert("engine.detect", 1700000000123)), 0);
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[\"last\"]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 5; }));
  EXPECT_EQ(PostedBodies().back(), "[\"last\"]");
  std::multiset<std::string> bodies;
  for (const std::string& body : PostedBodies()) bodies.insert(body);
  EXPECT_EQ(bodies.count(json::parse(Alert("engine.detect", 1700000000123))["details"]), 1u);
  EXPECT_EQ(bodies.count(json::parse(Alert("engine.detect", 1700000000124))["details"]), 1u);
  EXPECT_EQ(bodies.count("[\"same\"]"), 2u);
  EXPECT_EQ(StopStore(pid), 0);
}

// A kill between the spool's commit and the intake journal's delete leaves an alert in both; it is
// handled again at the start and kept once.
TEST_F(DulvaneTest, AnAlertLeftInTheJournalAndInTheSpoolByAKillIsKeptOnce) {
  Prepare(true, true, ClosedServer());
  pid_t pid = Start();
  const std::string alert = Alert("engine.detect", 1700000000123);
  ASSERT_EQ(SendRaw(1, alert), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 1; }))
      << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(StopStore(pid), 0);
  // The row it had in the journal, as a kill leaves it.
  std::string quoted;
  for (char c : alert) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  ASSERT_EQ(
      metrics_test::Sqlite(*win32::ToPosixPath(kCacheFolder) / "intake",
                           "INSERT INTO intake(type, body, sid, privileged) VALUES(1, CAST('" +
                               quoted + "' AS BLOB), 'S-1-5-18', 1)"),
      "");
  pid = Start();
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return LogContains(u"MetricsPlugin", "is in the spool already, kept once");
  })) << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(SpoolRows(), 1);
  EXPECT_EQ(metrics_test::Sqlite(*win32::ToPosixPath(kCacheFolder) / "intake",
                                 "SELECT count(*) FROM intake"),
            "0");
  EXPECT_EQ(StopStore(pid), 0);
}

// A kill after the spool's commit and before its log was synced leaves the message in the intake
// journal too, and the spool's note that it was spooled: at the start it leaves the journal and
// is not spooled again, while a journal row without a note is handled again.
TEST_F(DulvaneTest, AMessageTheSpoolNotedIsNotSpooledAgainWhenItsJournalRowIsLeft) {
  Prepare(true, true, ClosedServer());
  pid_t pid = Start();
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[\"once\"]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 1; }))
      << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(StopStore(pid), 0);
  const std::filesystem::path intake = *win32::ToPosixPath(kCacheFolder) / "intake";
  auto journal = [&](const std::string& details, int64_t id) {
    std::string body = Telemetry("user-topic", "1", details);
    std::string quoted;
    for (char c : body) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return metrics_test::Sqlite(intake,
                                "INSERT INTO intake(id, type, body, sid, privileged) "
                                "VALUES(" +
                                    std::to_string(id) + ", 1, CAST('" + quoted +
                                    "' AS BLOB), 'S-1-5-18', 1)");
  };
  ASSERT_EQ(journal("[\"once\"]", 1000), "");
  ASSERT_EQ(metrics_test::Sqlite(SpoolFile(), "INSERT INTO intake_done(id) VALUES(1000)"), "");
  ASSERT_EQ(journal("[\"again\"]", 1001), "");
  pid = Start();
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return metrics_test::Sqlite(intake, "SELECT count(*) FROM intake") == "0" && SpoolRows() == 2;
  })) << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(
      metrics_test::Sqlite(SpoolFile(), "SELECT CAST(data AS TEXT) FROM pelmo_event ORDER BY id"),
      "[\"once\"]\n[\"again\"]");
  EXPECT_EQ(StopStore(pid), 0);
  EXPECT_EQ(metrics_test::Sqlite(SpoolFile(), "SELECT count(*) FROM intake_done"), "0");
}

// While the back end is backed off, the channel's threads write telemetry into the spool
// themselves, without an intake row: what was answered as taken is there after a kill of the
// host, and goes out once, in the order it was taken, when the back end is back.
TEST_F(DulvaneTest, AMessageSpooledWithoutAJournalRowOutlastsAKillAndGoesOutOnceInOrder) {
  Prepare(true, true, ClosedServer());
  pid_t pid = Start();
  const std::filesystem::path intake = *win32::ToPosixPath(kCacheFolder) / "intake";
  auto journalled = [&] {
    return metrics_test::Sqlite(intake, "SELECT seq FROM sqlite_sequence WHERE name='intake'");
  };
  // The first one meets the closed server and starts the back-off.
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[0]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 1; }))
      << ReadLog(u"MetricsPlugin");
  // Each sent once the one before was answered; a few after the first that left no journal row.
  int sent = 0;
  int straight = 0;
  while (sent < 200 && (straight == 0 || sent < 20)) {
    std::string before = journalled();
    ++sent;
    ASSERT_EQ(SendInOrder(1, Telemetry("user-topic", "1", "[" + std::to_string(sent) + "]")), 0);
    if (journalled() == before) ++straight;
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitGarrow(pid), 128 + SIGKILL);
  ASSERT_GT(straight, 0) << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(Posts().empty());

  pid = Start();
  SetString(u"windows.pelmo.server", Server());
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return Posts().size() >= static_cast<size_t>(sent + 1) && SpoolRows() == 0; }, 60000))
      << Posts().size() << " of " << sent + 1 << "\n"
      << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(StopStore(pid), 0);
  std::vector<std::string> expected;
  for (int i = 0; i <= sent; ++i) expected.push_back("[" + std::to_string(i) + "]");
  EXPECT_EQ(PostedBodies(), expected);
}

TEST_F(DulvaneTest, AServerChangedWhileRunningIsFollowedWithoutAReadPerPayload) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[first]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 1; }))
      << ReadLog(u"MetricsPlugin");
  // The plug-in reads the server again once the store has told it of the change: until then a
  // payload may still go to the old one. Each payload is either posted or spooled; one of them
  // must reach the spool.
  SetString(u"windows.pelmo.server", ClosedServer());
  bool spooled = false;
  for (int i = 0; i < 100 && !spooled; ++i) {
    size_t before = Posts().size() + static_cast<size_t>(SpoolRows());
    ASSERT_EQ(SendRaw(1, Telemetry("user-topic", "1", "[" + std::to_string(i) + "]")), 0);
    ASSERT_TRUE(win32::testing::WaitFor([&] {
      return Posts().size() + static_cast<size_t>(SpoolRows()) == before + 1;
    })) << ReadLog(u"MetricsPlugin");
    spooled = SpoolRows() > 0;
  }
  EXPECT_TRUE(spooled) << ReadLog(u"MetricsPlugin");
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

TEST_F(DulvaneTest, EnvelopesReachTheServiceByTheConsentRules) {
  SeedProduct();
  Prepare(true, true, Server(), [] {
    SetBool(u"windows.datapipeline.consent.product_improvement", false);
    SetString(u"windows.datapipeline.events.source", u"vessa-test");
  });
  pid_t pid = Start();
  // The launch, at once and whatever the consent.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return EnvelopesOf("launch").size() == 1; }))
      << ReadLog(u"MetricsPlugin");
  json launch = EnvelopesOf("launch")[0];
  EXPECT_EQ(launch["source"], "vessa-test");
  EXPECT_EQ(launch["tenant_id"], "0");
  EXPECT_EQ(launch["application"]["version"], "4.7.102");
  EXPECT_EQ(launch["application"]["package_name"], "com.nor-vane.Halvrin");
  EXPECT_EQ(launch["consent"]["product_improvement"], false);
  const std::u16string& salt = dulvane::DeviceIdSalt();
  EXPECT_EQ(launch["device"]["device_id"], Sha1HexDigest(u"dev-1inst-1" + salt));
  EXPECT_EQ(launch["device"]["info"]["legacy_device_id"], Sha1HexDigest(u"dev-1" + salt));
  EXPECT_EQ(launch["device"]["language"], "fr-CA");
  EXPECT_EQ(launch["device"]["architecture"], "amd64");
  EXPECT_EQ(launch["device"]["operating_system"]["name"], "Test Linux 1");
  EXPECT_FALSE(launch["device"].contains("display_resolution"));

  // Without consent: only what carries an error or ignores consent, and the uninstall.
  ASSERT_EQ(SendInOrder(2, R"({"action_id":"quiet"})"), 0);
  ASSERT_EQ(SendInOrder(3, R"({"view_id":"quiet-view"})"), 0);
  ASSERT_EQ(SendInOrder(2, R"({"action_id":"failing","error":{"reason":"r","category":0}})"), 0);
  ASSERT_EQ(SendInOrder(2, R"({"action_id":"forced","flags":{"ignore_consent":true}})"), 0);
  ASSERT_EQ(SendInOrder(3, R"({"view_id":"main","interaction_type":1,"element_id":"ok",)"
                           R"("flags":{"ignore_consent":true}})"),
            0);
  ASSERT_EQ(SendInOrder(4, "null"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return EnvelopesOf("uninstall").size() == 1; }))
      << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(EnvelopesOf("application_action", "quiet").empty());
  EXPECT_TRUE(EnvelopesOf("user_interaction", "quiet-view").empty());
  ASSERT_EQ(EnvelopesOf("application_action", "failing").size(), 1u);
  EXPECT_EQ(EnvelopesOf("application_action", "failing")[0]["error"], (json{{"reason", "r"}}));
  ASSERT_EQ(EnvelopesOf("application_action", "forced").size(), 1u);
  ASSERT_EQ(EnvelopesOf("user_interaction", "main").size(), 1u);
  EXPECT_EQ(EnvelopesOf("user_interaction", "main")[0]["user_interaction"],
            (json{{"type", "click"}, {"view_id", "main"}, {"element_id", "ok"}}));

  // With consent (read for every event): everything, with the device in detail.
  SetBool(u"windows.datapipeline.consent.product_improvement", true);
  ASSERT_EQ(SendInOrder(3, R"({"view_id":"suppressed","data":"[]"})"), 0);
  ASSERT_EQ(SendInOrder(2, R"({"action_id":"quiet","data":"{}"})"), 0);
  ASSERT_EQ(SendInOrder(3, R"({"view_id":"settings","interaction_type":0})"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return !EnvelopesOf("user_interaction", "settings").empty();
  })) << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(EnvelopesOf("user_interaction", "suppressed").empty());
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "User data is not object as it should be"));
  ASSERT_EQ(EnvelopesOf("application_action", "quiet").size(), 1u);
  json detailed = EnvelopesOf("application_action", "quiet")[0];
  EXPECT_EQ(detailed["application_action"]["context"], json::object());
  EXPECT_EQ(detailed["consent"]["product_improvement"], true);
  EXPECT_EQ(detailed["device"]["display_resolution"], (json{{"width", 1280}, {"height", 1024}}));
  EXPECT_EQ(detailed["device"]["manufacturer"], "Maker");
  EXPECT_EQ(detailed["device"]["model"], "Box 3");
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  EXPECT_EQ(detailed["device"]["info"]["core_count"], system.dwNumberOfProcessors);
  EXPECT_EQ(EnvelopesOf("user_interaction", "settings")[0]["user_interaction"]["type"], "view");

  // The heartbeat comes 30 s after the start, without consent asked and without context.
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] { return !EnvelopesOf("application_action", "alive").empty(); }, 90000))
      << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(EnvelopesOf("application_action", "alive")[0]["application_action"],
            (json{{"action_id", "alive"}}));
  EXPECT_EQ(StopStore(pid), 0);
  // Each envelope its own id.
  std::set<std::string> ids;
  for (const json& envelope : Envelopes()) ids.insert(envelope["event_id"].get<std::string>());
  EXPECT_EQ(ids.size(), Envelopes().size());
}

// The simulator's own document, as the run command installs it, is all the counters need: the
// first period ends a few minutes after the start, as the plug-in's schedule has it.
TEST_F(DulvaneTest, UnderTheSimulatorsDocumentTheFirstPeriodsCountersReachTheService) {
  SeedProduct();
  Prepare(true, true, Server());
  pid_t pid = Start();
  ASSERT_EQ(SendRaw(0, R"({"familyId":600,"name":"shown"})"), 0);
  ASSERT_EQ(SendRaw(0, R"({"familyId":600,"name":"shown"})"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return !EnvelopesOf("metric").empty(); }, 300000))
      << ReadLog(u"MetricsPlugin");
  json metric = EnvelopesOf("metric")[0];
  EXPECT_EQ(metric["consent"]["product_improvement"], true);
  ASSERT_EQ(metric["metric"]["counter"].size(), 1u) << metric.dump();
  EXPECT_EQ(metric["metric"]["counter"][0]["name"], "ostmere_area");
  EXPECT_EQ(metric["metric"]["counter"][0]["value"], (json{{"shown", 2}}));
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, WithoutTheProductVersionNoEnvelopeIsSent) {
  SeedProduct();
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry registry;
    registry.SetViewFlags(view);
    registry.DeleteValue(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"), std::u16string(u"Version"));
  }
  Prepare(true, true, Server());
  pid_t pid = Start();
  ASSERT_EQ(SendInOrder(2, R"({"action_id":"a","flags":{"ignore_consent":true}})"), 0);
  ASSERT_EQ(SendInOrder(4, "{}"), 0);
  ASSERT_EQ(SendInOrder(1, Telemetry("user-topic", "1", "[after]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 1; }))
      << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(PostedBodies(), (std::vector<std::string>{"[after]"}));
  EXPECT_TRUE(LogContains(u"MetricsPlugin", "Spooler::GetStringFromRegistry: Failed to read '"));
  EXPECT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 0; })) << SpoolRows();
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, ASpooledEnvelopeIsSentAgainWithANewSendTime) {
  SeedProduct();
  Prepare(true, true, ClosedServer());
  pid_t pid = Start();
  // The launch goes to the spool while the service cannot be reached.
  ASSERT_TRUE(win32::testing::WaitFor([&] { return SpoolRows() == 1; }))
      << ReadLog(u"MetricsPlugin");
  // The sqlite3 program may find the spool busy for a moment.
  json spooled;
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    spooled =
        json::parse(metrics_test::Sqlite(SpoolFile(), "SELECT CAST(data AS TEXT) FROM pelmo_event"),
                    nullptr, false);
    return spooled.is_object();
  }));
  ASSERT_EQ(spooled.value("type", ""), "launch");
  std::string created = spooled["time"]["create_timestamp"];
  ASSERT_TRUE(win32::testing::WaitFor([&] { return dulvane::CurrentUtcTimestamp() > created; }));
  SetString(u"windows.pelmo.server", Server());
  ASSERT_TRUE(win32::testing::WaitFor([&] { return EnvelopesOf("launch").size() == 1; }, 30000))
      << ReadLog(u"MetricsPlugin");
  json sent = EnvelopesOf("launch")[0];
  EXPECT_EQ(sent["event_id"], spooled["event_id"]);
  EXPECT_EQ(sent["time"]["create_timestamp"], created);
  EXPECT_GT(sent["time"]["send_timestamp"].get<std::string>(), created);
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, AHostKilledWhileCountingLeavesACountersFileThatOpens) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  ASSERT_EQ(SendInOrder(0, R"({"familyId":100,"name":"first"})"), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    std::ifstream in(CountersFile());
    json counters = json::parse(in, nullptr, false);
    return !counters.is_discarded() && counters.contains("events");
  }));
  // Counts keep arriving while the host dies.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int i = 0; flooding; ++i)
      SendRaw(0, R"({"familyId":600,"name":"n)" + std::to_string(i % 50) + R"("})");
  });
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    std::ifstream in(CountersFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("\"n49\"") != std::string::npos;
  }));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitGarrow(pid), 128 + SIGKILL);
  flooding = false;
  flood.join();
  std::ifstream in(CountersFile());
  json left = json::parse(in, nullptr, false);
  pid = Start();
  ASSERT_EQ(SendInOrder(0, R"({"familyId":200,"name":"after"})"), 0);
  ASSERT_EQ(SendInOrder(1, Telemetry("user-topic", "1", "[marker]")), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] { return Posts().size() == 1; }))
      << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(StopStore(pid), 0);
  std::ifstream again(CountersFile());
  json counters = json::parse(again, nullptr, false);
  ASSERT_TRUE(counters.is_object());
  EXPECT_EQ(counters["ver"], 4);
  EXPECT_EQ(counters["events"]["varnek"]["after"], 1);
  if (!left.is_discarded() && left.value("ver", 0) == 4) {
    // The file the kill left opened as it was: the counts before the kill are still there.
    EXPECT_EQ(counters["events"]["gallow_mere"]["first"], 1);
  } else {
    EXPECT_TRUE(LogContains(u"MetricsPlugin", "MetricsCache::Open: Failed to parse data") ||
                LogContains(u"MetricsPlugin", "Metrics cache is in wrong format, resetting"));
  }
}

TEST_F(DulvaneTest, OstrelCallsOfBothFlavoursBecomeEnvelopesAndCounts) {
  SeedProduct();
  Prepare(true, true, Server(),
          [] { SetBool(u"windows.datapipeline.consent.product_improvement", false); });
  pid_t pid = Start();
  // Consent is not given: the flag decides.
  EXPECT_EQ(RunOstrel({"32", "action", "refused", "", "0"}, 0), 0);
  EXPECT_EQ(RunOstrel({"32", "action", "from-32", "{\"n\":1}", "1"}, 0), 0);
  EXPECT_EQ(RunOstrel({"64", "click", "main", "apply", "1"}, 0), 0);
  EXPECT_EQ(RunOstrel({"64", "count", "200", "opened"}, kNobodyUid), 0);
  EXPECT_EQ(RunOstrel({"32", "count", "200", "opened"}, 0), 0);
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    return EnvelopesOf("application_action", "from-32").size() == 1 &&
           EnvelopesOf("user_interaction", "main").size() == 1;
  })) << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(EnvelopesOf("application_action", "from-32")[0]["application_action"]["context"],
            (json{{"n", 1}}));
  EXPECT_EQ(EnvelopesOf("user_interaction", "main")[0]["user_interaction"]["element_id"], "apply");
  ASSERT_TRUE(win32::testing::WaitFor([&] {
    std::ifstream in(CountersFile());
    json counters = json::parse(in, nullptr, false);
    return !counters.is_discarded() && counters["events"]["varnek"]["opened"] == 2;
  }));
  EXPECT_EQ(StopStore(pid), 0);
  EXPECT_TRUE(EnvelopesOf("application_action", "refused").empty());
}

TEST_F(DulvaneTest, AnOrdinaryAccountGetsItsShareOfTheQueueAndRootsEventsAllFitBeside) {
  SeedProduct();
  Prepare(true, true, Server());
  pid_t pid = Start();
  ASSERT_TRUE(win32::testing::WaitFor([&] { return EnvelopesOf("launch").size() == 1; }))
      << ReadLog(u"MetricsPlugin");
  HoldWorker();
  // A quarter of the queue for the ordinary account, told 3 for the rest; root's burst after it
  // is taken whole.
  EXPECT_EQ(RunBurst(kNobodyUid, 60, "user"), 25) << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(RunBurst(0, 50, "root"), 50) << ReadLog(u"MetricsPlugin");
  EXPECT_EQ(CountInLog(u"MetricsPlugin", "The queue share of account"), 1u);
  // Killed with all of it waiting: what was answered 0 is in the intake journal and goes out
  // after the restart (the held post once more, as it was never answered).
  ::kill(pid, SIGKILL);
  EXPECT_EQ(WaitGarrow(pid), 128 + SIGKILL);
  backend_->ClearFaults();
  pid = Start();
  std::set<std::string> expected = {"[\"held\"]"};
  for (int i = 0; i < 25; ++i) expected.insert("[\"user-" + std::to_string(i) + "\"]");
  for (int i = 0; i < 50; ++i) expected.insert("[\"root-" + std::to_string(i) + "\"]");
  auto arrived = [&] {
    std::set<std::string> posted = PostedSet();
    for (const std::string& body : expected)
      if (posted.count(body) == 0) return false;
    return true;
  };
  ASSERT_TRUE(win32::testing::WaitFor(arrived, 60000)) << ReadLog(u"MetricsPlugin");
  // Nothing beyond the share was taken.
  for (const std::string& body : PostedSet())
    EXPECT_TRUE(expected.count(body) != 0 || body.find("user-") == std::string::npos) << body;
  EXPECT_EQ(StopStore(pid), 0);
}

// An ordinary account's flood is held to its rate (told 3 for the rest, and logged) while the
// events of root, the account of the alert plug-in and of the other services, all go out.
TEST_F(DulvaneTest, AnOrdinaryAccountsFloodIsHeldToItsRateWhileRootsEventsAllGoOut) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  // Three seconds of sending as fast as the channel answers: without a rate the worker would
  // have handled hundreds of them.
  auto started = std::chrono::steady_clock::now();
  int taken =
      win32::testing::WaitChild(win32::testing::SpawnChild("OstrelFlood", {"flood", "3000"},
                                                           {.uid = kNobodyUid, .gid = kNobodyUid}),
                                120000);
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  ASSERT_LT(taken, 200);
  // The burst at once, then one a second while the flood went on.
  EXPECT_LE(taken, 60 + seconds + 1) << seconds << " s\n" << ReadLog(u"MetricsPlugin");
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "sends events faster than 60 at once and 60 a minute"))
      << ReadLog(u"MetricsPlugin");
  // More than an ordinary account's whole burst, one after the other: each waits for its commit,
  // which a busy disk makes slow.
  EXPECT_EQ(RunBurst(0, 80, "root", 0, 120000), 80) << ReadLog(u"MetricsPlugin");
  auto count = [&](const std::string& tag) {
    size_t n = 0;
    for (const std::string& body : PostedSet()) n += body.rfind("[\"" + tag + "-", 0) == 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(win32::testing::WaitFor([&] { return count("root") == 80; }, 60000))
      << ReadLog(u"MetricsPlugin");
  // What was taken went out, and nothing more.
  EXPECT_EQ(count("flood"), static_cast<size_t>(taken));
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, AnEventBeyondTheLargestIsRefusedWithTheInvalidArgumentsResult) {
  Prepare(true, true, Server());
  pid_t pid = Start();
  struct Case {
    size_t size;
    int taken;
  };
  // The body adds the JSON members around the details; 1 MiB of details is past the bound.
  for (const Case& c :
       {Case{1000, 1}, Case{1000 * 1000, 1}, Case{1024 * 1024, 202}, Case{4 * 1024 * 1024, 202}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(RunBurst(kNobodyUid, 1, "big", c.size), c.taken) << ReadLog(u"MetricsPlugin");
  }
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "bytes refused, more than 1048576"));
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, WithTelemetryOffEachKindOfDroppedEventIsLoggedOnce) {
  Prepare(true, false, Server());
  pid_t pid = Start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SendInOrder(1, Telemetry("alert", "obrik-alert-message-v1", "[1]")), 0);
    ASSERT_EQ(SendInOrder(1, Telemetry("status", "obrik-status-message-v1", "[1]")), 0);
  }
  ASSERT_EQ(SendInOrder(9, "{}"), 0);
  EXPECT_TRUE(WaitForLog(u"MetricsPlugin", "Ignored invalid type 9"));
  EXPECT_EQ(CountInLog(u"MetricsPlugin", "events 'alert' are dropped"), 1u);
  EXPECT_EQ(CountInLog(u"MetricsPlugin", "events 'status' are dropped"), 1u);
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(StopStore(pid), 0);
}

TEST_F(DulvaneTest, ACacheFolderOfAnotherAccountOrWritableByOthersIsMovedAsideAndMadeAnew) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool setAside;
  };
  std::filesystem::path folder = *win32::ToPosixPath(kCacheFolder);
  bool prepared = false;
  for (const Case& c :
       {Case{"another account's", kNobodyUid, 0700, true},
        Case{"writable by others", 0, 0777, true}, Case{"the service's own", 0, 0700, false}}) {
    SCOPED_TRACE(c.name);
    if (!prepared) Prepare(true, true, Server());
    prepared = true;
    std::filesystem::create_directories(folder);
    std::ofstream((folder / "planted").string()) << c.name;
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    size_t setAside = CountInLog(u"MetricsPlugin", "is not a folder of the service");
    pid_t pid = StartStore();
    EXPECT_TRUE(WaitForChannel(kChannel)) << ReadLog(u"MetricsPlugin");
    EXPECT_TRUE(std::filesystem::exists(folder / "intake"));
    EXPECT_EQ(std::filesystem::exists(folder / "planted"), !c.setAside);
    EXPECT_EQ(CountInLog(u"MetricsPlugin", "is not a folder of the service"),
              setAside + (c.setAside ? 1 : 0))
        << ReadLog(u"MetricsPlugin");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(StopStore(pid), 0);
  }
}
