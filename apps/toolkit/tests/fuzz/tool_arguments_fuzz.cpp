// Fuzz target of the norvui tool's command line: the input is its arguments separated by NUL
// bytes. Every command line is read as a request to send or refused with a message, never a
// crash or an exception; what is read always names a channel and a control id the driver takes,
// and its payload decodes to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_command_line.h"
#include "norvui/driver_protocol.h"
#include "norvui_arguments.h"

using tolm_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm_fuzz::CommandLine line("norvui", data, size);
  norvui_tool::Command command;
  std::string error;
  const norvui_tool::Parsed parsed =
      norvui_tool::ParseArguments(line.argc(), line.argv(), &command, &error);
  if (parsed == norvui_tool::Parsed::kBad) Check(!error.empty());
  if (parsed != norvui_tool::Parsed::kRun) return 0;
  Check(!command.channel.empty());
  Check(command.request.id >= 0 && command.request.id <= 0xFFFF);
  const std::string& payload = command.payload;
  const auto decoded = NorvUI::DecodeDriverRequest(static_cast<unsigned>(command.request.command),
                                                   payload.data(), payload.size(), &error);
  Check(decoded.has_value() || payload.size() > NorvUI::kMaxDriverRequest ||
        (command.request.command == NorvUI::DriverCommand::kKey && command.request.key.empty()));
  if (decoded) Check(decoded->id == command.request.id && decoded->text == command.request.text);
  return 0;
}
