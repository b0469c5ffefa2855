// The winfw tool's command line: the command, its profiles, rule, NAME=VALUE assignments, fault,
// network event or namespace, read without asking the service or the registry (the program and
// its fuzz target share it). No state; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "faults.h"

namespace winfw_tool {

// A rule property or profile value in its canonical spelling, with its JSON value.
struct Assignment {
  std::string name;
  nlohmann::json value;
};

struct Command {
  enum class Verb {
    kShow,
    kSet,         // profiles, assignments
    kRuleAdd,     // name, assignments
    kRuleSet,     // name, assignments in order (enable and disable set Enabled)
    kRuleDelete,  // name
    kFaultClear,
    kFaultList,
    kFaultAdd,  // fault
    kEvent,     // event
    kInstall,   // enforceNamespace (empty: none)
    kUninstall,
  } verb = Verb::kShow;
  bool asJson = false;
  std::vector<long> profiles;  // profile types: 1 domain, 2 private, 4 public
  std::string name;
  std::vector<Assignment> assignments;
  winfw::faults::Fault fault;
  nlohmann::json event;
  std::string enforceNamespace;
};

enum class Parsed {
  kRun,    // `command` holds what to do
  kHelp,   // the usage on standard output
  kUsage,  // a command line the tool cannot use: `error`, then the usage (exit 2)
};

// argv[1] on; `error` is a sentence without the tool's name.
Parsed ParseArguments(int argc, char** argv, Command* command, std::string* error);

}  // namespace winfw_tool
