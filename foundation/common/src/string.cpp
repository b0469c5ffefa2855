/*
 * String helpers for UTF-16 and byte strings: code page conversion, ASCII case mapping, search and
 * replace, splitting and joining, command lines and double-NUL-terminated lists. The public
 * overloads for the two string types mostly forward to shared templates, so a change in a template
 * affects both. Conversions report failure as an empty string, which looks the same as the result
 * for empty input. The command line and list functions return false for input they reject.
 */
#include "norv/string.h"

#include <climits>

#include "win32/text.h"
#include "win32/utf.h"

namespace NorvString {
namespace {

// The C locale's case mapping: A-Z and a-z only, every other unit or byte unchanged.
template <typename Char>
Char LowerUnit(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}
template <typename Char>
Char UpperUnit(Char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - 'a' + 'A') : c;
}

template <typename Str>
Str MapCase(const Str& text, bool upper) {
  Str out = text;
  for (auto& c : out) c = upper ? UpperUnit(c) : LowerUnit(c);
  return out;
}

// Compares other with the part of text that begins at offset. It does no bounds check, so callers
// must first make sure that offset plus other.size() fits in text.
template <typename Str>
bool SameUnits(const Str& text, size_t offset, const Str& other, bool ignoreCase) {
  for (size_t i = 0; i < other.size(); ++i) {
    auto a = text[offset + i];
    auto b = other[i];
    if (ignoreCase) {
      a = LowerUnit(a);
      b = LowerUnit(b);
    }
    if (a != b) return false;
  }
  return true;
}

template <typename Str>
Str ReplaceAllImpl(const Str& text, const Str& search, const Str& replacement) {
  Str work = text;
  // An empty search string matches at every position, so the loop below would never end.
  if (search.empty()) return work;
  size_t p = work.find(search, 0);
  while (p != Str::npos) {
    work.replace(p, search.size(), replacement);
    // Searching resumes behind the inserted text, so replacing "a" with "aa" ends: "aba" becomes
    // "aabaa".
    p = work.find(search, p + replacement.size());
  }
  return work;
}

// Returns one part more than there are separators, keeping empty ones: "a,,b" gives "a", "" and
// "b", and empty text gives one empty part.
template <typename Str, typename Char>
std::vector<Str> SplitImpl(const Str& text, Char separator) {
  std::vector<Str> result;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == separator) {
      result.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  result.push_back(text.substr(start));
  return result;
}

template <typename Str, typename Container, typename Char>
Str JoinImpl(const Container& parts, Char separator) {
  Str out;
  bool first = true;
  for (const auto& part : parts) {
    // The flag is used instead of testing out for emptiness because the first part may be empty:
    // "" and "a" joined with a comma give ",a".
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace

std::u16string MultiByteToWide(const std::string& text, uint32_t codePage) {
  // The system call counts in int; a longer text cannot be converted in one call.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  int length = static_cast<int>(text.size());
  // The first call only measures. With an explicit length, embedded NULs are converted like other
  // characters and no terminator is added. MB_ERR_INVALID_CHARS makes malformed input fail instead
  // of being altered silently.
  int needed = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::u16string out(static_cast<size_t>(needed), u'\0');
  int written =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), needed);
  if (written <= 0) return {};
  out.resize(static_cast<size_t>(written));
  return out;
}

std::u16string AnsiToWide(const std::string& text) { return MultiByteToWide(text, CP_ACP); }

std::u16string Utf8ToWide(const std::string& text) { return win32::Utf8ToUtf16Strict(text); }

std::string WideToMultiByte(const std::u16string& text, uint32_t codePage) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  int length = static_cast<int>(text.size());
  // Unlike the opposite direction, flags of 0 let characters without a counterpart be replaced by
  // a substitute, so the conversion can lose data without failing.
  int needed = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<size_t>(needed), '\0');
  int written =
      WideCharToMultiByte(codePage, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
  if (written <= 0) return {};
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string WideToAnsi(const std::u16string& text) { return WideToMultiByte(text, CP_ACP); }

std::string WideToUtf8(const std::u16string& text) { return WideToMultiByte(text, CP_UTF8); }

std::u16string ToLower(const std::u16string& text) { return MapCase(text, false); }
std::u16string ToUpper(const std::u16string& text) { return MapCase(text, true); }
std::string ToLower(const std::string& text) { return MapCase(text, false); }
std::string ToUpper(const std::string& text) { return MapCase(text, true); }

bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
  // Every unit is compared, embedded NULs included, so texts that differ behind a NUL differ.
  return a.size() == b.size() && SameUnits(a, 0, b, true);
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix, bool ignoreCase) {
  return text.size() >= prefix.size() && SameUnits(text, 0, prefix, ignoreCase);
}

