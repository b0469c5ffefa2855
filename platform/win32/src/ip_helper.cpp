// The IP helper's adapter list over the interfaces of the calling thread's network namespace, and
// the name servers a new machine's DHCP client would enter into the registry.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "win32/guid.h"
#include "win32/identity.h"
#include "win32/iphlpapi.h"
#include "win32/machine.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

// Stands for "no address" throughout; SeedNameServers compares against it to skip adapters without
// IPv4.
constexpr char kNoAdapterAddress[] = "0.0.0.0";

std::string DottedOf(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return kNoAdapterAddress;
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return kNoAdapterAddress;
  return text;
}

bool IsDottedIPv4(const std::string& text) {
  in_addr parsed{};
  // The text must fit an IP_ADDRESS_STRING together with its terminator, so that it is not cut
  // when copied there later.
  return text.size() < sizeof(IP_ADDRESS_STRING::String) &&
         ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// machine/network: per interface, the facts Linux does not know.
struct InterfaceFacts {
  std::string dhcpServer, wins, wins2, category;
};

bool IsCategory(const std::string& text) {
  return text == "domain" || text == "private" || text == "public";
}

std::map<std::string, InterfaceFacts> ReadNetworkFile() {
  std::map<std::string, InterfaceFacts> facts;
  std::ifstream in(win32::machine::Root() / "machine/network");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto blank = line.find(' ');
    // IFNAMSIZ counts the terminator, so a name of that length or more cannot belong to an
    // interface.
    if (blank == 0 || blank == std::string::npos || blank >= IFNAMSIZ) continue;
    std::string interfaceName = line.substr(0, blank);
    std::string setting = line.substr(blank + 1);
    auto eq = setting.find('=');
    if (eq == std::string::npos) continue;
    std::string name = setting.substr(0, eq);
    std::string value = setting.substr(eq + 1);
    if (name == "category") {
      if (IsCategory(value)) facts[interfaceName].category = value;
      continue;
    }
    if (!IsDottedIPv4(value)) continue;
    InterfaceFacts& entry = facts[interfaceName];
    if (name == "dhcp_server")
      entry.dhcpServer = value;
    else if (name == "wins")
      entry.wins = value;
    else if (name == "wins2")
      entry.wins2 = value;
  }
  return facts;
}

// The next hop of the first default route of each interface, from the kernel's routing table of
// the calling thread's namespace.
std::map<std::string, std::string> DefaultGateways() {
  std::map<std::string, std::string> gateways;
  // Network namespaces belong to threads, so the path goes through thread-self rather than self.
  std::ifstream in("/proc/thread-self/net/route");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refs, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask))
      continue;
    // A default route has both destination and mask zero; the count test keeps the first one found
    // for an interface.
    if (destination != "00000000" || mask != "00000000" || gateways.count(name) != 0) continue;
    in_addr next{};
    // The kernel prints the address as an integer holding network-order bytes, so the parsed value
    // is stored without swapping. On a little-endian machine "0100A8C0" becomes 192.168.0.1.
    next.s_addr = static_cast<uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    // A route without a next hop is passed over, which leaves room for a later default route of
    // the same interface.
    if (next.s_addr == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &next, text, sizeof text) != nullptr) gateways[name] = text;
  }
  return gateways;
}

// The starting hash is a parameter so that one result can feed the next, as AdapterName does.
uint64_t Fnv1a(const std::string& text, uint64_t hash) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Cuts text that is too long and terminates the result. The size must be at least 1, or size - 1
// wraps around.
void CopyAdapterText(char* target, size_t size, const std::string& text) {
  size_t length = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), length);
  target[length] = 0;
}

// Clears the whole entry, its Next link included, so an entry has to be filled before it is linked
// to a following one.
void FillAddress(IP_ADDR_STRING& entry, const std::string& address, const std::string& mask) {
  std::memset(&entry, 0, sizeof entry);
  CopyAdapterText(entry.IpAddress.String, sizeof entry.IpAddress.String, address);
  CopyAdapterText(entry.IpMask.String, sizeof entry.IpMask.String, mask);
}

}  // namespace

