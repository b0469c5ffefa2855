// The common settings window's pages and the binding of their widgets to shared variables.
#include "common_settings_window.h"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "log.h"
#include "variable_store.h"
#include "wendlo/variable_identifier.h"
#include "wendlo/widgets.h"
#include "widget_layer.h"

namespace wendlo {

namespace {

const QString kWindowName = QStringLiteral("CommonSettingsWindow");
const QString kPrefix = QStringLiteral("@TOLMSettings:CommonSettings_");
const QString kOkEnabled = QStringLiteral("@CommonSettings\\Ui:okButtonEnabled");
const QString kSaveEnabled = QStringLiteral("@CommonSettings:SaveButtonEnabled");
const QString kStyleSheet = QStringLiteral("@CommonSettings:ProxyStyleSheet");
const QString kCustomProxy = QStringLiteral("@CommonSettings:UserCustomProxy");
const QString kNotifier = QStringLiteral("@TOLMSettings:saveResultNotifier");
const QString kShowPage = QStringLiteral("@CommonSettings\\Ui:showPage");
const QString kCurrentPage = QStringLiteral("@CommonSettings\\Ui:currentPage");
const QString kHideUsage = QStringLiteral("@CommonSettings:HidePrivacySettingsSendUsageData");
const QString kSaveResult = QStringLiteral("@TOLMSettings:saveResult");
const QString kSaveReceiver = QStringLiteral("@TOLMSettings:saveResultReceiver");
const QString kFakeServer = QStringLiteral("@TOLMSettings:CommonSettings_IsFakeUpdateServerName");
const QString kProxies = QStringLiteral("@Halvrin\\Info:PolicyManagerProxy");
const QString kProxiesEmpty = QStringLiteral("@Halvrin\\Info:IsPolicyManagerProxyEmpty");
const QString kHostType = QStringLiteral("CommonSettingsGroupPageHost");
// Also the identity of this window's saves: OnSaveAnswer compares the receiver variable with the
// host's object name.
const QString kHostName = QStringLiteral("CommonSettingsPageHost");

// Var("Send_usage_data") gives "@TOLMSettings:CommonSettings_Send_usage_data". Variables of other
// sections are passed to Bind by their full name instead.
QString Var(const char* name) { return kPrefix + QLatin1String(name); }

// What a field shows while the store has given no value for it.
const QString kUnknown = QStringLiteral("n/a");

// Times are shown in UTC whatever zone the value carries: 1700000000 seconds since the epoch reads
// "2023-11-14 22:13". A value that is no date shows as unknown.
QString DateText(const QVariant& value) {
  const QDateTime when = value.toDateTime();
  return when.isValid() ? when.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")) : kUnknown;
}

// An empty string counts as no value, so a label is never blank.
QString Text(const QVariant& value) {
  const QString text = value.isValid() ? value.toString() : QString();
  return text.isEmpty() ? kUnknown : text;
}

// The update check's state as the plug-in publishes it, in words.
QString ProgressText(const QVariant& value) {
  // The match is exact and case-sensitive; a state not listed here shows as unknown.
  const QString state = value.toString();
  if (state == QLatin1String("showNextCheckTime"))
    return QStringLiteral("Waiting for the next check");
  if (state == QLatin1String("checking")) return QStringLiteral("Checking for updates");
  if (state == QLatin1String("downloading")) return QStringLiteral("Downloading updates");
  if (state == QLatin1String("suspended")) return QStringLiteral("Suspended");
  if (state == QLatin1String("whenOnline"))
    return QStringLiteral("Waiting for a network connection");
  return kUnknown;
}

// The update client's result of its last check: 0 done, 20 suspended, any other a failure.
QString LastResultText(const QVariant& value) {
  // The conversion flag matters: text that is no number converts to 0, which would otherwise be
  // shown as "Succeeded".
  bool number = false;
  const int result = value.toInt(&number);
  if (!value.isValid() || !number) return kUnknown;
  if (result == 0) return QStringLiteral("Succeeded");
  if (result == 20) return QStringLiteral("Suspended");
  return QStringLiteral("Failed (code %1)").arg(result);
}

// Why a save did not happen, by the plug-in's save result.
QString SaveFailureText(int result) {
  switch (result) {
    case 5:
      return QStringLiteral(
          "The settings were not saved: this account may not change them. Ask an administrator "
          "to change them.");
    case 20:
      return QStringLiteral(
          "The settings were not saved: changing them needs an administrator's rights, and the "
          "elevation to them was declined or is not possible for this account.");
    // Also gives the message box its first text, as the constructor asks for code 1.
    default:
      return QStringLiteral(
          "The settings could not be saved because of an error (the common settings log "
          "wendlo\\Cadrel.dll.log names it). Try again.");
  }
}

}  // namespace

// The order of construction matters: the host comes first because it owns the tab widget, the
// pages then fill bound_ through Bind, and the stored values are applied last, when every widget
// they touch exists. The widget layer may be null; the window then uses a plain host.
CommonSettingsWindow::CommonSettingsWindow(VariableStore* store, WidgetLayer* widgets,
                                           QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(kWindowName);
  setWindowTitle(QStringLiteral("Settings"));
  auto* layout = new QVBoxLayout(this);
  if (widgets != nullptr) {
    // The host writes its variables through the framework's actions.
    widgets->Actions();
    QWidget* made = widgets->Create(kHostType, this, kHostName);
    // Null both when nothing was made and when the widget made is of another class. In the second
    // case it is deleted so that it does not linger as a child of the window; deleting null does
    // nothing.
    host_ = qobject_cast<GroupPageHost*>(made);
    if (host_ == nullptr) delete made;
  }
  // With a plain host the pages can still be shown and read, so the window opens and the log tells
  // why saving does not work.
  if (host_ == nullptr) {
    LogError(QStringLiteral("no widget plug-in makes \"%1\": the settings cannot be saved")
                 .arg(kHostType));
    host_ = new GroupPageHost(this);
    host_->setObjectName(kHostName);
  }
  // The host is configured by property name, so this code needs no knowledge of the plug-in's
  // concrete class. The values name the action and variables the host is to use.
  host_->setProperty("triggerTemplateAction", QStringLiteral("storeTemplateAction"));
  host_->setProperty("commonSettingsSaveAction", QStringLiteral("@TOLMSettings:save"));
  host_->setProperty("commonSettingsRestore", QStringLiteral("@TOLMSettings:restoreVariables"));
  UpdateHostResult();
  messageBox_ = new MessageBoxWidget(host_);
  messageBox_->setObjectName(QStringLiteral("CommonSettingsMsgBox"));
  messageBox_->setText(SaveFailureText(1));
  // Lets eventFilter see the box being shown and hidden.
  messageBox_->installEventFilter(this);
  tabs_ = host_->pages();
  tabs_->setObjectName(QStringLiteral("CommonSettingsPages"));
  layout->addWidget(host_, 1);
  // The page shown, by its object name.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    // QTabWidget reports index -1 when it has no page, and widget(-1) is null, so nothing is
    // published then.
    if (QWidget* page = tabs_->widget(index))
      store_->Set(VariableIdentifier(kCurrentPage), page->objectName());
  });

  // Automatic updates.
  {
    QWidget* page = AddPage(QStringLiteral("CommonSettingsAutomaticUpdatesPage"),
                            QStringLiteral("Automatic updates"));
    auto* form = new QFormLayout();
    // QLayout itself has no addLayout or addStretch. The cast holds because AddPage gives each
    // page a QVBoxLayout; changing the layout there would break the casts on all pages.
    static_cast<QVBoxLayout*>(page->layout())->addLayout(form);
    // Adds one read-only row: the label is named after the variable and its kind selects how
    // Refresh words the value. Plain text keeps markup in a published value from being rendered.
    auto label = [&](const char* variable, Kind kind, const char* title) {
      auto* value = new QLabel(page);
      value->setObjectName(QStringLiteral("CommonSettings_") + QLatin1String(variable));
      value->setTextFormat(Qt::PlainText);
      form->addRow(QLatin1String(title), value);
      Bind(Var(variable), value, kind);
    };
    label("AutomaticUpdates_Downloads_updateServerName", Kind::kServer, "Update server:");
    label("AutomaticUpdates_Downloads_lastUpdateDate", Kind::kDate, "Last check:");
    label("AutomaticUpdates_Downloads_lastSuccessfulCheckTime", Kind::kDate, "Last success:");
    label("AutomaticUpdates_Downloads_nextUpdateDate", Kind::kDate, "Next check:");
    label("AutomaticUpdates_Downloads_lastUpdateStatus", Kind::kLastResult, "Last result:");
    label("Jelko_ProgressStatus", Kind::kProgress, "Status:");
    label("Jelko_ProgressPercentage", Kind::kPercent, "Progress:");
    auto* table = new QTableWidget(0, 3, page);
    table->setObjectName(QStringLiteral("CommonSettingsDownloads"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Downloaded"), QStringLiteral("Title"), QStringLiteral("Status")});
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    page->layout()->addWidget(table);
    Bind(Var("AutomaticUpdates_Downloads_downloads"), table, Kind::kTable);
    auto* buttons = new QHBoxLayout();
    auto* check = new QPushButton(QStringLiteral("Check now"), page);
    check->setObjectName(QStringLiteral("CommonSettingsCheckNow"));
    connect(check, &QPushButton::clicked, this, [this] {
      store_->Fire(VariableIdentifier("@CommonSettings\\Triggers:force_check_now"));
    });
    Bind(Var("Jelko_EnableCheckNow"), check, Kind::kEnable);
    auto* log = new QPushButton(QStringLiteral("Open log file"), page);
    log->setObjectName(QStringLiteral("CommonSettingsOpenLog"));
    connect(log, &QPushButton::clicked, this, [this] {
      store_->Fire(VariableIdentifier("@CommonSettings\\Triggers:open_log_file"));
    });
    buttons->addWidget(check);
    buttons->addWidget(log);
    buttons->addStretch(1);
    static_cast<QVBoxLayout*>(page->layout())->addLayout(buttons);
  }

  // Connection and proxy.
  {
    QWidget* page =
        AddPage(QStringLiteral("CommonSettingsConnectionPage"), QStringLiteral("Connection"));
    auto* status = new QLabel(page);
    status->setObjectName(QStringLiteral("CommonSettingsConnectionStatus"));
    Bind(Var("Connection_connectionStatus"), status, Kind::kYesNo);
    auto* form = new QFormLayout();
    static_cast<QVBoxLayout*>(page->layout())->addLayout(form);
    form->addRow(QStringLiteral("Connected to the cloud:"), status);
    // One choice is spread over three boolean variables, one for each button. The click handler in
    // Bind keeps them consistent by writing all three.
    const std::pair<const char*, const char*> options[] = {
        {"Connection_HTTP_optionNoHttpProxy", "No proxy"},
        {"Connection_HTTP_optionBrowserHttpProxy", "Use the browser's proxy"},
        {"Connection_HTTP_optionCustomHttpProxy", "Use this proxy:"}};
    for (const auto& [variable, title] : options) {
      auto* option = new QRadioButton(QLatin1String(title), page);
      option->setObjectName(QStringLiteral("CommonSettings_") + QLatin1String(variable));
      form->addRow(option);
      Bind(Var(variable), option, Kind::kOption);
    }
    auto* address = new QLineEdit(page);
    address->setObjectName(QStringLiteral("CommonSettingsProxyAddress"));
    Bind(Var("Connection_Configuration_Proxy_Address"), address, Kind::kText);
    auto* port = new QLineEdit(page);
    port->setObjectName(QStringLiteral("CommonSettingsProxyPort"));
    port->setValidator(new QIntValidator(0, 65535, port));
    Bind(Var("Connection_Configuration_Proxy_Port"), port, Kind::kPort);
    form->addRow(QStringLiteral("Address:"), address);
    form->addRow(QStringLiteral("Port:"), port);
    auto* user = new QLabel(page);
    user->setObjectName(QStringLiteral("CommonSettingsProxyUser"));
    Bind(Var("Connection_BrowserProxy_CurrentUser"), user, Kind::kLabel);
    form->addRow(QStringLiteral("Browser proxy of:"), user);
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
  }

  // Privacy.
  {
    QWidget* page = AddPage(QStringLiteral("CommonSettingsPrivacyPage"), QStringLiteral("Privacy"));
    auto* upstream = new QCheckBox(QStringLiteral("Share threat information"), page);
    upstream->setObjectName(QStringLiteral("CommonSettingsPrivacyAcceptation"));
    Bind(Var("Privacy_acceptation"), upstream, Kind::kCheck);
    auto* usage = new QCheckBox(QStringLiteral("Send usage data"), page);
    usage->setObjectName(QStringLiteral("CommonSettingsSendUsageData"));
    Bind(Var("Send_usage_data"), usage, Kind::kCheck);
    page->layout()->addWidget(upstream);
    page->layout()->addWidget(usage);
    for (const auto& [object, title, trigger] :
         {std::make_tuple("CommonSettingsPrivacyPolicy", "Privacy policy",
                          "@CommonSettings\\BasePrivacyPolicy:clicked"),
          std::make_tuple("CommonSettingsCloudPrivacyPolicy", "Cloud privacy policy",
                          "@CommonSettings\\PrivacyPolicy:clicked")}) {
      auto* link = new QPushButton(QLatin1String(title), page);
      link->setObjectName(QLatin1String(object));
      link->setFlat(true);
      // The lambda takes its own copy of the name, because the loop's variables are gone by the
      // time the button is clicked.
      const QString name = QLatin1String(trigger);
      connect(link, &QPushButton::clicked, this,
              [this, name] { store_->Fire(VariableIdentifier(name)); });
      page->layout()->addWidget(link);
    }
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
  }

  // Notifications.
  {
    QWidget* page =
        AddPage(QStringLiteral("CommonSettingsNotificationsPage"), QStringLiteral("Notifications"));
    auto* messages = new QCheckBox(QStringLiteral("Show messages about the product"), page);
    messages->setObjectName(QStringLiteral("CommonSettingsProgramMessages"));
    Bind(Var("Notifications_programMessagesCheckbox"), messages, Kind::kCheck);
    page->layout()->addWidget(messages);
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
  }

  // Central management.
  {
    QWidget* page = AddPage(QStringLiteral("CommonSettingsCentralManagementPage"),
                            QStringLiteral("Central management"));
    auto* form = new QFormLayout();
    static_cast<QVBoxLayout*>(page->layout())->addLayout(form);
    // The rows come from two sections, so full names are listed and Var is not used. The position
    // in this list becomes the number in the label's object name: the host id is
    // CommonSettingsManagement_0 and the proxies are CommonSettingsManagement_5. A row inserted in
    // the middle renames the labels after it.
    const std::pair<const char*, const char*> rows[] = {
        {"@Halvrin\\Info:HostId", "Host id:"},
        {"@Halvrin\\Info:IpAddress", "IP address:"},
        {"@Halvrin\\Info:Dns", "DNS:"},
        {"@Halvrin\\Info:WinsName", "WINS name:"},
        {"@Halvrin\\Info:PolicyManagerAddress", "Management server:"},
        {"@Halvrin\\Info:PolicyManagerProxy", "Management proxies:"},
        {"@TOLMSettings:CommonSettings_CentralManagement_ProfileName", "Profile:"},
        {"@TOLMSettings:CommonSettings_CentralManagement_ProfileId", "Profile id:"},
        {"@TOLMSettings:CommonSettings_CentralManagement_ProfileLastChanged", "Last change:"},
        {"@TOLMSettings:CommonSettings_CustomerIdentifier", "Customer:"}};
    int index = 0;
    for (const auto& [variable, title] : rows) {
      auto* value = new QLabel(page);
      value->setObjectName(QStringLiteral("CommonSettingsManagement_%1").arg(index++));
      value->setTextFormat(Qt::PlainText);
      form->addRow(QLatin1String(title), value);
      const QString name = QLatin1String(variable);
      // The proxies get a kind of their own because their text also depends on the flag that says
      // the list is empty.
      Bind(name, value, name == kProxies ? Kind::kProxies : Kind::kLabel);
    }
    auto* viewer = new QPushButton(QStringLiteral("Open event viewer"), page);
    viewer->setObjectName(QStringLiteral("CommonSettingsEventViewer"));
    connect(viewer, &QPushButton::clicked, this, [this] {
      store_->Fire(
          VariableIdentifier("@CommonSettings\\Triggers:central_management_open_event_viewer"));
    });
    page->layout()->addWidget(viewer);
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
  }

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setObjectName(QStringLiteral("CommonSettingsOk"));
  connect(ok_, &QPushButton::clicked, this, [this] {
    // OK writes no variable itself but calls the host's method by name. invokeMethod returns false
    // when the host has no such method, and that is logged.
    if (!QMetaObject::invokeMethod(host_, "savePages"))
      LogError(QStringLiteral("the page host cannot save"));
  });
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("CommonSettingsCancel"));
  connect(cancel, &QPushButton::clicked, this, [this] {
    // A host without this method leaves the closing to the window itself.
    if (!QMetaObject::invokeMethod(host_, "onCancelButtonClicked")) close();
  });
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  // The state the plug-in published before the window was made.
  for (const Bound& bound : bound_) {
    // OnVariable hears of later changes only, so each bound variable is read once here. This has
    // to follow the last Bind call, or the widgets bound afterwards would stay empty.
    Refresh(bound, store_->Get(VariableIdentifier(bound.variable), QVariant()));
    const QVariant readOnly =
        store_->Get(VariableIdentifier(bound.variable + QStringLiteral("_readonly")), QVariant());
    // Without a published read-only flag the widget keeps its enabled state. Kind::kEnable is left
    // out because there the enabled state is the value itself, set by Refresh just before.
    if (readOnly.isValid() && bound.kind != Kind::kEnable)
      bound.widget->setEnabled(!readOnly.toBool());
  }
  // These two are not bound to a widget, so they take the same path as a later change. The address
  // field and the usage check box they act on must already exist.
  OnVariable(kStyleSheet, store_->Get(VariableIdentifier(kStyleSheet), QVariant()));
  OnVariable(kHideUsage, store_->Get(VariableIdentifier(kHideUsage), QVariant()));
  UpdateOk();
  resize(640, 480);
}

