// Fuzz target of the kavo tool's command line: the input is its arguments separated by NUL bytes.
// Every command line is read as a request, a sample to write or refused with a message, never a
// crash or an exception; every request names its operation and encodes for the channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_command_line.h"
#include "tools/kavo/arguments.h"

using tolm_fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm_fuzz::CommandLine line("kavo", data, size);
  kavo_tool::Command command;
  std::string error;
  const kavo_tool::Parsed parsed =
      kavo_tool::ParseArguments(line.argc(), line.argv(), &command, &error);
  if (parsed == kavo_tool::Parsed::kFail) Check(!error.empty());
  if (parsed != kavo_tool::Parsed::kRun || command.kind != kavo_tool::Command::Kind::kSend)
    return 0;
  Check(command.request.is_object() && command.request.contains("op") &&
        command.request["op"].is_string());
  command.request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
