/*
 * Checks the conversions between UTF-16 and code pages, then the string helpers, against literal
 * bytes and code units. ToWide and ToNarrow make the usual pair of calls, one for the size and one
 * for the text. Tests about error codes, short buffers or a length of -1 call the functions
 * directly. Success leaves the last error alone, so these tests set it to a known value just
 * before the call they check. Several tests reuse one buffer from step to step, so the order of
 * their lines matters.
 */
#include "win32/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Passes an explicit length, so NULs inside the text are converted and no terminator is added. A
// size query that returns 0 gives the marker text, which is also the result for empty input, since
// a length of zero is an error. The second call must write exactly what the first one promised.
std::u16string ToWide(UINT codePage, DWORD flags, const std::string& text) {
  int n =
      MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n == 0) return u"<fail>";
  std::u16string out(static_cast<size_t>(n), u'\0');
  int m = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()),
                              out.data(), n);
  EXPECT_EQ(m, n);
  return out;
}

// The counterpart of ToWide. Both calls write usedDefault, so the caller sees the value from the
// real conversion. For CP_UTF8 the last two arguments must stay null, because the function refuses
// them there.
std::string ToNarrow(UINT codePage, DWORD flags, const std::u16string& text,
                     BOOL* usedDefault = nullptr, LPCSTR defaultChar = nullptr) {
  int n = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr,
                              0, defaultChar, usedDefault);
  if (n == 0) return "<fail>";
  std::string out(static_cast<size_t>(n), '\0');
  int m = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()),
                              out.data(), n, defaultChar, usedDefault);
  EXPECT_EQ(m, n);
  return out;
}

// ---- MultiByteToWideChar ----

TEST(TextTest, TwoCallSizeQueryCountsTheTerminatorForMinusOne) {
  // Six bytes make four characters, as the last two take two bytes each. The count is in UTF-16
  // units, not bytes.
  const char* text = "gr\xC3\xBC\xC3\x9F";
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  ASSERT_EQ(n, 5);  // g r ü ß NUL
  char16_t buffer[5];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer, n), 5);
  EXPECT_EQ(std::u16string(buffer), u"grüß");
  // With an explicit length no terminator is added.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 2, nullptr, 0), 2);
}