// The show and hide handlers and the event filter test this flag before they write, so the store
// is not touched once destruction has begun.
CommonSettingsWindow::~CommonSettingsWindow() { closing_ = true; }

// Makes an empty page and hands it to the host once its layout and its "save" action are in place.
// Triggering that action commits this page alone. The object name is what the show-page variable
// is matched with and what the current-page variable reports, so renaming a page changes both.
QWidget* CommonSettingsWindow::AddPage(const QString& objectName, const QString& title) {
  auto* page = new QWidget(tabs_);
  page->setObjectName(objectName);
  new QVBoxLayout(page);
  auto* save = new QAction(page);
  save->setObjectName(QStringLiteral("save"));
  connect(save, &QAction::triggered, this, [this, page] { CommitPage(page); });
  host_->addPage(page, title);
  return page;
}

// Records the widget for Refresh and CommitPage and, for editable widgets, sends the user's input
// to the store. The signals used, textEdited and clicked, are not emitted by setText or
// setChecked, so a value that Refresh puts into a widget is not written back. Labels, tables and
// push buttons get no connection here. The kind must suit the widget's class, since the later
// casts rely on it.
void CommonSettingsWindow::Bind(const QString& variable, QWidget* widget, Kind kind) {
  bound_.push_back({variable, widget, kind});
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    connect(edit, &QLineEdit::textEdited, this, [this, variable, kind](const QString& text) {
      Store(variable, kind == Kind::kPort ? QVariant(text.toInt()) : QVariant(text));
    });
  } else if (auto* option = qobject_cast<QRadioButton*>(widget)) {
    connect(option, &QRadioButton::clicked, this, [this] {
      // A click changes two buttons, so all options are written, not just the clicked one. Going
      // from "No proxy" to "Use this proxy:" stores false, false, true, in the order the buttons
      // were bound.
      for (const Bound& bound : bound_) {
        if (bound.kind != Kind::kOption) continue;
        Store(bound.variable, static_cast<QRadioButton*>(bound.widget)->isChecked());
      }
    });
  } else if (auto* check = qobject_cast<QCheckBox*>(widget)) {
    connect(check, &QCheckBox::clicked, this,
            [this, variable](bool checked) { Store(variable, checked); });
  }
}

