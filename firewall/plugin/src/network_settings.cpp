#include "network_settings.h"

#include <cstring>

#include "norv/logging/log_message.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/iphlpapi.h"

using norv::logging::LogMessage;

namespace {

constexpr char16_t kNoNetworkAddress[] = u"0.0.0.0";
constexpr char kInterfacesKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr ULONG kFirstAdaptersBufferSize = 32400;

std::u16string AdapterText(const char* narrow, size_t size) {
  // The adapter records keep their strings in fixed-size arrays; strnlen stops at the array's end
  // if no terminator comes before it.
  return NorvString::Utf8ToWide(std::string(narrow, strnlen(narrow, size)));
}

std::u16string AdapterText(const IP_ADDR_STRING& entry) {
  return AdapterText(entry.IpAddress.String, sizeof entry.IpAddress.String);
}

std::u16string DottedOctets(const network_facts::Octets& octets) {
  std::u16string text;
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i != 0) text += u'.';
    text += NorvString::Utf8ToWide(std::to_string(octets[i]));
  }
  return text;
}

std::u16string FactListText(const std::vector<std::u16string>& list) {
  std::u16string text =
      u"vector(" + NorvString::Utf8ToWide(std::to_string(list.size())) + u") -> [";
  for (size_t i = 0; i < list.size(); ++i) text += (i == 0 ? u"" : u", ") + list[i];
  return text + u"]";
}

}  // namespace

namespace network_facts {

std::unique_ptr<uint8_t[]> getAdaptersInfo() {
  ULONG size = kFirstAdaptersBufferSize;
  auto buffer = std::make_unique<uint8_t[]>(size);
  ULONG result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.get()), &size);
  // On overflow GetAdaptersInfo has put the needed size into size. The adapter set can grow
  // between two calls, so this repeats until a buffer suffices instead of trying just once more.
  while (result == ERROR_BUFFER_OVERFLOW) {
    buffer = std::make_unique<uint8_t[]>(size);
    result = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.get()), &size);
  }
  if (result == ERROR_SUCCESS) return buffer;
  if (result != ERROR_NO_DATA)
    LogMessage(kLevelError, u"getAdaptersInfo")
        << "Failed to call GetAdaptersInfo: " << static_cast<unsigned long>(result);
  return nullptr;
}

void splitDnsServers(const std::u16string& text, std::vector<std::u16string>& list) {
  if (text.empty()) return;
  const bool commas =
      text.find(u',') != std::u16string::npos && text.find(u' ') == std::u16string::npos;
  const char16_t separator = commas ? u',' : u' ';
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    std::u16string item = text.substr(start, end == std::u16string::npos ? end : end - start);
    if (!item.empty() && item != kNoNetworkAddress) list.push_back(std::move(item));
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
}

void getAdapterDnsServers(const std::u16string& adapterName, std::vector<std::u16string>& list) {
  Win32Registry registry;
  const std::string key = kInterfacesKey + NorvString::WideToUtf8(adapterName);
  std::u16string text;
  // An empty NameServer counts as not set, so the DHCP value applies; a non-empty one hides the
  // DHCP value entirely. The clear calls discard anything a failed read may have left in text.
  if (!registry.ReadString(key, "NameServer", text) || text.empty()) {
    text.clear();
    if (!registry.ReadString(key, "DhcpNameServer", text)) text.clear();
  }
  splitDnsServers(text, list);
}

bool parseIPv4(const std::u16string& text, Octets& octets) {
  if (text.empty()) return false;
  unsigned parts[4] = {0, 0, 0, 0};
  int dots = 0;
  bool digits = false;  // the current part has at least one digit
  for (char16_t c : text) {
    if (c >= u'0' && c <= u'9') {
      parts[dots] = parts[dots] * 10 + static_cast<unsigned>(c - u'0');
      // Testing after each digit keeps the number small: it reaches at most 255 * 10 + 9 = 2559
      // before the refusal, so a long run of digits cannot overflow.
      if (parts[dots] > 255) return false;
      digits = true;
    } else if (c == u'.') {
      if (!digits || dots == 3) return false;
      ++dots;
      digits = false;
    } else {
      return false;
    }
  }
  if (dots == 3 && digits) {
    for (int i = 0; i < 4; ++i) octets[i] = static_cast<uint8_t>(parts[i]);
    return true;
  }
  // For 24 the shift gives 0x000000FF and its complement 0xFFFFFF00, so the octets are
  // 255.255.255.0. 32 is handled apart because shifting a 32-bit value by 32 is undefined. A lone
  // 0 or 33 falls through to the refusal.
  if (dots == 0 && parts[0] >= 1 && parts[0] <= 32) {
    // A prefix length: the first n bits set.
    uint32_t mask = parts[0] == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> parts[0]);
    for (int i = 0; i < 4; ++i) octets[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
    return true;
  }
  return false;
}

void lastAddressOfNetwork(const Octets& network, const Octets& mask, Octets& last) {
  last = network;
  size_t first = 0;
  while (first < mask.size() && mask[first] == 255) ++first;
  if (first == mask.size()) return;
  last[first] = static_cast<uint8_t>(network[first] | (255 - mask[first]));
  for (size_t i = first + 1; i < last.size(); ++i) last[i] = 255;
}

