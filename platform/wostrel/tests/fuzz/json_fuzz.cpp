// Wostrel's JSON reader: any bytes, as UTF-8 or through a QString, give a value or an invalid
// variant, and a value read back writes out as JSON again.
#include <cstddef>
#include <cstdint>

#include "wostrel/json_variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QVariant value = JsonToQVariant(text);
  if (value.isValid()) QVariantToJson(value);
  value = JsonUtf8ToQVariant(reinterpret_cast<const char*>(data), size);
  if (value.isValid()) QVariantToJson(value);
  return 0;
}
