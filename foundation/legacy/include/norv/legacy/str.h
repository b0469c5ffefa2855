// Text conversions of the older utility generations. Failures throw (norv::BaseException for a
// text too long to count, norv::Win32Exception with the system's code for a failed conversion).
// Thread-safe: no state.
#pragma once

#include <locale>
#include <string>

#include "norv/legacy/exception.h"

namespace norv::str {

#if NORV_LEGACY_BUILD == 32
// Narrow text in codePage (CP_ACP, CP_UTF8, ...) to UTF-16. NULs inside the text are kept.
std::u16string toUnicode(const std::string& text, unsigned codePage);
// Every character mapped by the tolower of the locale's wide character-type facet; same length.
std::u16string toLower(const std::u16string& text, const std::locale& locale);
#else
// Narrow text in the ANSI code page to UTF-16. NULs inside the text are kept.
std::u16string toUnicode(const std::string& text);
#endif

// UTF-16 to the ANSI code page.
std::string toMultibyte(const std::u16string& text);

}  // namespace norv::str
