/*
 * Joins the quarantine store to the engine: JSON requests become store calls, and their outcomes
 * become JSON again. RegisterQuarantine sets this up, with two methods for tasks and four tool
 * requests, all sharing one store. The two kinds answer differently: a failed task gives "status"
 * 1 with the engine's code in "err1", while a tool request gives the code itself in "r". Tasks
 * speak in Windows paths, converted on the way out by the list and on the way in by a restore,
 * whereas an add hands its path to the store as it came.
 */
#include "quarantine_tasks.h"

#include <filesystem>

#include "kavoapi/kavoapi.h"
#include "quarantine_params.h"
#include "win32/path.h"
#include "win32/utf.h"

namespace kavo::quarantine {
namespace {

using nlohmann::json;

// The store keeps the machine's own path of an item; its callers name files as Windows does.
std::string WindowsForm(std::string_view posix) {
  return win32::Utf16ToUtf8(win32::ToWindowsPath(std::filesystem::path(std::string(posix))));
}

// "status" only says that the task failed; the engine's result code travels in "err1".
json TaskFailure(uint32_t status, const std::string& error) {
  return {{"status", 1}, {"err1", status}, {"error", error}};
}

json Completion(const Outcome& outcome) {
  if (!outcome.ok()) return TaskFailure(outcome.status, outcome.error);
  return {{"status", 0}};
}

// A missing setting, zero, a negative number or a value that is no integer all give `otherwise`,
// so a bound can never be set to 0. The unsigned branch keeps values above INT64_MAX whole.
uint64_t PositiveSetting(engine::Engine& engine, const std::string& key, uint64_t otherwise) {
  std::optional<json> value = engine.SettingValue(key);
  if (value && value->is_number_unsigned() && value->get<uint64_t>() > 0)
    return value->get<uint64_t>();
  if (value && value->is_number_integer() && value->get<int64_t>() > 0)
    return static_cast<uint64_t>(value->get<int64_t>());
  return otherwise;
}

json ToolAnswer(const Outcome& outcome) {
  if (!outcome.ok()) return {{"r", outcome.status}, {"error", outcome.error}};
  return {{"r", NORVKAVO_OK}, {"qrid", outcome.qrid}};
}

const char* HoldName(HoldPoint point) {
  switch (point) {
    case HoldPoint::kCopied:
      return "copied";
    case HoldPoint::kCommitted:
      return "committed";
    case HoldPoint::kWritten:
      return "written";
    case HoldPoint::kLinked:
      return "linked";
    case HoldPoint::kNone:
      break;
  }
  return "";
}

json ToolAdd(Store& store, const json& request) {
  auto text = [&](const char* name) -> std::optional<std::string> {
    // A member of another type counts as absent, so a "path" that is a number gets the same answer
    // as no path.
    auto it = request.find(name);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> path = text("path");
  std::optional<std::string> name = text("iname");
  std::optional<std::string> type = text("itype");
  if (!path || !name || !type)
    return {{"r", NORVKAVO_WRONG_PARAMS},
            {"error", "\"path\", \"iname\" and \"itype\" are needed"}};
  std::optional<int64_t> time;
  // Without "time" the optional stays empty and the store takes the present time; 0 is a valid
  // time and is passed on.
  if (auto it = request.find("time"); it != request.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0)
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "\"time\" is not a time"}};
    time = it->get<int64_t>();
  }
  HoldPoint hold = HoldPoint::kNone;
  if (std::optional<std::string> at = text("hold")) {
    // Only the two points an add can reach are taken; those of a restore are set through
    // "quarantine-hold-restore".
    if (*at == "copied")
      hold = HoldPoint::kCopied;
    else if (*at == "committed")
      hold = HoldPoint::kCommitted;
    else
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "unknown hold point"}};
  }
  return ToolAnswer(store.Add(*path, *name, *type, time, hold));
}

}  // namespace

Bounds BoundsFromSettings(engine::Engine& engine) {
  Bounds bounds;
  // The defaults of a fresh Bounds serve as the fallback, so with no settings the limits are 16
  // GiB and 100000 items.
  bounds.maxBytes = PositiveSetting(engine, "kavo.standin.quarantine.max_bytes", bounds.maxBytes);
  bounds.maxItems = PositiveSetting(engine, "kavo.standin.quarantine.max_items", bounds.maxItems);
  return bounds;
}

