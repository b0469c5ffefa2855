/*
 * Turns the words of the command line into a command, a set of options and, on request, the bytes
 * of a registry value. ParseArguments settles the command first, because the command decides how
 * ParseOptions reads /s and words that start with a slash. The type and data stay plain text in
 * Options; the caller later passes them through TypeFromName and EncodeData. Results come back
 * through pointers, and a false return can leave them partly filled, so they are to be used only
 * after success.
 */
#include "arguments.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "win32/utf.h"

namespace reg_tool {

// Commands, options and type names are all compared with this, so /V equals /v and reg_sz equals
// REG_SZ.
bool EqualsIgnoreCase(const std::string& a, const char* b) {
  return ::strcasecmp(a.c_str(), b) == 0;
}

// Options and arguments may come in any order. A repeated option replaces the earlier one, and /v
// and /ve replace each other because they share valueName. The number of positional arguments is
// left for the caller to check.
bool ParseOptions(int argc, char** argv, int first, bool add, bool takesFile, Options* options,
                  std::string* error) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following word whatever it looks like, so "/d /f" sets the data to "/f". It moves
    // the loop's own index, which keeps that word from being read again as an option.
    auto next = [&](const char* what) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        *error = std::string("missing value after ") + what;
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (EqualsIgnoreCase(arg, "/v")) {
      auto v = next("/v");
      if (!v) return false;
      options->valueName = win32::Utf8ToUtf16(*v);
    } else if (EqualsIgnoreCase(arg, "/ve")) {
      // An empty name selects the default value; an unset one means that no value was selected.
      options->valueName = u"";
    } else if (EqualsIgnoreCase(arg, "/va")) {
      options->allValues = true;
    } else if (EqualsIgnoreCase(arg, "/t")) {
      auto v = next("/t");
      if (!v) return false;
      options->type = *v;
    } else if (EqualsIgnoreCase(arg, "/d")) {
      auto v = next("/d");
      if (!v) return false;
      options->data = *v;
    } else if (EqualsIgnoreCase(arg, "/s") && add) {
      // This branch has to come before the plain /s below, which would otherwise take the word and
      // leave the separator behind as an argument.
      auto v = next("/s");
      if (!v) return false;
      options->separator = *v;
    } else if (EqualsIgnoreCase(arg, "/s")) {
      options->recurse = true;
    } else if (EqualsIgnoreCase(arg, "/f") || EqualsIgnoreCase(arg, "/y")) {
      options->force = true;
    } else if (EqualsIgnoreCase(arg, "/reg:32")) {
      // The view is replaced, not combined, so the last of /reg:32 and /reg:64 counts.
      options->view = KEY_WOW64_32KEY;
    } else if (EqualsIgnoreCase(arg, "/reg:64")) {
      options->view = KEY_WOW64_64KEY;
    } else if (arg.size() > 1 && arg[0] == '/' && !takesFile &&
               arg.find('/', 1) == std::string::npos) {
      // An option this tool does not know; a POSIX path (with a second slash) is an argument.
      *error = "unknown option '" + arg + "'";
      return false;
    } else {
      // For import and export an unknown word with a slash, such as "/a.reg", arrives here as the
      // file. For the other commands "/a" was refused above, while "/tmp/a" and a lone "/" still
      // arrive here.
      options->positional.push_back(arg);
    }
  }
  return true;
}

bool ParseKey(const std::string& text, HKEY* root, std::u16string* subKey) {
  return win32::registry::SplitKeyName(win32::Utf8ToUtf16(text), root, subKey);
}

// Gives nullopt for a name outside the table; type numbers are not accepted.
std::optional<DWORD> TypeFromName(const std::string& name) {
  static const std::pair<const char*, DWORD> kTypes[] = {
      {"REG_SZ", REG_SZ},
      {"REG_EXPAND_SZ", REG_EXPAND_SZ},
      {"REG_MULTI_SZ", REG_MULTI_SZ},
      {"REG_DWORD", REG_DWORD},
      {"REG_QWORD", REG_QWORD},
      {"REG_BINARY", REG_BINARY},
      {"REG_NONE", REG_NONE},
      {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN}};
  for (const auto& [text, type] : kTypes)
    if (EqualsIgnoreCase(name, text)) return type;
  return std::nullopt;
}

