/*
 * Turns the JSON of a launch into a ScanRequest or a FixRequest, and throws ParamError at the
 * first member that does not fit. Both public parsers lean on small readers that take an absent
 * member as empty or as a default, but refuse a present one of the wrong type, null included.
 * ParseFixParameters either stops at a detection id or runs the scan parser over the same object,
 * so a removal by target obeys the scan's rules. Members with other names are ignored.
 */
#include "scan_params.h"

#include <cctype>
#include <set>

namespace kavo::scan {

using nlohmann::json;

namespace {

// The result refers to the argument or to the shared empty object, so the caller's JSON must
// outlive it.
const json& Object(const json& parameters) {
  static const json empty = json::object();
  if (parameters.is_null()) return empty;
  if (!parameters.is_object()) throw ParamError("\"par\" is not an object");
  return parameters;
}

// An integer member in [low, high], or empty when absent.
std::optional<int64_t> Integer(const json& par, const char* name, int64_t low, int64_t high) {
  auto it = par.find(name);
  if (it == par.end()) return std::nullopt;
  int64_t value;
  // The library counts unsigned numbers as integers too, so this test comes first. The bound is
  // checked before the cast because 18446744073709551615 would otherwise become -1. The cast of
  // the bound itself needs `high` not to be negative.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(high))
      throw ParamError(std::string("\"") + name + "\" is out of range");
    value = static_cast<int64_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    value = it->get<int64_t>();
  } else {
    // Floating-point numbers land here too, so 1.0 is refused where 1 passes, and so are true and
    // false.
    throw ParamError(std::string("\"") + name + "\" is not an integer");
  }
  if (value < low || value > high)
    throw ParamError(std::string("\"") + name + "\" is out of range");
  return value;
}

// Only the numbers 0 and 1 pass; a JSON true or false is an error.
bool Flag(const json& par, const char* name, bool otherwise) {
  std::optional<int64_t> value = Integer(par, name, 0, 1);
  return value ? *value == 1 : otherwise;
}

std::optional<std::string> Text(const json& par, const char* name, size_t longest) {
  auto it = par.find(name);
  if (it == par.end()) return std::nullopt;
  if (!it->is_string()) throw ParamError(std::string("\"") + name + "\" is not a text");
  // The length is in bytes, not characters, and is tested before the text is copied.
  if (it->get_ref<const std::string&>().size() > longest)
    throw ParamError(std::string("\"") + name + "\" is too long");
  return it->get<std::string>();
}

// The cast checks nothing: callers must first bound the value to 0..3, the range of Action.
Action ActionValue(int64_t value) { return static_cast<Action>(value); }

void ReadTargets(const json& par, ScanRequest& request) {
  auto it = par.find("trgts");
  if (it == par.end()) return;
  if (!it->is_array()) throw ParamError("\"trgts\" is not an array");
  if (it->size() > kMaxTargets) throw ParamError("\"trgts\" has too many entries");
  for (const json& target : *it) {
    if (!target.is_object()) throw ParamError("a target is not an object");
    std::optional<int64_t> action = Integer(target, "action", 0, 3);
    std::optional<std::string> id = Text(target, "id", 16);
    // Both members are required. When two targets carry the same id, the later one wins; an id
    // that is not listed keeps the request's default, kReport.
    if (!action || !id) throw ParamError("a target needs \"action\" and \"id\"");
    if (*id == "vir")
      request.virusAction = ActionValue(*action);
    else if (*id == "spy")
      request.spywareAction = ActionValue(*action);
    else
      throw ParamError("a target's \"id\" is neither \"vir\" nor \"spy\"");
  }
}

void ReadFiles(const json& par, ScanRequest& request) {
  auto it = par.find("files");
  if (it == par.end()) return;
  if (!it->is_array()) throw ParamError("\"files\" is not an array");
  if (it->size() > kMaxFiles) throw ParamError("\"files\" has too many entries");
  for (const json& file : *it) {
    if (!file.is_string()) throw ParamError("an entry of \"files\" is not a text");
    const std::string& text = file.get_ref<const std::string&>();
    if (text.size() > kMaxPathText) throw ParamError("an entry of \"files\" is too long");
    // Empty texts are dropped without an error, though they count towards kMaxFiles above.
    if (!text.empty()) request.files.push_back(text);
  }
}

}  // namespace

