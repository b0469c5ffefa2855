// Property checks and canonical forms of the firewall's rules and policy values.
#include "rule_model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "win32/file.h"
#include "win32/utf.h"

namespace winfw {
namespace {

using nlohmann::json;

// These are the IANA protocol numbers. 256 lies just past the one-byte protocol field of an IP
// header, so as "any protocol" it collides with no real one.
constexpr long kProtocolIcmp = 1;
constexpr long kProtocolTcp = 6;
constexpr long kProtocolUdp = 17;
constexpr long kProtocolIcmpV6 = 58;
constexpr long kProtocolAny = 256;
constexpr long kDirectionIn = 1;
constexpr long kDirectionOut = 2;
constexpr long kProfileAll = 0x7FFFFFFF;
// Longer texts are refused rather than stored: they fit no property of a rule.
constexpr size_t kMaxTextBytes = 16 * 1024;

struct PropertyInfo {
  const char* name;
  PropertyType type;
};

// One table drives the type lookup, the property list, the fresh rule and the order in which
// CheckRule applies the values. The size in the array's type has to match the entries: with fewer
// of them the last ones would hold a null name, which the comparison in RulePropertyType cannot
// read.
constexpr std::array<PropertyInfo, 24> kRuleProperties = {{
    {"Name", PropertyType::kText},
    {"Description", PropertyType::kText},
    {"ApplicationName", PropertyType::kText},
    {"ServiceName", PropertyType::kText},
    {"Protocol", PropertyType::kNumber},
    {"LocalPorts", PropertyType::kText},
    {"RemotePorts", PropertyType::kText},
    {"LocalAddresses", PropertyType::kText},
    {"RemoteAddresses", PropertyType::kText},
    {"IcmpTypesAndCodes", PropertyType::kText},
    {"Direction", PropertyType::kNumber},
    {"InterfaceTypes", PropertyType::kText},
    {"Enabled", PropertyType::kBool},
    {"Grouping", PropertyType::kText},
    {"Profiles", PropertyType::kNumber},
    {"EdgeTraversal", PropertyType::kBool},
    {"Action", PropertyType::kNumber},
    {"EdgeTraversalOptions", PropertyType::kNumber},
    {"LocalAppPackageId", PropertyType::kText},
    {"LocalUserOwner", PropertyType::kText},
    {"LocalUserAuthorizedList", PropertyType::kText},
    {"RemoteUserAuthorizedList", PropertyType::kText},
    {"RemoteMachineAuthorizedList", PropertyType::kText},
    {"SecureFlags", PropertyType::kNumber},
}};

constexpr std::array<PropertyInfo, 6> kPolicyValues = {{
    {"FirewallEnabled", PropertyType::kBool},
    {"BlockAllInboundTraffic", PropertyType::kBool},
    {"DefaultInboundAction", PropertyType::kNumber},
    {"DefaultOutboundAction", PropertyType::kNumber},
    {"NotificationsDisabled", PropertyType::kBool},
    {"UnicastResponsesToMulticastBroadcastDisabled", PropertyType::kBool},
}};

// The casts are needed because std::tolower is undefined for negative values, and a UTF-8 byte
// above 127 is negative where char is signed.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The keyword's own spelling when `item` is one of `keywords` in any letter case.
template <size_t N>
std::optional<std::string> Keyword(std::string_view item,
                                   const std::array<const char*, N>& keywords) {
  // Returning the table's spelling and not the caller's makes the stored form canonical:
  // "localsubnet" and "LOCALSUBNET" both come out as "LocalSubnet".
  for (const char* keyword : keywords)
    if (EqualsIgnoringCase(item, keyword)) return std::string(keyword);
  return std::nullopt;
}

// Gives one part more than there are separators, empty ones included: "80,,443" gives "80", "" and
// "443", and an empty text gives one empty part. The item parsers refuse an empty part, which is
// how stray commas are caught. The parts are views into `text`, which has to outlive them.
std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// A decimal number of at most `digits` digits no larger than `max`.
bool Number(std::string_view text, long max, long* out) {
  // Signs and spaces fail the digit test, so " 443" is no number; leading zeros pass, and "0080"
  // gives 80. `out` is written only on success.
  if (text.empty() || text.size() > 10) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > max) return false;
  *out = value;
  return true;
}

bool ParseV4(std::string_view text, in_addr* out) {
  if (text.empty() || text.size() > 15) return false;
  std::string copy(text);
  return inet_pton(AF_INET, copy.c_str(), out) == 1;
}

bool ParseV6(std::string_view text, in6_addr* out) {
  if (text.empty() || text.size() > 45) return false;
  std::string copy(text);
  return inet_pton(AF_INET6, copy.c_str(), out) == 1;
}

std::string V4Text(in_addr address) {
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

std::string V6Text(const in6_addr& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
  return buffer;
}

// A v4 mask as a prefix length or a dotted mask whose bits are contiguous.
bool V4Mask(std::string_view text, uint32_t* mask) {
  long prefix = 0;
  // A prefix of 0 has a case of its own because shifting a 32-bit value by 32 is undefined; "24"
  // gives 0xFFFFFF00.
  if (Number(text, 32, &prefix)) {
    *mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return true;
  }
  in_addr dotted{};
  if (!ParseV4(text, &dotted)) return false;
  uint32_t bits = ntohl(dotted.s_addr);
  if ((~bits & (~bits + 1)) != 0) return false;  // ones must run from the top without a gap
  *mask = bits;
  return true;
}

// One address item: a single address, a subnet, or a range; its canonical text.
std::optional<std::string> AddressItem(std::string_view item) {
  static constexpr std::array<const char*, 9> kKeywords = {
      "LocalSubnet",       "DNS",         "DHCP", "WINS", "DefaultGateway", "Intranet", "Internet",
      "RemoteCorpNetwork", "PlayToDevice"};
  if (auto keyword = Keyword(item, kKeywords)) return keyword;
  size_t dash = item.find('-');
  if (dash != std::string_view::npos) {
    std::string_view low = item.substr(0, dash), high = item.substr(dash + 1);
    in_addr a{}, b{};
    if (ParseV4(low, &a) && ParseV4(high, &b)) {
      if (ntohl(a.s_addr) > ntohl(b.s_addr)) return std::nullopt;
      return V4Text(a) + "-" + V4Text(b);
    }
    in6_addr c{}, d{};
    if (ParseV6(low, &c) && ParseV6(high, &d)) {
      // The 16 bytes stand in network order, most significant first, so the bytewise comparison is
      // also the numeric one.
      if (std::memcmp(&c, &d, sizeof c) > 0) return std::nullopt;
      return V6Text(c) + "-" + V6Text(d);
    }
    return std::nullopt;
  }
  size_t slash = item.find('/');
  std::string_view address = item.substr(0, slash);
  in_addr v4{};
  if (ParseV4(address, &v4)) {
    if (slash == std::string_view::npos) return V4Text(v4);
    uint32_t mask = 0;
    if (!V4Mask(item.substr(slash + 1), &mask)) return std::nullopt;
    in_addr network{htonl(ntohl(v4.s_addr) & mask)};
    in_addr dotted{htonl(mask)};
    return V4Text(network) + "/" + V4Text(dotted);
  }
  in6_addr v6{};
  if (!ParseV6(address, &v6)) return std::nullopt;
  if (slash == std::string_view::npos) return V6Text(v6);
  long prefix = 0;
  if (!Number(item.substr(slash + 1), 128, &prefix)) return std::nullopt;
  // Clears each bit from the prefix on. For /20 the loop starts in byte 2 with the bit 0x08 and
  // runs to bit 127; /128 clears nothing.
  for (int bit = static_cast<int>(prefix); bit < 128; ++bit)
    v6.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  return V6Text(v6) + "/" + std::to_string(prefix);
}

// `rule` has to hold the property, since the const operator[] of a json object must not be asked
// for a missing key. Null and "*" both count as no ports.
bool HasPorts(const json& rule, const char* property) {
  const json& value = rule[property];
  return value.is_string() && value.get<std::string>() != "*";
}

bool PortsFitProtocol(long protocol) {
  return protocol == kProtocolTcp || protocol == kProtocolUdp;
}
bool IcmpFitsProtocol(long protocol) {
  return protocol == kProtocolIcmp || protocol == kProtocolIcmpV6;
}

std::u16string ExpandVariables(const std::u16string& text) {
  // The call without a buffer returns the size needed, terminator included. The environment can
  // change before the second call; when the text no longer fits, `written` exceeds `needed` and
  // the unexpanded text is returned.
  DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (needed == 0) return text;
  std::u16string out(needed, u'\0');
  DWORD written = ExpandEnvironmentStringsW(text.c_str(), out.data(), needed);
  if (written == 0 || written > needed) return text;
  out.resize(std::char_traits<char16_t>::length(out.c_str()));
  return out;
}

// The text form a text property stores: null for an absent or empty text.
HRESULT TextValue(const json& value, std::optional<std::string>* out) {
  if (value.is_null()) {
    out->reset();
    return S_OK;
  }
  if (!value.is_string()) return E_INVALIDARG;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxTextBytes) return E_INVALIDARG;
  if (text.empty())
    out->reset();
  else
    *out = text;
  return S_OK;
}

json TextJson(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

// An empty or null text clears a property to null, with exceptions: Name refuses it, and the
// address lists and interface types go back to "*" and "All". Ports and ICMP types are judged
// against the protocol the rule has at that moment, so a caller sets the protocol first.
HRESULT SetText(json& rule, const std::string& property, const json& value) {
  std::optional<std::string> text;
  if (HRESULT hr = TextValue(value, &text); FAILED(hr)) return hr;
  long protocol = rule["Protocol"].get<long>();
  if (property == "Name") {
    if (!text) return E_INVALIDARG;
  } else if (property == "ApplicationName") {
    // Variables are expanded when the property is set, with the environment of the process that
    // runs this code; the rule keeps the resulting path and not the %NAME% text.
    if (text) text = win32::Utf16ToUtf8(ExpandVariables(win32::Utf8ToUtf16(*text)));
  } else if (property == "LocalPorts" || property == "RemotePorts") {
    if (text) {
      std::string canonical;
      if (!CanonicalPorts(*text, &canonical)) return E_INVALIDARG;
      if (canonical != "*" && !PortsFitProtocol(protocol)) return E_INVALIDARG;
      text = canonical;
    }
  } else if (property == "LocalAddresses" || property == "RemoteAddresses") {
    std::string canonical = "*";
    if (text && !CanonicalAddresses(*text, &canonical)) return E_INVALIDARG;
    text = canonical;
  } else if (property == "IcmpTypesAndCodes") {
    if (text) {
      std::string canonical;
      // Unlike a port list, "*" gets no exemption here: any text that is not empty needs the
      // protocol ICMP or ICMPv6.
      if (!CanonicalIcmpTypes(*text, &canonical) || !IcmpFitsProtocol(protocol))
        return E_INVALIDARG;
      text = canonical;
    }
  } else if (property == "InterfaceTypes") {
    std::string canonical = "All";
    if (text && !CanonicalInterfaceTypes(*text, &canonical)) return E_INVALIDARG;
    text = canonical;
  }
  rule[property] = TextJson(text);
  return S_OK;
}

HRESULT SetNumber(json& rule, const std::string& property, const json& value) {
  if (!value.is_number_integer()) return E_INVALIDARG;
  long long wide = value.get<long long>();
  if (wide < INT32_MIN || wide > INT32_MAX) return E_INVALIDARG;
  long number = static_cast<long>(wide);
  bool edgeTraversal = rule["EdgeTraversal"].get<bool>();
  if (property == "Protocol") {
    if (number < 0 || number > kProtocolAny) return E_INVALIDARG;
    // A rule with real ports refuses the change, so they have to be cleared first. From TCP with
    // "80" to protocol 1 fails; with "*" it succeeds.
    if (!PortsFitProtocol(number) &&
        (HasPorts(rule, "LocalPorts") || HasPorts(rule, "RemotePorts")))
      return E_INVALIDARG;
    // A port list of "*" means no ports; it goes with a protocol that has none.
    if (!PortsFitProtocol(number)) {
      rule["LocalPorts"] = nullptr;
      rule["RemotePorts"] = nullptr;
    }
    // ICMP types are dropped without an error, so going from ICMP to TCP loses them, while going
    // between ICMP and ICMPv6 keeps them.
    if (!IcmpFitsProtocol(number)) rule["IcmpTypesAndCodes"] = nullptr;
  } else if (property == "Direction") {
    if (number != kDirectionIn && number != kDirectionOut) return E_INVALIDARG;
    if (number == kDirectionOut && edgeTraversal) return E_INVALIDARG;
  } else if (property == "Action") {
    if (number != 0 && number != 1) return E_INVALIDARG;
  } else if (property == "Profiles") {
    // Either the value for all profiles or a mask made of 1, 2 and 4: 6 passes as private and
    // public together, while 0 and 8 are refused.
    if (number != kProfileAll && (number <= 0 || (number & ~7L) != 0)) return E_INVALIDARG;
  } else if (property == "EdgeTraversalOptions") {
    if (number < 0 || number > 3) return E_INVALIDARG;
    // This check, the one on Direction above and the one in SetBool keep edge traversal off
    // outbound rules whichever property is set first.
    if (number != 0 && rule["Direction"].get<long>() == kDirectionOut) return E_INVALIDARG;
    rule["EdgeTraversal"] = number != 0;
  }
  rule[property] = number;
  return S_OK;
}

HRESULT SetBool(json& rule, const std::string& property, const json& value) {
  if (!value.is_boolean()) return E_INVALIDARG;
  bool flag = value.get<bool>();
  if (property == "EdgeTraversal") {
    if (flag && rule["Direction"].get<long>() == kDirectionOut) return E_INVALIDARG;
    // Keeps the flag and the options in step, as SetNumber does from the other side: one is on
    // exactly when the other is not 0.
    rule["EdgeTraversalOptions"] = flag ? 1 : 0;
  }
  rule[property] = flag;
  return S_OK;
}

}  // namespace

bool RulePropertyType(std::string_view property, PropertyType* type) {
  for (const auto& info : kRuleProperties)
    if (property == info.name) {
      *type = info.type;
      return true;
    }
  return false;
}

const std::vector<std::string>& RuleProperties() {
  // Built on first use; the language makes the initialisation of a local static thread-safe, and
  // the reference stays valid afterwards.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const auto& info : kRuleProperties) list.emplace_back(info.name);
    return list;
  }();
  return names;
}

