// The engine's change notifications: any text gives the changed names or a description of its
// fault, never a crash or an uncaught exception, and the names always extend one another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  std::string error;
  if (settingssync::ChangedNames(text, names, error)) {
    for (size_t i = 1; i < names.size(); ++i)
      if (names[i].compare(0, names[i - 1].size(), names[i - 1]) != 0) std::abort();
  }
  return 0;
}
