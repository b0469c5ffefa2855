// The IP helper's adapter list and the name resolution of Windows Sockets over a test network of
// the test's own (root only): what GetAdaptersInfo gives in namespace A, its size query, the
// facts of machine/network, an adapter without an address, a namespace with loopback only; and
// GetAddrInfoW against A's hosts file, WSAAddressToStringW in Windows' text forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_network.h"
#include "win32/guid.h"
#include "win32/iphlpapi.h"
#include "win32/machine.h"
#include "win32/name_resolution.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

namespace fs = std::filesystem;
using win32::testing::TestNetwork;

// The temporary stream is flushed and closed at the end of the statement, so the whole report is
// on disk before the child returns and the parent reads it.
void WriteChildReport(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened gives an empty string, so a child that wrote nothing
// shows up as a difference in the comparison, not as an exception.
std::string ReadReport(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// args: the report file. One line per adapter: its interface name and network category.
TOLM_TEST_CHILD(CategoryReport) {
  std::ostringstream report;
  for (const auto& adapter : win32::network::Adapters())
    report << adapter.interfaceName << " " << adapter.category << "\n";
  WriteChildReport(args[0], report.str());
  return 0;
}

// args: the report file. One line per adapter: description, name, addresses, gateway, DHCP and
// WINS; first the result of the size query.
TOLM_TEST_CHILD(AdapterReport) {
  std::ostringstream report;
  // With no buffer and a size of 0 the call can only report. It gives 111 (ERROR_BUFFER_OVERFLOW)
  // and the bytes needed when there are adapters; any other result ends the report after the query
  // line.
  ULONG size = 0;
  ULONG result = GetAdaptersInfo(nullptr, &size);
  report << "query " << result << "\n";
  if (result == ERROR_BUFFER_OVERFLOW) {
    std::vector<unsigned char> buffer(size);
    // One byte less than needed, kept in its own variable so that size still holds the right value
    // for the real call below.
    ULONG shortSize = size - 1;
    // The call changes shortSize and the next operand reads it. This relies on the left-to-right
    // evaluation of << since C++17. The expected line is "short 111 same size": the failing call
    // has put the needed size back.
    report << "short "
           << GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &shortSize)
           << (shortSize == size ? " same size" : " other size") << "\n";
    result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size);
    report << "list " << result << "\n";
    // The entries are chained by pointers, so buffer has to outlive the loop. The result is tested
    // in the condition so that nothing is printed from a buffer the call did not fill.
    for (auto* adapter = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
         result == ERROR_SUCCESS && adapter != nullptr; adapter = adapter->Next) {
      report << adapter->Description << " " << adapter->AdapterName << " [";
      for (const IP_ADDR_STRING* a = &adapter->IpAddressList; a != nullptr; a = a->Next)
        report << (a == &adapter->IpAddressList ? "" : " ") << a->IpAddress.String << "/"
               << a->IpMask.String;
      report << "] gw " << adapter->GatewayList.IpAddress.String << " dhcp " << adapter->DhcpEnabled
             << " " << adapter->DhcpServer.IpAddress.String << " wins " << adapter->HaveWins << " "
             << adapter->PrimaryWinsServer.IpAddress.String << " "
             << adapter->SecondaryWinsServer.IpAddress.String << "\n";
    }
  }
  WriteChildReport(args.at(0), report.str());
  return 0;
}

// Gives the results in the order of the list as "address/socket type", parted by spaces, or "error
// N last M" with the returned code and WSAGetLastError, which the tests expect to be equal.
std::string LookupText(const std::u16string& name, const ADDRINFOW* hints = nullptr) {
  ADDRINFOW* results = nullptr;
  int error = GetAddrInfoW(name.c_str(), nullptr, hints, &results);
  if (error != 0)
    return "error " + std::to_string(error) + " last " + std::to_string(WSAGetLastError());
  std::string text;
  for (const ADDRINFOW* r = results; r != nullptr; r = r->ai_next) {
    char16_t address[128];
    // The length is both input and output: room in characters before the call, characters used
    // after it. It has to be set anew for each result.
    DWORD length = 128;
    if (WSAAddressToStringW(r->ai_addr, static_cast<DWORD>(r->ai_addrlen), nullptr, address,
                            &length) != 0)
      return "conversion error " + std::to_string(WSAGetLastError());
    text += (text.empty() ? "" : " ") + win32::Utf16ToUtf8(address) + "/" +
            std::to_string(r->ai_socktype);
  }
  FreeAddrInfoW(results);
  return text;
}

