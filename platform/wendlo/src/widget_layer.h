// The framework's side of its widget plug-ins: the factories the configured widget libraries
// answer, the widgets made by type name through them, and the store and trigger actions by which
// those widgets write and fire shared variables. The actions are children of the hidden
// top-level widget "TriggerActionWorkaround": "storeTemplateAction" sets the variable its text
// names ("name=value"; a text without '=' stores nothing) and "triggerTemplateAction" fires the
// variable its text names. Lives on the user-interface thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QVector>
#include <memory>

class IWidgets;
class QObject;
class QWidget;

namespace wendlo {

class VariableStore;

class WidgetLayer {
 public:
  explicit WidgetLayer(VariableStore* store);
  ~WidgetLayer();

  // A widget plug-in's instance; false when it does not answer IWidgets.
  bool Add(QObject* instance);
  int factories() const { return factories_.size(); }
  // A new widget of that type from the first plug-in that makes it; null when none does.
  QWidget* Create(const QString& type, QWidget* parent, const QString& objectName);
  // Makes the hidden widget with the store and trigger actions when it is not there yet.
  QWidget* Actions();

  // What the store action does with its text: sets the variable it names; false (nothing set)
  // for a text without '=' or with no variable's name before it.
  static bool StoreText(VariableStore* store, const QString& text);

 private:
  VariableStore* store_;
  QVector<QPointer<QObject>> factories_;
  std::unique_ptr<QWidget> actions_;
};

}  // namespace wendlo
