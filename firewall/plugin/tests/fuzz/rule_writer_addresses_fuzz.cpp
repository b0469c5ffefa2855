// The rule writer's address comparison over arbitrary text, as a rule's addresses come back from
// the Windows Firewall: the list splits without a crash into sorted items, a network address is
// a dotted address that is its own network, and a list equals itself and itself in reverse order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "norv/string.h"
#include "win_fw_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pairs of bytes as UTF-16 code units, as the firewall's BSTRs reach the writer.
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  const std::vector<std::u16string> items = win_fw::splitIPAddresses(text);
  if (!std::is_sorted(items.begin(), items.end())) std::abort();

  std::vector<std::u16string> pieces = NorvString::Split(text, u',');
  for (const std::u16string& piece : pieces) {
    const std::u16string network = win_fw::networkAddressOf(piece);
    if (network.empty()) continue;
    if (std::count(network.begin(), network.end(), u'.') != 3) std::abort();
    if (win_fw::networkAddressOf(network) != network) std::abort();
  }

  if (!win_fw::addressListsEqual(text, text)) std::abort();
  std::reverse(pieces.begin(), pieces.end());
  std::u16string reversed;
  for (size_t i = 0; i < pieces.size(); ++i) reversed += (i > 0 ? u"," : u"") + pieces[i];
  if (!win_fw::addressListsEqual(text, reversed) || !win_fw::addressListsEqual(reversed, text))
    std::abort();
  return 0;
}