// args: the report file; one line per name looked up.
TOLM_TEST_CHILD(LookupReport) {
  std::ostringstream report;
  // The first name differs in case from the hosts file's server.example, so finding it shows that
  // names match without regard to case. The report prints the name as it was asked.
  for (const char16_t* name : {u"Server.Example", u"multi.example", u"nowhere.example"})
    report << win32::Utf16ToUtf8(name) << ": " << LookupText(name) << "\n";
  report << "long: " << LookupText(std::u16string(1000, u'a')) << "\n";
  WriteChildReport(args.at(0), report.str());
  return 0;
}

// Gives each test a network of its own. The calls under test run in child processes placed in one
// of its namespaces and come back as text files, so the test process compares text and does not
// change its own namespace.
class IpHelperTest : public win32::testing::MachineTest {
 protected:
  // The base comes first because the network lives below root(). Where no test network can be had
  // the test is skipped with the reason; a network that is available but fails to come up is a
  // failure.
  void SetUp() override {
    MachineTest::SetUp();
    std::string why = TestNetwork::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    network_ = std::make_unique<TestNetwork>(root() / "net");
    ASSERT_TRUE(network_->ready()) << network_->error();
  }
  // Runs after a skip too, when network_ is still null and the reset does nothing. The network
  // goes before the base's teardown because its folder lies below root().
  void TearDown() override {
    network_.reset();
    MachineTest::TearDown();
  }
  // The file is named after the child, so a second report of the same child in one test replaces
  // the first. A child that fails is recorded, and what it wrote is still returned for the
  // comparison.
  std::string Report(const std::string& child, const std::string& ns = {}) {
    const std::string path = (root() / (child + ".txt")).string();
    pid_t pid = win32::testing::SpawnChild(child, {path}, network_->InNamespace(ns));
    EXPECT_EQ(0, win32::testing::WaitChild(pid));
    return ReadReport(path);
  }
  // The name is worked out here in the test process and compared with the one the child got, which
  // works only while AdapterName depends on the machine and the interface and not on the calling
  // process.
  std::string AdapterLine(const std::string& interfaceName, const std::string& rest) {
    return interfaceName + " " + win32::network::AdapterName(interfaceName) + " " + rest + "\n";
  }
  std::unique_ptr<TestNetwork> network_;
};

TEST_F(IpHelperTest, VethAdapterOfNamespaceAWithFactsOfTheNetworkFile) {
  const std::string a = network_->interfaceA();
  // Damaged lines and values that are no address are left out; the last line of a name wins.
  std::ofstream(win32::machine::Root() / "machine/network")
      << "# facts Linux does not know\n"
      << a << " dhcp_server=198.18.0.9\n"
      << a << " dhcp_server=198.18.0.1\n"
      << a << " wins=198.18.0.10\n"
      << a << " wins2=not-an-address\n"
      << a << "wins2=198.18.0.12\n"
      << a << " wins2=1.2.3.4.5\n"
      << std::string(100000, 'x') << "\n"
      << a << " " << std::string(5000, '=') << "\n";
  const std::string report = Report("AdapterReport");
  EXPECT_EQ("query 111\nshort 111 same size\nlist 0\n" +
                AdapterLine(a,
                            "[198.18.0.2/255.255.255.0] gw 198.18.0.1 dhcp 1 198.18.0.1 "
                            "wins 1 198.18.0.10 0.0.0.0"),
            report);
}

TEST_F(IpHelperTest, EachAdapterHasTheCategoryOfItsNetworkPublicWhenNotKnown) {
  const std::string a = network_->interfaceA();
  const std::string ns = network_->namespaceA();
  ASSERT_TRUE(
      network_->Ip(ns, {"link", "add", "second0", "type", "veth", "peer", "name", "second1"}));
  // The last valid line of an interface wins; a category that is none is left out.
  std::ofstream(win32::machine::Root() / "machine/network") << a << " category=domain\n"
                                                            << a << " category=private\n"
                                                            << a << " category=work\n"
                                                            << "second0 category=Public\n"
                                                            << "second1 category=\n";
  // For the first interface private replaces domain and work is ignored. "Public" is accepted with
  // its capital, and second1, whose value is empty, falls back to public.
  EXPECT_EQ(Report("CategoryReport"), a + " private\nsecond1 public\nsecond0 public\n");
}