TEST(TextTest, TooSmallBufferIsInsufficientBuffer) {
  char16_t buffer[3];
  SetLastError(0);
  // Four letters and the terminator need five units, and there are three.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, buffer, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char narrow[2];
  SetLastError(0);
  // The euro sign takes three bytes in UTF-8, one more than the buffer holds.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(TextTest, Utf8DecodesAllPlanes) {
  // One character each of one, two, three and four bytes. The last lies above U+FFFF and becomes a
  // surrogate pair, so ten bytes turn into five units.
  EXPECT_EQ(ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            u"A\u00E9\u20AC\U0001F600");
  // The lengths are spelled out because a plain literal would end at the NUL in the middle.
  EXPECT_EQ(ToWide(CP_UTF8, 0, std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(TextTest, InvalidUtf8IsRejectedWithTheFlagAndReplacedWithout) {
  struct Case {
    std::string bytes;
    std::u16string replaced;
  };
  // Each case shows how many replacements a faulty run gives. Bytes that begin a valid sequence
  // are replaced together, so E2 82 gives one. In E0 80 80 the second byte is not allowed after
  // E0, so no valid beginning exists and each of the three bytes is replaced by itself.
  const Case cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                                      // byte that never occurs
      {"\xC0\x80", u"\uFFFD\uFFFD"},                      // overlong NUL
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},                            // cut sequence: one replacement
      {"\xE2\x82"
       "A",
       u"\uFFFDA"},
      {"\x80\x80", u"\uFFFD\uFFFD"},  // stray continuation bytes
      {"\xF0\x9F\x98", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    // The flag already takes effect in the size query, before a buffer is involved.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                  static_cast<int>(c.bytes.size()), nullptr, 0),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(ToWide(CP_UTF8, 0, c.bytes), c.replaced);
  }
}

TEST(TextTest, Cp1252RoundTripsTheWholeHighRange) {
  std::string bytes;
  for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
  // The strict flag is set and still nothing fails, so the bytes that 1252 leaves undefined count
  // as valid input.
  std::u16string wide = ToWide(1252, MB_ERR_INVALID_CHARS, bytes);
  ASSERT_EQ(wide.size(), bytes.size());
  // The string starts at byte 0x80, so subtracting that from a byte value gives its index.
  EXPECT_EQ(wide[0x80 - 0x80], u'\u20AC');
  EXPECT_EQ(wide[0x85 - 0x80], u'\u2026');
  EXPECT_EQ(wide[0x81 - 0x80], u'\u0081');  // undefined in 1252: the C1 control of that value
  EXPECT_EQ(wide[0x9F - 0x80], u'\u0178');
  EXPECT_EQ(wide[0xE9 - 0x80], u'\u00E9');
  // Starts as TRUE so that the check below proves the call cleared it.
  BOOL usedDefault = TRUE;
  EXPECT_EQ(ToNarrow(1252, 0, wide, &usedDefault), bytes);
  EXPECT_FALSE(usedDefault);
  // CP_ACP and the other aliases are 1252.
  for (UINT alias : {CP_ACP, CP_OEMCP, CP_THREAD_ACP}) {
    EXPECT_EQ(ToWide(alias, 0, "\x80"), u"\u20AC");
    EXPECT_EQ(ToNarrow(alias, 0, u"\u2122"), "\x99");
  }
  EXPECT_EQ(GetACP(), 1252u);
}

TEST(TextTest, Cp1252ReplacesUnmappableCharactersWithTheDefault) {
  BOOL usedDefault = FALSE;
  // The character beyond U+FFFF is two units in the input but gives a single question mark.
  EXPECT_EQ(ToNarrow(1252, 0, u"a\u0100b\U0001F600", &usedDefault), "a?b?");
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(ToNarrow(1252, 0, u"x\u4E2D", &usedDefault, "#"), "x#");
  EXPECT_TRUE(usedDefault);
  // A trail surrogate with no lead before it has no character to map, so it takes the default too.
  const char16_t lone[] = {u'a', 0xDC00, 0};
  EXPECT_EQ(ToNarrow(1252, 0, lone, &usedDefault), "a?");
  EXPECT_TRUE(usedDefault);
  // The flag is still TRUE from the call before. A conversion without loss has to set it back.
  EXPECT_EQ(ToNarrow(1252, 0, u"plain", &usedDefault), "plain");
  EXPECT_FALSE(usedDefault);
}

TEST(TextTest, UsAsciiAcceptsOnlySevenBits) {
  // Byte E9 is a letter in 1252 but outside seven bits, so here it is replaced, or refused under
  // the strict flag.
  EXPECT_EQ(ToWide(CP_US_ASCII, 0, "ok\xE9"), u"ok\uFFFD");
  EXPECT_EQ(ToWide(CP_US_ASCII, MB_ERR_INVALID_CHARS, "ok\xE9"), u"<fail>");
  BOOL usedDefault = FALSE;
  EXPECT_EQ(ToNarrow(CP_US_ASCII, 0, u"\u00E9t\u00E9", &usedDefault), "?t?");
  EXPECT_TRUE(usedDefault);
}

// ---- WideCharToMultiByte ----

TEST(TextTest, UnpairedSurrogatesBecomeReplacementOrFailWithTheFlag) {
  // These arrays have no terminator, so their lengths are passed along with them below.
  const char16_t lead[] = {u'a', 0xD83D, u'b'};
  const char16_t trail[] = {0xDE00, u'c'};
  const char16_t reversed[] = {0xDE00, 0xD83D};
  EXPECT_EQ(ToNarrow(CP_UTF8, 0, std::u16string(lead, 3)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToNarrow(CP_UTF8, 0, std::u16string(trail, 2)),
            "\xEF\xBF\xBD"
            "c");
  // Both halves are present but in the wrong order. They do not form a pair, and each gets its own
  // three-byte replacement.
  EXPECT_EQ(ToNarrow(CP_UTF8, 0, std::u16string(reversed, 2)), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToNarrow(CP_UTF8, 0, u"\U0001F600"), "\xF0\x9F\x98\x80");
  for (const std::u16string& text : {std::u16string(lead, 3), std::u16string(trail, 2)}) {
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                  static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  // A text that ends in a lead surrogate (also when the length is -1, before the NUL).
  const char16_t endsInLead[] = {u'z', 0xD800, 0};
  // One byte for z, three for the replacement and one for the NUL make five.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, endsInLead, -1, nullptr, 0, nullptr, nullptr), 5);
}

TEST(TextTest, WideToUtf8SizeQueryCountsTheTerminator) {
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
  char buffer[4];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, buffer, 4, nullptr, nullptr), 4);
  EXPECT_STREQ(buffer, "\xE2\x82\xAC");
}

TEST(TextTest, BadArgumentsGiveTheWindowsErrors) {
  char16_t wide[8];
  char narrow[8];
  BOOL used = FALSE;
  struct Case {
    int result;
    DWORD error;
  };
  // Runs one call and captures its result with the last error at once, before another call can
  // change it. Zeroing the error first keeps a value left by an earlier case from passing as this
  // one's.
  auto mb = [&](UINT cp, DWORD flags, LPCSTR s, int n, LPWSTR out, int size) {
    SetLastError(0);
    int r = MultiByteToWideChar(cp, flags, s, n, out, size);
    return Case{r, GetLastError()};
  };
  auto wc = [&](UINT cp, DWORD flags, LPCWSTR s, int n, LPSTR out, int size, LPCSTR def,
                LPBOOL usedDef) {
    SetLastError(0);
    int r = WideCharToMultiByte(cp, flags, s, n, out, size, def, usedDef);
    return Case{r, GetLastError()};
  };
  // The calls run while this list is being built, and the expected errors stand in a separate
  // array matched by position. A case added here needs its error at the same index there.
  const std::vector<std::pair<const char*, Case>> cases = {
      {"null input", mb(CP_UTF8, 0, nullptr, -1, wide, 8)},
      {"zero length", mb(CP_UTF8, 0, "a", 0, wide, 8)},
      {"length below -1", mb(CP_UTF8, 0, "a", -2, wide, 8)},
      {"negative size", mb(CP_UTF8, 0, "a", -1, wide, -1)},
      {"size without buffer", mb(CP_UTF8, 0, "a", -1, nullptr, 8)},
      {"unknown code page", mb(12345, 0, "a", -1, wide, 8)},
      {"utf-8 precomposed", mb(CP_UTF8, MB_PRECOMPOSED, "a", -1, wide, 8)},
      {"unknown flag", mb(1252, 0x100, "a", -1, wide, 8)},
      {"composite", mb(1252, MB_COMPOSITE, "a", -1, wide, 8)},
      {"w: null input", wc(CP_UTF8, 0, nullptr, -1, narrow, 8, nullptr, nullptr)},
      {"w: zero length", wc(CP_UTF8, 0, u"a", 0, narrow, 8, nullptr, nullptr)},
      {"w: size without buffer", wc(CP_UTF8, 0, u"a", -1, nullptr, 8, nullptr, nullptr)},
      {"w: utf-8 default char", wc(CP_UTF8, 0, u"a", -1, narrow, 8, "?", nullptr)},
      {"w: utf-8 used default", wc(CP_UTF8, 0, u"a", -1, narrow, 8, nullptr, &used)},
      {"w: utf-8 best fit flag",
       wc(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", -1, narrow, 8, nullptr, nullptr)},
      {"w: 1252 err flag", wc(1252, WC_ERR_INVALID_CHARS, u"a", -1, narrow, 8, nullptr, nullptr)},
      {"w: unknown code page", wc(42, 0, u"a", -1, narrow, 8, nullptr, nullptr)},
  };
  // A flag that does not suit the code page gives ERROR_INVALID_FLAGS. Bad pointers, lengths,
  // sizes and code pages give ERROR_INVALID_PARAMETER, and so do the default-character arguments
  // with UTF-8.
  const DWORD expected[] = {
      ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER,
      ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER,
      ERROR_INVALID_FLAGS,     ERROR_INVALID_FLAGS,     ERROR_INVALID_FLAGS,
      ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER,
      ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
      ERROR_INVALID_FLAGS,     ERROR_INVALID_PARAMETER,
  };
  // Stops before the loop if the two lists differ in length, since it would otherwise read past
  // the end of the shorter one.
  ASSERT_EQ(cases.size(), std::size(expected));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].second.result, 0) << cases[i].first;
    EXPECT_EQ(cases[i].second.error, expected[i]) << cases[i].first;
  }
  // The same buffer for input and output is refused.
  char shared[8] = "abc";
  SetLastError(0);
  // The cast makes both pointers equal. Output units are wider than input bytes, so writing in
  // place would overwrite text not yet read.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, shared, -1, reinterpret_cast<LPWSTR>(shared), 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(TextTest, SuccessLeavesTheLastErrorAlone) {
  // An error that this call would not set itself, so any change to it shows. Callers may therefore
  // look at the last error only after a failure.
  SetLastError(ERROR_ACCESS_DENIED);
  char16_t buffer[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, buffer, 4), 3);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// ---- String helpers ----

TEST(TextTest, CaseMappingIsTheCLocale) {
  EXPECT_EQ(win32::ToLowerW(u'A'), u'a');
  EXPECT_EQ(win32::ToLowerW(u'Z'), u'z');
  EXPECT_EQ(win32::ToUpperW(u'q'), u'Q');
  EXPECT_EQ(win32::ToLowerW(u'\u00C9'), u'\u00C9');  // only A-Z change
  EXPECT_EQ(win32::ToUpperW(u'\u00E9'), u'\u00E9');
  EXPECT_EQ(win32::ToLowerW(u'['), u'[');
  EXPECT_EQ(_wcsicmp(u"Hello", u"hELLO"), 0);
  EXPECT_NE(_wcsicmp(u"\u00C9", u"\u00E9"), 0);
  // Case is folded before comparing. Compared as they are, a (0x61) would sort after A (0x41) and
  // the sign would be the opposite.
  EXPECT_LT(_wcsicmp(u"abc", u"ABD"), 0);
  EXPECT_GT(_wcsicmp(u"abcd", u"ABC"), 0);
  // Letters are compared as lower case, so '_' sorts before them.
  EXPECT_LT(_wcsicmp(u"_", u"A"), 0);
  // The first six units match apart from case. The seventh compares r with O and decides the next
  // line.
  EXPECT_EQ(_wcsnicmp(u"PREFIXrest", u"prefixOTHER", 6), 0);
  EXPECT_NE(_wcsnicmp(u"PREFIXrest", u"prefixOTHER", 7), 0);
  // Null is reported with a special value instead of being ordered before or after other strings.
  EXPECT_EQ(_wcsicmp(nullptr, u"a"), _NLSCMPERROR);
  EXPECT_EQ(_stricmp("ABC", "abc"), 0);
}

TEST(TextTest, InvariantUpperCaseCoversMoreThanAscii) {
  EXPECT_EQ(win32::ToUpperInvariantW(u'a'), u'A');
  EXPECT_EQ(win32::ToUpperInvariantW(u'\u00E9'), u'\u00C9');
  EXPECT_EQ(win32::ToUpperInvariantW(u'\u03B1'), u'\u0391');
  EXPECT_EQ(win32::ToUpperInvariantW(u'1'), u'1');
  // The sharp s stays a single character and is not expanded to SS, while the accented letter
  // matches in either case.
  EXPECT_EQ(CompareStringOrdinal(u"Stra\u00DFe-\u00C9", -1, u"stra\u00DFe-\u00E9", -1, TRUE),
            CSTR_EQUAL);
  // Without case folding the code units decide: 0x61 is greater than 0x41.
  EXPECT_EQ(CompareStringOrdinal(u"abc", -1, u"ABC", -1, FALSE), CSTR_GREATER_THAN);
  EXPECT_EQ(CompareStringOrdinal(u"ab", 2, u"abc", 3, TRUE), CSTR_LESS_THAN);
  // 0 means that the call failed. It is none of the comparison results, so it must not be read as
  // equal.
  EXPECT_EQ(CompareStringOrdinal(nullptr, -1, u"a", -1, TRUE), 0);
}

TEST(TextTest, LengthOfNullIsZero) {
  EXPECT_EQ(lstrlenW(u"abc"), 3);
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenA("ab"), 2);
}