bool StartsWith(const std::string& text, const std::string& prefix, bool ignoreCase) {
  return text.size() >= prefix.size() && SameUnits(text, 0, prefix, ignoreCase);
}

bool EndsWith(const std::u16string& text, const std::u16string& suffix, bool ignoreCase) {
  // The size test must come first, because the unsigned subtraction would wrap for a suffix longer
  // than the text.
  return text.size() >= suffix.size() &&
         SameUnits(text, text.size() - suffix.size(), suffix, ignoreCase);
}

std::u16string ReplaceAll(const std::u16string& text, const std::u16string& search,
                          const std::u16string& replacement) {
  return ReplaceAllImpl(text, search, replacement);
}

std::string ReplaceAll(const std::string& text, const std::string& search,
                       const std::string& replacement) {
  return ReplaceAllImpl(text, search, replacement);
}

std::vector<std::u16string> Split(const std::u16string& text, char16_t separator) {
  return SplitImpl(text, separator);
}

std::vector<std::string> Split(const std::string& text, char separator) {
  return SplitImpl(text, separator);
}

std::u16string Join(const std::vector<std::u16string>& parts, char16_t separator) {
  return JoinImpl<std::u16string>(parts, separator);
}

std::string Join(const std::vector<std::string>& parts, char separator) {
  return JoinImpl<std::string>(parts, separator);
}

// The set supplies its elements sorted and without duplicates, so the output order does not depend
// on insertion order.
std::u16string Join(const std::set<std::u16string>& parts, char16_t separator) {
  return JoinImpl<std::u16string>(parts, separator);
}

std::u16string Quote(const std::u16string& text) {
  // The length test keeps a lone quotation mark from counting as both opening and closing mark.
  // Inner marks are not escaped.
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') return text;
  return u"\"" + text + u"\"";
}

// Splits at spaces outside quotes; tabs are ordinary characters. The input a "b c" "" gives three
// arguments: a, b c and an empty one. An unclosed quote returns false, but arguments still holds
// what was parsed. For null, arguments is left unchanged.
bool SplitCommandLine(const char16_t* commandLine, std::vector<std::u16string>& arguments) {
  if (commandLine == nullptr) return false;
  arguments.clear();
  bool insideQuotes = false;
  bool tokenStarted = false;
  bool previousWasQuote = false;
  std::u16string token;
  for (const char16_t* p = commandLine; *p != 0; ++p) {
    char16_t c = *p;
    if (c == u' ') {
      if (insideQuotes) {
        token += c;
      } else if (tokenStarted) {
        arguments.push_back(token);
        token.clear();
        tokenStarted = false;
      }
      previousWasQuote = false;
    } else if (c == u'"') {
      // A mark right after the one that closed a quoted section is a literal quotation mark.
      if (previousWasQuote && !insideQuotes) token += u'"';
      // Set on the mark itself, so that "" counts as an argument although token stays empty.
      tokenStarted = true;
      // A doubled mark closes and reopens the section: "a""b" yields a"b as one argument.
      insideQuotes = !insideQuotes;
      previousWasQuote = true;
    } else {
      token += c;
      tokenStarted = true;
      previousWasQuote = false;
    }
  }
  if (tokenStarted) arguments.push_back(token);
  return !insideQuotes;
}

// Reads at most count units and takes only strings that end in a NUL within them. For ab\0c\0\0
// with count 6, it stores ab at i = 2 and c at i = 4, then stops at i = 5, where start is also 5.
std::vector<std::u16string> MultiSzToVector(const char16_t* data, size_t count) {
  std::vector<std::u16string> result;
  if (data == nullptr) return result;
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    if (data[i] != 0) continue;
    if (i == start) break;  // an empty element ends the list
    result.emplace_back(data + start, i - start);
    start = i + 1;
  }
  return result;
}

bool VectorToMultiSz(const std::vector<std::u16string>& items, std::u16string& out) {
  for (const auto& item : items) {
    // An empty item would read back as the end of the list and hide the items after it, so the
    // whole list is refused.
    if (item.empty()) {
      out.clear();
      return false;
    }
    out += item;
    out += u'\0';
  }
  // A list with no strings still needs two NULs: one here and the closing one below. The items ab
  // and c take six units, ab\0c\0\0.
  if (out.empty()) out += u'\0';
  out += u'\0';
  return true;
}

}  // namespace NorvString
