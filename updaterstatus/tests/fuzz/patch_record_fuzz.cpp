// Fuzz target of the patch records read back from the patch storage's stored text: a parsed
// object's member values (or the one value) read as entries or fail with the JSON library's
// error, and an entry that reads writes a record that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "norv/legacy/exception.h"
#include "trabo/patch_record.h"

namespace {

void ReadOnePatch(const nlohmann::json& value) {
  using norv::trabo::common::PatchEntry;
  using norv::trabo::common::patchEntryFromJson;
  std::optional<PatchEntry> entry;
  try {
    entry = patchEntryFromJson(value);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  nlohmann::json written;
  try {
    written = *entry;
  } catch (const norv::BaseException&) {  // no text to derive an update id from
    if (!(entry->bulletinId + entry->productName + entry->servicePack + entry->updateName).empty())
      std::abort();
    return;
  }
  const std::string text = written.dump();
  if (!(patchEntryFromJson(nlohmann::json::parse(text)) == *entry)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  if (json.is_object()) {
    for (const auto& item : json.items()) ReadOnePatch(item.value());
  }
  ReadOnePatch(json);
  return 0;
}
