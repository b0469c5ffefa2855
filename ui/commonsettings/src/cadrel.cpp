// The common settings plug-in object, its exports and metadata, start-up, the observed triggers,
// the save of the pages' edits and the links and programs the pages open.
#include "cadrel.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <cstring>
#include <optional>

#include "imports.h"
#include "istrel/halvrin_imports.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "norv/process.h"
#include "norv/security.h"
#include "norv/string.h"

using cadrel::Bindings;

namespace {

const char16_t kProduct[] = u"vessa";
// The well-known SID of the local system account. The system wrapper and the elevated one of a
// save are opened under it, while the user wrapper passes an empty text in its place.
const char16_t kMachineHive[] = u"S-1-5-18";
// Windows' code for access denied. save() passes this code and the next one on unchanged, so that
// the page can tell them from a general failure, which it gets as 1.
constexpr int kAccessDenied = 5;
constexpr int kElevationCancelled = 20;

const QString kOkEnabled = QStringLiteral("@CommonSettings\\Ui:okButtonEnabled");
const QString kLocalizationUpdated =
    QStringLiteral("@Localization\\MetaData\\Localization:updated");
const QString kCustomizationUpdated =
    QStringLiteral("@Localization\\MetaData\\Customization:updated");
const QString kSaveResult = QStringLiteral("@TOLMSettings:saveResult");
const QString kSaveReceiver = QStringLiteral("@TOLMSettings:saveResultReceiver");
const QString kSaveNotifier = QStringLiteral("@TOLMSettings:saveResultNotifier");
const QString kShowNotificationsPage = QStringLiteral("@CommonSettings:ShowNotificationsPage");
const QString kSaveButtonEnabled = QStringLiteral("@CommonSettings:SaveButtonEnabled");
const QString kProxyStyleSheet = QStringLiteral("@CommonSettings:ProxyStyleSheet");
const QString kUserCustomProxy = QStringLiteral("@CommonSettings:UserCustomProxy");
const QString kProxyAddress =
    QStringLiteral("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Address");
const QString kShowCentralManagement =
    QStringLiteral("@CommonSettings:ShowCentralManagementSettings");
// Holds the text "1" or "0", not a bool: write it with setText().
const QString kEnableCheckNow = QStringLiteral("@TOLMSettings:CommonSettings_Jelko_EnableCheckNow");
// Holds one of the words showNextCheckTime, suspended, checking, downloading or whenOnline, as set
// by parseMossel2Status(), onForceCheckNow() and the start-up code.
const QString kProgressStatus = QStringLiteral("@TOLMSettings:CommonSettings_Jelko_ProgressStatus");
const QString kProgressPercentage =
    QStringLiteral("@TOLMSettings:CommonSettings_Jelko_ProgressPercentage");
const QString kFakeServer = QStringLiteral("@TOLMSettings:CommonSettings_IsFakeUpdateServerName");

// The slot is given as text, so the compiler does not check it against the class: renaming a slot
// or changing its parameters needs the same change in the table below.
struct Observation {
  const char* variable;
  const char* slot;
};

// The triggers and variables the plug-in follows, with its slot for each.
const Observation kObservations[] = {
    {"@TOLMSettings:save", "onSaveRequest(VariableIdentifier,QVariant)"},
    {"@TOLMSettings:restoreVariables", "onRestoreRequest(VariableIdentifier,QVariant)"},
    {"@Localization\\MetaData\\Localization:updated", "onLocalizationUpdated()"},
    {"@Localization\\MetaData\\Customization:updated", "onCustomizationUpdated()"},
    {"@CommonSettings\\Triggers:open_log_file", "onDownloadsOpenLogFile()"},
    {"@CommonSettings\\Triggers:force_check_now", "onForceCheckNow()"},
    {"@CommonSettings\\PrivacyPolicy:clicked", "onShowBrimholtPrivacyPolicy()"},
    {"@CommonSettings\\BasePrivacyPolicy:clicked", "onShowProductPrivacyPolicy()"},
    {"@WENDLO\\OS\\Triggers:date_changed", "onDateChange()"},
    {"@WENDLO\\OS\\Triggers:time_zone_changed", "onDateChange()"},
    {"@CommonSettings\\Triggers:show_ui", "onSettingsWindowShow()"},
    {"@CommonSettings\\Triggers:show_connectionpage", "onSettingsWindowShow()"},
    {"@CommonSettings\\Settings1:show_ui", "onSettingsWindowShow()"},
    {"@CommonSettings\\Triggers:show_notificationspage", "onSettingsWindowShow()"},
    {"@CommonSettings\\Triggers:central_management_open_event_viewer",
     "onCentralManagementOpenEventViewer()"},
    {"@CommonSettings:visible", "onVisibilityChange(VariableIdentifier,QVariant)"},
    {"@CommonSettings\\Triggers:full_check_now", "onFullCheckNow()"},
};

// The text is joined into the format string, so a percent sign in it would be read as a
// conversion. Pass fixed texts here, and call NorvTolmLog_PrintA directly for messages with
// values.
void Log(int level, const char* prefix, const char* text) {
  NorvTolmLog_PrintA(level, (std::string("%s: ") + text).c_str(), prefix);
}

// Remembers success but not failure: after a failed load the next call tries again.
bool DelayLoadSettingsClientOnce() {
  static bool loaded = false;
  if (loaded) return true;
  loaded = TolmZendraSettings::DelayLoadInitialize();
  return loaded;
}

// Sends one click of the pages to the data pipeline.
bool TelemetryClick(const char16_t* view, const char16_t* element, const std::u16string& data,
                    uint32_t flags) {
  // The pipeline's library is loaded on demand, at the first click sent. If it cannot be loaded,
  // the click is dropped with a warning.
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(cadrel_imports::kFamily, cadrel_imports::TolmDpApi_DelayLoadInitialize,
                       &error) != 0) {
    NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to load '%hs': %d", "Telemetry::DelayLoad",
                       error.library, static_cast<int>(error.code));
    return false;
  }
  // Empty data is passed as null rather than as a pointer to an empty text.
  const int result = cadrel_imports::TolmDpApi_UserInteractionClick(
      view, element, data.empty() ? nullptr : data.c_str(), nullptr, flags);
  if (result != 0) NorvTolmLog_PrintA(kLevelWarning, "%s: Failed: %d", "Telemetry::Click", result);
  return result == 0;
}

}  // namespace

