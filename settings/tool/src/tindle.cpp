// The settings tool's commands.
#include "tindle.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "keltra_imports.h"
#include "norv/file_reader.h"
#include "norv/json_bounds.h"
#include "norv/logging/log.h"
#include "norv/logging/logger.h"
#include "norv/path.h"
#include "norv/security.h"
#include "norv/string.h"
#include "toolkit/option_parser.h"
#include "win32/file.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/utf.h"

namespace tindle {
namespace {

// Carries out one of three commands: ask the store's service to reload, import JSON files into the
// store, or write the machine's settings to a text file. Run opens the log, parses the options,
// picks the command and turns its bool into the exit status. An import goes from path to file to
// parsed JSON to a list of ImportValue, then makes at most one setter call per value. A dump goes
// the other way, from the store's JSON text to flat lines. Import and dump must get through
// LoadKeltra before they call another function of the settings library, ErrorText included.
constexpr char16_t kMachineHive[] = u"S-1-5-18";
constexpr char16_t kDumpProduct[] = u"vessa";
// Stands beside the result codes of the setters: ImportSettingsFromJson counts it as a refusal
// like a nonzero answer of the store and passes it to ErrorText.
constexpr int kResultUnsupportedValue = 11;

std::u16string Wide(const std::string& text) { return win32::Utf8ToUtf16(text); }

// Closes the settings handle when the import or dump leaves, whatever way.
class OwnedZendraHandle {
 public:
  // Takes ownership of the handle. Null is accepted, so the result of a failed open can be wrapped
  // first and tested afterwards.
  explicit OwnedZendraHandle(void* handle) : handle_(handle) {}
  ~OwnedZendraHandle() {
    if (handle_ != nullptr) keltra::TolmZendra_CloseHandle(handle_);
  }
  // Copying is barred because two owners would close the same handle twice.
  OwnedZendraHandle(const OwnedZendraHandle&) = delete;
  OwnedZendraHandle& operator=(const OwnedZendraHandle&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

// Closes the output file on every way out of Dump, including the early returns after a failed
// write.
class OwnedFile {
 public:
  explicit OwnedFile(HANDLE file) : file_(file) {}
  ~OwnedFile() {
    if (valid()) CloseHandle(file_);
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE and not as null, so a test for null alone
  // would take a failed open for a file.
  bool valid() const { return file_ != INVALID_HANDLE_VALUE && file_ != nullptr; }
  HANDLE get() const { return file_; }

 private:
  HANDLE file_;
};

// A failure told to the person at the terminal as well as to the log, which a tool started by
// hand would otherwise leave unexplained.
void TellTerminal(const std::string& text) { std::fprintf(stderr, "Tindle: %s\n", text.c_str()); }

// Names the library that could not be bound and where its file was looked for.
void TellLoadFailure(const DelayLoadDescriptor& table, const DelayLoadErrorInfo& error) {
  // Only DELAY_LOAD_PROC_NOT_FOUND names the function that was missing; every other code gets the
  // general text about the map and the file. An empty library name is shown as "?".
  TellTerminal(std::string("cannot load ") + (error.library[0] != 0 ? error.library : "?") +
               " (delay-load map HKLM\\Software\\Norvane\\TOLM\\Delay Loading\\100, " +
               DelayLoadMapViewName(table) + " registry view; " +
               (error.code == DELAY_LOAD_PROC_NOT_FOUND
                    ? std::string("it has no ") + error.procedure + ")"
                    : std::string("not mapped there, or the file does not load)")));
}

// Loads the settings client library; logs the failure under the caller's name.
bool LoadKeltra(const char16_t* function) {
  DelayLoadErrorInfo error{};
  // Zero means loaded. On any other result the error structure supplies the library name and code
  // for both the log and the terminal.
  if (DelayLoadLibrary(100, keltra::TolmZendra_DelayLoadInitialize, &error) == 0) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%S': %d\n", function, error.library,
                     static_cast<int>(error.code));
  TellLoadFailure(keltra::kKeltra, error);
  return false;
}

// Gives an empty string where the library has no text, so callers can pass the result straight to
// %s or to a conversion. It calls into the settings library itself, so it is usable only after
// LoadKeltra has succeeded.
const char16_t* ErrorText(int code) {
  const char16_t* text = keltra::TolmZendra_ErrorAsString(code);
  return text != nullptr ? text : u"";
}

// An integer to store for a JSON number: floating-point values are truncated toward zero, and
// values beyond the signed 64-bit range are held at its ends rather than wrapped.
int64_t IntegerOf(const nlohmann::json& value) {
  // The unsigned test must come first, because the JSON library counts unsigned numbers as
  // integers too. With the order reversed, 9223372036854775808 would be read as a signed value and
  // turn negative; here it becomes 9223372036854775807.
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  double number = std::trunc(value.get<double>());
  // A double cannot hold 9223372036854775807, so the literal is really 2^63, and >= also catches
  // that first value that no longer fits. Casting a double outside the range is undefined, hence
  // both tests come before the cast. For example, 1e19 gives the maximum, while -2.7 was truncated
  // to -2 and is simply cast.
  if (number >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (number <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(number);
}

// The indent of -1 keeps the text on one line, which the log and the dump's line format need. The
// replace handler substitutes invalid UTF-8, where the default handler would throw.
std::string CompactText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Where this account's log lies, as a file the person at the terminal can open; empty when there
// is none. Administrators log into the machine's log folder, other accounts into their own.
std::string CurrentLogFile() {
  NorvTolmLogging::LoggerWin* logger = NorvTolmLog_GetLogger();
  std::u16string name = logger != nullptr ? logger->CurrentFileName() : std::u16string();
  if (name.empty()) return std::string();
  // Falls back to the name as the logger gives it when it has no POSIX form.
  std::optional<std::filesystem::path> file = win32::ToPosixPath(name);
  return file ? file->string() : win32::Utf16ToUtf8(name);
}

// Walks the document depth first and extends the dotted path at each level, with array positions
// as path parts. For example, {"a":{"b":[true,"x"]}} gives the lines a.b.0: true and a.b.1: "x".
// Empty objects and arrays produce no line.
void DumpValue(const nlohmann::json& value, const std::string& path, std::string* out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      DumpValue(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i)
      DumpValue(value[i], path.empty() ? std::to_string(i) : path + "." + std::to_string(i), out);
  } else {
    *out += path + ": " + CompactText(value) + "\r\n";
  }
}

}  // namespace

bool UpdateLatebound() {
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(100, bexlo::BexloDelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%S': %d", u"UpdateLatebound",
                       error.library, static_cast<int>(error.code));
    TellLoadFailure(bexlo::kBexlo, error);
    return false;
  }
  // The store's answer says whether it took the request (it leaves the reload to
  // administrators): a delivered request that it refused is a failure too.
  HANDLE reply = nullptr;
  // The reply message is optional: if it cannot be created, the request is still sent, and the
  // result of the send alone decides.
  if (bexlo::BexloCreateMessage(&reply) != 0) reply = nullptr;
  int result = bexlo::BexloSend("ZENDRA_SERVICE", 0, 2, nullptr, 0, reply, nullptr);
  int answer = result == 0 && reply != nullptr ? bexlo::BexloMessageGetReturnCode(reply) : 0;
  // The return code has been read by now, so the message can go. Deleting it here, ahead of the
  // checks, covers all the returns below.
  if (reply != nullptr) bexlo::BexloDeleteMessage(reply);
  if (result == 0 && answer != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: The store refused the update: %d",
                       u"UpdateLatebound", answer);
    TellTerminal("the settings store refused the update request (" + std::to_string(answer) +
                 "; administrators only)");
    return false;
  }
  // Here the request was not delivered at all, which is reported apart from a delivered request
  // that was refused.
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to signal update: %d", u"UpdateLatebound",
                       result);
    TellTerminal("the settings store (\"ZENDRA_SERVICE\") did not take the update request: " +
                 std::to_string(result));
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Signalled update", u"UpdateLatebound");
  return true;
}

bool SettingsImporter::ImportSettings(const std::u16string& path, bool remove) {
  // Kept in a member because ImportSettingsFromFile needs it, whether it is called directly or
  // once per file by ImportFolder.
  remove_ = remove;
  if (!LoadKeltra(u"SettingsImporter::ImportSettings")) return false;
  if (!NorvPath::Exists(path)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Provided path does not exist: '%s'",
                       u"SettingsImporter::ImportSettings", path.c_str());
    TellTerminal("the path does not exist: " + win32::Utf16ToUtf8(path));
    return false;
  }
  if (NorvPath::IsDirectory(path)) return ImportFolder(path);
  return ImportSettingsFromFile(path);
}