TEST_F(IpHelperTest, AdapterWithoutAddressAndSecondGatewayInInterfaceOrder) {
  const std::string a = network_->interfaceA();
  const std::string ns = network_->namespaceA();
  // A second veth pair with both ends in A: the peer (made first, so listed first) without an
  // address, the other end with two addresses and a default route of its own.
  ASSERT_TRUE(
      network_->Ip(ns, {"link", "add", "second0", "type", "veth", "peer", "name", "second1"}));
  ASSERT_TRUE(network_->Ip(ns, {"addr", "add", "10.9.0.5/16", "dev", "second0"}));
  ASSERT_TRUE(network_->Ip(ns, {"addr", "add", "10.8.0.5/32", "dev", "second0"}));
  ASSERT_TRUE(network_->Ip(ns, {"link", "set", "second0", "up"}));
  ASSERT_TRUE(network_->Ip(ns, {"link", "set", "second1", "up"}));
  ASSERT_TRUE(network_->Ip(
      ns, {"route", "add", "default", "via", "10.9.0.1", "dev", "second0", "metric", "50"}));
  const std::string report = Report("AdapterReport");
  EXPECT_EQ(
      "query 111\nshort 111 same size\nlist 0\n" +
          AdapterLine(a,
                      "[198.18.0.2/255.255.255.0] gw 198.18.0.1 dhcp 0  wins 0 0.0.0.0 "
                      "0.0.0.0") +
          AdapterLine("second1", "[0.0.0.0/0.0.0.0] gw 0.0.0.0 dhcp 0  wins 0 0.0.0.0 0.0.0.0") +
          AdapterLine("second0",
                      "[10.9.0.5/255.255.0.0 10.8.0.5/255.255.255.255] gw 10.9.0.1 dhcp 0  "
                      "wins 0 0.0.0.0 0.0.0.0"),
      report);
}

TEST_F(IpHelperTest, NamespaceWithLoopbackOnlyHasNoAdapters) {
  // 232 is ERROR_NO_DATA. It is not the overflow result, so the child stops after its first line.
  EXPECT_EQ("query 232\n", Report("AdapterReport", network_->AddLoopbackOnlyNamespace()));
}

TEST_F(IpHelperTest, AdapterNameIsStableForTheMachineAndTheInterface) {
  const std::string name = win32::network::AdapterName("eth0");
  EXPECT_EQ(name, win32::network::AdapterName("eth0"));
  EXPECT_NE(name, win32::network::AdapterName("eth1"));
  // 38 characters are 32 hex digits, 4 hyphens and the 2 braces of a GUID in text form.
  ASSERT_EQ(38u, name.size());
  EXPECT_TRUE(win32::GuidFromText(win32::Utf8ToUtf16(name)).has_value()) << name;
}

TEST_F(IpHelperTest, NameResolutionThroughTheHostsFileOfNamespaceA) {
  // nowhere.example is in no line of the hosts file, so the lookup goes on to a name server, which
  // has to be running by then.
  ASSERT_TRUE(network_->StartNameServer());
  ASSERT_TRUE(TestNetwork::Rewrite(network_->hostsFile(),
                                   "127.0.0.1 localhost\n198.18.0.20 server.example\n"
                                   "198.18.0.21 multi.example\nfd00::21 multi.example\n"));
  // The lines are searched for piece by piece because the order of multi.example's IPv4 and IPv6
  // addresses is left open, as is the exact error for the name of 1000 characters.
  const std::string report = Report("LookupReport");
  EXPECT_NE(std::string::npos, report.find("Server.Example: 198.18.0.20/0\n")) << report;
  EXPECT_NE(std::string::npos, report.find("multi.example: ")) << report;
  EXPECT_NE(std::string::npos, report.find("198.18.0.21/0")) << report;
  EXPECT_NE(std::string::npos, report.find("fd00::21/0")) << report;
  EXPECT_NE(std::string::npos, report.find("nowhere.example: error 11001 last 11001\n")) << report;
  EXPECT_NE(std::string::npos, report.find("long: error ")) << report;
}

}  // namespace

