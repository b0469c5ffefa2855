/*
 * Filters the engine's list of its scanning engines and reshapes what remains for publishing; an
 * entry with a missing or wrongly typed "tags" or "status" is dropped, not repaired.
 */
#include "scanner/engine/engine_statistics.h"

#include <QVariantMap>

QVariantList ConvertEngineStatistics(const QVariantList& engines) {
  QVariantList output;
  for (const QVariant& element : engines) {
    if (element.userType() != QMetaType::QVariantMap) continue;
    const QVariantMap engine = element.toMap();
    const QVariant tags = engine.value(QStringLiteral("tags"));
    if (tags.userType() != QMetaType::QVariantList) continue;
    bool tagged = false;
    for (const QVariant& tag : tags.toList())
      if (tag.userType() == QMetaType::QString &&
          (tag.toString() == QLatin1String("av") || tag.toString() == QLatin1String("sys")))
        tagged = true;
    const QVariant status = engine.value(QStringLiteral("status"));
    // The status must be a 64-bit integer as well as equal to 2: a 2 held as a double fails the
    // type test and the entry is skipped.
    if (!tagged || status.userType() != QMetaType::LongLong || status.toLongLong() != 2) continue;
    // A member that is no text reads as empty instead of being converted, so a numeric "ver" of 7
    // gives "".
    auto text = [&](const char* name) {
      const QVariant value = engine.value(QLatin1String(name));
      return value.userType() == QMetaType::QString ? value.toString() : QString();
    };
    const QVariant id = engine.value(QStringLiteral("id"));
    output.append(QVariantMap{
        {QStringLiteral("id"), id.userType() == QMetaType::LongLong ? id.toLongLong() : 0LL},
        {QStringLiteral("name"), text("name")},
        {QStringLiteral("db_date"), text("db")},
        {QStringLiteral("ver"), text("ver")},
        {QStringLiteral("status"), 2},
        {QStringLiteral("type"), 1},
    });
  }
  return output;
}
