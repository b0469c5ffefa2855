// Fuzz target for the resource table reader: the input is a module's resource table as its bytes
// may be damaged. Every entry the reader hands out must lie inside the input, and a table the
// reader accepts must be read the same way a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "win32/resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> first, second;
  auto collect = [&](std::vector<std::string>* into) {
    return win32::resources::ReadTable(data, size,
                                       [&](std::string_view type, std::string_view name,
                                           const unsigned char* bytes, std::size_t length) {
                                         if (bytes < data || bytes + length > data + size)
                                           std::abort();
                                         into->push_back(std::string(type) + "/" +
                                                         std::string(name) + "/" +
                                                         std::to_string(length));
                                       });
  };
  bool accepted = collect(&first);
  if (collect(&second) != accepted || first != second) std::abort();
  return 0;
}
