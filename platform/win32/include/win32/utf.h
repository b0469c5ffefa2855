// Lenient UTF-8 / UTF-16 conversion for the stand-in's own use (mapping paths, names and
// endpoints to the kernel). Invalid sequences become U+FFFD; unpaired surrogates are encoded as
// their three-byte forms, so a name round-trips. The Windows conversion calls with their flags
// live in text.h. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Length of a NUL-terminated UTF-16 string (0 for null).
size_t U16Length(const char16_t* text);

}  // namespace win32
