/*
 * Checks that CmdLineParser splits a line into options, finds names without regard to case, falls
 * back to the caller's default and drops earlier results when a parse fails.
 */
#include "cmd_line_parser.h"

#include <gtest/gtest.h>

namespace garrow {
namespace {

TEST(CmdLineParserTest, NamesIgnoreCaseAndValuesKeepIt) {
  CmdLineParser parser;
  ASSERT_TRUE(
      parser.Parse(u"-PointAppFamily:7 -HOSTERID:3 -hostForkedPlugin:\"My Plugin\" app -x:a:b"));
  EXPECT_EQ(parser.GetInt(u"pointappfamily", 100), 7u);
  EXPECT_EQ(parser.GetInt(u"hosterid", 0), 3u);
  EXPECT_EQ(parser.GetString(u"hostforkedplugin", u""), u"My Plugin");
  EXPECT_FALSE(parser.HasOption(u"app"));  // no leading '-'
  EXPECT_EQ(parser.GetString(u"x", u""), u"a:b");
}

TEST(CmdLineParserTest, OpenQuoteFailsAndEmptiesTheMap) {
  CmdLineParser parser;
  ASSERT_TRUE(parser.Parse(u"-app"));
  EXPECT_FALSE(parser.Parse(u"-start:\"Sample"));
  EXPECT_FALSE(parser.HasOption(u"app"));
  EXPECT_FALSE(parser.Parse(nullptr));
}

TEST(CmdLineParserTest, NumbersReadAsTheHostReadsThem) {
  // Leading digits count and the rest is dropped (12abc gives 12); no digits give the default 100.
  // -1 wraps to 4294967295, while 4294967296, one past 32 bits, gives the default.
  struct Case {
    const char16_t* line;
    uint32_t expected;
  } cases[] = {
      {u"-n:12abc", 12}, {u"-n:", 100}, {u"-n:abc", 100},        {u"-n:-1", 4294967295u},
      {u"-n:+5", 5},     {u"", 100},    {u"-n:4294967296", 100}, {u"-n:4294967295", 4294967295u},
  };
  for (const Case& c : cases) {
    CmdLineParser parser;
    ASSERT_TRUE(parser.Parse(c.line));
    EXPECT_EQ(parser.GetInt(u"n", 100), c.expected) << std::string(c.line, c.line + 0);
  }
}

TEST(CmdLineParserTest, EmptyNamesAreSkippedAndLaterValuesWin) {
  CmdLineParser parser;
  // The first two options have no name. -a:1 and -A:2 are one option, so 2 stays. -flag is present
  // without a value and reads as empty text, not as the default d.
  ASSERT_TRUE(parser.Parse(u"- -:x -a:1 -A:2 -flag"));
  EXPECT_EQ(parser.GetString(u"a", u""), u"2");
  EXPECT_TRUE(parser.HasOption(u"flag"));
  EXPECT_EQ(parser.GetString(u"flag", u"d"), u"");
  EXPECT_EQ(parser.GetString(u"", u"none"), u"none");
}

}  // namespace
}  // namespace garrow
