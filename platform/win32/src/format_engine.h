// Internal to platform/win32: the printf engine behind format.h, a template over the output
// character type and over the source of the arguments (a va_list in the product; a synthetic
// source in the fuzz target). Allocation-free. Thread-safe; no state.
#pragma once

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "text_codec.h"

namespace win32::detail {

// Arguments from a va_list, read with the sizes the Windows C runtime gives each conversion.
struct VaListArgs {
  va_list ap;
  int Int() { return va_arg(ap, int); }
  long long Int64() { return va_arg(ap, long long); }
  intptr_t IntPtr() { return va_arg(ap, intptr_t); }
  double Double() { return va_arg(ap, double); }
  const void* Pointer() { return va_arg(ap, const void*); }
  const char* NarrowString() { return va_arg(ap, const char*); }
  const char16_t* WideString() { return va_arg(ap, const char16_t*); }
};

// Writes into a buffer of `capacity` units and counts everything, also what does not fit.
template <typename Ch>
class Sink {
 public:
  Sink(Ch* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void Put(Ch c) {
    if (length_ < capacity_) buffer_[length_] = c;
    ++length_;
  }
  void Put(const Ch* units, size_t n) {
    if (length_ < capacity_) {
      size_t room = capacity_ - length_;
      std::memcpy(buffer_ + length_, units, (n < room ? n : room) * sizeof(Ch));
    }
    length_ += n;
  }
  void Fill(Ch c, size_t n) {
    if (length_ < capacity_) {
      size_t room = capacity_ - length_;
      size_t k = n < room ? n : room;
      for (size_t i = 0; i < k; ++i) buffer_[length_ + i] = c;
    }
    length_ += n;
  }
  size_t length() const { return length_; }

 private:
  Ch* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

enum class SizePrefix { kNone, kHH, kH, kL, kLL, kI32, kPtr, kWide, kLongDouble };

struct Spec {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool hash = false;
  bool zero = false;
  size_t width = 0;
  long long precision = -1;  // -1: none
  SizePrefix size = SizePrefix::kNone;
};

// Strings and characters take the 0 flag too in the Windows C runtime: "%05s" pads with zeros.
inline char TextFill(const Spec& spec) { return spec.zero && !spec.minus ? '0' : ' '; }

template <typename Ch>
inline size_t UnitLength(const Ch* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n] != 0) ++n;
  return n;
}

// Pads to the width around a body of `length` units that `emit` writes. Right-justified padding
// is `fill`; left-justified padding always spaces.
template <typename Ch, typename Emit>
inline void Padded(Sink<Ch>& out, const Spec& spec, size_t length, Emit&& emit, char fill = ' ') {
  size_t pad = spec.width > length ? spec.width - length : 0;
  if (!spec.minus) out.Fill(Ch(fill), pad);
  emit();
  if (spec.minus) out.Fill(Ch(' '), pad);
}

template <typename Ch>
inline void EmitInteger(Sink<Ch>& out, const Spec& spec, unsigned long long magnitude,
                        bool negative, bool isSigned, unsigned base, bool upper, bool pointer) {
  char digits[24];
  size_t n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned long long v = magnitude; v != 0; v /= base) digits[n++] = set[v % base];
  long long precision = spec.precision;
  if (pointer) precision = 2 * static_cast<long long>(sizeof(void*));
  if (precision < 0) precision = 1;
  size_t zeros = static_cast<size_t>(precision) > n ? static_cast<size_t>(precision) - n : 0;
  // '#' with octal: the text starts with a 0.
  if (base == 8 && spec.hash && zeros == 0 && (n == 0 || digits[n - 1] != '0')) zeros = 1;

  Ch prefix[2];
  size_t prefixLength = 0;
  if (isSigned) {
    if (negative) {
      prefix[prefixLength++] = Ch('-');
    } else if (spec.plus) {
      prefix[prefixLength++] = Ch('+');
    } else if (spec.space) {
      prefix[prefixLength++] = Ch(' ');
    }
  } else if (base == 16 && spec.hash && magnitude != 0) {
    prefix[prefixLength++] = Ch('0');
    prefix[prefixLength++] = Ch(upper ? 'X' : 'x');
  }
  size_t body = prefixLength + zeros + n;
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > body) {
    zeros += spec.width - body;
    body = spec.width;
  }
  Padded(out, spec, body, [&] {
    out.Put(prefix, prefixLength);
    out.Fill(Ch('0'), zeros);
    Ch text[24];
    for (size_t i = 0; i < n; ++i) text[i] = Ch(digits[n - 1 - i]);
    out.Put(text, n);
  });
}