// Tells which variables matter to this window. "@CommonSettings" is matched without a colon so
// that subsections such as "@CommonSettings\Ui:" are covered too; the other two prefixes name one
// section each.
bool CommonSettingsWindow::Follows(const QString& name) {
  return name.startsWith(QLatin1String("@TOLMSettings:")) ||
         name.startsWith(QLatin1String("@CommonSettings")) ||
         name.startsWith(QLatin1String("@Halvrin\\Info:"));
}

// Puts a store value into one widget according to its kind. The static casts are unchecked and
// depend on the pairing of kind and widget made at Bind. An invalid value means that the store has
// none.
void CommonSettingsWindow::Refresh(const Bound& bound, const QVariant& value) {
  switch (bound.kind) {
    case Kind::kLabel:
      static_cast<QLabel*>(bound.widget)->setText(Text(value));
      break;
    case Kind::kYesNo:
      // A missing value is kept apart from false: it shows as unknown, not as "No".
      static_cast<QLabel*>(bound.widget)
          ->setText(!value.isValid() ? kUnknown
                    : value.toBool() ? QStringLiteral("Yes")
                                     : QStringLiteral("No"));
      break;
    case Kind::kProgress:
      static_cast<QLabel*>(bound.widget)->setText(ProgressText(value));
      break;
    case Kind::kLastResult:
      static_cast<QLabel*>(bound.widget)->setText(LastResultText(value));
      break;
    case Kind::kPercent: {
      bool number = false;
      // Read through its text, so a number and a numeric string give the same result: 45 and "45"
      // both show "45 %". Other text shows as unknown.
      const int percent = value.toString().toInt(&number);
      static_cast<QLabel*>(bound.widget)
          ->setText(number ? QStringLiteral("%1 %").arg(percent) : kUnknown);
      break;
    }
    case Kind::kServer: {
      // While no real update server is known the update client reports a placeholder name.
      const bool placeholder = store_->Get(VariableIdentifier(kFakeServer), false).toBool();
      static_cast<QLabel*>(bound.widget)->setText(placeholder ? kUnknown : Text(value));
      break;
    }
    case Kind::kProxies: {
      // The flag is a separate variable, so OnVariable refreshes this label when either of the two
      // changes.
      const bool none = store_->Get(VariableIdentifier(kProxiesEmpty), false).toBool();
      static_cast<QLabel*>(bound.widget)->setText(none ? QStringLiteral("None") : Text(value));
      break;
    }
    case Kind::kDate:
      static_cast<QLabel*>(bound.widget)->setText(DateText(value));
      break;
    case Kind::kText:
    case Kind::kPort: {
      auto* edit = static_cast<QLineEdit*>(bound.widget);
      const QString text = value.isValid() ? value.toString() : QString();
      // setText moves the cursor to the end, so it is skipped when the text is already right, as
      // when the user's own typing comes back from the store.
      if (edit->text() != text) edit->setText(text);
      break;
    }
    case Kind::kCheck:
    case Kind::kOption: {
      auto* button = static_cast<QAbstractButton*>(bound.widget);
      // Qt refuses to uncheck the checked button of an exclusive group, so setChecked(false) would
      // have no effect on it. Exclusivity is lifted for the moment of the change and restored for
      // the user's clicks.
      if (bound.kind == Kind::kOption) button->setAutoExclusive(false);
      button->setChecked(value.toBool());
      if (bound.kind == Kind::kOption) button->setAutoExclusive(true);
      break;
    }
    case Kind::kTable: {
      auto* table = static_cast<QTableWidget*>(bound.widget);
      const QVariantList rows = value.toList();
      table->setRowCount(rows.size());
      for (int r = 0; r < rows.size(); ++r) {
        // A row is a list of download time in epoch seconds, title and status. value() returns an
        // empty variant past the end, so a short row gives empty cells, and a missing time counts
        // as 0 and shows "1970-01-01 00:00".
        const QVariantList row = rows[r].toList();
        const QString when =
            DateText(QDateTime::fromSecsSinceEpoch(row.value(0).toLongLong(), Qt::UTC));
        // The table owns its items and deletes the one that is replaced, so a refresh may set each
        // cell again.
        table->setItem(r, 0, new QTableWidgetItem(when));
        table->setItem(r, 1, new QTableWidgetItem(row.value(1).toString()));
        table->setItem(r, 2, new QTableWidgetItem(row.value(2).toString()));
      }
      break;
    }
    case Kind::kEnable:
      // Only the text "1" enables the button; with no value it is disabled.
      bound.widget->setEnabled(value.toString() == QLatin1String("1"));
      break;
  }
}

