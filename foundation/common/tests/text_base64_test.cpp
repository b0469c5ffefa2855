/*
 * Pins down Base64 and SHA-1 helpers with tables of fixed inputs and results. The strict Base64
 * decoder is compared with the more lenient URL form, and both signal bad input by returning
 * nothing. The SHA-1 tests cover one-shot, wide-text and incremental hashing, which must agree on
 * the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "norv/base64.h"
#include "norv/sha1.h"

using namespace std::string_literals;

namespace {

std::string Encode(const std::string& bytes) {
  return NorvString::Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string Decode(const std::string& text) {
  std::vector<uint8_t> bytes = NorvString::Base64Decode(text);
  return std::string(bytes.begin(), bytes.end());
}

TEST(NorvBase64, EncodesKnownVectors) {
  struct Case {
    std::string bytes, encoded;
  };
  // For FB FF the bits split into 111110 111111 1111(00), that is 62, 63 and 60, written as "+/8"
  // plus one padding sign. The s suffix keeps the three NUL bytes, which a plain literal would
  // lose.
  const Case cases[] = {
      {"abc", "YWJj"},        {"ab", "YWI="},
      {"a", "YQ=="},          {"", ""},
      {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
      {"\0\0\0"s, "AAAA"},    {"hello world", "aGVsbG8gd29ybGQ="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.encoded);
    // Empty text is not valid Base64 for the strict check, so the way back is tested for non-empty
    // rows.
    if (!c.bytes.empty()) {
      EXPECT_EQ(Decode(c.encoded), c.bytes);
    }
  }
  EXPECT_EQ(NorvString::Base64Encode(nullptr, 3), "");
}

TEST(NorvBase64, StrictValidity) {
  struct Case {
    std::string text;
    bool valid;
    int padding;
  };
  const Case cases[] = {
      {"YQ==", true, 2},    {"YWI=", true, 1},      {"YWJj", true, 0},    {"", false, 0},
      {"YWJjZ", false, 0},  {"YW\nJ", false, 0},    {"YWJj\n", false, 0}, {"\nYWJ", false, 0},
      {"YW=j", false, 0},   {"Y===", false, 0},     {"=YWJ", false, 0},   {"a-bc", false, 0},
      {"ab_c", false, 0},   {"YWI-", false, 0},     {"YW J", false, 0},   {"YWI\xC3", false, 0},
      {"Y\0Jj"s, false, 0}, {"YQ==YQ==", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value that no row expects, which proves that the function sets the count to 0 on
    // invalid text too.
    int padding = 7;
    EXPECT_EQ(NorvString::IsValidBase64(c.text, padding), c.valid) << c.text;
    EXPECT_EQ(padding, c.padding) << c.text;
    if (!c.valid) {
      EXPECT_TRUE(NorvString::Base64Decode(c.text).empty()) << c.text;
    }
  }
}

TEST(NorvBase64, LeftoverLowBitsAreIgnored) {
  EXPECT_EQ(Decode("YQ=="), "a");
  // Q is 010000 and R is 010001; one byte needs only the top two of these bits, so both texts give
  // "a". In "YWJ=" the last two bits of J are dropped likewise.
  EXPECT_EQ(Decode("YR=="), "a");
  EXPECT_EQ(Decode("YWJ="), "ab");
}

TEST(NorvBase64, UrlFormDecodesWithOrWithoutPadding) {
  struct Case {
    std::string text, bytes;
  };
  // Both alphabets are accepted, and padding may be absent or incomplete. Five characters fail
  // because the last one carries 6 bits, too few for a byte.
  const Case cases[] = {
      {"YQ", "a"},         {"YWI", "ab"}, {"YWJj", "abc"}, {"YQ==", "a"},
      {"YWI=", "ab"},      {"YWJjZ", ""}, {"", ""},        {"-_8", "\xFB\xFF"},
      {"+/8", "\xFB\xFF"}, {"Y Q", ""},   {"YQ=", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NorvString::Base64UrlDecode(c.text), c.bytes) << c.text;
  }
}

TEST(NorvBase64, EncodeTextUsesTheAnsiBytes) {
  EXPECT_EQ(NorvString::Base64EncodeText(u""), u"");
  EXPECT_EQ(NorvString::Base64EncodeText(u"abc"), u"YWJj");
  // U+00E9 is the single byte E9 in the ANSI code page.
  EXPECT_EQ(NorvString::Base64EncodeText(u"\u00E9"), u"6Q==");
}

TEST(NorvSha1, KnownDigests) {
  EXPECT_EQ(Sha1HexDigest("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha1HexDigest(two.data(), two.size()), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  std::string million(1000000, 'a');
  EXPECT_EQ(Sha1HexDigest(million.data(), million.size()),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// SHA-1 does define a digest for an empty message, but these functions return empty text instead,
// so callers cannot tell empty input from null.
TEST(NorvSha1, NullOrEmptyInputGivesEmptyText) {
  EXPECT_EQ(Sha1HexDigest(nullptr, 3), "");
  EXPECT_EQ(Sha1HexDigest("abc", 0), "");
  EXPECT_EQ(Sha1HexDigest(u""), "");
}

TEST(NorvSha1, WideTextIsHashedAsUtf16LittleEndian) {
  // The expected bytes are spelled out low byte first and without a terminator, so the test fails
  // if the byte order changes or a final NUL is hashed.
  const char bytes[] = {'a', 0, 'b', 0, 'c', 0};
  EXPECT_EQ(Sha1HexDigest(u"abc"), Sha1HexDigest(bytes, sizeof bytes));
  const char euro[] = {'\xAC', ' '};  // U+20AC, low byte first
  EXPECT_EQ(Sha1HexDigest(u"\u20AC"), Sha1HexDigest(euro, sizeof euro));
}

TEST(NorvSha1, IncrementalUpdateMatchesOneShot) {
  Sha1 sha;
  uint8_t whole[Sha1::kDigestSize];
  ASSERT_TRUE(sha.Compute("abcdefgh", 8, whole));
  // Follows a finished Compute on the same object, so it also shows that no state of the earlier
  // message remains. The empty update in the middle must not alter the digest.
  sha.Update("abc", 3);
  sha.Update("", 0);
  sha.Update("defgh", 5);
  uint8_t parts[Sha1::kDigestSize];
  ASSERT_TRUE(sha.Final(parts));
  EXPECT_EQ(0, std::memcmp(whole, parts, sizeof whole));
  EXPECT_FALSE(sha.Compute(nullptr, 0, whole));
  EXPECT_FALSE(sha.Compute("a", 1, nullptr));
  // The refused calls above leave the object usable for a new message.
  EXPECT_EQ(sha.HexDigest("abc", 3), u"a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
