// Host names in the rules' address lists, resolved by the provider's own normaliser through its
// DNS cache over the hosts file of a test network's namespace A (root only; a name server in B
// answers "no such name" for every other name): a host with two addresses and one with none.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "fw_settings.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "test_network.h"
#include "win32_testing.h"

namespace brastow_test {
namespace {

using win32::testing::TestNetwork;

constexpr char16_t kRuleHostsLog[] = u"RuleHostsChild";

// args: the report file. The current profile's rules and a few lists through a started provider.
TOLM_TEST_CHILD(RuleHostsLookups) {
  NorvTolmLog_OpenW(u"Firewall", kRuleHostsLog, NORV_TOLM_LOG_DEBUG, 0);
  std::ostringstream report;
  {
    auto provider = std::make_shared<FWSettings>();
    report << "started " << provider->start({}) << "\n";
    for (const FWRule& rule : provider->getRules())
      report << NorvString::WideToUtf8(rule.name) << ": "
             << NorvString::WideToUtf8(rule.remote_addresses) << "\n";
    for (const char16_t* list :
         {u"two.example,DHCP", u"nowhere.example", u"10.0.0.1,nowhere.example"})
      report << "[" << NorvString::WideToUtf8(provider->normalizeAddresses(list)) << "]\n";
    provider->stop();
    report << "after stop [" << NorvString::WideToUtf8(provider->normalizeAddresses(u"10.0.0.1"))
           << "]\n";
  }
  NorvTolmLog_Close();
  std::ofstream(args.at(0), std::ios::binary) << report.str();
  return 0;
}

class RuleHostsTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    std::string why = TestNetwork::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    network_ = std::make_unique<TestNetwork>(root() / "net");
    ASSERT_TRUE(network_->ready()) << network_->error();
    ASSERT_TRUE(network_->StartNameServer());
    ASSERT_TRUE(TestNetwork::Rewrite(network_->hostsFile(),
                                     "127.0.0.1 localhost\n198.18.0.21 two.example\n"
                                     "198.18.0.20 two.example\n"));
  }
  void TearDown() override {
    network_.reset();
    FirewallTest::TearDown();
  }
  std::unique_ptr<TestNetwork> network_;
};

TEST_F(RuleHostsTest, HostNamesResolveThroughTheProvidersCache) {
  StartStore();
  SetJson(u"windows.firewall",
          R"({"current_profile_name":"office","profiles":[{"profile_name":"office","rules":[)"
          R"({"name":"Two addresses","remote_addresses":"Two.Example"},)"
          R"({"name":"No addresses","remote_addresses":"nowhere.example"},)"
          R"({"name":"Host and range","remote_addresses":"two.example,10.0.0.1-10.0.0.9"}]}]})");
  const std::string path = (root() / "rule-hosts.txt").string();
  pid_t pid = win32::testing::SpawnChild("RuleHostsLookups", {path}, network_->InNamespace());
  ASSERT_EQ(0, win32::testing::WaitChild(pid, 60000)) << FirewallLog(kRuleHostsLog);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(
      "started 1\n"
      "Two addresses: 198.18.0.20,198.18.0.21\n"
      "Host and range: 10.0.0.1-10.0.0.9,198.18.0.20,198.18.0.21\n"
      "[198.18.0.20,198.18.0.21,DHCP]\n"
      "[]\n"
      "[10.0.0.1]\n"
      "after stop []\n",
      text.str())
      << FirewallLog(kRuleHostsLog);
  EXPECT_EQ(1u, CountInFirewallLog("Remote address is invalid: [No addresses]", u"InvalidRules"))
      << FirewallLog(u"InvalidRules");
  EXPECT_EQ(1u, CountInFirewallLog("Unknown host: nowhere.example", kRuleHostsLog))
      << FirewallLog(kRuleHostsLog);
}

}  // namespace
}  // namespace brastow_test
