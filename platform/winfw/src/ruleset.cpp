// The nftables ruleset of the effective policy.
#include "ruleset.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace winfw::ruleset {
namespace {

using nlohmann::json;

// These repeat the numbers of rule_model.cpp, where they are private to that file. Rules checked
// there are read here, so the two sets have to stay equal.
constexpr long kProtocolIcmp = 1;
constexpr long kProtocolTcp = 6;
constexpr long kProtocolUdp = 17;
constexpr long kProtocolIcmpV6 = 58;
constexpr long kProtocolAny = 256;
constexpr long kDirectionIn = 1;
constexpr long kDirectionOut = 2;
constexpr long kProfileAll = 0x7FFFFFFF;
// More items than this in one list are not a rule anyone writes; such a rule is left out rather
// than grown into a set of any size.
constexpr size_t kMaxItems = 10000;

// Thrown by the parsing helpers at the first value they cannot take and caught in Build for each
// rule, so one bad rule is reported with its reason while the others still load.
struct LeftOut {
  std::string reason;
};

// A parsed address item: a range of one family, or an interface keyword.
struct AddressItem {
  // Only a range fills `high` and only a subnet sets `prefix`, never both. With a keyword the
  // family means nothing, which is why ElementsOn looks at the keyword first.
  int family = 4;         // 4 or 6
  std::string low, high;  // texts written by inet_ntop from the parsed bytes
  bool range = false;     // low-high; otherwise low alone or low/prefix
  int prefix = -1;        // -1 for none
  std::string keyword;    // "LocalSubnet", "DefaultGateway", "DHCP", "WINS"; others empty
};

// A single port has `high` equal to `low`, so later code treats ports and ranges alike.
struct PortItem {
  long low = 0, high = 0;
};

struct IcmpItem {
  long type = 0;
  long code = -1;  // -1 for any
};

// A rule parsed from its stored values.
struct Parsed {
  bool inbound = true;
  bool allow = true;
  long profiles = kProfileAll;
  long protocol = kProtocolAny;
  // An empty list means "any" in these fields. In Elements an empty list means no address at all
  // unless `any` is set, so the two must not be mixed up.
  std::vector<PortItem> localPorts, remotePorts;             // empty for any
  std::vector<AddressItem> localAddresses, remoteAddresses;  // empty for any
  std::vector<IcmpItem> icmp;                                // empty for any
  bool anyInterfaceType = true;
  bool lan = false, wireless = false, remoteAccess = false;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The parts are views into `text`. Parse passes the property texts as temporaries, which live
// until the helper returns; the helpers therefore keep numbers and strings of their own and no
// view.
std::vector<std::string_view> Split(std::string_view text, char separator) {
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

bool Decimal(std::string_view text, long max, long* out) {
  // Ten digits keep the value below 10^10, which long long holds and a 32-bit long would not, so
  // the comparison with `max` sees the true number.
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > max) return false;
  *out = static_cast<long>(value);
  return true;
}

// A number property: the stored integer within [low, high], else the rule is left out.
long Number(const json& rule, const char* property, long fallback, long low, long high) {
  // Only a missing or null value takes the default. A wrong type or range throws instead, as a
  // guess would load another rule than the one stored.
  if (!rule.contains(property) || rule[property].is_null()) return fallback;
  const json& value = rule[property];
  if (!value.is_number_integer()) throw LeftOut{std::string(property) + " is not a number"};
  long long number = value.get<long long>();
  if (number < low || number > high)
    throw LeftOut{std::string(property) + " " + std::to_string(number) + " is out of range"};
  return static_cast<long>(number);
}

// A text property: empty when absent, null or empty; a value of another type leaves the rule out.
std::string Text(const json& rule, const char* property) {
  if (!rule.contains(property) || rule[property].is_null()) return {};
  if (!rule[property].is_string()) throw LeftOut{std::string(property) + " is not a text"};
  return rule[property].get<std::string>();
}

bool Flag(const json& rule, const char* property, bool fallback) {
  if (!rule.contains(property) || rule[property].is_null()) return fallback;
  if (!rule[property].is_boolean()) throw LeftOut{std::string(property) + " is not a flag"};
  return rule[property].get<bool>();
}

// A list text's items; none for "*" (any). Too many items leave the rule out.
std::vector<std::string_view> Items(std::string_view text, const char* property) {
  // To the callers an empty result means "any". A stray comma does not lead here: it yields an
  // empty item, which the item parsers refuse.
  if (text.empty() || text == "*") return {};
  auto items = Split(text, ',');
  if (items.size() > kMaxItems) throw LeftOut{std::string(property) + " has too many items"};
  return items;
}

std::vector<PortItem> Ports(const std::string& text, const char* property) {
  std::vector<PortItem> ports;
  for (std::string_view item : Items(text, property)) {
    auto bounds = Split(item, '-');
    PortItem port;
    // Only numbers are taken, so a keyword such as "RPC", which CanonicalPorts accepts, leaves the
    // rule out here.
    if (bounds.size() > 2 || !Decimal(bounds[0], 65535, &port.low))
      throw LeftOut{std::string(property) + " holds what is no port number or range"};
    port.high = port.low;
    if (bounds.size() == 2 && (!Decimal(bounds[1], 65535, &port.high) || port.high < port.low))
      throw LeftOut{std::string(property) + " holds what is no port number or range"};
    ports.push_back(port);
  }
  return ports;
}

// Returns the text inet_ntop writes, not the input. The script is put together from such rewritten
// addresses, numbers and fixed words; no text of a stored rule is copied into it as it came, and
// new matches have to keep to that.
std::optional<std::string> V4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  in_addr address{};
  std::string copy(text);
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return std::string(buffer);
}

std::optional<std::string> V6(std::string_view text, in6_addr* parsed = nullptr) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  in6_addr address{};
  std::string copy(text);
  if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
  if (parsed != nullptr) *parsed = address;
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
  return std::string(buffer);
}