// Writes ASCII text (a number) widened to Ch.
template <typename Ch>
inline void PutAscii(Sink<Ch>& out, const char* text, size_t n) {
  if constexpr (sizeof(Ch) == 1) {
    out.Put(text, n);
  } else {
    Ch chunk[64];
    while (n > 0) {
      size_t k = n < 64 ? n : 64;
      for (size_t i = 0; i < k; ++i) chunk[i] = Ch(static_cast<unsigned char>(text[i]));
      out.Put(chunk, k);
      text += k;
      n -= k;
    }
  }
}

// Floating point: the digits come from the C library; signs, padding and the special values
// follow the Windows C runtime ("inf", "nan", "-nan(ind)" for the indeterminate value, a default
// precision of 13 hexadecimal digits for %a).
template <typename Ch>
inline bool EmitFloat(Sink<Ch>& out, const Spec& spec, char conversion, double value) {
  bool upper = conversion == 'E' || conversion == 'G' || conversion == 'A' || conversion == 'F';
  char sign = std::signbit(value) ? '-' : spec.plus ? '+' : spec.space ? ' ' : 0;
  if (!std::isfinite(value)) {
    char text[16];
    size_t n = 0;
    if (sign != 0) text[n++] = sign;
    const char* word;
    if (std::isinf(value)) {
      word = upper ? "INF" : "inf";
    } else {
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      uint64_t mantissa = bits & 0x000FFFFFFFFFFFFFull;
      bool quiet = (mantissa & 0x0008000000000000ull) != 0;
      if (!quiet) {
        word = upper ? "NAN(SNAN)" : "nan(snan)";
      } else if (std::signbit(value) && mantissa == 0x0008000000000000ull) {
        word = upper ? "NAN(IND)" : "nan(ind)";
      } else {
        word = upper ? "NAN" : "nan";
      }
    }
    size_t wordLength = std::strlen(word);
    std::memcpy(text + n, word, wordLength);
    n += wordLength;
    Padded(out, spec, n, [&] { PutAscii(out, text, n); });
    return true;
  }

  // Beyond this many digits every double's expansion is exact (the longest, of the smallest
  // subnormal, has 1074 decimals), so further digits are zeros that are added here rather than
  // by the C library: the text is built on the stack whatever the precision.
  constexpr long long kExactDigits = 1100;
  bool isG = conversion == 'g' || conversion == 'G';
  long long precision = spec.precision;
  if (precision < 0) precision = (conversion == 'a' || conversion == 'A') ? 13 : 6;
  size_t extraZeros = 0;
  if (precision > kExactDigits) {
    // %g drops trailing zeros unless '#' keeps them.
    if (!isG || spec.hash) extraZeros = static_cast<size_t>(precision - kExactDigits);
    precision = kExactDigits;
  }

  char format[16];
  size_t f = 0;
  format[f++] = '%';
  if (spec.plus) format[f++] = '+';
  if (spec.space) format[f++] = ' ';
  if (spec.hash) format[f++] = '#';
  format[f++] = '.';
  format[f++] = '*';
  format[f++] = conversion;
  format[f] = 0;

  char text[1536];
  int n = std::snprintf(text, sizeof text, format, static_cast<int>(precision), value);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
  size_t length = static_cast<size_t>(n);
  // Zero padding goes between the sign (and the 0x of %a) and the digits.
  size_t lead = 0;
  if (length > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) lead = 1;
  if ((conversion == 'a' || conversion == 'A') && length >= lead + 2) lead += 2;
  // Extra precision digits go before the exponent.
  size_t split = length;
  if (extraZeros != 0) {
    for (size_t i = lead; i < length; ++i) {
      char c = text[i];
      if (c == 'e' || c == 'E' || c == 'p' || c == 'P') {
        split = i;
        break;
      }
    }
  }
  size_t body = length + extraZeros;
  size_t zeros = 0;
  if (spec.zero && !spec.minus && spec.width > body) zeros = spec.width - body;
  Padded(out, spec, body + zeros, [&] {
    PutAscii(out, text, lead);
    out.Fill(Ch('0'), zeros);
    PutAscii(out, text + lead, split - lead);
    out.Fill(Ch('0'), extraZeros);
    PutAscii(out, text + split, length - split);
  });
  return true;
}