// Takes one changed variable. Names with an effect of their own are handled first and return; what
// is left is looked up among the bound widgets, where a name that nothing is bound to has no
// effect.
void CommonSettingsWindow::OnVariable(const QString& name, const QVariant& value) {
  if (name == kNotifier) {
    OnSaveAnswer();
    return;
  }
  if (name == kFakeServer) {
    // The flag changes what the server label shows though the server's own variable has not
    // changed, so that one is read again.
    RefreshVariable(Var("AutomaticUpdates_Downloads_updateServerName"));
    return;
  }
  if (name == kProxiesEmpty) {
    RefreshVariable(kProxies);
    return;
  }
  if (name == kSaveResult || name == kSaveReceiver) {
    UpdateHostResult();
    return;
  }
  if (name == kOkEnabled || name == kSaveEnabled) {
    UpdateOk();
    return;
  }
  if (name == kStyleSheet) {
    // The proxy address is the one field bound as Kind::kText, so the style sheet reaches it and
    // not the port.
    for (const Bound& bound : bound_)
      if (bound.kind == Kind::kText) bound.widget->setStyleSheet(value.toString());
    return;
  }
  if (name == kShowPage) {
    // A name that matches no page leaves the current one showing.
    for (int index = 0; index < tabs_->count(); ++index) {
      if (tabs_->widget(index)->objectName() == value.toString()) tabs_->setCurrentIndex(index);
    }
    return;
  }
  if (name == kHideUsage) {
    if (QWidget* usage = findChild<QWidget*>(QStringLiteral("CommonSettingsSendUsageData")))
      usage->setVisible(!value.toBool());
    return;
  }
  const QString readOnlySuffix = QStringLiteral("_readonly");
  const bool readOnly = name.endsWith(readOnlySuffix);
  // The suffix is cut off to find the widget:
  // "@TOLMSettings:CommonSettings_Send_usage_data_readonly" with true disables the check box bound
  // to "@TOLMSettings:CommonSettings_Send_usage_data" and leaves its tick as it is.
  const QString variable = readOnly ? name.left(name.size() - readOnlySuffix.size()) : name;
  for (const Bound& bound : bound_) {
    // The loop runs on after a match, so several widgets may share one variable.
    if (bound.variable != variable) continue;
    if (readOnly) {
      if (bound.kind != Kind::kEnable) bound.widget->setEnabled(!value.toBool());
    } else {
      Refresh(bound, value);
    }
  }
  // The custom proxy option tells the plug-in whether the address is the user's to check.
  if (!readOnly && variable == Var("Connection_HTTP_optionCustomHttpProxy"))
    store_->Set(VariableIdentifier(kCustomProxy), value.toBool());
}

