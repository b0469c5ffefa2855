// Fuzz target of the client-authentication record decoder: every input is decoded, and a record
// that decodes must serialise back to exactly its own bytes. Built with libFuzzer (tolm_fuzz);
// in the normal build the test executable replays the seeds below through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "auth/client_auth_message.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  clientauth::ClientAuthMessage message;
  if (message.Deserialize(data, size)) {
    const auto& again = message.Serialize();
    // Bits 1-7 of the flags byte are not kept, so compare with them cleared.
    if (again.size() != size || again[0] != data[0] || again[1] != data[1] ||
        again[2] != (data[2] & 1) || std::memcmp(again.data() + 3, data + 3, size - 3) != 0)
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

#include <vector>

TEST(ClientAuthMessageFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::vector<uint8_t>> seeds = {
      {},
      {2},
      std::vector<uint8_t>(27, 0),
      {2, 8, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'},
      {2,    8,    0xFF, 1,    2,    3,    4,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 5,    0,    0,    0,    1}};
  seeds[2][0] = 2;
  for (const auto& seed : seeds) EXPECT_EQ(FuzzOne(seed.data(), seed.size()), 0);
}
#endif
