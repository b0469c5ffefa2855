// The parameters of the engine's "scan" and "fixinf" tasks, read from a launch's "par" into what
// the scanner acts on. Every member is checked for its type and range, and lists and texts are
// bounded, so that any "par" gives a request or a ParamError. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavo::scan {

struct ParamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the engine does with a detection: the values that "action" carries.
enum class Action : int { kReport = 0, kClean = 1, kDelete = 2, kRename = 3 };

constexpr size_t kMaxFiles = 4096;
constexpr size_t kMaxPathText = 32767;
constexpr size_t kMaxExtensionsText = 4096;
constexpr size_t kMaxTargets = 16;

struct ScanRequest {
  std::vector<std::string> files;  // UTF-8 Windows paths as given
  bool systemScan = false;         // "mode" "sysscan": the machine's system folders
  bool archives = false;
  bool onlyKnown = false;
  bool lowPriority = true;           // "priority" 0
  std::vector<std::string> include;  // extensions, lower case, without the dot
  std::vector<std::string> exclude;
  Action virusAction = Action::kReport;
  Action spywareAction = Action::kReport;
  bool quarantine = false;  // "quar" 1: what is removed goes into the quarantine
};

struct FixRequest {
  // By detection id ("id" with "action"), or by target (a scan of the objects in "files" or of
  // the file of a "detection" record, with the actions of "trgts").
  std::optional<uint32_t> id;
  Action action = Action::kClean;
  bool quarantine = false;
  ScanRequest byTarget;
  std::optional<nlohmann::json> detection;
};

// "par" as the launch gave it (null when absent).
ScanRequest ParseScanParameters(const nlohmann::json& parameters);
FixRequest ParseFixParameters(const nlohmann::json& parameters);

// The extension of a file's name, lower case, without the dot; empty when it has none (".profile"
// has none).
std::string FileExtension(const std::string& name);
// Whether "onlyknown" scans files of this extension (as FileExtension gives it): the types that
// can carry code or hold other files.
bool IsKnownType(const std::string& extension);

// An extension list ("exe;dll", "*.exe, *.com", ".js"), lower case; ParamError past the bound.
std::vector<std::string> ParseExtensions(const std::string& text);

}  // namespace kavo::scan
