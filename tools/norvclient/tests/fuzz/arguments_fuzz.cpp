// Fuzz target of norvclient's command line: the input is its arguments separated by NUL bytes.
// Every command line is read as a command or refused with a reason, never a crash; what is read
// stays within the bounds the tool gives its options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "arguments.h"
#include "fuzz_command_line.h"

using tolm_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm_fuzz::CommandLine line("norvclient", data, size);
  norvclient::Command command;
  std::string error;
  const norvclient::Parsed parsed =
      norvclient::ParseArguments(line.argc(), line.argv(), &command, &error);
  if (parsed == norvclient::Parsed::kUsage) Check(!error.empty());
  if (parsed != norvclient::Parsed::kRun) return 0;
  Check(command.count >= 0 && command.count <= 86400);
  Check(command.seconds >= 0 && command.seconds <= 86400);
  Check(!command.clientId.empty());
  if (command.action == norvclient::Action::kAlert) Check(!command.alertType.empty());
  if (command.action == norvclient::Action::kEventsAdd) Check(!command.eventType.empty());
  return 0;
}
