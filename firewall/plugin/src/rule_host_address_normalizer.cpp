#include "rule_host_address_normalizer.h"

#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "norv/string.h"

namespace norv {
namespace {

// The keywords the Windows Firewall understands in an address list, by their lower-case form.
// Built once, on first use (the initialisation of a function's static is free of races).
const std::map<std::u16string, std::u16string>& AddressKeywords() {
  static const std::map<std::u16string, std::u16string> keywords = {
      {u"*", u"*"},
      {u"defaultgateway", u"Defaultgateway"},
      {u"dhcp", u"DHCP"},
      {u"wins", u"WINS"},
      {u"localsubnet", u"LocalSubnet"}};
  return keywords;
}

bool IsAddressBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string TrimAddressBlanks(std::u16string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsAddressBlank(text[begin])) ++begin;
  while (end > begin && IsAddressBlank(text[end - 1])) --end;
  return std::u16string(text.substr(begin, end - begin));
}

// The parts of `text` between the separators; an empty part between two separators counts.
std::vector<std::u16string_view> SplitAt(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::u16string_view::npos ? at : at - start));
    if (at == std::u16string_view::npos) return parts;
    start = at + 1;
  }
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) {
  return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// A decimal number from `min` to `max` without leading zeros, at most three digits.
bool IsPlainDecimal(std::u16string_view text, int max) {
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text[0] == u'0') return false;
  int value = 0;
  for (char16_t c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - u'0');
  }
  return value <= max;
}

bool IsHexGroup(std::u16string_view text) {
  if (text.empty() || text.size() > 4) return false;
  for (char16_t c : text)
    if (!IsHexDigit(c)) return false;
  return true;
}

// The groups of one side of an IPv6 address; the dotted IPv4 form counts as two and may stand
// last on the right side only. -1 when the side is malformed.
int CountIPv6Groups(std::u16string_view side, bool ipv4Allowed) {
  if (side.empty()) return 0;
  const std::vector<std::u16string_view> groups = SplitAt(side, u':');
  int count = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (IsHexGroup(groups[i])) {
      ++count;
    } else if (ipv4Allowed && i + 1 == groups.size() &&
               RuleHostAddressNormalizer::isIPv4Address(groups[i])) {
      count += 2;
    } else {
      return -1;
    }
  }
  return count;
}

// An IPv6 address without a zone index: eight groups, or fewer with one "::" standing for the
// groups of zeros between them.
bool IsPlainIPv6(std::u16string_view text) {
  const size_t gap = text.find(u"::");
  if (gap == std::u16string_view::npos) return CountIPv6Groups(text, true) == 8;
  if (text.find(u"::", gap + 1) != std::u16string_view::npos) return false;
  const int head = CountIPv6Groups(text.substr(0, gap), false);
  const int tail = CountIPv6Groups(text.substr(gap + 2), true);
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

// An IPv6 prefix length: one or two decimal digits, or 100 to 128.
bool IsIPv6PrefixLength(std::u16string_view text) {
  if (text.size() == 1 || text.size() == 2) return IsDigit(text[0]) && IsDigit(text.back());
  return text.size() == 3 && IsPlainDecimal(text, 128) && text[0] == u'1';
}

}  // namespace

RuleHostAddressNormalizer::RuleHostAddressNormalizer(HostResolver resolver)
    : resolver_(std::move(resolver)) {
  if (!resolver_) throw std::invalid_argument("the address normaliser needs a host resolver");
}

std::u16string RuleHostAddressNormalizer::normalize(const std::u16string& list) const {
  std::set<std::u16string> result;
  for (std::u16string_view field : SplitAt(list, u',')) {
    const std::u16string item = TrimAddressBlanks(field);
    // An empty item names nothing, not even a host to look up.
    if (item.empty()) continue;
    const auto& keywords = AddressKeywords();
    auto keyword = keywords.find(NorvString::ToLower(item));
    if (keyword != keywords.end())
      result.insert(keyword->second);
    else
      normalizeAddress(item, result);
  }
  std::u16string joined;
  for (const std::u16string& text : result) {
    if (!joined.empty()) joined += u',';
    joined += text;
  }
  return joined;
}