// ---- BasePlugin ----

BasePlugin::BasePlugin() {
  // Slots such as onSaveRequest() take this type and are named by text, so Qt must know it under
  // exactly this name to carry it in a queued call.
  qRegisterMetaType<VariableIdentifier>("VariableIdentifier");
  updateTimer_ = new QTimer(this);
  // Gathers bursts of variable changes into one postLoad(): each change restarts the 200 ms wait.
  // Changes at 0, 100 and 250 ms give a single tick at about 450 ms. As the timer is not
  // single-shot, the tick has to stop it, or postLoad() would run again every 200 ms.
  updateTimer_->setInterval(200);
  updateTimer_->setSingleShot(false);
  connect(updateTimer_, &QTimer::timeout, this, &BasePlugin::onUpdateTimerTick);
}

// Runs after the derived destructor, so the peer is still there while Cadrel takes down its
// bindings and subscriptions.
BasePlugin::~BasePlugin() {
  // The peer goes back to the host; the host's release drops its subscriptions.
  IDataPeer* peer = peer_.takePeer();
  if (peer != nullptr && host_ != nullptr) host_->ReleaseDataPeer(peer);
}

// The peer has to be in place before initializeComponents(), which registers variables through it.
// No settings are loaded here: that waits for onEventLoopReady(), which the host calls once its
// event loop can deliver notifications. A null host or a failed component step returns false, and
// the load is then never requested.
bool BasePlugin::Initialize(IHost* host) {
  qDebug() << "BasePlugin::Initialize started";
  host_ = host;
  if (host == nullptr) return false;
  peer_.setPeer(host->AcquireDataPeer());
  host->ConnectConfigurationUpdated(this, SLOT(onConfigUpdated()));
  if (!initializeComponents()) {
    qCritical() << "BasePlugin::Initialize() - Components initialization failed!";
    return false;
  }
  return host->InvokeWhenEventLoopReady(this, SLOT(onEventLoopReady()));
}

bool BasePlugin::loadConfiguration(const QVariant&) { return true; }

void BasePlugin::onSharedVariableChanged() { updateTimer_->start(); }

void BasePlugin::onUpdateTimerTick() {
  updateTimer_->stop();
  postLoad();
}

// Shared by the first load and each later configuration change. The observers are dropped first
// because loadConfiguration() registers them anew, and a second registration beside the first
// could run a slot twice for one trigger. postLoad() runs even when the load failed; the load's
// own result is returned.
bool BasePlugin::reload(const char* name) {
  qDebug() << (QStringLiteral("BasePlugin::") + QLatin1String(name) + QStringLiteral(" started"));
  peer_.dropObserver(this);
  const QVariant configuration = host_ != nullptr ? host_->GetConfiguration() : QVariant();
  const bool result = loadConfiguration(configuration);
  postLoad();
  return result;
}

