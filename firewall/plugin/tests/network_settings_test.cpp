// The network facts over a test network of the test's own (root only): the veth adapter of
// namespace A with its DNS servers from the registry (seeded by `machine check` in A) and its DHCP
// and WINS servers from machine/network; a refresh after a route change; the edge cases of the
// adapter list as one table (a second adapter, an adapter without an address, the separators of
// the DNS server texts, damaged registry values and network file lines); a namespace with
// loopback only. The address parser and the network ranges as tables of their own.
#include "network_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "brastow_fixture.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "test_network.h"
#include "win32/iphlpapi.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32_testing.h"

namespace brastow_test {
namespace {

namespace fs = std::filesystem;
using win32::testing::TestNetwork;

// The child opens its log under this name and the tests search that log by it, so both sides have
// to use the same constant.
constexpr char16_t kFactsLog[] = u"NetworkFactsChild";

std::string Joined(const std::vector<std::u16string>& list) {
  std::string text;
  for (const auto& item : list) text += (text.empty() ? "" : "|") + NorvString::WideToUtf8(item);
  return text;
}

// Puts all the facts into one line that a test can compare as a whole. The labels stay when a
// value is empty, so without WINS servers the text has two blanks in "wins  ()", and the expected
// texts must have them too.
std::string Facts(NetworkSettings& facts) {
  return "gw " + NorvString::WideToUtf8(facts.getDefaultGateway()) + "; wins " +
         NorvString::WideToUtf8(facts.getPrimaryWinsServer()) + " (" +
         NorvString::WideToUtf8(facts.getSecondaryWinsServer()) + "); dns " +
         Joined(facts.getDnsServers()) + "; dhcp " + Joined(facts.getDhcpServers()) + "; net " +
         Joined(facts.getMyNetworks());
}

// args: the report file, then "once", or "route IP INTERFACE" for two refreshes, a new default
// route and a third refresh. Each refresh's result and the facts after it, one line each.
TOLM_TEST_CHILD(NetworkFacts) {
  NorvTolmLog_OpenW(u"Firewall", kFactsLog, NORV_TOLM_LOG_INFO, 0);
  // Gathered in memory and written to the file in one go at the end, once the log is closed.
  std::ostringstream report;
  {
    // One object serves all the refreshes, because a refresh is judged against the facts of the
    // one before. The inner block ends its life before the log is closed.
    NetworkSettings facts;
    // The operands of << are evaluated from left to right since C++17, so the refresh has run
    // before Facts reads the getters. Its result is printed as 1 when the facts changed and as 0
    // when they did not.
    auto refresh = [&] { report << facts.refresh() << " " << Facts(facts) << "\n"; };
    refresh();
    if (args.size() == 4 && args[1] == "route") {
      refresh();
      win32::testing::ProgramRun run = win32::testing::RunProgram(
          args[2], {"route", "replace", "default", "via", "198.18.0.3", "dev", args[3]});
      // The exit code and the error text become part of the report, so a failed command shows up
      // in the parent's comparison, which expects "route 0".
      report << "route " << run.exitCode << run.err << "\n";
      refresh();
    }
  }
  NorvTolmLog_Close();
  std::ofstream(args.at(0), std::ios::binary) << report.str();
  return 0;
}

// A registry value of an adapter's Tcpip interface key.
struct InterfaceValue {
  // Only the loop of the edge case table puts a name in for an empty one; SetInterfaceValue passes
  // the name on as it stands.
  std::string interfaceName;  // empty: A's veth end
  const char16_t* name;
  DWORD type;
  std::string data;  // REG_SZ: UTF-8 text; else the bytes
};

// Writes one value under the adapter's key and leaves the key's other values alone. A failed
// ASSERT here ends only this function; the calling test goes on with the failure recorded.
void SetInterfaceValue(const InterfaceValue& value) {
  HKEY key = nullptr;
  const std::u16string path =
      win32::network::InterfaceKey(win32::network::AdapterName(value.interfaceName));
  // Opens the key or creates it with its missing parents, so this also works after the whole
  // Interfaces tree has been deleted.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  std::string bytes = value.data;
  if (value.type == REG_SZ) {
    std::u16string text = NorvString::Utf8ToWide(value.data);
    bytes.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
  }
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, value.name, 0, value.type,
                                          reinterpret_cast<const BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size())));
  RegCloseKey(key);
}