namespace {

// Writes the low byte first whatever the host's byte order: u'A' (0x0041) becomes 41 00.
void AppendUtf16(std::vector<BYTE>* bytes, const std::u16string& text) {
  for (char16_t c : text) {
    bytes->push_back(static_cast<BYTE>(c & 0xFF));
    bytes->push_back(static_cast<BYTE>(c >> 8));
  }
}

}  // namespace

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  // strtoull reports overflow through errno and leaves it alone on success, so an old error has to
  // be cleared first.
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  // A nonzero *end means text was left over, as in "12x". *value is written only on success.
  if (errno != 0 || *end != 0 || text[0] == '-' || parsed > max) return false;
  *value = parsed;
  return true;
}

// Appends to `bytes` without clearing it, so the caller passes an empty vector. The separator
// matters only for REG_MULTI_SZ.
bool EncodeData(DWORD type, const std::string& data, const std::string& separator,
                std::vector<BYTE>* bytes) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      AppendUtf16(bytes, win32::Utf8ToUtf16(data));
      // The terminator is part of the stored data: "ab" becomes 61 00 62 00 00 00.
      AppendUtf16(bytes, std::u16string(1, u'\0'));
      return true;
    case REG_MULTI_SZ: {
      std::u16string text = win32::Utf8ToUtf16(data);
      std::u16string sep = win32::Utf8ToUtf16(separator);
      std::u16string joined;
      // Here the separator is the two characters backslash and zero, the default in Options.
      if (sep == u"\\0") {
        // "\0" separates items.
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'0') {
            joined.push_back(0);
            ++i;
          } else {
            joined.push_back(text[i]);
          }
        }
      } else {
        // Any other separator counts by its first UTF-16 unit, and an empty one splits nothing.
        for (char16_t c : text) joined.push_back(!sep.empty() && c == sep[0] ? u'\0' : c);
      }
      // The last item needs its own terminator before the one that ends the list: "a\0b" becomes
      // a, NUL, b, NUL, NUL, which is 10 bytes. An empty list is a single NUL.
      if (!joined.empty()) joined.push_back(0);
      joined.push_back(0);
      AppendUtf16(bytes, joined);
      return true;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      uint64_t value = 0;
      // Missing data counts as 0, which ParseNumber would refuse as empty text. 0x100000000 is
      // over the limit and fails.
      if (!ParseNumber(data.empty() ? "0" : data, 0xFFFFFFFFull, &value)) return false;
      for (int i = 0; i < 4; ++i) {
        // For 0x12345678 the shifts 0, 8, 16, 24 give 78 56 34 12, and the big-endian shifts 24,
        // 16, 8, 0 give 12 34 56 78.
        int shift = type == REG_DWORD ? 8 * i : 8 * (3 - i);
        bytes->push_back(static_cast<BYTE>(value >> shift));
      }
      return true;
    }
    case REG_QWORD: {
      uint64_t value = 0;
      if (!ParseNumber(data.empty() ? "0" : data, ~0ull, &value)) return false;
      for (int i = 0; i < 8; ++i) bytes->push_back(static_cast<BYTE>(value >> (8 * i)));
      return true;
    }
    // The remaining types take pairs of hexadecimal digits: "0AFF" gives 0A FF. Empty data is
    // valid and gives no bytes.
    default: {
      if (data.size() % 2 != 0) return false;
      for (size_t i = 0; i < data.size(); i += 2) {
        unsigned value = 0;
        // sscanf alone would accept a blank or a sign, as in "+1", so both characters are checked
        // as digits too.
        if (std::sscanf(data.substr(i, 2).c_str(), "%2x", &value) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(data[i])) ||
            !std::isxdigit(static_cast<unsigned char>(data[i + 1])))
          return false;
        bytes->push_back(static_cast<BYTE>(value));
      }
      return true;
    }
  }
}

bool ParseArguments(int argc, char** argv, Command* command, Options* options, std::string* error) {
  const std::string name = argv[1];
  const bool add = EqualsIgnoreCase(name, "add");
  const bool takesFile = EqualsIgnoreCase(name, "import") || EqualsIgnoreCase(name, "export");
  if (add) {
    *command = Command::kAdd;
  } else if (EqualsIgnoreCase(name, "query")) {
    *command = Command::kQuery;
  } else if (EqualsIgnoreCase(name, "delete")) {
    *command = Command::kDelete;
  } else if (EqualsIgnoreCase(name, "export")) {
    *command = Command::kExport;
  } else if (EqualsIgnoreCase(name, "import")) {
    *command = Command::kImport;
  } else {
    *error = "unknown command '" + name + "'";
    return false;
  }
  std::string problem;
  // Options start after the program name and the command. The command's name is put before the
  // problem, as in "add: missing value after /v".
  if (!ParseOptions(argc, argv, 2, add, takesFile, options, &problem)) {
    *error = name + ": " + problem;
    return false;
  }
  return true;
}

}  // namespace reg_tool