void addNetworkRange(const std::u16string& address, const std::u16string& mask,
                     std::vector<std::u16string>& list) {
  Octets addressOctets{}, maskOctets{};
  if (!parseIPv4(address, addressOctets) || !parseIPv4(mask, maskOctets)) return;
  Octets network{}, last{};
  for (size_t i = 0; i < network.size(); ++i)
    network[i] = static_cast<uint8_t>(addressOctets[i] & maskOctets[i]);
  lastAddressOfNetwork(network, maskOctets, last);
  list.push_back(DottedOctets(network) + u" " + DottedOctets(last));
}

}  // namespace network_facts

NetworkSettings::~NetworkSettings() { std::lock_guard<std::mutex> guard(lock_); }

bool NetworkSettings::refresh() {
  std::lock_guard<std::mutex> guard(lock_);
  // The old facts move into locals for the comparison at the end. A moved-from string or vector
  // has unspecified content, so the members are cleared explicitly before they are filled again.
  const std::u16string gateway = std::move(defaultGateway_);
  const std::u16string primary = std::move(primaryWinsServer_);
  const std::u16string secondary = std::move(secondaryWinsServer_);
  const std::vector<std::u16string> dns = std::move(dnsServers_);
  const std::vector<std::u16string> dhcp = std::move(dhcpServers_);
  const std::vector<std::u16string> networks = std::move(myNetworks_);
  defaultGateway_.clear();
  primaryWinsServer_.clear();
  secondaryWinsServer_.clear();
  dnsServers_.clear();
  dhcpServers_.clear();
  myNetworks_.clear();

  std::unique_ptr<uint8_t[]> buffer = network_facts::getAdaptersInfo();
  if (!buffer) return false;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.get()); adapter != nullptr;
       adapter = adapter->Next) {
    const std::u16string firstAddress = AdapterText(adapter->IpAddressList);
    if (firstAddress.empty() || firstAddress == kNoNetworkAddress) continue;
    if (adapter->DhcpEnabled != 0) {
      std::u16string server = AdapterText(adapter->DhcpServer);
      if (server != kNoNetworkAddress) dhcpServers_.push_back(std::move(server));
    }
    if (adapter->HaveWins) {
      std::u16string first = AdapterText(adapter->PrimaryWinsServer);
      // The first adapter with a usable server wins. Primary and secondary are settled separately,
      // so they may come from different adapters.
      if (primaryWinsServer_.empty() && first != kNoNetworkAddress) primaryWinsServer_ = first;
      std::u16string second = AdapterText(adapter->SecondaryWinsServer);
      if (secondaryWinsServer_.empty() && second != kNoNetworkAddress)
        secondaryWinsServer_ = second;
    }
    network_facts::getAdapterDnsServers(
        AdapterText(adapter->AdapterName, sizeof adapter->AdapterName), dnsServers_);
    for (const IP_ADDR_STRING* address = &adapter->IpAddressList; address != nullptr;
         address = address->Next)
      network_facts::addNetworkRange(
          AdapterText(*address), AdapterText(address->IpMask.String, sizeof address->IpMask.String),
          myNetworks_);
    if (defaultGateway_.empty()) {
      std::u16string next = AdapterText(adapter->GatewayList);
      if (next != kNoNetworkAddress) defaultGateway_ = next;
    }
  }
  // Lists compare by order too, so the same servers met in another adapter order count as a
  // change.
  const bool changed = gateway != defaultGateway_ || primary != primaryWinsServer_ ||
                       secondary != secondaryWinsServer_ || dns != dnsServers_ ||
                       dhcp != dhcpServers_ || networks != myNetworks_;
  // logNetworkSettings would lock the non-recursive mutex a second time on this thread, hence the
  // direct call of logFacts.
  if (changed) logFacts();
  return changed;
}

void NetworkSettings::logNetworkSettings() {
  std::lock_guard<std::mutex> guard(lock_);
  logFacts();
}

void NetworkSettings::logFacts() {
  LogMessage(kLevelInfo, u"NetworkSettings::logNetworkSettings")
      << "gw: " << defaultGateway_ << ", wins: " << primaryWinsServer_ << " ("
      << secondaryWinsServer_ << "), dns: " << FactListText(dnsServers_)
      << ", dhcp: " << FactListText(dhcpServers_) << ", network: " << FactListText(myNetworks_);
}

// The getters return copies, made before the guard releases the lock. Each call locks by itself,
// so a refresh may fall between two calls and their results may then belong to different runs.
std::u16string NetworkSettings::getDefaultGateway() {
  std::lock_guard<std::mutex> guard(lock_);
  return defaultGateway_;
}

std::u16string NetworkSettings::getPrimaryWinsServer() {
  std::lock_guard<std::mutex> guard(lock_);
  return primaryWinsServer_;
}

std::u16string NetworkSettings::getSecondaryWinsServer() {
  std::lock_guard<std::mutex> guard(lock_);
  return secondaryWinsServer_;
}

std::vector<std::u16string> NetworkSettings::getDnsServers() {
  std::lock_guard<std::mutex> guard(lock_);
  return dnsServers_;
}

std::vector<std::u16string> NetworkSettings::getDhcpServers() {
  std::lock_guard<std::mutex> guard(lock_);
  return dhcpServers_;
}

std::vector<std::u16string> NetworkSettings::getMyNetworks() {
  std::lock_guard<std::mutex> guard(lock_);
  return myNetworks_;
}
