// The conversions of build 3.2: code pages chosen by the caller, lower-casing by a locale, and
// the text of any exception for logging.
#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>
#include <type_traits>

#include "norv/legacy/exception.h"
#include "norv/legacy/str.h"
#include "win32/text.h"

namespace {

// The same two bytes C3 AF are one character, U+00EF, in UTF-8 but two, U+00C3 and U+00AF, in the
// ANSI code page. The result shows which code page was really used.
TEST(LegacyStr32, ToUnicodeReadsTheCodePageGiven) {
  EXPECT_EQ(norv::str::toUnicode("na\xC3\xAFve", CP_UTF8), u"na\u00EFve");
  EXPECT_EQ(norv::str::toUnicode("na\xC3\xAFve", CP_ACP), u"na\u00C3\u00AFve");
}

TEST(LegacyStr32, ToUnicodeWithAnUnknownCodePageThrowsTheWin32ExceptionOfTheSystemCall) {
  try {
    norv::str::toUnicode("abc", 4242);
    FAIL() << "no exception";
  } catch (const norv::Win32Exception& error) {
    EXPECT_EQ(error.code(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(error.function(), u"norv::str::toUnicode");
    EXPECT_FALSE(error.reason().empty());  // the system's message
    const std::u16string description = error.getDescription();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(description.rfind(u"Type: Win32Exception, Reason: ", 0), 0u);
    EXPECT_NE(description.find(u", Function: norv::str::toUnicode, File: "), std::u16string::npos);
    // The expected ending is 17 characters long: 15 of fixed text and the two digits of
    // ERROR_INVALID_PARAMETER, 87.
    EXPECT_EQ(description.substr(description.size() - 17), u", Error Code : 87");
  }
}

// The explicit length of 9 carries the inner NUL and the Z after it into the string. U+4E2D has no
// lower case and must come through unchanged, as must the NUL.
TEST(LegacyStr32, ToLowerKeepsTheLengthAlsoForUnmappedCharacters) {
  const std::u16string text(u"MiXeD \u4E2D\0Z", 9);
  const std::u16string lowered = norv::str::toLower(text, std::locale::classic());
  ASSERT_EQ(lowered.size(), text.size());
  EXPECT_EQ(lowered, std::u16string(u"mixed \u4E2D\0z", 9));
}

// The byte E9 becomes the single character U+00E9.
TEST(LegacyStr32, ExceptionTextOfAStandardExceptionIsItsWhatWidened) {
  EXPECT_EQ(norv::getExceptionText(std::length_error("vector too long \xE9")),
            u"vector too long \u00E9");
}

TEST(LegacyStr32, ExceptionTextOfTheFamilyIsItsDescription) {
  norv::Win32Exception error(5, u"denied", u"f", u"x.cpp", 2);
  EXPECT_EQ(norv::getExceptionText(error),
            u"Type: Win32Exception, Reason: denied, Function: f, File: x.cpp, Line: 2, "
            u"Error Code : 5");
}

// A category only supplies the name printed after "Type: ".
struct StorageCategory {
  static const char16_t* typeName() { return u"StorageException"; }
};
struct ParseCategory {
  static const char16_t* typeName() { return u"ParseException"; }
};

// The description takes its type name from the exception's own category, not from that of its
// base. The code -3 is printed as 2^32 - 3 = 4294967293.
TEST(LegacyException32, ErrorCodeExceptionTakesItsBaseAsAParameter) {
  using Base = norv::GenericException<StorageCategory>;
  using Error = norv::ErrorCodeException<ParseCategory, int, Base>;
  static_assert(std::is_base_of_v<Base, Error>);
  Error error(-3, u"bad record", u"norv::q::parse", u"q.cpp", 8);
  // The code is printed as an unsigned 32-bit number; no system message for other categories.
  EXPECT_EQ(std::u16string(error.getDescription()),
            u"Type: ParseException, Reason: bad record, Function: norv::q::parse, File: q.cpp, "
            u"Line: 8, Error Code : 4294967293");
  // A Win32Exception would look up the system message for a null reason; with this category the
  // reason stays empty.
  Error empty(2, nullptr, u"f", u"q.cpp", 1);
  EXPECT_EQ(empty.reason(), u"");
}

}  // namespace
