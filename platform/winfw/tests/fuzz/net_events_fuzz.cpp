// The batches of network events that answer a subscriber's wait: any bytes decode to a whole
// batch or are refused, never read past their end; what decodes encodes again to a batch that
// decodes to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net_events.h"

namespace {

bool Same(const winfw::wire::NetEventRecord& a, const winfw::wire::NetEventRecord& b) {
  return a.type == b.type && a.protocol == b.protocol && a.ipVersion == b.ipVersion &&
         a.flags == b.flags && a.localPort == b.localPort && a.remotePort == b.remotePort &&
         a.filterId == b.filterId && a.layerId == b.layerId && a.direction == b.direction &&
         a.failure == b.failure && std::memcmp(a.localAddress, b.localAddress, 16) == 0 &&
         std::memcmp(a.remoteAddress, b.remoteAddress, 16) == 0 && a.application == b.application &&
         a.user == b.user;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Most inputs get the batch's mark, so that the records' decoding is reached.
  std::string body(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1)) body.replace(0, 1, winfw::wire::kNetEventBatchMark, 4);
  std::vector<winfw::wire::NetEventRecord> records;
  uint64_t lost = 0;
  if (!winfw::wire::DecodeNetEventBatch(body, &records, &lost)) return 0;
  std::string encoded;
  for (const auto& record : records) winfw::wire::AppendNetEvent(record, &encoded);
  std::vector<winfw::wire::NetEventRecord> again;
  uint64_t lostAgain = 0;
  if (!winfw::wire::DecodeNetEventBatch(
          winfw::wire::NetEventBatch(encoded, static_cast<uint32_t>(records.size()), lost), &again,
          &lostAgain) ||
      lostAgain != lost || again.size() != records.size())
    std::abort();
  for (size_t i = 0; i < records.size(); ++i)
    if (!Same(records[i], again[i])) std::abort();
  return 0;
}
