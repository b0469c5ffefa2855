// Fuzz target of the installer stand-in's command line: NUL-separated arguments either parse
// into a removal with a product code or fail with a reason; the same bytes as the installer
// service's request decode into at most its number of arguments or fail with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments(1);
  for (size_t i = 0; i < size && arguments.size() < 64; ++i) {
    if (data[i] == 0)
      arguments.emplace_back();
    else
      arguments.back().push_back(static_cast<char>(data[i]));
  }
  std::string error;
  const auto line = msiexec::ParseCommandLine(arguments, &error);
  if (line && !msiexec::IsProductCode(line->productCode)) std::abort();
  if (!line && error.empty()) std::abort();
  error.clear();
  const auto request = msiexec::DecodeServiceRequest(data, size, &error);
  if (request && request->size() > msiexec::kMaxServiceArguments) std::abort();
  if (!request && error.empty()) std::abort();
  return 0;
}