json RunQuarantineTool(Store& store, bool administrator, const json& command,
                       const json& parameters) {
  // Tested before the parameters are read, so other callers get the same answer whatever they
  // sent.
  if (!administrator) return TaskFailure(NORVKAVO_ACCESS_DENIED, "Access denied");
  ToolRequest request;
  try {
    request = ReadToolRequest(command, parameters);
  } catch (const ParamsError& error) {
    return TaskFailure(NORVKAVO_WRONG_PARAMS, error.what());
  }
  if (request.action == ToolRequest::Action::kList) {
    // The answer is put together as text around the array that the store appends, and is returned
    // as a JSON string holding that text, while failures and deletes return objects. If the list
    // fails, the half-built text is dropped.
    std::string text = "{\"status\":0,\"quartool\":";
    if (!store.AppendList(&text, WindowsForm))
      return TaskFailure(NORVKAVO_OPERATION_FAILED, "the quarantine cannot be read");
    text += '}';
    return text;
  }
  return Completion(store.Delete(request.qrid));
}

json RunRestore(Store& store, bool administrator, const json& parameters) {
  if (!administrator) return TaskFailure(NORVKAVO_ACCESS_DENIED, "Access denied");
  RestoreRequest request;
  try {
    request = ReadRestoreRequest(parameters);
  } catch (const ParamsError& error) {
    return TaskFailure(NORVKAVO_WRONG_PARAMS, error.what());
  }
  // A path that is already the machine's own is used as it stands; one such as "C:\x" does not
  // start with "/" and is converted first.
  if (request.restfile && !IsAcceptablePath(*request.restfile)) {
    std::optional<std::filesystem::path> posix =
        win32::ToPosixPath(win32::Utf8ToUtf16(*request.restfile));
    // The converted path is checked again because IsWindowsForm lets ".." parts through and the
    // conversion may change the length.
    if (!posix || !IsAcceptablePath(posix->string()))
      return TaskFailure(NORVKAVO_WRONG_PARAMS, "\"restfile\" is not a path of the machine");
    request.restfile = posix->string();
  }
  // With no "restfile" the optional is empty and the item goes back to its original path.
  return Completion(store.Restore(request.qrid, request.restfile));
}

void RegisterQuarantine(engine::Engine& engine, std::shared_ptr<Store> store) {
  // Whoever shows the quarantine hears when its items change: a scan's removals, the tool's adds,
  // restores and deletions of any caller.
  store->SetChangeListener([&engine] {
    // Runs on whichever thread changed the store and holds the engine by reference, so the engine
    // must outlive such changes. The topic is pasted into the JSON unescaped and so must not
    // contain quotes or backslashes.
    engine.Announce(kContentChangedTopic, R"({"rl":")" + std::string(kContentChangedTopic) + "\"}");
  });
  // Each handler keeps its own shared_ptr, so the store lives as long as any of them. This one
  // also passes the whole command, since the action may stand outside "par".
  engine.RegisterMethod("quartool", [store](engine::TaskRun& run) {
    return RunQuarantineTool(*store, run.administrator(), run.command(), run.parameters());
  });
  engine.RegisterMethod("unquar", [store](engine::TaskRun& run) {
    return RunRestore(*store, run.administrator(), run.parameters());
  });
  engine.RegisterToolRequest("quarantine-add",
                             [store](const json& request) { return ToolAdd(*store, request); });
  engine.RegisterToolRequest("quarantine-list", [store](const json&) -> json {
    std::optional<json> items = store->ListJson();
    if (!items)
      return {{"r", NORVKAVO_OPERATION_FAILED}, {"error", "the quarantine cannot be read"}};
    return {{"r", NORVKAVO_OK}, {"quartool", *items}};
  });
  engine.RegisterToolRequest("quarantine-hold-restore", [store](const json& request) -> json {
    std::string at = request.value("hold", std::string());
    if (at != "written" && at != "linked")
      return {{"r", NORVKAVO_WRONG_PARAMS}, {"error", "unknown hold point"}};
    // Only two names are left after the check above. The hold applies to the next restore, whoever
    // starts it, and "quarantine-held" then tells when that restore has reached it.
    store->HoldNextRestore(at == "written" ? HoldPoint::kWritten : HoldPoint::kLinked);
    return {{"r", NORVKAVO_OK}};
  });
  engine.RegisterToolRequest("quarantine-held", [store](const json&) -> json {
    return {{"r", NORVKAVO_OK}, {"held", HoldName(store->Held())}};
  });
}

}  // namespace kavo::quarantine
