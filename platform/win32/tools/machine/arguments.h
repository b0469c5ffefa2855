// The machine tool's command line: one command word (the program and its fuzz target share it).
#pragma once

#include <cstring>
#include <string>

#include "../common/tool_support.h"

namespace machine_tool {

enum class Command { kHelp, kCheck, kRestart, kRestarts, kRoot, kNetwork, kBad };

// kBad with what is wrong in `error` for a command line the tool cannot use.
inline Command ParseArguments(int argc, char** argv, std::string* error) {
  if (argc >= 2 && tools::IsHelp(argv[1])) return Command::kHelp;
  if (argc < 2) {
    *error = "no command given (check, restart, restarts, root or network)";
    return Command::kBad;
  }
  if (argc > 2) {
    *error = std::string("unexpected argument '") + argv[2] + "' after " + argv[1];
    return Command::kBad;
  }
  if (std::strcmp(argv[1], "check") == 0) return Command::kCheck;
  if (std::strcmp(argv[1], "restart") == 0) return Command::kRestart;
  if (std::strcmp(argv[1], "restarts") == 0) return Command::kRestarts;
  if (std::strcmp(argv[1], "root") == 0) return Command::kRoot;
  if (std::strcmp(argv[1], "network") == 0) return Command::kNetwork;
  *error =
      std::string("unknown command '") + argv[1] + "' (check, restart, restarts, root or network)";
  return Command::kBad;
}

}  // namespace machine_tool
