// libFuzzer target for the reader of the engine's quarantined items: the bytes are the JSON text
// of one item, or of an array of items as a list answer carries them. Each item is read as a
// record, written back and read again (which must give the same text), and turned into a
// quarantine table row and its published object (tolm_fuzz; run it with scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "norv/json_bounds.h"
#include "norv/quarantine/quarantine_table.h"

namespace {

using norv::json_structs::QuarantineItem;

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadItem(const nlohmann::json& value) {
  QuarantineItem item = norv::json_structs::deserialize<QuarantineItem>(value);
  const std::string written = norv::json_structs::serialize(item);
  QuarantineItem again =
      norv::json_structs::deserialize<QuarantineItem>(nlohmann::json::parse(written));
  Check(norv::json_structs::serialize(again) == written);
  try {
    const norv::fennick::QuarantineTableRow row = norv::fennick::makeTableRow(item);
    Check(row.objectType >= 0 && row.objectType <= 4);
    Check(row.infectionType >= 0 && row.infectionType <= 4);
    const std::string text = norv::fennick::quarantineDocument({row}, 0);
    Check(nlohmann::json::parse(text)["quarantine_table"].size() == 1);
  } catch (const std::exception&) {
    // An item whose time does not read is left out of the table.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json value =
      NorvJson::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value.is_discarded()) return 0;
  if (value.is_array()) {
    for (const auto& element : value) ReadItem(element);
  } else {
    ReadItem(value);
  }
  return 0;
}
