/*
 * Converts a GUID to text and back. Output is the braced form with upper-case digits, while input
 * may be braced or bare and in either letter case. The parser checks length and dashes before it
 * reads a digit, and the digit reader depends on that because it does no bounds check of its own.
 */
#include "win32/guid.h"

#include <cstdio>

namespace win32 {
namespace {

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at `pos`; false when any is not one.
bool ReadHex(std::u16string_view text, size_t pos, size_t digits, uint64_t* value) {
  *value = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexDigit(text[pos + i]);
    if (d < 0) return false;
    *value = (*value << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

}  // namespace

std::u16string GuidToText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  // 32 digits, four dashes and two braces make 38 characters; the terminating null is not copied.
  return std::u16string(text, text + 38);
}

std::optional<GUID> GuidFromText(std::u16string_view text) {
  if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') text = text.substr(1, 36);
  // The length test comes first because the indexing after it needs 36 characters.
  if (text.size() != 36 || text[8] != u'-' || text[13] != u'-' || text[18] != u'-' ||
      text[23] != u'-')
    return std::nullopt;
  GUID guid{};
  uint64_t value = 0;
  if (!ReadHex(text, 0, 8, &value)) return std::nullopt;
  guid.Data1 = static_cast<uint32_t>(value);
  if (!ReadHex(text, 9, 4, &value)) return std::nullopt;
  guid.Data2 = static_cast<uint16_t>(value);
  if (!ReadHex(text, 14, 4, &value)) return std::nullopt;
  guid.Data3 = static_cast<uint16_t>(value);
  // Offsets of the two-digit bytes; the step from 21 to 24 jumps the dash at 23.
  const size_t bytePositions[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(text, bytePositions[i], 2, &value)) return std::nullopt;
    guid.Data4[i] = static_cast<uint8_t>(value);
  }
  return guid;
}

}  // namespace win32
