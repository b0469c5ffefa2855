// Fuzz target of the store's reading of request values and accounts: the first byte is a SetValue
// request's value type, the rest its payload; an accepted value is encoded as a GetValue answer
// and read back as an equal value, and the same bytes as product and hive texts never give an
// account outside the rules. Built with libFuzzer (TOLM_FUZZ); the unit tests replay
// seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "request_context.h"
#include "zendra/ipc_message.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> payload(data + 1, data + size);
  nlohmann::json value;
  if (zendra::DecodeSetValuePayload(data[0], payload, value)) {
    if (value.is_null()) std::abort();
    uint8_t type = 0;
    std::vector<uint8_t> encoded;
    if (zendra::EncodeValuePayload(value, type, encoded) &&
        type == static_cast<uint8_t>(zendra::IpcValueType::Json)) {
      nlohmann::json again;
      if (!zendra::DecodeSetValuePayload(type, encoded, again) || again != value) std::abort();
    }
  }
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2)
    text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  zendra::RequestContext context;
  int32_t result =
      zendra::ResolveRequestContext(text, text, u"S-1-5-21-1-2-3-1001", data[0] & 1, context);
  if (result == 0 && (context.product.empty() || context.hive.empty() ||
                      context.product.find_first_of(u"\\/.") != std::u16string::npos))
    std::abort();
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

TEST(ManagerRequestFuzz, SeedsReplayThroughTheFuzzEntry) {
  const std::vector<std::string> seeds = {"",
                                          "\x01\x01",
                                          "\x02\x01\x02\x03\x04\x05\x06\x07\x08",
                                          "\x03text",
                                          "\x04{\"a\":[1,2,{\"b\":true}]}",
                                          "\x04[null]",
                                          "\x04{\"1\":1}",
                                          "\x04 1e400",
                                          "\x04\"\\ud800\"",
                                          "\x09xyz",
                                          "\x04{\"a\":1.5}"};
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
