// Text conversion between code pages and UTF-16 (MultiByteToWideChar, WideCharToMultiByte) and the
// small UTF-16 string helpers of the Windows C runtime and strsafe, on char16_t. Code pages: UTF-8
// (65001), the ANSI code page 1252 (also for CP_ACP, CP_OEMCP and CP_THREAD_ACP) and
// US-ASCII (20127). Case mapping is that of the C runtime's default "C" locale: A-Z and a-z only.
// Thread-safe: no function keeps state; failures set the calling thread's last error
// (conversions) or return an errno value / HRESULT (string helpers) as on Windows.
#pragma once

#include <cstddef>

#include "win32/base.h"

// ---- Code pages and conversion flags ----
constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_US_ASCII = 20127;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_COMPOSITE = 0x00000002;
constexpr DWORD MB_USEGLYPHCHARS = 0x00000004;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

constexpr DWORD WC_DISCARDNS = 0x00000010;
constexpr DWORD WC_SEPCHARS = 0x00000020;
constexpr DWORD WC_DEFAULTCHAR = 0x00000040;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_COMPOSITECHECK = 0x00000200;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

// Converts cbMultiByte bytes of lpMultiByteStr (-1: up to and including its NUL) from codePage to
// UTF-16. Returns the number of UTF-16 units written, or needed when cchWideChar is 0; 0 on failure
// with the last error ERROR_INVALID_PARAMETER (null input, zero or negative sizes, unknown code
// page, overlapping buffers), ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER or, with
// MB_ERR_INVALID_CHARS, ERROR_NO_UNICODE_TRANSLATION. Without that flag invalid UTF-8 becomes
// U+FFFD, one per maximal invalid subsequence.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// Converts cchWideChar units of lpWideCharStr (-1: up to and including its NUL) from UTF-16 to
// codePage. Returns the number of bytes written, or needed when cbMultiByte is 0; 0 on failure with
// the last error as for MultiByteToWideChar. UTF-8: unpaired surrogates become U+FFFD (with
// WC_ERR_INVALID_CHARS the call fails with ERROR_NO_UNICODE_TRANSLATION); lpDefaultChar and
// lpUsedDefaultChar must be null. Single-byte code pages: characters the code page lacks become
// lpDefaultChar's first byte ('?' when null) and *lpUsedDefaultChar is set to TRUE (else FALSE).
// No best-fit mapping is done: a character without an exact mapping takes the default character.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

// The ANSI and OEM code pages of this machine: 1252.
UINT GetACP();
UINT GetOEMCP();
// TRUE for the code pages the conversions accept.
BOOL IsValidCodePage(UINT codePage);

// ---- C-runtime and strsafe string helpers on UTF-16 ----
using errno_t = int;
// The "count" of the truncating copy and formatting functions: copy or format what fits.
constexpr size_t _TRUNCATE = static_cast<size_t>(-1);
// errno value returned when a _TRUNCATE copy had to cut the text.
constexpr errno_t STRUNCATE = 80;
// Result of _wcsicmp/_wcsnicmp for a null argument.
constexpr int _NLSCMPERROR = 0x7fffffff;

constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007A);
constexpr HRESULT STRSAFE_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057);
constexpr HRESULT STRSAFE_E_END_OF_FILE = static_cast<HRESULT>(0x80070026);
constexpr size_t STRSAFE_MAX_CCH = 2147483647;

// Length in units of a NUL-terminated string; 0 for null.
int lstrlenW(LPCWSTR text);
int lstrlenA(LPCSTR text);

// Case-insensitive comparison, A-Z folded to a-z (the "C" locale); <0, 0, >0 like wcscmp, or
// _NLSCMPERROR when an argument is null. _wcsnicmp compares at most count units.
int _wcsicmp(const char16_t* a, const char16_t* b);
int _wcsnicmp(const char16_t* a, const char16_t* b, size_t count);
// The narrow forms, bytes folded the same way.
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t count);