void BasePlugin::onConfigUpdated() {
  reload("onConfigUpdated()");
  qDebug() << "BasePlugin::onConfigUpdated() done";
}

void BasePlugin::onEventLoopReady() {
  const bool result = reload("onEventLoopReady");
  qDebug() << "BasePlugin::onEventLoopReady done with result " << result;
}

// ---- Cadrel ----

Cadrel::Cadrel() : bindings_(peer_) { NorvTolmLog_OpenA("wendlo", "Cadrel.dll", 4, 0); }

// Tears down in the order of who may still call in: the agent, then the settings subscriptions,
// then the wrappers themselves. The log, opened in the constructor, is closed last so that the
// steps before can still write to it.
Cadrel::~Cadrel() {
  // The agent goes first: its release waits for a progress notification being delivered.
  handler_.reset();
  // No notification may reach a listener that is going: unsubscribing waits for one running.
  for (size_t row = 0; row < Bindings::Rows().size(); ++row) {
    // An index below SystemRowCount() belongs to the system wrapper, the rest to the user wrapper.
    // Subscribing and unsubscribing must choose alike, or a listener would stay registered. Either
    // wrapper can be null if start-up failed before creating it.
    auto& settings = row < Bindings::SystemRowCount() ? system_ : user_;
    if (settings) settings->Unsubscribe(Bindings::Rows()[row].path, this);
  }
  system_.reset();
  user_.reset();
  NorvTolmLog_Close();
}

// Must succeed before a settings wrapper is constructed or a function of the halvrin library is
// called, since both come from libraries loaded on demand.
bool Cadrel::DelayLoadLibraries() {
  const char* prefix = "Cadrel::DelayLoadLibraries";
  if (!DelayLoadSettingsClientOnce()) {
    Log(kLevelError, prefix, "Failed to delay load zendra");
    return false;
  }
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(cadrel_imports::kFamily, istrel::NorvHalvrin_DelayLoad, &error) != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to load %hs : %d", prefix, error.library,
                       static_cast<int>(error.code));
    return false;
  }
  return true;
}

// Starts with the libraries, since the wrappers need them, and reads the operator id before
// initializeUpdateVariables(), which hands it to the agent's handler. From there on a failed
// required registration skips the required ones after it and makes the result false, while
// registrations made without a result do not count on their own.
bool Cadrel::initializeComponents() {
  const char* prefix = "Cadrel::initializeComponents";
  Log(kLevelDebug, prefix, "started");
  if (!DelayLoadLibraries()) return false;
  system_ = std::make_shared<TolmZendraSettings>(kProduct, kMachineHive, u"CommonSettings");
  user_ = std::make_shared<TolmZendraSettings>(kProduct, u"", u"CommonSettingsUser");
  // Zero serves both as the default and as the sign of a missing id. It is logged as an error, but
  // start-up goes on with it.
  operatorId_ = peer_.get(QStringLiteral("@WENDLO\\MetaData:operatorId"), 0u).toUInt();
  if (operatorId_ == 0)
    Log(kLevelError, prefix,
        "Failed to read operator ID from refistry. Using Shared Settings instead.");

  bool result = initializeUpdateVariables();
  if (result) {
    peer_.registerWithoutResult(
        QStringLiteral("@Product\\Customization:HidePrivacySettingsSendUsageData"));
    result =
        peer_.registerVariable(QStringLiteral("@CommonSettings:HidePrivacySettingsSendUsageData"));
  }
  if (result) result = initializeInformationVariables();
  if (result) result = peer_.registerVariable(kSaveResult) && peer_.registerVariable(kSaveReceiver);
  if (result) {
    peer_.registerWithoutResult(kSaveNotifier);
    result =
        peer_.registerVariable(QStringLiteral("@CommonSettings\\Triggers:uac_elevation_failed"));
  }
  if (result) {
    // The registration stands before "&& result" so that it runs for each name: with the operands
    // swapped, one failure would leave the names after it unregistered.
    for (const QString& name : {QStringLiteral("@CommonSettings:visible"), kProxyStyleSheet,
                                kSaveButtonEnabled, kUserCustomProxy, kShowNotificationsPage})
      result = peer_.registerWithoutResult(name) && result;
  }
  bool marketing = false;
  user_->GetBool(u"windows.notifications.marketing_messages.visible", marketing);
  peer_.set(kShowNotificationsPage, marketing);
  peer_.set(kSaveButtonEnabled, true);
  Log(kLevelDebug, prefix, "initializeComponents() done");
  return result;
}