// Takes text that V4 has produced: the result of inet_pton is not looked at, and a text that does
// not parse would come out as 0. Host byte order makes comparing and masking work on the numeric
// value.
uint32_t V4Number(const std::string& dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted.c_str(), &address);
  return ntohl(address.s_addr);
}

// A v4 mask as a prefix length (or a dotted mask with contiguous bits); -1 when it is neither.
int V4Prefix(std::string_view text) {
  long prefix = 0;
  if (Decimal(text, 32, &prefix)) return static_cast<int>(prefix);
  auto dotted = V4(text);
  if (!dotted) return -1;
  uint32_t bits = V4Number(*dotted);
  if ((~bits & (~bits + 1)) != 0) return -1;
  int length = 0;
  while (length < 32 && (bits & (0x80000000u >> length)) != 0) ++length;
  return length;
}

std::string V4Text(uint32_t number) {
  in_addr address{htonl(number)};
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

AddressItem Address(std::string_view item, const char* property) {
  static const char* const kExpressible[] = {"LocalSubnet", "DefaultGateway", "DHCP", "WINS"};
  static const char* const kInexpressible[] = {"DNS", "Intranet", "Internet", "RemoteCorpNetwork",
                                               "PlayToDevice"};
  AddressItem parsed;
  // These keywords stay unresolved in the parsed rule, because they stand for other addresses on
  // each interface; ElementsOn looks them up.
  for (const char* keyword : kExpressible)
    if (EqualsIgnoringCase(item, keyword)) {
      parsed.keyword = keyword;
      return parsed;
    }
  for (const char* keyword : kInexpressible)
    if (EqualsIgnoringCase(item, keyword))
      throw LeftOut{std::string(property) + " names " + keyword + ", which nothing here resolves"};
  const std::string bad = std::string(property) + " holds what is no address, range or subnet";
  size_t dash = item.find('-');
  if (dash != std::string_view::npos) {
    auto low = item.substr(0, dash), high = item.substr(dash + 1);
    // Unless both ends are IPv4 the range is tried as IPv6, where a mix of the two families fails
    // and leaves the rule out.
    if (auto a = V4(low), b = V4(high); a && b) {
      if (V4Number(*a) > V4Number(*b)) throw LeftOut{bad};
      parsed.low = *a;
      parsed.high = *b;
      parsed.range = true;
      return parsed;
    }
    in6_addr c{}, d{};
    auto a = V6(low, &c), b = V6(high, &d);
    if (!a || !b || std::memcmp(&c, &d, sizeof c) > 0) throw LeftOut{bad};
    parsed.family = 6;
    parsed.low = *a;
    parsed.high = *b;
    parsed.range = true;
    return parsed;
  }
  size_t slash = item.find('/');
  std::string_view address = item.substr(0, slash);
  if (auto v4 = V4(address)) {
    if (slash != std::string_view::npos) {
      parsed.prefix = V4Prefix(item.substr(slash + 1));
      if (parsed.prefix < 0) throw LeftOut{bad};
      uint32_t mask = parsed.prefix == 0 ? 0 : ~uint32_t{0} << (32 - parsed.prefix);
      parsed.low = V4Text(V4Number(*v4) & mask);
    } else {
      parsed.low = *v4;
    }
    return parsed;
  }
  in6_addr v6{};
  auto text = V6(address, &v6);
  if (!text) throw LeftOut{bad};
  parsed.family = 6;
  parsed.low = *text;
  if (slash != std::string_view::npos) {
    long prefix = 0;
    if (!Decimal(item.substr(slash + 1), 128, &prefix)) throw LeftOut{bad};
    parsed.prefix = static_cast<int>(prefix);
    for (int bit = parsed.prefix; bit < 128; ++bit)
      v6.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
    parsed.low = buffer;
  }
  return parsed;
}

std::vector<AddressItem> Addresses(const std::string& text, const char* property) {
  std::vector<AddressItem> addresses;
  for (std::string_view item : Items(text, property)) {
    // A text that is just "*" does not get this far, since Items returns nothing for it.
    if (item == "*") throw LeftOut{std::string(property) + " mixes \"*\" with other items"};
    addresses.push_back(Address(item, property));
  }
  return addresses;
}

std::vector<IcmpItem> Icmp(const std::string& text) {
  std::vector<IcmpItem> items;
  for (std::string_view item : Items(text, "IcmpTypesAndCodes")) {
    auto parts = Split(item, ':');
    IcmpItem icmp;
    // For "8:*" the second Decimal is not called and `code` keeps its -1, which Lines reads as any
    // code; "3:4" gives type 3 and code 4.
    if (parts.size() != 2 || !Decimal(parts[0], 255, &icmp.type) ||
        (parts[1] != "*" && !Decimal(parts[1], 255, &icmp.code)))
      throw LeftOut{"IcmpTypesAndCodes holds what is no type and code"};
    items.push_back(icmp);
  }
  return items;
}

void InterfaceTypes(const std::string& text, Parsed* parsed) {
  if (text.empty()) return;
  for (std::string_view item : Items(text, "InterfaceTypes")) {
    if (EqualsIgnoringCase(item, "All")) {
      parsed->lan = parsed->wireless = parsed->remoteAccess = true;
    } else if (EqualsIgnoringCase(item, "Lan")) {
      parsed->lan = true;
    } else if (EqualsIgnoringCase(item, "Wireless")) {
      parsed->wireless = true;
    } else if (EqualsIgnoringCase(item, "RemoteAccess")) {
      parsed->remoteAccess = true;
    } else {
      throw LeftOut{"InterfaceTypes holds an unknown interface type"};
    }
    parsed->anyInterfaceType = false;
  }
  // Naming all three types equals "All". It matters in AppliesTo, where only a rule for any type
  // reaches an interface whose type is not known.
  if (parsed->lan && parsed->wireless && parsed->remoteAccess) parsed->anyInterfaceType = true;
}

// What a rule names that no packet shows on this machine; empty when it names none of them.
std::string Unenforceable(const json& rule) {
  // The first property that is set gives the reason: a rule with both a program and a service is
  // reported for the program only.
  if (!Text(rule, "ApplicationName").empty()) return "names a program";
  if (!Text(rule, "ServiceName").empty()) return "names a service";
  if (!Text(rule, "LocalAppPackageId").empty()) return "names an app package";
  if (!Text(rule, "LocalUserOwner").empty()) return "names a user owner";
  // An authorised list or a security flag asks for authenticated connections, which nothing here
  // makes: taking the rule as if it asked nothing would open what it only opens to the authorised.
  if (!Text(rule, "LocalUserAuthorizedList").empty() ||
      !Text(rule, "RemoteUserAuthorizedList").empty() ||
      !Text(rule, "RemoteMachineAuthorizedList").empty())
    return "names authorised users or machines";
  if (Number(rule, "SecureFlags", 0, INT32_MIN, INT32_MAX) != 0)
    return "asks for authenticated connections";
  return {};
}

// Checks again how the properties fit together, without relying on the stored rule having gone
// through SetRuleProperty. The first failure throws, so the order of the checks decides which
// reason is reported.
Parsed Parse(const json& rule) {
  Parsed parsed;
  long direction = Number(rule, "Direction", kDirectionIn, kDirectionIn, kDirectionOut);
  parsed.inbound = direction == kDirectionIn;
  parsed.allow = Number(rule, "Action", 1, 0, 1) == 1;
  parsed.profiles = Number(rule, "Profiles", kProfileAll, INT32_MIN, INT32_MAX);
  if (parsed.profiles != kProfileAll && (parsed.profiles <= 0 || (parsed.profiles & ~7L) != 0))
    throw LeftOut{"Profiles " + std::to_string(parsed.profiles) + " names no profile type"};
  parsed.protocol = Number(rule, "Protocol", kProtocolAny, 0, kProtocolAny);
  parsed.localPorts = Ports(Text(rule, "LocalPorts"), "LocalPorts");
  parsed.remotePorts = Ports(Text(rule, "RemotePorts"), "RemotePorts");
  bool portsFit = parsed.protocol == kProtocolTcp || parsed.protocol == kProtocolUdp;
  // A port list of "*" has come back empty from Ports, so it passes with any protocol; "80" with
  // protocol 256 does not.
  if ((!parsed.localPorts.empty() || !parsed.remotePorts.empty()) && !portsFit)
    throw LeftOut{"ports need the protocol TCP or UDP"};
  parsed.icmp = Icmp(Text(rule, "IcmpTypesAndCodes"));
  if (!parsed.icmp.empty() && parsed.protocol != kProtocolIcmp &&
      parsed.protocol != kProtocolIcmpV6)
    throw LeftOut{"ICMP types need the protocol ICMP or ICMPv6"};
  parsed.localAddresses = Addresses(Text(rule, "LocalAddresses"), "LocalAddresses");
  parsed.remoteAddresses = Addresses(Text(rule, "RemoteAddresses"), "RemoteAddresses");
  InterfaceTypes(Text(rule, "InterfaceTypes"), &parsed);
  return parsed;
}

// An address range as a number of 128 bits (an IPv4 address in the low 32), both ends included.
using Address128 = unsigned __int128;
// One type for IPv4, IPv6 and ports lets Merged serve all three. A span does not tell its family,
// so the families have to stay in separate lists.
struct Span {
  Address128 low = 0, high = 0;
};

// The addresses of one family for an interface: the literal items and what the keywords stand
// for there. `any` is true when the list puts no bound on addresses.
struct Elements {
  bool any = true;
  std::vector<Span> v4, v6;
};

Address128 V6Number(const std::string& text) {
  in6_addr address{};
  inet_pton(AF_INET6, text.c_str(), &address);
  Address128 number = 0;
  // Takes the most significant byte first, so that numeric order is address order and ::1 becomes
  // 1.
  for (uint8_t byte : address.s6_addr) number = (number << 8) | byte;
  return number;
}

std::string V6Text(Address128 number) {
  in6_addr address{};
  for (int i = 15; i >= 0; --i, number >>= 8) address.s6_addr[i] = static_cast<uint8_t>(number);
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
  return buffer;
}

// The span of `low` with a prefix of `prefix` bits out of `bits`.
Span PrefixSpan(Address128 low, int prefix, int bits) {
  const int hostBits = bits - prefix;
  const Address128 hosts = hostBits >= 128 ? ~Address128{0} : (Address128{1} << hostBits) - 1;
  return {low & ~hosts, (low & ~hosts) | hosts};
}

void AddDotted(const std::string& dotted, std::vector<Span>* out) {
  if (dotted.empty() || dotted == "0.0.0.0") return;
  if (auto text = V4(dotted)) out->push_back({V4Number(*text), V4Number(*text)});
}

Elements ElementsOn(const std::vector<AddressItem>& items, const Interface& where) {
  Elements elements;
  if (items.empty()) return elements;
  // Set before any item is resolved. A list of only "DefaultGateway" on an interface without a
  // gateway stays bounded but has no spans, so the rule gets no line there; with `any` left true
  // it would match every address.
  elements.any = false;
  for (const auto& item : items) {
    if (item.keyword == "LocalSubnet") {
      for (const auto& [address, mask] : where.addresses) {
        auto a = V4(address);
        int prefix = V4Prefix(mask);
        if (!a || *a == "0.0.0.0" || prefix < 0) continue;
        elements.v4.push_back(PrefixSpan(V4Number(*a), prefix, 32));
      }
    } else if (item.keyword == "DefaultGateway") {
      AddDotted(where.gateway, &elements.v4);
    } else if (item.keyword == "DHCP") {
      AddDotted(where.dhcpServer, &elements.v4);
    } else if (item.keyword == "WINS") {
      AddDotted(where.wins, &elements.v4);
      AddDotted(where.wins2, &elements.v4);
    } else if (item.family == 4) {
      const Address128 low = V4Number(item.low);
      elements.v4.push_back(item.range         ? Span{low, V4Number(item.high)}
                            : item.prefix >= 0 ? PrefixSpan(low, item.prefix, 32)
                                               : Span{low, low});
    } else {
      const Address128 low = V6Number(item.low);
      elements.v6.push_back(item.range         ? Span{low, V6Number(item.high)}
                            : item.prefix >= 0 ? PrefixSpan(low, item.prefix, 128)
                                               : Span{low, low});
    }
  }
  return elements;
}

// The spans sorted, with those that overlap or touch made one: the least a set can hold for the
// same addresses or ports. nftables loads a set whose elements overlap far more slowly, and a
// match of one element needs no set at all.
std::vector<Span> Merged(std::vector<Span> spans) {
  // In the order of their low ends a span can join only the last one kept, so a single pass is
  // enough.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.low < b.low; });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    // Spans that merely touch are joined too: the ports 80, 81-90 and 85-100 become 80-100. The
    // largest number is tested first, because adding 1 to it would wrap to 0.
    if (!merged.empty() &&
        (merged.back().high == ~Address128{0} || span.low <= merged.back().high + 1)) {
      merged.back().high = std::max(merged.back().high, span.high);
      continue;
    }
    merged.push_back(span);
  }
  return merged;
}

