// Fuzz target of the settings path parser: a text that parses prints to a text that parses to an
// equal path, and walking any JSON document along it never fails hard. Built with libFuzzer
// (tolm_fuzz); the unit tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zendra/zendra_path.h"

namespace {

int FuzzZendraPath(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zendra::ZendraPath path;
  if (!path.Parse(text)) return 0;
  zendra::ZendraPath again;
  if (!again.Parse(path.ToString()) || !again.Equals(path)) std::abort();
  nlohmann::json root = nlohmann::json::parse(R"({"a":[1,{"b":2}],"c":{}})");
  path.Get(root);
  bool mismatch = false;
  path.SetAt(root, 1, &mismatch);
  path.Erase(root);
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzZendraPath(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ZendraPathFuzz, SeedsReplayThroughTheFuzzEntry) {
  for (std::string seed : {"", "a", "a.0.b", "0", "a..b", "a.99999", "a.1.b.2", "c.x"})
    EXPECT_EQ(FuzzZendraPath(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