// A string of the format's own width. The precision counts units.
template <typename Ch>
inline void EmitSameWidthString(Sink<Ch>& out, const Spec& spec, const Ch* s) {
  static constexpr Ch kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (s == nullptr) s = kNull;
  size_t limit = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
  size_t n = UnitLength(s, limit);
  Padded(
      out, spec, n, [&] { out.Put(s, n); }, TextFill(spec));
}

// Converts UTF-8 to UTF-16 (into out, or only counting when out is null), at most `limit` units
// and whole characters only. Returns the units produced.
inline size_t ConvertNarrowToWide(const char* s, size_t n, size_t limit, Sink<char16_t>* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  size_t pos = 0;
  size_t produced = 0;
  while (pos < n) {
    char32_t cp;
    if (!DecodeUtf8(bytes, n, &pos, &cp)) cp = kReplacementChar;
    char16_t units[2];
    size_t k = EncodeUtf16(cp, units);
    if (produced + k > limit) break;
    if (out != nullptr) out->Put(units, k);
    produced += k;
  }
  return produced;
}

// Converts UTF-16 to UTF-8, at most `limit` bytes and whole characters only.
inline size_t ConvertWideToNarrow(const char16_t* s, size_t n, size_t limit, Sink<char>* out) {
  size_t pos = 0;
  size_t produced = 0;
  while (pos < n) {
    char32_t cp;
    if (!DecodeUtf16(s, n, &pos, &cp)) cp = kReplacementChar;
    char bytes[4];
    size_t k = EncodeUtf8(cp, bytes);
    if (produced + k > limit) break;
    if (out != nullptr) out->Put(bytes, k);
    produced += k;
  }
  return produced;
}

// A string of the other width, converted. The precision counts output units.
template <typename Ch, typename Other>
inline void EmitConvertedString(Sink<Ch>& out, const Spec& spec, const Other* s) {
  static constexpr Other kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (s == nullptr) s = kNull;
  size_t limit = SIZE_MAX;
  size_t sourceLimit = SIZE_MAX;
  if (spec.precision >= 0) {
    limit = static_cast<size_t>(spec.precision);
    // Enough source units for `limit` output units plus the character that would overflow, so a
    // bounded string need not be terminated.
    size_t perChar = sizeof(Other) == 1 ? 4 : 2;
    sourceLimit = limit < SIZE_MAX / perChar - 1 ? (limit + 1) * perChar : SIZE_MAX;
  }
  size_t n = UnitLength(s, sourceLimit);
  auto convert = [&](Sink<Ch>* sink) -> size_t {
    if constexpr (sizeof(Ch) == 2) {
      return ConvertNarrowToWide(s, n, limit, sink);
    } else {
      return ConvertWideToNarrow(s, n, limit, sink);
    }
  };
  if (spec.width == 0 || spec.minus) {
    size_t produced = convert(&out);
    if (spec.width > produced) out.Fill(Ch(' '), spec.width - produced);
    return;
  }
  size_t length = convert(nullptr);
  Padded(
      out, spec, length, [&] { convert(&out); }, TextFill(spec));
}

