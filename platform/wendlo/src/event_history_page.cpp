// The event-history page's widgets: one row per published item, rebuilt as a whole whenever the
// plug-in publishes its list (the list is always sent complete).
#include "event_history_page.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "variable_store.h"
#include "wendlo/variable_identifier.h"

namespace wendlo {

namespace {

const VariableIdentifier kVisible("@EventHistory:visible");
const VariableIdentifier kClear("@EventHistory:clear");
const VariableIdentifier kShown("@EventHistory:shown");

// One item's row: icon, date and text on the first line, the sub-items below, then the link.
QWidget* MakeRow(const QVariantList& item, int index, VariableStore* store, QWidget* parent) {
  // An item is a list: the date at 0, a hash with icon, text and sub-items at 1, and optionally a
  // hash with the link at 2. value() gives an invalid QVariant past the end, so an item of two
  // entries simply gets no link.
  const QVariantHash fields = item.value(1).toHash();
  auto* row = new QWidget(parent);
  // The index keeps object names apart within a list: the third row is EventHistoryItem_2, with
  // its date, text and link numbered alike.
  row->setObjectName(QStringLiteral("EventHistoryItem_%1").arg(index));
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(2);

  auto* head = new QHBoxLayout();
  auto* icon = new QLabel(row);
  // The fixed size holds the column even when an item has no icon, so the dates stay aligned.
  icon->setFixedSize(16, 16);
  const QString iconPath = fields.value(QStringLiteral("icon")).toString();
  if (!iconPath.isEmpty()) icon->setPixmap(QPixmap(iconPath));
  head->addWidget(icon);
  // UTC, so that the same list looks the same on every machine.
  const QDateTime when = item.value(0).toDateTime().toUTC();
  auto* date = new QLabel(when.toString(QStringLiteral("yyyy-MM-dd HH:mm")), row);
  date->setObjectName(QStringLiteral("EventHistoryDate_%1").arg(index));
  head->addWidget(date);
  auto* text = new QLabel(fields.value(QStringLiteral("value")).toString(), row);
  text->setObjectName(QStringLiteral("EventHistoryText_%1").arg(index));
  // Without this, QLabel would guess the format and could render markup in a published text.
  text->setTextFormat(Qt::PlainText);
  head->addWidget(text, 1);
  layout->addLayout(head);

  for (const QVariant& sub : fields.value(QStringLiteral("subitems")).toList()) {
    auto* line = new QLabel(sub.toHash().value(QStringLiteral("column2")).toString(), row);
    line->setTextFormat(Qt::PlainText);
    line->setContentsMargins(40, 0, 0, 0);
    layout->addWidget(line);
  }

  const QVariantHash link = item.value(2).toHash().value(QStringLiteral("infolink")).toHash();
  const QString trigger = link.value(QStringLiteral("sharedVariable")).toString();
  if (!trigger.isEmpty()) {
    auto* button =
        new QPushButton(link.value(QStringLiteral("localizedInfoLinkText")).toString(), row);
    button->setObjectName(QStringLiteral("EventHistoryLink_%1").arg(index));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The row is the connection's context, so the connection ends when SetContent deletes the row.
    // The trigger's name is copied into the lambda because the item is gone by the time of a
    // click.
    QObject::connect(button, &QPushButton::clicked, row,
                     [store, trigger] { store->Fire(VariableIdentifier(trigger)); });
    auto* line = new QHBoxLayout();
    line->addSpacing(36);
    line->addWidget(button);
    line->addStretch(1);
    layout->addLayout(line);
  }
  return row;
}

}  // namespace

EventHistoryPage::EventHistoryPage(VariableStore* store, QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("EventHistoryPage"));
  setWindowTitle(QStringLiteral("Event history"));
  auto* layout = new QVBoxLayout(this);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("EventHistoryList"));
  scroll->setWidgetResizable(true);
  list_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(list_);
  // The stretch keeps a short list at the top. It must remain the layout's last entry, since
  // SetContent relies on it.
  rows_->addStretch(1);
  scroll->setWidget(list_);
  layout->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* clear = new QPushButton(QStringLiteral("Clear"), this);
  clear->setObjectName(QStringLiteral("EventHistoryClear"));
  // Clearing just fires the trigger; the rows stay until a new list is published.
  connect(clear, &QPushButton::clicked, this, [this] { store_->Fire(kClear); });
  buttons->addWidget(clear);
  layout->addLayout(buttons);
  resize(640, 480);
}

// From here on SetVisibility no longer writes to the store.
EventHistoryPage::~EventHistoryPage() { closing_ = true; }

void EventHistoryPage::SetContent(const QVariant& content) {
  // Stops at one entry, the stretch: with three rows the count is 4 and the loop runs three times.
  // takeAt hands over the layout item but not its widget, so both are deleted, the widget first
  // because it is reached through the item.
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    delete item->widget();
    delete item;
  }
  int index = 0;
  // Content that is not a list converts to an empty one, which leaves the page empty and reports 0
  // items.
  for (const QVariant& value : content.toList()) {
    const QVariantList item = value.toList();
    // The index does not advance for a skipped item, so row numbers have no gaps and the final
    // index equals the number of rows drawn.
    if (item.size() < 2) continue;
    rows_->insertWidget(index, MakeRow(item, index, store_, list_));
    ++index;
  }
  store_->Set(kShown, index);
}

// Qt also sends show and hide events when the window system restores or minimizes a window, so the
// variable follows that as well.
void EventHistoryPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  SetVisibility(true);
}

void EventHistoryPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  SetVisibility(false);
}

void EventHistoryPage::SetVisibility(bool visible) {
  if (!closing_) store_->Set(kVisible, visible);
}

}  // namespace wendlo
