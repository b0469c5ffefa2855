/*
 * Makes widgets by type name through registered factories and gives those widgets two actions that
 * reach the variable store. Create asks the factories in the order they were added. The actions
 * take their instructions from their own text, so a widget sets the text and then triggers the
 * action; the result is a Set or Fire on the store, or a logged error.
 */
#include "widget_layer.h"

#include <QAction>
#include <QWidget>

#include "control_protocol.h"
#include "log.h"
#include "variable_store.h"
#include "wendlo/widgets.h"

namespace wendlo {

WidgetLayer::WidgetLayer(VariableStore* store) : store_(store) {}

// Defined here, where QWidget is a complete type, because the unique_ptr member has to delete one.
WidgetLayer::~WidgetLayer() = default;

bool WidgetLayer::Add(QObject* instance) {
  if (qobject_cast<IWidgets*>(instance) == nullptr) return false;
  // Held as a QPointer without taking ownership; an instance destroyed later becomes null and
  // Create passes over it.
  factories_.push_back(instance);
  return true;
}

QWidget* WidgetLayer::Create(const QString& type, QWidget* parent, const QString& objectName) {
  for (const QPointer<QObject>& factory : factories_) {
    auto* widgets = qobject_cast<IWidgets*>(factory.data());
    if (widgets == nullptr) continue;
    if (QWidget* widget = widgets->create(type, parent, objectName)) return widget;
  }
  return nullptr;
}

bool WidgetLayer::StoreText(VariableStore* store, const QString& text) {
  // The first '=' divides the text, so "name=a=b" stores "a=b", and "name=" stores an empty
  // string. The value is stored as a string, untrimmed.
  const int equals = text.indexOf(QLatin1Char('='));
  if (equals < 0) {
    LogError(QStringLiteral("store action: \"%1\" is not \"name=value\"").arg(text));
    return false;
  }
  const QString name = text.left(equals);
  if (!IsVariableName(name)) {
    LogError(QStringLiteral("store action: \"%1\" is not a variable's name").arg(name));
    return false;
  }
  store->Set(VariableIdentifier(name), text.mid(equals + 1));
  return true;
}

QWidget* WidgetLayer::Actions() {
  // Built once and then returned again, so pointers to the actions stay valid as long as this
  // object lives.
  if (actions_) return actions_.get();
  actions_ = std::make_unique<QWidget>();
  actions_->setObjectName(QStringLiteral("TriggerActionWorkaround"));
  auto* storeAction = new QAction(actions_.get());
  storeAction->setObjectName(QStringLiteral("storeTemplateAction"));
  QObject::connect(storeAction, &QAction::triggered, storeAction,
                   [this, storeAction] { StoreText(store_, storeAction->text()); });
  auto* triggerAction = new QAction(actions_.get());
  triggerAction->setObjectName(QStringLiteral("triggerTemplateAction"));
  QObject::connect(triggerAction, &QAction::triggered, triggerAction, [this, triggerAction] {
    // Read at the moment of triggering, so one action serves any number of variables.
    const QString name = triggerAction->text();
    if (!IsVariableName(name)) {
      LogError(QStringLiteral("trigger action: \"%1\" is not a variable's name").arg(name));
      return;
    }
    store_->Fire(VariableIdentifier(name));
  });
  return actions_.get();
}

}  // namespace wendlo
