// The settings tool's commands: ask the store to reload its base settings, import settings files
// into the store, dump the machine's settings into a text file. Each returns true on success and
// reports into the process's log. Called on the program's main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace tindle {

// The store's client name of the tool.
constexpr char16_t kClientName[] = u"norv_Tindle";
// The largest import file that is read.
constexpr size_t kMaxImportFileSize = 33554432;

bool UpdateLatebound();

// One member of an import file's "settings": the setting's path, what is written there and the
// value's text for the log.
struct ImportValue {
  enum class Kind { kObject, kString, kBool, kInt64, kUnsupported };
  std::u16string path;
  Kind kind = Kind::kUnsupported;
  std::u16string text;  // kObject: the value's compact JSON; kString: the string
  bool flag = false;    // kBool
  int64_t number = 0;   // kInt64
  std::string shown;
};

// What an import file asks for: the product and hive it writes to and the values, in the
// document's order. Product or hive empty: the file names none (the values are then not read).
struct ImportDocument {
  std::string product;
  std::string hive;
  std::vector<ImportValue> values;
};

// An import file's text as JSON: a discarded value, with the parser's message logged, for text
// that is not JSON or nests too deeply to be walked.
nlohmann::json ParseImportText(const char* data, size_t size);
// What the document asks for (an absent hive is the calling account's); throws std::exception for
// a document of another shape.
ImportDocument ReadImportDocument(const nlohmann::json& document);

class SettingsImporter {
 public:
  // Imports the file or every file of the folder; `remove` deletes each file once it was read.
  bool ImportSettings(const std::u16string& path, bool remove);
  bool ImportSettingsFromFile(const std::u16string& path);
  bool ImportSettingsFromJson(const nlohmann::json& document);

 private:
  // One member of "settings": its result code.
  int ImportSettingsFromJsonNode(void* handle, const ImportValue& value);
  bool ImportFolder(const std::u16string& folder);
  bool remove_ = false;
};

class SettingsDumper {
 public:
  bool Dump(const std::u16string& outputPath);
};

// The dump's lines of a document: every scalar value with its dotted path, "path: value\r\n", in
// document order.
std::string DumpLines(const nlohmann::json& document);

// The program's entry: the exit code (0 success, 1 command line not parsed, 2 any other failure).
// logFile, when given, receives the POSIX path of the log file the run wrote to (empty when this
// account has no log folder), for a failure told on the terminal.
int Run(const char16_t* commandLine, std::string* logFile = nullptr);

}  // namespace tindle
