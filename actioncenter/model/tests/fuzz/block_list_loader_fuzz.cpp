// Fuzz target of the stored block list's loader: any bytes that parse as JSON load without
// throwing into entries that each have an id and a time, which save and load back unchanged.
// Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "actioncenter/model.h"
#include "norv/json_bounds.h"

namespace {

int FuzzBlockListLoader(const uint8_t* data, size_t size) {
  AC::Json stored = NorvJson::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (stored.is_discarded()) return 0;
  AC::BlockList blockers;
  if (blockers.Load(stored) != stored.is_array()) std::abort();
  for (const AC::BlockEntry& entry : blockers.Entries())
    if (entry.timestamp == 0 || entry.id.empty()) std::abort();
  AC::Json saved = blockers.Save();
  if (saved.size() != blockers.Entries().size()) std::abort();
  AC::BlockList again;
  again.Load(AC::Json::parse(AC::DumpJson(saved)));
  if (again.Save() != saved) std::abort();
  (void)blockers.IsBlocked();
  if (!blockers.Entries().empty()) {
    std::u16string first = blockers.Entries().front().id;
    blockers.Add(first);
    if (!blockers.Remove(first)) std::abort();
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzBlockListLoader(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(BlockListLoaderFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::string> seeds = {
      "",
      "7",
      "[{\"id\":\"a\",\"timestamp\":5}]",
      "[{\"id\":\"a\",\"timestamp\":-9223372036854775808},{\"id\":\"\",\"timestamp\":1},"
      "{\"id\":3,\"timestamp\":\"1\"},[],{\"id\":\"b\",\"timestamp\":1.5}]",
      std::string(50000, '{'),
  };
  for (const auto& seed : seeds)
    EXPECT_EQ(FuzzBlockListLoader(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