// Without a network: numeric names, the text forms and the size query of the conversion.
namespace {

// The port is given in host order and swapped here; the scope is an interface number and stays in
// host order. A port or scope of 0 means none and does not appear in the text.
sockaddr_in6 SocketAddress6(const char* text, uint16_t port, uint32_t scope) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_scope_id = scope;
  ::inet_pton(AF_INET6, text, &address.sin6_addr);
  return address;
}

TEST(AddressText, WindowsTextFormsOfSocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  sockaddr_in v4port = v4;
  v4port.sin_port = htons(8080);
  sockaddr_in6 plain = SocketAddress6("2001:db8::1", 0, 0),
               scoped = SocketAddress6("fe80::1", 0, 3),
               withPort = SocketAddress6("fe80::1", 443, 3),
               mapped = SocketAddress6("::ffff:10.1.2.3", 0, 0);
  struct Case {
    sockaddr* address;
    DWORD length;
    const char* text;
  } cases[] = {
      {reinterpret_cast<sockaddr*>(&v4), sizeof v4, "10.1.2.3"},
      {reinterpret_cast<sockaddr*>(&v4port), sizeof v4port, "10.1.2.3:8080"},
      {reinterpret_cast<sockaddr*>(&plain), sizeof plain, "2001:db8::1"},
      {reinterpret_cast<sockaddr*>(&scoped), sizeof scoped, "fe80::1%3"},
      {reinterpret_cast<sockaddr*>(&withPort), sizeof withPort, "[fe80::1%3]:443"},
      {reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, "::ffff:10.1.2.3"},
  };
  for (const Case& c : cases) {
    char16_t text[64];
    DWORD length = 64;
    ASSERT_EQ(0, WSAAddressToStringW(c.address, c.length, nullptr, text, &length)) << c.text;
    EXPECT_EQ(c.text, win32::Utf16ToUtf8(text));
    EXPECT_EQ(std::strlen(c.text) + 1, length);
    // A buffer one short: WSAEFAULT and the size needed.
    DWORD shortLength = length - 1;
    EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(c.address, c.length, nullptr, text, &shortLength));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    EXPECT_EQ(length, shortLength);
  }
  DWORD length = 64;
  char16_t text[64];
  // The text buffer is large enough here, so the error can only come from the address, which is
  // one byte short of a sockaddr_in.
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1,
                                              nullptr, text, &length));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(SOCKET_ERROR, WSAAddressToStringW(&other, sizeof other, nullptr, text, &length));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST(AddressText, NumericNamesResolveWithoutTheNetwork) {
  ADDRINFOW hints{};
  hints.ai_flags = AI_NUMERICHOST;
  // Exactly one result is expected when no socket type is asked for, where getaddrinfo on Linux
  // commonly gives one for each socket type. The type is then reported as 0.
  EXPECT_EQ("127.0.0.1/0", LookupText(u"127.0.0.1", &hints));
  EXPECT_EQ("::1/0", LookupText(u"::1", &hints));
  hints.ai_socktype = SOCK_STREAM;
  EXPECT_EQ("127.0.0.1/1", LookupText(u"127.0.0.1", &hints));
  hints.ai_socktype = 0;
  EXPECT_EQ("error 11001 last 11001", LookupText(u"not numeric", &hints));
  // An unpaired surrogate names no host.
  EXPECT_EQ("error 11001 last 11001",
            LookupText(std::u16string{u'a', static_cast<char16_t>(0xD800), u'b'}, &hints));
  // Starts as a pointer that is not null and must not be followed, so the check below proves that
  // the failing call itself cleared it.
  ADDRINFOW* results = reinterpret_cast<ADDRINFOW*>(1);
  EXPECT_EQ(WSAHOST_NOT_FOUND, GetAddrInfoW(nullptr, nullptr, nullptr, &results));
  EXPECT_EQ(nullptr, results);
}

}  // namespace
