// Fuzz target of what the metrics plug-in reads from outside: channel message bodies of every
// type (the first byte picks the type) and spooled envelopes whose send time is renewed. Built
// with libFuzzer (tolm_fuzz); the unit tests replay the corpus and seeds through the same entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel_message.h"
#include "envelope_time.h"
#include "norv/string.h"
#include "repeat_digest.h"

namespace {

int FuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  dulvane::ChannelMessage message;
  dulvane::ReadChannelMessage(data[0] % 10, body, message);
  // Telemetry named "alert" has its details read for the digest that tells a repeat.
  dulvane::AlertRepeatDigest("S-1-5-18", "alert", NorvString::WideToUtf8(message.contentFormat),
                             message.details);
  dulvane::ChangeSendTimestamp(body);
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

TEST(ChannelMessageFuzz, SeedsReplayThroughTheFuzzEntry) {
  const std::vector<std::string> seeds = {
      "",
      "\x01{\"name\":\"a\",\"version\":\"1\",\"details\":\"[x]\"}",
      "\x02{\"action_id\":\"a\",\"error\":{\"reason\":\"r\",\"category\":99999999999}}",
      "\x03{\"view_id\":\"v\",\"interaction_type\":1,\"element_id\":7}",
      "\x05{\"sid\":[],\"flags\":{\"ignore_consent\":\"yes\"}}",
      "\x00{\"familyId\":1e300}",
      "\x04null",
      "\x09{\"time\":{\"send_timestamp\":1}}",
      "\x01[\xff\xfe",
      "\x01{\"name\":\"alert\",\"version\":\"v\",\"details\":\"[{\\\"clientDate\\\":1}]\"}",
  };
  for (const std::string& seed : seeds)
    EXPECT_EQ(FuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()), 0);
}

TEST(ChannelMessageFuzz, MembersAreReadByType) {
  dulvane::ChannelMessage message;
  ASSERT_TRUE(dulvane::ReadChannelMessage(
      3,
      R"({"view_id":"v","interaction_type":1,"element_id":"e","data":"{}",)"
      R"("error":{"reason":"r","code":"c"},"flags":{"ignore_consent":true}})",
      message));
  EXPECT_TRUE(message.click);
  EXPECT_EQ(message.actionId, u"v");
  EXPECT_EQ(message.elementId, u"e");
  EXPECT_EQ(message.data, u"{}");
  ASSERT_TRUE(message.error);
  EXPECT_EQ(message.error->category, 1);  // missing: other
  EXPECT_EQ(message.error->code, u"c");
  EXPECT_TRUE(message.ignoreConsent);
  // An empty reason gives no error context; a mistyped member none either.
  ASSERT_TRUE(
      dulvane::ReadChannelMessage(2, R"({"action_id":"a","error":{"reason":""}})", message));
  EXPECT_FALSE(message.error);
  ASSERT_TRUE(dulvane::ReadChannelMessage(2, R"({"action_id":"a","error":{"reason":1}})", message));
  EXPECT_FALSE(message.error);
  // Flags other than the boolean true do not bypass consent.
  ASSERT_TRUE(
      dulvane::ReadChannelMessage(2, R"({"action_id":"a","flags":{"ignore_consent":1}})", message));
  EXPECT_FALSE(message.ignoreConsent);
  EXPECT_FALSE(dulvane::ReadChannelMessage(1, "{", message));
  // A renewed send time keeps everything else.
  std::string renewed = dulvane::ChangeSendTimestamp(
      R"({"a":1,"time":{"create_timestamp":"c","send_timestamp":"old"}})");
  EXPECT_NE(renewed.find("\"create_timestamp\":\"c\""), std::string::npos);
  EXPECT_EQ(renewed.find("old"), std::string::npos);
  EXPECT_EQ(dulvane::ChangeSendTimestamp(R"({"a":1})"), "");
}
#endif
