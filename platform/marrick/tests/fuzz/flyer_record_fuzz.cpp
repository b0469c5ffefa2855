// Fuzz target of a flyer record's text as the library and the flyer tool read it from the
// session's flyer folder: any text reads as a record or none, never a crash, and a record that
// reads writes out as a text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "flyer_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<marrick::FlyerRecord> record =
      marrick::RecordFromText(std::string(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  std::string text = marrick::RecordText(*record);
  std::optional<marrick::FlyerRecord> again = marrick::RecordFromText(text);
  if (!again || marrick::RecordText(*again) != text) std::abort();
  return 0;
}
