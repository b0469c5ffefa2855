// The kavo tool's command line: the request it sends to the engine service, or the sample file it
// writes, read without touching the service or a file (the program and its fuzz target share
// it). No state; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "samples.h"

namespace kavo_tool {

struct Command {
  enum class Kind { kSend, kSample } kind = Kind::kSend;
  nlohmann::json request;  // kSend: the tool's request ("op" and its members)
  std::string sampleKind;  // kSample: what to write, where and in which container
  std::string samplePath;
  kavo::samples::Container container = kavo::samples::Container::kNone;
};

enum class Parsed {
  kRun,    // `command` holds what to do
  kHelp,   // the usage on standard output
  kUsage,  // no command, or an unknown one: `error` (when not empty), then the usage (exit 2)
  kFail,   // a known command with wrong arguments: `error` (exit 1)
};

// argv[1] on; `error` is a sentence without the tool's name.
Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error);

}  // namespace kavo_tool