TEST(TextTest, SecureCopiesFailWholeOrTruncateOnRequest) {
  char16_t buffer[4];
  // Three letters and the terminator fill the four units exactly.
  EXPECT_EQ(wcscpy_s(buffer, u"abc"), 0);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(wcscpy_s(buffer, u"abcd"), ERANGE);
  // A copy that does not fit leaves an empty string, not the part that would have fitted.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(wcscpy_s(buffer, 4, nullptr), EINVAL);
  EXPECT_EQ(wcscpy_s(nullptr, 4, u"a"), EINVAL);

  // The count limits what is read from the source, and the terminator is added after it.
  EXPECT_EQ(wcsncpy_s(buffer, u"abcdef", 2), 0);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  // _TRUNCATE keeps what fits, three letters and the terminator, and says so with STRUNCATE. If
  // nothing is lost, as two lines below, the result is 0.
  EXPECT_EQ(wcsncpy_s(buffer, u"abcdef", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(wcsncpy_s(buffer, u"abc", _TRUNCATE), 0);
  // An explicit count does not allow cutting. Five letters and a terminator need six units, so the
  // copy fails and empties the buffer.
  EXPECT_EQ(wcsncpy_s(buffer, u"abcdef", 5), ERANGE);
  EXPECT_EQ(buffer[0], 0);
  // No destination, no room and nothing to copy is accepted as doing nothing.
  EXPECT_EQ(wcsncpy_s(nullptr, 0, nullptr, 0), 0);

  EXPECT_EQ(wcscpy_s(buffer, u"ab"), 0);
  EXPECT_EQ(wcscat_s(buffer, u"c"), 0);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  // The buffer is full with abc from the step above, and here too a failure empties it.
  EXPECT_EQ(wcscat_s(buffer, u"d"), ERANGE);
  EXPECT_EQ(buffer[0], 0);
  // Appending needs the end of the existing text, and there is no terminator within the two units.
  char16_t unterminated[2] = {u'x', u'y'};
  EXPECT_EQ(wcscat_s(unterminated, u"z"), EINVAL);

  char narrow[3];
  EXPECT_EQ(strcpy_s(narrow, "ab"), 0);
  EXPECT_EQ(strcat_s(narrow, "c"), ERANGE);
  // The failed append above does not matter here, as this copy starts again from the beginning of
  // the buffer.
  EXPECT_EQ(strncpy_s(narrow, "xyz", _TRUNCATE), STRUNCATE);
  EXPECT_STREQ(narrow, "xy");
}

TEST(TextTest, StrsafeCopiesCutAndReport) {
  char16_t buffer[4];
  EXPECT_EQ(StringCchCopyW(buffer, 4, u"abc"), S_OK);
  // Unlike wcscpy_s, a copy that does not fit keeps the cut text with its terminator and reports
  // the loss in the result.
  EXPECT_EQ(StringCchCopyW(buffer, 4, u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(StringCchCopyW(buffer, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);
  // Sizes of zero and above STRSAFE_MAX_CCH are refused whatever the text is. The cap catches
  // sizes that come from a negative number.
  EXPECT_EQ(StringCchCopyW(buffer, STRSAFE_MAX_CCH + 1, u"a"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchCopyW(nullptr, 4, u"a"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchCopyNW(buffer, 4, u"abcdef", 2), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"ab");

  EXPECT_EQ(StringCchCatW(buffer, 4, u"c"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  // With the buffer full nothing of the d can be added. The error is reported and the old text
  // stays whole.
  EXPECT_EQ(StringCchCatW(buffer, 4, u"d"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  char16_t unterminated[2] = {u'x', u'y'};
  EXPECT_EQ(StringCchCatW(unterminated, 2, u"z"), STRSAFE_E_INVALID_PARAMETER);

  size_t length = 99;
  // The limit includes the terminator, while the length does not. So abc passes with 4 and fails
  // with 3.
  EXPECT_EQ(StringCchLengthW(u"abc", 4, &length), S_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(StringCchLengthW(u"abc", 3, &length), STRSAFE_E_INVALID_PARAMETER);
  // A failure sets the length to 0, so neither the 3 from before nor a partial count is left.
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(StringCchLengthW(nullptr, 3, &length), STRSAFE_E_INVALID_PARAMETER);
  // The length pointer may be null when the caller just wants to know whether the text ends within
  // the limit.
  EXPECT_EQ(StringCchLengthW(u"abc", 10, nullptr), S_OK);

  char narrow[3];
  EXPECT_EQ(StringCchCopyA(narrow, 3, "abc"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "ab");
}

}  // namespace
