// Fuzz target of the dialog driver's request decoder: the first byte picks the request type, the
// rest is the payload. Every input decodes or fails with an error text, and what decodes encodes
// again into a payload that decodes to the same request. Built with libFuzzer (TOLM_FUZZ); the
// unit tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norvui/driver_protocol.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned type = data[0] % 10;
  std::string error;
  const auto request = NorvUI::DecodeDriverRequest(type, data + 1, size - 1, &error);
  if (!request) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::string again = NorvUI::EncodeDriverRequest(*request);
  const auto decoded = NorvUI::DecodeDriverRequest(type, again.data(), again.size(), &error);
  if (!decoded || decoded->command != request->command || decoded->id != request->id ||
      decoded->key != request->key || decoded->text != request->text) {
    std::abort();
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

TEST(DriverProtocolFuzz, SeedsReplayThroughTheFuzzEntry) {
  for (std::string seed :
       {std::string("\x01"), std::string("\x02{\"id\":1}"),
        std::string("\x03{\"id\":1010,\"text\":\"abc\"}"), std::string("\x04{\"key\":\"Tab\"}"),
        std::string("\x04{\"key\":\"\"}"), std::string("\x05{\"id\":-4}"), std::string("\x06[1,2]"),
        std::string("\x07{\"id\":1.5}"), std::string("\x02{\"id\":99999999999}"),
        std::string("\x03{\"id\":1,\"text\":\"\xff\"}"), std::string("\x09{}"),
        std::string("\x02{")}) {
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
  }
}
#endif
