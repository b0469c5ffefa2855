/*
 * Checks that SIDs convert between text and binary form and that account names and SIDs are found
 * from each other. Conversions allocate their result, which the caller gives back with LocalFree,
 * while lookups fill the caller's buffers. The size variables of a lookup are input and output at
 * once, so the tests set them again before reusing them.
 */
#include "win32/sid.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/identity.h"
#include "win32/utf.h"
#include "win32_testing.h"

namespace {

class SidTest : public win32::testing::MachineTest {};

// Copies the text before freeing it. A failed conversion yields a marker that equals no SID text,
// so the caller's comparison fails and shows it.
std::u16string ToText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return u"<failed>";
  std::u16string result(text);
  LocalFree(text);
  return result;
}

TEST_F(SidTest, StringSidsAndAliasesConvertToBinaryAndBack) {
  struct Case {
    const char16_t* text;
    const char16_t* expected;
    // Size in bytes: 8 for the fixed part and 4 for each sub-authority. S-1-5-18 has one, giving
    // 12; S-1-5-21-1-2-3-1001 has five, giving 8 + 20 = 28.
    DWORD length;
  } cases[] = {
      {u"S-1-5-18", u"S-1-5-18", 12},
      {u"SY", u"S-1-5-18", 12},
      {u"ba", u"S-1-5-32-544", 16},
      {u"WD", u"S-1-1-0", 12},
      {u"S-1-5-21-1-2-3-1001", u"S-1-5-21-1-2-3-1001", 28},
      {u"s-1-16-12288", u"S-1-16-12288", 12},
  };
  for (const auto& c : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(c.text, &sid)) << win32::Utf16ToUtf8(c.text);
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_EQ(GetLengthSid(sid), c.length);
    EXPECT_EQ(ToText(sid), c.expected);
    LocalFree(sid);
  }
}

TEST_F(SidTest, TextThatIsNoSidIsRefusedWithInvalidSid) {
  // The texts cover missing parts, a wrong revision, stray dashes, an unknown alias, a number one
  // above the 32-bit maximum (4294967296) and more sub-authorities than the 15 a SID can hold.
  for (const char16_t* text : {u"", u"S-1", u"S-1-5-x", u"S-2-5-18", u"S-1-5-4294967296", u"XX",
                               u"S-1-5-18-", u"S-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1-1", u"S--1-5"}) {
    // Starts as a non-null value, so the null check below proves that the failed call wrote to it.
    PSID sid = reinterpret_cast<PSID>(1);
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid)) << win32::Utf16ToUtf8(text);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    EXPECT_EQ(sid, nullptr);
  }
  EXPECT_FALSE(ConvertStringSidToSidW(nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The first byte is the revision, where only 1 is valid. The second claims one sub-authority,
  // which fits the 12 bytes, so the revision is the reason for the refusal.
  BYTE garbage[12] = {7, 1};
  LPWSTR text = nullptr;
  EXPECT_FALSE(ConvertSidToStringSidW(garbage, &text));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}

TEST_F(SidTest, LookupAccountSidNamesSystemAndReportsSizesWhenTooSmall) {
  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-18", &sid));
  // Sizes of zero with null buffers ask how much room is needed. The answer counts the closing
  // NUL.
  DWORD nameChars = 0, domainChars = 0;
  SID_NAME_USE use{};
  EXPECT_FALSE(LookupAccountSidW(nullptr, sid, nullptr, &nameChars, nullptr, &domainChars, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nameChars, 7u);     // "SYSTEM" and NUL
  EXPECT_EQ(domainChars, 13u);  // "NT AUTHORITY" and NUL
  char16_t name[32], domain[32];
  nameChars = domainChars = 32;
  ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name, &nameChars, domain, &domainChars, &use));
  EXPECT_EQ(std::u16string(name), u"SYSTEM");
  EXPECT_EQ(std::u16string(domain), u"NT AUTHORITY");
  // On success the count leaves the NUL out: 6 here, against the 7 asked for above.
  EXPECT_EQ(nameChars, 6u);
  EXPECT_EQ(use, SidTypeWellKnownGroup);
  LocalFree(sid);

  // Well formed, but belonging to no account, so the conversion succeeds and the lookup is what
  // fails.
  ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-21-1-2-3-4", &sid));
  nameChars = domainChars = 32;
  EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &nameChars, domain, &domainChars, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  LocalFree(sid);
}

TEST_F(SidTest, LookupAccountNameFindsMachineUsersAndBuiltinGroups) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidBytes = sizeof sid;
  char16_t domain[64];
  DWORD domainChars = 64;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"nobody", sid, &sidBytes, domain, &domainChars, &use));
  EXPECT_EQ(win32::security::SidToString(sid), win32::identity::SidStringForUid(65534));
  EXPECT_EQ(use, SidTypeUser);
  // For a user of the machine the domain is the computer's own name.
  EXPECT_EQ(std::u16string(domain), win32::security::ComputerNetbiosName());

  sidBytes = sizeof sid;
  domainChars = 64;
  // The name carries its domain as a prefix and is written in lower case, and still finds the
  // group.
  ASSERT_TRUE(LookupAccountNameW(nullptr, u"BUILTIN\\administrators", sid, &sidBytes, domain,
                                 &domainChars, &use));
  EXPECT_EQ(win32::security::SidToString(sid), u"S-1-5-32-544");
  EXPECT_EQ(use, SidTypeAlias);

  sidBytes = sizeof sid;
  domainChars = 64;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"no-such-account-here", sid, &sidBytes, domain,
                                  &domainChars, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

}  // namespace
