// MD5 and Base64 of build 4.0 through the platform's cryptographic provider, including the
// provider's older name and failures.
#include <gtest/gtest.h>

#include <string>

#include "norv/legacy/crypto.h"
#include "norv/legacy/wincrypt_for_testing.h"

namespace {

using norv::crypto::Bytes;

// Takes the characters of the text alone, without a terminating NUL, which would change the
// digest.
Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writes the high four bits of each byte first, in lower case: 0x0C gives "0c".
std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

const std::u16string kProvider = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
const std::u16string kPrototype =
    u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";

// Hiding a provider is done through free functions, not through the fixture, so its effect would
// reach the next test if it were not reset after each one.
class Crypto40Test : public ::testing::Test {
 protected:
  void TearDown() override { norv::crypto::ResetCryptProvidersForTesting(); }
};

// A digest of 16 bytes is five groups of three, giving 20 characters, and one byte left over,
// giving two characters and two padding signs: 24 in all.
TEST_F(Crypto40Test, Md5OfAbcAndItsBase64) {
  const Bytes digest = norv::crypto::md5(BytesOf("abc"));
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  const std::u16string text = norv::crypto::toBase64String(digest);
  EXPECT_EQ(text, u"kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(norv::crypto::LastAcquiredCryptProviderForTesting(), kProvider);
}

TEST_F(Crypto40Test, Md5OfKnownInputs) {
  EXPECT_EQ(Hex(norv::crypto::md5(BytesOf("a"))), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(Hex(norv::crypto::md5(BytesOf("message digest"))), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(Hex(norv::crypto::md5(Bytes(1000000, 'a'))), "7707d6ae4e027c70eea2a935c2296f21");
}

// The exception names norv::crypto::hash, so the empty input is refused there and does not get as
// far as the context's hashData, which has a check of its own and would report its own name.
TEST_F(Crypto40Test, Md5OfNothingThrowsTheEmptySourceException) {
  try {
    norv::crypto::md5(Bytes{});
    FAIL() << "no exception";
  } catch (const norv::BaseException& error) {
    EXPECT_EQ(error.reason(), u"Bad argument: source is empty");
    EXPECT_EQ(error.function(), u"norv::crypto::hash");
  }
}

// A valid pointer with size 0 and a null pointer with size 4 get different messages. Both calls
// use the same context, so a refused call must not stop the next one from being checked.
TEST_F(Crypto40Test, ContextRefusesNullAndEmptySources) {
  auto context = norv::crypto::details::createMd5Context();
  const uint8_t byte = 1;
  // Only the first entry spells out its tuple type; it fixes the element type of the list, and the
  // second can then be a plain braced list.
  for (auto [data, size, reason] : {std::tuple<const uint8_t*, uint32_t, std::u16string>{
                                        &byte, 0, u"Bad argument: source is empty"},
                                    {nullptr, 4, u"Bad argument: source is null"}}) {
    try {
      context->hashData(data, size);
      ADD_FAILURE() << "no exception";
    } catch (const norv::BaseException& error) {
      EXPECT_EQ(error.reason(), reason);
      EXPECT_EQ(error.function(), u"norv::crypto::details::WinHashContext::hashData");
    }
  }
}

// One byte FF splits into the six-bit groups 63 and 48, which are "/" and "w", followed by two
// padding signs.
TEST_F(Crypto40Test, Base64HasPaddingAndNoLineBreaks) {
  EXPECT_EQ(norv::crypto::toBase64String(Bytes{}), u"");
  EXPECT_EQ(norv::crypto::toBase64String(Bytes{0xFF}), u"/w==");
  EXPECT_EQ(norv::crypto::toBase64String(BytesOf("ab")), u"YWI=");
  EXPECT_EQ(norv::crypto::toBase64String(BytesOf("abc")), u"YWJj");
  // 1000 bytes make 333 full groups and one partial one, 334 * 4 = 1336 characters. That is far
  // beyond 64, where CryptBinaryToStringW would break the line without CRYPT_STRING_NOCRLF.
  const std::u16string longText = norv::crypto::toBase64String(Bytes(1000, 0x5A));
  EXPECT_EQ(longText.size(), 1336u);
  EXPECT_EQ(longText.find_first_of(u"\r\n"), std::u16string::npos);
}

// With the current name hidden, acquiring must fall back to the older name, and the digest must
// not depend on which of the two was used.
TEST_F(Crypto40Test, ProviderUnderItsOlderNameGivesTheSameResults) {
  norv::crypto::HideCryptProviderForTesting(kProvider, true);
  EXPECT_EQ(Hex(norv::crypto::md5(BytesOf("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(norv::crypto::LastAcquiredCryptProviderForTesting(), kPrototype);
}

// Only when both names fail does the caller see an exception, with the code of the failed
// acquisition. 0x80090019 is printed in decimal as 2148073497.
TEST_F(Crypto40Test, NoProviderThrowsTheAcquireFailure) {
  norv::crypto::HideCryptProviderForTesting(kProvider, true);
  norv::crypto::HideCryptProviderForTesting(kPrototype, true);
  try {
    norv::crypto::md5(BytesOf("abc"));
    FAIL() << "no exception";
  } catch (const norv::Win32Exception& error) {
    EXPECT_EQ(error.reason(), u"CryptAcquireContext failed");
    EXPECT_EQ(error.function(), u"norv::crypto::details::cryptAcquireContextWrapper");
    EXPECT_EQ(error.code(), 0x80090019u);  // NTE_KEYSET_NOT_DEF
    const std::u16string description = error.getDescription();
    EXPECT_NE(description.find(u", Error Code : 2148073497"), std::u16string::npos);
  }
}

}  // namespace