std::string FileExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension. "a.tar.GZ" gives "gz", and "name."
  // gives an empty text because nothing follows the dot.
  if (dot == std::string::npos || dot == 0) return "";
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool IsKnownType(const std::string& extension) {
  static const std::set<std::string> known = {
      "exe", "dll", "sys",  "com",  "scr", "cpl",  "ocx",  "drv", "efi",  "bat",  "cmd",
      "ps1", "vbs", "vbe",  "js",   "jse", "wsf",  "wsh",  "hta", "msi",  "msp",  "lnk",
      "pif", "doc", "docx", "docm", "xls", "xlsx", "xlsm", "ppt", "pptx", "pptm", "rtf",
      "pdf", "htm", "html", "zip",  "rar", "7z",   "cab",  "gz",  "tgz",  "tar",  "jar",
      "apk", "elf", "so",   "bin",  "iso", "img",  "chm",  "reg", "swf",  "eml",  "msg"};
  return known.count(extension) != 0;
}

std::vector<std::string> ParseExtensions(const std::string& text) {
  if (text.size() > kMaxExtensionsText) throw ParamError("the extension list is too long");
  std::vector<std::string> extensions;
  std::string current;
  // Ends the entry collected so far. Leading stars and dots are stripped, so "*.exe" and ".exe"
  // both give "exe", while "*.*" and the gap between two separators give no entry at all.
  auto flush = [&] {
    size_t start = 0;
    while (start < current.size() && (current[start] == '*' || current[start] == '.')) ++start;
    if (start < current.size()) extensions.push_back(current.substr(start));
    current.clear();
  };
  for (char c : text) {
    if (c == ';' || c == ',' || c == '|' || std::isspace(static_cast<unsigned char>(c)))
      flush();
    else
      current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The last entry has no separator after it, so it is stored here.
  flush();
  return extensions;
}

ScanRequest ParseScanParameters(const json& parameters) {
  const json& par = Object(parameters);
  ScanRequest request;
  if (std::optional<std::string> mode = Text(par, "mode", 16)) {
    if (*mode == "sysscan")
      request.systemScan = true;
    else if (*mode != "filescan")
      throw ParamError("\"mode\" is neither \"filescan\" nor \"sysscan\"");
  }
  ReadFiles(par, request);
  ReadTargets(par, request);
  request.archives = Flag(par, "arch", false);
  request.onlyKnown = Flag(par, "onlyknown", false);
  // The sense is inverted: "priority" 1 clears lowPriority, and an absent member leaves the scan
  // at low priority.
  request.lowPriority = !Flag(par, "priority", false);
  request.quarantine = Flag(par, "quar", false);
  // Called only for its check: a value other than 0 or 1 still fails the launch, and the result is
  // dropped.
  Flag(par, "processsysinf", false);
  if (std::optional<std::string> incl = Text(par, "incl", kMaxExtensionsText))
    request.include = ParseExtensions(*incl);
  if (std::optional<std::string> excl = Text(par, "excl", kMaxExtensionsText))
    request.exclude = ParseExtensions(*excl);
  return request;
}

FixRequest ParseFixParameters(const json& parameters) {
  const json& par = Object(parameters);
  FixRequest request;
  // An id, 0 included, settles the request: "files", "trgts" and "detection" are then neither read
  // nor checked.
  if (std::optional<int64_t> id = Integer(par, "id", 0, UINT32_MAX)) {
    request.id = static_cast<uint32_t>(*id);
    // Without "action" the value is 1, kClean, unlike the targets' default of kReport.
    request.action = ActionValue(Integer(par, "action", 0, 3).value_or(1));
    request.quarantine = Flag(par, "quar", false);
    return request;
  }
  request.byTarget = ParseScanParameters(par);
  request.quarantine = request.byTarget.quarantine;
  if (auto it = par.find("detection"); it != par.end()) {
    if (!it->is_object()) throw ParamError("\"detection\" is not an object");
    std::optional<std::string> file = Text(*it, "ref", kMaxPathText);
    if (!file || file->empty()) throw ParamError("\"detection\" names no object");
    // The whole record is kept, and its "ref" joins whatever "files" already named, so both are
    // handled by one request.
    request.detection = *it;
    request.byTarget.files.push_back(*file);
  }
  // Tested after "detection" has added its file. A "files" list of nothing but empty texts counts
  // as no files, while "mode" "sysscan" is enough by itself.
  if (request.byTarget.files.empty() && !request.byTarget.systemScan)
    throw ParamError("a removal needs \"id\", \"files\" or \"detection\"");
  return request;
}

}  // namespace kavo::scan
