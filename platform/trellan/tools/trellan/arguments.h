// The trellan tool's command line: the command, the operator id and the item, read without touching
// the credentials (the program and its fuzz target share it). No state; thread-safe.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace trellan_tool {

inline bool ParseOperator(const std::string& text, uint32_t& id) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return !text.empty() && error == std::errc() && end == text.data() + text.size() && id != 0;
}

struct Command {
  enum class Verb { kHelp, kShow, kSet, kClear } verb;
  uint32_t id = 0;
  std::string item;                  // set, clear (empty: every item)
  std::optional<std::string> value;  // set: the value ("-": a line of standard input)
};

// The command (argv[1] on); false, with the usage message's text in `error`, for a command line the
// tool cannot use.
inline bool ParseArguments(int argc, char** argv, Command* parsed, std::string* error) {
  if (argc < 2) {
    *error = "no command given";
    return false;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "/?") {
    parsed->verb = Command::Verb::kHelp;
    return true;
  }
  if (argc < 3) {
    *error = command + ": no operator given";
    return false;
  }
  if (!ParseOperator(argv[2], parsed->id)) {
    *error = std::string("'") + argv[2] + "' is not an operator id (1 to 4294967295)";
    return false;
  }
  if (command == "show") {
    if (argc != 3) {
      *error = "show takes OPERATOR only";
      return false;
    }
    parsed->verb = Command::Verb::kShow;
    return true;
  }
  if (command == "set") {
    if (argc != 5) {
      *error = "set takes OPERATOR ITEM VALUE";
      return false;
    }
    parsed->verb = Command::Verb::kSet;
    parsed->item = argv[3];
    parsed->value = argv[4];
    return true;
  }
  if (command == "clear") {
    if (argc > 4) {
      *error = "clear takes OPERATOR [ITEM]";
      return false;
    }
    parsed->verb = Command::Verb::kClear;
    if (argc == 4) parsed->item = argv[3];
    return true;
  }
  *error = "unknown command '" + command + "'";
  return false;
}

}  // namespace trellan_tool