void CommonSettingsWindow::UpdateOk() {
  // Both flags default to true, so OK can be used until one of them is published as false; after
  // that both must be true.
  const QVariant ok = store_->Get(VariableIdentifier(kOkEnabled), true);
  const QVariant save = store_->Get(VariableIdentifier(kSaveEnabled), true);
  ok_->setEnabled(ok.toBool() && save.toBool());
}

void CommonSettingsWindow::Store(const QString& name, const QVariant& value) {
  store_->Set(VariableIdentifier(name), value);
}

void CommonSettingsWindow::UpdateHostResult() {
  const QVariant result = store_->Get(VariableIdentifier(kSaveResult), QVariant());
  // Without this test a missing result would convert to 0, the code of a successful save. The host
  // keeps what it had instead.
  if (result.isValid()) host_->setProperty("commonSettingsSaveResult", result.toInt());
  host_->setProperty("commonSettingsRestoreReceiver",
                     store_->Get(VariableIdentifier(kSaveReceiver), QVariant()).toString());
}

void CommonSettingsWindow::OnSaveAnswer() {
  // The host acts on the result that the plug-in published before the notification.
  UpdateHostResult();
  const int result = store_->Get(VariableIdentifier(kSaveResult), 0).toInt();
  // Save results are shared variables, so the receiver's name tells whether the answer belongs to
  // this window's host. For another receiver the box is neither reworded nor opened here.
  const bool mine =
      store_->Get(VariableIdentifier(kSaveReceiver), QVariant()).toString() == host_->objectName();
  // The text has to be in place before the notifier property below changes, since the host may
  // react to that change.
  if (mine && result != 0) messageBox_->setText(SaveFailureText(result));
  // A growing count makes each answer a new property value, even when two saves in a row end with
  // the same result.
  host_->setProperty("commonSettingsSaveNotifier", ++notifications_);
  // The host only logs a declined elevation, as after a prompt the user answered; here no
  // account but an administrator gets a prompt, so the window says why nothing was saved.
  if (mine && result == 20 && !messageBox_->isVisible()) {
    messageBox_->SetMsgEnabled(true);
    messageBox_->ShowMsgBox();
  }
}