bool SettingsImporter::ImportFolder(const std::u16string& folder) {
  WIN32_FIND_DATAW found{};
  std::u16string pattern = NorvPath::Combine(folder, u"*");
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  // A folder in which nothing matches has nothing to import and counts as done; any other error,
  // such as denied access, fails the import.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  // The names first: files are deleted while the folder is walked otherwise.
  std::vector<std::u16string> files;
  do {
    // Directories are left out, which also drops the "." and ".." entries, so the import does not
    // descend into subfolders.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      files.push_back(NorvPath::Combine(folder, found.cFileName));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  bool all = true;
  // The call stands to the left of && so that each file is tried even after a failure. Results of
  // true, false, true still import all three files and return false; with the operands swapped,
  // the third would be skipped.
  for (const std::u16string& file : files) all = ImportSettingsFromFile(file) && all;
  return all;
}

// Returns a discarded value instead of throwing, so the caller handles broken text and an
// unreadable file by the same test.
nlohmann::json ParseImportText(const char* data, size_t size) {
  try {
    // Bounded nesting: the values are walked and serialised recursively.
    return NorvJson::ParseOrThrow(std::string_view(data, size));
  } catch (const nlohmann::json::exception& error) {
    // Where and how the text is broken, in the parser's own words: a syntax error, or a number
    // too large for any of the document's number types (out_of_range).
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: JSON error: %hs",
                       u"SettingsImporter::ImportSettingsFromFile", error.what());
    return nlohmann::json::value_t::discarded;
  }
}

