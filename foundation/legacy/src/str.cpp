/*
 * Converts text between multibyte code pages and UTF-16, and lower-cases UTF-16 text. Each
 * conversion calls the system twice, first to measure and then to fill a string of exactly that
 * size. Empty input returns early, input too long for an int throws BaseException, and a failed
 * call throws Win32Exception. The 32-bit build lets the caller choose the code page and offers
 * toLower; the other build always decodes with the ANSI code page.
 */
#include "norv/legacy/str.h"

#include <limits>

#include "win32/text.h"

namespace norv::str {
namespace {

std::u16string multibyteToUnicode(const std::string& text, UINT codePage) {
  // The system call treats a length of 0 as an error, so empty text would otherwise end in an
  // exception.
  if (text.empty()) return std::u16string();
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw BaseException(u"Too long string", u"norv::str::toUnicode", NORV_WIDE_FILE, __LINE__);
  const int length = static_cast<int>(text.size());
  // With an explicit length no terminating NUL is needed or counted, and NULs inside the text are
  // converted like other characters.
  int needed = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
  if (needed == 0)
    throw Win32Exception(GetLastError(), nullptr, u"norv::str::toUnicode", NORV_WIDE_FILE,
                         __LINE__);
  std::u16string result(static_cast<size_t>(needed), u'\0');
  if (MultiByteToWideChar(codePage, 0, text.data(), length, result.data(), needed) == 0)
    throw Win32Exception(GetLastError(), nullptr, u"norv::str::toUnicode", NORV_WIDE_FILE,
                         __LINE__);
  return result;
}

}  // namespace

#if NORV_LEGACY_BUILD == 32
std::u16string toUnicode(const std::string& text, unsigned codePage) {
  return multibyteToUnicode(text, codePage);
}

std::u16string toLower(const std::u16string& text, const std::locale& locale) {
  // There is no character-type facet for char16_t; the wide one maps each UTF-16 unit.
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(locale);
  // Units are mapped one by one, so the length stays the same and surrogate pairs are not joined.
  std::u16string result(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t lowered = facet.tolower(static_cast<wchar_t>(text[i]));
    // A mapping that does not fit one UTF-16 unit is ignored and the original unit kept.
    result[i] =
        (static_cast<uint32_t>(lowered) <= 0xFFFF) ? static_cast<char16_t>(lowered) : text[i];
  }
  return result;
}
#else
std::u16string toUnicode(const std::string& text) { return multibyteToUnicode(text, CP_ACP); }
#endif

// With null default-character arguments, a character the ANSI code page lacks is replaced by the
// system's default without an error.
std::string toMultibyte(const std::u16string& text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw BaseException(u"Too long string", u"norv::str::toMultibyte", NORV_WIDE_FILE, __LINE__);
  const int length = static_cast<int>(text.size());
  int needed = WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed == 0)
    throw Win32Exception(GetLastError(), nullptr, u"norv::str::toMultibyte", NORV_WIDE_FILE,
                         __LINE__);
  std::string result(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text.data(), length, result.data(), needed, nullptr,
                          nullptr) == 0)
    throw Win32Exception(GetLastError(), nullptr, u"norv::str::toMultibyte", NORV_WIDE_FILE,
                         __LINE__);
  return result;
}

}  // namespace norv::str
