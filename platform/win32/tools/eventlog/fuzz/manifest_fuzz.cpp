// The event manifest reader: an administrator's file, but any bytes must give a provider list or
// an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../manifest.h"

static void FuzzOne(const uint8_t* data, size_t size) {
  std::vector<win32::eventlog::ProviderDeclaration> providers;
  std::string error;
  eventlog_tool::ReadManifest(std::string_view(reinterpret_cast<const char*>(data), size),
                              &providers, &error);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOne(data, size);
  return 0;
}
