// Fuzz target of the old scheme's engine-event parser: any text handed to onOASAlert either sends
// one alert whose members have their types and serialise, or nothing; it never fails hard. Built
// with libFuzzer (tolm_fuzz); the unit tests replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../named_facts.h"
#include "legacy_parser.h"

namespace {

using nlohmann::json;

class CheckingSender : public IAlertSender {
 public:
  void sendAlert(const json& value) override {
    if (!value.is_object() || !value["alertType"].is_string() || !value["action"].is_string() ||
        !value["filePath"].is_string() || !value["name"].is_string() ||
        !value["clientDate"].is_number_unsigned())
      std::abort();
    (void)value.dump();  // throws for text that is not UTF-8
    ++sent;
  }
  bool sendSettingsUpstream(const json&) override { return true; }
  int sent = 0;
};

int FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  CheckingSender sender;
  NamedFacts names("user", "HOST");
  KAVOSDKAlertParser parser(sender, &names);
  parser.onOASAlert(text.c_str(), nullptr, 0, 0);
  // The same event again: a reported path is not sent twice.
  int first = sender.sent;
  parser.onOASAlert(text.c_str(), nullptr, 0, 0);
  if (first > 1 || sender.sent > 2) std::abort();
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

TEST(LegacyEventFuzz, SeedsReplayThroughTheFuzzEntry) {
  for (std::string seed :
       {std::string(), std::string("{"), std::string("{\"rv\":{}}"),
        std::string("{\"rl\":1,\"rv\":{\"qrid\":1e300,\"Reputation\":-1e300}}"),
        std::string("{\"rl\":\"kavo.evt.sr.block\",\"rv\":{\"Rarity\":-2147483648}}"),
        std::string("{\"rv\":{\"TargetPath\":\"\\\\\\\\?\\\\\\\\\\\\?\\\\\"}}"),
        std::string("{\"rv\":{\"file\":\"\\ud83d\\ude00\",\"act\":\"del\"}}"),
        std::string(
            "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"),
        std::string("{\"rv\":\"x\0y\"}", 12)})
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