// Turns the document into a product, a hive and a flat list of values without writing to the
// store. Members that are missing or of the wrong type throw, and ImportSettingsFromJson catches
// that. For example, {"product":"vessa","settings":{"a.b":2.9}} gives the caller's own SID as hive
// and one kInt64 value with path a.b and number 2.
ImportDocument ReadImportDocument(const nlohmann::json& document) {
  ImportDocument read;
  read.product = document.value("product", std::string());
  if (document.contains("hive")) {
    read.hive = document.at("hive").get<std::string>();
  } else {
    // Only an absent hive defaults to the process's account. A hive given as an empty string stays
    // empty and is rejected by the caller.
    Sid self = Sid::FromProcessToken(GetCurrentProcess());
    read.hive = win32::Utf16ToUtf8(self.ToString());
  }
  // Returns before "settings" is touched, so that the caller reports the missing product or hive
  // and not an exception about the settings.
  if (read.product.empty() || read.hive.empty()) return read;
  const nlohmann::json& settings = document.at("settings");
  // Null and an empty array pass as "no settings"; a scalar or a filled array throws. A document
  // without the member has already thrown at the lookup above.
  if (!settings.is_null() && !settings.is_object() && !(settings.is_array() && settings.empty()))
    throw std::invalid_argument(std::string("\"settings\" is ") + settings.type_name() +
                                ", not an object");
  if (!settings.is_object()) return read;
  // Only the top-level keys become values. A nested object is not split up: {"a":{"b":1}} gives a
  // single kObject value with path a and text {"b":1}.
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    ImportValue value;
    value.path = Wide(it.key());
    const nlohmann::json& member = it.value();
    if (member.is_object() || member.is_array()) {
      value.kind = ImportValue::Kind::kObject;
      value.shown = CompactText(member);
      value.text = Wide(value.shown);
    } else if (member.is_string()) {
      value.kind = ImportValue::Kind::kString;
      const std::string& text = member.get_ref<const std::string&>();
      // The quotes are for the log only; the store receives the bare string from text.
      value.shown = "\"" + text + "\"";
      value.text = Wide(text);
    } else if (member.is_boolean()) {
      value.kind = ImportValue::Kind::kBool;
      value.flag = member.get<bool>();
      value.shown = value.flag ? "true" : "false";
    } else if (member.is_number()) {
      value.kind = ImportValue::Kind::kInt64;
      value.number = IntegerOf(member);
      value.shown = std::to_string(value.number);
    } else {
      // A JSON null ends up here. It is still added to the list, so that it counts among the
      // members and shows in the log.
      value.shown = "<UNKNOWN>";
    }
    read.values.push_back(std::move(value));
  }
  return read;
}

bool SettingsImporter::ImportSettingsFromFile(const std::u16string& path) {
  NorvFileReader reader;
  nlohmann::json document;
  if (reader.ReadFile(path, kMaxImportFileSize)) {
    size_t size = 0;
    const char* data = reader.GetData(size);
    document = ParseImportText(data, size);
  } else {
    document = nlohmann::json::value_t::discarded;
  }
  // A file whose whole content is the JSON word null parses without error but is turned away here
  // as well.
  if (document.is_discarded() || document.is_null()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed read/parse settings file to import: '%s'",
                       u"SettingsImporter::ImportSettingsFromFile", path.c_str());
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Importing settings from '%s'",
                     u"SettingsImporter::ImportSettingsFromFile", path.c_str());
  bool imported = ImportSettingsFromJson(document);
  // Deletion depends on the file having been read and parsed, not on what the store answered: a
  // file whose values were refused is removed too, while an unreadable or broken one stays in
  // place.
  if (remove_) NorvPath::DeleteFile(path, false);
  return imported;
}