namespace win32::network {

// Derives the name from the machine SID and the interface name alone, so the same pair gives the
// same GUID on each call. The registry key from InterfaceKey is built on this name; a change to
// the seed or the hashing would make values stored under the old key unreachable.
std::string AdapterName(const std::string& interfaceName) {
  const std::string seed = Utf16ToUtf8(identity::MachineDomainSid()) + "\n" + interfaceName;
  uint64_t high = Fnv1a(seed, 0xcbf29ce484222325ULL);
  uint64_t low = Fnv1a(seed + "\n", high ^ 0x9e3779b97f4a7c15ULL);
  GUID guid{};
  guid.Data1 = static_cast<uint32_t>(high >> 32);
  guid.Data2 = static_cast<uint16_t>(high >> 16);
  // A name-based identifier (version 5 layout, RFC 4122 variant).
  guid.Data3 = static_cast<uint16_t>((high & 0x0FFF) | 0x5000);
  // Most significant byte first: the shift runs from 56 down to 0.
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  // Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF.
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return Utf16ToUtf8(GuidToText(guid));
}

std::u16string InterfaceKey(const std::string& adapterName) {
  return u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
         Utf8ToUtf16(adapterName);
}

// Builds the list in two passes over the same interface data, then adds gateway and file facts by
// interface name. The result is ordered by interface index, and each adapter has at least one
// address entry. If the interfaces cannot be read, the list is empty.
std::vector<Adapter> Adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::map<DWORD, Adapter> byIndex;
  // Interfaces first (one packet entry each), then their IPv4 addresses.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    Adapter& adapter = byIndex[static_cast<DWORD>(link->sll_ifindex)];
    adapter.index = static_cast<DWORD>(link->sll_ifindex);
    adapter.interfaceName = entry->ifa_name;
    adapter.hardwareType = link->sll_hatype;
    // The limit lets GetAdaptersInfo copy the bytes into its fixed address array without another
    // check.
    size_t length = std::min<size_t>(link->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH);
    adapter.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // An address's entry carries its label ("eth0:1"); the interface is the name before the colon.
    std::string interfaceName(entry->ifa_name);
    interfaceName = interfaceName.substr(0, interfaceName.find(':'));
    DWORD index = ::if_nametoindex(interfaceName.c_str());
    auto adapter = byIndex.find(index);
    // Also catches a failed name lookup, which yields index 0, a value Linux gives to no
    // interface.
    if (adapter == byIndex.end()) continue;
    adapter->second.addresses.emplace_back(DottedOf(entry->ifa_addr), DottedOf(entry->ifa_netmask));
  }
  ::freeifaddrs(list);

  const auto facts = ReadNetworkFile();
  const auto gateways = DefaultGateways();
  std::vector<Adapter> adapters;
  for (auto& [index, adapter] : byIndex) {
    // The placeholder keeps the list non-empty, which SeedNameServers needs for front() and
    // GetAdaptersInfo for its size() - 1.
    if (adapter.addresses.empty())
      adapter.addresses.emplace_back(kNoAdapterAddress, kNoAdapterAddress);
    adapter.name = AdapterName(adapter.interfaceName);
    auto gateway = gateways.find(adapter.interfaceName);
    adapter.gateway = gateway != gateways.end() ? gateway->second : kNoAdapterAddress;
    auto known = facts.find(adapter.interfaceName);
    if (known != facts.end()) {
      adapter.dhcpServer = known->second.dhcpServer;
      adapter.wins = known->second.wins;
      adapter.wins2 = known->second.wins2;
      adapter.category = known->second.category;
    }
    // An interface with no category in the network file is treated as public.
    if (adapter.category.empty()) adapter.category = "public";
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

std::string NameServersOfResolvConf(const std::string& text) {
  std::istringstream in(text);
  std::string line, servers;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string keyword, address;
    if (!(fields >> keyword >> address) || keyword != "nameserver") continue;
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;  // IPv4 only
    servers += (servers.empty() ? "" : " ") + address;
  }
  return servers;
}

