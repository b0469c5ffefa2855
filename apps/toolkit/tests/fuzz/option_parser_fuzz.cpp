// Fuzz target of the command-line parser: any command line (UTF-16 units from the bytes) parses or
// fails with an error text, and the getters answer afterwards. Built with libFuzzer
// (TOLM_FUZZ); the unit tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolkit/option_parser.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  std::u16string line;
  for (size_t i = 0; i + 1 < size; i += 2)
    line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  NorvOptionParser parser;
  parser.AddOption(OptionKind::RequiresValue, u"import", u'i');
  parser.AddOption(OptionKind::OptionalValue, u"level", u'l');
  parser.AddOption(OptionKind::NoValue, u"remove", u'r');
  bool parsed = parser.Parse(line.c_str());
  if (parser.GetError().size() >= 1024) std::abort();
  if (parsed && parser.IsSpecified(u"import") && parser.GetString(u"import").empty() &&
      parser.HasValue(u"import"))
    std::abort();
  parser.GetInt(u"level");
  parser.GetPositional();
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

TEST(OptionParserFuzz, SeedsReplayThroughTheFuzzEntry) {
  for (std::string seed : {"", "p -i x", "p /i=", "p \"", "p --level /l=99999999999", "p - / --",
                           "p -r -r", "p \"\"\"\" x"}) {
    std::string wide;
    for (char c : seed) wide += std::string{c, '\0'};
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(wide.data()), wide.size()), 0);
  }
}
#endif