// The prefix length when the span is one subnet of `bits` (an address alone is `bits`), else -1.
int PrefixOf(const Span& span, int bits) {
  for (int prefix = 0; prefix <= bits; ++prefix) {
    const Span subnet = PrefixSpan(span.low, prefix, bits);
    if (subnet.low == span.low && subnet.high == span.high) return prefix;
  }
  return -1;
}

// A match's value: the one element alone, or the set of them.
std::string MatchOf(const std::vector<std::string>& elements) {
  // Needs at least one element. Lines sees to that: it asks for no match on an empty port list and
  // skips a family without spans.
  if (elements.size() == 1) return elements[0];
  std::string out = "{ ";
  for (size_t i = 0; i < elements.size(); ++i) out += (i == 0 ? "" : ", ") + elements[i];
  return out + " }";
}

std::string AddressMatch(const std::vector<Span>& spans, int family) {
  const int bits = family == 4 ? 32 : 128;
  auto text = [&](Address128 number) {
    return family == 4 ? V4Text(static_cast<uint32_t>(number)) : V6Text(number);
  };
  std::vector<std::string> elements;
  for (const Span& span : Merged(spans)) {
    const int prefix = PrefixOf(span, bits);
    elements.push_back(prefix == bits ? text(span.low)
                       : prefix >= 0  ? text(span.low) + "/" + std::to_string(prefix)
                                      : text(span.low) + "-" + text(span.high));
  }
  return MatchOf(elements);
}

