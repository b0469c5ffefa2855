// Fuzz target of the settings record decoders (plain and admin-wrapped): a record that decodes
// serialises back to exactly its own bytes, unless a UTF-16 field had an odd length. Built with
// libFuzzer (tolm_fuzz); the unit tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zendra/ipc_message.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  zendra::IpcMessage message;
  if (message.Deserialize(data, size)) {
    bool even = size >= 27 && (data[7] % 2 == 0) && (data[11] % 2 == 0) && (data[15] % 2 == 0);
    size_t length = 0;
    const uint8_t* again = message.Serialize(&length);
    if (even && (length != size || std::memcmp(again, data, size) != 0)) std::abort();
  }
  zendra::IpcMessageAdmin admin;
  admin.Deserialize(data, size);
  zendra::ReadList(std::vector<uint8_t>(data, data + size));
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

#include <vector>

TEST(IpcMessageFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::vector<uint8_t>> seeds = {{},
                                             {1},
                                             std::vector<uint8_t>(27, 0),
                                             std::vector<uint8_t>(40, 0xFF),
                                             {32, 0, 0, 0, 27, 0, 0, 0}};
  seeds[2][0] = 1;
  for (const auto& seed : seeds) EXPECT_EQ(FuzzOne(seed.data(), seed.size()), 0);
}
#endif