// Writes the name servers for each adapter that has an IPv4 address and no DhcpNameServer value
// yet. Existing values stay as they are, so repeated calls change nothing already set. The first
// registry error ends the loop, and adapters handled before it keep their values.
DWORD SeedNameServers(const std::string& resolvConf) {
  std::ifstream in(resolvConf);
  std::stringstream text;
  text << in.rdbuf();
  const std::u16string servers = Utf8ToUtf16(NameServersOfResolvConf(text.str()));
  // Without a name server there is nothing a DHCP client would have given: a later check with
  // one still seeds the value.
  if (servers.empty()) return ERROR_SUCCESS;
  for (const Adapter& adapter : Adapters()) {
    if (adapter.addresses.front().first == kNoAdapterAddress) continue;
    HKEY key = nullptr;
    DWORD result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, InterfaceKey(adapter.name).c_str(), 0,
                                   nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return result;
    DWORD type = 0;
    DWORD size = 0;
    // With no data buffer the query just tells whether the value exists.
    if (RegQueryValueExW(key, u"DhcpNameServer", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      result = RegSetValueExW(key, u"DhcpNameServer", 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(servers.c_str()),
                              static_cast<DWORD>((servers.size() + 1) * sizeof(char16_t)));
    }
    RegCloseKey(key);
    // Checked after the key is closed, so a failed write does not leave it open.
    if (result != ERROR_SUCCESS) return result;
  }
  return ERROR_SUCCESS;
}

}  // namespace win32::network

// Meant to be called twice: with a null or short buffer it stores the needed size and returns
// ERROR_BUFFER_OVERFLOW, then the caller retries. The adapters are read afresh each time, so the
// needed size can grow between the calls.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  const std::vector<win32::network::Adapter> adapters = win32::network::Adapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  size_t needed = 0;
  // Each record already contains one address entry, so an adapter with three addresses needs room
  // for two more.
  for (const auto& adapter : adapters)
    needed += sizeof(IP_ADAPTER_INFO) + (adapter.addresses.size() - 1) * sizeof(IP_ADDR_STRING);
  if (info == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  // The records first, then the further address entries of every adapter.
  auto* records = info;
  // The extra entries start right behind the last record; the size computed above covers exactly
  // as many as the loop takes.
  auto* extra = reinterpret_cast<IP_ADDR_STRING*>(records + adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    const auto& adapter = adapters[i];
    IP_ADAPTER_INFO& record = records[i];
    record.Next = i + 1 < adapters.size() ? &records[i + 1] : nullptr;
    record.ComboIndex = adapter.index;
    record.Index = adapter.index;
    CopyAdapterText(record.AdapterName, sizeof record.AdapterName, adapter.name);
    CopyAdapterText(record.Description, sizeof record.Description, adapter.interfaceName);
    record.AddressLength = static_cast<UINT>(adapter.hardwareAddress.size());
    std::copy(adapter.hardwareAddress.begin(), adapter.hardwareAddress.end(), record.Address);
    record.Type = adapter.hardwareAddress.size() == 6 ? MIB_IF_TYPE_ETHERNET : MIB_IF_TYPE_OTHER;
    IP_ADDR_STRING* previous = nullptr;
    for (const auto& [address, mask] : adapter.addresses) {
      // The first address goes into the record itself, later ones into the shared extra area,
      // which runs on from one adapter to the next.
      IP_ADDR_STRING* entry = previous == nullptr ? &record.IpAddressList : extra++;
      FillAddress(*entry, address, mask);
      // The last entry keeps the null Next that FillAddress left, which ends the chain.
      if (previous != nullptr) previous->Next = entry;
      previous = entry;
    }
    record.CurrentIpAddress = nullptr;
    FillAddress(record.GatewayList, adapter.gateway, kNoAdapterAddress);
    // DHCP counts as enabled when the network file names a server for the interface.
    record.DhcpEnabled = adapter.dhcpServer.empty() ? 0 : 1;
    FillAddress(record.DhcpServer, adapter.dhcpServer.empty() ? "" : adapter.dhcpServer, "");
    record.HaveWins = adapter.wins.empty() && adapter.wins2.empty() ? FALSE : TRUE;
    FillAddress(record.PrimaryWinsServer, adapter.wins.empty() ? kNoAdapterAddress : adapter.wins,
                "");
    FillAddress(record.SecondaryWinsServer,
                adapter.wins2.empty() ? kNoAdapterAddress : adapter.wins2, "");
  }
  return ERROR_SUCCESS;
}
