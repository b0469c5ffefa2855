// The action-center plug-in object, its exports and metadata, start-up and shut-down.
#include "brindor.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "api_events_manager.h"
#include "display_manager.h"
#include "message_storage.h"
#include "norv/logging/log.h"
#include "wendlo/variable_identifier.h"

// Builds the plug-in's working objects and gives the framework its two C entry points. Initialize
// takes the data peer from the host, then creates storage, display manager and channel manager in
// that order, since each later one is handed an earlier one. The destructor goes the opposite way
// and releases the data peer last.
Brindor::Brindor() { qRegisterMetaType<VariableIdentifier>("VariableIdentifier"); }

Brindor::~Brindor() {
  // The channel goes first because its requests call the display manager, which in turn uses the
  // storage. All three were given the data peer, so it is released after them.
  delete channelManager_;
  channelManager_ = nullptr;
  delete displayManager_;
  displayManager_ = nullptr;
  delete storage_;
  storage_ = nullptr;
  if (host_ != nullptr && dataPeer_ != nullptr) {
    host_->ReleaseDataPeer(dataPeer_);
    dataPeer_ = nullptr;
  }
}

bool Brindor::Initialize(IHost* host) {
  NorvTolmLog_OpenW(u"WENDLO", u"Brindor.dll", NORV_TOLM_LOG_INFO, NORV_TOLM_LOG_FLAG_BANNER_DEBUG);
  if (host_ != nullptr) {
    NorvTolmLog_PrintA(kLevelFatal, "%s: Double initialize", "Brindor::Initialize");
    return false;
  }
  host_ = host;
  if (host_ != nullptr) dataPeer_ = host_->AcquireDataPeer();

  storage_ = new brindor::MessageStorage;
  // After a failure the remaining objects are still created but not initialized, and the
  // destructor deletes them as usual.
  bool ok = storage_->Initialize(dataPeer_);
  displayManager_ = new brindor::DisplayManager;
  if (ok) ok = displayManager_->Initialize(dataPeer_, storage_);
  channelManager_ = new brindor::ApiEventsManager;
  if (ok) ok = channelManager_->Initialize(dataPeer_, displayManager_);

  if (ok) {
    NorvTolmLog_PrintA(kLevelInfo, "%s: Initialization ok", "Brindor::Initialize");
  } else {
    NorvTolmLog_PrintA(kLevelError, "%s: Initialization failed", "Brindor::Initialize");
  }
  return ok;
}

extern "C" __attribute__((visibility("default"))) const char* qt_plugin_query_metadata() {
  // The Qt 5.9 binary form, written out rather than generated: the framework checks the IID.
  static const QByteArray block = [] {
    QJsonObject object;
    object.insert(QStringLiteral("IID"), QStringLiteral("com.norvane.gallowmere.actioncenter"));
    object.insert(QStringLiteral("className"), QStringLiteral("Brindor"));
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
  // The guarded pointer turns null when the object is deleted, so a later call creates a new
  // instance instead of returning a dangling one.
  static QPointer<QObject> instance;
  if (instance.isNull()) instance = new Brindor;
  return instance.data();
}
