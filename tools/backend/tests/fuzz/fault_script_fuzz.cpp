// Fuzz target of the simulator's fault script parser: any text ends in a parse result, and a
// script that parses gives rules whose script lines parse again to the same rules.
// Built with libFuzzer (TOLM_FUZZ); the unit tests replay seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fault_script.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<backend::FaultRule> rules;
  std::string error;
  if (!backend::ParseFaultScript(text, rules, error)) return 0;
  std::string again;
  for (const auto& rule : rules) again += backend::FormatFaultRule(rule) + "\n";
  std::vector<backend::FaultRule> reparsed;
  if (!backend::ParseFaultScript(again, reparsed, error) || reparsed.size() != rules.size())
    std::abort();
  for (size_t i = 0; i < rules.size(); ++i)
    if (backend::FormatFaultRule(rules[i]) != backend::FormatFaultRule(reparsed[i])) std::abort();
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
#else
#include <gtest/gtest.h>

TEST(FaultScriptFuzz, SeedsReplayThroughTheFuzzEntry) {
  using namespace std::string_literals;
  const std::string seeds[] = {"settings.get status=500 times=2 body={\"a\":1}\n",
                               "* delay=10 close\r\n# comment\n\nnode.patch wrong-cert",
                               "settings.patch header=ETag:\"1\" header=X:y no-etag body-size=10",
                               "x status=99999999999999999999",
                               "x body=\0\n"s,
                               "x header=A:\x7f",
                               "\xff\xfe status=200",
                               " body=",
                               "x body=a body=b",
                               "x times=0 delay=-1"};
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
