// The engine list of the reports: any answer of the engine's query gives a list no longer than the
// answer's elements, each an anti-virus engine record, never a crash.
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>

#include "scanner/engine/engine_statistics.h"
#include "wostrel/json_variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QVariant answer = JsonToQVariant(
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size)));
  const QVariantList input =
      answer.userType() == QMetaType::QVariantList ? answer.toList() : QVariantList();
  const QVariantList output = ConvertEngineStatistics(input);
  if (output.size() > input.size()) __builtin_trap();
  for (const QVariant& engine : output) {
    const QVariantMap map = engine.toMap();
    if (map.value(QStringLiteral("type")).toInt() != 1 ||
        map.value(QStringLiteral("status")).toInt() != 2 || map.size() != 6)
      __builtin_trap();
  }
  return 0;
}
