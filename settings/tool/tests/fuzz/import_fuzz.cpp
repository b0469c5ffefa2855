// Fuzz target of a settings file as the settings tool imports it (a file whatever wrote it): the
// text reads as a document or is refused, and the document as the values to write or an error,
// never a crash; every value has its text for the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "tindle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json document = tindle::ParseImportText(reinterpret_cast<const char*>(data), size);
  if (document.is_discarded() || document.is_null()) return 0;
  try {
    tindle::ImportDocument read = tindle::ReadImportDocument(document);
    if ((read.product.empty() || read.hive.empty()) && !read.values.empty()) std::abort();
    for (const tindle::ImportValue& value : read.values) {
      if (value.shown.empty()) std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
