// The settings tool's commands: ask the store to reload its base settings, import settings files
// into the store, dump the machine's settings into a text file. Each returns true on success and
// reports into the process's log. Called on the program's main thread only.
#pragma once

#include <string>

#include "nlohmann/json.hpp"

namespace tindle {

// The store's client name of the tool.
constexpr char16_t kClientName[] = u"norv_Tindle";
// The largest import file that is read.
constexpr size_t kMaxImportFileSize = 33554432;

bool UpdateLatebound();

class SettingsImporter {
 public:
  // Imports the file or every file of the folder; `remove` deletes each file once it was read.
  bool ImportSettings(const std::u16string& path, bool remove);
  bool ImportSettingsFromFile(const std::u16string& path);
  bool ImportSettingsFromJson(const nlohmann::json& document);

 private:
  // One member of "settings": its result code; `shown` gets the value's log text.
  int ImportSettingsFromJsonNode(void* handle, const std::u16string& path,
                                 const nlohmann::json& value, std::string* shown);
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
int Run(const char16_t* commandLine);

}  // namespace tindle
