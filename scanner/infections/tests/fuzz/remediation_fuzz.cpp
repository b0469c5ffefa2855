// The remediation list of a system-wide detection: any engine text gives a list (often empty) of
// registry or file objects, never a crash, and never more objects than the text has bytes.
#include <cstddef>
#include <cstdint>

#include "scanner/infections/infection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Infection record;
  record.SetType(Infection::kTypeVirus);
  record.SetObject(InfectedObject(InfectedObject::kSystemWide, QString()));
  record.SetEngineJson(
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size)));
  const QList<InfectedObject> objects = record.GetRemediationObjects();
  if (static_cast<size_t>(objects.size()) > size) __builtin_trap();
  for (const InfectedObject& object : objects)
    if (object.type != InfectedObject::kFile && object.type != InfectedObject::kRegistry)
      __builtin_trap();
  return 0;
}
