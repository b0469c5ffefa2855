// The channel's names and payloads as the host and its senders code them.
#include "control_channel.h"

#include <gtest/gtest.h>

namespace garrow {
namespace {

// Puts n in front as four little-endian bytes, then textBytes bytes of UTF-16 'a'. The two are
// independent, so a case can state a length its text does not have.
std::vector<uint8_t> Payload(uint32_t n, size_t textBytes) {
  std::vector<uint8_t> payload = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                  static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  for (size_t i = 0; i < textBytes; ++i) payload.push_back(i % 2 == 0 ? 'a' : 0);
  return payload;
}

TEST(ControlChannelTest, ChannelNamesCarryFamilyHostSessionAndPluginName) {
  EXPECT_EQ(GetHosterChannelName(100, 0, 0, u""), "TOLMHoster_100_0_0");
  // Slashes of both kinds become underscores; an empty plug-in name adds no last part.
  EXPECT_EQ(GetHosterChannelName(100, 0, 0, u"A\\B"), "TOLMHoster_100_0_0_A_B");
  EXPECT_EQ(GetHosterChannelName(-3, 2, 5, u"x/y\\z"), "TOLMHoster_-3_2_5_x_y_z");
  EXPECT_EQ(GetHosterChannelName(7, 3, 0, std::u16string(300, u'n')), "");
  // The prefix TOLMHoster_7_3_0_ takes 17 characters, so 238 more make 255, the longest name
  // accepted; 239 make 256 and give an empty name.
  std::string longest = GetHosterChannelName(7, 3, 0, std::u16string(255 - 17, u'n'));
  EXPECT_EQ(longest.size(), 255u);
  EXPECT_EQ(GetHosterChannelName(7, 3, 0, std::u16string(255 - 16, u'n')), "");
}

TEST(ControlChannelTest, PluginNamePayloadsDecodeOnlyWhenWellFormed) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    bool ok;
    size_t length;
  } cases[] = {
      {"empty payload", {}, false, 0},
      {"three bytes", {2, 0, 0}, false, 0},
      {"zero length", Payload(0, 0), true, 0},
      {"odd length", Payload(3, 3), true, 1},
      {"size not n + 4", Payload(4, 6), false, 0},
      {"1024 bytes", Payload(1024, 1024), true, 512},
      {"over 1024 bytes", Payload(1026, 1026), false, 0},
  };
  for (const Case& c : cases) {
    // Starting from a filled name shows that a refused payload also clears it. An odd count loses
    // its last byte: 3 bytes give 1 character.
    std::u16string name = u"stale";
    EXPECT_EQ(DecodePluginNamePayload(name, c.payload), c.ok) << c.what;
    EXPECT_EQ(name.size(), c.length) << c.what;
  }
  std::u16string name;
  ASSERT_TRUE(DecodePluginNamePayload(name, EncodePluginNamePayload(u"Sample \u00e9")));
  EXPECT_EQ(name, u"Sample \u00e9");
}

TEST(ControlChannelTest, SystemEventPayloadsAreCheckedBeforeUse) {
  SystemEvent resume(13, 18, 0);
  auto decoded = DecodeSystemEventPayload(EncodeSystemEventPayload(resume));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->controlCode, 13u);
  EXPECT_EQ(decoded->eventType, 18u);

  // 16 leading bytes, the data length 4 in little-endian, then 4 data bytes: 24 in all. The event
  // must point at its own copy, not at this vector.
  std::vector<uint8_t> record(16, 0xAB);
  record.insert(record.end(), {4, 0, 0, 0, 1, 2, 3, 4});
  SystemEvent setting(13, 0x8013, reinterpret_cast<uintptr_t>(record.data()));
  EXPECT_EQ(std::vector<uint8_t>(setting.buffer.begin(), setting.buffer.end()), record);
  EXPECT_NE(setting.eventData, reinterpret_cast<uintptr_t>(record.data()));
  // The copy's address fits the plug-in table's 32-bit data word.
  EXPECT_LE(setting.eventData, 0xFFFFFFFFu);
  auto copied = DecodeSystemEventPayload(EncodeSystemEventPayload(setting));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->data, record);

  // One byte short of the header's four 32-bit fields.
  std::vector<uint8_t> fifteen(15, 0);
  EXPECT_FALSE(DecodeSystemEventPayload(fifteen));
  std::vector<uint8_t> tooLong = {13, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x28, 0, 0};
  // The length field 0x2801 is 10241 and the message really carries that many bytes, so it is
  // refused for its size, not for a mismatch.
  tooLong.resize(16 + 10241);
  EXPECT_FALSE(DecodeSystemEventPayload(tooLong));
  // A power-setting record that names more data than the message carries.
  std::vector<uint8_t> shortRecord = {13, 0, 0, 0, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
  // The header's 20 matches these 16 zero bytes plus the 4-byte length below; only that inner
  // length, 9 with no data after it, is wrong.
  shortRecord.resize(16 + 16, 0);
  shortRecord.insert(shortRecord.end(), {9, 0, 0, 0});
  EXPECT_FALSE(DecodeSystemEventPayload(shortRecord));
}

}  // namespace
}  // namespace garrow
