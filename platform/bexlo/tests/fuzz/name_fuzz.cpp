// Feeds arbitrary bytes as a channel name, as a sender names the server it wants and the channel
// of its own: the callback-name parser and the endpoint's file name must never read out of bounds,
// a parsed callback name must hold what the library would write, and a file name never leaves its
// folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (auto owner = bexlo::CallbackNameOwner(name)) {
    if (owner->pid <= 0) std::abort();
  }
  if (bexlo::IsValidName(name)) {
    std::string leaf = bexlo::EndpointLeaf(name);
    if (leaf.empty() || leaf.size() > 96 || leaf.find('/') != std::string::npos ||
        leaf.find('\0') != std::string::npos || leaf[0] == '.')
      std::abort();
  }
  return 0;
}
