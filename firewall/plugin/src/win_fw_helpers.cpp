#include "win_fw_helpers.h"

#include <algorithm>

#include "fw_constants.h"
#include "fw_settings.h"
#include "network_settings.h"
#include "norv/logging/log_message.h"
#include "norv/path.h"
#include "norv/string.h"

using norv::logging::LogMessage;

namespace win_fw {
namespace {

constexpr LONG kProtocolIcmp = 1;
constexpr LONG kProtocolIcmpV6 = 58;
constexpr DWORD kLanguageEnglishUS = 1033;

std::vector<std::u16string> SortedLowerItems(const std::u16string& text) {
  std::vector<std::u16string> items = NorvString::Split(NorvString::ToLower(text), u',');
  std::sort(items.begin(), items.end());
  return items;
}

std::u16string ExpandedLower(std::u16string path) {
  NorvPath::ExpandEnvironment(path);
  return NorvString::ToLower(path);
}

std::u16string Dotted(const network_facts::Octets& octets) {
  std::u16string result;
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) result += u'.';
    result += NorvString::Utf8ToWide(std::to_string(octets[i]));
  }
  return result;
}

// A part of an address item in comparable form: an IPv4 item as its network address and its mask
// (a single address has all 32 bits), so that 10.0.0.5/24 and Windows' 10.0.0.0/255.255.255.0
// compare equal while 10.0.0.0/24 and 10.0.0.0/16, or an address and its subnet, do not. Items
// that are no IPv4 address, or whose mask does not read, keep their text: comparing them all as
// equal would leave a rule changed from one keyword or IPv6 address to another unwritten for ever.
std::u16string ComparablePart(const std::u16string& part) {
  const std::u16string network = networkAddressOf(part);
  if (network.empty()) return NorvString::ToLower(part);
  network_facts::Octets mask = {255, 255, 255, 255};
  const size_t slash = part.find(u'/');
  if (slash != std::u16string::npos && !network_facts::parseIPv4(part.substr(slash + 1), mask))
    return NorvString::ToLower(part);
  return network + u"/" + Dotted(mask);
}

}  // namespace

LONG ConvertNetworkType(int32_t networkType) {
  switch (networkType) {
    case 0:
      return NET_FW_PROFILE2_ALL;
    case 1:
    case 2:
    case 4:
      return networkType;
    default:
      LogMessage(kLevelWarning, u"ConvertNetworkType") << "Unknown: " << networkType;
      return NET_FW_PROFILE2_ALL;
  }
}

bool hasPorts(int32_t protocol) {
  return protocol != kProtocolIcmp && protocol != kProtocolIcmpV6 &&
         protocol != NET_FW_IP_PROTOCOL_ANY;
}

bool ruleValuesEqual(const std::u16string& putName, const std::u16string& wanted,
                     const std::u16string& current) {
  if (putName == u"put_InterfaceTypes")
    return SortedLowerItems(wanted) == SortedLowerItems(current);
  if (putName == u"put_RemoteAddresses" || putName == u"put_LocalAddresses")
    return addressListsEqual(current, wanted);
  if (putName == u"put_ApplicationName") return ExpandedLower(wanted) == ExpandedLower(current);
  return false;
}

bool addressListsEqual(const std::u16string& a, const std::u16string& b) {
  const std::u16string first = a == u"*" ? std::u16string() : a;
  const std::u16string second = b == u"*" ? std::u16string() : b;
  if (first == second) return true;
  if (first.empty() != second.empty()) return false;
  return splitIPAddresses(first) == splitIPAddresses(second);
}

std::vector<std::u16string> splitIPAddresses(const std::u16string& text) {
  std::vector<std::u16string> result;
  if (text.empty()) return result;
  for (const std::u16string& item : NorvString::Split(text, u',')) {
    std::vector<std::u16string> parts = NorvString::Split(item, u'-');
    if (parts.size() > 2) {
      LogMessage(kLevelDebug, u"splitIPAddresses") << "Invalid address (wrong '-'): " << item;
      return {};
    }
    std::u16string comparable = ComparablePart(parts[0]);
    if (parts.size() == 2 && !parts[1].empty()) comparable += u"-" + ComparablePart(parts[1]);
    result.push_back(std::move(comparable));
  }
  std::sort(result.begin(), result.end());
  return result;
}

std::u16string networkAddressOf(const std::u16string& text) {
  const size_t slash = text.find(u'/');
  const std::u16string address = text.substr(0, slash);
  network_facts::Octets octets{};
  // A bare number would read as a prefix length: only a dotted address is an address here.
  if (address.find(u'.') == std::u16string::npos || !network_facts::parseIPv4(address, octets))
    return {};
  network_facts::Octets mask{};
  if (slash != std::u16string::npos && network_facts::parseIPv4(text.substr(slash + 1), mask))
    for (size_t i = 0; i < octets.size(); ++i) octets[i] &= mask[i];
  return Dotted(octets);
}

std::vector<std::u16string> allOwnRuleNames(IFWSettingsProvider& settings) {
  std::vector<std::u16string> names = settings.cachedRuleNamesGet(fw_constants::kInstalledRules);
  for (std::u16string& name : settings.cachedRuleNamesGet(fw_constants::kInstalledFennickRules))
    names.push_back(std::move(name));
  for (const char16_t* name : fw_constants::kBuiltInRuleNames) names.emplace_back(name);
  return names;
}

std::u16string formatHResult(HRESULT code) {
  uint32_t number = static_cast<uint32_t>(code);
  if (number > 0x8006FFFFu) number -= 0x80070000u;
  char16_t buffer[512] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                number, kLanguageEnglishUS, buffer, 512, nullptr);
  std::u16string text(buffer, length < 512 ? length : 0);
  // The system's messages end with a line end, which would split the log line.
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  return text + u"(" + NorvString::Utf8ToWide(std::to_string(number)) + u")";
}

}  // namespace win_fw
