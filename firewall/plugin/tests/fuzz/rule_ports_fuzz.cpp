// The port check of the validation over arbitrary text: any list is answered without a crash; a
// list that does not hold the ports holds them once one of them is added as an item, and an empty
// item anywhere makes any list count as holding them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fw_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string ports;
  for (size_t i = 0; i + 1 < size; i += 2)
    ports.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  if (!portsContainThesePortsOrInvalid(ports, 443, 80)) {
    if (ports.empty() || ports == u"*") std::abort();
    if (!portsContainThesePortsOrInvalid(ports + u",80", 443, 80)) std::abort();
    if (!portsContainThesePortsOrInvalid(ports + u",", 443, 80)) std::abort();
  }
  if (!portsContainThesePortsOrInvalid(u"," + ports, 53, 0)) std::abort();
  return 0;
}
