// Internal to platform/win32: the UTF-8, UTF-16 and code page 1252 codecs shared by the conversion
// calls (text.cpp) and the formatter (format.cpp). Inline, allocation-free, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win32::detail {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point from s[*pos..n) (*pos < n). Returns true and advances *pos past it for a
// well-formed sequence; returns false for an ill-formed one and advances *pos past its maximal
// subpart, so that each maximal invalid subsequence yields one replacement character (the
// practice the Unicode standard recommends and Windows follows).
inline bool DecodeUtf8(const unsigned char* s, size_t n, size_t* pos, char32_t* cp) {
  size_t i = *pos;
  unsigned b0 = s[i];
  if (b0 < 0x80) {
    *cp = b0;
    *pos = i + 1;
    return true;
  }
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *pos = i + 1;
    return false;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= n) {
      *pos = j;
      return false;
    }
    unsigned b = s[j];
    unsigned low = k == 0 ? lo : 0x80;
    unsigned high = k == 0 ? hi : 0xBF;
    if (b < low || b > high) {
      *pos = j;
      return false;
    }
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  *pos = j;
  return true;
}

// Decodes one code point from UTF-16 s[*pos..n). An unpaired surrogate returns false and is
// consumed alone (*cp holds the surrogate).
inline bool DecodeUtf16(const char16_t* s, size_t n, size_t* pos, char32_t* cp) {
  size_t i = *pos;
  char32_t u = s[i];
  if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
    char32_t v = s[i + 1];
    if (v >= 0xDC00 && v <= 0xDFFF) {
      *cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      *pos = i + 2;
      return true;
    }
  }
  *cp = u;
  *pos = i + 1;
  return !(u >= 0xD800 && u <= 0xDFFF);
}

// Encodes a code point (no surrogates, at most U+10FFFF) as UTF-8 into out; returns the length.
inline size_t EncodeUtf8(char32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Encodes a code point as UTF-16; returns the number of units (1 or 2).
inline size_t EncodeUtf16(char32_t cp, char16_t out[2]) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Code page 1252 bytes 0x80-0x9F; the five bytes the code page leaves undefined map to the C1
// control characters of the same value, so every byte round-trips.
inline constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

inline char16_t Cp1252ToUnicode(unsigned char b) {
  return (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}

// The 1252 byte for a code point, or -1 when the code page lacks it.
inline int UnicodeToCp1252(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int k = 0; k < 32; ++k) {
    if (kCp1252High[k] == cp) return 0x80 + k;
  }
  return -1;
}

}  // namespace win32::detail
