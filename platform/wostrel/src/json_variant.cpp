#include "wostrel/json_variant.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

QVariant JsonToQVariant(const QString& json) {
  // Qt reads only objects and arrays; a single value is read as the one member of an array.
  QJsonParseError error{};
  QJsonDocument document =
      QJsonDocument::fromJson(QByteArray("[") + json.toUtf8() + QByteArray("]"), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return QVariant();
  QJsonArray wrapper = document.array();
  if (wrapper.size() != 1) return QVariant();
  return wrapper.at(0).toVariant();
}

QString QVariantToJson(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return QStringLiteral("null");
  QJsonValue json = QJsonValue::fromVariant(value);
  if (json.isUndefined()) return QStringLiteral("null");
  QByteArray text = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
  // The text of the one-member array without its brackets.
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}
