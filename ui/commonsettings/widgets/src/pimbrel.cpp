// The common settings window's page host, its variable writes and the plug-in's instance.
#include "pimbrel.h"

#include <QApplication>
#include <QDebug>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMutexLocker>

SharedVariableActionWrapper::SharedVariableActionWrapper(QObject* parent) : parent_(parent) {}

SharedVariableActionWrapper::~SharedVariableActionWrapper() = default;

QString SharedVariableActionWrapper::storeActionName() const { return storeName_; }

void SharedVariableActionWrapper::setStoreActionName(const QString& name) {
  QMutexLocker lock(&mutex_);
  storeName_ = name;
  storeAction_.clear();
}

QAction* SharedVariableActionWrapper::Find(const QString& objectName, QPointer<QAction>* known) {
  if (parent_.isNull()) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == QLatin1String("TriggerActionWorkaround")) {
        parent_ = widget;
        break;
      }
    }
  }
  if (known->isNull()) {
    for (QObject* object = parent_.data(); object != nullptr && known->isNull();
         object = object->parent()) {
      *known = object->findChild<QAction*>(objectName);
    }
  }
  return known->data();
}

bool SharedVariableActionWrapper::store(const QString& name, const QString& value) {
  QMutexLocker lock(&mutex_);
  QAction* action = Find(storeName_, &storeAction_);
  if (action == nullptr) return false;
  action->setText(QStringLiteral("%1=%2").arg(name, value));
  action->trigger();
  return true;
}

bool SharedVariableActionWrapper::trigger(const QString& name) {
  QMutexLocker lock(&mutex_);
  QAction* action = Find(triggerName_, &triggerAction_);
  if (action == nullptr) return false;
  action->setText(name);
  action->trigger();
  return true;
}

CommonSettingsFlowManager& CommonSettingsFlowManager::instance() {
  static CommonSettingsFlowManager manager;
  return manager;
}

void CommonSettingsFlowManager::request(QObject* host, const char* signature) {
  Pending pending{host, QByteArray(signature)};
  if (pending_.isEmpty()) {
    Run(pending);
  } else {
    pending_.push_back(pending);
  }
}

void CommonSettingsFlowManager::next() {
  if (pending_.isEmpty()) return;
  const Pending pending = pending_.takeFirst();
  Run(pending);
}

void CommonSettingsFlowManager::Run(const Pending& pending) {
  if (pending.host.isNull() || pending.signature.size() < 2) return;
  // SLOT() puts a code character before the signature.
  const QByteArray signature = QMetaObject::normalizedSignature(pending.signature.constData() + 1);
  const QMetaObject* meta = pending.host->metaObject();
  const int index = meta->indexOfSlot(signature.constData());
  if (index < 0) return;
  meta->method(index).invoke(pending.host.data(), Qt::AutoConnection);
}

CommonSettingsGroupPageHost::CommonSettingsGroupPageHost(QWidget* parent) : GroupPageHost(parent) {}

CommonSettingsGroupPageHost::~CommonSettingsGroupPageHost() = default;

void CommonSettingsGroupPageHost::savePages() {
  CommonSettingsFlowManager::instance().request(this, SLOT(saveMethod()));
}

void CommonSettingsGroupPageHost::onCancelButtonClicked() {
  CommonSettingsFlowManager::instance().request(this, SLOT(cancelMethod()));
}

void CommonSettingsGroupPageHost::onMessageBoxClosed() {
  CommonSettingsFlowManager::instance().next();
}

void CommonSettingsGroupPageHost::saveMethod() {
  // Each page the user looked at commits its edits before the save is asked for.
  for (QWidget* page : viewedPages()) {
    if (auto* save = page->findChild<QAction*>(QStringLiteral("save"))) save->trigger();
  }
  wrapper_.store(saveAction_, name());
  resetViewedPages();
}

void CommonSettingsGroupPageHost::setCommonSettingsSaveNotifier(int value) {
  saveNotifier_ = value;
  qDebug() << "CommonSettingsGroupPageHost::setCommonSettingsSaveNotifier"
           << "Save result:" << saveResult_;
  if (receiver_ != name()) return;
  if (!messageBoxLooked_) {
    messageBoxLooked_ = true;
    messageBox_ = findChild<MessageBoxWidget*>(QStringLiteral("CommonSettingsMsgBox"));
    if (!messageBox_.isNull()) {
      connect(messageBox_.data(), &MessageBoxWidget::Closed, this,
              &CommonSettingsGroupPageHost::onMessageBoxClosed);
    }
  }
  switch (saveResult_) {
    case 0:
      CloseWindow();
      CommonSettingsFlowManager::instance().next();
      break;
    case 20:
      qWarning() << "CommonSettingsGroupPageHost: user cancelled UAC";
      CommonSettingsFlowManager::instance().next();
      break;
    default:
      if (messageBox_.isNull()) {
        // Nowhere to show the failure: the window stays open and later requests still run.
        CommonSettingsFlowManager::instance().next();
        break;
      }
      messageBox_->SetMsgEnabled(true);
      messageBox_->ShowMsgBox();
      break;
  }
}

void CommonSettingsGroupPageHost::cancelMethod() {
  if (saveResult_ != 0) wrapper_.store(restore_, name());
  CloseWindow();
  CommonSettingsFlowManager::instance().next();
}

void CommonSettingsGroupPageHost::CloseWindow() {
  if (QWidget* top = topParent()) QMetaObject::invokeMethod(top, "close", Qt::DirectConnection);
}

Widgets::Widgets() {
  registerWidget(QStringLiteral("CommonSettingsGroupPageHost"),
                 std::make_unique<WidgetCreator<CommonSettingsGroupPageHost>>());
}
