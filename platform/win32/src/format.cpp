// The Windows C-runtime formatting functions of format.h, over the engine in format_engine.h.
#include "win32/format.h"

#include <cerrno>
#include <climits>

#include "format_engine.h"

namespace {

using win32::FormatOutcome;
using win32::FormatStatus;
using win32::detail::Sink;
using win32::detail::VaListArgs;

// Formats into `capacity` units of buffer (no terminator written) and returns the full length, or
// -1 for an invalid format or a text longer than INT_MAX. The caller's va_list is copied, never
// consumed.
template <typename Ch>
long long Run(Ch* buffer, size_t capacity, const Ch* format, va_list args) {
  // The sink stores at most capacity units but counts every unit, so the result is the length the
  // full text needs. With capacity 0 it never touches the buffer, which is why Measure can pass
  // null.
  Sink<Ch> sink(buffer, capacity);
  VaListArgs source;
  // Formatting from a copy leaves args at its first argument, so ToString can run the same list a
  // second time.
  va_copy(source.ap, args);
  bool ok = win32::detail::FormatCore(sink, format, source);
  va_end(source.ap);
  // A failed run may already have put part of the text in the buffer; clearing it is left to the
  // caller. The INT_MAX limit keeps the later casts of the length to int from overflowing.
  if (!ok || sink.length() > static_cast<size_t>(INT_MAX)) return -1;
  return static_cast<long long>(sink.length());
}

// Here count includes the terminator, and a cut text stays in the buffer, terminated. With count 4
// and the text "hello", capacity is 3, the buffer gets "hel" and a NUL, and the outcome is
// kTruncated with 3 written and 5 needed.
template <typename Ch>
FormatOutcome ToBuffer(Ch* buffer, size_t count, const Ch* format, va_list args) {
  if (format == nullptr || (buffer == nullptr && count != 0)) {
    errno = EINVAL;
    if (buffer != nullptr && count != 0) buffer[0] = 0;
    return {FormatStatus::kInvalid, 0, 0};
  }
  // Without the test for 0, count - 1 would wrap to the largest size_t and lift the bound on
  // writes.
  size_t capacity = count == 0 ? 0 : count - 1;
  long long needed = Run(buffer, capacity, format, args);
  if (needed < 0) {
    errno = EINVAL;
    if (count != 0) buffer[0] = 0;
    return {FormatStatus::kInvalid, 0, 0};
  }
  auto length = static_cast<size_t>(needed);
  size_t written = length < capacity ? length : capacity;
  if (count != 0) buffer[written] = 0;
  // A text of exactly capacity units still fits: "hello" with count 6 is kOk. With count 0 only an
  // empty text is.
  return {length > capacity ? FormatStatus::kTruncated : FormatStatus::kOk, written, length};
}

// Truncated and invalid both become -1. ToBuffer sets errno only for invalid input, so a caller
// that treats truncation as an error sets ERANGE itself. Ch appears in no parameter and must be
// named at each call.
template <typename Ch>
int AsCount(const FormatOutcome& outcome) {
  return outcome.status == FormatStatus::kOk ? static_cast<int>(outcome.written) : -1;
}

// _vsnwprintf_s and _vsnprintf_s.
template <typename Ch>
int TruncatingPrint(Ch* buffer, size_t sizeOfBuffer, size_t count, const Ch* format, va_list args) {
  // This must come before the next check, which would reject the null buffer with EINVAL.
  if (count == 0 && buffer == nullptr && sizeOfBuffer == 0 && format != nullptr) return 0;
  if (format == nullptr || buffer == nullptr || sizeOfBuffer == 0) {
    if (buffer != nullptr && sizeOfBuffer != 0) buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  // Here the caller asked for a cut, so the prefix is kept and errno is left alone: size 10, count
  // 3 and "hello" give "hel" and -1. _TRUNCATE is tested first because it is the largest size_t,
  // and adding 1 would wrap to 0.
  if (count == _TRUNCATE || count < sizeOfBuffer) {
    size_t room = count == _TRUNCATE ? sizeOfBuffer : count + 1;
    return AsCount<Ch>(ToBuffer(buffer, room, format, args));
  }
  // The count does not fit in the buffer with a terminator, so the buffer size is the limit, and
  // overrunning it is an error rather than a cut: size 4, count 10 and "hello" leave an empty
  // buffer, ERANGE and -1.
  FormatOutcome outcome = ToBuffer(buffer, sizeOfBuffer, format, args);
  if (outcome.status == FormatStatus::kTruncated) {
    buffer[0] = 0;
    errno = ERANGE;
  }
  return AsCount<Ch>(outcome);
}

// vswprintf_s and vsprintf_s: the whole text or an empty buffer.
template <typename Ch>
int WholePrint(Ch* buffer, size_t sizeOfBuffer, const Ch* format, va_list args) {
  if (format == nullptr || buffer == nullptr || sizeOfBuffer == 0) {
    if (buffer != nullptr && sizeOfBuffer != 0) buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  FormatOutcome outcome = ToBuffer(buffer, sizeOfBuffer, format, args);
  // ToBuffer has left a terminated prefix; it is dropped so that no caller takes a partial text
  // for the whole. "hello" needs a size of at least 6.
  if (outcome.status == FormatStatus::kTruncated) {
    buffer[0] = 0;
    errno = ERANGE;
  }
  return AsCount<Ch>(outcome);
}

// _vsnwprintf and _vsnprintf: at most count units, the NUL only when there is room.
template <typename Ch>
int LegacyPrint(Ch* buffer, size_t count, const Ch* format, va_list args) {
  if (format == nullptr || (buffer == nullptr && count != 0)) {
    errno = EINVAL;
    return -1;
  }
  // The whole count is passed as capacity, with no unit held back for the terminator as ToBuffer
  // does.
  long long needed = Run(buffer, count, format, args);
  if (needed < 0) {
    errno = EINVAL;
    return -1;
  }
  auto length = static_cast<size_t>(needed);
  // With count 5, "hell" is terminated and returns 4, "hello" fills the buffer without a NUL and
  // returns 5, and "hello!" leaves its first five units without a NUL and returns -1.
  if (length < count) buffer[length] = 0;
  return length <= count ? static_cast<int>(length) : -1;
}

// Runs the engine with no room, so nothing is stored. The result excludes the terminator; a caller
// sizing a buffer adds one.
template <typename Ch>
int Measure(const Ch* format, va_list args) {
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  long long needed = Run(static_cast<Ch*>(nullptr), 0, format, args);
  if (needed < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(needed);
}

template <typename Ch>
HRESULT SafePrint(Ch* dest, size_t cchDest, const Ch* format, va_list args) {
  // These cases return before dest is touched. A null format is left to ToBuffer, which empties
  // dest and reports kInvalid.
  if (dest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
    return STRSAFE_E_INVALID_PARAMETER;
  }
  switch (ToBuffer(dest, cchDest, format, args).status) {
    case FormatStatus::kOk:
      return S_OK;
    case FormatStatus::kTruncated:
      // dest keeps the terminated prefix that fitted.
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    default:
      return STRSAFE_E_INVALID_PARAMETER;
  }
}

// Texts of up to 255 units take one pass through the stack buffer; longer ones are measured by
// that pass and formatted again at full size. An invalid format gives an empty string, with errno
// set to EINVAL.
template <typename String>
String ToString(const typename String::value_type* format, va_list args) {
  using Ch = typename String::value_type;
  Ch local[256];
  FormatOutcome outcome = ToBuffer(local, 256, format, args);
  // Built from the length, so a NUL written by %c does not end the string early.
  if (outcome.status == FormatStatus::kOk) return String(local, outcome.written);
  if (outcome.status == FormatStatus::kInvalid) return String();
  String result(outcome.needed, Ch(0));
  // The extra unit is the string's own terminator slot: for 300 units, count is 301 and the NUL
  // lands at index 300.
  outcome = ToBuffer(result.data(), result.size() + 1, format, args);
  if (outcome.status != FormatStatus::kOk) return String();
  return result;
}

}  // namespace

namespace win32 {

FormatOutcome FormatToBuffer(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  return ToBuffer(buffer, count, format, args);
}
FormatOutcome FormatToBuffer(char* buffer, size_t count, const char* format, va_list args) {
  return ToBuffer(buffer, count, format, args);
}

// Unlike _vsnprintf, this terminates the buffer whenever count is not 0, also when it returns -1
// for a cut text.
int FormatV(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  return AsCount<char16_t>(ToBuffer(buffer, count, format, args));
}
int FormatV(char* buffer, size_t count, const char* format, va_list args) {
  return AsCount<char>(ToBuffer(buffer, count, format, args));
}

int FormattedLengthV(const char16_t* format, va_list args) { return Measure(format, args); }
int FormattedLengthV(const char* format, va_list args) { return Measure(format, args); }

std::u16string FormatV(const char16_t* format, va_list args) {
  return ToString<std::u16string>(format, args);
}
std::string FormatV(const char* format, va_list args) {
  return ToString<std::string>(format, args);
}

std::u16string Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string result = ToString<std::u16string>(format, args);
  va_end(args);
  return result;
}
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = ToString<std::string>(format, args);
  va_end(args);
  return result;
}

}  // namespace win32

// Must be the whole body of a function, since it declares variables and returns. The call has to
// name its list args, and its result is held so that va_end runs before the return.
#define TOLM_VARIADIC_FORWARD(call, last) \
  va_list args;                           \
  va_start(args, last);                   \
  auto result = call;                     \
  va_end(args);                           \
  return result

// From here on the functions are at global scope, so code reaches them by their Windows names.
int _vsnwprintf_s(char16_t* buffer, size_t sizeOfBuffer, size_t count, const char16_t* format,
                  va_list args) {
  return TruncatingPrint(buffer, sizeOfBuffer, count, format, args);
}
int _snwprintf_s(char16_t* buffer, size_t sizeOfBuffer, size_t count, const char16_t* format, ...) {
  TOLM_VARIADIC_FORWARD(TruncatingPrint(buffer, sizeOfBuffer, count, format, args), format);
}
int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format,
                 va_list args) {
  return TruncatingPrint(buffer, sizeOfBuffer, count, format, args);
}
int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...) {
  TOLM_VARIADIC_FORWARD(TruncatingPrint(buffer, sizeOfBuffer, count, format, args), format);
}

