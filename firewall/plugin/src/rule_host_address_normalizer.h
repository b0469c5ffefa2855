// norv::RuleHostAddressNormalizer turns the free comma list of a rule's local or remote addresses
// into the form the Windows Firewall accepts: keywords in their canonical spelling, addresses,
// ranges and subnets checked (zone indexes dropped from single addresses), host names replaced by
// the addresses the resolver gives, duplicates removed, items sorted by character code. An empty
// result for a non-empty list means nothing in it was usable.
// Thread-safe: the normaliser has no state besides its resolver, which must do its own locking.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace norv {

class RuleHostAddressNormalizer {
 public:
  // The addresses of a host name as text; empty when it has none.
  using HostResolver = std::function<std::vector<std::u16string>(const std::u16string& host)>;

  // Throws std::invalid_argument for an empty resolver.
  explicit RuleHostAddressNormalizer(HostResolver resolver);

  // The normalised comma list.
  std::u16string normalize(const std::u16string& list) const;
  // Adds what one item that is not a keyword stands for to `result`.
  void normalizeAddress(const std::u16string& item, std::set<std::u16string>& result) const;

  // Each gives the normalised item or empty.
  static std::u16string normalizeRange(const std::u16string& item);
  static std::u16string normalizeSubnet(const std::u16string& item);
  static std::u16string normalizeSingleAddress(const std::u16string& item);

  // Whole-text tests. IPv4: four decimal octets 0 to 255 without leading zeros. IPv6: any of the
  // standard text forms, optionally with "%" and a zone index. Subnets: such an address, "/" and
  // a prefix length (IPv4: 0 to 32 without leading zeros; IPv6: one or two digits, or 100 to 128).
  static bool isIPv4Address(std::u16string_view text);
  static bool isIPv4Subnet(std::u16string_view text);
  static bool isIPv6Address(std::u16string_view text);
  static bool isIPv6Subnet(std::u16string_view text);

 private:
  HostResolver resolver_;
};

}  // namespace norv
