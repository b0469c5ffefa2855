// The texts of the quarantine's tasks. Read: the parameters from what a caller launched, the
// quarantine tool's "action" ("list" or "delete", in "par" or beside "methd") and "qrid", and a
// restore's "qrid" and "restfile"; any value gives a request or a ParamsError, and numbers out of
// range and members of the wrong type are errors, never guessed at. Written: the item's names and
// paths, whatever bytes they hold, as JSON strings. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavo::quarantine {

struct ParamsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The longest path a restore takes.
constexpr size_t kMaxPath = 4096;

struct ToolRequest {
  enum class Action { kList, kDelete };
  Action action = Action::kList;
  int64_t qrid = 0;  // a delete's item, 1 or more
};

struct RestoreRequest {
  int64_t qrid = 0;
  // An absolute path instead of the item's own: a Windows one ("C:\...", "\\?\unix\...") or
  // one of the machine's own.
  std::optional<std::string> restfile;
};

// `command` is the whole launch command, `parameters` its "par" (null when absent).
ToolRequest ReadToolRequest(const nlohmann::json& command, const nlohmann::json& parameters);
RestoreRequest ReadRestoreRequest(const nlohmann::json& parameters);

// An item id: a JSON integer from 1 to INT64_MAX.
int64_t ReadQrid(const nlohmann::json& value);

// A path the store accepts: absolute, at most kMaxPath bytes, without NUL bytes or ".." parts.
bool IsAcceptablePath(const std::string& path);
// A full Windows path with a drive ("C:\x") or the "\\?\" prefix, at most kMaxPath bytes, without
// NUL bytes; what it names is for the stand-in's path functions to find.
bool IsWindowsForm(const std::string& path);

// Appends `value` as a JSON string; bytes that are not well-formed UTF-8 become U+FFFD.
void AppendJsonString(std::string* out, std::string_view value);

}  // namespace kavo::quarantine
