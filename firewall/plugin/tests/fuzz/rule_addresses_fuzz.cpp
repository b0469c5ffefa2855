// The rules' address normaliser over arbitrary text, with a resolver that answers every host name
// with fixed addresses (one with a zone index, one that is none): any text is normalised without
// a crash into sorted, distinct, non-empty items, none of them a host name, and the result
// normalises to itself without a lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rule_host_address_normalizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pairs of bytes as UTF-16 code units, as the store's text reaches the reader.
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  size_t lookups = 0;
  norv::RuleHostAddressNormalizer normalizer([&](const std::u16string&) {
    ++lookups;
    return std::vector<std::u16string>{u"192.0.2.1", u"2001:db8::1%4", u"not an address"};
  });
  const std::u16string result = normalizer.normalize(text);
  if (result.find(u"not an address") != std::u16string::npos) std::abort();

  std::u16string previous;
  size_t start = 0;
  while (!result.empty()) {
    size_t comma = result.find(u',', start);
    std::u16string item =
        result.substr(start, comma == std::u16string::npos ? comma : comma - start);
    if (item.empty() || (!previous.empty() && !(previous < item))) std::abort();
    previous = item;
    if (comma == std::u16string::npos) break;
    start = comma + 1;
  }

  lookups = 0;
  if (normalizer.normalize(result) != result || lookups != 0) std::abort();
  return 0;
}
