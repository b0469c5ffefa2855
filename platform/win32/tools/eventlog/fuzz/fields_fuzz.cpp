// The fields of an event record, as a reader finds them in another account's log: any bytes
// give fields or none, and what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "win32/eventlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto fields = win32::eventlog::DecodeFields(bytes);
  if (fields) {
    if (win32::eventlog::EncodeFields(*fields) != bytes) std::abort();
    for (const auto& field : *fields) (void)win32::eventlog::FieldText(field);
  }
  return 0;
}