bool SettingsImporter::ImportSettingsFromJson(const nlohmann::json& document) {
  constexpr const char16_t* kFunction = u"SettingsImporter::ImportSettingsFromJson";
  try {
    // The document is read completely before the store is opened, so one with a malformed member
    // fails without any of its values having been written.
    ImportDocument read = ReadImportDocument(document);
    const std::string& product = read.product;
    const std::string& hive = read.hive;
    if (product.empty() || hive.empty()) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                         u"%s: Invalid import file, product or hive not "
                         u"specified",
                         kFunction);
      return false;
    }
    // Decides only how values are logged, not where they go. The comparison is exact, so another
    // spelling of the hive is treated as an account's.
    const bool machineHive = Wide(hive) == kMachineHive;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Importing settings to product '%hs', hive '%hs'",
                       kFunction, product.c_str(), hive.c_str());
    int error = 0;
    // The converted strings are temporaries that live until the call has returned.
    OwnedZendraHandle handle(keltra::TolmZendra_OpenHandle(
        Wide(product).c_str(), Wide(hive).c_str(), kClientName, &error));
    if (handle.get() == nullptr) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to open Zendra handle: %s", kFunction,
                         ErrorText(error));
      TellTerminal("cannot open the settings of product '" + product + "', hive '" + hive +
                   "': " + win32::Utf16ToUtf8(ErrorText(error)));
      return false;
    }
    unsigned long members = 0;
    unsigned long written = 0;
    int firstRefusal = 0;
    // Read once before the loop, so that all values of one document are logged in the same manner.
    const bool debug = NorvTolmLog_IsLevelEnabled(NORV_TOLM_LOG_DEBUG);
    for (const ImportValue& value : read.values) {
      int result = ImportSettingsFromJsonNode(handle.get(), value);
      ++members;
      // A refused value does not stop the loop. Only the first nonzero code is kept, for the
      // terminal message; the log line below records the answer for each value.
      if (result == 0)
        ++written;
      else if (firstRefusal == 0)
        firstRefusal = result;
      if (debug) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: %s=%hs (%s)", kFunction, value.path.c_str(),
                           value.shown.c_str(), ErrorText(result));
      } else {
        // Values of an account's hive may be personal; the machine's are shown.
        NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: %s=%hs (%s)", kFunction, value.path.c_str(),
                           machineHive ? value.shown.c_str() : "<CENSORED>", ErrorText(result));
      }
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Successfully imported %lu/%lu", kFunction, written,
                       members);
    // A document of which the store took nothing has not been imported: single refusals leave
    // the rest standing, but none taken at all (a schema the values break, an account that may
    // not write the hive) is a failure the caller must see.
    if (members > 0 && written == 0) {
      TellTerminal("the settings store took none of the " + std::to_string(members) +
                   " values for product '" + product + "', hive '" + hive +
                   "' (first refusal: " + win32::Utf16ToUtf8(ErrorText(firstRefusal)) +
                   "); the log has each value's answer");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Error handling JSON: '%hs'", kFunction, e.what());
    return false;
  }
}

// Picks the typed setter that matches the value's kind and returns its code, where zero means the
// store took the value.
int SettingsImporter::ImportSettingsFromJsonNode(void* handle, const ImportValue& value) {
  switch (value.kind) {
    case ImportValue::Kind::kObject:
      return keltra::TolmZendra_SetObjectFromString(handle, value.path.c_str(), value.text.c_str());
    case ImportValue::Kind::kString:
      return keltra::TolmZendra_SetString(handle, value.path.c_str(), value.text.c_str());
    case ImportValue::Kind::kBool:
      return keltra::TolmZendra_SetBool(handle, value.path.c_str(), value.flag);
    case ImportValue::Kind::kInt64:
      return keltra::TolmZendra_SetInt64(handle, value.path.c_str(), value.number);
    case ImportValue::Kind::kUnsupported:
      // Leaves the switch for the shared return below, so the store is not called for such a
      // value.
      break;
  }
  return kResultUnsupportedValue;
}

// A document that is a bare scalar gives an empty result, since it has no path: DumpValue would
// write the number 5 as the line ": 5".
std::string DumpLines(const nlohmann::json& document) {
  std::string out;
  if (document.is_object() || document.is_array()) DumpValue(document, "", &out);
  return out;
}

