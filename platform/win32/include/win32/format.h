// printf-style formatting with the Windows C runtime's rules, for UTF-16 (char16_t) and narrow
// (UTF-8) text: the one formatter behind every log line and every swprintf_s-style call.
// Thread-safe; no state. Formatting into a caller's buffer allocates nothing.
//
// Conversions, as the Windows C runtime reads them:
//   wide format:   %s %ls %ws -> const char16_t*     %S %hs -> const char* (UTF-8)
//                  %c %lc %wc -> char16_t            %C %hc -> char
//   narrow format: %s %hs     -> const char*         %S %ls %ws -> const char16_t* (written as
//   UTF-8)
//                  %c %hc     -> char                %C %lc %wc -> char16_t
//   %d %i %u %o %x %X: int; h: short; hh: char; l: 32-bit (LONG, DWORD); ll, I64, j: 64-bit;
//   I32: 32-bit; I, z, t: pointer-sized.  %p: 16 upper-case hex digits.
//   %f %F %e %E %g %G %a %A: double (L reads a double too: long double is double on Windows).
//   Flags - + space # 0, width and precision (also *), %%.  A null string prints "(null)".
// Narrow text in the narrow argument of a wide format is UTF-8 (not the ANSI code page): the
// product's narrow strings are UTF-8. Invalid UTF-8 there, and unpaired surrogates written to a
// narrow format, become U+FFFD. Same-width %s with a precision cuts after that many units; a
// converted string is cut only between whole characters.
// Refused (the call fails as with an invalid parameter, errno EINVAL): %n, an unknown conversion or
// size prefix, positional arguments, a width or precision above INT_MAX, a result above INT_MAX.
//
// The va_list functions do not consume the caller's argument list: as on Windows, the caller may
// pass the same va_list again (for example to retry into a larger buffer).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "win32/base.h"
#include "win32/text.h"

namespace win32 {

enum class FormatStatus {
  kOk,         // the whole text was written
  kTruncated,  // the buffer was too small: it holds the text cut to fit, NUL-terminated
  kInvalid,    // bad format string or argument: the buffer holds an empty string
};

struct FormatOutcome {
  FormatStatus status;
  size_t written;  // units written, without the NUL
  size_t needed;   // units the whole text takes, without the NUL (0 when kInvalid)
};

// Formats into buffer (count units, room for the NUL included), cutting what does not fit. buffer
// may be null only when count is 0 (a pure measurement).
FormatOutcome FormatToBuffer(char16_t* buffer, size_t count, const char16_t* format, va_list args);
FormatOutcome FormatToBuffer(char* buffer, size_t count, const char* format, va_list args);

// The same as a count: units written (without the NUL), or -1 when the text was cut (buffer holds
// the cut, NUL-terminated text) or the format is invalid (buffer holds an empty string).
int FormatV(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int FormatV(char* buffer, size_t count, const char* format, va_list args);

// Units the whole text takes, without the NUL; -1 for an invalid format.
int FormattedLengthV(const char16_t* format, va_list args);
int FormattedLengthV(const char* format, va_list args);

// Formats into a new string; empty for an invalid format.
std::u16string FormatV(const char16_t* format, va_list args);
std::string FormatV(const char* format, va_list args);
std::u16string Format(const char16_t* format, ...);
std::string Format(const char* format, ...);

}  // namespace win32

// ---- The Windows C-runtime functions ----
// _vsnwprintf_s / _snwprintf_s: writes at most count units (count _TRUNCATE: what fits in
// sizeOfBuffer - 1). Returns the units written, or -1 when the text was cut to count (or to the
// buffer with _TRUNCATE; buffer holds the cut text). When count is not _TRUNCATE and the text does
// not fit the buffer, buffer[0] = 0, errno ERANGE and -1. Invalid format or arguments: -1, errno
// EINVAL, buffer[0] = 0 when there is a buffer.
int _vsnwprintf_s(char16_t* buffer, size_t sizeOfBuffer, size_t count, const char16_t* format,
                  va_list args);
int _snwprintf_s(char16_t* buffer, size_t sizeOfBuffer, size_t count, const char16_t* format, ...);
int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args);
int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...);

// swprintf_s / vswprintf_s: the whole text or nothing. Returns the units written; when the text
// does not fit, buffer[0] = 0, errno ERANGE and -1 (never aborts); invalid format: -1, errno
// EINVAL.
int vswprintf_s(char16_t* buffer, size_t sizeOfBuffer, const char16_t* format, va_list args);
int swprintf_s(char16_t* buffer, size_t sizeOfBuffer, const char16_t* format, ...);
int vsprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, va_list args);
int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...);

// _vsnwprintf / _snwprintf (the older, non-secure form): writes at most count units and adds the
// NUL only when there is room for it; returns the length, or -1 when the text is longer than count.
int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int _snprintf(char* buffer, size_t count, const char* format, ...);

// Length the text would take, without the NUL; -1 (errno EINVAL) for an invalid format.
int _vscwprintf(const char16_t* format, va_list args);
int _scwprintf(const char16_t* format, ...);
int _vscprintf(const char* format, va_list args);
int _scprintf(const char* format, ...);

// strsafe: S_OK; STRSAFE_E_INSUFFICIENT_BUFFER with the cut, NUL-terminated text when it did not
// fit; STRSAFE_E_INVALID_PARAMETER for a null pointer, cchDest 0 or above STRSAFE_MAX_CCH, or an
// invalid format (dest then holds an empty string when it has room).
HRESULT StringCchVPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, va_list args);
HRESULT StringCchPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, ...);
HRESULT StringCchVPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, va_list args);
HRESULT StringCchPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, ...);

// The array forms of the C++ runtime, which take the buffer size from the array.
template <size_t N>
int _snwprintf_s(char16_t (&buffer)[N], size_t count, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int result = _vsnwprintf_s(buffer, N, count, format, args);
  va_end(args);
  return result;
}
template <size_t N>
int _vsnwprintf_s(char16_t (&buffer)[N], size_t count, const char16_t* format, va_list args) {
  return _vsnwprintf_s(buffer, N, count, format, args);
}
template <size_t N>
int swprintf_s(char16_t (&buffer)[N], const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vswprintf_s(buffer, N, format, args);
  va_end(args);
  return result;
}
template <size_t N>
int vswprintf_s(char16_t (&buffer)[N], const char16_t* format, va_list args) {
  return vswprintf_s(buffer, N, format, args);
}
template <size_t N>
int _snprintf_s(char (&buffer)[N], size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = _vsnprintf_s(buffer, N, count, format, args);
  va_end(args);
  return result;
}
template <size_t N>
int sprintf_s(char (&buffer)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vsprintf_s(buffer, N, format, args);
  va_end(args);
  return result;
}
