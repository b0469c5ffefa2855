// Wostrel's JSON reader: any bytes, as UTF-8 or through a QString, give a value or an invalid
// variant, the quick path for plain texts gives what the full reader gives, and a value read back
// writes out as JSON again.
#include <QVariantList>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wostrel/json_variant.h"

namespace {

// Equal values of equal kinds, all the way down (doubles bit for bit).
bool Same(const QVariant& a, const QVariant& b) {
  if (a.isValid() != b.isValid() || a.userType() != b.userType()) return false;
  switch (a.userType()) {
    case QMetaType::QVariantMap: {
      const QVariantMap x = a.toMap(), y = b.toMap();
      if (x.keys() != y.keys()) return false;
      for (auto it = x.constBegin(); it != x.constEnd(); ++it)
        if (!Same(it.value(), y.value(it.key()))) return false;
      return true;
    }
    case QMetaType::QVariantList: {
      const QVariantList x = a.toList(), y = b.toList();
      if (x.size() != y.size()) return false;
      for (int i = 0; i < x.size(); ++i)
        if (!Same(x.at(i), y.at(i))) return false;
      return true;
    }
    case QMetaType::Double: {
      const double x = a.toDouble(), y = b.toDouble();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
  QVariant value = JsonToQVariant(text);
  if (value.isValid()) QVariantToJson(value);
  const char* bytes = reinterpret_cast<const char*>(data);
  value = JsonUtf8ToQVariant(bytes, size);
  if (!Same(value, JsonUtf8ToQVariantByFullReader(bytes, size))) __builtin_trap();
  if (value.isValid()) QVariantToJson(value);
  return 0;
}
