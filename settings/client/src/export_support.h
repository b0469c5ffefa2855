// What every export of the library shares: the log opened on first use, the catch at the C
// boundary, the error out-parameter, and the strings handed to the caller (allocated with the
// library's C runtime, freed by TolmZendra_FreeString).
#pragma once

#include <cstdint>
#include <string>

namespace keltra {

void EnsureLog();

inline void SetError(int* error, int code) {
  if (error != nullptr) *error = code;
}

// UTF-16 text of a NUL-terminated wide string (null gives the empty string).
std::u16string WideOf(const char16_t* text);
// The UTF-8 form of a NUL-terminated wide string.
std::string Utf8Of(const char16_t* text);
// New NUL-terminated copies for the caller; null when memory runs out.
char16_t* NewWide(const std::u16string& text);
char* NewUtf8(const std::string& text);
// A copy of a caller's text, or null for a null one.
char16_t* CopyWide(const char16_t* text);
char* CopyUtf8(const char* text);

void LogEscaped(const char16_t* function);

// Runs an export's body; an exception that reaches here gives `failure` (logged).
template <typename Result, typename Body>
Result Guarded(const char16_t* function, Result failure, Body body) noexcept {
  try {
    EnsureLog();
    return body();
  } catch (...) {
    LogEscaped(function);
    return failure;
  }
}

}  // namespace keltra