json NewRule() {
  json rule = json::object();
  // Every property gets its key, null where no default follows. The setters rely on that: they
  // read Protocol, Direction, EdgeTraversal and the port lists without looking whether they are
  // there.
  for (const auto& info : kRuleProperties) rule[info.name] = nullptr;
  rule["Protocol"] = kProtocolAny;
  rule["LocalAddresses"] = "*";
  rule["RemoteAddresses"] = "*";
  rule["Direction"] = kDirectionIn;
  rule["InterfaceTypes"] = "All";
  rule["Enabled"] = false;
  rule["Profiles"] = kProfileAll;
  rule["EdgeTraversal"] = false;
  rule["Action"] = 1;
  rule["EdgeTraversalOptions"] = 0;
  rule["SecureFlags"] = 0;
  return rule;
}

HRESULT SetRuleProperty(json& rule, std::string_view property, const json& value) {
  PropertyType type{};
  if (!RulePropertyType(property, &type)) return E_INVALIDARG;
  // The setter works on a copy, so a failure halfway leaves the caller's rule as it was.
  json changed = rule;
  std::string name(property);
  HRESULT hr = S_OK;
  switch (type) {
    case PropertyType::kText:
      hr = SetText(changed, name, value);
      break;
    case PropertyType::kNumber:
      hr = SetNumber(changed, name, value);
      break;
    case PropertyType::kBool:
      hr = SetBool(changed, name, value);
      break;
  }
  if (SUCCEEDED(hr)) rule = std::move(changed);
  return hr;
}