// Creates the agent's handler without loading it, which onVisibilityChange() does once the window
// is shown. The status and button texts set here are the same idle pair that parseMossel2Status()
// gives for a code it does not list.
bool Cadrel::initializeUpdateVariables() {
  handler_ = std::make_unique<JELKOHandler>(operatorId_, this);
  bool result = peer_.registerVariable(kProgressStatus) && peer_.registerVariable(kEnableCheckNow);
  if (result) {
    peer_.registerWithoutResult(kProgressPercentage);
    result = peer_.registerVariable(kFakeServer);
  }
  if (result) result = peer_.setText(kProgressStatus, QStringLiteral("showNextCheckTime"));
  if (result) result = peer_.setText(kEnableCheckNow, QStringLiteral("1"));
  if (!result) return false;
  return peer_.set(kFakeServer, true);
}

// Stops at the first name that cannot be registered and returns false, leaving the names after it
// unregistered.
bool Cadrel::initializeInformationVariables() {
  for (const char* name :
       {"@CommonSettings:ShowCentralManagementSettings", "@Halvrin\\Info:IpAddress",
        "@Halvrin\\Info:Dns", "@Halvrin\\Info:WinsName", "@Halvrin\\Info:HostId",
        "@Halvrin\\Info:PolicyManagerAddress", "@Halvrin\\Info:PolicyManagerProxy",
        "@Halvrin\\Info:IsPolicyManagerProxyEmpty"}) {
    if (!peer_.registerVariable(QString::fromLatin1(name))) return false;
  }
  // Starts as true because no proxy text has been published at this point.
  peer_.set(QStringLiteral("@Halvrin\\Info:IsPolicyManagerProxyEmpty"), true);
  for (const char* name : {"@TOLMSettings:CommonSettings_CentralManagement_ProfileName",
                           "@TOLMSettings:CommonSettings_CentralManagement_ProfileId",
                           "@TOLMSettings:CommonSettings_CentralManagement_ProfileLastChanged"}) {
    if (!peer_.registerVariable(QString::fromLatin1(name))) return false;
  }
  return true;
}

// Runs at start-up and again after each configuration change, so the subscriptions of an earlier
// run are taken back before registerObservers() makes them again.
bool Cadrel::loadConfiguration(const QVariant&) {
  const char* prefix = "Cadrel::loadConfiguration";
  Log(kLevelDebug, prefix, "started");
  for (size_t row = 0; row < Bindings::Rows().size(); ++row) {
    auto& settings = row < Bindings::SystemRowCount() ? system_ : user_;
    if (!settings) continue;
    const int result = settings->Unsubscribe(Bindings::Rows()[row].path, this);
    // Codes 0 and 10 both let the load go on. Any other code ends it here, before observers are
    // registered or values read.
    if (result != 0 && result != 10) {
      NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to unregister listener for %S [%d]", prefix,
                         Bindings::Rows()[row].path.c_str(), result);
      return false;
    }
  }
  // Registering comes before loading for two reasons: the variables exist when their values are
  // published, and a setting that changes during the load is reported instead of being missed.
  registerObservers();
  loadValuesFromSettings();
  loadPrivacyInformation();
  loadCentralManagementInformation();
  Log(kLevelDebug, prefix, "loadConfiguration() done");
  return true;
}

// A listener that cannot be registered is logged and the remaining ones are still tried. The
// result is always true, so the log is the place to find a failure.
bool Cadrel::registerObservers() {
  const char* prefix = "Cadrel::registerObservers";
  Log(kLevelDebug, prefix, "");
  for (size_t row = 0; row < Bindings::Rows().size(); ++row) {
    auto& settings = row < Bindings::SystemRowCount() ? system_ : user_;
    if (!settings || settings->Subscribe(Bindings::Rows()[row].path, this) != 0)
      NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to register zendra listener for %S", prefix,
                         Bindings::Rows()[row].path.c_str());
  }
  for (const Observation& observation : kObservations)
    peer_.registerObserver(QString::fromLatin1(observation.variable), this, observation.slot);
  peer_.registerVariable(kLocalizationUpdated);
  peer_.registerVariable(kCustomizationUpdated);
  peer_.registerVariable(kOkEnabled);
  peer_.set(kOkEnabled, true);
  // Each variable gets a companion that tells whether it is read-only. A row whose variables are
  // "A|B" registers A, A_readonly, B and B_readonly.
  for (const cadrel::BindingRow& row : Bindings::Rows()) {
    for (const QString& name : Bindings::Variables(row)) {
      peer_.registerVariable(name);
      peer_.registerVariable(name + QStringLiteral("_readonly"));
    }
  }
  // Both variables lead to the same slot because the verdict depends on the pair: the address is
  // judged only while the user's own proxy is selected.
  peer_.registerObserver(kProxyAddress, this, "onProxyAddressChanged()");
  peer_.registerObserver(kUserCustomProxy, this, "onProxyAddressChanged()");
  Log(kLevelDebug, prefix, "done");
  return true;
}