std::string PortMatch(const std::vector<PortItem>& ports) {
  // The ports 443, 80 and 81 come out as "{ 80-81, 443 }", and 443 alone as "443".
  std::vector<Span> spans;
  for (const auto& port : ports)
    spans.push_back({static_cast<Address128>(port.low), static_cast<Address128>(port.high)});
  std::vector<std::string> elements;
  for (const Span& span : Merged(spans)) {
    const auto low = static_cast<long>(span.low), high = static_cast<long>(span.high);
    elements.push_back(low == high ? std::to_string(low)
                                   : std::to_string(low) + "-" + std::to_string(high));
  }
  return MatchOf(elements);
}

bool AppliesTo(const Parsed& rule, const Interface* where) {
  // An interface not known at the load counts as public, type 4. `profiles` is a mask, so 6
  // applies on types 2 and 4 but not on 1.
  long profile = where != nullptr ? where->profile : 4;
  if ((rule.profiles & profile) == 0) return false;
  if (rule.anyInterfaceType) return true;
  if (where == nullptr) return false;  // an interface of unknown type
  return (where->type == "Lan" && rule.lan) || (where->type == "Wireless" && rule.wireless) ||
         (where->type == "RemoteAccess" && rule.remoteAccess);
}

// The nftables rules of one parsed rule in the chain of one interface (null for the interfaces
// that came after the load); each line ends with its verdict and the rule's comment.
std::vector<std::string> Lines(const Parsed& rule, const Interface* where, size_t position) {
  std::vector<std::string> lines;
  static const Interface kNoFacts{};
  const Interface& facts = where != nullptr ? *where : kNoFacts;
  Elements local = ElementsOn(rule.localAddresses, facts);
  Elements remote = ElementsOn(rule.remoteAddresses, facts);
  // Local and remote become source and destination by direction: this machine is the destination
  // of an inbound packet, so its port is "dport" there, and "sport" in an outbound rule.
  const char* localField = rule.inbound ? "daddr" : "saddr";
  const char* remoteField = rule.inbound ? "saddr" : "daddr";
  const char* localPort = rule.inbound ? "dport" : "sport";
  const char* remotePort = rule.inbound ? "sport" : "dport";

  std::string protocolMatch;
  // The protocol is given by number, and "th" reads the ports from the transport header, so TCP
  // and UDP need no separate wording.
  if (rule.protocol != kProtocolAny)
    protocolMatch = " meta l4proto " + std::to_string(rule.protocol);
  if (!rule.localPorts.empty())
    protocolMatch += std::string(" th ") + localPort + " " + PortMatch(rule.localPorts);
  if (!rule.remotePorts.empty())
    protocolMatch += std::string(" th ") + remotePort + " " + PortMatch(rule.remotePorts);
  std::vector<std::string> icmpMatches;
  const char* icmpName = rule.protocol == kProtocolIcmpV6 ? "icmpv6" : "icmp";
  // Each type and code pair gets a line of its own, since the two have to match together: for 3:4
  // and 11:0, one set of types and one of codes would also match 3:0.
  for (const auto& item : rule.icmp) {
    std::string match = std::string(" ") + icmpName + " type " + std::to_string(item.type);
    if (item.code >= 0) match += std::string(" ") + icmpName + " code " + std::to_string(item.code);
    icmpMatches.push_back(match);
  }
  // The empty match lets the loop at the end run once for a rule without ICMP types.
  if (icmpMatches.empty()) icmpMatches.push_back("");

  // The address families the rule can match: ICMP is IPv4's, ICMPv6 IPv6's.
  struct Family {
    int number;
    const char* keyword;
    const std::vector<Span>& localSet;
    const std::vector<Span>& remoteSet;
  };
  const Family families[] = {{4, "ip", local.v4, remote.v4}, {6, "ip6", local.v6, remote.v6}};
  std::vector<std::string> addressMatches;
  if (local.any && remote.any) {
    addressMatches.push_back("");
  } else {
    // A packet is of one family, so a list with both IPv4 and IPv6 addresses needs two lines.
    for (const auto& family : families) {
      if (family.number == 6 && rule.protocol == kProtocolIcmp) continue;
      if (family.number == 4 && rule.protocol == kProtocolIcmpV6) continue;
      if ((!local.any && family.localSet.empty()) || (!remote.any && family.remoteSet.empty()))
        continue;
      std::string match;
      if (!local.any)
        match += std::string(" ") + family.keyword + " " + localField + " " +
                 AddressMatch(family.localSet, family.number);
      if (!remote.any)
        match += std::string(" ") + family.keyword + " " + remoteField + " " +
                 AddressMatch(family.remoteSet, family.number);
      addressMatches.push_back(match);
    }
  }
  // The comment holds the rule's position in the input, which ListRules hands back beside the
  // counters, and so ties them to the rule. Chain cuts a line at " counter " to get its match, so
  // the counter has to stay the first thing after the match.
  const std::string tail = std::string(" counter ") + (rule.allow ? "accept" : "drop") +
                           " comment \"" + std::to_string(position) + "\"";
  for (const auto& address : addressMatches)
    for (const auto& icmp : icmpMatches) lines.push_back(address + protocolMatch + icmp + tail);
  return lines;
}

