// The machine tool's command line: a command word and, for the commands that make folders and
// write files of the machine, their mode, paths and line (the program and its fuzz target share
// it).
#pragma once

#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/tool_support.h"

namespace machine_tool {

enum class Command {
  kHelp,
  kCheck,
  kRestart,
  kRestarts,
  kRoot,
  kNetwork,
  kFolder,
  kWrite,
  kAddLine,
  kBad
};

// What `folder`, `write` and `add-line` act on.
struct Request {
  mode_t mode = 0;
  std::vector<std::string> paths;  // Windows paths of the machine
  std::string line;                // add-line's line
};

constexpr char kCommands[] = "check, restart, restarts, root, network, folder, write or add-line";

// An octal mode of at most 07777 ("755", "0700", "1777"); false for anything else.
inline bool ParseMode(const char* text, mode_t* mode) {
  if (text == nullptr || *text == 0 || std::strlen(text) > 5) return false;
  unsigned long value = 0;
  for (const char* c = text; *c != 0; ++c) {
    if (*c < '0' || *c > '7') return false;
    value = value * 8 + static_cast<unsigned long>(*c - '0');
  }
  if (value > 07777) return false;
  *mode = static_cast<mode_t>(value);
  return true;
}

// kBad with what is wrong in `error` for a command line the tool cannot use; the arguments of
// folder, write and add-line go to *request when it is given.
inline Command ParseArguments(int argc, char** argv, std::string* error,
                              Request* request = nullptr) {
  if (argc >= 2 && tools::IsHelp(argv[1])) return Command::kHelp;
  if (argc < 2) {
    *error = std::string("no command given (") + kCommands + ")";
    return Command::kBad;
  }
  Request parsed;
  auto withMode = [&](Command command, int count, bool more) {
    // argv[2] the mode, then `count` arguments (or more, with `more`).
    if (argc < 3 + count || (!more && argc > 3 + count)) {
      *error = std::string(argv[1]) + ": " +
               (argc < 3 + count ? "missing arguments"
                                 : "unexpected argument '" + std::string(argv[3 + count]) + "'") +
               " (see --help)";
      return Command::kBad;
    }
    if (!ParseMode(argv[2], &parsed.mode)) {
      *error = std::string(argv[1]) + ": '" + argv[2] + "' is not an octal mode";
      return Command::kBad;
    }
    for (int i = 3; i < argc; ++i) {
      if (argv[i][0] == 0) {
        *error = std::string(argv[1]) + ": an empty argument";
        return Command::kBad;
      }
      parsed.paths.emplace_back(argv[i]);
    }
    if (command == Command::kAddLine) {
      parsed.line = parsed.paths.back();
      parsed.paths.pop_back();
      if (parsed.line.find('\n') != std::string::npos) {
        *error = "add-line: the line holds a line break";
        return Command::kBad;
      }
    }
    if (request != nullptr) *request = parsed;
    return command;
  };
  if (std::strcmp(argv[1], "folder") == 0) return withMode(Command::kFolder, 1, true);
  if (std::strcmp(argv[1], "write") == 0) return withMode(Command::kWrite, 1, false);
  if (std::strcmp(argv[1], "add-line") == 0) return withMode(Command::kAddLine, 2, false);
  if (argc > 2) {
    *error = std::string("unexpected argument '") + argv[2] + "' after " + argv[1];
    return Command::kBad;
  }
  if (std::strcmp(argv[1], "check") == 0) return Command::kCheck;
  if (std::strcmp(argv[1], "restart") == 0) return Command::kRestart;
  if (std::strcmp(argv[1], "restarts") == 0) return Command::kRestarts;
  if (std::strcmp(argv[1], "root") == 0) return Command::kRoot;
  if (std::strcmp(argv[1], "network") == 0) return Command::kNetwork;
  *error = std::string("unknown command '") + argv[1] + "' (" + kCommands + ")";
  return Command::kBad;
}

}  // namespace machine_tool
