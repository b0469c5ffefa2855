// The action-center message window's widgets.
#include "action_center_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "log.h"
#include "variable_store.h"
#include "wendlo/variable_identifier.h"
#include "win32/shell.h"

namespace wendlo {

namespace {

VariableIdentifier Message(const char* name) {
  return VariableIdentifier(QStringLiteral("@ActionCenter\\Message:") + QString::fromLatin1(name));
}

// The body is shown only: the browser follows no link itself and fetches no resource, from the
// network or from files; an image of the window's own resources is all it may show. A web link
// that the user clicks opens through the shell (OpenLink).
class MessageBody : public QTextBrowser {
 public:
  explicit MessageBody(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
  }
  QVariant loadResource(int type, const QUrl& name) override {
    if (name.scheme() == QLatin1String("qrc") ||
        (name.scheme().isEmpty() && name.path().startsWith(QLatin1String(":/"))))
      return QTextBrowser::loadResource(type, name);
    return QVariant();
  }
};

// The message's icon, scaled down to the window's icon size: the status icons are 128-pixel
// images, so that they stay sharp.
QPixmap Icon(const QString& path) {
  QPixmap pixmap(path);
  if (pixmap.isNull()) return pixmap;
  return pixmap.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// A link of a message's body is a web page of the product (its terms, its privacy policy): it opens
// through the shell, as the desktop opens a web address. Anything else is left alone.
void OpenLink(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
    LogError(QStringLiteral("message link not opened: %1").arg(url.toString()));
    return;
  }
  const std::u16string address = url.toString(QUrl::FullyEncoded).toStdU16String();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = u"open";
  info.lpFile = address.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) {
    LogInfo(QStringLiteral("message link opened: %1").arg(url.toString()));
  } else {
    LogError(QStringLiteral("message link %1 could not be opened (error %2)")
                 .arg(url.toString())
                 .arg(GetLastError()));
  }
}

// The mark of a button whose action asks for an administrator's rights. Styles without one of
// their own (Fusion has none) get a plain shield of four quarters.
QIcon ShieldIcon(const QStyle* style) {
  const QIcon own = style->standardIcon(QStyle::SP_VistaShield);
  if (!own.isNull()) return own;
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shield;
  shield.moveTo(8, 1);
  shield.lineTo(14, 3);
  shield.lineTo(14, 8);
  shield.cubicTo(14, 11.5, 11, 13.5, 8, 15);
  shield.cubicTo(5, 13.5, 2, 11.5, 2, 8);
  shield.lineTo(2, 3);
  shield.closeSubpath();
  painter.setClipPath(shield);
  painter.fillRect(0, 0, 8, 8, QColor(0x2B, 0x6C, 0xD4));
  painter.fillRect(8, 8, 8, 8, QColor(0x2B, 0x6C, 0xD4));
  painter.fillRect(8, 0, 8, 8, QColor(0xF2, 0xC2, 0x1B));
  painter.fillRect(0, 8, 8, 8, QColor(0xF2, 0xC2, 0x1B));
  painter.setClipping(false);
  painter.setPen(QPen(QColor(0x33, 0x33, 0x33), 1));
  painter.drawPath(shield);
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

ActionCenterWindow::ActionCenterWindow(VariableStore* store, QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("ActionCenterWindow"));
  setWindowTitle(QStringLiteral("Action center"));
  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout();
  icon_ = new QLabel(this);
  icon_->setObjectName(QStringLiteral("ActionCenterIcon"));
  icon_->setFixedSize(48, 48);
  head->addWidget(icon_);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("ActionCenterTitle"));
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(true);
  QFont font = title_->font();
  font.setBold(true);
  font.setPointSize(font.pointSize() + 3);
  title_->setFont(font);
  head->addWidget(title_, 1);
  layout->addLayout(head);
  body_ = new MessageBody(this);
  body_->setObjectName(QStringLiteral("ActionCenterBody"));
  connect(body_, &QTextBrowser::anchorClicked, this, &OpenLink);
  layout->addWidget(body_, 1);
  auto* options = new QHBoxLayout();
  dismiss_ = new QCheckBox(QStringLiteral("Do not show this again"), this);
  dismiss_->setObjectName(QStringLiteral("ActionCenterDismiss"));
  connect(dismiss_, &QCheckBox::toggled, this, [this](bool checked) {
    if (!refreshing_) store_->Set(Message("dismissChecked"), checked);
  });
  options->addWidget(dismiss_);
  options->addStretch(1);
  help_ = new QPushButton(QStringLiteral("Help"), this);
  help_->setObjectName(QStringLiteral("ActionCenterHelp"));
  help_->setFlat(true);
  connect(help_, &QPushButton::clicked, this, [this] { store_->Fire(Message("helpClicked")); });
  options->addWidget(help_);
  layout->addLayout(options);
  // Button 3 (the message's second button) on the left, button 2 on the right, then button 1.
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  const char* clicked[] = {"button1Clicked", "button2Clicked", "button3Clicked"};
  for (int i : {2, 1, 0}) {
    buttons_[i] = new QPushButton(this);
    buttons_[i]->setObjectName(QStringLiteral("ActionCenterButton%1").arg(i + 1));
    const char* name = clicked[i];
    connect(buttons_[i], &QPushButton::clicked, this,
            [this, name] { store_->Fire(Message(name)); });
    row->addWidget(buttons_[i]);
  }
  layout->addLayout(row);
  resize(480, 320);
}

ActionCenterWindow::~ActionCenterWindow() { closing_ = true; }

QString ActionCenterWindow::Text(const char* name) const {
  return store_->Get(Message(name), QVariant()).toString();
}

bool ActionCenterWindow::Flag(const char* name) const {
  return store_->Get(Message(name), QVariant()).toBool();
}

void ActionCenterWindow::Refresh() {
  refreshing_ = true;
  title_->setText(Text("fullTitle"));
  title_->setStyleSheet(Text("fullTitleStyle"));
  body_->setHtml(Text("htmlContent"));
  icon_->setPixmap(Icon(Text("mainIcon")));
  const bool close = Text("button1Enum") == QLatin1String("close");
  const QString later =
      store_
          ->Get(VariableIdentifier(close ? "@Localization\\ActionCenter:ButtonClose"
                                         : "@Localization\\ActionCenter:ButtonLater"),
                close ? QStringLiteral("Close") : QStringLiteral("Later"))
          .toString();
  buttons_[0]->setText(later);
  buttons_[0]->setVisible(Flag("button1Visible"));
  const char* labels[] = {nullptr, "button2Label", "button3Label"};
  const char* visible[] = {nullptr, "button2Visible", "button3Visible"};
  const char* shield[] = {nullptr, "button2Shield", "button3Shield"};
  for (int i : {1, 2}) {
    buttons_[i]->setText(Text(labels[i]));
    buttons_[i]->setVisible(Flag(visible[i]));
    buttons_[i]->setIcon(Flag(shield[i]) ? ShieldIcon(style()) : QIcon());
  }
  dismiss_->setVisible(Flag("dismissVisible"));
  dismiss_->setChecked(Flag("dismissChecked"));
  refreshing_ = false;
}

void ActionCenterWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!closing_) store_->Set(Message("visible"), true);
}

void ActionCenterWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (closing_) return;
  store_->Set(Message("visible"), false);
  store_->Fire(Message("closed"));
}

void ActionCenterWindow::closeEvent(QCloseEvent* event) { QWidget::closeEvent(event); }

}  // namespace wendlo