// `position` is an index into the input's rules and into the outcomes alike. Rules that are
// disabled or left out have no entry, so positions can have gaps.
struct Entry {
  size_t position;
  Parsed parsed;
};

// One chain of one direction for one interface (or, with null, every interface not known at the
// load), judged by its profile as the firewall does.
std::string Chain(const std::string& name, bool inbound, const Profile& profile,
                  const Interface* where, const std::vector<Entry>& entries,
                  std::vector<RuleOutcome>& outcomes) {
  std::string chain = "  chain " + name + " {\n";
  // With the profile off, one accept stands in for all rules, and none of them gains a line in
  // this chain.
  if (!profile.enabled) return chain + "    accept\n  }\n";
  // Block rules go in the first pass and allow rules in the second. nftables acts on the first
  // verdict it meets, so a block rule wins over an allow rule for the same packet whatever their
  // order in the policy.
  for (int pass = 0; pass < 2; ++pass) {
    bool allowPass = pass == 1;
    if (allowPass && inbound && profile.blockAllInbound) break;
    for (const auto& entry : entries) {
      if (entry.parsed.inbound != inbound || entry.parsed.allow != allowPass) continue;
      if (!AppliesTo(entry.parsed, where)) continue;
      for (const auto& line : Lines(entry.parsed, where, entry.position)) {
        // A packet a block rule drops is logged first (the service reports it as an event): the
        // same match with a log statement and no verdict.
        if (!allowPass)
          chain += "   " + line.substr(0, line.rfind(" counter ")) + " log prefix \"winfw " +
                   (inbound ? "i " : "o ") + std::to_string(entry.position) + "\" group " +
                   std::to_string(kLogGroup) + "\n";
        chain += "   " + line + "\n";
        // Counts the lines with a verdict over all chains, not the log lines: a rule with one line
        // on each of two interfaces and one in the chain for the others ends at 3.
        ++outcomes[entry.position].nftRules;
      }
    }
  }
  // The default action ends the chain with a verdict, so no packet returns to the chain that
  // jumped here. These lines carry no comment and are therefore listed with the position -1; in
  // the log prefix a "d" stands where a rule's number would.
  bool allowed = inbound ? profile.inboundAllowed : profile.outboundAllowed;
  if (!allowed)
    chain += std::string("    log prefix \"winfw ") + (inbound ? "i" : "o") + " d\" group " +
             std::to_string(kLogGroup) + "\n";
  chain += std::string("    counter ") + (allowed ? "accept" : "drop") + "\n  }\n";
  return chain;
}

