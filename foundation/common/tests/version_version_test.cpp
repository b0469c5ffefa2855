/*
 * Checks how Version orders, compares and parses four-number versions. Numbers missing at the end
 * of the text must come out as zero, and a rejected text must leave the target as it was. The
 * tests build their own values, so they can run in any order.
 */
#include "norv/version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NorvVersion, ComparesPartByPart) {
  EXPECT_TRUE(Version(1, 2, 3, 4) > Version(1, 2, 3, 3));
  EXPECT_FALSE(Version(1, 2, 3, 3) > Version(1, 2, 3, 4));
  // The first differing number decides: 2 beats 1, however large the 99s behind it are.
  EXPECT_TRUE(Version(2, 0, 0, 0) > Version(1, 99, 99, 99));
  EXPECT_TRUE(Version(1, 2, 3, 4) == Version(1, 2, 3, 4));
  EXPECT_FALSE(Version(1, 2, 3, 4) > Version(1, 2, 3, 4));
  EXPECT_TRUE(Version(1, 2, 3, 4) != Version(1, 2, 4, 4));
  // The numbers compare unsigned.
  EXPECT_TRUE(Version(0x80000000u, 0, 0, 0) > Version(1, 0, 0, 0));
}

TEST(NorvVersion, SetRevisionZeroComparesTheFirstThreeOnly) {
  Version a(1, 2, 3, 4);
  Version b(1, 2, 3, 9);
  EXPECT_TRUE(a != b);
  // Only the fourth numbers, 4 and 9, differ, so zeroing both must make the two versions equal.
  a.SetRevision(0);
  b.SetRevision(0);
  EXPECT_TRUE(a == b);
}

TEST(NorvVersion, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    Version expected;  // when ok
  };
  const Case cases[] = {
      {"1.2.3.4", true, Version(1, 2, 3, 4)},
      {"7", true, Version(7, 0, 0, 0)},
      {"10.0.19045", true, Version(10, 0, 19045, 0)},
      {"4294967295.0.0.1", true, Version(4294967295u, 0, 0, 1)},
      {" 1. 2.+3", true, Version(1, 2, 3, 0)},
      {"007.010", true, Version(7, 10, 0, 0)},
      // A minus sign negates modulo 2^32, as the runtime's conversion does.
      {"-1", true, Version(4294967295u, 0, 0, 0)},
      {"1.2.3.4.5", false, {}},
      {"1..2", false, {}},
      {"1.a", false, {}},
      {"1.2x", false, {}},
      {"99999999999", false, {}},
      {"4294967296", false, {}},
      {"", false, {}},
      {"1.", false, {}},
      {".1", false, {}},
      {"1 .2", false, {}},
      {"+", false, {}},
      {"0x10", false, {}},
      {"1.2.3.4\xFF", false, {}},
  };
  for (const auto& c : cases) {
    Version v(9, 9, 9, 9);
    EXPECT_EQ(v.Parse(c.text), c.ok) << c.text;
    EXPECT_TRUE(v == (c.ok ? c.expected : Version(9, 9, 9, 9))) << c.text;
  }
}

TEST(NorvVersion, ParseWideText) {
  Version v;
  EXPECT_TRUE(v.Parse(std::u16string(u"5.6.7.8")));
  EXPECT_TRUE(v == Version(5, 6, 7, 8));
  EXPECT_FALSE(v.Parse(std::u16string(u"5.\uFF11")));  // a full-width digit is not a digit
  EXPECT_TRUE(v == Version(5, 6, 7, 8));
}

}  // namespace
