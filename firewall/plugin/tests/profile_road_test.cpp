// The firewall's road over a test network of the test's own (root only), with the real store,
// the back-end simulator and its default document, the plug-in in a Garrow started in the
// network's namespace, and the firewall service filtering packets there: the network chooses the
// profile (the gateway of A gives "office", another default route "home", a namespace with
// loopback only "standard"), and isolation imported with the settings tool cuts all but the
// isolation record's port of a listener in B until it is lifted. The listener is the run's own
// (`testnet listen`). Skipped where no test network can be made or the service filters no packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "keltra/zendra_api.h"
#include "norv/string.h"
#include "test_network.h"
#include "win32/machine.h"
#include "win32/service.h"
#include "winfw_fixture.h"

// Garrow's service-family host 1, run in the namespace its starter chose.
TOLM_TEST_CHILD(FirewallHostInNamespace) {
  std::vector<std::string> copy = {GARROW_PATH, "-app", "-hosterid:1"};
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(GARROW_PATH, argv.data());
  return 127;
}

// The run's listener: testnet listen in the namespace its starter chose.
TOLM_TEST_CHILD(TestnetListener) {
  std::vector<std::string> copy = {TESTNET_PATH, "listen"};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(TESTNET_PATH, argv.data());
  return 127;
}

namespace brastow_test::profile_road {
namespace {

using nlohmann::json;
using win32::testing::TestNetwork;
using win32::testing::WaitFor;

constexpr int kAllowedPort = 7;
constexpr int kOtherPort = 9;
constexpr int kWaitMs = 60000;
constexpr char16_t kSelected[] = u"windows.firewall.current_autoselected_profile_name";
constexpr char16_t kSecurityLevel[] = u"status.windows.firewall.current_security_level";
constexpr char kIsolationRule[] = "Isolation: allow the test peer's echo port";
constexpr char kOutsideRule[] = "Outside: another program's rule";

class ProfileRoadTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    std::string unavailable = TestNetwork::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    network_ = std::make_unique<TestNetwork>(win32::machine::Root() / "netfiles");
    ASSERT_TRUE(network_->ready()) << network_->error();
    win32::testing::ProgramRun install = Winfw({"install", "--namespace", network_->namespaceA()});
    if (install.exitCode == 2) GTEST_SKIP() << "the firewall service filters no packets here";
    ASSERT_EQ(install.exitCode, 0) << install.err;
    manager_ = win32::testing::SpawnChild("WinfwServiceManager", {}, network_->InNamespace());
    ASSERT_TRUE(WaitFor([] { return win32::scm::IsManagerRunning(); }));
    ASSERT_TRUE(winfw_test::WinfwTest::WaitForServiceState(SERVICE_RUNNING));
    ASSERT_TRUE(winfw_test::WinfwTest::WaitUntilAnswering());
    StartBackend();
    RegisterFirewall(u"Brastow", BRASTOW_PATH);
    StartStore();
    WaitForSynchronisedStore();
  }
  void TearDown() override {
    StopHost();
    if (listener_ > 0) {
      ::kill(listener_, SIGTERM);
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
  void StartHost(const std::string& ns = {}) {
    host_ = win32::testing::SpawnChild("FirewallHostInNamespace", {}, network_->InNamespace(ns));
    ASSERT_TRUE(WaitForChannel("TOLMHoster_100_1_0")) << ReadLog(u"Hoster");
  }
  void StopHost() {
    if (host_ <= 0) return;
    EXPECT_EQ(StopFirewall(u"Brastow"), 0);
    ::kill(host_, SIGTERM);
    EXPECT_EQ(win32::testing::WaitChild(host_, 30000), 0) << ReadLog(u"Hoster");
    host_ = -1;
  }
  void StartListener() {
    const std::filesystem::path ready = win32::machine::Root() / "listener.ready";
    listener_ = win32::testing::SpawnChild(
        "TestnetListener",
        {"--ready", ready.string(), std::to_string(kAllowedPort), std::to_string(kOtherPort)},
        network_->InNamespace(network_->namespaceB()));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, kWaitMs));
  }

  std::u16string Read(const char16_t* key) {
    char16_t* text = TolmZendra_GetString(Handle(), key, u"", nullptr);
    std::u16string value = text != nullptr ? text : u"";
    TolmZendra_FreeString(text);
    return value;
  }
  // The selection made and applied: the selected name, and the applier's status of it.
  bool Chosen(const std::u16string& profile) {
    return Read(kSelected) == profile && Read(kSecurityLevel) == profile;
  }
  std::string Chosen() {
    return "selected '" + NorvString::WideToUtf8(Read(kSelected)) + "', applied '" +
           NorvString::WideToUtf8(Read(kSecurityLevel)) + "'\n" + FirewallLog();
  }