// Secure copies. 0 on success; EINVAL for a null destination or size 0 (nothing written) or a null
// source or unterminated destination (destination emptied); ERANGE when the result does not fit
// (destination emptied). wcsncpy_s copies at most count units; with count _TRUNCATE it copies what
// fits, terminates, and returns STRUNCATE when it had to cut.
errno_t wcscpy_s(char16_t* dest, size_t destSize, const char16_t* src);
errno_t wcsncpy_s(char16_t* dest, size_t destSize, const char16_t* src, size_t count);
errno_t wcscat_s(char16_t* dest, size_t destSize, const char16_t* src);
errno_t strcpy_s(char* dest, size_t destSize, const char* src);
errno_t strncpy_s(char* dest, size_t destSize, const char* src, size_t count);
errno_t strcat_s(char* dest, size_t destSize, const char* src);

template <size_t N>
errno_t wcscpy_s(char16_t (&dest)[N], const char16_t* src) {
  return wcscpy_s(dest, N, src);
}
template <size_t N>
errno_t wcsncpy_s(char16_t (&dest)[N], const char16_t* src, size_t count) {
  return wcsncpy_s(dest, N, src, count);
}
template <size_t N>
errno_t wcscat_s(char16_t (&dest)[N], const char16_t* src) {
  return wcscat_s(dest, N, src);
}
template <size_t N>
errno_t strcpy_s(char (&dest)[N], const char* src) {
  return strcpy_s(dest, N, src);
}
template <size_t N>
errno_t strncpy_s(char (&dest)[N], const char* src, size_t count) {
  return strncpy_s(dest, N, src, count);
}
template <size_t N>
errno_t strcat_s(char (&dest)[N], const char* src) {
  return strcat_s(dest, N, src);
}

// strsafe. S_OK; STRSAFE_E_INSUFFICIENT_BUFFER when the text was cut (dest holds the cut,
// terminated text); STRSAFE_E_INVALID_PARAMETER for a null pointer, cchDest 0 or above
// STRSAFE_MAX_CCH, or (Cat) a destination not terminated within cchDest.
HRESULT StringCchCopyW(LPWSTR dest, size_t cchDest, LPCWSTR src);
HRESULT StringCchCopyNW(LPWSTR dest, size_t cchDest, LPCWSTR src, size_t cchToCopy);
HRESULT StringCchCatW(LPWSTR dest, size_t cchDest, LPCWSTR src);
HRESULT StringCchCopyA(LPSTR dest, size_t cchDest, LPCSTR src);
HRESULT StringCchCatA(LPSTR dest, size_t cchDest, LPCSTR src);
// Length of text in units, checked to be below cchMax; STRSAFE_E_INVALID_PARAMETER (and *length 0)
// for a null text, cchMax 0 or above STRSAFE_MAX_CCH, or no NUL within cchMax. length may be null.
HRESULT StringCchLengthW(LPCWSTR text, size_t cchMax, size_t* length);
HRESULT StringCchLengthA(LPCSTR text, size_t cchMax, size_t* length);

namespace win32 {

// towlower / towupper of the "C" locale: only A-Z and a-z change.
char16_t ToLowerW(char16_t c);
char16_t ToUpperW(char16_t c);

// Simple (one unit to one unit) Unicode upper-casing of the basic multilingual plane, as the
// system uses for names it compares without case (CompareStringOrdinal with ignore-case).
char16_t ToUpperInvariantW(char16_t c);

}  // namespace win32

// Ordinal comparison of two UTF-16 texts (length -1: NUL-terminated). With ignoreCase, both sides
// are upper-cased unit by unit with win32::ToUpperInvariantW. Returns CSTR_LESS_THAN,
// CSTR_EQUAL or CSTR_GREATER_THAN; 0 with ERROR_INVALID_PARAMETER for a null text or a length
// below -1.
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;
int CompareStringOrdinal(LPCWSTR a, int lengthA, LPCWSTR b, int lengthB, BOOL ignoreCase);