void RuleHostAddressNormalizer::normalizeAddress(const std::u16string& item,
                                                 std::set<std::u16string>& result) const {
  std::u16string address = normalizeRange(item);
  if (address.empty()) address = normalizeSubnet(item);
  if (address.empty()) address = normalizeSingleAddress(item);
  if (!address.empty()) {
    result.insert(std::move(address));
    return;
  }
  for (const std::u16string& resolved : resolver_(item)) {
    std::u16string single = normalizeSingleAddress(resolved);
    if (!single.empty()) result.insert(std::move(single));
  }
}

std::u16string RuleHostAddressNormalizer::normalizeRange(const std::u16string& item) {
  if (item.find(u'-') == std::u16string::npos) return {};
  const std::vector<std::u16string_view> parts = SplitAt(item, u'-');
  if (parts.size() != 2) return {};
  const std::u16string first = TrimAddressBlanks(parts[0]);
  const std::u16string last = TrimAddressBlanks(parts[1]);
  if ((isIPv4Address(first) && isIPv4Address(last)) ||
      (isIPv6Address(first) && isIPv6Address(last)))
    return first + u"-" + last;
  return {};
}

std::u16string RuleHostAddressNormalizer::normalizeSubnet(const std::u16string& item) {
  if (item.find(u'/') == std::u16string::npos) return {};
  if (isIPv4Subnet(item) || isIPv6Subnet(item)) return item;
  const std::vector<std::u16string_view> parts = SplitAt(item, u'/');
  if (parts.size() != 2) return {};
  const std::u16string address = TrimAddressBlanks(parts[0]);
  const std::u16string mask = TrimAddressBlanks(parts[1]);
  if (isIPv4Address(address) && isIPv4Address(mask)) return address + u"/" + mask;
  return {};
}

std::u16string RuleHostAddressNormalizer::normalizeSingleAddress(const std::u16string& item) {
  if (isIPv4Address(item)) return item;
  if (!isIPv6Address(item)) return {};
  // No address holds a "%", so the zone index starts at the first one (cutting at a later one
  // would keep part of the zone).
  return item.substr(0, item.find(u'%'));
}

bool RuleHostAddressNormalizer::isIPv4Address(std::u16string_view text) {
  if (text.size() > 15) return false;
  const std::vector<std::u16string_view> octets = SplitAt(text, u'.');
  if (octets.size() != 4) return false;
  for (std::u16string_view octet : octets)
    if (!IsPlainDecimal(octet, 255)) return false;
  return true;
}

bool RuleHostAddressNormalizer::isIPv4Subnet(std::u16string_view text) {
  const size_t slash = text.find(u'/');
  if (slash == std::u16string_view::npos) return false;
  return isIPv4Address(text.substr(0, slash)) && IsPlainDecimal(text.substr(slash + 1), 32);
}

bool RuleHostAddressNormalizer::isIPv6Address(std::u16string_view text) {
  const size_t zone = text.find(u'%');
  if (zone == std::u16string_view::npos) return IsPlainIPv6(text);
  // A zone index is one or more characters of any kind.
  return zone + 1 < text.size() && IsPlainIPv6(text.substr(0, zone));
}

bool RuleHostAddressNormalizer::isIPv6Subnet(std::u16string_view text) {
  // The prefix length holds no "/", so it follows the last one; a zone index may hold one.
  const size_t slash = text.rfind(u'/');
  if (slash == std::u16string_view::npos) return false;
  return IsIPv6PrefixLength(text.substr(slash + 1)) && isIPv6Address(text.substr(0, slash));
}

}  // namespace norv
