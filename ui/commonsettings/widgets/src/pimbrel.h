// Pimbrel, the common settings' widget plug-in of the user-interface framework: the page host of
// the common settings window. The host commits the pages the user viewed and asks the common
// settings plug-in to save through a shared variable; the plug-in's answer (the save result for
// a host name, then its notification) closes the window, shows the window's message box or, when
// the user declined the elevation, leaves the window open. Cancel after a failed save asks the
// plug-in to restore the pages first. Variables are written through the framework's store action
// ("name=value" as the action's text), found beside the top-level "TriggerActionWorkaround".
// Everything runs on the user-interface thread.
#pragma once

#include <QAction>
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include "wendlo/widgets.h"

// Writes and fires shared variables through the framework's store and trigger actions.
class SharedVariableActionWrapper {
 public:
  explicit SharedVariableActionWrapper(QObject* parent = nullptr);
  virtual ~SharedVariableActionWrapper();

  // Sets the variable `name` to `value`; false when no store action is found.
  virtual bool store(const QString& name, const QString& value);
  // Fires the variable `name`; false when no trigger action is found.
  virtual bool trigger(const QString& name);

  QString storeActionName() const;
  // A new name also forgets the action found for the old one.
  void setStoreActionName(const QString& name);

 private:
  QAction* Find(const QString& objectName, QPointer<QAction>* known);

  QPointer<QObject> parent_;
  QMutex mutex_;
  QString triggerName_ = QStringLiteral("triggerTemplateAction");
  QPointer<QAction> triggerAction_;
  QString storeName_ = QStringLiteral("storeTemplateAction");
  QPointer<QAction> storeAction_;
};

// Runs the hosts' save and cancel requests one after another: a request made while another one
// waits is queued behind it.
class CommonSettingsFlowManager {
 public:
  static CommonSettingsFlowManager& instance();
  // `signature` is a slot signature as SLOT() writes it ("1saveMethod()").
  void request(QObject* host, const char* signature);
  void next();

 private:
  struct Pending {
    QPointer<QObject> host;
    QByteArray signature;
  };
  static void Run(const Pending& pending);

  QList<Pending> pending_;
};

class CommonSettingsGroupPageHost : public GroupPageHost {
  Q_OBJECT
  Q_PROPERTY(
      QString triggerTemplateAction READ triggerTemplateAction WRITE setTriggerTemplateAction)
  Q_PROPERTY(QString commonSettingsSaveAction READ commonSettingsSaveAction WRITE
                 setCommonSettingsSaveAction)
  Q_PROPERTY(
      int commonSettingsSaveResult READ commonSettingsSaveResult WRITE setCommonSettingsSaveResult)
  Q_PROPERTY(int commonSettingsSaveNotifier READ commonSettingsSaveNotifier WRITE
                 setCommonSettingsSaveNotifier)
  Q_PROPERTY(
      QString commonSettingsRestore READ commonSettingsRestore WRITE setCommonSettingsRestore)
  Q_PROPERTY(QString commonSettingsRestoreReceiver READ commonSettingsRestoreReceiver WRITE
                 setCommonSettingsRestoreReceiver)

 public:
  explicit CommonSettingsGroupPageHost(QWidget* parent = nullptr);
  ~CommonSettingsGroupPageHost() override;

  QString triggerTemplateAction() const { return wrapper_.storeActionName(); }
  void setTriggerTemplateAction(const QString& name) { wrapper_.setStoreActionName(name); }
  QString commonSettingsSaveAction() const { return saveAction_; }
  void setCommonSettingsSaveAction(const QString& name) { saveAction_ = name; }
  int commonSettingsSaveResult() const { return saveResult_; }
  void setCommonSettingsSaveResult(int result) { saveResult_ = result; }
  int commonSettingsSaveNotifier() const { return saveNotifier_; }
  // The plug-in answered a save: acts on the save result when it is meant for this host.
  void setCommonSettingsSaveNotifier(int value);
  QString commonSettingsRestore() const { return restore_; }
  void setCommonSettingsRestore(const QString& name) { restore_ = name; }
  QString commonSettingsRestoreReceiver() const { return receiver_; }
  void setCommonSettingsRestoreReceiver(const QString& name) { receiver_ = name; }

 public slots:
  void saveMethod();
  void savePages();
  void cancelMethod();
  void onCancelButtonClicked();
  void onMessageBoxClosed();

 private:
  void CloseWindow();

  SharedVariableActionWrapper wrapper_;
  QPointer<MessageBoxWidget> messageBox_;
  bool messageBoxLooked_ = false;
  QString saveAction_;
  int saveResult_ = 0;
  int saveNotifier_ = 0;
  QString restore_;
  QString receiver_;
};

// The plug-in's instance: the widget types it makes.
class Widgets : public WidgetFactory {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "com.norvane.halvrin.commonsettings.widgets")

 public:
  Widgets();
};