HRESULT CheckRule(const json& candidate, json* rule) {
  if (!candidate.is_object()) return E_INVALIDARG;
  // Unknown names are refused up front, because the loops below ask only for the names they know
  // and would pass over a misspelt one.
  for (const auto& [key, value] : candidate.items()) {
    PropertyType type{};
    if (!RulePropertyType(key, &type)) return E_INVALIDARG;
  }
  json built = NewRule();
  // The protocol and direction first, so that the ports, ICMP types and edge traversal are judged
  // against the rule's own; the options before the flag, which has the last word.
  static const std::vector<std::string> kFirst = {"Protocol", "Direction", "EdgeTraversalOptions"};
  for (const auto& key : kFirst)
    if (candidate.contains(key))
      if (HRESULT hr = SetRuleProperty(built, key, candidate[key]); FAILED(hr)) return hr;
  for (const auto& info : kRuleProperties) {
    std::string key = info.name;
    if (!candidate.contains(key) || std::find(kFirst.begin(), kFirst.end(), key) != kFirst.end())
      continue;
    // A missing key keeps the default from NewRule, but a null is a value like any other: it
    // clears a text and fails for a number or a flag.
    if (HRESULT hr = SetRuleProperty(built, key, candidate[key]); FAILED(hr)) return hr;
  }
  if (!built["Name"].is_string()) return E_INVALIDARG;
  *rule = std::move(built);
  return S_OK;
}

