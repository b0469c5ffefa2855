// Code page conversions and the UTF-16 string helpers of text.h.
#include "win32/text.h"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "text_codec.h"
#include "win32/utf.h"

namespace {

using win32::detail::DecodeUtf16;
using win32::detail::DecodeUtf8;
using win32::detail::kReplacementChar;

// Converts text between single-byte code pages, UTF-8 and UTF-16, and provides the bounded copy,
// append, length and comparison calls of the Windows C library. Both conversions check their
// arguments, choose a Codec, then decode one character at a time and pass its encoded form to an
// Output, which writes or merely counts. The string calls are thin wrappers over templates shared
// by char and char16_t. They differ on overflow: the "_s" family empties the destination unless
// truncation is requested, while the StringCch family keeps the part that fits and reports an
// error.
enum class Codec { kNone, kUtf8, kCp1252, kAscii };

// The symbolic ANSI, OEM and thread code pages all mean 1252 here, in step with GetACP and
// GetOEMCP. For kNone both conversions fail with ERROR_INVALID_PARAMETER.
Codec CodecFor(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
    case 1252:
      return Codec::kCp1252;
    case CP_US_ASCII:
      return Codec::kAscii;
    case CP_UTF8:
      return Codec::kUtf8;
    default:
      return Codec::kNone;
  }
}

// Returns 0, the failure result of both conversions, so that a caller can set the error and leave
// in one statement.
int FailText(DWORD error) {
  SetLastError(error);
  return 0;
}