void Cadrel::loadValuesFromSettings() {
  if (system_ && user_) bindings_.loadValuesFromSettings(*system_, *user_);
}

// Called on the settings client's threads, not the user-interface thread. The wrappers can be used
// without a lock here because the destructor unsubscribes, and so waits for a running
// notification, before it resets them.
void Cadrel::OnSettingChanged(const std::u16string& path, int type, const void* value) {
  if (system_ && user_) bindings_.OnSettingChanged(*system_, *user_, path, type, value);
}

int Cadrel::OnProgress(uint32_t, uint32_t, uint32_t, const void* record) {
  if (record == nullptr) return 0;
  // Copied whole before it is read: the agent's record is only valid during the call.
  uint8_t copy[112];
  std::memcpy(copy, record, sizeof copy);
  parseMossel2Status(copy);
  return 0;
}

// The record must hold at least 100 bytes: the status code is read from bytes 8 to 11 and the
// percentage from bytes 96 to 99. OnProgress() passes a copy of 112. Copying the fields out avoids
// any demand on the record's alignment.
void Cadrel::parseMossel2Status(const uint8_t* record) {
  const char* prefix = "Cadrel::parseMossel2Status";
  Log(kLevelDebug, prefix, "");
  int32_t code = 0;
  int32_t percentage = 0;
  std::memcpy(&code, record + 8, sizeof code);
  std::memcpy(&percentage, record + 96, sizeof percentage);
  NorvTolmLog_PrintA(kLevelDebug, "%s: comm_Status_code:%d", prefix, code);
  QString status = QStringLiteral("showNextCheckTime");
  QString enable = QStringLiteral("1");
  // Stays empty except for codes 6 and 7, so that other states leave the last published percentage
  // alone.
  std::optional<int> shownPercentage;
  switch (code) {
    case 1:
    case 2:
      status = QStringLiteral("suspended");
      break;
    case 5:
      status = QStringLiteral("checking");
      enable = QStringLiteral("0");
      break;
    case 6:
      status = QStringLiteral("downloading");
      enable = QStringLiteral("0");
      // A value outside 0 to 100 is shown as 100: 42 stays 42, while -1 and 101 both become 100.
      shownPercentage = percentage < 0 || percentage > 100 ? 100 : percentage;
      break;
    case 7:
      status = QStringLiteral("downloading");
      enable = QStringLiteral("0");
      shownPercentage = 100;
      break;
    case 11:
    case 12:
    case 13:
    case 14: {
      // A next check time that has already passed means the check is overdue and shows whenOnline.
      // With a stored 1000 and a present time of 2000 seconds the text changes; with a stored
      // 3000, or if the value cannot be read, showNextCheckTime stays.
      int32_t next = 0;
      if (system_ && system_->GetInt32(u"windows.mossel2.next_check_time", next) == 0 &&
          next < QDateTime::currentSecsSinceEpoch())
        status = QStringLiteral("whenOnline");
      break;
    }
    default:
      break;
  }
  // The percentage goes out before the status, so a page that switches to downloading finds the
  // new number and not that of an earlier download.
  if (shownPercentage) peer_.setText(kProgressPercentage, QString::number(*shownPercentage));
  peer_.setText(kProgressStatus, status);
  peer_.setText(kEnableCheckNow, enable);
  Log(kLevelDebug, prefix, "done");
}

// The request's value names who asked for the save and is handed back with the result, so that
// several pages can share these variables. The OK button is disabled for as long as save() runs.
void Cadrel::onSaveRequest(const VariableIdentifier&, const QVariant& a_value) {
  const char* prefix = "Cadrel::onSaveRequest";
  Log(kLevelDebug, prefix, "started");
  peer_.set(kOkEnabled, false);
  const QByteArray receiver = a_value.toString().toUtf8();
  NorvTolmLog_PrintA(kLevelDebug, "%s: save started for %s", "Cadrel::save", receiver.constData());
  const int result = save();
  peer_.set(kOkEnabled, true);
  // The notifier has to be fired last: whoever follows it reads the result and the receiver, which
  // must belong to this save by then.
  peer_.set(kSaveResult, result);
  peer_.setText(kSaveReceiver, a_value.toString());
  peer_.fire(kSaveNotifier);
  Log(kLevelDebug, prefix, "done");
}

// The user's notification setting is saved only after the system settings succeeded, so a
// cancelled elevation leaves it unsaved too. The results 0, 5 and 20 are passed on; any other,
// such as 2, becomes 1.
int Cadrel::save() {
  int result = saveSystemSettings();
  if (result == 0) result = SaveNotifications();
  if (result != 0 && result != kAccessDenied && result != kElevationCancelled) result = 1;
  return result;
}