// Gives each test the means to build a network and to read the facts from a child process inside
// one of its namespaces. SetUp makes no network: a test calls MakeNetwork before Report, which
// uses network_ without checking it.
class NetworkFactsTest : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    std::string why = TestNetwork::Unavailable();
    // A skip in SetUp keeps the test's body from running, but TearDown still runs, then with
    // network_ empty.
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // The network keeps its files under root(), so it goes before the base fixture is torn down.
    network_.reset();
    FirewallTest::TearDown();
  }
  void MakeNetwork() {
    // The old network has to be gone first. With the assignment alone, the new one would be built
    // in the same folder while the old one still existed.
    network_.reset();
    network_ = std::make_unique<TestNetwork>(root() / "net");
    ASSERT_TRUE(network_->ready()) << network_->error();
  }
  // The child's report, in namespace `ns` (A when empty).
  std::string Report(const std::vector<std::string>& mode = {"once"}, const std::string& ns = {}) {
    const std::string path = (root() / "facts.txt").string();
    std::vector<std::string> args = {path};
    args.insert(args.end(), mode.begin(), mode.end());
    pid_t pid = win32::testing::SpawnChild("NetworkFacts", args, network_->InNamespace(ns));
    // The child writes the file just before it ends, so the file is complete once the wait is
    // over. A bad exit code is recorded as a failure, and the text is still returned for the
    // comparison.
    EXPECT_EQ(0, win32::testing::WaitChild(pid));
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces the whole file, so lines from an earlier call do not remain.
  static void WriteNetworkFile(const std::string& text) {
    std::ofstream(win32::machine::Root() / "machine/network", std::ios::binary | std::ios::trunc)
        << text;
  }
  std::unique_ptr<TestNetwork> network_;
};

TEST_F(NetworkFactsTest, VethAdapterOfNamespaceAGivesItsFactsAndARouteChangeIsFound) {
  MakeNetwork();
  const std::string a = network_->interfaceA();
  // `machine check` in A gives the connected adapter the name servers of A's resolv.conf.
  ASSERT_TRUE(TestNetwork::Rewrite(
      network_->resolvConfFile(), "# the test's\nnameserver 198.18.0.1\nnameserver 198.18.0.53\n"));
  win32::testing::ProgramRun check =
      win32::testing::RunProgram(MACHINE_TOOL, {"check"}, network_->InNamespace());
  ASSERT_EQ(0, check.exitCode) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.out.find("name servers")) << check.out;
  WriteNetworkFile(a + " dhcp_server=198.18.0.1\n" + a + " wins=198.18.0.10\n" + a +
                   " wins2=198.18.0.11\n");
  const std::string ip = "/usr/sbin/ip";
  // The part that all three refreshes share; only the result and the gateway in front of it
  // differ.
  const std::string facts =
      "; wins 198.18.0.10 (198.18.0.11); dns 198.18.0.1|198.18.0.53; dhcp 198.18.0.1; net "
      "198.18.0.0 198.18.0.255\n";
  EXPECT_EQ(
      "1 gw 198.18.0.1" + facts + "0 gw 198.18.0.1" + facts + "route 0\n1 gw 198.18.0.3" + facts,
      Report({"route", fs::exists(ip) ? ip : "/sbin/ip", a}));
  // One line for the first facts and one for the change; none for the refresh without one.
  const std::string log = FirewallLog(kFactsLog);
  EXPECT_EQ(2u, CountInFirewallLog("NetworkSettings::logNetworkSettings", kFactsLog)) << log;
  EXPECT_NE(std::string::npos,
            log.find("gw: 198.18.0.3, wins: 198.18.0.10 (198.18.0.11), dns: vector(2) -> "
                     "[198.18.0.1, 198.18.0.53], dhcp: vector(1) -> [198.18.0.1], network: "
                     "vector(1) -> [198.18.0.0 198.18.0.255]"))
      << log;
  // An administrator's "NameServer" takes the place of what DHCP gave.
  SetInterfaceValue({a, u"NameServer", REG_SZ, "198.18.0.7"});
  EXPECT_EQ(
      "1 gw 198.18.0.3; wins 198.18.0.10 (198.18.0.11); dns 198.18.0.7; dhcp 198.18.0.1; "
      "net 198.18.0.0 198.18.0.255\n",
      Report());
}