template <typename Ch>
inline void EmitChar(Sink<Ch>& out, const Spec& spec, bool wideArgument, int value) {
  Ch units[4];
  size_t n = 1;
  if (sizeof(Ch) == 2 && wideArgument) {
    units[0] = static_cast<Ch>(static_cast<char16_t>(value));
  } else if (sizeof(Ch) == 1 && !wideArgument) {
    units[0] = static_cast<Ch>(static_cast<char>(value));
  } else if constexpr (sizeof(Ch) == 2) {
    // A narrow character in a wide text: one byte of UTF-8 is a character only below 0x80.
    auto b = static_cast<unsigned char>(value);
    units[0] = b < 0x80 ? static_cast<Ch>(b) : static_cast<Ch>(kReplacementChar);
  } else {
    char32_t cp = static_cast<char16_t>(value);
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;
    char bytes[4];
    n = EncodeUtf8(cp, bytes);
    for (size_t i = 0; i < n; ++i) units[i] = static_cast<Ch>(bytes[i]);
  }
  Padded(
      out, spec, n, [&] { out.Put(units, n); }, TextFill(spec));
}

template <typename Ch>
inline bool IsDigit(Ch c) {
  return c >= Ch('0') && c <= Ch('9');
}

// Reads a decimal number for a width or precision; false above INT_MAX.
template <typename Ch>
inline bool ReadNumber(const Ch*& p, long long* value) {
  long long v = 0;
  while (IsDigit(*p)) {
    v = v * 10 + (*p - Ch('0'));
    if (v > INT_MAX) return false;
    ++p;
  }
  *value = v;
  return true;
}

