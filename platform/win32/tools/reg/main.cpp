// reg: reads and changes the machine's registry from the command line, in the manner of the
// Windows tool of the same name.
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]
//   reg query KEY [/v NAME | /ve] [/s]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg export KEY FILE [/y]
//   reg import FILE
// Every command takes /reg:32 or /reg:64 to choose the registry view. Exit code 0 on success,
// 1 on failure, 2 for a command line it cannot use (with a message on standard error naming the
// operation, the key and view, and the system's error); `reg --help` prints the usage.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../common/tool_support.h"
#include "arguments.h"
#include "win32/owners.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

using reg_tool::EncodeData;
using reg_tool::EqualsIgnoreCase;
using reg_tool::Options;
using reg_tool::ParseKey;
using reg_tool::TypeFromName;
using win32::Utf16ToUtf8;
using win32::Utf8ToUtf16;

constexpr const char* kTool = "reg";

// Returns the exit code for a failed operation, so that a command can end with `return Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "reg: %s\n", message.c_str());
  return 1;
}

// Help goes to standard output because it was asked for. The text repeats the options and type
// names that arguments.cpp accepts, so a new option or type has to be added here as well.
int Help() {
  std::printf(
      "reg: reads and changes the machine's registry from the command line, in the manner of the\n"
      "Windows tool of the same name.\n"
      "\n"
      "usage: reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]\n"
      "       reg query KEY [/v NAME | /ve] [/s]\n"
      "       reg delete KEY [/v NAME | /ve | /va] /f\n"
      "       reg export KEY FILE [/y]\n"
      "       reg import FILE\n"
      "       reg --help\n"
      "Each command takes /reg:32 or /reg:64 for the registry view (default: the 64-bit view).\n"
      "KEY is a full key name such as HKLM\\SOFTWARE\\Norvane (HKLM, HKCU, HKU, HKCR, or the\n"
      "long root names); TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,\n"
      "REG_QWORD, REG_BINARY, REG_NONE or REG_DWORD_BIG_ENDIAN. FILE is a POSIX path; .reg files\n"
      "are read in UTF-16 or UTF-8 and written in UTF-16.\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root (default /var/lib/tolm as root, else ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 done, 1 the operation failed, 2 bad command line\n");
  return 0;
}

int BadUsage(const std::string& problem) { return tools::BadUsage(kTool, problem); }

// A view of 0, when neither /reg option was given, is named as the 64-bit view.
const char* ViewName(REGSAM view) {
  return (view & KEY_WOW64_32KEY) != 0 ? "32-bit view" : "64-bit view";
}

// "query HKLM\X (64-bit view)"
std::string Operation(const char* command, const std::string& key, REGSAM view) {
  return std::string(command) + " " + key + " (" + ViewName(view) + ")";
}

// A registry call that failed, with what the code means here.
int FailCode(const std::string& operation, LSTATUS rc, const std::string& reason = "") {
  // A given reason wins over the text for a denied access, so a caller that passes one must name
  // that case itself, as Add does. The system's error text follows in either case.
  std::string text = operation + ": ";
  if (!reason.empty())
    text += reason;
  else if (rc == ERROR_ACCESS_DENIED)
    text += "access is denied";
  else
    text += "failed";
  text += " (" + tools::ErrorText(static_cast<DWORD>(rc)) + ")";
  return Fail(text);
}

// The counterpart of TypeFromName for output. A value can carry a type number outside this list,
// and it is then listed as REG_UNKNOWN with its bytes in hexadecimal.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return "REG_UNKNOWN";
  }
}

