// The exception family: description lines of each kind, the Win32 reason taken from the system
// message, the cached texts, and the text conversions both builds share.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "norv/legacy/exception.h"
#include "norv/legacy/str.h"
#include "win32/base.h"
#include "win32/text.h"

namespace {

// Stands in for a caller's own exception kind: the category's only part is the name shown in the
// description.
struct ParsingCategory {
  static const char16_t* typeName() { return u"ParsingException"; }
};

// Copies the description into a string, so that the tests compare text and not addresses.
std::u16string Describe(const norv::BaseException& error) { return error.getDescription(); }

// Fetches the system's text for a code in the same way a caller would, so the tests hold whatever
// the wording of the message is.
std::u16string SystemMessage(DWORD code) {
  char16_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores the address of a new buffer through this
  // argument, hence the cast of a pointer to a pointer. The text is copied out before LocalFree
  // releases the buffer.
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                     0x400, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::u16string text(buffer, length);
  LocalFree(buffer);
  return text;
}

// Null texts count as empty: the labels and separators stay, with nothing between them.
TEST(LegacyException, NullTextsDescribeAsTheFixedTextsAlone) {
  norv::BaseException error(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(Describe(error), u"Type: norv::BaseException, Reason: , Function: , File: , Line: 0");
}

TEST(LegacyException, BaseDescriptionNamesEveryField) {
  norv::BaseException error(u"Too long string", u"norv::str::toUnicode", u"str.cpp", 42);
  EXPECT_EQ(Describe(error),
            u"Type: norv::BaseException, Reason: Too long string, Function: norv::str::toUnicode, "
            u"File: str.cpp, Line: 42");
  // what() gives the same line as narrow text.
  EXPECT_STREQ(error.what(),
               "Type: norv::BaseException, Reason: Too long string, Function: "
               "norv::str::toUnicode, File: str.cpp, Line: 42");
}

TEST(LegacyException, GenericExceptionNamesItsCategory) {
  norv::GenericException<ParsingCategory> error(u"bad", u"f", u"x.cpp", 7);
  EXPECT_EQ(Describe(error),
            u"Type: ParsingException, Reason: bad, Function: f, File: x.cpp, Line: 7");
}

// A reason given by the caller is kept even though the system has a message for code 5. The code
// is appended after the line number.
TEST(LegacyException, Win32ExceptionKeepsAGivenReasonAndPrintsItsCodeLast) {
  norv::Win32Exception error(5, u"open failed", u"norv::x::open", u"x.cpp", 9);
  EXPECT_EQ(Describe(error),
            u"Type: Win32Exception, Reason: open failed, Function: norv::x::open, File: x.cpp, "
            u"Line: 9, Error Code : 5");
  EXPECT_EQ(error.code(), 5u);
}

// A null reason and an empty one both mean that the system's message is used. It is taken whole,
// so its CR LF ends up in the middle of the description, and anyone who writes that to a log gets
// two lines.
TEST(LegacyException, Win32ExceptionWithoutReasonCarriesTheSystemMessageWithItsLineBreak) {
  const std::u16string message = SystemMessage(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(message.empty());
  ASSERT_EQ(message.substr(message.size() - 2), u"\r\n");
  for (const char16_t* reason : {static_cast<const char16_t*>(nullptr), u""}) {
    norv::Win32Exception error(ERROR_FILE_NOT_FOUND, reason, u"f", u"x.cpp", 1);
    EXPECT_EQ(error.reason(), message);
    EXPECT_EQ(Describe(error), u"Type: Win32Exception, Reason: " + message +
                                   u", Function: f, File: x.cpp, Line: 1, Error Code : 2");
  }
}

// When the system has no message for a code, the reason stays empty and building the exception
// must not fail. 0xDEADBEEF is printed unsigned, as 3735928559.
TEST(LegacyException, Win32ExceptionForAnUnknownCodeHasAnEmptyReasonAndStillItsCode) {
  norv::Win32Exception error(0xDEADBEEF, nullptr, u"f", u"x.cpp", 1);
  EXPECT_EQ(error.reason(), u"");
  EXPECT_EQ(Describe(error),
            u"Type: Win32Exception, Reason: , Function: f, File: x.cpp, Line: 1, "
            u"Error Code : 3735928559");
}

// The text is built on the first call and kept, so later calls return the same address. A copy
// must build its own: a shared address would dangle once the original is destroyed.
TEST(LegacyException, WhatIsMadeOnceAndACopyBuildsItsOwn) {
  norv::BaseException error(u"r", u"f", u"x.cpp", 3);
  const char* first = error.what();
  EXPECT_EQ(error.what(), first);
  norv::BaseException copy(error);
  EXPECT_NE(copy.what(), first);
  EXPECT_STREQ(copy.what(), first);
  // This compares the addresses of the two texts, whose contents are equal.
  EXPECT_NE(copy.getDescription(), error.getDescription());
  EXPECT_EQ(copy.reason(), u"r");
  EXPECT_EQ(copy.line(), 3);
}

// Catching by reference to the standard base keeps the full object, so the cast finds the family's
// type and what() still gives the complete description.
TEST(LegacyException, ThrownByValueCaughtAsTheStandardExceptionKeepsItsKind) {
  try {
    throw norv::Win32Exception(ERROR_ACCESS_DENIED, u"denied", u"f", u"x.cpp", 11);
  } catch (const std::exception& error) {
    const auto* own = dynamic_cast<const norv::BaseException*>(&error);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(std::u16string(own->getDescription()).find(u", Error Code : 5"),
              std::u16string::npos);
    EXPECT_NE(std::string(error.what()).find("Reason: denied"), std::string::npos);
  }
}

// U+00E9 becomes the single byte E9; in UTF-8 it would take two.
TEST(LegacyException, WhatIsTheDescriptionInTheAnsiCodePage) {
  norv::BaseException error(u"caf\u00E9", u"f", u"x.cpp", 1);
  EXPECT_STREQ(error.what(),
               "Type: norv::BaseException, Reason: caf\xE9, Function: f, File: x.cpp, Line: 1");
}

#if NORV_LEGACY_BUILD == 32
// The two builds differ in the signature of toUnicode: one takes the code page, the other only the
// text. This helper hides the difference, so the test below serves both.
std::u16string ToUnicodeAnsi(const std::string& text) { return norv::str::toUnicode(text, CP_ACP); }
#else
std::u16string ToUnicodeAnsi(const std::string& text) { return norv::str::toUnicode(text); }
#endif

// The explicit length of 4 takes the conversion past the inner NUL; stopping there would return
// only "a".
TEST(LegacyStr, ToUnicodeOfEmptyIsEmptyAndKeepsInnerNuls) {
  EXPECT_EQ(ToUnicodeAnsi(""), u"");
  EXPECT_EQ(ToUnicodeAnsi(std::string("a\0b\xE9", 4)), std::u16string(u"a\0b\u00E9", 4));
}

// Here too the length is explicit, so the NUL in second place is converted like the other
// characters. The euro sign becomes the byte 80, which shows the ANSI code page and not Latin-1.
TEST(LegacyStr, ToMultibyteConvertsToTheAnsiCodePage) {
  EXPECT_EQ(norv::str::toMultibyte(u""), "");
  EXPECT_EQ(norv::str::toMultibyte(std::u16string(u"x\0\u00E9\u20AC", 4)),
            std::string("x\0\xE9\x80", 4));
  // A character the code page lacks takes the default character.
  EXPECT_EQ(norv::str::toMultibyte(u"\u4E2D"), "?");
}

}  // namespace
