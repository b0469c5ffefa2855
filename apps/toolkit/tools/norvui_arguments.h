// The norvui tool's command line: the dialog's channel and the driver request, read without
// sending anything (the program and its fuzz target share it). No state; thread-safe.
#pragma once

#include <string>

#include "norvui/driver_protocol.h"

namespace norvui_tool {

struct Command {
  std::string channel;  // the dialog's driver channel
  NorvUI::DriverRequest request;
  std::string grabFile;  // grab: where the PNG goes
  std::string payload;   // the request encoded for the channel
};

enum class Parsed {
  kRun,    // `command` holds what to send
  kHelp,   // --help: the usage on standard output
  kUsage,  // a command line the tool cannot use: `error` (when not empty), then the usage
  kBad,    // an argument of a known command is wrong: `error` only
};

// argv[1] on; `error` is a sentence without the tool's name.
Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error);

}  // namespace norvui_tool