int vswprintf_s(char16_t* buffer, size_t sizeOfBuffer, const char16_t* format, va_list args) {
  return WholePrint(buffer, sizeOfBuffer, format, args);
}
int swprintf_s(char16_t* buffer, size_t sizeOfBuffer, const char16_t* format, ...) {
  TOLM_VARIADIC_FORWARD(WholePrint(buffer, sizeOfBuffer, format, args), format);
}
int vsprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, va_list args) {
  return WholePrint(buffer, sizeOfBuffer, format, args);
}
int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...) {
  TOLM_VARIADIC_FORWARD(WholePrint(buffer, sizeOfBuffer, format, args), format);
}

int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  return LegacyPrint(buffer, count, format, args);
}
int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...) {
  TOLM_VARIADIC_FORWARD(LegacyPrint(buffer, count, format, args), format);
}
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  return LegacyPrint(buffer, count, format, args);
}
int _snprintf(char* buffer, size_t count, const char* format, ...) {
  TOLM_VARIADIC_FORWARD(LegacyPrint(buffer, count, format, args), format);
}

int _vscwprintf(const char16_t* format, va_list args) { return Measure(format, args); }
int _scwprintf(const char16_t* format, ...) {
  TOLM_VARIADIC_FORWARD(Measure(format, args), format);
}
int _vscprintf(const char* format, va_list args) { return Measure(format, args); }
int _scprintf(const char* format, ...) { TOLM_VARIADIC_FORWARD(Measure(format, args), format); }

HRESULT StringCchVPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, va_list args) {
  return SafePrint(dest, cchDest, format, args);
}
HRESULT StringCchPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, ...) {
  TOLM_VARIADIC_FORWARD(SafePrint(dest, cchDest, format, args), format);
}
HRESULT StringCchVPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, va_list args) {
  return SafePrint(dest, cchDest, format, args);
}
HRESULT StringCchPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, ...) {
  TOLM_VARIADIC_FORWARD(SafePrint(dest, cchDest, format, args), format);
}