// Writes just the values that differ, in the order type, address, upstream, consent. The first
// failure is returned at once: what was written before it stays written, and what follows is not
// tried.
int Cadrel::saveSystemSettings() {
  const cadrel::PageProxy proxy = bindings_.PageProxyValues();
  struct BoolChange {
    const char16_t* path;
    const char* variable;
    bool page = false;
    bool changed = false;
  };
  BoolChange upstream{u"windows.ruvo.metadata_upstream.enabled",
                      "@TOLMSettings:CommonSettings_Privacy_acceptation"};
  BoolChange consent{u"windows.datapipeline.consent.product_improvement",
                     "@TOLMSettings:CommonSettings_Send_usage_data"};
  // The page is compared with the store as it is now, not with what was shown when the page was
  // loaded. A page value of true against a stored false counts as a change; without a system
  // wrapper the comparison is with false.
  for (BoolChange* change : {&upstream, &consent}) {
    bool stored = false;
    if (system_) system_->GetBool(change->path, stored);
    change->page = peer_.get(QString::fromLatin1(change->variable), false).toBool();
    change->changed = change->page != stored;
  }
  if (!proxy.addressChanged && !proxy.typeChanged && !upstream.changed && !consent.changed)
    return 0;

  // Opened only once a change is certain, so a save without system changes asks for no elevation.
  // Failure shows in LastError(), which must be looked at before the first write, and its code
  // goes back to save().
  TolmZendraElevatedSettings elevated(kProduct, kMachineHive, u"CommonSettingsSave");
  if (elevated.LastError() != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Elevation failed or cancelled : %u",
                       "Cadrel::saveSystemSettings", static_cast<unsigned>(elevated.LastError()));
    return elevated.LastError();
  }
  int result = 0;
  if (proxy.typeChanged) {
    result = SaveProxyType(elevated, proxy.type);
    if (result != 0) return result;
  }
  // An address equal to the one shown must not be written: the page holds a masked form, which
  // would replace the credentials in the store.
  if (proxy.addressChanged) {
    result = elevated.SetString(u"windows.mossel2.user_proxy", proxy.address.toStdU16String());
    if (result != 0) {
      NorvTolmLog_PrintA(kLevelError, "%s: Failed to save proxy address : %u",
                         "Cadrel::SaveProxyAddress", static_cast<unsigned>(result));
      return result;
    }
  }
  if (upstream.changed) {
    result = elevated.SetBool(upstream.path, upstream.page);
    if (result != 0) {
      NorvTolmLog_PrintA(kLevelError, "%s: Failed to save rtpn : %u", "Cadrel::SaveRTPN",
                         static_cast<unsigned>(result));
      return result;
    }
  }
  if (consent.changed) result = elevated.SetBool(consent.path, consent.page);
  return result;
}

int Cadrel::SaveProxyType(TolmZendraSettings& settings, const QString& type) {
  const char* prefix = "Cadrel::SaveProxyType";
  int result = settings.SetString(u"windows.mossel2.proxy_type", type.toStdU16String());
  if (result != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to save proxy type : %u", prefix,
                       static_cast<unsigned>(result));
    return result;
  }
  // These two types also need the SID of the user who chose them; for other types the stored SID
  // is left as it is. If the SID cannot be found or stored, the error returned here keeps
  // saveSystemSettings() from writing the address and the values after it.
  if (type != QLatin1String("user_defined") && type != QLatin1String("get_from_browser")) return 0;
  std::u16string sid;
  auto identity = ProcessIdentity::Create();
  if (!identity->GetUserSidString(sid) || sid.empty()) {
    Log(kLevelError, prefix, "Failed to get current user sid");
    return 1;
  }
  result = settings.SetString(u"windows.mossel2.current_user_sid", sid);
  if (result != 0)
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to save current user sid : %u", prefix,
                       static_cast<unsigned>(result));
  return result;
}

// Writes through the user wrapper, so this part needs no elevation. An unchanged checkbox writes
// nothing and sends no click.
int Cadrel::SaveNotifications() {
  const char* prefix = "Cadrel::SaveNotifications";
  bool stored = false;
  if (user_) user_->GetBool(u"windows.notifications.marketing_messages.enabled", stored);
  const bool page =
      peer_
          .get(QStringLiteral("@TOLMSettings:CommonSettings_Notifications_programMessagesCheckbox"),
               false)
          .toBool();
  if (page == stored) return 0;
  // A click is sent only when the messages are turned off. Its result is not looked at: a click
  // that cannot be sent must not keep the setting from being saved.
  if (!page)
    TelemetryClick(u"common_settings", u"marketingConsent",
                   u"{\"windows.marketing_consent.enabled\":0}", 1);
  const int result =
      user_ ? user_->SetBool(u"windows.notifications.marketing_messages.enabled", page) : 1;
  if (result != 0)
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to save show notifications : %u", prefix,
                       static_cast<unsigned>(result));
  return result;
}

