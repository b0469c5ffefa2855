// The plug-in in a real host beside the store, Quessa and the metrics plug-in, with the back-end
// simulator's ingestion service: with consent, one crawl (its first delay shortened) reaches the
// simulator as "analytics" records of both action ids whose data are the store's values; without
// consent nothing of it arrives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "imports.h"
#include "norv/win32_registry.h"
#include "quessa_fixture.h"
#include "win32_testing.h"
#include "zendra/ipc_message.h"

namespace camberl_host_test {
namespace {

using nlohmann::json;

constexpr char kMachineUuid[] = "camberl-machine";
constexpr char kMachinePassword[] = "camberl-password";
constexpr char16_t kUserA[] = u"S-1-5-21-1111111111-2222222222-3333333333-1001";
constexpr char16_t kUserB[] = u"S-1-5-21-1111111111-2222222222-3333333333-1002";
constexpr char kAnalytics[] = "/pelmo/v1/tenant/0/topic/analytics/contentformat/base-v2-client";

class CamberlHostTest : public quessa_test::QuessaTest {
 protected:
  void SetUp() override {
    QuessaTest::SetUp();
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    RegisterStore();
    AddAccount(kMachineUuid, kMachinePassword);
    // What every envelope of the metrics plug-in names of the product, in both views.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      Win32Registry registry;
      registry.SetViewFlags(view);
      const std::u16string key = u"SOFTWARE\\Norvane\\Halvrin";
      ASSERT_TRUE(registry.CreateKey(key));
      ASSERT_TRUE(registry.WriteString(key, u"Version", u"4.7.102"));
      ASSERT_TRUE(registry.WriteString(key, u"Language", u"en-US"));
    }
  }

  // A value of a hive, written with a raw record.
  static void SetValue(const std::u16string& hive, const std::string& path, const json& value) {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(zendra::EncodeValuePayload(value, type, payload)) << path;
    zendra::IpcMessage request =
        store_test::MakeRequest(zendra::IpcMessageType::SetValue, u"vessa", hive, path,
                                static_cast<zendra::IpcValueType>(type), std::move(payload));
    request.client = u"test";
    ASSERT_EQ(store_test::Request(request).result(), 0) << path;
  }

  // The machine's and two users' listed settings, the data pipeline pointed at the simulator with
  // the consent given or not; then the services and the plug-in, its first crawl at once.
  pid_t Start(bool consent) {
    pid_t store = StartStore();
    PointDataPipelineAtBackend();
    SetValue(u"S-1-5-18", "windows.datapipeline.consent.product_improvement", consent);
    SetValue(u"S-1-5-18", "windows.datapipeline.events.settings_to_upstream",
             json::array({"windows.firewall.enabled", "windows.zendra.poll_interval",
                          "windows.test.name", "windows.test.list", "windows.test.missing"}));
    SetValue(u"S-1-5-18", "windows.datapipeline.events.user_settings_to_upstream",
             json::array({"windows.test.user_name", "windows.test.user_map"}));
    SetValue(u"S-1-5-18", "windows.firewall.enabled", true);
    SetValue(u"S-1-5-18", "windows.test.name", "the machine");
    SetValue(u"S-1-5-18", "windows.test.list", json::array({1, 2, 3}));
    SetValue(kUserA, "windows.test.user_name", "alice");
    SetValue(kUserA, "windows.test.user_map", {{"a", 1}, {"b", 2}});
    SetValue(kUserB, "windows.test.user_name", "bob");
    SetValue(u"S-1-5-19", "windows.test.user_name", "local service");
    EXPECT_EQ(StopStore(store), 0);
    RegisterQuessa();
    RegisterDulvane(DULVANE_PATH);
    host_test::Registration camberl;
    camberl.key = u"Camberl";
    camberl.name = u"Camberl";
    camberl.dllName = WindowsPath(CAMBERL_PATH);
    camberl.hosterId = 1;
    camberl.dwords = {{u"FirstCrawlDelayMsForTesting", 100}};
    Register(100, camberl);
    pid_t services = StartServices();
    EXPECT_TRUE(WaitForChannel("NORV_GALW_METRICS_PLUGIN_SERVER")) << ReadLog(u"MetricsPlugin");
    // Logged in first, so that the metrics plug-in posts the events as they come instead of
    // keeping them for its next periodic send.
    EXPECT_EQ(Login("S-1-5-18", kMachineUuid, kMachinePassword), 0) << QuessaLog();
    plugins_ = StartGarrow({"-app", "-hosterid:1"});
    return services;
  }
  void Stop(pid_t services) {
    EXPECT_EQ(Send("TOLMHoster_100_1_0", 5, {}), 0);
    EXPECT_EQ(WaitGarrow(plugins_, 30000), 0);
    EXPECT_EQ(StopServices(services), 0);
  }
  pid_t plugins_ = -1;

