/*
 * Checks a printf-style formatter in its char and char16_t versions by comparing results with
 * literal expected text. Tests of the conversions mostly go through win32::Format, which returns a
 * string, so they do not depend on buffer handling. Tests of the fixed-buffer forms check the
 * return value together with what is left in the buffer, and errno where a failure sets it. The
 * expected numbers assume a 32-bit long with 64-bit pointers and size_t. The tests share no data;
 * errno outlives a call, so it is cleared before each call whose errno is checked.
 */
#include "win32/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "win32/utf.h"

namespace {

// ---- Conversion table, both widths ----

TEST(FormatTest, WideFormatTakesWideLowerSAndNarrowUpperS) {
  // Plain %s and %c follow the width of the format, and %S and %C take the other width. The
  // prefixes h (narrow) and l or w (wide) fix the width whatever the format is, so those arguments
  // stay the same in the narrow test.
  EXPECT_EQ(win32::Format(u"%s|%S|%hs|%ls|%ws", u"w1", "n1", "n2", u"w2", u"w3"),
            u"w1|n1|n2|w2|w3");
  EXPECT_EQ(win32::Format(u"%c%C%hc%lc%wc", u'a', 'b', 'c', u'd', u'e'), u"abcde");
}

TEST(FormatTest, NarrowFormatTakesNarrowLowerSAndWideUpperS) {
  EXPECT_EQ(win32::Format("%s|%S|%hs|%ls|%ws", "n1", u"w1", "n2", u"w2", u"w3"), "n1|w1|n2|w2|w3");
  EXPECT_EQ(win32::Format("%c%C%hc%lc%wc", 'a', u'b', 'c', u'd', u'e'), "abcde");
}

TEST(FormatTest, TextIsConvertedBetweenUtf8AndUtf16) {
  // U+1F600 is four bytes in UTF-8 but a surrogate pair in UTF-16, so this covers characters that
  // need more than one unit on either side.
  EXPECT_EQ(win32::Format(u"%S", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), u"grüß \U0001F600");
  EXPECT_EQ(win32::Format("%S", u"grüß \U0001F600"), "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  EXPECT_EQ(win32::Format("%C", u'\u20AC'), "\xE2\x82\xAC");
  // Invalid UTF-8 and unpaired surrogates become U+FFFD rather than failing the line.
  EXPECT_EQ(win32::Format(u"[%S]",
                          "a\xFF"
                          "b"),
            u"[a\uFFFDb]");
  // 0xD800 opens a surrogate pair, but 'y' cannot close it. Only the lone unit is replaced, by the
  // three bytes EF BF BD, and 'y' must survive.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(win32::Format("[%S]", lone), "[x\xEF\xBF\xBDy]");
}

struct IntegerCase {
  const char* format;
  std::string expected;
};

// Every integer size prefix, each read with its Windows size.
template <typename Ch>
std::basic_string<Ch> FormatIntegers(const char* key, const Ch* format) {
  // The key is narrow at both widths, so one chain of comparisons picks the argument while format
  // is what gets passed on. The values cannot sit in the table as one type, because a variadic
  // argument must have the size that its conversion reads. Holding the key as std::string makes ==
  // compare text, not pointers.
  std::string f = key;
  if (f == "%lu") return win32::Format(format, 0xFFFFFFFFu);
  if (f == "%ld") return win32::Format(format, INT32_MIN);
  if (f == "%lx") return win32::Format(format, 0xDEADBEEFu);
  if (f == "%I64d" || f == "%lld") return win32::Format(format, INT64_MIN);
  if (f == "%I64u" || f == "%llu") return win32::Format(format, UINT64_MAX);
  if (f == "%I64x" || f == "%llx") return win32::Format(format, 0x123456789ABCDEFull);
  if (f == "%I32d") return win32::Format(format, -7);
  if (f == "%Iu" || f == "%zu") return win32::Format(format, SIZE_MAX);
  if (f == "%Id" || f == "%zd") return win32::Format(format, static_cast<intptr_t>(-2));
  // The value needs 40 bits, so reading only 32 would lose the leading "ab" and show cdef0123.
  if (f == "%Ix") return win32::Format(format, static_cast<size_t>(0xABCDEF0123ull));
  // 70000 - 65536 = 4464.
  if (f == "%hd") return win32::Format(format, 70000);  // truncated to short
  // The low 16 bits of -1 are all ones, which reads as 65535.
  if (f == "%hu") return win32::Format(format, -1);
  // Only the low byte counts: 300 - 256 = 44.
  if (f == "%hhd") return win32::Format(format, 300);
  if (f == "%hhX") return win32::Format(format, 0x1AB);
  if (f == "%jd") return win32::Format(format, static_cast<intmax_t>(-5));
  // Serves the rows without a size prefix. The unsigned ones show the same 32 bits: 4294967296 -
  // 42 = 4294967254. A new table row with another size needs its own branch above, or it will be
  // handed this int.
  return win32::Format(format, -42);
}

TEST(FormatTest, IntegerSizesFollowWindows) {
  const IntegerCase cases[] = {
      {"%d", "-42"},
      {"%i", "-42"},
      {"%u", "4294967254"},
      {"%x", "ffffffd6"},
      {"%X", "FFFFFFD6"},
      {"%o", "37777777726"},
      {"%lu", "4294967295"},
      {"%ld", "-2147483648"},
      {"%lx", "deadbeef"},
      {"%I64d", "-9223372036854775808"},
      {"%lld", "-9223372036854775808"},
      {"%I64u", "18446744073709551615"},
      {"%llu", "18446744073709551615"},
      {"%I64x", "123456789abcdef"},
      {"%llx", "123456789abcdef"},
      {"%I32d", "-7"},
      {"%Iu", "18446744073709551615"},
      {"%zu", "18446744073709551615"},
      {"%Id", "-2"},
      {"%zd", "-2"},
      {"%Ix", "abcdef0123"},
      {"%hd", "4464"},
      {"%hu", "65535"},
      {"%hhd", "44"},
      {"%hhX", "AB"},
      {"%jd", "-5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIntegers(c.format, c.format), c.expected) << c.format;
    // The wide formatter reads the same sizes.
    std::u16string wideFormat = win32::Utf8ToUtf16(c.format);
    EXPECT_EQ(FormatIntegers(c.format, wideFormat.c_str()), win32::Utf8ToUtf16(c.expected))
        << c.format;
  }
  // Mixed sizes in one call show that each conversion moves on correctly to the next argument.
  EXPECT_EQ(win32::Format(u"%lu %I64d %Iu", 0xFFFFFFFFu, INT64_MIN, SIZE_MAX),
            u"4294967295 -9223372036854775808 18446744073709551615");
}

TEST(FormatTest, FlagsWidthAndPrecision) {
  struct Case {
    const char16_t* format;
    int value;
    const char16_t* expected;
  };
  // Several rows settle which flag wins: + beats the space, - beats 0, and a precision switches
  // zero padding off, so %08.4d of 42 gives four spaces and 0042. The 0x prefix counts towards the
  // width, leaving six digits in %#08x. Zero gets no 0x prefix, and with precision 0 it prints
  // nothing, unless # asks octal for its leading 0.
  const Case cases[] = {
      {u"[%5d]", 42, u"[   42]"},
      {u"[%-5d]", 42, u"[42   ]"},
      {u"[%05d]", -42, u"[-0042]"},
      {u"[%+d]", 42, u"[+42]"},
      {u"[% d]", 42, u"[ 42]"},
      {u"[%+ d]", 42, u"[+42]"},
      {u"[%.4d]", 42, u"[0042]"},
      {u"[%8.4d]", -42, u"[   -0042]"},
      {u"[%08.4d]", 42, u"[    0042]"},
      {u"[%-05d]", 42, u"[42   ]"},
      {u"[%.0d]", 0, u"[]"},
      {u"[%#x]", 255, u"[0xff]"},
      {u"[%#X]", 255, u"[0XFF]"},
      {u"[%#x]", 0, u"[0]"},
      {u"[%#o]", 8, u"[010]"},
      {u"[%#.0o]", 0, u"[0]"},
      {u"[%08x]", 0xbeef, u"[0000beef]"},
      {u"[%#08x]", 255, u"[0x0000ff]"},
      {u"[%+u]", 42, u"[42]"},
      {u"[%0x]", 10, u"[a]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::Format(c.format, c.value), c.expected) << win32::Utf16ToUtf8(c.format);
  }
  // Width and precision from the arguments; a negative width left-justifies, a negative precision
  // counts as none.
  EXPECT_EQ(win32::Format(u"[%*d]", 5, 42), u"[   42]");
  EXPECT_EQ(win32::Format(u"[%*d]", -5, 42), u"[42   ]");
  EXPECT_EQ(win32::Format(u"[%.*d]", 4, 42), u"[0042]");
  EXPECT_EQ(win32::Format(u"[%.*d]", -1, 42), u"[42]");
  // The width is taken before the precision: 2 cuts the text to "ab", then 6 adds four spaces.
  EXPECT_EQ(win32::Format(u"[%*.*s]", 6, 2, u"abcdef"), u"[    ab]");
}

TEST(FormatTest, StringsHonourWidthPrecisionAndNull) {
  // The 0 flag pads strings too, so %05s of "ab" gives 000ab.
  EXPECT_EQ(win32::Format(u"[%6s|%-6s|%.2s|%05s]", u"abc", u"abc", u"abc", u"ab"),
            u"[   abc|abc   |ab|000ab]");
  EXPECT_EQ(win32::Format("[%6s|%-6s|%.2s]", "abc", "abc", "abc"), "[   abc|abc   |ab]");
  // The casts give each null the pointer type its conversion reads, since a variadic call does not
  // convert it.
  EXPECT_EQ(win32::Format(u"%s %S %hs %ls", static_cast<const char16_t*>(nullptr),
                          static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                          static_cast<const char16_t*>(nullptr)),
            u"(null) (null) (null) (null)");
  EXPECT_EQ(win32::Format("%s %S", static_cast<const char*>(nullptr),
                          static_cast<const char16_t*>(nullptr)),
            "(null) (null)");
  // The placeholder is treated like ordinary text, so precision 3 cuts it to "(nu".
  EXPECT_EQ(win32::Format(u"[%.3s]", static_cast<const char16_t*>(nullptr)), u"[(nu]");
  // Converted strings: width and precision count output units, and a character is never split.
  EXPECT_EQ(win32::Format(u"[%5S]", "\xC3\xBC"), u"[    ü]");
  // The letter takes two bytes in UTF-8, which leaves three spaces of the five.
  EXPECT_EQ(win32::Format("[%5S]", u"ü"), "[   \xC3\xBC]");
  // 'a' plus the two-byte letter needs three bytes. Half a character may not be written, so the
  // result is shorter than the precision allows.
  EXPECT_EQ(win32::Format("[%.2S]", u"aü"), "[a]");
  EXPECT_EQ(win32::Format(u"[%.2S]", "a\xF0\x9F\x98\x80"), u"[a]");
  EXPECT_EQ(win32::Format(u"[%-4S]", "ab"), u"[ab  ]");
}

TEST(FormatTest, PrecisionBoundsTheReadOfAnUnterminatedString) {
  // Neither array has a terminator, so the formatter must stop after the third unit without
  // looking for a zero behind it.
  const char16_t wide[3] = {u'a', u'b', u'c'};
  const char narrow[3] = {'x', 'y', 'z'};
  EXPECT_EQ(win32::Format(u"%.3s", wide), u"abc");
  EXPECT_EQ(win32::Format("%.3s", narrow), "xyz");
}

TEST(FormatTest, PointerIsSixteenUpperCaseHexDigits) {
  auto* p = reinterpret_cast<void*>(static_cast<uintptr_t>(0x12345678abcull));
  // The value has eleven hex digits, so five zeros fill it up to sixteen. The conversion adds no
  // 0x of its own.
  EXPECT_EQ(win32::Format(u"%p", p), u"0000012345678ABC");
  EXPECT_EQ(win32::Format("0x%p", static_cast<void*>(nullptr)), "0x0000000000000000");
  EXPECT_EQ(win32::Format("[%20p]", p), "[    0000012345678ABC]");
}

TEST(FormatTest, FloatingPointFollowsTheWindowsRuntime) {
  EXPECT_EQ(
      win32::Format(u"%f|%.2f|%0.3f|%e|%E|%g|%G", 3.14159, 2.5, 1.5, 12345.678, 0.5, 0.0001, 1e20),
      u"3.141590|2.50|1.500|1.234568e+04|5.000000E-01|0.0001|1E+20");
  // With zero padding the sign comes first and counts towards the width: -000001.50 is ten
  // characters.
  EXPECT_EQ(win32::Format(u"[%10.2f|%-10.2f|%010.2f|%+.1f|% .1f]", -1.5, 1.5, -1.5, 1.0, 1.0),
            u"[     -1.50|1.50      |-000001.50|+1.0| 1.0]");
  // Without a precision, %a writes thirteen hex digits, enough for the 52 fraction bits of a
  // double.
  EXPECT_EQ(win32::Format("%a|%.1a|%A", 1.0, 1.0, 1.0),
            "0x1.0000000000000p+0|0x1.0p+0|0X1.0000000000000P+0");
  // The L prefix still reads a plain double, because long double has the size of double on
  // Windows.
  EXPECT_EQ(win32::Format("%Lf|%lf", 1.25, 1.25), "1.250000|1.250000");
  double inf = HUGE_VAL;
  EXPECT_EQ(win32::Format("%f|%f|%F|%+f|%5f", inf, -inf, inf, inf, inf), "inf|-inf|INF|+inf|  inf");
  // Negating the quiet NaN sets its sign bit, and that pattern prints as -nan(ind).
  EXPECT_EQ(win32::Format("%f|%f", std::nan(""), -std::nan("")), "nan|-nan(ind)");
  // Long results: every digit beyond a double's exact expansion is a zero.
  EXPECT_EQ(win32::Format("%.0f", 1e300).size(), 301u);
  // One digit, the point and 600 decimals make 602.
  EXPECT_EQ(win32::Format("%.600f", 1.0).size(), 602u);
  EXPECT_EQ(win32::Format("%.2000f", 0.5), "0.5" + std::string(1999, '0'));
  EXPECT_EQ(win32::Format("%.1200e", -1.5), "-1.5" + std::string(1199, '0') + "e+00");
  // A precision of 1201 significant digits puts 1200 after the point. The exact value supplies 27
  // of them, and # keeps the trailing zeros that G would otherwise drop.
  EXPECT_EQ(win32::Format("%#.1201G", 0x1p-40),
            "9.094947017729282379150390625" + std::string(1200 - 27, '0') + "E-13");
  // The zero before the point is not significant: 125 gives three digits and 1198 zeros complete
  // the 1201.
  EXPECT_EQ(win32::Format("%#.1201g", 0.125), "0.125" + std::string(1198, '0'));
  EXPECT_EQ(win32::Format("%.1201g", 0.25), "0.25");
  EXPECT_EQ(win32::Format("%.1200a", 1.0), "0x1." + std::string(1200, '0') + "p+0");
  EXPECT_EQ(win32::Format("%.1074f", 4.9406564584124654e-324).substr(0, 7), "0.00000");
}

TEST(FormatTest, PercentAndCharacters) {
  EXPECT_EQ(win32::Format(u"100%% %c|%3c|%-3c|", u'x', u'y', u'z'), u"100% x|  y|z  |");
  EXPECT_EQ(win32::Format(u"%C", 'A'), u"A");
  // A lone byte of UTF-8 above 0x7F is no character.
  EXPECT_EQ(win32::Format(u"%C", static_cast<char>(0xE9)), u"\uFFFD");
}

TEST(FormatTest, TheLoggerHeaderComesOutAtThirtyNineCharacters) {
  // Room for 39 characters and the terminator: date 10, time 12, ids in brackets 11, level 2,
  // colon 1 and three spaces.
  char16_t header[40];
  int n = _snwprintf_s(header, 40, _TRUNCATE, u"%04d-%02d-%02d %02d:%02d:%02d.%03d [%04x.%04x] %s:",
                       2026, 12, 16, 9, 5, 3, 7, 0x1a2b, 0x3c, u" I");
  EXPECT_EQ(n, 39);
  EXPECT_EQ(std::u16string(header), u"2026-12-16 09:05:03.007 [1a2b.003c]  I:");
  // A five-digit thread id no longer fits: the call reports the cut.
  n = _snwprintf_s(header, 40, _TRUNCATE, u"%04d-%02d-%02d %02d:%02d:%02d.%03d [%04x.%04x] %s:",
                   2026, 12, 16, 9, 5, 3, 7, 0x1a2b, 0x1003c, u" I");
  // %04x sets a minimum width, so 1003c takes five places and the text needs 40. The last
  // character is dropped and the buffer stays terminated.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(std::u16string(header).size(), 39u);
  // Offsets keep the sign of each part.
  EXPECT_EQ(win32::Format(u"UTC%+02d:%02d", -5, -30), u"UTC-5:-30");
  // The sign counts towards the width of 2, so no zero is added before the 1.
  EXPECT_EQ(win32::Format(u"UTC%+02d:%02d", 1, 0), u"UTC+1:00");
}

// ---- Fixed buffers and the Windows return conventions ----

TEST(FormatTest, TruncatingFormFitsExactlyAndCutsOneTooMany) {
  char16_t buffer[6];
  EXPECT_EQ(_snwprintf_s(buffer, 6, _TRUNCATE, u"%s", u"abcde"), 5);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  // The return value is the only sign of the cut, since the buffer holds the same text as after
  // the fitting call.
  EXPECT_EQ(_snwprintf_s(buffer, 6, _TRUNCATE, u"%s", u"abcdef"), -1);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  // The array form takes the size from the array.
  EXPECT_EQ(_snwprintf_s(buffer, _TRUNCATE, u"%d", 1234567), -1);
  EXPECT_EQ(std::u16string(buffer), u"12345");

  char narrow[4];
  EXPECT_EQ(_snprintf_s(narrow, sizeof narrow, _TRUNCATE, "%s", "abc"), 3);
  EXPECT_EQ(_snprintf_s(narrow, sizeof narrow, _TRUNCATE, "%s", "abcd"), -1);
  EXPECT_STREQ(narrow, "abc");
}

TEST(FormatTest, TruncationCutsBetweenUnitsEvenInsideASurrogatePair) {
  // Like the Windows runtime, the cut falls after the last unit that fits; a pair may be split.
  char16_t buffer[3];
  // The text is three units long, but the buffer has room for two and the terminator. The high
  // half D83D stays and the low half is lost.
  EXPECT_EQ(_snwprintf_s(buffer, 3, _TRUNCATE, u"a%s", u"\U0001F600"), -1);
  EXPECT_EQ(buffer[0], u'a');
  EXPECT_EQ(buffer[1], 0xD83D);
  EXPECT_EQ(buffer[2], 0);
}

TEST(FormatTest, CountBelowBufferSizeLimitsTheOutput) {
  char16_t buffer[10];
  // The count excludes the terminator, so three units fit a count of 3 exactly.
  EXPECT_EQ(_snwprintf_s(buffer, 10, 3, u"%s", u"abc"), 3);
  EXPECT_EQ(_snwprintf_s(buffer, 10, 3, u"%s", u"abcd"), -1);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  // A count that does not leave room in the buffer and a text that does not fit: empty and ERANGE.
  errno = 0;
  // The call is told of 4 units although the array has 10. Because the count of 10 exceeds that
  // size, cutting is not allowed, and six units cannot fit.
  EXPECT_EQ(_snwprintf_s(buffer, 4, 10, u"%s", u"abcdef"), -1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(errno, ERANGE);
}

TEST(FormatTest, WholeTextFormsEmptyTheBufferWhenTooSmall) {
  char16_t buffer[4];
  EXPECT_EQ(swprintf_s(buffer, 4, u"%d", 123), 3);
  EXPECT_EQ(std::u16string(buffer), u"123");
  errno = 0;
  // Four digits leave no room for the terminator. Unlike the _TRUNCATE form, this one keeps no
  // partial text.
  EXPECT_EQ(swprintf_s(buffer, 4, u"%d", 1234), -1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(swprintf_s(buffer, u"%s", u"ab"), 2);

  char narrow[4];
  EXPECT_EQ(sprintf_s(narrow, "%d", 1234), -1);
  EXPECT_EQ(narrow[0], 0);
  EXPECT_EQ(sprintf_s(narrow, sizeof narrow, "%s", "ok"), 2);
  EXPECT_STREQ(narrow, "ok");
}

TEST(FormatTest, OlderFormTerminatesOnlyWhenThereIsRoom) {
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  // Exactly four units fit, and that counts as success although no terminator is written. The
  // buffer must therefore be read with an explicit length on the next line.
  EXPECT_EQ(_snwprintf(buffer, 4, u"%s", u"abcd"), 4);
  EXPECT_EQ(std::u16string(buffer, 4), u"abcd");
  EXPECT_EQ(_snwprintf(buffer, 4, u"%s", u"abcde"), -1);
  EXPECT_EQ(_snwprintf(buffer, 4, u"%s", u"ab"), 2);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  char narrow[3];
  EXPECT_EQ(_snprintf(narrow, 3, "%d", 12), 2);
  EXPECT_STREQ(narrow, "12");
}

TEST(FormatTest, MeasuringGivesTheLengthWithoutTerminator) {
  EXPECT_EQ(_scwprintf(u"%s-%d", u"abc", 12345), 9);
  // The length is counted in output units: the euro sign is one UTF-16 unit but three UTF-8 bytes.
  EXPECT_EQ(_scprintf("%S", u"\u20AC"), 3);
  EXPECT_EQ(_scwprintf(u""), 0);
  // A bad format measures as -1, which keeps it apart from the valid length 0 of an empty text.
  EXPECT_EQ(_scwprintf(u"%k"), -1);
}

TEST(FormatTest, StrsafePrintReportsTheCutWithTerminatedText) {
  char16_t buffer[5];
  EXPECT_EQ(StringCchPrintfW(buffer, 5, u"%s", u"abcd"), S_OK);
  EXPECT_EQ(StringCchPrintfW(buffer, 5, u"%s", u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  // With size 0 there is no room even for a terminator, so this is an invalid parameter, not a
  // cut.
  EXPECT_EQ(StringCchPrintfW(buffer, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchPrintfW(nullptr, 5, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchPrintfW(buffer, 5, u"%n", nullptr), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], 0);
  char narrow[3];
  EXPECT_EQ(StringCchPrintfA(narrow, 3, "%d", 123), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "12");
}

TEST(FormatTest, InvalidConversionsFailWithoutWriting) {
  // The rows cover refused or unknown conversions, formats that end in the middle of one, size
  // prefixes that do not suit the type, positional arguments, and widths or precisions too large
  // for an int.
  const char16_t* invalid[] = {
      u"%n",   u"%hn", u"%k",  u"%",  u"abc%", u"%llc",          u"%lls",           u"%hhs",
      u"%I6d", u"%Lp", u"%hf", u"%Z", u"%1$d", u"%99999999999d", u"%.99999999999d", u"%qd",
  };
  for (const char16_t* format : invalid) {
    // Starting with 'x' makes the check for an empty buffer meaningful. For "abc%" it also shows
    // that text before the bad conversion is not kept.
    char16_t buffer[16] = {u'x'};
    errno = 0;
    EXPECT_EQ(_snwprintf_s(buffer, 16, _TRUNCATE, format, 1, 2), -1) << win32::Utf16ToUtf8(format);
    EXPECT_EQ(buffer[0], 0) << win32::Utf16ToUtf8(format);
    EXPECT_EQ(errno, EINVAL) << win32::Utf16ToUtf8(format);
    // The string form has no status to return, so a bad format gives an empty string.
    EXPECT_EQ(win32::Format(format, 1, 2), u"") << win32::Utf16ToUtf8(format);
  }
  char narrow[8];
  EXPECT_EQ(sprintf_s(narrow, "%n", nullptr), -1);
  EXPECT_EQ(_scprintf("%w"), -1);
  // A null format or buffer is refused, not followed.
  EXPECT_EQ(_snwprintf_s(nullptr, 0, 1, u"x"), -1);
  EXPECT_EQ(swprintf_s(nullptr, 10, u"x"), -1);
  // A null buffer is accepted when both size and count are 0, and the result is 0. The same call
  // with a count of 1 fails above.
  EXPECT_EQ(_snwprintf_s(nullptr, 0, 0, u"x"), 0);
  char16_t buffer[4] = {u'x'};
  EXPECT_EQ(swprintf_s(buffer, 4, nullptr), -1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(_scwprintf(nullptr), -1);
}

TEST(FormatTest, ResultAboveIntMaxFails) {
  // Each width is INT_MAX, so the total of 4294967294 cannot be returned as an int.
  EXPECT_EQ(_scprintf("%2147483647d%2147483647d", 1, 2), -1);
  char buffer[8];
  // One such field has a length that still fits an int, so the -1 here reports the cut. The buffer
  // gets seven of the padding spaces and the terminator.
  EXPECT_EQ(_snprintf_s(buffer, sizeof buffer, _TRUNCATE, "%2147483647d", 1), -1);
  EXPECT_EQ(std::string(buffer), "       ");
}

// Formats through a va_list twice, the way a logger retries into a larger buffer.
int FormatTwice(char16_t* small, size_t smallCount, char16_t* large, size_t largeCount,
                const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int first = _vsnwprintf_s(small, smallCount, _TRUNCATE, format, args);
  // The same args is passed again without a restart. This works only if the first call leaves the
  // caller's list where it was; otherwise the second would start after the arguments already read.
  int second = first < 0 ? _vsnwprintf_s(large, largeCount, _TRUNCATE, format, args) : first;
  va_end(args);
  return second;
}

TEST(FormatTest, TheArgumentListCanBeFormattedAgain) {
  char16_t small[4];
  char16_t large[64];
  // "value=42" has eight characters and the small buffer holds three, so the second pass is really
  // taken.
  EXPECT_EQ(FormatTwice(small, 4, large, 64, u"%s=%d", u"value", 42), 8);
  EXPECT_EQ(std::u16string(large), u"value=42");
}

TEST(FormatTest, FormatToBufferReportsStatusAndNeededLength) {
  char16_t buffer[4];
  // A count of 0 passes a null buffer, which turns the call into a pure measurement.
  auto call = [&](size_t count, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    win32::FormatOutcome outcome =
        win32::FormatToBuffer(count ? buffer : nullptr, count, format, args);
    va_end(args);
    return outcome;
  };
  auto ok = call(4, u"%d", 12);
  EXPECT_EQ(ok.status, win32::FormatStatus::kOk);
  EXPECT_EQ(ok.written, 2u);
  auto cut = call(4, u"%d", 123456);
  // Truncation still reports the full length: 3 units are written, terminator not counted, while
  // needed stays at 6.
  EXPECT_EQ(cut.status, win32::FormatStatus::kTruncated);
  EXPECT_EQ(cut.written, 3u);
  EXPECT_EQ(cut.needed, 6u);
  EXPECT_EQ(std::u16string(buffer), u"123");
  auto measured = call(0, u"%d", 123456);
  EXPECT_EQ(measured.needed, 6u);
  EXPECT_EQ(call(4, u"%n", nullptr).status, win32::FormatStatus::kInvalid);
}

TEST(FormatTest, LongTextsGrowTheResultString) {
  std::u16string long_text(5000, u'q');
  EXPECT_EQ(win32::Format(u"<%s>", long_text.c_str()), u"<" + long_text + u">");
  std::string narrow(3000, 'n');
  // Two conversions of 3000 characters each show that the result also grows across several
  // arguments.
  EXPECT_EQ(win32::Format("%s%s", narrow.c_str(), narrow.c_str()).size(), 6000u);
}

}  // namespace
