/*
 * Reads the JSON texts of commands into typed values, and reports what does not fit as a
 * CommandError with a status. Each text passes through ParseText, which bounds its length and
 * nesting before the JSON library builds a tree; the command parsers then require an object and
 * pick members from it. NestedChange works the other way and unfolds a dotted key into nested
 * objects.
 */
#include "commands.h"

#include "kavoapi/kavoapi.h"

namespace kavo::commands {
namespace {

// Counts open brackets without parsing, and skips strings so that "[[[" inside a text adds
// nothing. Exactly kMaxDepth levels pass. Stray closing brackets can push the count below zero,
// but the parser refuses such a text at the first of them.
void CheckDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) throw CommandError(NORVKAVO_WRONG_PARAMS, "nested too deeply");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

// An absent member reads as null, so one type check in the caller covers both cases. The reference
// points into `object`, which must outlive it.
const nlohmann::json& Member(const nlohmann::json& object, const char* name) {
  static const nlohmann::json kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

nlohmann::json ParseObject(std::string_view text) {
  nlohmann::json document = ParseText(text);
  if (!document.is_object()) throw CommandError(NORVKAVO_WRONG_PARAMS, "not a JSON object");
  return document;
}

// A missing, empty or non-text session gives the session status, not the wrong-parameters status
// used for other members.
std::string SessionOf(const nlohmann::json& command) {
  const nlohmann::json& session = Member(command, "sess");
  if (!session.is_string() || session.get_ref<const std::string&>().empty())
    throw CommandError(NORVKAVO_SESSION_NOT_FOUND, "no \"sess\"");
  return session.get<std::string>();
}

std::string KeyOf(const nlohmann::json& command) {
  const nlohmann::json& key = Member(command, "rl");
  if (!key.is_string() || !IsValidKey(key.get_ref<const std::string&>()))
    throw CommandError(NORVKAVO_WRONG_PARAMS, "no valid \"rl\"");
  return key.get<std::string>();
}

}  // namespace

nlohmann::json ParseText(std::string_view text, size_t longest) {
  if (text.size() > longest) throw CommandError(NORVKAVO_WRONG_PARAMS, "text too long");
  CheckDepth(text);
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) throw CommandError(NORVKAVO_WRONG_PARAMS, "not JSON");
  return document;
}

bool IsValidKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  // True while the current part has no character yet, which refuses ".a", "a..b" and "a." but
  // accepts "a.b".
  bool partStart = true;
  for (char c : key) {
    if (c == '.') {
      if (partStart) return false;
      partStart = true;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
    partStart = false;
  }
  return !partStart;
}

Launch ParseLaunch(std::string_view text) {
  nlohmann::json command = ParseObject(text);
  Launch launch;
  launch.session = SessionOf(command);
  const nlohmann::json& method = Member(command, "methd");
  if (!method.is_string()) throw CommandError(NORVKAVO_WRONG_PARAMS, "no \"methd\"");
  launch.method = method.get<std::string>();
  launch.parameters = Member(command, "par");
  // Moved last, because `method` and the value copied into parameters are read out of this object.
  launch.command = std::move(command);
  return launch;
}

Cancel ParseCancel(std::string_view text) {
  nlohmann::json command = ParseObject(text);
  Cancel cancel;
  cancel.session = SessionOf(command);
  const nlohmann::json& parameters = Member(command, "par");
  // A "par" that is absent or not an object is no error; taskId then keeps its default.
  if (parameters.is_object()) {
    const nlohmann::json& id = Member(parameters, "tskid");
    // Null, an absent id and a signed zero ("-0") leave taskId untouched; -1, 1.5 and 4294967296
    // are refused.
    if (id.is_number_unsigned() && id.get<uint64_t>() <= UINT32_MAX)
      cancel.taskId = id.get<uint32_t>();
    else if (!id.is_null() && !(id.is_number_integer() && id.get<int64_t>() == 0))
      throw CommandError(NORVKAVO_WRONG_PARAMS, "\"tskid\" is not a task id");
  }
  return cancel;
}

std::vector<std::string> ParseSubscription(std::string_view text) {
  nlohmann::json command = ParseObject(text);
  const nlohmann::json& names = Member(command, "sub");
  // The count is checked before any entry is read. Repeated topics are kept, in the order given.
  if (!names.is_array() || names.size() > kMaxTopics)
    throw CommandError(NORVKAVO_WRONG_PARAMS, "\"sub\" is not a list of topics");
  std::vector<std::string> topics;
  for (const nlohmann::json& name : names) {
    if (!name.is_string() || !IsValidKey(name.get_ref<const std::string&>()))
      throw CommandError(NORVKAVO_WRONG_PARAMS, "a topic is not a valid name");
    topics.push_back(name.get<std::string>());
  }
  return topics;
}

std::string ParseQuery(std::string_view text) { return KeyOf(ParseObject(text)); }

SetSetting ParseSetSetting(std::string_view text) {
  nlohmann::json command = ParseObject(text);
  SetSetting set;
  set.key = KeyOf(command);
  // Looked up directly, not through Member, because null is a value that may be set and must
  // differ from an absent "rv".
  auto it = command.find("rv");
  if (it == command.end()) throw CommandError(NORVKAVO_WRONG_PARAMS, "no \"rv\"");
  set.value = *it;
  return set;
}

nlohmann::json ParseChannelSubscription(std::string_view text) {
  nlohmann::json command = ParseObject(text);
  const nlohmann::json& sub = Member(command, "sub");
  if (!sub.is_object()) throw CommandError(NORVKAVO_WRONG_PARAMS, "no \"sub\" object");
  nlohmann::json channel = nlohmann::json::object();
  // Only these three members are copied, so others in "sub" do not reach the result.
  for (const char* name : {"authority", "channel", "module"}) {
    const nlohmann::json& value = Member(sub, name);
    if (!value.is_string()) throw CommandError(NORVKAVO_WRONG_PARAMS, "a member is missing");
    channel[name] = value;
  }
  return channel;
}

// Builds from the last part outwards: "a.b" with 5 first gives {"b":5}, then {"a":{"b":5}}. The
// key must be one that IsValidKey accepts, since the parts are cut without further checks.
nlohmann::json NestedChange(std::string_view key, const nlohmann::json& value) {
  nlohmann::json leaf = value;
  size_t end = key.size();
  while (true) {
    // The search starts before `end`, which after the first round is the position of the dot
    // already used.
    size_t dot = key.rfind('.', end == 0 ? 0 : end - 1);
    size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    nlohmann::json level = nlohmann::json::object();
    level[std::string(key.substr(start, end - start))] = std::move(leaf);
    leaf = std::move(level);
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  return leaf;
}

}  // namespace kavo::commands
