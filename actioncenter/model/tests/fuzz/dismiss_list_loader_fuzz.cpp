// Fuzz target of the user's stored dismiss list: any bytes that parse as JSON load without
// throwing into entries that each have an id and a time, which save and load back unchanged, and
// the lookups and changes of a loaded list keep that rule.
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

int FuzzDismissListLoader(const uint8_t* data, size_t size) {
  AC::Json stored = NorvJson::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (stored.is_discarded()) return 0;
  AC::DismissList dismissed;
  dismissed.LoadFromObject(stored);
  if (!stored.is_array() && !dismissed.Entries().empty()) std::abort();
  for (const AC::DismissEntry& entry : dismissed.Entries())
    if (entry.timestamp == 0 || entry.id.empty()) std::abort();
  AC::Json saved = dismissed.ToObject();
  if (saved.size() != dismissed.Entries().size()) std::abort();
  AC::DismissList again;
  again.LoadFromObject(AC::Json::parse(AC::DumpJson(saved)));
  if (again.ToObject() != saved) std::abort();
  if (!dismissed.Entries().empty()) {
    const AC::DismissEntry first = dismissed.Entries().front();
    if (!dismissed.IsDismissed(first.id, first.timestamp)) std::abort();
    dismissed.Set(first.id, 0);
    dismissed.Set(u"", 0);
    for (const AC::DismissEntry& entry : dismissed.Entries())
      if (entry.timestamp == 0) std::abort();
  }
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzDismissListLoader(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(DismissListLoaderFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::string> seeds = {
      "",
      "{}",
      "[{\"id\":\"a\",\"timestamp\":5},{\"id\":\"a\",\"timestamp\":7}]",
      "[{\"id\":\"a\",\"timestamp\":0},{\"id\":\"\",\"timestamp\":1},{\"id\":3,\"timestamp\":\"1\"}"
      ","
      "[],null,{\"id\":\"b\",\"timestamp\":1.5},{\"id\":\"c\",\"timestamp\":-9223372036854775808}]",
      "[{\"id\":\"\\ud800\",\"timestamp\":18446744073709551615}]",
      std::string(50000, '['),
  };
  for (const auto& seed : seeds)
    EXPECT_EQ(FuzzDismissListLoader(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
