// Fuzz target of the notifier's command line: any command line (UTF-16 units from the bytes)
// gives a type entry of the table or a refusal, never a crash, and an accepted entry names a row
// of the table. Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds through the same
// entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "restart_types.h"
#include "toolkit/option_parser.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  std::u16string line = u"Peldrin ";
  for (size_t i = 0; i + 1 < size; i += 2)
    line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  NorvOptionParser parser;
  RestartTypeEntry entry;
  if (BuildTypeEntryFromOptions(parser, line, &entry)) {
    if (entry.index < 0 || entry.index > 6 || MessageKeyForIndex(entry.index).empty()) std::abort();
  } else if (entry.index != 7) {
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

TEST(PeldrinTypeEntryFuzz, SeedsReplayThroughTheFuzzEntry) {
  for (std::string seed :
       {"", "--type update", "--type virus --force_at 99999999999999999999999", "--type \"",
        "--force_at -1 --type trabo --postpone_for -5", "/type=critical /force_at=", "--type",
        "--type spyware --type virus", "--postpone_for 4294967296 --type malfunction"}) {
    std::string wide;
    for (char c : seed) wide += std::string{c, '\0'};
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(wide.data()), wide.size()), 0);
  }
}
#endif
