// Fuzz target of the winfw tool's command line: the input is its arguments separated by NUL
// bytes. Every command line is read as a command or refused with a message, never a crash or an
// exception; what is read names known properties and profiles, a fault the faults' file can hold,
// an event with its type and a namespace the packet filter can enter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_command_line.h"
#include "nft.h"
#include "tools/winfw/arguments.h"

using tolm_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm_fuzz::CommandLine line("winfw", data, size);
  winfw_tool::Command command;
  std::string error;
  const winfw_tool::Parsed parsed =
      winfw_tool::ParseArguments(line.argc(), line.argv(), &command, &error);
  if (parsed == winfw_tool::Parsed::kUsage) Check(!error.empty());
  if (parsed != winfw_tool::Parsed::kRun) return 0;
  using Verb = winfw_tool::Command::Verb;
  for (const winfw_tool::Assignment& a : command.assignments) Check(!a.name.empty());
  if (command.verb == Verb::kSet) Check(!command.profiles.empty());
  if (command.verb == Verb::kFaultAdd) {
    Check(!command.fault.call.empty() && command.fault.call.size() <= 128);
    Check(command.fault.times == -1 || command.fault.times >= 1);
    nlohmann::json({{"call", command.fault.call}}).dump();
  }
  if (command.verb == Verb::kEvent) Check(command.event.contains("type"));
  if (command.verb == Verb::kInstall)
    Check(command.enforceNamespace.empty() ||
          winfw::nft::IsNamespaceName(command.enforceNamespace));
  return 0;
}
