// The customization file's reader: an administrator's file, but any bytes give a customization
// or an error naming the line, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "customization_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  brenlow::ParseCustomization(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  return 0;
}