const std::vector<std::string>& PolicyValueNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const auto& info : kPolicyValues) list.emplace_back(info.name);
    return list;
  }();
  return names;
}

bool PolicyValueType(std::string_view name, PropertyType* type) {
  for (const auto& info : kPolicyValues)
    if (name == info.name) {
      *type = info.type;
      return true;
    }
  return false;
}

// An unknown name gives 0 as well; only PolicyValueType tells it apart.
long DefaultPolicyValue(std::string_view name) {
  if (name == "FirewallEnabled") return 1;
  if (name == "DefaultOutboundAction") return 1;  // allow
  return 0;  // inbound blocked; nothing blocked wholesale; notifications and responses on
}

// Flags take json booleans only and actions the integers 0 and 1 only, so 1 for FirewallEnabled is
// refused, and so is true for DefaultInboundAction. `stored` is untouched on failure.
HRESULT CheckPolicyValue(std::string_view name, const json& value, long* stored) {
  PropertyType type{};
  if (!PolicyValueType(name, &type)) return E_INVALIDARG;
  if (type == PropertyType::kBool) {
    if (!value.is_boolean()) return E_INVALIDARG;
    *stored = value.get<bool>() ? 1 : 0;
    return S_OK;
  }
  if (!value.is_number_integer()) return E_INVALIDARG;
  long long number = value.get<long long>();
  if (number != 0 && number != 1) return E_INVALIDARG;
  *stored = static_cast<long>(number);
  return S_OK;
}

