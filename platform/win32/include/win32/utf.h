// UTF-8 / UTF-16 conversions, one per direction and policy for invalid input. Thread-safe.
// - Utf16ToUtf8, Utf8ToUtf16: for the stand-in's own use (mapping paths, names and endpoints to
//   the kernel). Invalid sequences become U+FFFD; unpaired surrogates are encoded as their
//   three-byte forms and read back, so any name round-trips.
// - Utf8ToUtf16Strict: for text whose damage must not pass on: empty for an empty input or any
//   invalid sequence (MultiByteToWideChar with MB_ERR_INVALID_CHARS), never partial.
// - Utf8ToUtf16Replacing: for text to be shown or logged whatever it holds: invalid sequences
//   become U+FFFD, as MultiByteToWideChar without flags does.
// The Windows conversion calls with their flags live in text.h.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
std::u16string Utf8ToUtf16Strict(std::string_view text);
// `reserved` zero units, then the text; empty (also without them) when it converts to nothing.
std::u16string Utf8ToUtf16Replacing(std::string_view text, size_t reserved = 0);

// Length of a NUL-terminated UTF-16 string (0 for null).
size_t U16Length(const char16_t* text);

}  // namespace win32