// Collects output units into a caller's buffer of `capacity` units, or only counts them when the
// capacity is 0 (the size query).
template <typename Ch>
class Output {
 public:
  // The capacity must not be negative, or the cast would make it huge; both conversions refuse
  // negative sizes beforehand.
  Output(Ch* buffer, int capacity) : buffer_(buffer), capacity_(static_cast<size_t>(capacity)) {}
  // False when the buffer is full.
  bool Put(Ch c) {
    if (capacity_ != 0) {
      // Checked before the write, so nothing lands beyond the buffer. Units stored earlier remain
      // there when the conversion then fails.
      if (count_ >= capacity_) return false;
      buffer_[count_] = c;
    }
    ++count_;
    return true;
  }
  bool Put(const Ch* units, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      if (!Put(units[k])) return false;
    }
    return true;
  }
  // The result as the calls return it; 0 when it would not fit an int.
  bool TooLong() const { return count_ > 0x7FFFFFFF; }
  // Call TooLong first: a count above 0x7FFFFFFF would not survive the cast.
  int Count() const { return static_cast<int>(count_); }

 private:
  Ch* buffer_;
  size_t capacity_;
  size_t count_ = 0;
};

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  // A length of -1 means null-terminated, while 0 and other negative values are errors. Source and
  // destination may not be the same buffer, since output would overwrite input not yet read.
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr) ||
      (cchWideChar > 0 &&
       static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
    return FailText(ERROR_INVALID_PARAMETER);
  }
  Codec codec = CodecFor(codePage);
  if (codec == Codec::kNone) return FailText(ERROR_INVALID_PARAMETER);
  // UTF-8 accepts fewer flags than the single-byte code pages; any bit outside the set fails the
  // call before text is read.
  DWORD allowed = codec == Codec::kUtf8
                      ? MB_ERR_INVALID_CHARS
                      : (MB_PRECOMPOSED | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
  if ((flags & ~allowed) != 0) return FailText(ERROR_INVALID_FLAGS);
  bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;

  // With -1 the terminator is converted and counted too: "abc" gives 4. With an explicit length of
  // 3 the result is 3 and no terminator is added.
  size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
  Output<char16_t> out(lpWideCharStr, cchWideChar);
  size_t pos = 0;
  while (pos < n) {
    char32_t cp;
    switch (codec) {
      case Codec::kUtf8:
        // The decoder moves pos itself. The loop relies on it advancing for invalid input too, as
        // the replacement path goes on from there.
        if (!DecodeUtf8(s, n, &pos, &cp)) {
          if (strict) return FailText(ERROR_NO_UNICODE_TRANSLATION);
          cp = kReplacementChar;
        }
        break;
      case Codec::kCp1252:
        cp = win32::detail::Cp1252ToUnicode(s[pos++]);
        break;
      default:  // US-ASCII: bytes above 0x7F are not characters of it
        cp = s[pos++];
        if (cp > 0x7F) {
          if (strict) return FailText(ERROR_NO_UNICODE_TRANSLATION);
          cp = kReplacementChar;
        }
        break;
    }
    // Characters above U+FFFF take two units: U+1F600 becomes 0xD83D 0xDE00, so the count may
    // exceed the number of characters.
    char16_t units[2];
    size_t count = win32::detail::EncodeUtf16(cp, units);
    if (!out.Put(units, count)) return FailText(ERROR_INSUFFICIENT_BUFFER);
  }
  if (out.TooLong()) return FailText(ERROR_INVALID_PARAMETER);
  return out.Count();
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
      (cbMultiByte > 0 &&
       static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))) {
    return FailText(ERROR_INVALID_PARAMETER);
  }
  Codec codec = CodecFor(codePage);
  if (codec == Codec::kNone) return FailText(ERROR_INVALID_PARAMETER);
  // For UTF-8 both default-character parameters must be null, because any Unicode character can be
  // encoded and a substitute has no use.
  if (codec == Codec::kUtf8) {
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return FailText(ERROR_INVALID_FLAGS);
    if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
      return FailText(ERROR_INVALID_PARAMETER);
    }
  } else {
    // Composite checking is accepted; the stand-in does not compose (no precomposed forms).
    DWORD allowed =
        WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;
    if ((flags & ~allowed) != 0) return FailText(ERROR_INVALID_FLAGS);
  }
  // True only for UTF-8: the flag is not in the set allowed for the other code pages, so it was
  // refused above.
  bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  char defaultChar = lpDefaultChar != nullptr ? lpDefaultChar[0] : '?';
  bool usedDefault = false;

  // As in the other direction, -1 includes the terminator in the input and in the returned count.
  size_t n =
      cchWideChar == -1 ? win32::U16Length(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  Output<char> out(lpMultiByteStr, cbMultiByte);
  size_t pos = 0;
  while (pos < n) {
    char32_t cp;
    bool valid = DecodeUtf16(lpWideCharStr, n, &pos, &cp);
    char bytes[4];
    size_t count = 1;
    if (codec == Codec::kUtf8) {
      if (!valid) {
        if (strict) return FailText(ERROR_NO_UNICODE_TRANSLATION);
        cp = kReplacementChar;
      }
      count = win32::detail::EncodeUtf8(cp, bytes);
    } else {
      // -1 marks a character the code page lacks, or an unpaired surrogate. The euro sign U+20AC
      // is one byte in 1252, but becomes the default character in US-ASCII.
      int b = !valid                    ? -1
              : codec == Codec::kCp1252 ? win32::detail::UnicodeToCp1252(cp)
                                        : (cp < 0x80 ? static_cast<int>(cp) : -1);
      if (b < 0) {
        usedDefault = true;
        bytes[0] = defaultChar;
      } else {
        bytes[0] = static_cast<char>(b);
      }
    }
    if (!out.Put(bytes, count)) return FailText(ERROR_INSUFFICIENT_BUFFER);
  }
  if (out.TooLong()) return FailText(ERROR_INVALID_PARAMETER);
  // Written only on success; after a failure the caller's flag keeps its former value.
  if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
  return out.Count();
}

UINT GetACP() { return 1252; }
UINT GetOEMCP() { return 1252; }
// Takes actual code page numbers only. Aliases such as CP_ACP are answered with FALSE, although
// the conversions accept them.
BOOL IsValidCodePage(UINT codePage) {
  return (codePage == 1252 || codePage == CP_US_ASCII || codePage == CP_UTF8) ? TRUE : FALSE;
}

