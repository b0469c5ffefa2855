// Fuzz target of the actioncenter tool's command line: the input is its arguments separated by
// NUL bytes. Every command line is read as a command or refused with a message, never a crash;
// a message to post carries at most two buttons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "fuzz_command_line.h"

using tolm_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm_fuzz::CommandLine line("actioncenter", data, size);
  actioncenter_tool::Command command;
  std::string error;
  const actioncenter_tool::Parsed parsed =
      actioncenter_tool::ParseArguments(line.argc(), line.argv(), &command, &error);
  if (parsed == actioncenter_tool::Parsed::kUsage) Check(!error.empty());
  if (parsed != actioncenter_tool::Parsed::kRun) return 0;
  Check(command.buttons.size() <= 2);
  return 0;
}
