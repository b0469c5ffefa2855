/*
 * Specifies the string helpers case by case: conversions between UTF-8, UTF-16 and the ANSI code
 * page, ASCII-only case handling, replacing, splitting and joining, quoting, command lines, and
 * the registry's multi-string layout. Most tests run a table of inputs and print the failing input
 * as UTF-8, so a broken WideToUtf8 would garble those messages too. Where two helpers are
 * inverses, some tests also feed the output of one into the other.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "norv/string.h"

using namespace std::string_literals;

namespace {

using Args = std::vector<std::u16string>;

TEST(NorvStringConversion, Utf8RoundTripsThroughWide) {
  // The literal is split because the escape \x9F would otherwise absorb the letter e. The last
  // character takes four bytes here and two UTF-16 units in the wide text.
  std::string utf8 =
      "gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  std::u16string wide = NorvString::Utf8ToWide(utf8);
  EXPECT_EQ(wide, u"gr\u00FC\u00DFe \u20AC \U0001F600");
  EXPECT_EQ(NorvString::WideToUtf8(wide), utf8);
}

TEST(NorvStringConversion, InvalidUtf8GivesEmptyNeverPartial) {
  // One bad sequence discards the whole text: "abc" followed by FF gives nothing rather than
  // "abc". A caller therefore cannot tell invalid input from empty input by the result.
  const std::string cases[] = {
      "abc\xFF",           // a byte that never occurs in UTF-8
      "abc\xC3",           // truncated sequence at the end
      "\xC0\xAF",          // overlong form of '/'
      "a\xED\xA0\x80z",    // an encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "",                  // empty input
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(NorvString::Utf8ToWide(text).empty()) << "input size " << text.size();
  }
}

TEST(NorvStringConversion, EmbeddedNulsAreConverted) {
  // The s suffix gives the literals their full length of three; the conversion must go by that
  // length and not stop at the NUL.
  EXPECT_EQ(NorvString::Utf8ToWide("a\0b"s), u"a\0b"s);
  EXPECT_EQ(NorvString::WideToUtf8(u"a\0b"s), "a\0b"s);
}

TEST(NorvStringConversion, UnpairedSurrogateStillEncodes) {
  std::u16string text = u"x"s + char16_t{0xD800} + u"y"s;
  std::string utf8 = NorvString::WideToUtf8(text);
  // Only the neighbours of the lone surrogate are checked; what stands in its place is left open.
  EXPECT_FALSE(utf8.empty());
  EXPECT_EQ(utf8.front(), 'x');
  EXPECT_EQ(utf8.back(), 'y');
}

TEST(NorvStringConversion, AnsiIsCodePage1252) {
  // In this code page 80 is the euro sign and E9 is the same number as its Unicode character, so a
  // plain widening of bytes would fail on the first.
  EXPECT_EQ(NorvString::AnsiToWide("\x80\xE9"), u"\u20AC\u00E9");
  EXPECT_EQ(NorvString::WideToAnsi(u"\u20AC\u00E9"), "\x80\xE9");
  // Characters the code page lacks are replaced, not dropped.
  EXPECT_EQ(NorvString::WideToAnsi(u"a\u4E2Db"), "a?b");
  EXPECT_TRUE(NorvString::WideToAnsi(u"").empty());
}

TEST(NorvStringCase, OnlyAsciiLettersChange) {
  // The accented letter has an upper-case form but must stay as it is: only a to z and A to Z are
  // mapped, in wide and narrow text alike.
  EXPECT_EQ(NorvString::ToUpper(u"s-1-5-21-abc\u00E9"), u"S-1-5-21-ABC\u00E9");
  EXPECT_EQ(NorvString::ToLower(u"ABC\u00C9z"), u"abc\u00C9z");
  EXPECT_EQ(NorvString::ToUpper("abc\xE9"), "ABC\xE9");
  EXPECT_EQ(NorvString::ToLower("ABC\xC9"), "abc\xC9");
}

TEST(NorvStringCase, EqualsIgnoreCaseNeedsEqualLengths) {
  EXPECT_TRUE(NorvString::EqualsIgnoreCase(u"Hello", u"hELLO"));
  // The second text has four units, as its NUL counts. The next line shows that the comparison
  // goes on past a NUL.
  EXPECT_FALSE(NorvString::EqualsIgnoreCase(u"abc", u"abc\0"s));
  EXPECT_FALSE(NorvString::EqualsIgnoreCase(u"a\0b"s, u"a\0c"s));
  EXPECT_FALSE(NorvString::EqualsIgnoreCase(u"\u00E9", u"\u00C9"));
}

TEST(NorvStringCase, StartsAndEndsWith) {
  struct Case {
    std::u16string text, affix;
    bool ignoreCase, starts, ends;
  };
  // An empty affix matches any text, even an empty one, and an affix longer than the text never
  // does. The last row shows that ignoring case does not extend to accented letters.
  const Case cases[] = {
      {u"HKLM\\Software", u"HKLM\\Software", false, true, true},
      {u"abc", u"abcd", false, false, false},
      {u"abc", u"", false, true, true},
      {u"", u"", true, true, true},
      {u"Software\\Norvane", u"SOFTWARE", true, true, false},
      {u"Software\\Norvane", u"SOFTWARE", false, false, false},
      {u"Software\\Norvane", u"NORVANE", true, false, true},
      {u"\u00E9t\u00E9", u"\u00C9", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NorvString::StartsWith(c.text, c.affix, c.ignoreCase), c.starts)
        << NorvString::WideToUtf8(c.text) << " / " << NorvString::WideToUtf8(c.affix);
    EXPECT_EQ(NorvString::EndsWith(c.text, c.affix, c.ignoreCase), c.ends)
        << NorvString::WideToUtf8(c.text) << " / " << NorvString::WideToUtf8(c.affix);
  }
  EXPECT_TRUE(NorvString::StartsWith(std::string("Content-Type"), std::string("content-"), true));
  EXPECT_FALSE(NorvString::StartsWith(std::string("Content-Type"), std::string("content-"), false));
  EXPECT_FALSE(NorvString::StartsWith(std::string("ab"), std::string("abc"), true));
}

TEST(NorvStringReplaceAll, EdgeCases) {
  struct Case {
    std::u16string text, search, replacement, expected;
  };
  const Case cases[] = {
      {u"aaa", u"aa", u"b", u"ba"},    // occurrences do not overlap
      {u"xax", u"a", u"aa", u"xaax"},  // inserted text is not searched again
      {u"aXa", u"a", u"aa", u"aaXaa"},
      {u"aabb", u"ab", u"", u"ab"},  // the new occurrence starts behind the scan
      {u"abc", u"", u"z", u"abc"},   // an empty search changes nothing
      {u"", u"a", u"b", u""},
      {u"C:/x/y", u"/", u"\\", u"C:\\x\\y"},
      {u"abab", u"abab", u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NorvString::ReplaceAll(c.text, c.search, c.replacement), c.expected)
        << NorvString::WideToUtf8(c.text);
    // The narrow overload follows the same rule byte by byte.
    EXPECT_EQ(
        NorvString::ReplaceAll(NorvString::WideToUtf8(c.text), NorvString::WideToUtf8(c.search),
                               NorvString::WideToUtf8(c.replacement)),
        NorvString::WideToUtf8(c.expected));
  }
}

TEST(NorvStringSplitJoin, SplitKeepsEveryField) {
  struct Case {
    std::u16string text;
    Args expected;
  };
  // A text with n separators gives n + 1 fields, so even an empty text gives one empty field.
  // Spaces are kept.
  const Case cases[] = {
      {u"", {u""}},
      {u",", {u"", u""}},
      {u"a,", {u"a", u""}},
      {u"a,,b", {u"a", u"", u"b"}},
      {u" a , b ", {u" a ", u" b "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NorvString::Split(c.text, u','), c.expected) << NorvString::WideToUtf8(c.text);
  }
  EXPECT_EQ(NorvString::Split(std::string("1.2..3"), '.'),
            (std::vector<std::string>{"1", "2", "", "3"}));
}

TEST(NorvStringSplitJoin, JoinPutsSeparatorsBetweenNeighboursOnly) {
  // An empty list and a list with one empty string join to the same text, so Split cannot restore
  // the empty list.
  EXPECT_EQ(NorvString::Join(Args{}, u';'), u"");
  EXPECT_EQ(NorvString::Join(Args{u""}, u';'), u"");
  EXPECT_EQ(NorvString::Join(Args{u"", u""}, u';'), u";");
  EXPECT_EQ(NorvString::Join(Args{u"a", u"b", u"c"}, u';'), u"a;b;c");
  EXPECT_EQ(NorvString::Join(std::vector<std::string>{"a", "", "b"}, ','), "a,,b");
  // Join follows the container's order; the set sorts by code unit, which puts B (0x42) before a
  // (0x61).
  EXPECT_EQ(NorvString::Join(std::set<std::u16string>{u"b", u"a", u"B"}, u','), u"B,a,b");
}

TEST(NorvStringQuote, EdgeCases) {
  EXPECT_EQ(NorvString::Quote(u""), u"\"\"");
  // A lone quote is both first and last character but does not count as a quoted text, so it is
  // wrapped like any other.
  EXPECT_EQ(NorvString::Quote(u"\""), u"\"\"\"");
  EXPECT_EQ(NorvString::Quote(u"\"C:\\Program Files\""), u"\"C:\\Program Files\"");
  // Inner quotes are not escaped, and a quote at one end only does not prevent the wrapping.
  EXPECT_EQ(NorvString::Quote(u"a\"b"), u"\"a\"b\"");
  EXPECT_EQ(NorvString::Quote(u"\"abc"), u"\"\"abc\"");
}

TEST(NorvStringSplitCommandLine, Table) {
  struct Case {
    std::u16string line;
    bool ok;
    Args expected;
  };
  // Inside quotes a doubled quote stands for one literal quote, so "a""b" gives a"b; outside, it
  // opens and closes an empty section and a""b gives ab. Only spaces separate arguments, and a
  // backslash is an ordinary character that does not escape a quote. A missing closing quote
  // returns false but still delivers the arguments read so far.
  const Case cases[] = {
      {u"a \"b c\" d", true, {u"a", u"b c", u"d"}},
      {u"\"\"", true, {u""}},
      {u"\"a\"\"b\"", true, {u"a\"b"}},
      {u"a\"\"b", true, {u"ab"}},
      {u"\"abc", false, {u"abc"}},
      {u"", true, {}},
      {u"   a   b   ", true, {u"a", u"b"}},
      {u"a\tb", true, {u"a\tb"}},
      {u"C:\\dir\\ \"x\\\"", true, {u"C:\\dir\\", u"x\\"}},
      {u"pre\"quoted part\"post", true, {u"prequoted partpost"}},
      {u"\"\" \"\"", true, {u"", u""}},
  };
  for (const auto& c : cases) {
    // The stale entry shows that earlier contents are discarded, even for an empty line or an
    // unclosed quote.
    Args args{u"stale"};
    EXPECT_EQ(NorvString::SplitCommandLine(c.line.c_str(), args), c.ok)
        << NorvString::WideToUtf8(c.line);
    EXPECT_EQ(args, c.expected) << NorvString::WideToUtf8(c.line);
  }
}

TEST(NorvStringSplitCommandLine, NullPointerFailsAndLeavesArgumentsAlone) {
  Args args{u"kept"};
  EXPECT_FALSE(NorvString::SplitCommandLine(nullptr, args));
  EXPECT_EQ(args, Args{u"kept"});
}

TEST(NorvStringMultiSz, ReadsUntilTheEmptyElement) {
  std::u16string full = u"one\0two\0\0"s;
  EXPECT_EQ(NorvString::MultiSzToVector(full.data(), full.size()), (Args{u"one", u"two"}));
  // "two" has no terminator within the given length, so it is dropped rather than returned as a
  // possibly cut-off string.
  std::u16string noFinalNul = u"one\0two"s;
  EXPECT_EQ(NorvString::MultiSzToVector(noFinalNul.data(), noFinalNul.size()), Args{u"one"});
  // A NUL at the very start is already the empty element that ends the list, so "one" is not
  // reached.
  std::u16string leadingNul = u"\0one\0\0"s;
  EXPECT_TRUE(NorvString::MultiSzToVector(leadingNul.data(), leadingNul.size()).empty());
  std::u16string afterEnd = u"a\0\0b\0\0"s;
  EXPECT_EQ(NorvString::MultiSzToVector(afterEnd.data(), afterEnd.size()), Args{u"a"});
  EXPECT_TRUE(NorvString::MultiSzToVector(nullptr, 10).empty());
}

TEST(NorvStringMultiSz, WritesTheRegistryLayout) {
  std::u16string out;
  EXPECT_TRUE(NorvString::VectorToMultiSz({}, out));
  // Even an empty list is written as two NULs. In the next case each string gets its own NUL and
  // one more closes the list: a, NUL, b, c, NUL, NUL.
  EXPECT_EQ(out, u"\0\0"s);

  out.clear();
  EXPECT_TRUE(NorvString::VectorToMultiSz({u"a", u"bc"}, out));
  EXPECT_EQ(out, u"a\0bc\0\0"s);
  EXPECT_EQ(NorvString::MultiSzToVector(out.data(), out.size()), (Args{u"a", u"bc"}));

  out.clear();
  // An empty string inside the list would read back as its end and hide "b", so the whole list is
  // refused and no partial output remains.
  EXPECT_FALSE(NorvString::VectorToMultiSz({u"a", u"", u"b"}, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
