// Network isolation over a test network of the test's own (root only): the firewall service runs
// in namespace A and filters its packets, a listener in B serves two ports, and the applier in
// the test process, started with the provider over the real store, turns an isolation request
// imported with the settings tool into a policy under which A reaches only the port that the
// isolation record allows; leaving isolation gives both connections back. An isolated machine
// stays isolated, with the same rules, through a store outage in which passes are asked for, and
// follows the store again once it answers. Skipped where no test network can be made or the
// firewall service filters no packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "brastow_fixture.h"
#include "fw_settings.h"
#include "keltra/zendra_api.h"
#include "norv/logging/log.h"
#include "test_network.h"
#include "win32/com.h"
#include "win32/machine.h"
#include "win32/service.h"
#include "win_fw.h"
#include "winfw_fixture.h"

namespace isolation_network_test {
namespace {

using brastow_test::FirewallTest;
using win32::testing::TestNetwork;
using win32::testing::WaitFor;

constexpr int kAllowedPort = 7;
constexpr int kOtherPort = 9;
constexpr int kWaitMs = 60000;
constexpr char16_t kOutageLog[] = u"OutageApplier";

// The applier, counting the passes it has ended.
class PassCountingWinFW : public WinFW {
 public:
  void onFWSettingChangedImpl() override {
    WinFW::onFWSettingChangedImpl();
    std::lock_guard<std::mutex> guard(lock_);
    ++passes_;
    ended_.notify_all();
  }
  int passes() {
    std::lock_guard<std::mutex> guard(lock_);
    return passes_;
  }
  bool WaitForPasses(int count) {
    std::unique_lock<std::mutex> lock(lock_);
    return ended_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                           [&] { return passes_ >= count; });
  }

 private:
  std::mutex lock_;  // guards passes_
  std::condition_variable ended_;
  int passes_ = 0;
};

// The applier with its provider over the store, run in namespace A. args: the folder of the
// control files. It makes "ready" once started; for each "notify" it passes a settings
// notification to its delegates, waits for a pass and makes "notified"; "stop" ends it.
TOLM_TEST_CHILD(OutageApplier) {
  if (args.size() != 1) return 2;
  const std::filesystem::path folder = args[0];
  NorvTolmLog_OpenW(u"Firewall", kOutageLog, NORV_TOLM_LOG_DEBUG, 0);
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 3;
  int result = 0;
  {
    auto settings = std::make_shared<FWSettings>();
    auto applier = std::make_shared<PassCountingWinFW>();
    if (!settings->start({applier}) || !applier->start(settings)) {
      result = 4;
    } else {
      std::ofstream(folder / "ready") << "ready";
      while (!std::filesystem::exists(folder / "stop")) {
        if (std::filesystem::exists(folder / "notify")) {
          std::filesystem::remove(folder / "notify");
          const int passes = applier->passes();
          settings->onSettingChanged(u"windows.firewall.network_isolation", TolmZendraType_Object,
                                     nullptr);
          if (applier->WaitForPasses(passes + 1)) std::ofstream(folder / "notified") << "notified";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    applier->stop();
    settings->stop();
  }
  CoUninitialize();
  NorvTolmLog_Close();
  return result;
}

}  // namespace

// Listens on the ports of its arguments (after the ready file's path) on every address of its
// namespace, makes the ready file and waits to be killed; the kernel completes the handshakes.
TOLM_TEST_CHILD(IsolationListener) {
  if (args.size() < 2) return 2;
  std::vector<int> sockets;
  for (size_t i = 1; i < args.size(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(args[i])));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0)
      return 3;
    sockets.push_back(fd);
  }
  std::ofstream(args[0]) << "ready";
  for (;;) ::pause();
}

namespace {

class IsolationNetworkTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    std::string unavailable = TestNetwork::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    network_ = std::make_unique<TestNetwork>(win32::machine::Root() / "netfiles");
    ASSERT_TRUE(network_->ready()) << network_->error();
    store_ = StartStore();
    win32::testing::ProgramRun install = Winfw({"install", "--namespace", network_->namespaceA()});
    // A firewall service that filters no packets knows no namespace to filter in.
    if (install.exitCode == 2) GTEST_SKIP() << "the firewall service filters no packets here";
    ASSERT_EQ(install.exitCode, 0) << install.err;
    manager_ = win32::testing::SpawnChild("WinfwServiceManager", {}, network_->InNamespace());
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
    ASSERT_TRUE(winfw_test::WinfwTest::WaitForServiceState(SERVICE_RUNNING));
    ASSERT_TRUE(winfw_test::WinfwTest::WaitUntilAnswering());