// Restoring is a full reload: the values in the store replace edits that were not saved.
void Cadrel::onRestoreRequest(const VariableIdentifier&, const QVariant&) {
  loadValuesFromSettings();
}

void Cadrel::onLocalizationUpdated() { loadValuesFromSettings(); }

void Cadrel::onCustomizationUpdated() {
  loadPrivacyInformation();
  loadCentralManagementInformation();
}

void Cadrel::onSettingsWindowRejected() { loadValuesFromSettings(); }

// Also called when the time zone changes. Stored times are counts of seconds that the bindings
// turn into local time, so the same value needs a new conversion: 0 is 01:00 on 1 January 1970 at
// UTC+1, but 02:00 at UTC+2.
void Cadrel::onDateChange() {
  Log(kLevelDebug, "Cadrel::onDateChange", "Date changed");
  loadValuesFromSettings();
}

void Cadrel::onSettingsWindowShow() { loadValuesFromSettings(); }

// The agent is held only while the settings window is visible: hiding releases it, showing loads
// it again along with the information that depends on customization.
void Cadrel::onVisibilityChange(const VariableIdentifier&, const QVariant& value) {
  if (!value.toBool()) {
    if (handler_) handler_->Release();
    return;
  }
  loadPrivacyInformation();
  loadCentralManagementInformation();
  if (handler_) handler_->Load();
  // A "0" set when a check began could otherwise outlast it: if the check ended while the window
  // was hidden, no progress notification came to enable the button again.
  peer_.setText(kEnableCheckNow, QStringLiteral("1"));
}

// Decides whether the proxy entry may be saved. It passes if the user's own proxy is not selected,
// the address is empty, its form is acceptable, or address and port are still those shown from the
// store. Otherwise the field turns red and the save button is disabled; an empty style sheet takes
// the red away again.
void Cadrel::onProxyAddressChanged() {
  const bool custom = peer_.get(kUserCustomProxy, false).toBool();
  const QString address = peer_.get(kProxyAddress).toString();
  const QString port =
      peer_.get(QStringLiteral("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Port"))
          .toString();
  // The masked address the store gave is not the user's text: it stays saveable (and a save
  // keeps the stored credentials, see the bindings' comparison).
  const bool acceptable = !custom || address.isEmpty() ||
                          cadrel::IsAcceptableProxyAddress(address.toStdU16String()) ||
                          bindings_.isShownProxy(address, port);
  peer_.setText(kProxyStyleSheet, acceptable ? QString() : QStringLiteral("color: red;"));
  peer_.set(kSaveButtonEnabled, acceptable);
}

// Opens web links only. ShellExecute opens whatever its text names, programs and documents
// included, so anything that does not begin with the http or https scheme is logged and dropped.
void Cadrel::openLink(const QString& link) {
  const std::u16string url = link.toStdU16String();
  if (url.empty()) {
    Log(kLevelWarning, "Cadrel::IsLinkUrlValid", "Link url is empty");
    return;
  }
  // The lower-case copy serves the comparison alone, so a scheme in capitals passes too. The link
  // is opened as it was given, because the case of its path can matter.
  const QString lower = link.toLower();
  if (!lower.startsWith(QLatin1String("http://")) && !lower.startsWith(QLatin1String("https://"))) {
    NorvTolmLog_PrintA(kLevelWarning, "%s: Link does not start with http or https : %ls",
                       "Cadrel::IsLinkUrlValid", url.c_str());
    return;
  }
  HANDLE process = NorvProcess::ShellExecute(url.c_str(), u"", nullptr);
  if (process == nullptr) {
    Log(kLevelError, "Cadrel::LaunchLinkInBrowser", "Failed to launch browser");
    return;
  }
  // Closing the handle does not end the browser; it only gives up this process's reference to it,
  // which would otherwise leak with each link opened.
  CloseHandle(process);
}

void Cadrel::onShowBrimholtPrivacyPolicy() {
  Log(kLevelInfo, "Cadrel::onShowBrimholtPrivacyPolicy", "");
  openLink(peer_.get(QStringLiteral("@Product\\Links:RuvoPrivacyPolicy")).toString());
}