// Formats `format` into out. False for an invalid format (out then holds part of the text; the
// callers discard it).
template <typename Ch, typename Args>
bool FormatCore(Sink<Ch>& out, const Ch* format, Args& args) {
  constexpr bool kWide = sizeof(Ch) == 2;
  const Ch* p = format;
  for (;;) {
    const Ch* run = p;
    if constexpr (sizeof(Ch) == 1) {
      p = strchrnul(p, '%');
    } else {
      while (*p != 0 && *p != Ch('%')) ++p;
    }
    if (p != run) out.Put(run, static_cast<size_t>(p - run));
    if (*p == 0) return true;
    ++p;  // '%'
    if (*p == Ch('%')) {
      out.Put(Ch('%'));
      ++p;
      continue;
    }

    Spec spec;
    for (bool more = true; more;) {
      switch (*p) {
        case '-':
          spec.minus = true;
          ++p;
          break;
        case '+':
          spec.plus = true;
          ++p;
          break;
        case ' ':
          spec.space = true;
          ++p;
          break;
        case '#':
          spec.hash = true;
          ++p;
          break;
        case '0':
          spec.zero = true;
          ++p;
          break;
        default:
          more = false;
          break;
      }
    }
    if (*p == Ch('*')) {
      ++p;
      long long width = args.Int();
      if (width < 0) {
        spec.minus = true;
        width = -width;
        if (width > INT_MAX) return false;
      }
      spec.width = static_cast<size_t>(width);
    } else {
      long long width;
      if (!ReadNumber(p, &width)) return false;
      spec.width = static_cast<size_t>(width);
    }
    if (*p == Ch('.')) {
      ++p;
      if (*p == Ch('*')) {
        ++p;
        int precision = args.Int();
        spec.precision = precision < 0 ? -1 : precision;
      } else if (!ReadNumber(p, &spec.precision)) {
        return false;
      }
    }
    switch (*p) {
      case 'h':
        if (p[1] == Ch('h')) {
          spec.size = SizePrefix::kHH;
          p += 2;
        } else {
          spec.size = SizePrefix::kH;
          ++p;
        }
        break;
      case 'l':
        if (p[1] == Ch('l')) {
          spec.size = SizePrefix::kLL;
          p += 2;
        } else {
          spec.size = SizePrefix::kL;
          ++p;
        }
        break;
      case 'w':
        spec.size = SizePrefix::kWide;
        ++p;
        break;
      case 'L':
        spec.size = SizePrefix::kLongDouble;
        ++p;
        break;
      case 'j':
        spec.size = SizePrefix::kLL;
        ++p;
        break;
      case 'z':
      case 't':
        spec.size = SizePrefix::kPtr;
        ++p;
        break;
      case 'I':
        if (p[1] == Ch('6') && p[2] == Ch('4')) {
          spec.size = SizePrefix::kLL;
          p += 3;
        } else if (p[1] == Ch('3') && p[2] == Ch('2')) {
          spec.size = SizePrefix::kI32;
          p += 3;
        } else {
          spec.size = SizePrefix::kPtr;
          ++p;
        }
        break;
      default:
        break;
    }

    Ch conversion = *p;
    if (conversion == 0) return false;
    ++p;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        bool isSigned = conversion == 'd' || conversion == 'i';
        unsigned long long magnitude;
        bool negative = false;
        switch (spec.size) {
          case SizePrefix::kNone:
          case SizePrefix::kL:
          case SizePrefix::kI32:
          case SizePrefix::kWide: {
            int v = args.Int();
            if (isSigned) {
              negative = v < 0;
              magnitude = negative
                              ? 0ull - static_cast<unsigned long long>(static_cast<long long>(v))
                              : static_cast<unsigned long long>(v);
            } else {
              magnitude = static_cast<unsigned>(v);
            }
            break;
          }
          case SizePrefix::kH: {
            int v = args.Int();
            if (isSigned) {
              auto s = static_cast<short>(v);
              negative = s < 0;
              magnitude = static_cast<unsigned long long>(negative ? -static_cast<int>(s) : s);
            } else {
              magnitude = static_cast<unsigned short>(v);
            }
            break;
          }
          case SizePrefix::kHH: {
            int v = args.Int();
            if (isSigned) {
              auto s = static_cast<signed char>(v);
              negative = s < 0;
              magnitude = static_cast<unsigned long long>(negative ? -static_cast<int>(s) : s);
            } else {
              magnitude = static_cast<unsigned char>(v);
            }
            break;
          }
          case SizePrefix::kLL:
          case SizePrefix::kPtr: {
            long long v =
                spec.size == SizePrefix::kLL ? args.Int64() : static_cast<long long>(args.IntPtr());
            if (isSigned) {
              negative = v < 0;
              magnitude = negative ? 0ull - static_cast<unsigned long long>(v)
                                   : static_cast<unsigned long long>(v);
            } else {
              magnitude = static_cast<unsigned long long>(v);
            }
            break;
          }
          default:
            return false;
        }
        unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
        EmitInteger(out, spec, magnitude, negative, isSigned, base, conversion == 'X', false);
        break;
      }
      case 'p': {
        if (spec.size != SizePrefix::kNone) return false;
        auto v = reinterpret_cast<uintptr_t>(args.Pointer());
        EmitInteger(out, spec, static_cast<unsigned long long>(v), false, false, 16, true, true);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        if (spec.size != SizePrefix::kNone && spec.size != SizePrefix::kL &&
            spec.size != SizePrefix::kLongDouble) {
          return false;
        }
        if (!EmitFloat(out, spec, static_cast<char>(conversion), args.Double())) return false;
        break;
      }
      case 's':
      case 'S': {
        bool wideArgument;
        switch (spec.size) {
          case SizePrefix::kNone:
            wideArgument = (conversion == 's') == kWide;
            break;
          case SizePrefix::kH:
            wideArgument = false;
            break;
          case SizePrefix::kL:
          case SizePrefix::kWide:
            wideArgument = true;
            break;
          default:
            return false;
        }
        if (wideArgument) {
          const char16_t* s = args.WideString();
          if constexpr (kWide) {
            EmitSameWidthString(out, spec, s);
          } else {
            EmitConvertedString(out, spec, s);
          }
        } else {
          const char* s = args.NarrowString();
          if constexpr (kWide) {
            EmitConvertedString(out, spec, s);
          } else {
            EmitSameWidthString(out, spec, s);
          }
        }
        break;
      }
      case 'c':
      case 'C': {
        bool wideArgument;
        switch (spec.size) {
          case SizePrefix::kNone:
            wideArgument = (conversion == 'c') == kWide;
            break;
          case SizePrefix::kH:
            wideArgument = false;
            break;
          case SizePrefix::kL:
          case SizePrefix::kWide:
            wideArgument = true;
            break;
          default:
            return false;
        }
        EmitChar(out, spec, wideArgument, args.Int());
        break;
      }
      default:
        // %n (refused: it writes through an argument), %Z and anything unknown.
        return false;
    }
  }
}

}  // namespace win32::detail
