// The texts that callers hand the engine in their commands and setting calls, read into what the
// engine acts on. Any text gives a command or a CommandError with the status the call answers;
// nesting is bounded before a text is parsed. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::commands {

struct CommandError : std::runtime_error {
  CommandError(uint32_t status, const std::string& what)
      : std::runtime_error(what), status(status) {}
  uint32_t status;
};

constexpr size_t kMaxKey = 256;
constexpr size_t kMaxTopics = 256;
constexpr int kMaxDepth = 64;

// Parses a JSON text of at most `longest` bytes whose nesting is at most kMaxDepth; CommandError
// (wrong params) otherwise.
nlohmann::json ParseText(std::string_view text, size_t longest = 1u << 20);

// A setting or topic name: dot-separated parts of letters, digits, '_' and '-'.
bool IsValidKey(std::string_view key);

struct Launch {
  std::string session;
  std::string method;
  nlohmann::json parameters;  // null when absent
  nlohmann::json command;     // the whole command
};
struct Cancel {
  std::string session;
  uint32_t taskId = 0;  // 0 names no task
};
struct SetSetting {
  std::string key;
  nlohmann::json value;
};

Launch ParseLaunch(std::string_view text);
Cancel ParseCancel(std::string_view text);
std::vector<std::string> ParseSubscription(std::string_view text);
std::string ParseQuery(std::string_view text);
SetSetting ParseSetSetting(std::string_view text);
// {"sub": {"authority", "channel", "module"}}, each a string.
nlohmann::json ParseChannelSubscription(std::string_view text);

// The notification of a changed setting: the key's parts as nested objects, the value at the leaf.
nlohmann::json NestedChange(std::string_view key, const nlohmann::json& value);

}  // namespace kavo::commands