void Cadrel::onShowProductPrivacyPolicy() {
  Log(kLevelInfo, "Cadrel::onShowProductPrivacyPolicy", "");
  openLink(peer_.get(QStringLiteral("@Product\\Links:PrivacyPolicy")).toString());
}

void Cadrel::onCentralManagementOpenEventViewer() {
  const char* prefix = "Cadrel::onCentralManagementOpenEventViewer";
  Log(kLevelDebug, prefix, "");
  HANDLE process = NorvProcess::ShellExecute(u"eventvwr.exe", u"", nullptr);
  if (process == nullptr) {
    Log(kLevelError, prefix, "Failed to open event viewer");
    return;
  }
  CloseHandle(process);
}

void Cadrel::onDownloadsOpenLogFile() {
  const char* prefix = "Cadrel::openLogFile";
  // An empty result means the folder could not be found. Going on would build a path that starts
  // at the root of the current drive.
  const std::u16string common = NorvPath::GetSpecialFolder(NorvPath::CommonAppData);
  if (common.empty()) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to get common app data : %lu", prefix,
                       static_cast<unsigned long>(GetLastError()));
    return;
  }
  const std::u16string log = common + u"\\Norvane\\Log\\" + u"JELKO\\JELKO.log";
  // Quoted: the folder may hold blanks.
  const std::u16string arguments = u"\"" + log + u"\"";
  HANDLE process = NorvProcess::StartSystemProgram(u"notepad.exe", arguments.c_str(), 8, nullptr);
  if (process == nullptr) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to start notepad : %lu", prefix,
                       static_cast<unsigned long>(GetLastError()));
  } else {
    CloseHandle(process);
  }
  Log(kLevelDebug, prefix, "done");
}

// Shows the check as running before it is asked for, so that a progress notification caused by
// CheckNow() comes later and wins. In the other order these two texts could overwrite a newer
// state.
void Cadrel::onForceCheckNow() {
  const char* prefix = "Cadrel::onForceCheckNow";
  Log(kLevelDebug, prefix, "");
  peer_.setText(kProgressStatus, QStringLiteral("checking"));
  peer_.setText(kEnableCheckNow, QStringLiteral("0"));
  if (handler_) handler_->CheckNow();
  // Runs even without an agent handler. A failure is only logged, as the check itself has already
  // been requested.
  const int result = istrel::NorvHalvrin_Synchronize();
  if (result != 0)
    NorvTolmLog_PrintA(kLevelWarning, "%s: Backend Synchonize failed:%d", prefix, result);
  Log(kLevelDebug, prefix, "Done");
}

// The trigger fired here is one the plug-in observes itself, with onSettingsWindowShow(), so
// besides showing the page it makes the values load again.
void Cadrel::onFullCheckNow() {
  peer_.fire(QStringLiteral("@CommonSettings\\Settings1:show_ui"));
  onForceCheckNow();
}

bool Cadrel::loadPrivacyInformation() {
  const bool hide =
      peer_.get(QStringLiteral("@Product\\Customization:HidePrivacySettingsSendUsageData"), false)
          .toBool();
  NorvTolmLog_PrintA(kLevelDebug,
                     "%s: Hide send usage data checkbox on privacy page customization property: %s",
                     "Cadrel::loadPrivacyInformation", hide ? "true" : "false");
  return peer_.set(QStringLiteral("@CommonSettings:HidePrivacySettingsSendUsageData"), hide);
}

// Only the exact text "true" turns the page on; a property that is missing or holds anything else
// turns it off. The result tells whether there was a peer to work with, not whether the page is
// shown.
bool Cadrel::loadCentralManagementInformation() {
  const char* prefix = "Cadrel::loadCentralManagementInformation";
  if (!peer_.hasPeer()) return false;
  const QString property = QStringLiteral("@Product\\Customization:ShowCentralManagementSettings");
  peer_.registerWithoutResult(property);
  const QString text = peer_.get(property).toString();
  NorvTolmLog_PrintA(kLevelDebug, "%s: Show central management page customization property: %s",
                     prefix, text.toUtf8().constData());
  if (text != QLatin1String("true")) {
    peer_.setText(kShowCentralManagement, QStringLiteral("false"));
  } else {
    // The lookup also publishes the host id, so it is left out when the page is turned off. The
    // page is turned on only if the id was both found and published; otherwise the variable keeps
    // the value it had.
    const auto [published, found] = bindings_.DoUpdateHostId();
    if (published && found) peer_.setText(kShowCentralManagement, QStringLiteral("true"));
  }
  NorvTolmLog_PrintA(kLevelDebug, "%s: Show central management page: %s", prefix,
                     peer_.get(kShowCentralManagement).toString().toUtf8().constData());
  return true;
}
