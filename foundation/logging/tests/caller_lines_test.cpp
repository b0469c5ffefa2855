// What a caller can make a log say: its texts cut and marked, its lines held to a share per
// account and minute, with the number left out told once.
#include "norv/logging/caller_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace logging_test {
namespace {

using NorvTolmLogging::AccountLineLimit;
using NorvTolmLogging::CutCallerText;

TEST(CallerTextTest, LongTextsAreCutAndMarkedWithoutSplittingACharacter) {
  struct Case {
    const char* name;
    std::u16string text;
    size_t max;
    std::u16string expected;
  };
  const Case cases[] = {
      {"short", u"client", 256, u"client"},
      {"exactly the bound", std::u16string(256, u'a'), 256, std::u16string(256, u'a')},
      {"one more", std::u16string(257, u'a'), 256, std::u16string(256, u'a') + u"...[cut]"},
      {"a pair at the cut", u"ab\U0001F600cd", 3, u"ab...[cut]"},
      {"a pair before the cut", u"ab\U0001F600cd", 4, u"ab\U0001F600...[cut]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutCallerText(std::u16string_view(c.text), c.max), c.expected);
  }
  EXPECT_EQ(CutCallerText(std::string_view("h\xC3\xA9llo"), 2), "h...[cut]");
  EXPECT_EQ(CutCallerText(std::string_view("h\xC3\xA9llo"), 3), "h\xC3\xA9...[cut]");
  EXPECT_EQ(CutCallerText(std::string_view(std::string(20000, 'n'))).size(), 256u + 8u);
}

TEST(AccountLineLimitTest, EachAccountHasItsShareAMinuteAndHearsOnceWhatWasLeftOut) {
  AccountLineLimit limit(3);
  const auto start = AccountLineLimit::Clock::time_point() + std::chrono::hours(1);
  uint64_t leftOut = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.AdmitAt(u"A", start, &leftOut));
  EXPECT_EQ(leftOut, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.AdmitAt(u"A", start, &leftOut));
  // Another account keeps its own share.
  EXPECT_TRUE(limit.AdmitAt(u"B", start + std::chrono::seconds(30), &leftOut));
  EXPECT_EQ(leftOut, 0u);
  // The next minute: A's first line learns of the five left out, once.
  EXPECT_TRUE(limit.AdmitAt(u"A", start + std::chrono::minutes(1), &leftOut));
  EXPECT_EQ(leftOut, 5u);
  EXPECT_TRUE(limit.AdmitAt(u"A", start + std::chrono::minutes(1), &leftOut));
  EXPECT_EQ(leftOut, 0u);
}

TEST(AccountLineLimitTest, ManyAccountsAtOnceShareOneAllowanceBeyondTheTable) {
  AccountLineLimit limit(1);
  const auto now = AccountLineLimit::Clock::time_point() + std::chrono::hours(1);
  uint64_t leftOut = 0;
  for (size_t i = 0; i < AccountLineLimit::kMaxAccounts; ++i)
    ASSERT_TRUE(limit.AdmitAt(
        u"S-" + std::u16string(1, char16_t(u'0' + i % 10)) + std::u16string(i / 10 + 1, u'x'), now,
        &leftOut));
  EXPECT_TRUE(limit.AdmitAt(u"new one", now, &leftOut));
  EXPECT_FALSE(limit.AdmitAt(u"another new one", now, &leftOut));
  // A minute later the idle accounts make room again.
  EXPECT_TRUE(limit.AdmitAt(u"another new one", now + std::chrono::minutes(1), &leftOut));
}

}  // namespace
}  // namespace logging_test
