/*
 * Pins down the byte layout of settings records, plain and admin-wrapped, together with the
 * payload encodings and the number-to-name tables. Records are either serialised and read back, or
 * put together by hand with Header and WithBody so that the announced lengths and the actual bytes
 * can disagree. Several offsets and sizes are written out as numbers, so a layout change fails
 * here even when writer and reader still agree with each other.
 */
#include "zendra/ipc_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zendra::IpcMessage;
using zendra::IpcMessageAdmin;

// Builds the fixed part of a record: three single bytes, the result and five lengths, the last six
// as four bytes each with the lowest first, so 3 + 4 + 5 * 4 = 27. The lengths count bytes, not
// characters, and stand for product, hive, client, path and payload in that order.
std::vector<uint8_t> Header(uint8_t version, const uint32_t (&lengths)[5], uint8_t type = 2,
                            uint8_t valueType = 0, int32_t result = 0) {
  std::vector<uint8_t> bytes = {version, type, valueType};
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(static_cast<uint32_t>(result));
  for (uint32_t length : lengths) put(length);
  return bytes;
}

std::vector<uint8_t> WithBody(std::vector<uint8_t> bytes, size_t body) {
  bytes.resize(bytes.size() + body, 'a');
  return bytes;
}

TEST(IpcMessageTest, RoundTripsEveryField) {
  IpcMessage message;
  message.messageType = 3;
  message.valueType = 4;
  message.result = -7;
  message.product = u"vessa";
  message.hive = u"S-1-5-18";
  message.client = u"Caf\u00e9";
  message.path = "windows.firewall.enabled";
  message.SetPayload(std::vector<uint8_t>{'{', '}'});
  size_t length = 0;
  const uint8_t* bytes = message.Serialize(&length);
  // After the fixed 27 bytes come two bytes per UTF-16 unit of product (5), hive (8) and client
  // (4), then 24 path bytes and 2 payload bytes.
  ASSERT_EQ(length, 27 + 10 + 16 + 8 + 24 + 2u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[27], 'v');
  EXPECT_EQ(bytes[28], 0);

  IpcMessage read;
  ASSERT_TRUE(read.Deserialize(bytes, length));
  EXPECT_EQ(read.messageType, 3);
  EXPECT_EQ(read.valueType, 4);
  EXPECT_EQ(read.result, -7);
  EXPECT_EQ(read.product, u"vessa");
  EXPECT_EQ(read.hive, u"S-1-5-18");
  EXPECT_EQ(read.client, u"Caf\u00e9");
  EXPECT_EQ(read.path, "windows.firewall.enabled");
  EXPECT_EQ(read.payload, (std::vector<uint8_t>{'{', '}'}));
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool valid;
};

class IpcMessageDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(IpcMessageDecodeTest, AcceptsOnlyWholeRecordsOfVersionOne) {
  IpcMessage message;
  // Filled beforehand so that a rejected record has to clear the old payload; an untouched message
  // would fail the check below.
  message.SetPayload(std::vector<uint8_t>{1, 2, 3});
  const auto& bytes = GetParam().bytes;
  EXPECT_EQ(message.Deserialize(bytes.data(), bytes.size()), GetParam().valid);
  if (!GetParam().valid) {
    EXPECT_TRUE(message.payload.empty());
  }
}

