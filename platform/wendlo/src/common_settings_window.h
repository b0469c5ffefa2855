// The common settings window: five pages (automatic updates, connection, privacy, notifications,
// central management) whose widgets show and edit the common settings plug-in's shared
// variables. A widget follows its variable, and a true "_readonly" companion disables it; the
// user's edits are written back to the variables, and each page's "save" action writes its edits
// again. The pages sit in a page host made by type name ("CommonSettingsGroupPageHost") through
// the widget plug-ins, whose properties the window binds to the save variables: OK and Cancel
// are the host's, and so is what a save result does (the host's message box is
// "CommonSettingsMsgBox", whose text the window sets to why a save failed, and which the window
// shows itself for a declined elevation, where the host only logs). Values show in words, and
// as "n/a" while the store has none. Without a widget plug-in that makes the host the pages show in
// the framework's plain page host, whose OK does nothing and whose Cancel closes. The window says
// whether it is visible in "@CommonSettings:visible" and which page it shows in
// "@CommonSettings\Ui:currentPage" (the page's object name), whether the message box shows in
// "@CommonSettings\Ui:messageBoxVisible"; "@CommonSettings\Ui:showPage"
// selects a page by that name. Lives on the user-interface
// thread.
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QWidget>

class QTabWidget;
class QPushButton;
class GroupPageHost;
class MessageBoxWidget;

namespace wendlo {

class VariableStore;
class WidgetLayer;

class CommonSettingsWindow : public QWidget {
  Q_OBJECT

 public:
  // `widgets` may be null (no widget plug-ins).
  CommonSettingsWindow(VariableStore* store, WidgetLayer* widgets, QWidget* parent = nullptr);
  ~CommonSettingsWindow() override;

  // The shared variables whose changes the window follows (the framework passes each
  // notification of a variable of the groups it shows).
  static bool Follows(const QString& name);
  void OnVariable(const QString& name, const QVariant& value);
  // Shows the window on the page of that index (0 the first).
  void ShowPage(int index);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // The message box's showing and hiding, told in "@CommonSettings\Ui:messageBoxVisible".
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // kLabel shows the text, "n/a" while there is none; kYesNo a bool as "Yes" or "No";
  // kProgress the update check's state in words; kLastResult the last check's result;
  // kPercent a percentage; kServer the update server, "n/a" while the name is the placeholder;
  // kProxies the management server's proxies, "None" while the list is empty.
  enum class Kind {
    kLabel,
    kYesNo,
    kProgress,
    kLastResult,
    kPercent,
    kServer,
    kProxies,
    kDate,
    kText,
    kPort,
    kCheck,
    kOption,
    kTable,
    kEnable
  };
  struct Bound {
    QString variable;
    QWidget* widget;
    Kind kind;
  };

  QWidget* AddPage(const QString& objectName, const QString& title);
  void Bind(const QString& variable, QWidget* widget, Kind kind);
  void Refresh(const Bound& bound, const QVariant& value);
  void UpdateOk();
  void Store(const QString& name, const QVariant& value);
  // Writes the page's edits to their variables again.
  void CommitPage(QWidget* page);
  // The save result and its receiver as the store holds them, to the host's properties.
  void UpdateHostResult();
  // The answer to a save, handed to the host; a save that did not happen says why.
  void OnSaveAnswer();
  // Shows the variable's value again in every widget bound to it.
  void RefreshVariable(const QString& variable);

  VariableStore* store_;
  GroupPageHost* host_ = nullptr;
  int notifications_ = 0;
  MessageBoxWidget* messageBox_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QPushButton* ok_ = nullptr;
  QVector<Bound> bound_;
  bool closing_ = false;
};

}  // namespace wendlo
