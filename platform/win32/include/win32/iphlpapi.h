// The IP helper's adapter list (GetAdaptersInfo): the IPv4 interfaces of the calling thread's
// network namespace, loopback left out as Windows leaves it out. What Linux does not know of an
// interface (its DHCP server, which also marks DHCP enabled, and its WINS servers) comes from
// <root>/machine/network, lines "INTERFACE name=value" with the names dhcp_server, wins and wins2
// (dotted IPv4 addresses) and category (domain, private or public: the network's category, which
// the firewall's profiles follow) ('#' starts a comment line; the last line of an interface and
// name wins; a value not of its name's form is left out). The file is read at every call.
// Thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "win32/base.h"

constexpr DWORD MAX_ADAPTER_NAME_LENGTH = 256;
constexpr DWORD MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
constexpr DWORD MAX_ADAPTER_ADDRESS_LENGTH = 8;
constexpr UINT MIB_IF_TYPE_OTHER = 1;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;

struct IP_ADDRESS_STRING {
  char String[16];  // dotted, NUL-terminated
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
};
using PIP_ADDR_STRING = IP_ADDR_STRING*;

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

// Fills `info` (of *size bytes) with the list of adapters, in interface index order, every record
// and address entry inside the buffer. ERROR_BUFFER_OVERFLOW with *size set to the bytes needed
// when the buffer is short (or null); ERROR_NO_DATA when there is no adapter;
// ERROR_INVALID_PARAMETER for a null size. Each adapter: AdapterName a "{GUID}" that stays the same
// for the machine's SID and the interface name, Description the interface name, the IPv4 addresses
// with their masks ("0.0.0.0" for an interface without one), the gateway the next hop of a default
// route through the interface ("0.0.0.0" when none), DHCP and WINS from machine/network.
ULONG GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);

namespace win32::network {

// One adapter as GetAdaptersInfo reports it.
struct Adapter {
  std::string name;           // "{GUID}"
  std::string interfaceName;  // the Linux interface name, also the description
  DWORD index = 0;
  std::vector<BYTE> hardwareAddress;
  std::vector<std::pair<std::string, std::string>> addresses;  // address, mask; never empty
  std::string gateway;                                         // "0.0.0.0" when none
  std::string dhcpServer;                                      // empty when DHCP is not enabled
  std::string wins;                                            // empty when not set
  std::string wins2;
  std::string category = "public";  // domain, private or public; public when not set
  unsigned short hardwareType = 0;  // the link's ARPHRD_ type
};

// The adapters of the calling thread's network namespace; empty when there are none or the
// interfaces cannot be listed.
std::vector<Adapter> Adapters();

// The adapter name of an interface on this machine: a "{GUID}" made from the machine's SID and
// the interface name.
std::string AdapterName(const std::string& interfaceName);

// The Tcpip interface key of an adapter below HKLM:
// "SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\" and the adapter's name.
std::u16string InterfaceKey(const std::string& adapterName);

// The name servers of a resolv.conf text ("nameserver" lines, in order), blank-separated.
std::string NameServersOfResolvConf(const std::string& text);

// Gives each connected adapter (one with an IPv4 address) "DhcpNameServer" in its Tcpip interface
// key, the name servers of `resolvConf`, unless the value is there already, as the DHCP client
// of a new machine would; nothing when resolv.conf names no IPv4 name server. Root only (`machine
// check`); ERROR_SUCCESS or the registry's error.
DWORD SeedNameServers(const std::string& resolvConf = "/etc/resolv.conf");

}  // namespace win32::network