// The two OneByte cases announce two path bytes, 29 bytes in all, but supply 30 and 28, so the
// size has to match exactly. ShortHeader is filled with 1 to give it a valid version byte, leaving
// its size of 20 as the reason for rejection.
INSTANTIATE_TEST_SUITE_P(
    Records, IpcMessageDecodeTest,
    ::testing::Values(
        DecodeCase{"Exactly27BytesAllEmpty", Header(1, {0, 0, 0, 0, 0}), true},
        DecodeCase{"Version0", Header(0, {0, 0, 0, 0, 0}), false},
        DecodeCase{"Version2", Header(2, {0, 0, 0, 0, 0}), false},
        DecodeCase{"OneByteLonger", WithBody(Header(1, {0, 0, 0, 2, 0}), 3), false},
        DecodeCase{"OneByteShorter", WithBody(Header(1, {0, 0, 0, 2, 0}), 1), false},
        // Four lengths of 2^30 wrap a 32-bit sum to 0: the 27 bytes must not pass.
        DecodeCase{"LengthsWrappingAround",
                   Header(1, {0x40000000, 0x40000000, 0x40000000, 0x40000000, 0}), false},
        DecodeCase{"LengthPastTheEnd", WithBody(Header(1, {0, 0, 0, 0, 0xFFFFFFFF}), 8), false},
        DecodeCase{"ShortHeader", std::vector<uint8_t>(20, 1), false},
        DecodeCase{"UnknownTypesStillDecode", Header(1, {0, 0, 0, 0, 0}, 200, 99), true}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The product takes five bytes, "v\0e\0X", of which only two whole UTF-16 units can be used, so X
// is dropped. The hive must still start after all five bytes; starting after four would pair X
// with S and shift the path as well.
TEST(IpcMessageTest, AnOddProductLengthDropsTheLastByteButNotTheNextFieldsStart) {
  std::vector<uint8_t> bytes = Header(1, {5, 2, 0, 1, 0});
  for (char b : std::string("v\0e\0XS\0p", 8)) bytes.push_back(static_cast<uint8_t>(b));
  IpcMessage message;
  ASSERT_TRUE(message.Deserialize(bytes.data(), bytes.size()));
  EXPECT_EQ(message.product, u"ve");
  EXPECT_EQ(message.hive, u"S");
  EXPECT_EQ(message.path, "p");
}

TEST(IpcMessageTest, AdminWrapperChecksItsLengthsBeforeTheRecord) {
  IpcMessage inner;
  inner.messageType = 3;
  inner.product = u"vessa";
  std::array<uint8_t, 32> code{};
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7);
  IpcMessageAdmin admin(inner, code);
  size_t length = 0;
  const uint8_t* bytes = admin.Serialize(&length);
  std::vector<uint8_t> wrapped(bytes, bytes + length);
  // Two four-byte lengths and the 32-byte code make 40. The record behind them has 27 + 10 = 37
  // bytes, the value expected at offset 4.
  ASSERT_EQ(wrapped.size(), 40 + 27 + 10u);
  EXPECT_EQ(wrapped[0], 32);
  EXPECT_EQ(wrapped[4], 37);

  IpcMessageAdmin read;
  ASSERT_TRUE(read.Deserialize(wrapped.data(), wrapped.size()));
  EXPECT_EQ(read.launchCode, code);
  EXPECT_EQ(read.product, u"vessa");

  for (size_t cut : {1u, 2u}) {
    std::vector<uint8_t> shorter(wrapped.begin(), wrapped.end() - cut);
    EXPECT_FALSE(read.Deserialize(shorter.data(), shorter.size()));
  }
  EXPECT_FALSE(read.Deserialize(wrapped.data(), 7));
  // A code length other than 32 would read past the code field.
  std::vector<uint8_t> longCode = wrapped;
  // 33 + 36 equals the original 32 + 37, so the total still fits the buffer and a check of the sum
  // alone would let this through.
  longCode[0] = 33;
  longCode[4] = 36;
  EXPECT_FALSE(read.Deserialize(longCode.data(), longCode.size()));
}

TEST(IpcMessageTest, PayloadEncodings) {
  EXPECT_TRUE(zendra::ReadBool({7}));
  EXPECT_FALSE(zendra::ReadBool({0}));
  // A bool payload is exactly one byte, so two bytes read as false even though both are set. A
  // 64-bit integer of the wrong size likewise reads as 0.
  EXPECT_FALSE(zendra::ReadBool({1, 1}));
  EXPECT_EQ(zendra::ReadInt64(zendra::EncodeInt64(-5)), -5);
  EXPECT_EQ(zendra::ReadInt64({1, 2, 3}), 0);
  int32_t type = 0, flags = 0;
  ASSERT_TRUE(zendra::ReadMetaData(zendra::EncodeMetaData(4, 0x11), &type, &flags));
  EXPECT_EQ(type, 4);
  EXPECT_EQ(flags, 0x11);

  // The empty name in the middle must keep its place, or the types after it would move to the
  // wrong names.
  std::vector<std::pair<std::string, uint8_t>> entries = {{"a", 1}, {"", 3}, {"ccc", 4}};
  EXPECT_EQ(zendra::ReadList(zendra::EncodeList(entries)), entries);
  EXPECT_TRUE(zendra::ReadList(zendra::EncodeList({})).empty());
  // Two entries announced, three names: empty.
  std::vector<uint8_t> mismatched = {2, 0, 0, 0, 1, 1, 'a', ',', 'b', ',', 'c'};
  EXPECT_TRUE(zendra::ReadList(mismatched).empty());
  // First five entries are announced with a single byte behind the count, then the input is too
  // short to hold the count at all. Both give an empty list.
  EXPECT_TRUE(zendra::ReadList({5, 0, 0, 0, 1}).empty());
  EXPECT_TRUE(zendra::ReadList({1, 0}).empty());
}

TEST(IpcMessageTest, NamesAndKinds) {
  EXPECT_STREQ(zendra::IpcMessageTypeName(1), "AccessCheck");
  EXPECT_STREQ(zendra::IpcMessageTypeName(6), "Unknown");
  EXPECT_STREQ(zendra::IpcMessageTypeName(16), "NotificationConstraints");
  EXPECT_STREQ(zendra::IpcMessageTypeName(17), "GetValueAndConstraints");
  EXPECT_STREQ(zendra::IpcMessageTypeName(18), "Unknown");
  EXPECT_EQ(std::u16string(zendra::ZendraErrorText(14)), u"SchemaViolation");
  EXPECT_EQ(std::u16string(zendra::ZendraErrorText(4)), u"Unknown");
  EXPECT_EQ(std::u16string(zendra::ZendraErrorText(20)), u"Unknown");
  EXPECT_EQ(zendra::ZendraTypeOf(nlohmann::json::parse("{}")), 1);
  EXPECT_EQ(zendra::ZendraTypeOf(nlohmann::json::parse("[]")), 2);
  EXPECT_EQ(zendra::ZendraTypeOf("s"), 3);
  // Fractions and negative integers share type 4, in line with paths treating all numbers as one
  // kind.
  EXPECT_EQ(zendra::ZendraTypeOf(2.5), 4);
  EXPECT_EQ(zendra::ZendraTypeOf(-1), 4);
  EXPECT_EQ(zendra::ZendraTypeOf(true), 5);
  EXPECT_EQ(zendra::ZendraTypeOf(nullptr), 0);
}

}  // namespace
