// Feeds arbitrary bytes to the messaging frame decoder: it must never read out of bounds, and a
// frame it accepts must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto request = bexlo::DecodeRequest(data, size)) {
    auto again = bexlo::EncodeRequest(*request);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  if (auto reply = bexlo::DecodeReply(data, size)) {
    auto again = bexlo::EncodeReply(*reply);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  if (size >= bexlo::kHeaderSize) {
    if (auto header = bexlo::DecodeHeader(data, size, bexlo::kKindRequest)) {
      size_t body = size - bexlo::kHeaderSize;
      bexlo::ParseRequestBody(*header, data + bexlo::kHeaderSize,
                              body < header->BodySize() ? body : header->BodySize());
    }
  }
  return 0;
}