// ---- String helpers ----

namespace {

template <typename Ch>
size_t Length(const Ch* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

template <typename Ch>
unsigned FoldLower(Ch c) {
  // Going through the unsigned type keeps a negative char from being sign-extended: byte 0xE4
  // becomes 228 and not a huge number.
  unsigned u = static_cast<std::make_unsigned_t<Ch>>(c);
  return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

// Compares ASCII letters without case and returns the difference of the first unequal units.
// Folding goes to lower case, which affects order: "_" against "A" gives 0x5F - 0x61 = -2, so the
// underscore comes first.
template <typename Ch>
int CompareNoCase(const Ch* a, const Ch* b, size_t count) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return _NLSCMPERROR;
  }
  for (size_t i = 0; i < count; ++i) {
    unsigned x = FoldLower(a[i]);
    unsigned y = FoldLower(b[i]);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
    // The units are equal at this point, so a zero means that both strings end here.
    if (x == 0) break;
  }
  return 0;
}

// Shared core of the "_s" copies. With a usable destination, each outcome leaves it terminated:
// with the copy, a truncated copy or an empty string.
template <typename Ch>
errno_t CopyN(Ch* dest, size_t destSize, const Ch* src, size_t count) {
  // Copying nothing into no buffer counts as success, so this test must come before the parameter
  // check.
  if (count == 0 && dest == nullptr && destSize == 0) return 0;
  if (dest == nullptr || destSize == 0) return EINVAL;
  if (count == 0) {
    dest[0] = 0;
    return 0;
  }
  if (src == nullptr) {
    dest[0] = 0;
    return EINVAL;
  }
  size_t i = 0;
  if (count == _TRUNCATE) {
    // Leaves room for the terminator: with destSize 4, "hello" becomes "hel" and returns
    // STRUNCATE, while "hel" fits and returns 0.
    while (i + 1 < destSize && src[i] != 0) {
      dest[i] = src[i];
      ++i;
    }
    dest[i] = 0;
    return src[i] == 0 ? 0 : STRUNCATE;
  }
  while (i < count && src[i] != 0) {
    // Reached only while there is another unit to copy. With destSize 4, "abcdef" and count 3
    // succeeds, but count 4 empties the destination and gives ERANGE.
    if (i + 1 >= destSize) {
      dest[0] = 0;
      return ERANGE;
    }
    dest[i] = src[i];
    ++i;
  }
  dest[i] = 0;
  return 0;
}

template <typename Ch>
errno_t Cat(Ch* dest, size_t destSize, const Ch* src) {
  if (dest == nullptr || destSize == 0) return EINVAL;
  if (src == nullptr) {
    dest[0] = 0;
    return EINVAL;
  }
  size_t start = 0;
  while (start < destSize && dest[start] != 0) ++start;
  // No terminator within destSize means there is no string to append to; the buffer is reset to an
  // empty string.
  if (start == destSize) {
    dest[0] = 0;
    return EINVAL;
  }
  size_t i = 0;
  while (src[i] != 0) {
    // Counts the existing text, the new unit and the terminator. With destSize 6, "abc" takes
    // "de", but "def" fails at 3 + 2 + 1 = 6 and the old text is lost too.
    if (start + i + 1 >= destSize) {
      dest[0] = 0;
      return ERANGE;
    }
    dest[start + i] = src[i];
    ++i;
  }
  dest[start + i] = 0;
  return 0;
}

// Copies at most `limit` units of src behind dest[start], cutting at cchDest - 1.
template <typename Ch>
HRESULT SafeCopy(Ch* dest, size_t cchDest, size_t start, const Ch* src, size_t limit) {
  size_t i = 0;
  // The limit is tested before src is read, so a source of exactly `limit` units needs no
  // terminator. start must be below cchDest, which both callers ensure.
  while (i < limit && src[i] != 0) {
    // With cchDest 4 and "hello" copied from 0, the fourth unit has no room beside the terminator:
    // the result is "hel" and the error code.
    if (start + i + 1 >= cchDest) {
      dest[start + i] = 0;
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    dest[start + i] = src[i];
    ++i;
  }
  dest[start + i] = 0;
  return S_OK;
}

template <typename Ch>
HRESULT SafeCopyN(Ch* dest, size_t cchDest, const Ch* src, size_t limit) {
  if (dest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
    return STRSAFE_E_INVALID_PARAMETER;
  }
  // The destination is known to be usable here, so it is left as an empty string and not with its
  // old content.
  if (src == nullptr || limit > STRSAFE_MAX_CCH) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  return SafeCopy(dest, cchDest, 0, src, limit);
}

template <typename Ch>
HRESULT SafeCat(Ch* dest, size_t cchDest, const Ch* src) {
  if (dest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t start = 0;
  while (start < cchDest && dest[start] != 0) ++start;
  // Unlike Cat, a destination without a terminator stays untouched, and so does the text already
  // there when src is null.
  if (start == cchDest) return STRSAFE_E_INVALID_PARAMETER;
  if (src == nullptr) return STRSAFE_E_INVALID_PARAMETER;
  return SafeCopy(dest, cchDest, start, src, STRSAFE_MAX_CCH);
}

template <typename Ch>
HRESULT SafeLength(const Ch* text, size_t cchMax, size_t* length) {
  HRESULT hr = STRSAFE_E_INVALID_PARAMETER;
  size_t n = 0;
  if (text != nullptr && cchMax != 0 && cchMax <= STRSAFE_MAX_CCH) {
    while (n < cchMax && text[n] != 0) ++n;
    // cchMax counts the terminator: "abc" passes with 4 and fails with 3. On failure *length is
    // set to 0.
    if (n < cchMax) hr = S_OK;
  }
  if (length != nullptr) *length = hr == S_OK ? n : 0;
  return hr;
}

}  // namespace

int lstrlenW(LPCWSTR text) { return text == nullptr ? 0 : static_cast<int>(Length(text)); }
int lstrlenA(LPCSTR text) { return text == nullptr ? 0 : static_cast<int>(std::strlen(text)); }

int _wcsicmp(const char16_t* a, const char16_t* b) {
  // The largest size_t serves as "no limit"; the comparison ends at the terminator or at the first
  // difference.
  return CompareNoCase(a, b, static_cast<size_t>(-1));
}
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count) {
  // A count of 0 is equal even for null pointers, so it is answered before CompareNoCase can
  // report them.
  return count == 0 ? 0 : CompareNoCase(a, b, count);
}
int _stricmp(const char* a, const char* b) { return CompareNoCase(a, b, static_cast<size_t>(-1)); }
int _strnicmp(const char* a, const char* b, size_t count) {
  return count == 0 ? 0 : CompareNoCase(a, b, count);
}

errno_t wcscpy_s(char16_t* dest, size_t destSize, const char16_t* src) {
  if (dest == nullptr || destSize == 0) return EINVAL;
  if (src == nullptr) {
    dest[0] = 0;
    return EINVAL;
  }
  // The count stands for "no limit". It is -2 because _TRUNCATE is -1 as a size_t, and passing
  // that would cut the text instead of failing with ERANGE.
  return CopyN(dest, destSize, src, static_cast<size_t>(-2));
}
errno_t wcsncpy_s(char16_t* dest, size_t destSize, const char16_t* src, size_t count) {
  return CopyN(dest, destSize, src, count);
}
errno_t wcscat_s(char16_t* dest, size_t destSize, const char16_t* src) {
  return Cat(dest, destSize, src);
}
errno_t strcpy_s(char* dest, size_t destSize, const char* src) {
  if (dest == nullptr || destSize == 0) return EINVAL;
  if (src == nullptr) {
    dest[0] = 0;
    return EINVAL;
  }
  return CopyN(dest, destSize, src, static_cast<size_t>(-2));
}
errno_t strncpy_s(char* dest, size_t destSize, const char* src, size_t count) {
  return CopyN(dest, destSize, src, count);
}
errno_t strcat_s(char* dest, size_t destSize, const char* src) { return Cat(dest, destSize, src); }

HRESULT StringCchCopyW(LPWSTR dest, size_t cchDest, LPCWSTR src) {
  // The largest limit SafeCopyN accepts, so in practice the copy ends at the terminator or at the
  // end of the buffer.
  return SafeCopyN(dest, cchDest, src, STRSAFE_MAX_CCH);
}
HRESULT StringCchCopyNW(LPWSTR dest, size_t cchDest, LPCWSTR src, size_t cchToCopy) {
  return SafeCopyN(dest, cchDest, src, cchToCopy);
}
HRESULT StringCchCatW(LPWSTR dest, size_t cchDest, LPCWSTR src) {
  return SafeCat(dest, cchDest, src);
}
HRESULT StringCchCopyA(LPSTR dest, size_t cchDest, LPCSTR src) {
  return SafeCopyN(dest, cchDest, src, STRSAFE_MAX_CCH);
}
HRESULT StringCchCatA(LPSTR dest, size_t cchDest, LPCSTR src) {
  return SafeCat(dest, cchDest, src);
}
HRESULT StringCchLengthW(LPCWSTR text, size_t cchMax, size_t* length) {
  return SafeLength(text, cchMax, length);
}
HRESULT StringCchLengthA(LPCSTR text, size_t cchMax, size_t* length) {
  return SafeLength(text, cchMax, length);
}

namespace win32 {

char16_t ToLowerW(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }
char16_t ToUpperW(char16_t c) { return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c; }

namespace {

// The Unicode case tables of the C library, through its built-in UTF-8 locale. Made once and
// kept for the life of the process; null when the locale is not available.
locale_t UnicodeLocale() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// Maps one UTF-16 unit to one unit, so the length of a text never changes. ASCII takes a short
// path without the locale, and surrogates are returned as they are because half a pair has no
// case. Without the locale, 0xE9 still becomes 0xE9 - 0x20 = 0xC9.
char16_t ToUpperInvariantW(char16_t c) {
  if (c < 0x80) return ToUpperW(c);
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t locale = UnicodeLocale();
  if (locale == static_cast<locale_t>(nullptr)) {
    // Latin-1 letters at least: U+00E0-U+00FE except U+00F7 map 0x20 down.
    return (c >= 0xE0 && c <= 0xFE && c != 0xF7) ? c - 0x20 : c;
  }
  wint_t upper = towupper_l(static_cast<wint_t>(c), locale);
  // Mappings that leave the plane (none today) or change a unit into a surrogate keep the unit.
  if (upper > 0xFFFF || (upper >= 0xD800 && upper <= 0xDFFF)) return c;
  return static_cast<char16_t>(upper);
}

}  // namespace win32

// Compares by unit value, regardless of language. The three results are all nonzero, so 0 is left
// to signal bad arguments; subtracting CSTR_EQUAL gives the usual negative, zero or positive sign.
int CompareStringOrdinal(LPCWSTR a, int lengthA, LPCWSTR b, int lengthB, BOOL ignoreCase) {
  if (a == nullptr || b == nullptr || lengthA < -1 || lengthB < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Here -1 leaves the terminator out of the length, unlike in the conversions above. With
  // explicit lengths, embedded nulls are compared like other units.
  size_t na = lengthA == -1 ? Length(a) : static_cast<size_t>(lengthA);
  size_t nb = lengthB == -1 ? Length(b) : static_cast<size_t>(lengthB);
  size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    // Folding to upper case puts "_" (0x5F) after "a", which becomes 0x41. That is the reverse of
    // _wcsicmp, so lists sorted with one must not be searched with the other.
    if (ignoreCase) {
      x = win32::ToUpperInvariantW(x);
      y = win32::ToUpperInvariantW(y);
    }
    if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  // The common part is equal, so length decides: "ab" sorts before "abc".
  if (na == nb) return CSTR_EQUAL;
  return na < nb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}
