// .reg text: the import and export format of the reg tool ("Windows Registry Editor Version
// 5.00"). Strings are written as quoted text only when that gives back exactly the stored bytes;
// every other value is written as hex, so an export imports to identical values.
#include "registry_text.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "win32/owners.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace win32::registry {
namespace {

// Turns .reg text into registry changes and a registry key back into .reg text. On import,
// LogicalLines joins continued lines, ReadRegText parses them and calls back once per key or
// value, and ImportRegText applies each step as it arrives, so steps before a failing line stay
// applied. On export, ExportKey walks a key depth first and FormatRegValue writes one line for a
// value. The two directions must agree: whatever Escape, HexList and FormatRegValue write has to
// be readable by ParseQuoted, ParseHexBytes and ParseValueData.
constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";

// Strips a carriage return at the end but not at the start, so text with CRLF line ends, split at
// the line feed, loses the leftover one here.
std::u16string Trim(std::u16string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
  while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t' || text[end - 1] == u'\r'))
    --end;
  return std::u16string(text.substr(begin, end - begin));
}

// Returns -1 for a character that is no hex digit; callers test for that before they use the
// value.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Appends to bytes without clearing it, so the caller passes an empty vector. Empty text succeeds
// with no bytes. A comma after the last byte is accepted, but two commas in a row are not, because
// the second is read as a digit.
bool ParseHexBytes(std::u16string_view text, std::vector<BYTE>* bytes) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    if (i >= text.size()) break;
    int high = HexDigit(text[i]);
    int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    if (high < 0) return false;
    // A lone digit counts as a whole byte: "a,1f" gives 0x0a and 0x1f. In "1g" the 1 is taken as a
    // byte and the comma check below then refuses the g.
    if (low < 0) {
      bytes->push_back(static_cast<BYTE>(high));
      i += 1;
    } else {
      bytes->push_back(static_cast<BYTE>(high * 16 + low));
      i += 2;
    }
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    if (i < text.size()) {
      if (text[i] != u',') return false;
      ++i;
    }
  }
  return true;
}