// Both codes mean that a key, a value or a part of the path is not there, so the callers treat
// them alike.
bool IsMissing(LSTATUS rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// A key that could not be opened; a missing key that the other view holds says so.
int FailOpen(const std::string& operation, LSTATUS rc, HKEY root, const std::u16string& subKey,
             REGSAM view) {
  // Other errors, such as a denied access, say nothing about whether the key exists, so the other
  // view is not tried for them.
  if (!IsMissing(rc)) return FailCode(operation, rc);
  // A view of 0 counts as the 64-bit one here too, so its counterpart is the 32-bit view.
  const REGSAM other = (view & KEY_WOW64_32KEY) != 0 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
  win32::UniqueKey probe;
  // The key is opened only to learn whether it is there. If this fails, its own code is dropped
  // and the message keeps the error of the original call.
  if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | other, probe.out()) == ERROR_SUCCESS)
    return FailCode(operation, rc,
                    std::string("the key does not exist in this view; it exists in the ") +
                        ViewName(other) + " (" +
                        (other == KEY_WOW64_32KEY ? "/reg:32" : "/reg:64") + ")");
  return FailCode(operation, rc, "the key does not exist");
}

// Names a value inside a message; DisplayName does the same for listings.
std::string ValueText(const std::u16string& name) {
  return name.empty() ? std::string("default value") : "value '" + Utf16ToUtf8(name) + "'";
}

// Gives the data as text for a listing. A number whose size does not fit its type falls through to
// the hexadecimal form at the end, so its bytes are still shown. REG_DWORD_BIG_ENDIAN has no case
// of its own: 0x12345678 prints as 12345678, byte by byte.
std::string FormatData(DWORD type, const std::vector<BYTE>& bytes) {
  auto units = [&]() {
    std::u16string text;
    // Joins byte pairs with the low byte first, so 41 00 is u'A'. An odd last byte is left out,
    // since it makes no whole unit.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return text;
  };
  // The longest use is a REG_QWORD: "0x", 16 digits and the terminator take 19 of the 32
  // characters.
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string text = units();
      // Text ends at the first NUL. A value stored without one is shown whole.
      auto nul = text.find(u'\0');
      return Utf16ToUtf8(nul == std::u16string::npos ? text : text.substr(0, nul));
    }
    case REG_MULTI_SZ: {
      // Removes the terminators of the last item and of the list, so that a, NUL, b, NUL, NUL
      // prints as a\0b, the form that `reg add` splits by default.
      std::u16string text = units();
      while (!text.empty() && text.back() == 0) text.pop_back();
      std::string out;
      for (char16_t c : text)
        out += c == 0 ? std::string("\\0") : Utf16ToUtf8(std::u16string(1, c));
      return out;
    }
    case REG_DWORD:
      if (bytes.size() == 4) {
        // The bytes are promoted to int, and a top byte of 0x80 or more would be shifted into the
        // sign bit; the cast keeps that shift unsigned. 78 56 34 12 gives 0x12345678.
        uint32_t value =
            bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
        std::snprintf(buf, sizeof buf, "0x%x", value);
        return buf;
      }
      break;
    case REG_QWORD:
      if (bytes.size() == 8) {
        uint64_t value = 0;
        // Starts at the last byte, the highest one, and moves the earlier ones in below it.
        for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[static_cast<size_t>(i)];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
        return buf;
      }
      break;
    default:
      break;
  }
  std::string hex;
  // Two digits for each byte and no separators, the form EncodeData reads back for REG_BINARY.
  for (BYTE b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    hex += buf;
  }
  return hex;
}

std::string DisplayName(const std::u16string& name) {
  return name.empty() ? std::string("(Default)") : Utf16ToUtf8(name);
}

// Asks for the size first and then for the data. The value can change between the two calls, so
// the result is that of the second call and the vector is cut to the size it reports.
LSTATUS ReadValue(HKEY key, const std::u16string& name, DWORD* type, std::vector<BYTE>* bytes) {
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  bytes->resize(size);
  rc = RegQueryValueExW(key, name.c_str(), nullptr, type, bytes->data(), &size);
  bytes->resize(size);
  return rc;
}

// Used for both a single value and a listing, so the two show a value in the same form.
void PrintValue(const std::u16string& name, DWORD type, const std::vector<BYTE>& bytes) {
  std::printf("    %s    %s    %s\n", DisplayName(name).c_str(), TypeName(type),
              FormatData(type, bytes).c_str());
}

