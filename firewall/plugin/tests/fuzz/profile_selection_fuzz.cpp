// The automatic profile selection's address tests over arbitrary text: the first line is an
// address (and an own-network entry), the rest a list of dotted patterns, as an administrator of
// the management server may write them. Any text is matched or refused without a crash, a text
// always matches itself, and the wildcard of as many parts as the address matches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "automatic_profile_selection.h"
#include "norv/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t newline = bytes.find('\n');
  std::u16string address = NorvString::Utf8ToWide(bytes.substr(0, newline));
  std::u16string list = newline == std::string::npos
                            ? std::u16string()
                            : NorvString::Utf8ToWide(bytes.substr(newline + 1));

  profile_selection::matchAddressList(address, list);
  profile_selection::matchNetworkRange(address, list);
  if (!address.empty()) {
    if (!profile_selection::matchAddressList(address, address)) std::abort();
    if (!profile_selection::matchNetworkRange(address, address)) std::abort();
    std::u16string wildcard = u"*";
    for (char16_t c : address)
      if (c == u'.') wildcard += u".*";
    if (!profile_selection::matchAddressList(address, wildcard)) std::abort();
  }
  return 0;
}
