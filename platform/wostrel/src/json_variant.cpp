#include "wostrel/json_variant.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "wostrel/json_checks.h"

namespace {

bool NamesAMemberTwiceOrIsNoValue(const QByteArray& utf8) {
  return wostrel::NamesAMemberTwiceOrIsNoValue(utf8.constData(), static_cast<size_t>(utf8.size()));
}

}  // namespace

QVariant JsonToQVariant(const QString& json) {
  // Qt reads only objects and arrays; a single value is read as the one member of an array.
  QByteArray utf8 = json.toUtf8();
  if (NamesAMemberTwiceOrIsNoValue(utf8)) return QVariant();
  QJsonParseError error{};
  QJsonDocument document =
      QJsonDocument::fromJson(QByteArray("[") + utf8 + QByteArray("]"), &error);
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