// One type and not a mask: 3 is a valid Profiles value of a rule, but no profile type.
bool IsProfileType(long type) { return type == 1 || type == 2 || type == 4; }

bool CanonicalAddresses(std::string_view text, std::string* out) {
  if (text.empty() || text == "*") {
    *out = "*";
    return true;
  }
  std::vector<std::string> items;
  for (std::string_view item : SplitAt(text, ',')) {
    if (item == "*") return false;  // "any" stands alone
    auto canonical = AddressItem(item);
    if (!canonical) return false;
    items.push_back(*canonical);
  }
  *out = Join(items);
  return true;
}

bool CanonicalPorts(std::string_view text, std::string* out) {
  static constexpr std::array<const char*, 8> kKeywords = {
      "RPC", "RPC-EPMap", "IPHTTPS", "IPHTTPSIn", "IPHTTPSOut", "Teredo", "Ply2Disc", "mDNS"};
  if (text == "*") {
    *out = "*";
    return true;
  }
  std::vector<std::string> items;
  for (std::string_view item : SplitAt(text, ',')) {
    // Keywords are looked up before the split at '-', because "RPC-EPMap" holds a dash itself.
    if (auto keyword = Keyword(item, kKeywords)) {
      items.push_back(*keyword);
      continue;
    }
    auto bounds = SplitAt(item, '-');
    long low = 0, high = 0;
    if (bounds.size() > 2 || !Number(bounds[0], 65535, &low)) return false;
    high = low;
    // "80" leaves `high` equal to `low`; "8000-8010" needs two numbers in ascending order, and
    // "8010-8000" or "80-" is refused.
    if (bounds.size() == 2 && (!Number(bounds[1], 65535, &high) || high < low)) return false;
    items.push_back(bounds.size() == 2 ? std::to_string(low) + "-" + std::to_string(high)
                                       : std::to_string(low));
  }
  *out = Join(items);
  return true;
}

bool CanonicalIcmpTypes(std::string_view text, std::string* out) {
  if (text == "*") {
    *out = "*";
    return true;
  }
  std::vector<std::string> items;
  for (std::string_view item : SplitAt(text, ',')) {
    auto parts = SplitAt(item, ':');
    long type = 0, code = 0;
    if (parts.size() != 2 || !Number(parts[0], 255, &type)) return false;
    // The code has to be given: "8" alone is one part and is refused, "8:*" stands for every code,
    // and "08:00" is stored as "8:0".
    if (parts[1] == "*") {
      items.push_back(std::to_string(type) + ":*");
      continue;
    }
    if (!Number(parts[1], 255, &code)) return false;
    items.push_back(std::to_string(type) + ":" + std::to_string(code));
  }
  *out = Join(items);
  return true;
}

bool CanonicalInterfaceTypes(std::string_view text, std::string* out) {
  static constexpr std::array<const char*, 4> kTypes = {"All", "Lan", "Wireless", "RemoteAccess"};
  std::vector<std::string> items;
  for (std::string_view item : SplitAt(text, ',')) {
    auto type = Keyword(item, kTypes);
    if (!type) return false;
    // Dropping duplicates comes before the check that All stands alone, so "all,All" passes as
    // "All" while "All,Lan" is refused.
    if (std::find(items.begin(), items.end(), *type) == items.end()) items.push_back(*type);
  }
  if (items.size() > 1 && std::find(items.begin(), items.end(), "All") != items.end()) return false;
  *out = Join(items);
  return true;
}

}  // namespace winfw