TEST_F(NetworkFactsTest, EdgeCasesOfTheAdapterList) {
  // A second veth pair in A: its peer end "second1" (listed before "second0") without an address.
  const std::vector<std::vector<std::string>> secondAdapter = {
      {"link", "add", "second0", "type", "veth", "peer", "name", "second1"},
      {"addr", "add", "10.9.0.5/16", "dev", "second0"},
      {"addr", "add", "10.8.0.5/32", "dev", "second0"},
      {"link", "set", "second0", "up"},
      {"link", "set", "second1", "up"},
      {"route", "add", "default", "via", "10.9.0.1", "dev", "second0", "metric", "50"}};
  // Starts at the semicolon after the DHCP list, so "dhcp " in front of it means that there are no
  // DHCP servers. A's own range stands first, before those of a second adapter.
  const std::string veth = "; net 198.18.0.0 198.18.0.255";
  struct Case {
    const char* name;
    bool second;
    std::vector<std::vector<std::string>> commands;  // in A, after the second adapter
    std::vector<InterfaceValue> values;
    std::string networkFile;  // "A" stands for A's veth end
    // Without the leading refresh result and the line end, which the loop adds.
    std::string facts;
  } cases[] = {
      {"second adapter: the first adapter's gateway; no DNS of the one without address",
       true,
       {},
       {{"second1", u"DhcpNameServer", REG_SZ, "7.7.7.7"},
        {"second0", u"DhcpNameServer", REG_SZ, "8.8.4.4"},
        {"", u"DhcpNameServer", REG_SZ, "198.18.0.1"}},
       "second1 dhcp_server=10.9.0.1\nsecond1 wins=10.9.0.2\n",
       "gw 198.18.0.1; wins  (); dns 198.18.0.1|8.8.4.4; dhcp " + veth +
           "|10.9.0.0 10.9.255.255|10.8.0.5 10.8.0.5"},
      {"first adapter without gateway: the second adapter's",
       true,
       {{"route", "del", "default", "via", "198.18.0.1"}},
       {},
       "",
       "gw 10.9.0.1; wins  (); dns ; dhcp " + veth + "|10.9.0.0 10.9.255.255|10.8.0.5 10.8.0.5"},
      {"blank separator",
       false,
       {},
       {{"", u"NameServer", REG_SZ, ""}, {"", u"DhcpNameServer", REG_SZ, "1.1.1.1 2.2.2.2"}},
       "",
       "gw 198.18.0.1; wins  (); dns 1.1.1.1|2.2.2.2; dhcp " + veth},
      {"comma separator",
       false,
       {},
       {{"", u"DhcpNameServer", REG_SZ, "1.1.1.1,2.2.2.2"}},
       "",
       "gw 198.18.0.1; wins  (); dns 1.1.1.1|2.2.2.2; dhcp " + veth},
      {"comma and blank: split at the blank",
       false,
       {},
       {{"", u"DhcpNameServer", REG_SZ, "1.1.1.1, 2.2.2.2"}},
       "",
       "gw 198.18.0.1; wins  (); dns 1.1.1.1,|2.2.2.2; dhcp " + veth},
      {"NameServer first; empty items and 0.0.0.0 left out",
       false,
       {},
       {{"", u"NameServer", REG_SZ, "0.0.0.0  9.9.9.9 "},
        {"", u"DhcpNameServer", REG_SZ, "1.1.1.1"}},
       "",
       "gw 198.18.0.1; wins  (); dns 9.9.9.9; dhcp " + veth},
      {"damaged registry values",
       false,
       {},
       {{"", u"NameServer", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
        {"", u"DhcpNameServer", REG_BINARY, std::string("\x31\x00\x2e", 3)}},
       "",
       "gw 198.18.0.1; wins  (); dns ; dhcp " + veth},
      {"a text of separators and a text of 1,000 characters",
       false,
       {},
       {{"", u"NameServer", REG_SZ, std::string(1000, ',')},
        {"", u"DhcpNameServer", REG_SZ, std::string(1000, 'x')}},
       "",
       "gw 198.18.0.1; wins  (); dns ; dhcp " + veth},
      {"damaged network file lines",
       false,
       {},
       {},
       "A dhcp_server=not.an.address\nA wins=1.2.3.4.5\nAwins2=1.2.3.4\nA wins2\n=\n A x=1\n" +
           std::string(100000, 'x') + "\nA " + std::string(1000, '=') +
           "\nA dhcp_server=" + std::string(1000, '1') + "\n",
       "gw 198.18.0.1; wins  (); dns ; dhcp " + veth},
      {"DHCP and WINS of the network file; DHCP server 0.0.0.0 left out",
       false,
       {},
       {},
       "A dhcp_server=0.0.0.0\nA wins2=198.18.0.11\n",
       "gw 198.18.0.1; wins  (198.18.0.11); dns ; dhcp " + veth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeNetwork();
    const std::string a = network_->interfaceA();
    // Values set for one case could otherwise show up in the next, since SetInterfaceValue only
    // adds or replaces single values.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                   u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces");
    if (c.second) {
      for (const auto& command : secondAdapter)
        ASSERT_TRUE(network_->Ip(network_->namespaceA(), command));
    }
    for (const auto& command : c.commands)
      ASSERT_TRUE(network_->Ip(network_->namespaceA(), command));
    // A copy, because the table is const and an empty interface name is filled in here.
    for (InterfaceValue value : c.values) {
      if (value.interfaceName.empty()) value.interfaceName = a;
      SetInterfaceValue(value);
    }
    std::string file;
    std::istringstream lines(c.networkFile);
    for (std::string line; std::getline(lines, line);)
      file += (line.rfind("A", 0) == 0 ? a + line.substr(1) : line) + "\n";
    WriteNetworkFile(file);
    // Each case runs a new child, so its single refresh is a first one and is expected to give 1.
    EXPECT_EQ("1 " + c.facts + "\n", Report());
  }
}

TEST_F(NetworkFactsTest, NamespaceWithLoopbackOnlyHasNoFacts) {
  MakeNetwork();
  // The facts found are as empty as those of a new object, so even the first refresh reports no
  // change, and no facts are logged.
  EXPECT_EQ("0 gw ; wins  (); dns ; dhcp ; net \n",
            Report({"once"}, network_->AddLoopbackOnlyNamespace()));
  EXPECT_EQ(0u, CountInFirewallLog("NetworkSettings::logNetworkSettings", kFactsLog));
}

}  // namespace

// Without a network: the address parser and the ranges of the own networks.
TEST(NetworkFactsParsing, ParseIPv4) {
  // Two forms are accepted: four decimal parts, and a single number from 1 to 32 as the length of
  // a mask. 20 sets 8 + 8 + 4 bits, so the third octet is 11110000, or 240. Leading zeros do not
  // make a part octal ("010" is 10), and numbers too large are refused, not wrapped round.
  struct Case {
    std::u16string text;
    bool ok;
    network_facts::Octets octets;
  } cases[] = {
      {u"10.0.0.1", true, {10, 0, 0, 1}},
      {u"010.000.0.255", true, {10, 0, 0, 255}},
      {u"24", true, {255, 255, 255, 0}},
      {u"1", true, {128, 0, 0, 0}},
      {u"32", true, {255, 255, 255, 255}},
      {u"20", true, {255, 255, 240, 0}},
      {u"0", false, {}},
      {u"33", false, {}},
      {u"", false, {}},
      {u"1.2.3", false, {}},
      {u"1.2", false, {}},
      {u"1.2.3.", false, {}},
      {u"1.2.3.4.", false, {}},
      {u"1.2.3.4.5", false, {}},
      {u"1.2.3.256", false, {}},
      {u"1..3.4", false, {}},
      {u".1.2.3", false, {}},
      {u"1.2.3.4 ", false, {}},
      {u"a.b.c.d", false, {}},
      {u"1,2,3,4", false, {}},
      {u"99999999999999999999", false, {}},
      {u"0000000000000000000001.2.3.4", true, {1, 2, 3, 4}},
      {std::u16string(1000, u'1'), false, {}},
  };
  for (const Case& c : cases) {
    network_facts::Octets octets{};
    EXPECT_EQ(c.ok, network_facts::parseIPv4(c.text, octets)) << NorvString::WideToUtf8(c.text);
    // For a refused text the table says nothing about the octets, so they are not compared.
    if (c.ok) {
      EXPECT_EQ(c.octets, octets) << NorvString::WideToUtf8(c.text);
    }
  }
}

TEST(NetworkFactsParsing, NetworkRangesOfAddressesAndMasks) {
  struct Case {
    std::u16string address, mask, range;  // empty range: nothing appended
  } cases[] = {
      {u"192.168.1.20", u"255.255.255.0", u"192.168.1.0 192.168.1.255"},
      {u"192.168.1.20", u"255.255.255.255", u"192.168.1.20 192.168.1.20"},
      {u"192.168.1.20", u"24", u"192.168.1.0 192.168.1.255"},
      {u"10.1.2.3", u"255.240.0.0", u"10.0.0.0 10.15.255.255"},
      {u"10.1.2.3", u"255.255.254.0", u"10.1.2.0 10.1.3.255"},
      {u"172.16.5.4", u"1", u"128.0.0.0 255.255.255.255"},
      {u"172.16.5.4", u"0.0.0.0", u"0.0.0.0 255.255.255.255"},
      {u"1.2.3", u"255.255.255.0", u""},
      {u"1.2.3.4", u"33", u""},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> list;
    network_facts::addNetworkRange(c.address, c.mask, list);
    std::vector<std::u16string> expected;
    // The whole lists are compared, so a bad address or mask must leave the list empty, and a good
    // pair must add exactly one entry.
    if (!c.range.empty()) expected.push_back(c.range);
    EXPECT_EQ(expected, list) << NorvString::WideToUtf8(c.address + u" " + c.mask);
  }
}

}  // namespace brastow_test
