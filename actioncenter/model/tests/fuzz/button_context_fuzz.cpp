// Fuzz target of the button-context parser: any UTF-16 text (the bytes taken as code units) either
// is refused or gives a non-empty channel, one of the three scopes and a message id that the
// parts put back together read again the same way. Built with libFuzzer (TOLM_FUZZ); the unit
// tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "actioncenter/model.h"

namespace {

int FuzzButtonContext(const uint8_t* data, size_t size) {
  std::u16string context(size / 2, u'\0');
  if (!context.empty()) std::memcpy(context.data(), data, context.size() * 2);
  std::u16string channel;
  int scope = -1;
  int32_t id = 0;
  if (!AC::ParseButtonContext(context, &channel, &scope, &id)) return 0;
  if (channel.empty() || channel.find(u';') != std::u16string::npos) std::abort();
  if (scope < 0 || scope > 2) std::abort();
  static const char16_t* kNames[] = {u"LA", u"NS", u"US"};
  std::string digits = std::to_string(id);
  std::u16string rebuilt =
      channel + u";" + kNames[scope] + u";" + std::u16string(digits.begin(), digits.end());
  std::u16string channelAgain;
  int scopeAgain = -1;
  int32_t idAgain = 0;
  if (!AC::ParseButtonContext(rebuilt, &channelAgain, &scopeAgain, &idAgain)) std::abort();
  if (channelAgain != channel || scopeAgain != scope || idAgain != id) std::abort();
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzButtonContext(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

#include <vector>

TEST(ButtonContextFuzz, SeedsReplayThroughTheFuzzEntry) {
  std::vector<std::u16string> seeds = {
      u"",           u"Chan;LA;1", u"Chan;US; 42abc", u"a;NS;-2147483648",       u"a;NS;2147483648",
      u"a;NS;+0007", u";;",        u"a;b;c;d",        std::u16string(300, u';'), u"\xd800;LA;1",
  };
  for (const auto& seed : seeds)
    EXPECT_EQ(FuzzButtonContext(reinterpret_cast<const uint8_t*>(seed.data()), seed.size() * 2), 0);
}
#endif
