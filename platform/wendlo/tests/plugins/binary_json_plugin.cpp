// A test plug-in in the older form: exports written out, metadata as Qt 5.9's binary JSON with
// "version" 329984. Its IID, its class name, its Initialize result and whether it exports an
// instance at all are compile definitions, so that one source gives the faulty variants too.
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "test_plugin_base.h"

#ifndef TEST_PLUGIN_INITIALIZE_RESULT
#define TEST_PLUGIN_INITIALIZE_RESULT true
#endif

namespace {

class BinaryJsonPlugin : public TestPluginBase {
 public:
  BinaryJsonPlugin() : TestPluginBase(TEST_PLUGIN_NAME, TEST_PLUGIN_INITIALIZE_RESULT) {}
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* qt_plugin_query_metadata() {
  static const QByteArray block = [] {
    QJsonObject object;
    object.insert(QStringLiteral("IID"), QStringLiteral(TEST_PLUGIN_IID));
    object.insert(QStringLiteral("className"), QStringLiteral(TEST_PLUGIN_NAME));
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

#ifndef TEST_PLUGIN_NO_INSTANCE
extern "C" __attribute__((visibility("default"))) QObject* qt_plugin_instance() {
  static QPointer<QObject> instance;
  if (instance.isNull()) instance = new BinaryJsonPlugin;
  return instance.data();
}
#endif
