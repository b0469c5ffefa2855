// Fuzz target of the actioncenter tool's command line: the input is its arguments separated by
// NUL bytes. Every command line is read as a command or refused with a message, never a crash;
// a message to post carries at most two buttons.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> line{"actioncenter", ""};
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      line.emplace_back();
    else
      line.back().push_back(static_cast<char>(data[i]));
  }
  std::vector<char*> argv;
  for (std::string& arg : line) argv.push_back(arg.data());
  actioncenter_tool::Command command;
  std::string error;
  const actioncenter_tool::Parsed parsed = actioncenter_tool::ParseArguments(
      static_cast<int>(argv.size()), argv.data(), &command, &error);
  if (parsed == actioncenter_tool::Parsed::kUsage) Check(!error.empty());
  if (parsed != actioncenter_tool::Parsed::kRun) return 0;
  Check(command.buttons.size() <= 2);
  return 0;
}
