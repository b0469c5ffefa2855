// The network facts' readers over arbitrary registry text: the dotted-address parser and the
// split of a DNS server list. Any text is read or refused without a crash; an address read writes
// back to a text that reads as the same octets, and no split item is empty, "0.0.0.0" or holds
// its separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "network_settings.h"

namespace {

std::u16string Dotted(const network_facts::Octets& octets) {
  std::string text;
  for (size_t i = 0; i < octets.size(); ++i)
    text += (i == 0 ? "" : ".") + std::to_string(octets[i]);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pairs of bytes as UTF-16 code units, as a registry value holds them.
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  network_facts::Octets octets{};
  if (network_facts::parseIPv4(text, octets)) {
    for (char16_t c : text)
      if (c != u'.' && (c < u'0' || c > u'9')) std::abort();
    network_facts::Octets again{};
    if (!network_facts::parseIPv4(Dotted(octets), again) || again != octets) std::abort();
  }

  std::vector<std::u16string> servers;
  network_facts::splitDnsServers(text, servers);
  const bool commas =
      text.find(u',') != std::u16string::npos && text.find(u' ') == std::u16string::npos;
  for (const std::u16string& server : servers)
    if (server.empty() || server == u"0.0.0.0" ||
        server.find(commas ? u',' : u' ') != std::u16string::npos)
      std::abort();

  std::vector<std::u16string> ranges;
  const size_t blank = text.find(u' ');
  network_facts::addNetworkRange(
      text.substr(0, blank), blank == std::u16string::npos ? u"" : text.substr(blank + 1), ranges);
  if (ranges.size() > 1) std::abort();
  return 0;
}