bool SettingsDumper::Dump(const std::u16string& outputPath) {
  constexpr const char16_t* kFunction = u"SettingsDumper::Dump";
  if (!LoadKeltra(kFunction)) return false;
  int error = 0;
  OwnedZendraHandle handle(
      keltra::TolmZendra_OpenHandle(kDumpProduct, kMachineHive, kClientName, &error));
  // When the open fails, this block is skipped and the test of error at the end decides the
  // result.
  if (handle.get() != nullptr) {
    // The file is created before the settings are read, and CREATE_ALWAYS empties an existing one,
    // so a failure after this point leaves an empty or partial file. The share mode of 0 keeps
    // others from opening it meanwhile.
    OwnedFile file(CreateFileW(outputPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    // The error code is saved before the log and terminal calls, which could overwrite it.
    if (!file.valid()) {
      // Reported, so that a caller does not take a missing file for a dump.
      DWORD code = GetLastError();
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to create '%s': %lu", kFunction,
                         outputPath.c_str(), static_cast<unsigned long>(code));
      TellTerminal("cannot create " + win32::Utf16ToUtf8(outputPath) + ": error " +
                   std::to_string(code));
      return false;
    }
    char* text = keltra::TolmZendra_GetObjectAsStringUtf8(handle.get(), u"", &error);
    if (text != nullptr) {
      nlohmann::json document;
      try {
        document = nlohmann::json::parse(text);
      } catch (const nlohmann::json::exception& error) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: JSON error: %hs", kFunction, error.what());
        document = nlohmann::json::value_t::discarded;
      }
      // The parsed document holds its own copies, so the library's text can go now. Catching the
      // parse error above lets that path reach this call too.
      keltra::TolmZendra_FreeString(text);
      if (!document.is_discarded()) {
        std::string lines = DumpLines(document);
        DWORD writtenBytes = 0;
        // With no lines there is nothing to write, and the file just created stays empty. The byte
        // count is compared as well, so a partial write counts as a failure.
        if (!lines.empty() &&
            (!WriteFile(file.get(), lines.data(), static_cast<DWORD>(lines.size()), &writtenBytes,
                        nullptr) ||
             writtenBytes != lines.size())) {
          NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to write '%s': %lu", kFunction,
                             outputPath.c_str(), static_cast<unsigned long>(GetLastError()));
          return false;
        }
      }
    }
  }
  if (error != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed: %s", kFunction, ErrorText(error));
    TellTerminal("cannot read the machine's settings of product vessa: " +
                 win32::Utf16ToUtf8(ErrorText(error)));
    return false;
  }
  return true;
}

// Returns 0 when the command succeeded, 1 when the command line could not be parsed, and 2 when
// the command failed or none was given.
int Run(const char16_t* commandLine, std::string* logFile) {
  NorvTolmLog_OpenW(u"TOLM", u"ZendraTool", NORV_TOLM_LOG_INFO, 0);
  DelayLoadSetOption(0, false);
  // The parser is a shared instance, which is how main can still fetch the error text after this
  // function has returned 1.
  NorvOptionParser& parser = NorvOptionParser::Instance();
  parser.AddOption(OptionKind::NoValue, u"update", 0);
  parser.AddOption(OptionKind::RequiresValue, u"import", u'i');
  parser.AddOption(OptionKind::NoValue, u"remove", u'r');
  parser.AddOption(OptionKind::RequiresValue, u"dump", 0);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Command line: %s", u"wWinMain",
                     commandLine != nullptr ? commandLine : u"");
  // This return leaves logFile untouched; for status 1, main prints the parser's error and does
  // not use the log's name.
  if (!parser.Parse(commandLine)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Error: %s", u"wWinMain",
                       parser.GetError().c_str());
    NorvTolmLog_Close();
    return 1;
  }
  bool succeeded = false;
  // The chain fixes the precedence, whatever the order of the arguments: --dump out.txt --import
  // in.json runs the import and writes no dump.
  if (parser.IsSpecified(u"update")) {
    succeeded = UpdateLatebound();
  } else if (parser.IsSpecified(u"import")) {
    SettingsImporter importer;
    // This is the only place that reads --remove, so the option has no effect on the other
    // commands.
    succeeded = importer.ImportSettings(win32::PathFromCommandLine(parser.GetString(u"import")),
                                        parser.IsSpecified(u"remove"));
  } else if (parser.IsSpecified(u"dump")) {
    SettingsDumper dumper;
    succeeded = dumper.Dump(win32::PathFromCommandLine(parser.GetString(u"dump")));
  } else {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: No operation set", u"wWinMain");
  }
  // Asks the logger for its current file name, so it comes before the log is closed.
  if (logFile != nullptr) *logFile = CurrentLogFile();
  NorvTolmLog_Close();
  return succeeded ? 0 : 2;
}

}  // namespace tindle
