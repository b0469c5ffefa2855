// `machine network` lists the adapters of the namespace it runs in as the IP helper gives them,
// and `machine check` gives each connected adapter the name servers of resolv.conf unless it has
// some already: over a test network of the test's own (root only).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_network.h"
#include "win32/iphlpapi.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

using win32::testing::TestNetwork;

// Gives each test its own network and a separate run of the machine tool inside it. The tool is
// another process, so the tests see its work through its exit code, its output and the registry,
// which the two static helpers read and write from the test's own process.
class MachineNetworkTest : public win32::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::string why = TestNetwork::Unavailable();
    // A skip or a failed assertion in SetUp keeps the test body from running, but TearDown still
    // runs. It can therefore meet a null network_, which reset() accepts.
    if (!why.empty()) GTEST_SKIP() << why;
    network_ = std::make_unique<TestNetwork>(root() / "net");
    ASSERT_TRUE(network_->ready()) << network_->error();
  }
  void TearDown() override {
    // The network goes first because it was made with a folder below root(), which belongs to the
    // base fixture.
    network_.reset();
    MachineTest::TearDown();
  }
  win32::testing::ProgramRun Machine(const std::string& command, const std::string& ns = {}) {
    return win32::testing::RunProgram(MACHINE_TOOL, {command}, network_->InNamespace(ns));
  }
  // "DhcpNameServer" of an interface's Tcpip key; "(none)" when it is missing.
  static std::string DhcpNameServer(const std::string& interfaceName) {
    HKEY key = nullptr;
    const std::u16string path =
        win32::network::InterfaceKey(win32::network::AdapterName(interfaceName));
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return "(none)";
    char16_t text[256] = {};
    // One unit less than the buffer is offered: 510 of 512 bytes. The last unit stays zero, so a
    // value stored without a terminator still ends there. A longer value makes the query fail and
    // reads as "(none)".
    DWORD size = sizeof text - sizeof(char16_t);
    DWORD type = 0;
    LSTATUS result = RegQueryValueExW(key, u"DhcpNameServer", nullptr, &type,
                                      reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? win32::Utf16ToUtf8(text) : "(none)";
  }
  static void SetDhcpNameServer(const std::string& interfaceName, const std::u16string& value) {
    HKEY key = nullptr;
    const std::u16string path =
        win32::network::InterfaceKey(win32::network::AdapterName(interfaceName));
    // Opens the key if it is there and creates it otherwise. A failed assertion here leaves only
    // this helper, and the calling test goes on.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    EXPECT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, u"DhcpNameServer", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))));
    RegCloseKey(key);
  }
  std::unique_ptr<TestNetwork> network_;
};

TEST_F(MachineNetworkTest, ListsTheAdaptersOfItsNamespace) {
  const std::string a = network_->interfaceA();
  std::ofstream(win32::machine::Root() / "machine/network") << a << " dhcp_server=198.18.0.1\n"
                                                            << a << " wins2=198.18.0.11\n";
  win32::testing::ProgramRun run = Machine("network");
  EXPECT_EQ(0, run.exitCode) << run.err;
  const std::string block = win32::network::AdapterName(a) + " " + a + " (index ";
  // Position 0 means the output starts with this adapter. The index itself is left out of the
  // comparison, since the system assigns it; the next search picks up at the bracket that closes
  // it.
  EXPECT_EQ(0u, run.out.find(block)) << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find(")\n  address 198.18.0.2 mask 255.255.255.0\n  gateway 198.18.0.1\n"
                         "  dhcp 198.18.0.1\n  wins 0.0.0.0 198.18.0.11\n"))
      << run.out;
  // The loopback interface does not count as an adapter, and an empty list is still a success.
  run = Machine("network", network_->AddLoopbackOnlyNamespace());
  EXPECT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ("no adapters\n", run.out);
}

// The steps share one registry and depend on their order: the first check must leave the value
// missing, or the second would find one and seed nothing.
TEST_F(MachineNetworkTest, CheckSeedsTheNameServersOfConnectedAdaptersOnce) {
  // A resolv.conf without an IPv4 name server gives nothing to seed.
  ASSERT_TRUE(TestNetwork::Rewrite(network_->resolvConfFile(), "nameserver fd00::1\n"));
  ASSERT_EQ(0, Machine("check").exitCode);
  EXPECT_EQ("(none)", DhcpNameServer(network_->interfaceA()));
  ASSERT_TRUE(TestNetwork::Rewrite(network_->resolvConfFile(),
                                   "search example\nnameserver 198.18.0.1\nnameserver fd00::1\n"
                                   "nameserver  198.18.0.53 \noptions ndots:1\n"));
  ASSERT_TRUE(network_->Ip(network_->namespaceA(),
                           {"link", "add", "spare0", "type", "veth", "peer", "name", "spare1"}));
  win32::testing::ProgramRun run = Machine("check");
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  EXPECT_NE(std::string::npos, run.out.find("name servers")) << run.out;
  EXPECT_EQ("198.18.0.1 198.18.0.53", DhcpNameServer(network_->interfaceA()));
  EXPECT_EQ("(none)", DhcpNameServer("spare0"));  // not connected: no address
  // A value that is there stays, even an empty one.
  SetDhcpNameServer(network_->interfaceA(), u"10.0.0.53");
  ASSERT_EQ(0, Machine("check").exitCode);
  EXPECT_EQ("10.0.0.53", DhcpNameServer(network_->interfaceA()));
  SetDhcpNameServer(network_->interfaceA(), u"");
  ASSERT_EQ(0, Machine("check").exitCode);
  // The helper returns "" for an empty value and "(none)" for a missing one, so this proves the
  // value was neither removed nor filled.
  EXPECT_EQ("", DhcpNameServer(network_->interfaceA()));
}

}  // namespace
