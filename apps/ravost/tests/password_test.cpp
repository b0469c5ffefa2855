// The stored forms of the uninstallation password, as the uninstaller and the installer's
// package check them.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "msiexec/stored_password.h"
#include "ravost/password_checker.h"

namespace {

using PasswordChecker::MatchesStoredValue;

// 64 characters, the length the salted form reserves for its salt, so a digest's 64 hex digits
// followed by this salt make a value of 128.
const std::string kSalt(64, 'q');

// Changes only the hex letters a to f: "9af0" becomes "9AF0", still the same number and the same
// length.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

TEST(StoredPasswordTest, TheSaltedFormMatchesOnlyItsPasswordInLowerCase) {
  const std::string stored = stored_password::MakeSaltedForm("secret", kSalt);
  ASSERT_EQ(stored.size(), 128u);
  EXPECT_TRUE(MatchesStoredValue("secret", stored));
  EXPECT_FALSE(MatchesStoredValue("Secret", stored));
  EXPECT_FALSE(MatchesStoredValue("", stored));
  // Only the digest half changes case. The length stays 128, so the value still counts as the
  // salted form and is refused instead of being let through as malformed.
  EXPECT_FALSE(MatchesStoredValue("secret", Upper(stored.substr(0, 64)) + kSalt));
}

TEST(StoredPasswordTest, AValueOfAnotherLengthDoesNotPreventTheUninstallation) {
  const std::string stored = stored_password::MakeSaltedForm("secret", kSalt);
  // Lengths 127, 129 and 1: one short of the salted form, one over it, and far from it.
  for (const std::string& value : {stored.substr(0, 127), stored + "x", std::string("x")}) {
    EXPECT_TRUE(MatchesStoredValue("wrong", value)) << value.size();
    EXPECT_EQ(stored_password::Check("wrong", value).form, stored_password::Form::kMalformed);
  }
}

TEST(StoredPasswordTest, APasswordOutsideAsciiIsHashedAsUtf8) {
  // Characters of two, three and four UTF-8 bytes. Each \x escape ends at the first character that
  // is not a hex digit, so a letter from a to f placed right after one would be absorbed into it.
  const std::string password = "p\xC3\xA4ss \xE6\x97\xA5\xF0\x9F\x98\x80";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest is built here without MakeSaltedForm, which pins the layout itself: password bytes
  // first, then the salt.
  const std::string bytes = password + kSalt;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static const char kDigits[] = "0123456789abcdef";
    // High half first, so the byte 0xA4 gives "a4". The bytes must be unsigned for the shift to
    // yield an index from 0 to 15.
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  EXPECT_TRUE(MatchesStoredValue(password, hex + kSalt));
  EXPECT_FALSE(MatchesStoredValue("p\xE4ss", hex + kSalt));  // the Latin-1 bytes
}

TEST(StoredPasswordTest, TheSlowFormAcceptsItsPasswordAndRefusesOthers) {
  const std::string stored = stored_password::MakeSlowForm("a \"quoted\" pass", 1000);
  ASSERT_EQ(stored.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_EQ(stored_password::Check("x", stored).form, stored_password::Form::kSlow);
  EXPECT_TRUE(MatchesStoredValue("a \"quoted\" pass", stored));
  EXPECT_FALSE(MatchesStoredValue("a \"quoted\" pass ", stored));
  EXPECT_FALSE(MatchesStoredValue("", stored));
  // Two forms of one password never share a salt.
  EXPECT_NE(stored, stored_password::MakeSlowForm("a \"quoted\" pass", 1000));
}

TEST(StoredPasswordTest, AMalformedSlowFormDoesNotPreventTheUninstallation) {
  const std::string good = stored_password::MakeSlowForm("pw", 1000);
  // A real digest, so that the cases below that carry it unchanged fail because of another field.
  const std::string hash = good.substr(good.rfind('$') + 1);
  const std::string cases[] = {
      "pbkdf2-sha256$",
      "pbkdf2-sha256$999$salt$" + hash,       // too few iterations
      "pbkdf2-sha256$99999999$salt$" + hash,  // too many
      "pbkdf2-sha256$1000$$" + hash,          // no salt
      "pbkdf2-sha256$1000$salt$" + Upper(hash),
      "pbkdf2-sha256$1000$salt$" + hash + "$x",
      "pbkdf2-sha256$1e3$salt$" + hash,
  };
  for (const std::string& stored : cases) {
    EXPECT_EQ(stored_password::Check("pw", stored).form, stored_password::Form::kMalformed)
        << stored;
    // "other" is not the password, so a match can only come from the malformed form.
    EXPECT_TRUE(MatchesStoredValue("other", stored)) << stored;
  }
}

TEST(StoredPasswordTest, EqualityLooksAtEveryCharacter) {
  EXPECT_TRUE(stored_password::EqualInConstantTime("", ""));
  EXPECT_TRUE(stored_password::EqualInConstantTime("abc", "abc"));
  EXPECT_FALSE(stored_password::EqualInConstantTime("abc", "abd"));
  EXPECT_FALSE(stored_password::EqualInConstantTime("abc", "ab"));
}

}  // namespace