// For a label whose wording depends on a second variable: its own value is read from the store
// again, because the change that arrived carried the other one's.
void CommonSettingsWindow::RefreshVariable(const QString& variable) {
  const QVariant value = store_->Get(VariableIdentifier(variable), QVariant());
  for (const Bound& bound : bound_)
    if (bound.variable == variable) Refresh(bound, value);
}

// Writes the editable fields of one page to the store, as the page's "save" action asks.
void CommonSettingsWindow::CommitPage(QWidget* page) {
  // Only what differs from the variable is written, so that a commit of an untouched page
  // changes nothing.
  for (const Bound& bound : bound_) {
    // bound_ holds the widgets of all pages; those outside this page are left for their own
    // commit.
    if (!page->isAncestorOf(bound.widget)) continue;
    const QVariant current = store_->Get(VariableIdentifier(bound.variable), QVariant());
    switch (bound.kind) {
      case Kind::kText: {
        const QString text = static_cast<QLineEdit*>(bound.widget)->text();
        // Compared as text, so an empty field equals a variable without a value and nothing is
        // written.
        if (current.toString() != text) Store(bound.variable, text);
        break;
      }
      case Kind::kPort: {
        const QString text = static_cast<QLineEdit*>(bound.widget)->text();
        // An empty field is skipped because it would be stored as port 0. A stored 8080 equals the
        // text "8080" and is not written again, while "8081" is stored as the number 8081.
        if (!text.isEmpty() && current.toString() != text) Store(bound.variable, text.toInt());
        break;
      }
      case Kind::kCheck:
      case Kind::kOption: {
        const bool checked = static_cast<QAbstractButton*>(bound.widget)->isChecked();
        // A variable without a value counts as false, so an unticked box does not create it.
        if (current.toBool() != checked) Store(bound.variable, checked);
        break;
      }
      // The other kinds only display and have nothing to commit.
      default:
        break;
    }
  }
}

void CommonSettingsWindow::ShowPage(int index) {
  tabs_->setCurrentIndex(index);
  show();
  // show() does not bring a window forward that is already visible behind others, so it is raised
  // as well.
  raise();
}

// Mirrors the message box's visibility into a variable. The event is only observed: the base
// class's answer is returned, so the box still handles its own show and hide.
bool CommonSettingsWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == messageBox_ && !closing_ &&
      (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    store_->Set(VariableIdentifier("@CommonSettings\\Ui:messageBoxVisible"),
                event->type() == QEvent::Show);
  }
  return QWidget::eventFilter(watched, event);
}

// Together with hideEvent this keeps "@CommonSettings:visible" in step with the window, however it
// was opened or closed.
void CommonSettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!closing_) store_->Set(VariableIdentifier("@CommonSettings:visible"), true);
}

void CommonSettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!closing_) store_->Set(VariableIdentifier("@CommonSettings:visible"), false);
}

}  // namespace wendlo
