// NetworkSettings, the facts of the computer's networks that the automatic profile selection
// matches: the default gateway, the primary and secondary WINS servers, the DNS servers, the DHCP
// servers and the computer's own networks, gathered from the IP helper's adapter list and the
// TCP/IP interface keys of the registry (IPv4 only). Thread-safe: one mutex makes a refresh and
// a read mutually exclusive, so a reader never sees a half-built set of facts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NetworkSettings {
 public:
  NetworkSettings() = default;
  // Waits for a refresh under way.
  virtual ~NetworkSettings();
  NetworkSettings(const NetworkSettings&) = delete;
  NetworkSettings& operator=(const NetworkSettings&) = delete;

  // Gathers the facts again; true when any of them changed, which is then logged in one line.
  virtual bool refresh();
  virtual std::u16string getDefaultGateway();
  virtual std::u16string getPrimaryWinsServer();
  virtual std::u16string getSecondaryWinsServer();
  virtual std::vector<std::u16string> getDnsServers();
  virtual std::vector<std::u16string> getDhcpServers();
  // Each entry: the network address, one blank and the last address of the network.
  virtual std::vector<std::u16string> getMyNetworks();

  // Writes all facts in one info line.
  void logNetworkSettings();

 private:
  void logFacts();   // with the lock held
  std::mutex lock_;  // guards every fact below
  std::u16string defaultGateway_;
  std::u16string primaryWinsServer_;
  std::u16string secondaryWinsServer_;
  std::vector<std::u16string> dnsServers_;
  std::vector<std::u16string> dhcpServers_;
  std::vector<std::u16string> myNetworks_;
};

namespace network_facts {

using Octets = std::array<uint8_t, 4>;

// The adapter list of the IP helper, in a buffer that holds the records (the first record at its
// start); null when there is none (no adapter, silently; any other failure logged).
std::unique_ptr<uint8_t[]> getAdaptersInfo();

// Appends the DNS servers of an adapter's TCP/IP interface key: "NameServer", else
// "DhcpNameServer", split at commas when the text has a comma and no blank, else at blanks; empty
// items and "0.0.0.0" are left out. A value that is missing or not text adds nothing.
void getAdapterDnsServers(const std::u16string& adapterName, std::vector<std::u16string>& list);

// The same split of a value's text.
void splitDnsServers(const std::u16string& text, std::vector<std::u16string>& list);

// Reads a dotted address ("10.0.0.1", leading zeros allowed) or a prefix length of 1 to 32 (as
// its mask); false for anything else, `octets` then undefined.
bool parseIPv4(const std::u16string& text, Octets& octets);

// The last address of the network `network` (already masked) with `mask`.
void lastAddressOfNetwork(const Octets& network, const Octets& mask, Octets& last);

// Appends "NETWORK LAST" for an address and its mask; nothing when either does not parse.
void addNetworkRange(const std::u16string& address, const std::u16string& mask,
                     std::vector<std::u16string>& list);

}  // namespace network_facts
