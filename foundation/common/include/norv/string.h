// NorvString: text helpers for the two string types the system passes around, wide text (UTF-16,
// std::u16string) and narrow text (bytes: UTF-8, the ANSI code page, or a code page given).
// Conversions, case, prefixes and suffixes, replace, split, join, quote, command-line splitting and
// the registry's multi-string layout. No function keeps state or throws for bad input: a failed
// conversion gives an empty result. Thread-safe: every function is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace NorvString {

// Code pages the conversions take (Windows code-page numbers).
constexpr uint32_t kCodePageAnsi = 0;      // CP_ACP, the system ANSI code page
constexpr uint32_t kCodePageUtf8 = 65001;  // CP_UTF8

// Conversions take the whole string by its length, embedded NULs included.
// Narrow → wide rejects any byte sequence invalid in the code page: the result is then empty, never
// partial. An empty input also gives an empty result.
std::u16string MultiByteToWide(const std::string& text, uint32_t codePage);
std::u16string AnsiToWide(const std::string& text);
std::u16string Utf8ToWide(const std::string& text);  // win32::Utf8ToUtf16Strict
// Wide → narrow replaces what the code page cannot hold the way the system does by default (an
// unpaired surrogate still encodes); only a failing conversion (an empty input) gives "".
std::string WideToMultiByte(const std::u16string& text, uint32_t codePage);
std::string WideToAnsi(const std::u16string& text);
std::string WideToUtf8(const std::u16string& text);

// Case is mapped one unit or byte at a time as the C locale does: only A-Z and a-z change.
std::u16string ToLower(const std::u16string& text);
std::u16string ToUpper(const std::u16string& text);
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);

// True when both texts have the same length and are equal ignoring the case of A-Z.
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b);
// An empty prefix or suffix matches; one longer than the text never does.
bool StartsWith(const std::u16string& text, const std::u16string& prefix, bool ignoreCase);
bool StartsWith(const std::string& text, const std::string& prefix, bool ignoreCase);
bool EndsWith(const std::u16string& text, const std::u16string& suffix, bool ignoreCase);

// Replaces every occurrence of search, left to right, never looking into inserted text. An empty
// search returns the text unchanged.
std::u16string ReplaceAll(const std::u16string& text, const std::u16string& search,
                          const std::u16string& replacement);
std::string ReplaceAll(const std::string& text, const std::string& search,
                       const std::string& replacement);

// Cuts at every separator; empty fields stay, nothing is trimmed. Always one element more than
// there are separators.
std::vector<std::u16string> Split(const std::u16string& text, char16_t separator);
std::vector<std::string> Split(const std::string& text, char separator);

// The parts with one separator between neighbours (a set in its ascending order).
std::u16string Join(const std::vector<std::u16string>& parts, char16_t separator);
std::string Join(const std::vector<std::string>& parts, char separator);
std::u16string Join(const std::set<std::u16string>& parts, char16_t separator);

// The text in quotation marks, unless it already starts and ends with one (and is at least two
// units long). Quotation marks inside are not escaped.
std::u16string Quote(const std::u16string& text);

// Splits a NUL-terminated command line at spaces (U+0020 only) outside quoted sections. "" inside
// a quoted section is one literal quotation mark; a lone pair is an empty argument; backslashes are
// plain. False for a null pointer (arguments untouched) or when the text ends inside quotes (the
// unfinished last argument is still appended).
bool SplitCommandLine(const char16_t* commandLine, std::vector<std::u16string>& arguments);

// Reads a REG_MULTI_SZ list of count units: stops at the first empty element; an element that no
// NUL ends within count units is dropped. A null pointer gives an empty list.
std::vector<std::u16string> MultiSzToVector(const char16_t* data, size_t count);
// Appends the list to out in REG_MULTI_SZ layout (an empty list is two NUL units). False, with out
// cleared, when an item is empty, since an empty item would end the list.
bool VectorToMultiSz(const std::vector<std::u16string>& items, std::u16string& out);

}  // namespace NorvString