// Prints the values of a key and then its subkeys: just their names, or with /s each subkey's
// whole listing, depth first. An error while enumerating goes up through every level and ends the
// listing, with what was already printed left as it is.
LSTATUS QueryKey(HKEY key, const std::string& fullName, const Options& options, bool* anyFound) {
  std::printf("\n%s\n", fullName.c_str());
  // One unit more than the longest name leaves room for the terminator. The same holds for the
  // subkey names below.
  std::vector<char16_t> name(MAX_VALUE_NAME_CHARS + 1);
  for (DWORD index = 0;; ++index) {
    // The call replaces this count with the length of the name it returns. It has to be set again
    // in each round, or a short name would make the buffer look too small for the next one.
    DWORD chars = static_cast<DWORD>(name.size());
    LSTATUS rc = RegEnumValueW(key, index, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    // The returned length does not count the terminator, so the name is built from the pointer and
    // that length.
    std::u16string valueName(name.data(), chars);
    DWORD type = 0;
    std::vector<BYTE> bytes;
    // A value that cannot be read, for instance because it was deleted after it was enumerated, is
    // left out and the listing goes on.
    if (ReadValue(key, valueName, &type, &bytes) == ERROR_SUCCESS) {
      PrintValue(valueName, type, bytes);
      *anyFound = true;
    }
  }
  // The names are collected before any is printed or opened, so the enumeration of this key is
  // over before the recursion starts, and the blank line is printed only if there are names to
  // follow it.
  std::vector<std::u16string> subKeys;
  for (DWORD index = 0;; ++index) {
    char16_t sub[MAX_KEY_NAME_CHARS + 1];
    DWORD chars = MAX_KEY_NAME_CHARS + 1;
    LSTATUS rc = RegEnumKeyExW(key, index, sub, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    subKeys.emplace_back(sub, chars);
  }
  if (!options.recurse) {
    if (!subKeys.empty()) std::printf("\n");
    for (const auto& sub : subKeys)
      std::printf("%s\\%s\n", fullName.c_str(), Utf16ToUtf8(sub).c_str());
    return ERROR_SUCCESS;
  }
  for (const auto& sub : subKeys) {
    win32::UniqueKey child;
    // A subkey that cannot be opened is left out together with everything below it, unlike an
    // error inside one that was opened, which ends the listing.
    if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, child.out()) != ERROR_SUCCESS) continue;
    // The path grows by one name at each level: listing "B" below "HKLM\A" passes on "HKLM\A\B".
    LSTATUS rc = QueryKey(child.get(), fullName + "\\" + Utf16ToUtf8(sub), options, anyFound);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// The one KEY argument of a command, or a usage error.
bool KeyArgument(const char* command, const Options& options, size_t count, HKEY* root,
                 std::u16string* subKey, int* exitCode) {
  // The count is 1 for commands that take only KEY and 2 for export. Once it matches,
  // positional[0] exists, which ParseKey below relies on. On a false return *exitCode is what the
  // command has to return.
  if (options.positional.size() != count) {
    *exitCode = BadUsage(std::string(command) + ": expected " +
                         (count == 1 ? "one argument (KEY)" : "two arguments (KEY FILE)") +
                         ", got " + std::to_string(options.positional.size()));
    return false;
  }
  if (!ParseKey(options.positional[0], root, subKey)) {
    // As the Windows tool does, a key or value argument it cannot use exits with 1.
    *exitCode = Fail(std::string(command) + ": '" + options.positional[0] +
                     "' is not a key name (it starts with HKLM, HKCU, HKU, HKCR or a long root "
                     "name)");
    return false;
  }
  return true;
}

// Creates or opens the key and, with /v or /ve, writes one value. The type and data are checked
// before the registry is touched, so a wrong type or number does not leave a new, empty key
// behind.
int Add(const Options& options) {
  HKEY root = nullptr;
  std::u16string subKey;
  int exitCode = 0;
  if (!KeyArgument("add", options, 1, &root, &subKey, &exitCode)) return exitCode;
  const std::string operation = Operation("add", options.positional[0], options.view);
  std::optional<DWORD> type;
  std::vector<BYTE> bytes;
  // Without /v or /ve only the key is made, and /t and /d are not looked at.
  if (options.valueName) {
    type = TypeFromName(options.type);
    if (!type) return Fail("add: unknown type '" + options.type + "' (see reg --help)");
    // Without /d the data is empty text, which EncodeData turns into an empty string, a zero or no
    // bytes, depending on the type.
    if (!EncodeData(*type, options.data.value_or(""), options.separator, &bytes))
      return Fail("add: '" + options.data.value_or("") + "' is not valid data for " + options.type);
  }
  win32::UniqueKey key;
  // The call opens a key that is already there, so adding an existing key succeeds. Read access is
  // needed to look for an existing value, and set access to write the new one.
  LSTATUS rc =
      RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, 0, KEY_READ | KEY_SET_VALUE | options.view,
                      nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS)
    return FailCode(
        operation, rc,
        rc == ERROR_ACCESS_DENIED ? "access is denied" : "cannot create or open the key");
  if (options.valueName) {
    // With every output null the call only tells whether the value exists. Any result but success
    // goes on to the write, which reports its own error.
    if (!options.force && RegQueryValueExW(key.get(), options.valueName->c_str(), nullptr, nullptr,
                                           nullptr, nullptr) == ERROR_SUCCESS)
      return Fail(operation + ": the " + ValueText(*options.valueName) +
                  " exists; use /f to overwrite it");
    // `type` is set here, because the branch above fills it in whenever a value name was given.
    rc = RegSetValueExW(key.get(), options.valueName->c_str(), 0, *type, bytes.data(),
                        static_cast<DWORD>(bytes.size()));
    if (rc != ERROR_SUCCESS)
      return FailCode(operation, rc, "cannot write the " + ValueText(*options.valueName));
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Shows one value with /v or /ve and otherwise lists the key. Only in a listing does /s matter.
int Query(const Options& options) {
  HKEY root = nullptr;
  std::u16string subKey;
  int exitCode = 0;
  if (!KeyArgument("query", options, 1, &root, &subKey, &exitCode)) return exitCode;
  const std::string operation = Operation("query", options.positional[0], options.view);
  win32::UniqueKey key;
  LSTATUS rc = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | options.view, key.out());
  // A key that is missing here but present in the other view gets a message that names the option
  // to use.
  if (rc != ERROR_SUCCESS) return FailOpen(operation, rc, root, subKey, options.view);
  if (options.valueName) {
    DWORD type = 0;
    std::vector<BYTE> bytes;
    // The key is open by now, so a missing code can only concern the value.
    rc = ReadValue(key.get(), *options.valueName, &type, &bytes);
    if (rc != ERROR_SUCCESS)
      return FailCode(operation, rc,
                      IsMissing(rc) ? "the key has no " + ValueText(*options.valueName)
                                    : "cannot read the " + ValueText(*options.valueName));
    std::printf("\n%s\n", options.positional[0].c_str());
    PrintValue(*options.valueName, type, bytes);
    std::printf("\n");
    return 0;
  }
  bool anyFound = false;
  // The listing's paths start with the key as it was typed, so a query for HKLM\X prints HKLM\X\Y
  // and not the long root name.
  rc = QueryKey(key.get(), options.positional[0], options, &anyFound);
  if (rc != ERROR_SUCCESS) return FailCode(operation, rc, "cannot list the key");
  std::printf("\n");
  return 0;
}

// Deletes one value, all values or the whole key. The first two keep the key, and need it open
// with the right to set values; the last works from the parent key.
int Delete(const Options& options) {
  HKEY root = nullptr;
  std::u16string subKey;
  int exitCode = 0;
  if (!KeyArgument("delete", options, 1, &root, &subKey, &exitCode)) return exitCode;
  const std::string operation = Operation("delete", options.positional[0], options.view);
  // Comes after the key check, so a wrong key name is reported first, even without /f.
  if (!options.force) return BadUsage("delete: needs /f on this machine (no prompt is shown)");
  LSTATUS rc;
  std::string what = "cannot delete the key";
  if (options.valueName || options.allValues) {
    win32::UniqueKey key;
    rc = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | KEY_SET_VALUE | options.view, key.out());
    if (rc != ERROR_SUCCESS) return FailOpen(operation, rc, root, subKey, options.view);
    // When both /v and /va are given, the single value wins, here and in the branch below.
    what = options.valueName ? "cannot delete the " + ValueText(*options.valueName)
                             : std::string("cannot delete the key's values");
    if (options.valueName) {
      rc = RegDeleteValueW(key.get(), options.valueName->c_str());
    } else {
      rc = ERROR_SUCCESS;
      std::vector<char16_t> name(MAX_VALUE_NAME_CHARS + 1);
      // Each pass removes the value at index 0, and the rest move down to fill its place; a rising
      // index would skip some. The loop ends when nothing is left, which counts as success, or at
      // the first error, with the values removed so far staying removed.
      while (rc == ERROR_SUCCESS) {
        DWORD chars = static_cast<DWORD>(name.size());
        rc = RegEnumValueW(key.get(), 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
          rc = ERROR_SUCCESS;
          break;
        }
        if (rc == ERROR_SUCCESS)
          rc = RegDeleteValueW(key.get(), std::u16string(name.data(), chars).c_str());
      }
    }
  } else {
    // Splits the path at its last backslash: "SOFTWARE\A\B" gives the parent "SOFTWARE\A" and the
    // name "B". A path with no backslash has the root as its parent.
    auto slash = subKey.rfind(u'\\');
    // With no path below the root there is no name to delete from a parent.
    if (subKey.empty()) return Fail(operation + ": a root key cannot be deleted");
    std::u16string parent = slash == std::u16string::npos ? u"" : subKey.substr(0, slash);
    std::u16string name = slash == std::u16string::npos ? subKey : subKey.substr(slash + 1);
    win32::UniqueKey key;
    rc = RegOpenKeyExW(root, parent.c_str(), 0, KEY_READ | DELETE | options.view, key.out());
    // Removes the key together with all its subkeys and values.
    if (rc == ERROR_SUCCESS) rc = SHDeleteKeyW(key.get(), name.c_str());
    // Either the parent or the key itself may be the missing one. FailOpen gets the full path, so
    // it looks for the key itself in the other view.
    if (IsMissing(rc)) return FailOpen(operation, rc, root, subKey, options.view);
  }
  if (rc != ERROR_SUCCESS) {
    // A missing key has returned already, so this code now means that the value is not there.
    if (IsMissing(rc) && options.valueName)
      return FailCode(operation, rc, "the key has no " + ValueText(*options.valueName));
    return FailCode(operation, rc, what);
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

// Builds the whole text in memory before it opens the file, so an export that fails in the
// registry leaves an existing file as it was.
int Export(const Options& options) {
  HKEY root = nullptr;
  std::u16string subKey;
  int exitCode = 0;
  if (!KeyArgument("export", options, 2, &root, &subKey, &exitCode)) return exitCode;
  const std::string& file = options.positional[1];
  const std::string operation = Operation("export", options.positional[0], options.view);
  struct stat existing {};
  // Refuses before anything is read from the registry. If stat fails for another reason, the
  // export goes on and fopen reports the problem.
  if (::stat(file.c_str(), &existing) == 0 && !options.force)
    return Fail(operation + ": the file " + file + " exists; use /y to overwrite it");
  std::u16string text;
  LSTATUS rc = win32::registry::ExportRegText(root, subKey, options.view, &text);
  if (rc != ERROR_SUCCESS) return FailOpen(operation, rc, root, subKey, options.view);
  // Written as the Windows tool writes it: UTF-16LE with a byte-order mark.
  std::string bytes = "\xFF\xFE";
  // The low byte goes first, as the mark FF FE announces.
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  std::FILE* out = std::fopen(file.c_str(), "wbe");
  if (out == nullptr)
    return Fail(operation + ": cannot create the file " + file + ": " + std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fclose may change errno, so the reason for a failed write is kept before the file is closed.
  const int writeError = errno;
  // fclose comes first in the condition, so the file is closed even after a failed write. It also
  // writes out what is still buffered, so an error such as a full disk may show only here.
  if (std::fclose(out) != 0 || !written)
    return Fail(operation + ": cannot write the file " + file + ": " +
                std::strerror(written ? errno : writeError));
  std::printf("The operation completed successfully.\n");
  return 0;
}

// The bytes of a .reg file; false with *error set when it cannot be read. Only regular files are
// read (a FIFO or a device would block or never end), and only up to a limit.
bool ReadRegFile(const std::string& path, std::string* bytes, std::string* error) {
  constexpr off_t kMaxFile = 64 * 1024 * 1024;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
  // checked. The checks below use the open descriptor, so they apply to the very file that is then
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open the file: " + std::string(std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = "cannot read the file: " + std::string(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    ok = false;
  } else if (st.st_size > kMaxFile) {
    *error = "the file is too large (more than 64 MiB)";
    ok = false;
  }
  if (ok) {
    // The size is fixed here: what is appended to the file later is not read, so the limit holds
    // for a growing file too.
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // read may return less than it was asked for, so the loop goes on until the buffer is full.
    while (ok && done < bytes->size()) {
      const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
      // A signal that interrupts the read is no failure, and the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = "cannot read the file: " + std::string(std::strerror(errno));
        ok = false;
      } else if (n == 0) {
        // Cutting the buffer to what was read makes its size equal to `done`, which ends the loop
        // with success.
        bytes->resize(done);  // it became shorter while being read
      } else {
        done += static_cast<size_t>(n);
      }
    }
  }
  ::close(fd);
  return ok;
}

// Takes no KEY, because the .reg text names its own keys, so the argument count is checked here
// and not by KeyArgument.
int Import(const Options& options) {
  if (options.positional.size() != 1)
    return BadUsage("import: expected one argument (FILE), got " +
                    std::to_string(options.positional.size()));
  const std::string& file = options.positional[0];
  std::string bytes;
  std::string error;
  if (!ReadRegFile(file, &bytes, &error)) return Fail("import " + file + ": " + error);
  std::u16string text;
  // The mark FF FE selects UTF-16 with the low byte first. Anything else is taken as UTF-8, with
  // or without a mark.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // Starts behind the mark and leaves out an odd last byte. The casts matter where char is
    // signed: a byte of 0x80 or more would otherwise set the upper bits of the unit as well.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  } else {
    // The three-byte UTF-8 mark is removed, or it would become a character in front of the first
    // line.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    text = Utf8ToUtf16(bytes);
  }
  // ImportRegText gets the address of this counter, and the error message names the line found in
  // it.
  size_t line = 0;
  LSTATUS rc = win32::registry::ImportRegText(text, options.view, &line);
  if (rc != ERROR_SUCCESS)
    return FailCode("import " + file + " (" + ViewName(options.view) + ")", rc,
                    "failed at line " + std::to_string(line));
  std::printf("The operation completed successfully.\n");
  return 0;
}

}  // namespace

// Hands the parsed options to one function per command, whose result is the exit code.
int main(int argc, char** argv) {
  if (argc >= 2 && tools::IsHelp(argv[1])) return Help();
  // Has to come before ParseArguments, which reads argv[1] without checking that it is there.
  if (argc < 2) return BadUsage("no command given (add, query, delete, export or import)");
  reg_tool::Command command;
  Options options;
  std::string error;
  if (!reg_tool::ParseArguments(argc, argv, &command, &options, &error)) return BadUsage(error);
  // Every command has its own case and there is no default, so a compiler can warn when a new one
  // is not handled. Import leaves the switch, which gives the function a return at its end.
  switch (command) {
    case reg_tool::Command::kAdd:
      return Add(options);
    case reg_tool::Command::kQuery:
      return Query(options);
    case reg_tool::Command::kDelete:
      return Delete(options);
    case reg_tool::Command::kExport:
      return Export(options);
    case reg_tool::Command::kImport:
      break;
  }
  return Import(options);
}
