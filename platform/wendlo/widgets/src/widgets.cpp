// The framework's widget layer: the widget registry, the page host and the message box.
#include "wendlo/widgets.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

IWidgets::~IWidgets() = default;
AbstractWidgetCreator::~AbstractWidgetCreator() = default;
MultiPageHost::~MultiPageHost() = default;

WidgetFactory::WidgetFactory(QObject* parent) : QObject(parent) {}
WidgetFactory::~WidgetFactory() = default;

// The creator is owned from the call on, so a refused one is destroyed here. A null creator is
// refused first, without a warning.
bool WidgetFactory::registerWidget(const QString& type,
                                   std::unique_ptr<AbstractWidgetCreator> creator) {
  if (creator == nullptr) return false;
  if (creators_.count(type) != 0) {
    qWarning().noquote() << QStringLiteral("Widget ") + type +
                                QStringLiteral(" is already registered in this widget collection!");
    return false;
  }
  creators_.emplace(type, std::move(creator));
  return true;
}

int WidgetFactory::count() const { return static_cast<int>(creators_.size()); }

// The names come in the map's sorted order, not in order of registration.
QStringList WidgetFactory::names() const {
  QStringList names;
  for (const auto& entry : creators_) names.push_back(entry.first);
  return names;
}

QWidget* WidgetFactory::create(const QString& type, QWidget* parent, const QString& objectName) {
  const auto found = creators_.find(type);
  if (found == creators_.end()) return nullptr;
  // The creator knows only the parent; the object name is set here, so no creator has to do it.
  QWidget* widget = found->second->create(parent);
  if (widget != nullptr) widget->setObjectName(objectName);
  return widget;
}

GroupPageHost::GroupPageHost(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("GroupPageHostPages"));
  layout->addWidget(tabs_);
  // The first page added becomes current while the host may still be hidden. Such changes are not
  // views; showEvent records the current page once the host appears.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (isVisible()) View(index);
  });
}

GroupPageHost::~GroupPageHost() = default;

QString GroupPageHost::name() const { return objectName(); }

QWidget* GroupPageHost::topParent() const { return window(); }

// Pages deleted since they were viewed have become null pointers and are left out.
QList<QWidget*> GroupPageHost::viewedPages() const {
  QList<QWidget*> pages;
  for (const QPointer<QWidget>& page : viewed_)
    if (!page.isNull()) pages.push_back(page.data());
  return pages;
}

// The page on display is not recorded again until the tab changes or the host is next shown.
void GroupPageHost::resetViewedPages() { viewed_.clear(); }

void GroupPageHost::addPage(QWidget* page, const QString& title) { tabs_->addTab(page, title); }

void GroupPageHost::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  View(tabs_->currentIndex());
}

// Records a page once, at its first view: A, B, A gives A, B. With no pages the index is -1, the
// widget is null and nothing is recorded.
void GroupPageHost::View(int index) {
  QWidget* page = tabs_->widget(index);
  if (page == nullptr) return;
  for (const QPointer<QWidget>& seen : viewed_)
    if (seen.data() == page) return;
  viewed_.push_back(page);
}

MessageBoxWidget::MessageBoxWidget(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_StyledBackground);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("MessageBoxText"));
  // Markup in a message appears literally instead of being rendered.
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  layout->addWidget(text_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("MessageBoxOk"));
  // Hiding comes before the signal, so a slot that shows the box again is not undone.
  connect(ok, &QPushButton::clicked, this, [this] {
    hide();
    emit Closed();
  });
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  // An explicit hide keeps the box from appearing along with its parent.
  hide();
}

MessageBoxWidget::~MessageBoxWidget() = default;

// Disabling closes an open box without emitting Closed().
void MessageBoxWidget::SetMsgEnabled(bool enabled) {
  enabled_ = enabled;
  if (!enabled) hide();
}

void MessageBoxWidget::setText(const QString& text) { text_->setText(text); }

void MessageBoxWidget::ShowMsgBox() {
  if (!enabled_) return;
  // Placed anew at each showing, since the text or the parent's size may have changed.
  Place();
  show();
  raise();
}

// Centres the box in its parent's coordinates, at two thirds of the parent's width but at most
// 400. A parent 900 wide gives min(600, 400) = 400 and x = 250; one 300 wide gives 200 and x = 50.
void MessageBoxWidget::Place() {
  adjustSize();
  QWidget* over = parentWidget();
  if (over == nullptr) return;
  const int width = qMin(over->width() * 2 / 3, 400);
  // The wrapped text makes the height depend on the width; the size hint serves when the layout
  // gives no such height.
  resize(width, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
  move((over->width() - this->width()) / 2, (over->height() - height()) / 2);
}