const Profile& ProfileFor(const Input& input, long type) {
  // Every type other than 1 and 2 gets the public profile at index 2.
  return input.profiles[type == 1 ? 0 : type == 2 ? 1 : 2];
}

}  // namespace

Profile ProfileOf(const json& values) {
  Profile profile;
  auto flag = [&](const char* name, bool fallback) {
    if (!values.is_object() || !values.contains(name)) return fallback;
    const json& value = values[name];
    if (value.is_boolean()) return value.get<bool>();
    // Integers are taken beside booleans because CheckPolicyValue gives flags and actions alike as
    // 0 or 1.
    if (value.is_number_integer()) return value.get<long long>() != 0;
    return fallback;
  };
  // The fallbacks equal those of DefaultPolicyValue and have to change with them, or a missing
  // value would be enforced otherwise than it is reported.
  profile.enabled = flag("FirewallEnabled", true);
  profile.blockAllInbound = flag("BlockAllInboundTraffic", false);
  profile.inboundAllowed = flag("DefaultInboundAction", false);
  profile.outboundAllowed = flag("DefaultOutboundAction", true);
  return profile;
}

// The comparison is exact, and whatever is not recognised, an empty text included, counts as
// public.
long ProfileOfCategory(const std::string& category) {
  if (category == "domain") return 1;
  if (category == "private") return 2;
  return 4;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kLoaded:
      return "loaded";
    case Outcome::kDisabled:
      return "disabled";
    case Outcome::kNotEnforced:
      return "not enforced";
    case Outcome::kLeftOut:
      return "left out";
  }
  // Reached only with a value outside the enumeration. The switch has no default, so a compiler
  // can warn when a new outcome is not handled.
  return "left out";
}

