/*
 * Builds a title and, for each of a fixed set of pages, a row with a button and a note, and keeps
 * the rows for later updates. A click only fires the page's trigger in the variable store; what is
 * connected there opens the page. The constructor leaves the title and notes empty, so Refresh has
 * to run before the window is shown, and again later, because connections are looked up at that
 * moment and not followed.
 */
#include "main_window.h"

#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "variable_store.h"
#include "wendlo/variable_identifier.h"

namespace wendlo {

namespace {

const char kUnavailable[] = "Not available: its plug-in does not run in this session.";

}  // namespace

// The store is not owned and must outlive the window, since both the clicks and Refresh use it.
// The widgets belong to Qt's parent tree; `pages_` and `title_` merely point to them.
MainWindow::MainWindow(VariableStore* store, QWidget* parent) : QMainWindow(parent), store_(store) {
  setObjectName(QStringLiteral("WendloMainWindow"));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(12);
  title_ = new QLabel(central);
  title_->setObjectName(QStringLiteral("WendloMainTitle"));
  // Keeps Qt from reading markup into a name that comes from the customization.
  title_->setTextFormat(Qt::PlainText);
  QFont font = title_->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() + 6);
  title_->setFont(font);
  layout->addWidget(title_);
  auto* intro = new QLabel(QStringLiteral("Open a page of the product:"), central);
  intro->setObjectName(QStringLiteral("WendloMainIntro"));
  layout->addWidget(intro);

  // The table is gone when the constructor returns, but its strings are literals, so the pointers
  // kept in `pages_` and in the click handlers stay valid.
  struct Entry {
    const char* object;
    const char* label;
    const char* trigger;
    bool framework;
    const char* description;
  };
  const Entry entries[] = {
      {"WendloMainActionCenter", "Action center", "@ActionCenter\\Triggers:show_ac", false,
       "The messages about your protection and what they ask of you."},
      {"WendloMainEventHistory", "Event history", "@EventHistory\\Triggers:show_ui", false,
       "What the product did on this computer, newest first."},
      {"WendloMainSettings", "Settings", "@CommonSettings\\Triggers:show_ui", true,
       "Connection, automatic updates, notifications and privacy."},
  };
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(10);
  grid->setColumnStretch(1, 1);
  int row = 0;
  for (const Entry& entry : entries) {
    auto* button = new QPushButton(QString::fromLatin1(entry.label), central);
    button->setObjectName(QString::fromLatin1(entry.object));
    button->setMinimumWidth(140);
    auto* note = new QLabel(central);
    note->setObjectName(QString::fromLatin1(entry.object) + QStringLiteral("Note"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    // Copied for the lambda to capture by value: `entry` refers into the local table and would
    // dangle by the time of a click.
    const char* trigger = entry.trigger;
    connect(button, &QPushButton::clicked, this,
            [this, trigger] { store_->Fire(VariableIdentifier(trigger)); });
    grid->addWidget(button, row, 0, Qt::AlignTop);
    grid->addWidget(note, row, 1);
    pages_.push_back(
        {trigger, entry.framework, button, note, QString::fromLatin1(entry.description)});
    ++row;
  }
  layout->addLayout(grid);
  layout->addStretch(1);
  setCentralWidget(central);
  resize(640, 360);
}

void MainWindow::Refresh() {
  // The product's name as the customization gives it; the framework's own where it has none.
  QString name =
      store_->Get(VariableIdentifier("@Product\\Information:name"), QString()).toString();
  if (name.isEmpty()) {
    name =
        store_
            ->Get(VariableIdentifier("@Localization\\Customizable\\Strings:ProductName"), QString())
            .toString();
  }
  if (name.isEmpty()) name = QStringLiteral("Wendlo");
  setWindowTitle(name);
  title_->setText(name);
  for (Page& page : pages_) {
    // Settings is marked as the framework's own and stays enabled without a lookup; the other two
    // need something connected to their trigger. Both states are set on each call, so a page can
    // become available again.
    const bool available = page.framework || store_->IsConnected(VariableIdentifier(page.trigger));
    page.button->setEnabled(available);
    page.note->setText(available ? page.description : QString::fromLatin1(kUnavailable));
  }
}

}  // namespace wendlo
