/*
 * Checks the record format of ClientAuthMessage in both directions without any service. Header
 * builds the fixed part of a record by hand, independently of Serialize, so an error made alike in
 * writing and reading still shows. One test compares Serialize with such bytes and reads them
 * back, and a table of whole and damaged records drives Deserialize. The last two tests cover the
 * flags byte and the error names.
 */
#include "auth/client_auth_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using clientauth::ClientAuthMessage;

// Gives 27 bytes: version, type and flags, then the value and five string lengths at four bytes
// each. The lengths are written as given, with no check against a body, so that false ones can be
// made.
std::vector<uint8_t> Header(uint8_t version, uint8_t type, uint8_t flags, int32_t value,
                            const uint32_t (&lengths)[5]) {
  std::vector<uint8_t> bytes = {version, type, flags};
  auto put = [&](uint32_t v) {
    // Lowest byte first: -2 is cast to 0xFFFFFFFE and becomes FE FF FF FF.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(static_cast<uint32_t>(value));
  for (uint32_t length : lengths) put(length);
  return bytes;
}

TEST(ClientAuthMessageTest, SerializeWritesTheHeaderAndTheStringsInOrder) {
  ClientAuthMessage message;
  message.type = 1;
  message.value = -2;
  message.child = true;
  message.sid = "S-1-5-18";
  message.uuid = "u";
  message.password = "pw";
  message.token = "";
  message.profileName = "Home";
  const std::vector<uint8_t>& bytes = message.Serialize();
  // The lengths follow the order sid, uuid, password, token, profile name. The empty token still
  // has its length of 0 but adds nothing to the body.
  std::vector<uint8_t> expected = Header(2, 1, 1, -2, {8, 1, 2, 0, 4});
  for (char c : std::string("S-1-5-18upwHome")) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(bytes, expected);

  ClientAuthMessage read;
  ASSERT_TRUE(read.Deserialize(bytes.data(), bytes.size()));
  EXPECT_EQ(read.type, 1);
  EXPECT_EQ(read.value, -2);
  EXPECT_TRUE(read.child);
  EXPECT_EQ(read.sid, "S-1-5-18");
  EXPECT_EQ(read.uuid, "u");
  EXPECT_EQ(read.password, "pw");
  EXPECT_EQ(read.token, "");
  EXPECT_EQ(read.profileName, "Home");
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool valid;
};

// Appends filler without touching the lengths, so a test can make the body shorter or longer than
// they claim.
std::vector<uint8_t> WithBody(std::vector<uint8_t> header, size_t body) {
  header.resize(header.size() + body, 'x');
  return header;
}

class ClientAuthDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ClientAuthDecodeTest, AcceptsOnlyWholeRecordsOfVersionTwo) {
  ClientAuthMessage message;
  const std::vector<uint8_t>& bytes = GetParam().bytes;
  EXPECT_EQ(message.Deserialize(bytes.data(), bytes.size()), GetParam().valid);
}

// The lengths must add up to exactly the bytes after the header: 3 + 1 fits a body of 4, while a
// single length of 3 fails with 2 bytes and with 4.
INSTANTIATE_TEST_SUITE_P(
    Records, ClientAuthDecodeTest,
    ::testing::Values(
        DecodeCase{"Exactly27BytesAllEmpty", Header(2, 8, 0, 0, {0, 0, 0, 0, 0}), true},
        DecodeCase{"Version1", Header(1, 8, 0, 0, {0, 0, 0, 0, 0}), false},
        DecodeCase{"OneByteShort", WithBody(Header(2, 8, 0, 0, {3, 0, 0, 0, 0}), 2), false},
        DecodeCase{"OneByteOver", WithBody(Header(2, 8, 0, 0, {3, 0, 0, 0, 0}), 4), false},
        DecodeCase{"ExactBody", WithBody(Header(2, 8, 0, 0, {3, 0, 1, 0, 0}), 4), true},
        DecodeCase{"TrailingByteAfterEmptyStrings",
                   WithBody(Header(2, 8, 0, 0, {0, 0, 0, 0, 0}), 1), false},
        // Four lengths of 2^32 - 1 plus 8 wrap a 32-bit sum around to 4, the size of the body.
        DecodeCase{
            "LengthsWrappingToTheBodySize",
            WithBody(Header(2, 8, 0, 0, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 8}), 4),
            false},
        DecodeCase{"LengthPastTheEnd", WithBody(Header(2, 8, 0, 0, {0xFFFFFFF0, 0, 0, 0, 0}), 16),
                   false},
        DecodeCase{"ShorterThanTheHeader", std::vector<uint8_t>(26, 0), false},
        DecodeCase{"Empty", std::vector<uint8_t>(), false}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(ClientAuthMessageTest, FlagBitsBesidesTheFirstDoNotChangeTheChildFlag) {
  // 0xFE sets every bit but the lowest and must read as false; 0xFF must read as true.
  for (uint8_t flags : {0x00, 0x01, 0xFE, 0xFF, 0x02, 0x80}) {
    std::vector<uint8_t> bytes = Header(2, 4, flags, 0, {0, 0, 0, 0, 0});
    ClientAuthMessage message;
    ASSERT_TRUE(message.Deserialize(bytes.data(), bytes.size()));
    EXPECT_EQ(message.child, (flags & 1) != 0) << int(flags);
  }
}

TEST(ClientAuthMessageTest, ErrorNamesCoverTheCodesAndNothingElse) {
  EXPECT_EQ(std::u16string(clientauth::ClientAuthErrorName(0)), u"Success");
  EXPECT_EQ(std::u16string(clientauth::ClientAuthErrorName(3)), u"ServiceUnavailable");
  EXPECT_EQ(std::u16string(clientauth::ClientAuthErrorName(8)), u"AccessDenied");
  EXPECT_EQ(std::u16string(clientauth::ClientAuthErrorName(9)), u"<unknown>");
  EXPECT_EQ(std::u16string(clientauth::ClientAuthErrorName(0xFFFFFFFF)), u"<unknown>");
}

}  // namespace