// Parses each rule once and then writes it out for each interface, because profile, interface type
// and address keywords are settled there. Each turn of the loop adds exactly one outcome, also on
// the early `continue`: Chain finds outcomes by the rule's position, and a missing one would shift
// the counts.
Ruleset Build(const Input& input) {
  Ruleset ruleset;
  std::vector<Entry> entries;
  static const json kNoRules = json::array();
  // When the rules are not an array, the table is still built, with the profiles' default actions
  // alone.
  const json& rules = input.rules.is_array() ? input.rules : kNoRules;
  for (size_t position = 0; position < rules.size(); ++position) {
    const json& rule = rules[position];
    RuleOutcome outcome;
    if (rule.is_object() && rule.contains("Name") && rule["Name"].is_string())
      outcome.name = rule["Name"].get<std::string>();
    try {
      if (!rule.is_object()) throw LeftOut{"the rule is not an object"};
      // Asked before the rest is parsed, so a disabled rule is reported as disabled even if its
      // other values are unreadable.
      if (!Flag(rule, "Enabled", false)) {
        outcome.outcome = Outcome::kDisabled;
        ruleset.rules.push_back(std::move(outcome));
        continue;
      }
      // Parsing comes before the question whether the rule can be enforced: one that names a
      // program and also holds a bad port is reported as left out.
      Parsed parsed = Parse(rule);
      std::string unenforceable = Unenforceable(rule);
      if (!unenforceable.empty()) {
        // Nothing on this machine tells which program, service or user a packet belongs to,
        // so the rule matches no packet at all.
        outcome.outcome = Outcome::kNotEnforced;
        outcome.reason = unenforceable;
      } else {
        entries.push_back({position, std::move(parsed)});
      }
    } catch (const LeftOut& leftOut) {
      outcome.outcome = Outcome::kLeftOut;
      outcome.reason = leftOut.reason;
    }
    ruleset.rules.push_back(std::move(outcome));
  }

  std::string table = std::string("table ") + kFamily + " " + kTable;
  std::string& script = ruleset.script;
  // Made when missing and removed, then made anew: one transaction replaces the whole table.
  script = table + "\ndelete " + table + "\n" + table + " {\n";
  // Loopback and packets of established or related connections are accepted before any jump, so
  // the interface chains judge only the remaining traffic, such as the first packet of a
  // connection.
  std::string input4 =
      "  chain input {\n    type filter hook input priority filter; policy accept;\n"
      "    iif \"lo\" accept\n    ct state established,related accept\n";
  std::string output4 =
      "  chain output {\n    type filter hook output priority filter; policy accept;\n"
      "    oif \"lo\" accept\n    ct state established,related accept\n";
  std::string chains;
  for (const auto& where : input.interfaces) {
    std::string index = std::to_string(where.index);
    // "iif" compares the interface's index, so an interface made anew under another index falls to
    // the chain for the others until the next load.
    input4 += "    iif " + index + " jump in_" + index + "\n";
    output4 += "    oif " + index + " jump out_" + index + "\n";
    const Profile& profile = ProfileFor(input, where.profile);
    chains += Chain("in_" + index, true, profile, &where, entries, ruleset.rules);
    chains += Chain("out_" + index, false, profile, &where, entries, ruleset.rules);
  }
  // Interfaces that came after the load are public networks of unknown type until the next one.
  input4 += "    jump in_other\n  }\n";
  // The jump without a condition has to come last. As each interface chain ends in a verdict, only
  // packets of interfaces not listed above reach it, and the base chain's own policy is left with
  // nothing to decide.
  output4 += "    jump out_other\n  }\n";
  chains += Chain("in_other", true, ProfileFor(input, 4), nullptr, entries, ruleset.rules);
  chains += Chain("out_other", false, ProfileFor(input, 4), nullptr, entries, ruleset.rules);
  script += input4 + output4 + chains + "}\n";
  return ruleset;
}

// Naming the table first creates it when it is missing, so the delete succeeds either way and the
// script can be run twice.
std::string RemoveScript() {
  std::string table = std::string("table ") + kFamily + " " + kTable;
  return table + "\ndelete " + table + "\n";
}

}  // namespace winfw::ruleset