    const std::filesystem::path ready = win32::machine::Root() / "listener.ready";
    listener_ = win32::testing::SpawnChild(
        "IsolationListener",
        {ready.string(), std::to_string(kAllowedPort), std::to_string(kOtherPort)},
        network_->InNamespace(network_->namespaceB()));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, kWaitMs));

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    comInitialized_ = true;
    NorvTolmLog_OpenW(u"Firewall", u"IsolationNetworkTest", NORV_TOLM_LOG_DEBUG, 0);
  }
  void TearDown() override {
    if (applier_) applier_->stop();
    if (settings_) settings_->stop();
    applier_.reset();
    settings_.reset();
    if (comInitialized_) {
      NorvTolmLog_Close();
      CoUninitialize();
    }
    if (applierChild_ > 0) {
      ::kill(applierChild_, SIGKILL);
      win32::testing::WaitChild(applierChild_, 30000);
    }
    if (listener_ > 0) {
      ::kill(listener_, SIGKILL);
      win32::testing::WaitChild(listener_, 30000);
    }
    if (manager_ > 0) {
      win32::scm::ShutdownManager();
      EXPECT_EQ(win32::testing::WaitChild(manager_, 30000), 0);
    }
    network_.reset();
    FirewallTest::TearDown();
  }

  static win32::testing::ProgramRun Winfw(const std::vector<std::string>& args) {
    return win32::testing::RunProgram(winfw_test::ProgramFolder() + "/winfw", args);
  }

  // A TCP connection from A to B's address: true when it is answered within the time. A program
  // of its own makes it, not this test's program, which a built-in rule lets out.
  bool Connects(int port, int withinSeconds) {
    win32::testing::ProgramRun run = win32::testing::RunProgram(
        "/usr/bin/timeout",
        {std::to_string(withinSeconds), "/bin/bash", "-c",
         "exec 3<>/dev/tcp/" + std::string(TestNetwork::kAddressB) + "/" + std::to_string(port)},
        network_->InNamespace());
    return run.exitCode == 0;
  }
  // Passing connections are answered within microseconds on these links; one unanswered for two
  // seconds was dropped.
  bool Dropped(int port) { return !Connects(port, 2); }
  bool Passes(int port) { return Connects(port, 20); }

  void Import(bool isolated) {
    const std::filesystem::path file = win32::machine::Root() / "isolation.json";
    std::ofstream(file) << R"({"product":"vessa","hive":"S-1-5-18","settings":)"
                        << R"({"windows.firewall.network_isolation.local.enabled":)"
                        << (isolated ? "true" : "false") << "}}";
    win32::testing::ProgramRun run =
        win32::testing::RunProgram(TINDLE_PATH, {"--import", file.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  bool StatusIsolated() {
    return TolmZendra_GetBool(Handle(), u"status.windows.firewall.network_isolation.enabled", false,
                              nullptr);
  }
  // The policy the firewall service holds: the defaults of the three profile types and the rules.
  static nlohmann::json Policy() {
    win32::testing::ProgramRun run = Winfw({"show", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    nlohmann::json shown = nlohmann::json::parse(run.out, nullptr, false);
    if (!shown.is_object()) return nlohmann::json();
    return nlohmann::json({{"profiles", shown["profiles"]}, {"rules", shown["rules"]}});
  }
  // The remote addresses of the policy's rule of that name; empty when there is none.
  static std::string RemoteAddressesOf(const nlohmann::json& policy, const std::string& name) {
    if (policy.is_object() && policy["rules"].is_array())
      for (const nlohmann::json& rule : policy["rules"])
        if (rule.value("Name", std::string()) == name)
          return rule.value("RemoteAddresses", std::string());
    return {};
  }
  // Asks the applier child for a settings notification; true once its pass has ended.
  bool Notify() {
    std::filesystem::remove(control_ / "notified");
    std::ofstream(control_ / "notify") << "notify";
    return WaitFor([&] { return std::filesystem::exists(control_ / "notified"); }, kWaitMs);
  }
  bool ProfileIsolated() {
    return TolmZendra_GetBool(
        Handle(), u"status.windows.firewall.network_isolation.profile_isolation", false, nullptr);
  }

  std::unique_ptr<TestNetwork> network_;
  pid_t store_ = -1;
  pid_t applierChild_ = -1;
  std::filesystem::path control_;
  pid_t manager_ = -1;
  pid_t listener_ = -1;
  bool comInitialized_ = false;
  std::shared_ptr<FWSettings> settings_;
  std::shared_ptr<WinFW> applier_;
};

TEST_F(IsolationNetworkTest, IsolationCutsAllButTheAllowedPortAndLeavingItGivesBothBack) {
  SetJson(u"windows.firewall.profiles",
          R"([{"profile_name":"standard","allow_other_rules":true,"rules":[]}])");
  ASSERT_EQ(TolmZendra_SetString(Handle(), u"windows.firewall.current_profile_name", u"standard"),
            0);
  SetJson(u"windows.firewall.network_isolation",
          R"({"enabled":false,"local":{"enabled":false},"allow_other_rules":true,)"
          R"("profile_name":"isolation","rules":[{"name":"Isolation: the peer's echo port",)"
          R"("direction":"out","action":"allow","protocol":"6","remote_addresses":"198.18.0.1",)"
          R"("remote_ports":"7"}]})");
  settings_ = std::make_shared<FWSettings>();
  applier_ = std::make_shared<WinFW>();
  ASSERT_TRUE(settings_->start({applier_}));
  ASSERT_TRUE(applier_->start(settings_));
  ASSERT_TRUE(WaitFor(
      [&] {
        return TolmZendra_GetBool(Handle(), u"status.windows.firewall.combined.enabled", false,
                                  nullptr);
      },
      kWaitMs));
  ASSERT_TRUE(Passes(kAllowedPort));
  ASSERT_TRUE(Passes(kOtherPort));

  Import(true);
  ASSERT_TRUE(WaitFor([&] { return ProfileIsolated(); }, kWaitMs))
      << FirewallLog(u"IsolationNetworkTest");
  EXPECT_TRUE(StatusIsolated());
  EXPECT_TRUE(WaitFor([&] { return Dropped(kOtherPort); }, kWaitMs)) << Winfw({"show"}).out;
  EXPECT_TRUE(Passes(kAllowedPort)) << Winfw({"show"}).out;

  Import(false);
  ASSERT_TRUE(WaitFor([&] { return !ProfileIsolated(); }, kWaitMs));
  EXPECT_FALSE(StatusIsolated());
  EXPECT_TRUE(WaitFor([&] { return Passes(kOtherPort); }, kWaitMs)) << Winfw({"show"}).out;
  EXPECT_TRUE(Passes(kAllowedPort));
}

// A block rule of the current profile, written by the rule writer into the firewall, stops a TCP
// connection from A to B; once another profile is chosen the rule is gone and it passes again.
TEST_F(IsolationNetworkTest, AProfilesBlockRuleStopsAConnectionUntilAnotherProfileIsChosen) {
  SetJson(u"windows.firewall.profiles",
          R"([{"profile_name":"blocking","allow_other_rules":true,"rules":[)"
          R"({"name":"Block the peer's discard port","direction":"out","action":"block",)"
          R"("protocol":"6","remote_addresses":"198.18.0.1","remote_ports":"9"}]},)"
          R"({"profile_name":"open","allow_other_rules":true,"rules":[]}])");
  ASSERT_EQ(TolmZendra_SetString(Handle(), u"windows.firewall.current_profile_name", u"blocking"),
            0);
  settings_ = std::make_shared<FWSettings>();
  applier_ = std::make_shared<WinFW>();
  ASSERT_TRUE(settings_->start({applier_}));
  ASSERT_TRUE(applier_->start(settings_));
  EXPECT_TRUE(WaitFor([&] { return Dropped(kOtherPort); }, kWaitMs))
      << Winfw({"show"}).out << FirewallLog(u"IsolationNetworkTest");
  EXPECT_TRUE(Passes(kAllowedPort)) << Winfw({"show"}).out;
  // The dropped connection is a line of the event monitor's Blocks.log (one per packet: a
  // connection that is not answered sends its first packet again).
  const std::string drop =
      "Type: FWPM_NET_EVENT_TYPE_CLASSIFY_DROP. Dropped by filter: Block the peer's discard port, ";
  const std::string rest =
      "Dropped by layer: ALE Connect v4 Layer. Direction: outbound. Local port: ";
  const std::string tail =
      ". Remote port: 9. IPv4 local address: 198.18.0.2. IPv4 remote address: 198.18.0.1. "
      "User SID: S-1-5-18. Protocol: TCP. ";
  EXPECT_TRUE(WaitForFirewallLog(drop, 1, u"Blocks")) << FirewallLog(u"Blocks");
  {
    const std::string blocks = FirewallLog(u"Blocks");
    const size_t at = blocks.find(drop);
    ASSERT_NE(at, std::string::npos);
    const std::string line = blocks.substr(at, blocks.find('\n', at) - at);
    EXPECT_NE(line.find(rest), std::string::npos) << line;
    EXPECT_NE(line.find(tail), std::string::npos) << line;
    EXPECT_EQ(CountInFirewallLog("Remote port: 7. ", u"Blocks"), 0u);
  }

  ASSERT_EQ(TolmZendra_SetString(Handle(), u"windows.firewall.current_profile_name", u"open"), 0);
  EXPECT_TRUE(WaitFor([&] { return Passes(kOtherPort); }, kWaitMs)) << Winfw({"show"}).out;
  EXPECT_TRUE(Passes(kAllowedPort));
}

// A minute without the store, with the applier in namespace A (its provider's DNS cache reads
// A's hosts file, which the test rewrites meanwhile): the DNS cache's change and settings
// notifications ask for passes, and every pass applies nothing, so isolation and its rules stay
// as they were. Once the store answers again the postponed pass is made with the host's new
// address, and the machine follows the store: leaving isolation gives the port back.
TEST_F(IsolationNetworkTest, IsolationAndItsRulesOutlastAStoreOutageAndItsPasses) {
  ASSERT_TRUE(network_->StartNameServer());
  ASSERT_TRUE(TestNetwork::Rewrite(network_->hostsFile(),
                                   "127.0.0.1 localhost\n198.18.0.1 peer.example\n"));
  SetJson(u"windows.firewall.profiles",
          R"([{"profile_name":"standard","allow_other_rules":true,"rules":[]}])");
  ASSERT_EQ(TolmZendra_SetString(Handle(), u"windows.firewall.current_profile_name", u"standard"),
            0);
  SetJson(u"windows.firewall.network_isolation",
          R"({"enabled":false,"local":{"enabled":true},"allow_other_rules":true,)"
          R"("profile_name":"isolation","rules":[{"name":"Isolation: the peer's echo port",)"
          R"("direction":"out","action":"allow","protocol":"6",)"
          R"("remote_addresses":"peer.example","remote_ports":"7"}]})");
  control_ = win32::machine::Root() / "outage";
  std::filesystem::create_directories(control_);
  applierChild_ =
      win32::testing::SpawnChild("OutageApplier", {control_.string()}, network_->InNamespace());
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(control_ / "ready"); }, kWaitMs))
      << FirewallLog(kOutageLog);
  ASSERT_TRUE(WaitFor([&] { return ProfileIsolated() && StatusIsolated(); }, kWaitMs))
      << FirewallLog(kOutageLog);
  ASSERT_TRUE(WaitFor([&] { return Dropped(kOtherPort); }, kWaitMs)) << Winfw({"show"}).out;
  ASSERT_TRUE(Passes(kAllowedPort)) << Winfw({"show"}).out;
  const nlohmann::json isolated = Policy();
  ASSERT_EQ(RemoteAddressesOf(isolated, "Isolation: the peer's echo port"), "198.18.0.1")
      << isolated.dump();

  ASSERT_EQ(StopStore(store_), 0);
  store_ = -1;
  ASSERT_TRUE(TestNetwork::Rewrite(network_->hostsFile(),
                                   "127.0.0.1 localhost\n198.18.0.1 peer.example\n"
                                   "198.18.0.9 peer.example\n"));
  // The cache looks again at most 60 s after its last look.
  const auto start = std::chrono::steady_clock::now();
  bool cacheChanged = false;
  while (!cacheChanged || std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(180))
        << FirewallLog(kOutageLog);
    cacheChanged = CountInFirewallLog("Dns cache changed", kOutageLog) > 0;
    ASSERT_TRUE(Notify()) << FirewallLog(kOutageLog);
    ASSERT_TRUE(Dropped(kOtherPort)) << Winfw({"show"}).out << FirewallLog(kOutageLog);
    ASSERT_TRUE(Passes(kAllowedPort)) << Winfw({"show"}).out;
    ASSERT_EQ(Policy(), isolated);
  }
  EXPECT_GE(CountInFirewallLog("The settings store did not answer; nothing applied", kOutageLog),
            1u);

  store_ = StartStore();
  ASSERT_GT(store_, 0);
  EXPECT_TRUE(WaitForFirewallLog("The settings store answers again; postponed changes applied", 1,
                                 kOutageLog, kWaitMs))
      << FirewallLog(kOutageLog);
  EXPECT_EQ(RemoteAddressesOf(Policy(), "Isolation: the peer's echo port"), "198.18.0.1,198.18.0.9")
      << Policy().dump();
  EXPECT_TRUE(StatusIsolated());
  EXPECT_TRUE(Dropped(kOtherPort)) << Winfw({"show"}).out;
  EXPECT_TRUE(Passes(kAllowedPort)) << Winfw({"show"}).out;

  Import(false);
  ASSERT_TRUE(WaitFor([&] { return !ProfileIsolated(); }, kWaitMs)) << FirewallLog(kOutageLog);
  EXPECT_FALSE(StatusIsolated());
  EXPECT_TRUE(WaitFor([&] { return Passes(kOtherPort); }, kWaitMs)) << Winfw({"show"}).out;
  std::ofstream(control_ / "stop") << "stop";
  EXPECT_EQ(win32::testing::WaitChild(applierChild_, kWaitMs), 0);
  applierChild_ = -1;
}

}  // namespace
}  // namespace isolation_network_test
