// Fuzz target of the action center's request decoder: any payload bytes give a message id of
// half their length (an odd last byte dropped) or, beyond the bound, none, and the decoder never
// reads past the payload.
// Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "api_events_manager.h"

namespace {

int FuzzRequest(const uint8_t* data, size_t size) {
  // A copy of exactly the payload's size: the sanitizer sees a read past it.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  std::optional<std::u16string> id =
      brindor::DecodeRequestPayload(size ? copy.get() : nullptr, size);
  if (size > brindor::kMaxRequestBytes) {
    if (id) std::abort();
    return 0;
  }
  if (!id || id->size() != size / 2) std::abort();
  for (size_t i = 0; i < id->size(); ++i)
    if ((*id)[i] != static_cast<char16_t>(copy[2 * i] | (copy[2 * i + 1] << 8))) std::abort();
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzRequest(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(BrindorRequestFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::string> seeds = {
      "",
      "a",
      std::string("a\0", 2),
      std::string("x\0y\0z", 5),
      std::string(brindor::kMaxRequestBytes, 'q'),
      std::string(brindor::kMaxRequestBytes + 1, 'q'),
  };
  for (const auto& seed : seeds)
    EXPECT_EQ(FuzzRequest(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