  // A TCP connection from A to B's address, made by a program of its own.
  bool Connects(int port, int withinSeconds) {
    win32::testing::ProgramRun run = win32::testing::RunProgram(
        "/usr/bin/timeout",
        {std::to_string(withinSeconds), "/bin/bash", "-c",
         "exec 3<>/dev/tcp/" + std::string(TestNetwork::kAddressB) + "/" + std::to_string(port)},
        network_->InNamespace());
    return run.exitCode == 0;
  }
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
  // The rule of that name as `winfw show --json` lists it; null when there is none.
  static json ShownRule(const std::string& name) {
    json shown = json::parse(Winfw({"show", "--json"}).out, nullptr, false);
    if (shown.is_object() && shown["rules"].is_array())
      for (const json& rule : shown["rules"])
        if (rule.value("Name", std::string()) == name) return rule;
    return nullptr;
  }

  std::unique_ptr<TestNetwork> network_;
  pid_t manager_ = -1;
  pid_t host_ = -1;
  pid_t listener_ = -1;
};

TEST_F(ProfileRoadTest, TheNetworkChoosesTheProfile) {
  StartHost();
  EXPECT_TRUE(WaitFor([&] { return Chosen(u"office"); }, kWaitMs)) << Chosen();

  // Another default route: the gateway no longer matches, any IPv4 network does; seen at the
  // next poll of the network facts.
  ASSERT_TRUE(network_->Ip(network_->namespaceA(), {"route", "replace", "default", "via",
                                                    "198.18.0.3", "dev", network_->interfaceA()}));
  EXPECT_TRUE(WaitFor([&] { return Chosen(u"home"); }, kWaitMs)) << Chosen();
  EXPECT_TRUE(WaitForFirewallLog(
      "AutomaticProfileSelection::detectCurrentProfileName: Detected new profile name: home"));

  // Without any network only the last rule holds.
  StopHost();
  StartHost(network_->AddLoopbackOnlyNamespace());
  EXPECT_TRUE(WaitFor([&] { return Chosen(u"standard"); }, kWaitMs)) << Chosen();
}

TEST_F(ProfileRoadTest, IsolationCutsAllButTheAllowedPortAndLiftingItGivesTrafficBack) {
  StartListener();
  ASSERT_EQ(
      Winfw({"rule", "add", kOutsideRule, "Direction=out", "Protocol=udp", "RemotePorts=5353"})
          .exitCode,
      0);
  const json outsideBefore = ShownRule(kOutsideRule);
  ASSERT_FALSE(outsideBefore.is_null());
  StartHost();
  ASSERT_TRUE(WaitFor([&] { return Chosen(u"office"); }, kWaitMs)) << Chosen();
  ASSERT_TRUE(WaitFor(
      [&] {
        return TolmZendra_GetBool(Handle(), u"status.windows.firewall.combined.enabled", false,
                                  nullptr);
      },
      kWaitMs));
  EXPECT_FALSE(StatusIsolated());
  EXPECT_TRUE(Passes(kAllowedPort));
  EXPECT_TRUE(Passes(kOtherPort));

  Import(true);
  ASSERT_TRUE(WaitFor([&] { return StatusIsolated(); }, kWaitMs)) << FirewallLog();
  EXPECT_TRUE(WaitFor(
      [&] {
        json rule = ShownRule(kIsolationRule);
        return rule.is_object() && rule.value("Grouping", std::string()) == "Norvane Firewall";
      },
      kWaitMs))
      << Winfw({"show"}).out;
  EXPECT_TRUE(WaitFor([&] { return Dropped(kOtherPort); }, kWaitMs)) << Winfw({"show"}).out;
  EXPECT_TRUE(Passes(kAllowedPort)) << Winfw({"show"}).out;

  Import(false);
  ASSERT_TRUE(WaitFor([&] { return !StatusIsolated(); }, kWaitMs)) << FirewallLog();
  EXPECT_TRUE(WaitFor([&] { return Passes(kOtherPort); }, kWaitMs)) << Winfw({"show"}).out;
  EXPECT_TRUE(Passes(kAllowedPort));
  EXPECT_TRUE(WaitFor([&] { return ShownRule(kIsolationRule).is_null(); }, kWaitMs))
      << Winfw({"show"}).out;
  EXPECT_EQ(ShownRule(kOutsideRule), outsideBefore);
  EXPECT_TRUE(Chosen(u"office")) << Chosen();
}

}  // namespace
}  // namespace brastow_test::profile_road