  // The application actions the simulator took in as analytics records: action id and data.
  std::vector<std::pair<std::string, json>> Actions() {
    std::vector<std::pair<std::string, json>> actions;
    for (const json& entry : Backend().Requests()) {
      if (entry.value("endpoint", "") != "pelmo.ingest" || entry.value("status", 0) != 200 ||
          entry.value("path", "") != kAnalytics)
        continue;
      json body = json::parse(entry.value("body", ""), nullptr, false);
      std::vector<json> envelopes =
          body.is_array() ? body.get<std::vector<json>>() : std::vector<json>{body};
      for (const json& envelope : envelopes) {
        if (!envelope.is_object() || !envelope.contains("application_action")) continue;
        const json& action = envelope["application_action"];
        actions.emplace_back(action.value("action_id", ""), action.value("context", json()));
      }
    }
    return actions;
  }
  std::vector<json> ActionsOf(const std::string& id) {
    std::vector<json> out;
    for (auto& [action, data] : Actions())
      if (action == id) out.push_back(data);
    return out;
  }
  // The logs and what the simulator answered, for a failure's text.
  std::string Logs() {
    std::string requests;
    for (const json& entry : Backend().Requests())
      requests += entry.value("endpoint", "") + " " + entry.value("path", "") + " " +
                  std::to_string(entry.value("status", 0)) + " " +
                  entry.value("body", "").substr(0, 400) + "\n";
    return ReadLog(u"Camberl") + ReadLog(u"MetricsPlugin") + requests;
  }
};

// The delay that the tests shorten is the tests' plug-in's alone: the product's plug-in has no
// value of that name to read, whatever its registry configuration holds.
TEST(CamberlBuild, TheProductsPlugInReadsNoTestsDelay) {
  std::ifstream in(CAMBERL_PRODUCT_PATH, std::ios::binary);
  ASSERT_TRUE(in) << CAMBERL_PRODUCT_PATH;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::u16string name = u"FirstCrawlDelayMsForTesting";
  const std::string wide(reinterpret_cast<const char*>(name.data()), name.size() * 2);
  // The registry value's name, as the reader would hold it.
  EXPECT_EQ(bytes.find(wide), std::string::npos);
}

TEST_F(CamberlHostTest, WithConsentTheSimulatorReceivesTheMachinesAndEachUsersSettings) {
  pid_t services = Start(true);
  ASSERT_TRUE(win32::testing::WaitFor(
      [&] {
        return ActionsOf("settings.zendra.system").size() >= 1 &&
               ActionsOf("settings.zendra.user").size() >= 2;
      },
      90000))
      << Logs();
  std::vector<json> system = ActionsOf("settings.zendra.system");
  ASSERT_EQ(system.size(), 1u);
  // The store's poll interval comes from the simulator's document.
  EXPECT_EQ(system[0], (json{{"metadata", {{"user_count", 2}}},
                             {"windows.firewall.enabled", true},
                             {"windows.test.list", 3},
                             {"windows.test.name", "the machine"},
                             {"windows.zendra.poll_interval", 3600}}))
      << system[0].dump();
  std::vector<json> users = ActionsOf("settings.zendra.user");
  ASSERT_EQ(users.size(), 2u);
  std::multiset<std::string> names;
  for (const json& user : users) names.insert(user.dump());
  EXPECT_EQ(names,
            (std::multiset<std::string>{
                json{{"windows.test.user_map", 2}, {"windows.test.user_name", "alice"}}.dump(),
                json{{"windows.test.user_name", "bob"}}.dump()}));
  Stop(services);
}

TEST_F(CamberlHostTest, WithoutConsentNothingOfTheCrawlReachesTheSimulator) {
  pid_t services = Start(false);
  ASSERT_TRUE(WaitForLog(u"Camberl", "SettingsCrawler::Crawl: Stopped.", 90000)) << Logs();
  // An event that goes out whatever the consent, sent after the crawl's: once it has arrived, the
  // crawl's events have passed the metrics plug-in.
  DelayLoadErrorInfo bind{};
  ASSERT_EQ(DelayLoadLibrary(100, camberl::ostrel::TolmDpApi_DelayLoadInitialize, &bind), 0);
  ASSERT_EQ(camberl::ostrel::TolmDpApi_ApplicationAction(u"camberl.test.marker", u"{}", nullptr,
                                                         DP_FLAG_IGNORE_CONSENT),
            0);
  ASSERT_TRUE(
      win32::testing::WaitFor([&] { return !ActionsOf("camberl.test.marker").empty(); }, 90000))
      << Logs();
  EXPECT_TRUE(ActionsOf("settings.zendra.system").empty());
  EXPECT_TRUE(ActionsOf("settings.zendra.user").empty());
  Stop(services);
}

// A host whose folder lacks one client library and whose delay-load map names a file that does
// not exist, so that the plug-in cannot bind it.
class CamberlMissingLibraryTest : public store_test::StoreTest {
 protected:
  void TearDown() override {
    // A host that a failed check left running.
    if (host_ > 0 && ::waitpid(host_, nullptr, WNOHANG) == 0) {
      ::kill(host_, SIGKILL);
      ::waitpid(host_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    StoreTest::TearDown();
  }

  // Garrow copied into a folder of its own beside links to every other file of its build folder
  // but `missing`; the copy's pid, as the service family's host.
  pid_t StartHostWithout(const std::string& missing) {
    namespace fs = std::filesystem;
    const fs::path bin = fs::path(CAMBERL_PATH).parent_path();
    char pattern[] = "/tmp/camberl-host-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return -1;
    folder_ = made;
    for (const fs::directory_entry& entry : fs::directory_iterator(bin)) {
      const std::string name = entry.path().filename().string();
      if (name == missing) continue;
      if (name == "Garrow")
        fs::copy_file(entry.path(), folder_ / name);
      else
        fs::create_symlink(entry.path(), folder_ / name);
    }
    const std::string program = (folder_ / "Garrow").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      char app[] = "-app";
      char* argv[] = {const_cast<char*>(program.c_str()), app, nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
    host_ = pid;
    return pid;
  }

  std::filesystem::path folder_;
  pid_t host_ = -1;
};

TEST_F(CamberlMissingLibraryTest, TheHostCountsThePlugInFailedAndRunsNoCrawl) {
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"Keltra_32.dll", "Keltra_32.so"},
      {u"Ostrel_32.dll", "Ostrel_32.so"},
  };
  RegisterStore();
  host_test::Registration camberl;
  camberl.key = u"Camberl";
  camberl.name = u"Camberl";
  camberl.dllName = WindowsPath(CAMBERL_PATH);
  camberl.dependOnModules = {u"100\\Zendra"};
  Register(100, camberl);
  for (const auto& [library, file] : cases) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Keltra_32.dll", KELTRA_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, u"Ostrel_32.dll", OSTREL_32_PATH));
    ASSERT_TRUE(win32::testing::MapDelayLoadLibrary(100, library, "/nonexistent/missing.so"));
    const size_t failedBefore = CountInLog(u"Hoster", "[100\\Camberl] PluginMain << return failed");
    pid_t host = StartHostWithout(file);
    ASSERT_GT(host, 0);
    const std::string line =
        "Camberl::DelayLoadLibraries: Failed to delay load '" +
        std::string(library, library + std::char_traits<char16_t>::length(library)) + "': 1";
    EXPECT_TRUE(WaitForLog(u"Camberl", line)) << ReadLog(u"Camberl");
    EXPECT_TRUE(win32::testing::WaitFor(
        [&] {
          return CountInLog(u"Hoster", "[100\\Camberl] PluginMain << return failed") > failedBefore;
        },
        30000))
        << ReadLog(u"Hoster");
    EXPECT_EQ(CountInLog(u"Camberl", "Settings crawl interval"), 0u);
    EXPECT_EQ(StopStore(host), 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

}  // namespace
}  // namespace camberl_host_test
