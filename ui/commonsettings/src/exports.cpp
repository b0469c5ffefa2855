// The exports by which the user-interface framework loads the common settings plug-in: its
// metadata (Qt 5.9's binary form, written out rather than generated: the framework checks the
// IID) and its single instance.
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "cadrel.h"

extern "C" __attribute__((visibility("default"))) const char* qt_plugin_query_metadata() {
  static const QByteArray block = [] {
    QJsonObject object;
    object.insert(QStringLiteral("IID"), QStringLiteral("com.norvane.halvrin.commonsettings"));
    object.insert(QStringLiteral("className"), QStringLiteral("Cadrel"));
    object.insert(QStringLiteral("version"), 329984);
    object.insert(QStringLiteral("debug"), false);
    object.insert(QStringLiteral("MetaData"), QJsonObject());
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return QByteArray("QTMETADATA  ") + QJsonDocument(object).toBinaryData();
    QT_WARNING_POP
  }();
  return block.constData();
}

extern "C" __attribute__((visibility("default"))) QObject* qt_plugin_instance() {
  static QPointer<QObject> instance;
  if (instance.isNull()) instance = new Cadrel;
  return instance.data();
}