// A quoted string starting at text[*pos] == '"'; \\ and \" are escapes.
bool ParseQuoted(std::u16string_view text, size_t* pos, std::u16string* out) {
  // On success *pos is moved just past the closing quote, where the caller goes on reading.
  // Without a closing quote the result is false, *pos is unchanged and out holds a partial string.
  size_t i = *pos + 1;
  out->clear();
  while (i < text.size()) {
    char16_t c = text[i];
    if (c == u'"') {
      *pos = i + 1;
      return true;
    }
    if (c == u'\\' && i + 1 < text.size()) {
      char16_t next = text[i + 1];
      if (next == u'n')
        out->push_back(u'\n');
      else if (next == u'r')
        out->push_back(u'\r');
      else if (next == u'0')
        out->push_back(u'\0');
      else
        out->push_back(next);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// Chooses the type from the start of the data: a quote gives REG_SZ, dword: gives REG_DWORD, hex:
// gives REG_BINARY and hex(n): gives type n, read as hex. Quoted text is handled before the
// lower-casing, so strings keep their case while the prefixes match in either case.
LSTATUS ParseValueData(std::u16string_view data, DWORD* type, std::vector<BYTE>* bytes) {
  if (!data.empty() && data.front() == u'"') {
    size_t pos = 0;
    std::u16string text;
    if (!ParseQuoted(data, &pos, &text) || !Trim(data.substr(pos)).empty())
      return ERROR_INVALID_DATA;
    *type = REG_SZ;
    // Stores UTF-16, low byte first, with the terminator that the quoted form leaves out: "A"
    // becomes 41 00 00 00, and an empty string becomes 00 00.
    bytes->resize((text.size() + 1) * 2);
    for (size_t i = 0; i <= text.size(); ++i) {
      char16_t c = i < text.size() ? text[i] : 0;
      (*bytes)[2 * i] = static_cast<BYTE>(c & 0xFF);
      (*bytes)[2 * i + 1] = static_cast<BYTE>(c >> 8);
    }
    return ERROR_SUCCESS;
  }
  std::u16string lower;
  for (char16_t c : data)
    lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
  if (lower.rfind(u"dword:", 0) == 0) {
    std::u16string digits = Trim(std::u16string_view(data).substr(6));
    // Eight hex digits fill 32 bits exactly, so the limit keeps the sum below from overflowing.
    // Fewer are fine: dword:10 is 16 and is stored as 10 00 00 00.
    if (digits.empty() || digits.size() > 8) return ERROR_INVALID_DATA;
    uint32_t value = 0;
    for (char16_t c : digits) {
      int d = HexDigit(c);
      if (d < 0) return ERROR_INVALID_DATA;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    *type = REG_DWORD;
    bytes->assign({static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                   static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)});
    return ERROR_SUCCESS;
  }
  size_t colon = std::u16string::npos;
  if (lower.rfind(u"hex:", 0) == 0) {
    *type = REG_BINARY;
    colon = 3;
  } else if (lower.rfind(u"hex(", 0) == 0) {
    size_t close = lower.find(u"):");
    // The digits start at index 4, so a closing bracket at 4 means there are none and one past 12
    // means more than eight. For hex(7): the bracket is at 5, the type is 7 and the bytes start at
    // index 7.
    if (close == std::u16string::npos || close == 4 || close > 12) return ERROR_INVALID_DATA;
    uint32_t value = 0;
    for (size_t i = 4; i < close; ++i) {
      int d = HexDigit(lower[i]);
      if (d < 0) return ERROR_INVALID_DATA;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    *type = value;
    colon = close + 1;
  } else {
    return ERROR_INVALID_DATA;
  }
  if (!ParseHexBytes(data.substr(colon + 1), bytes)) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

// Splits text into logical lines: a line ending in a backslash after hex data continues.
std::vector<std::pair<size_t, std::u16string>> LogicalLines(std::u16string_view text) {
  // Each entry pairs a line with the number of its first physical line, which is what an error
  // reports. Blank lines are kept as entries; ReadRegText skips them.
  std::vector<std::pair<size_t, std::u16string>> lines;
  size_t lineNumber = 0;
  size_t start = 0;
  std::u16string pending;
  size_t pendingLine = 0;
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) end = text.size();
    ++lineNumber;
    std::u16string line = Trim(text.substr(start, end - start));
    bool continuing = !pending.empty();
    if (continuing) {
      pending += line;
    } else {
      pending = line;
      pendingLine = lineNumber;
    }
    bool continues = !pending.empty() && pending.back() == u'\\' && pending.front() != u'[' &&
                     pending.find(u"=hex") != std::u16string::npos;
    if (continues) {
      pending.pop_back();
    } else {
      lines.emplace_back(pendingLine, pending);
      pending.clear();
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  // Text that ends right after a continuation backslash still yields the part gathered so far.
  if (!pending.empty()) lines.emplace_back(pendingLine, pending);
  return lines;
}

// Opens the parent and deletes the last path component below it with its whole subtree. A missing
// parent or key counts as success, so importing the same deletion twice works.
LSTATUS DeleteKeyFully(HKEY root, const std::u16string& subKey, REGSAM view) {
  auto slash = subKey.rfind(u'\\');
  std::u16string parent = slash == std::u16string::npos ? u"" : subKey.substr(0, slash);
  std::u16string name = slash == std::u16string::npos ? subKey : subKey.substr(slash + 1);
  // An empty last component would name the parent itself, or the root when subKey is empty, so it
  // is refused before anything is opened.
  if (name.empty()) return ERROR_INVALID_PARAMETER;
  UniqueKey key;
  LSTATUS rc = RegOpenKeyExW(root, parent.c_str(), 0, KEY_READ | DELETE | view, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  rc = SHDeleteKeyW(key.get(), name.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// Quoted text as ParseQuoted reads it back: a name may hold line ends and NULs, which would
// otherwise end the line or the name.
std::u16string Escape(const std::u16string& text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\n') {
      out += u"\\n";
    } else if (c == u'\r') {
      out += u"\\r";
    } else if (c == 0) {
      out += u"\\0";
    } else {
      if (c == u'\\' || c == u'"') out.push_back(u'\\');
      out.push_back(c);
    }
  }
  return out;
}

// Writes comma-separated byte pairs and wraps long lists the way LogicalLines joins them again.
// prefixChars is the length of the text already on the line, so that the first line wraps at the
// same width as the later ones.
std::u16string HexList(const std::vector<BYTE>& bytes, size_t prefixChars) {
  std::u16string out;
  size_t column = prefixChars;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += static_cast<char16_t>(buf[0]);
    out += static_cast<char16_t>(buf[1]);
    column += 2;
    if (i + 1 < bytes.size()) {
      out += u',';
      ++column;
      // Checked after a comma, so a pair is not split. With a prefix of 10 characters the first
      // line takes 23 bytes (10 + 23 * 3 = 79) and then the backslash; a continuation line starts
      // at column 2 and takes 25.
      if (column > 76) {
        out += u"\\\r\n  ";
        column = 2;
      }
    }
  }
  return out;
}

// name is room for the longest value name (MAX_VALUE_NAME_CHARS + 1), made once for the whole
// walk.
LSTATUS ExportKey(HKEY key, const std::u16string& fullName, char16_t* name, std::u16string* text) {
  *text += u"[" + fullName + u"]\r\n";
  for (DWORD index = 0;; ++index) {
    // Reset on each pass, because the call replaces the buffer size with the length of the name it
    // found.
    DWORD chars = MAX_VALUE_NAME_CHARS + 1;
    DWORD type = 0, size = 0;
    LSTATUS rc = RegEnumValueW(key, index, name, &chars, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    // Copied out of the shared buffer, which the next value, here or in a subkey, overwrites.
    std::u16string valueName(name, chars);
    std::vector<BYTE> bytes(size);
    DWORD got = size;
    rc = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, bytes.data(), &got);
    if (rc != ERROR_SUCCESS) return rc;
    // The value may have become shorter since its size was asked for, so the vector is cut to what
    // was read.
    bytes.resize(got);
    *text += detail::FormatRegValue(valueName, type, bytes) + u"\r\n";
  }
  *text += u"\r\n";
  for (DWORD index = 0;; ++index) {
    char16_t sub[MAX_KEY_NAME_CHARS + 1];
    DWORD chars = MAX_KEY_NAME_CHARS + 1;
    LSTATUS rc = RegEnumKeyExW(key, index, sub, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string subName(sub, chars);
    UniqueKey child;
    rc = RegOpenKeyExW(key, subName.c_str(), 0, KEY_READ, child.out());
    if (rc != ERROR_SUCCESS) return rc;
    rc = ExportKey(child.get(), fullName + u"\\" + subName, name, text);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace

namespace detail {

// Compares against the predefined root handles; an opened key gives null, which ExportRegText
// turns into ERROR_INVALID_PARAMETER.
const char16_t* RegRootName(HKEY root) {
  if (root == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
  if (root == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
  if (root == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
  if (root == HKEY_USERS) return u"HKEY_USERS";
  if (root == HKEY_CURRENT_CONFIG) return u"HKEY_CURRENT_CONFIG";
  return nullptr;
}

std::u16string FormatRegValue(const std::u16string& name, DWORD type,
                              const std::vector<BYTE>& bytes) {
  std::u16string line = name.empty() ? u"@" : u"\"" + Escape(name) + u"\"";
  line += u'=';
  // Text form needs an even number of bytes ending in a 16-bit zero, since reading the line back
  // adds exactly one terminator. The bytes 41 00 00 00 become "A", while 41 00 alone becomes
  // hex(1):41,00.
  if (type == REG_SZ && bytes.size() >= 2 && bytes.size() % 2 == 0 &&
      bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0) {
    std::u16string text;
    bool plain = true;
    for (size_t i = 0; i + 2 < bytes.size(); i += 2) {
      char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
      // A zero, carriage return or line feed inside the string sends the whole value to the hex
      // form below.
      if (c == 0 || c == u'\r' || c == u'\n') plain = false;
      text.push_back(c);
    }
    if (plain) return line + u"\"" + Escape(text) + u"\"";
  }
  // A REG_DWORD of another length falls through to hex(4):, which keeps its exact bytes. The bytes
  // 10 00 00 00 are written as dword:00000010.
  if (type == REG_DWORD && bytes.size() == 4) {
    char buf[16];
    uint32_t value =
        bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", value);
    return line + Utf8ToUtf16(buf);
  }
  if (type == REG_BINARY) {
    line += u"hex:";
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "hex(%x):", type);
    line += Utf8ToUtf16(buf);
  }
  return line + HexList(bytes, line.size());
}

LSTATUS ReadRegText(std::u16string_view text,
                    const std::function<LSTATUS(const RegTextStep&)>& step, size_t* failedLine) {
  // A byte order mark left in place would make the first line differ from both headers.
  if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);
  auto fail = [&](size_t line, LSTATUS rc) {
    if (failedLine != nullptr) *failedLine = line;
    return rc;
  };
  auto lines = LogicalLines(text);
  bool sawHeader = false;
  bool haveKey = false;
  RegTextStep next;
  for (const auto& [number, line] : lines) {
    if (line.empty() || line.front() == u';') continue;
    if (!sawHeader) {
      if (line != kHeader5 && line != kHeader4) return fail(number, ERROR_BAD_FORMAT);
      sawHeader = true;
      continue;
    }
    next.line = number;
    if (line.front() == u'[') {
      // The last bracket closes the name, so a key name may itself contain one. Text after that
      // bracket is ignored.
      size_t close = line.rfind(u']');
      if (close == std::u16string::npos) return fail(number, ERROR_INVALID_DATA);
      std::u16string name = line.substr(1, close - 1);
      bool remove = !name.empty() && name.front() == u'-';
      if (remove) name.erase(0, 1);
      // Stays false unless a [key] step succeeds, so values after a [-key] line are refused until
      // another [key] line is read.
      haveKey = false;
      if (!SplitKeyName(name, &next.root, &next.subKey))
        return fail(number, ERROR_INVALID_PARAMETER);
      next.kind = remove ? RegTextStep::kDeleteKey : RegTextStep::kCreateKey;
      LSTATUS rc = step(next);
      if (rc != ERROR_SUCCESS) return fail(number, rc);
      haveKey = !remove;
      continue;
    }
    // One RegTextStep is reused for all lines, so the name is emptied here; for an @ line it stays
    // empty, which means the default value.
    next.name.clear();
    size_t pos = 0;
    if (line.front() == u'@') {
      pos = 1;
    } else if (line.front() == u'"') {
      if (!ParseQuoted(line, &pos, &next.name)) return fail(number, ERROR_INVALID_DATA);
    } else {
      return fail(number, ERROR_INVALID_DATA);
    }
    std::u16string rest = Trim(std::u16string_view(line).substr(pos));
    if (rest.empty() || rest.front() != u'=') return fail(number, ERROR_INVALID_DATA);
    rest = Trim(std::u16string_view(rest).substr(1));
    if (!haveKey) return fail(number, ERROR_INVALID_DATA);
    if (rest == u"-") {
      next.kind = RegTextStep::kDeleteValue;
    } else {
      next.kind = RegTextStep::kSetValue;
      next.data.clear();
      LSTATUS rc = ParseValueData(rest, &next.type, &next.data);
      if (rc != ERROR_SUCCESS) return fail(number, rc);
    }
    LSTATUS rc = step(next);
    if (rc != ERROR_SUCCESS) return fail(number, rc);
  }
  if (!sawHeader) return fail(1, ERROR_BAD_FORMAT);
  return ERROR_SUCCESS;
}

}  // namespace detail

LSTATUS ImportRegText(std::u16string_view text, REGSAM view, size_t* failedLine) {
  // The key that value steps act on. ReadRegText passes a value step on only after a create step
  // has succeeded, so the key is open by then.
  UniqueKey current;
  return detail::ReadRegText(
      text,
      [&](const detail::RegTextStep& step) -> LSTATUS {
        switch (step.kind) {
          case detail::RegTextStep::kDeleteKey:
            current.out();
            return DeleteKeyFully(step.root, step.subKey, view);
          case detail::RegTextStep::kCreateKey:
            return RegCreateKeyExW(step.root, step.subKey.c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | view, nullptr, current.out(), nullptr);
          case detail::RegTextStep::kDeleteValue: {
            LSTATUS rc = RegDeleteValueW(current.get(), step.name.c_str());
            return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
          }
          case detail::RegTextStep::kSetValue:
            return RegSetValueExW(current.get(), step.name.c_str(), 0, step.type, step.data.data(),
                                  static_cast<DWORD>(step.data.size()));
        }
        return ERROR_INVALID_PARAMETER;
      },
      failedLine);
}

LSTATUS ExportRegText(HKEY root, std::u16string_view subKey, REGSAM view, std::u16string* text) {
  const char16_t* rootName = detail::RegRootName(root);
  if (rootName == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string sub(subKey);
  UniqueKey key;
  LSTATUS rc = RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ | view, key.out());
  if (rc != ERROR_SUCCESS) return rc;
  // Built apart from *text, so that a walk that fails halfway leaves the caller's string as it
  // was.
  std::u16string out = std::u16string(kHeader5) + u"\r\n\r\n";
  // Room for a name, not zeroed: each call writes a name's characters before they are read.
  auto name = std::make_unique_for_overwrite<char16_t[]>(MAX_VALUE_NAME_CHARS + 1);
  rc = ExportKey(key.get(),
                 sub.empty() ? std::u16string(rootName) : std::u16string(rootName) + u"\\" + sub,
                 name.get(), &out);
  if (rc != ERROR_SUCCESS) return rc;
  *text = std::move(out);
  return ERROR_SUCCESS;
}

}  // namespace win32::registry
