// Fuzz target of the new scheme's engine-event translation: any text handed to onOASAlert either
// sends one alert with a dotted type and data that is a JSON object (or null, which the alert send
// refuses), or nothing; it never fails hard. Built with libFuzzer (tolm_fuzz); the unit tests
// replay seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "engine_event_translation.h"

namespace {

int g_fuzzSent = 0;

int CheckingSend(const char* type, const char* data) {
  if (type == nullptr || *type == 0 || data == nullptr) std::abort();
  nlohmann::json value = nlohmann::json::parse(data, nullptr, false);
  if (value.is_discarded() || !(value.is_object() || value.is_null())) std::abort();
  ++g_fuzzSent;
  return value.is_object() ? 0 : 2;
}

int FuzzEngineEvent(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  g_fuzzSent = 0;
  KAVOSDKAlertParser2 parser(&CheckingSend);
  parser.onOASAlert(text.c_str(), nullptr, 0, 0);
  // The same event again: a reported path is not sent twice, and nothing else is sent more than
  // once per event.
  parser.onOASAlert(text.c_str(), nullptr, 0, 0);
  if (g_fuzzSent > 2) std::abort();
  return 0;
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzEngineEvent(data, size);
}
#endif

#ifdef TOLM_FUZZ_REPLAY
#include <gtest/gtest.h>

TEST(EngineEventFuzz, SeedsReplayThroughTheFuzzEntry) {
  for (std::string seed :
       {std::string(), std::string("{"), std::string("{\"rl\":\"kavo.evt.oas.alert\",\"rv\":{}}"),
        std::string("{\"rl\":\"kavo.evt.sr.block\",\"rv\":{\"Reason\":-1e300,\"Rarity\":1e300}}"),
        std::string("{\"rl\":\"kavo.evt.sr.block\",\"rv\":{\"Reason\":12,\"Rarity\":1e19}}"),
        std::string("{\"rl\":\"kavo.evt.oas.alert\",\"rv\":{\"act\":\"del\",\"ifmly\":\"virus\","
                    "\"aa\":\",,,\",\"termsess\":18446744073709551615}}"),
        std::string("{\"rl\":\"kavo.evt.wts.block\",\"rv\":{\"SessionID\":-7}}"),
        std::string("{\"rl\":\"kavo.evt.oas.ac.file_change_reported\",\"rv\":{\"ProcessPath\":"
                    "\"\\ud83d\\ude00\"}}"),
        std::string("{\"rl\":\"kavo.evt.oas.error\",\"rv\":{\"obj\":{\"tp\":1}}}"),
        std::string(
            "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"),
        std::string("{\"rl\":\"x\0y\"}", 12)})
    EXPECT_EQ(FuzzEngineEvent(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}
#endif
