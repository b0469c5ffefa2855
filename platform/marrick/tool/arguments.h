// The flyer tool's command line: the command and its numbers, read without touching the records
// (the program and its fuzz target share it). No state; thread-safe.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace flyer_tool {

inline std::optional<long> Number(const std::string& text, long min, long max) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value < min || value > max) return std::nullopt;
  return value;
}

struct Command {
  enum class Verb { kList, kClick, kDismiss } verb;
  std::optional<long> session;  // list --session
  bool asJson = false;          // list --json
  std::string id;               // click, dismiss
  int button = 0;               // click --button (0: the flyer itself)
};

// The command (argv[1] on, argc at least 2); false, with the usage message's text in `error`, for
// a command line the tool cannot use.
inline bool ParseArguments(int argc, char** argv, Command* parsed, std::string* error) {
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "list") {
    parsed->verb = Command::Verb::kList;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--json") {
        parsed->asJson = true;
      } else if (args[i] == "--session" && i + 1 < args.size()) {
        parsed->session = Number(args[++i], 0, 0xFFFFFFFFl);
        if (!parsed->session) {
          *error = "list: --session: '" + args[i] + "' is not a session id";
          return false;
        }
      } else {
        *error = "list: unknown option '" + args[i] + "'";
        return false;
      }
    }
    return true;
  }
  if (command == "click") {
    if (args.size() != 1 && !(args.size() == 3 && args[1] == "--button")) {
      *error = "click: wrong arguments (usage: flyer click ID [--button N])";
      return false;
    }
    parsed->verb = Command::Verb::kClick;
    parsed->id = args[0];
    if (args.size() == 3) {
      std::optional<long> n = Number(args[2], 1, 4);
      if (!n) {
        *error = "click: --button: '" + args[2] + "' is not 1 to 4";
        return false;
      }
      parsed->button = static_cast<int>(*n);
    }
    return true;
  }
  if (command == "dismiss") {
    if (args.size() != 1) {
      *error = "dismiss: wrong number of arguments";
      return false;
    }
    parsed->verb = Command::Verb::kDismiss;
    parsed->id = args[0];
    return true;
  }
  *error = "unknown command '" + command + "'";
  return false;
}

}  // namespace flyer_tool
