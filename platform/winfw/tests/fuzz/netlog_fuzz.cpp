// The translation of the nflog messages of dropped packets: the first byte chooses the prefix's
// length, then the prefix, a uid flag and the packet's bytes, which any sender on the filtered
// network shapes. Anything is translated or skipped with its reason, never read past its end; a
// record always has its addresses and direction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t prefixLength = data[0] % 16;
  if (size < 2 + prefixLength) return 0;
  std::string prefix(reinterpret_cast<const char*>(data + 2), prefixLength);
  std::optional<uint32_t> uid;
  if (data[1] & 1) uid = data[1];
  const uint8_t* payload = data + 2 + prefixLength;
  size_t length = size - 2 - prefixLength;
  // The prefix the ruleset writes, for most inputs, so that the packet parser is reached.
  if (data[1] & 2) prefix = (data[1] & 4) ? "winfw i d" : "winfw o 3";
  winfw::service::NetLogReader::Origin origin;
  winfw::service::NetLogReader::Skip skip;
  auto record = winfw::service::NetLogReader::Translate(prefix, length == 0 ? nullptr : payload,
                                                        length, uid, &origin, &skip);
  if (record.has_value() != (skip == winfw::service::NetLogReader::Skip::kNone)) std::abort();
  constexpr uint8_t kAddresses =
      winfw::wire::NetEventRecord::kLocalAddress | winfw::wire::NetEventRecord::kRemoteAddress;
  if (record && ((record->flags & kAddresses) != kAddresses || record->direction > 1)) std::abort();
  return 0;
}
