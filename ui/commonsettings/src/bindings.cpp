#include "bindings.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QMutexLocker>
#include <QStringList>
#include <cstdlib>
#include <memory>

#include "data_peer_helper.h"
#include "data_readers.h"
#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/zendra_settings.h"

namespace cadrel {

namespace {

constexpr char kMachineSid[] = "S-1-5-18";
const char16_t kProduct[] = u"vessa";
const char16_t kMachineHive[] = u"S-1-5-18";
constexpr int kNotFound = 10;

const QString kProgressStatus = QStringLiteral("@TOLMSettings:CommonSettings_Jelko_ProgressStatus");
const QString kFakeServer = QStringLiteral("@TOLMSettings:CommonSettings_IsFakeUpdateServerName");
const QString kProxyAddress =
    QStringLiteral("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Address");
const QString kProxyPort =
    QStringLiteral("@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Port");
const QString kHostId = QStringLiteral("@Halvrin\\Info:HostId");

QByteArray Utf8(const QString& text) { return text.toUtf8(); }

thread_local Bindings::LoadScope* tLoad = nullptr;

// Makes `scope` the calling thread's load while it lives; a load inside another keeps the outer.
class ScopedLoad {
 public:
  explicit ScopedLoad(Bindings::LoadScope* scope) : set_(tLoad == nullptr) {
    if (set_) tLoad = scope;
  }
  ~ScopedLoad() {
    if (set_) tLoad = nullptr;
  }
  ScopedLoad(const ScopedLoad&) = delete;
  ScopedLoad& operator=(const ScopedLoad&) = delete;

 private:
  bool set_;
};

// The store of a handler that reads it itself: the load's system wrapper, or else a handle of
// its own opened under `client`.
class HandlerSettings {
 public:
  explicit HandlerSettings(const char16_t* client) {
    Bindings::LoadScope* load = Bindings::CurrentLoad();
    if (load != nullptr && load->system != nullptr) {
      settings_ = load->system;
    } else {
      own_ = std::make_unique<TolmZendraSettings>(kProduct, kMachineHive, client);
      settings_ = own_.get();
    }
  }
  TolmZendraSettings& operator*() const { return *settings_; }
  TolmZendraSettings* operator->() const { return settings_; }

 private:
  std::unique_ptr<TolmZendraSettings> own_;
  TolmZendraSettings* settings_ = nullptr;
};

void LogSetFailure(const char* prefix, const QString& variable) {
  NorvTolmLog_PrintA(kLevelError, "%s: Failed to set %s", prefix, Utf8(variable).constData());
}

// Sets the row's variable; on success keeps `cachedValue` and sets the companion.
void SetAndRemember(Bindings& bindings, size_t row, const char* prefix, const QVariant& value,
                    const QVariant& cachedValue, bool readOnly) {
  const QString variable = Bindings::Rows()[row].variables;
  if (!bindings.peer().set(variable, value)) {
    LogSetFailure(prefix, variable);
    return;
  }
  bindings.setCached(row, cachedValue);
  bindings.SetReadOnlyFlag(variable, readOnly);
}

void SetBoolean(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const bool on = value.toBool();
  SetAndRemember(bindings, row, "DataHandlers::SetBoolean", on, on, readOnly);
}

void SetIntFromBoolean(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const int number = value.toBool() ? 1 : 0;
  SetAndRemember(bindings, row, "DataHandlers::SetIntFromBoolean", number, number, readOnly);
}

void SetLastCheckResult(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const int result = value.toInt();
  SetAndRemember(bindings, row, "DataHandlers::SetInt", result, result, readOnly);
  if (result == 20) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Suspended", "DataHandlers::SetLastCheckResult");
    bindings.peer().setText(kProgressStatus, QStringLiteral("suspended"));
  } else {
    bindings.peer().setText(kProgressStatus, QStringLiteral("showNextCheckTime"));
  }
}

void SetString(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const QString text = value.toString();
  SetAndRemember(bindings, row, "DataHandlers::SetString", text, text, readOnly);
}

void SetDateTime(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const QDateTime when = bindings.LocalDateTime(row, value.toLongLong());
  SetAndRemember(bindings, row, "DataHandlers::SetDateTime", when, when, readOnly);
}

QString UtcText(qint64 seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::TextDate);
}

void SetProfileChangeTime(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  bool ok = false;
  const qint64 seconds = value.toString().trimmed().toLongLong(&ok);
  if (!ok || seconds <= 0) return;
  const QString text = UtcText(seconds);
  SetAndRemember(bindings, row, "DataHandlers::SetString", text, text, readOnly);
}

void SetUpdateServerName(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const QString text = value.toString();
  const bool fake = text == QLatin1String(kPlaceholderUpdateServer);
  if (!bindings.peer().set(kFakeServer, fake))
    LogSetFailure("DataHandlers::SetUpdateServerName", kFakeServer);
  SetAndRemember(bindings, row, "DataHandlers::SetUpdateServerName", text, text, readOnly);
}

void SetProxyType(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const QString stored = value.toString();
  for (const auto& [option, variable] : Bindings::ProxyTypeOptions()) {
    bindings.peer().set(variable, stored == option);
    bindings.SetReadOnlyFlag(variable, readOnly);
    if (stored == option) bindings.setCached(row, option);
  }
}

constexpr size_t kLastConnectionRow = 13;
constexpr size_t kProfileNameRow = 21;
constexpr size_t kCurrentProfileRow = 22;
constexpr size_t kProfileVersionRow = 23;

// The profile row of the downloads table from the profile's id, last connection, name and
// version, read in that order (the first error ends the reads), or an empty list.
QVariantList ProfileRowOf(int error, const std::u16string& id, int32_t lastConnection,
                          const std::u16string& name, const std::u16string& version) {
  const char* prefix = "`anonymous-namespace'::ReadZendraProfileInfoIntoDownloadsRow";
  if (error != 0) {
    if (error != kNotFound)
      NorvTolmLog_PrintA(kLevelWarning, "%s: Cannot read profile info", prefix);
    return {};
  }
  if (id.empty() || version.empty()) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: No zendra profile info present", prefix);
    return {};
  }
  QString text =
      QStringLiteral("Settings profile: ") + QString::fromStdU16String(name.empty() ? id : name);
  bool ok = false;
  const qint64 changed = QString::fromStdU16String(version).trimmed().toLongLong(&ok);
  if (ok && changed > 0) text += QStringLiteral(". Last change: ") + UtcText(changed);
  return {QVariant(static_cast<qlonglong>(lastConnection)), text, 1};
}

QVariantList ReadProfileRowFromStore() {
  HandlerSettings store(u"CommonSettingsProfileReader");
  TolmZendraSettings& settings = *store;
  std::u16string id;
  int32_t lastConnection = 0;
  std::u16string name;
  std::u16string version;
  int error = settings.GetString(u"common.profile_management.current_profile", id);
  if (error == 0)
    error = settings.GetInt32(u"status.windows.zendra.last_successful_connection_timestamp",
                              lastConnection);
  if (error == 0) error = settings.GetString(u"common.profile_management.profile_name", name);
  if (error == 0) error = settings.GetString(u"common.profile_management.profile_version", version);
  return ProfileRowOf(error, id, lastConnection, name, version);
}

// The profile row from the same four reads a whole load has made of the profile's rows.
QVariantList ProfileRowFromLoad(const Bindings::LoadScope& load) {
  const auto& reads = load.reads;
  int error = reads[kCurrentProfileRow].first;
  if (error == 0) error = reads[kLastConnectionRow].first;
  if (error == 0) error = reads[kProfileNameRow].first;
  if (error == 0) error = reads[kProfileVersionRow].first;
  return ProfileRowOf(error, reads[kCurrentProfileRow].second.toString().toStdU16String(),
                      reads[kLastConnectionRow].second.toInt(),
                      reads[kProfileNameRow].second.toString().toStdU16String(),
                      reads[kProfileVersionRow].second.toString().toStdU16String());
}

// The profile row, read once per load; a whole load takes it from its own reads.
QVariantList ReadProfileRow() {
  Bindings::LoadScope* load = Bindings::CurrentLoad();
  if (load == nullptr) return ReadProfileRowFromStore();
  if (!load->haveProfileRow) {
    load->profileRow = load->reads.empty() ? ReadProfileRowFromStore() : ProfileRowFromLoad(*load);
    load->haveProfileRow = true;
  }
  return load->profileRow;
}

}  // namespace

Bindings::Bindings(DataPeerHelper& peer) : peer_(peer), cached_(Rows().size()) {}

const std::vector<BindingRow>& Bindings::Rows() {
  static const std::vector<BindingRow> rows = {
      {u"windows.mossel2.current_server", kTypeObject,
       "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_updateServerName",
       &SetUpdateServerName},
      {u"windows.mossel2.last_check_time", kTypeInteger,
       "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_lastUpdateDate", &SetDateTime},
      {u"windows.mossel2.last_check_result", kTypeInteger,
       "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_lastUpdateStatus",
       &SetLastCheckResult},
      {u"windows.mossel2.next_check_time", kTypeInteger,
       "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_nextUpdateDate", &SetDateTime},
      {u"windows.mossel2.packages", kTypeObject,
       "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_downloads", &SetDownloadsTable},
      {u"windows.mossel2.last_successful_check_time", kTypeInteger,
       "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_lastSuccessfulCheckTime",
       &SetDateTime},
      {u"windows.mossel2.current_user_sid", kTypeString,
       "@TOLMSettings:CommonSettings_Connection_BrowserProxy_CurrentUser", &SetString},
      {u"windows.mossel2.proxy_type", kTypeString,
       "@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy|"
       "@TOLMSettings:CommonSettings_Connection_HTTP_optionBrowserHttpProxy|"
       "@TOLMSettings:CommonSettings_Connection_HTTP_optionCustomHttpProxy",
       &SetProxyType},
      {u"windows.mossel2.user_proxy", kTypeString,
       "@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Address|"
       "@TOLMSettings:CommonSettings_Connection_Configuration_Proxy_Port",
       &SetProxyAddress},
      {u"windows.ruvo.metadata_upstream.enabled", kTypeBool,
       "@TOLMSettings:CommonSettings_Privacy_acceptation", &SetBoolean},
      {u"windows.ruvo.status.cloud", kTypeBool,
       "@TOLMSettings:CommonSettings_Connection_connectionStatus", &SetIntFromBoolean},
      {u"windows.datapipeline.consent.product_improvement", kTypeBool,
       "@TOLMSettings:CommonSettings_Send_usage_data", &SetBoolean},
      {u"common.profile_management", kTypeObject,
       "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_downloads", &ReloadUpdates},
      {u"status.windows.zendra.last_successful_connection_timestamp", kTypeInteger,
       "@TOLMSettings:CommonSettings_AutomaticUpdates_Downloads_downloads", &ReloadUpdates},
      {u"status.windows.trellan.customer_identifier", kTypeString,
       "@TOLMSettings:CommonSettings_CustomerIdentifier", &SetString},
      {u"windows.policy_manager.host_id", kTypeString, "@Halvrin\\Info:HostId",
       &DoUpdateHostIdHandler},
      {u"windows.policy_manager.address.host", kTypeString, "@Halvrin\\Info:PolicyManagerAddress",
       &SetString},
      {u"windows.policy_manager.proxy_auto_selection.addresses", kTypeObject,
       "@Halvrin\\Info:PolicyManagerProxy", &UpdatePolicyManagerProxy},
      {u"platform.ip_addresses", kTypeString, "@Halvrin\\Info:IpAddress", &SetString},
      {u"platform.dns_address", kTypeString, "@Halvrin\\Info:Dns", &SetString},
      {u"platform.wins_address", kTypeString, "@Halvrin\\Info:WinsName", &SetString},
      {u"common.profile_management.profile_name", kTypeString,
       "@TOLMSettings:CommonSettings_CentralManagement_ProfileName", &SetString},
      {u"common.profile_management.current_profile", kTypeString,
       "@TOLMSettings:CommonSettings_CentralManagement_ProfileId", &SetString},
      {u"common.profile_management.profile_version", kTypeString,
       "@TOLMSettings:CommonSettings_CentralManagement_ProfileLastChanged", &SetProfileChangeTime},
      // The user table.
      {u"windows.notifications.marketing_messages.enabled", kTypeBool,
       "@TOLMSettings:CommonSettings_Notifications_programMessagesCheckbox", &SetBoolean},
  };
  return rows;
}

size_t Bindings::SystemRowCount() { return Rows().size() - 1; }

Bindings::LoadScope* Bindings::CurrentLoad() { return tLoad; }

const std::vector<std::pair<QString, QString>>& Bindings::ProxyTypeOptions() {
  static const std::vector<std::pair<QString, QString>> options = {
      {"no_proxy", "@TOLMSettings:CommonSettings_Connection_HTTP_optionNoHttpProxy"},
      {"get_from_browser", "@TOLMSettings:CommonSettings_Connection_HTTP_optionBrowserHttpProxy"},
      {"user_defined", "@TOLMSettings:CommonSettings_Connection_HTTP_optionCustomHttpProxy"},
  };
  return options;
}

QStringList Bindings::Variables(const BindingRow& row, bool keepEmpty) {
  return row.variables.split(QLatin1Char('|'), keepEmpty ? Qt::KeepEmptyParts : Qt::SkipEmptyParts);
}

QVariant Bindings::cached(size_t row) const {
  QMutexLocker lock(&mutex_);
  return row < cached_.size() ? cached_[row] : QVariant();
}

void Bindings::setCached(size_t row, const QVariant& value) {
  QMutexLocker lock(&mutex_);
  if (row < cached_.size()) cached_[row] = value;
}

void Bindings::setShownProxy(const QString& address, int port) {
  QMutexLocker lock(&mutex_);
  shownAddress_ = address;
  shownPort_ = port;
}

bool Bindings::isShownProxy(const QString& address, const QString& port) const {
  QMutexLocker lock(&mutex_);
  return shownPort_ >= 0 && address == shownAddress_ && port == QString::number(shownPort_);
}

namespace {

// What the local time zone is made of: the TZ variable and the zone file it falls back to.
std::string LocalZoneStamp() {
  std::string stamp;
  if (const char* tz = std::getenv("TZ"); tz != nullptr) stamp = std::string("=") + tz;
  struct stat file {};
  if (::stat("/etc/localtime", &file) == 0) {
    stamp += ' ' + std::to_string(file.st_dev) + ' ' + std::to_string(file.st_ino) + ' ' +
             std::to_string(file.st_size) + ' ' + std::to_string(file.st_mtim.tv_sec) + '.' +
             std::to_string(file.st_mtim.tv_nsec);
  }
  return stamp;
}

}  // namespace

QDateTime Bindings::LocalDateTime(size_t row, qint64 seconds) {
  // The local conversion rereads the zone several times over; a row whose stored time is the one
  // it converted last, in the same zone, takes that conversion again.
  LoadScope* load = CurrentLoad();
  std::string stamp;
  if (load != nullptr) {
    if (!load->haveZoneStamp) {
      load->zoneStamp = LocalZoneStamp();
      load->haveZoneStamp = true;
    }
    stamp = load->zoneStamp;
  } else {
    stamp = LocalZoneStamp();
  }
  {
    QMutexLocker lock(&mutex_);
    auto found = dates_.find(row);
    if (found != dates_.end() && found->second.seconds == seconds && found->second.zone == stamp)
      return found->second.value;
  }
  const QDateTime value = QDateTime::fromSecsSinceEpoch(seconds);
  QMutexLocker lock(&mutex_);
  dates_[row] = {seconds, stamp, value};
  return value;
}

ProxyDisplay Bindings::ProxyForDisplay(const QString& stored) {
  {
    QMutexLocker lock(&mutex_);
    if (displayed_.has_value() && displayed_->first == stored) return displayed_->second;
  }
  const ProxyDisplay display = FormatProxyForDisplay(stored.toStdU16String());
  QMutexLocker lock(&mutex_);
  displayed_.emplace(stored, display);
  return display;
}

std::pair<QString, std::string> Bindings::JoinedProxyHosts(const std::u16string& text) {
  {
    QMutexLocker lock(&mutex_);
    if (joinedHosts_.has_value() && joinedHosts_->first == text) return joinedHosts_->second;
  }
  const ProxyHosts hosts = ReadProxyHosts(NorvString::WideToUtf8(text));
  std::pair<QString, std::string> joined{QString::fromStdU16String(JoinHosts(hosts.hosts)),
                                         hosts.error};
  QMutexLocker lock(&mutex_);
  joinedHosts_.emplace(text, joined);
  return joined;
}

void Bindings::SetReadOnlyFlag(const QString& variable, bool readOnly) {
  const QString companion = variable + QStringLiteral("_readonly");
  if (!peer_.set(companion, readOnly))
    NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to set variable: %s",
                       "DataHandlers::SetReadOnlyFlag", Utf8(companion).constData());
}

void Bindings::CallHandler(size_t row, const QVariant& value, int constraints) {
  Rows()[row].handler(*this, row, value, (constraints & 1) != 0);
}

void Bindings::loadValue(TolmZendraSettings& settings, size_t index) {
  const char* prefix = "Cadrel::loadValue";
  const BindingRow& row = Rows()[index];
  NorvTolmLog_PrintA(kLevelDebug, "%s: Processing %S", prefix, row.path.c_str());
  QVariant value;
  int error = 0;
  // The value and the constraints its handler takes come in one exchange with the store; a row
  // without a value gets no constraints and calls no handler.
  int constraints = 0;
  switch (row.type) {
    case kTypeObject: {
      std::u16string text;
      error = settings.GetObjectAsString(row.path, text, constraints);
      value = QString::fromStdU16String(text);
      break;
    }
    case kTypeString: {
      std::u16string text;
      error = settings.GetString(row.path, text, constraints);
      // The proxy address may carry a password: its value stays out of the log.
      if (row.path == u"windows.mossel2.user_proxy")
        NorvTolmLog_PrintA(kLevelDebug, "%s: Got %S", prefix, u"(not logged)");
      else
        NorvTolmLog_PrintA(kLevelDebug, "%s: Got %S", prefix, text.c_str());
      value = QString::fromStdU16String(text);
      break;
    }
    case kTypeInteger: {
      int32_t number = 0;
      error = settings.GetInt32(row.path, number, constraints);
      NorvTolmLog_PrintA(kLevelDebug, "%s: Got %d", prefix, number);
      value = number;
      break;
    }
    case kTypeBool: {
      bool flag = false;
      error = settings.GetBool(row.path, flag, constraints);
      value = flag;
      break;
    }
    default:
      NorvTolmLog_PrintA(kLevelWarning, "%s: Currently unsupported type %d", prefix, row.type);
      return;
  }
  if (Bindings::LoadScope* load = CurrentLoad(); load != nullptr && index < load->reads.size())
    load->reads[index] = {error, value};
  if (error != 0) return;
  CallHandler(index, value, constraints);
}

void Bindings::loadValuesFromSettings(TolmZendraSettings& system, TolmZendraSettings& user) {
  const char* prefix = "Cadrel::loadValuesFromSettings";
  NorvTolmLog_PrintA(kLevelDebug, "%s: ", prefix);
  LoadScope load;
  load.system = &system;
  load.valuesJustRead = true;
  load.reads.assign(Rows().size(), {-1, QVariant()});
  load.deferDownloads = true;
  ScopedLoad scoped(&load);
  for (size_t row = 0; row < SystemRowCount(); ++row) loadValue(system, row);
  loadValue(user, SystemRowCount());
  // Inside another load on this thread, that one's scope holds the rows' shared state.
  if (CurrentLoad() == &load && load.downloadsPending) {
    load.deferDownloads = false;
    // Every row that asked for the table gave it the same package list.
    SetDownloadsTable(*this, load.downloadsRow, QString::fromStdU16String(load.packages),
                      load.downloadsReadOnly);
  }
  NorvTolmLog_PrintA(kLevelDebug, "%s: done", prefix);
}

namespace {

// The notification's value in the form the row's handler takes.
QVariant NotificationValue(int type, const void* value) {
  if (value == nullptr) return {};
  switch (type) {
    case kTypeBool:
      return *static_cast<const uint8_t*>(value) != 0;
    case kTypeInteger:
      return static_cast<qlonglong>(*static_cast<const int64_t*>(value));
    case kTypeString:
    case kTypeObject:
      return QString::fromUtf16(static_cast<const char16_t*>(value));
    default:
      return {};
  }
}

}  // namespace

void Bindings::OnSettingChanged(TolmZendraSettings& system, TolmZendraSettings& user,
                                const std::u16string& path, int type, const void* value) {
  NorvTolmLog_PrintA(kLevelDebug, "%s: Settings %S changed", "Cadrel::OnSettingChanged",
                     path.c_str());
  const QVariant converted = NotificationValue(type, value);
  if (!converted.isValid()) return;
  LoadScope load;
  load.system = &system;
  ScopedLoad scoped(&load);
  for (size_t row = 0; row < SystemRowCount(); ++row) {
    if (Rows()[row].path != path) continue;
    int constraints = 0;
    system.GetConstraints(path, constraints);
    CallHandler(row, converted, constraints);
  }
  if (UserRow().path == path) {
    int constraints = 0;
    user.GetConstraints(path, constraints);
    CallHandler(SystemRowCount(), converted, constraints);
  }
}

PageProxy Bindings::PageProxyValues() const {
  PageProxy page;
  const QString address = peer_.get(kProxyAddress).toString();
  const QString port = peer_.get(kProxyPort).toString();
  if (!address.isEmpty() && !port.isEmpty()) page.address = address + QLatin1Char(':') + port;
  const size_t proxyRow = 8;
  const size_t typeRow = 7;
  // While the page still shows what the store gave, the proxy is unchanged: a masked address
  // never equals the stored text, and saving it would overwrite the stored credentials.
  page.addressChanged = !isShownProxy(address, port) && page.address != cached(proxyRow).toString();
  for (const auto& [option, variable] : ProxyTypeOptions()) {
    if (peer_.get(variable).toBool()) {
      page.type = option;
      break;
    }
  }
  page.typeChanged = page.type != cached(typeRow).toString();
  return page;
}

void SetProxyAddress(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const char* prefix = "DataHandlers::SetProxyAddress";
  const QString stored = value.toString();
  ProxyDisplay display;
  display.port = 80;
  if (!stored.isEmpty()) display = bindings.ProxyForDisplay(stored);
  const QStringList names = Bindings::Variables(Bindings::Rows()[row], true);
  if (names.size() != 2) {
    NorvTolmLog_PrintA(kLevelError, "%s: Invalid configuration of proxy vars", prefix);
    return;
  }
  const QString address = QString::fromStdU16String(display.address);
  // A masked display is remembered before the pages hear of it, so that a save never takes it
  // for the user's edit (nor sees the new display with the old stored text). An unmasked one is
  // compared as it stands: a bare host shown with its default port is written out by the next
  // save.
  if (address.contains(QLatin1String("*****@")))
    bindings.setShownProxy(address, display.port);
  else
    bindings.setShownProxy(QString(), -1);
  if (!bindings.peer().setText(names[0], address))
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to set proxy address to wendlo", prefix);
  if (!bindings.peer().set(names[1], display.port))
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to set proxy port to wendlo", prefix);
  bindings.setCached(row, stored);
  bindings.SetReadOnlyFlag(names[0], readOnly);
  bindings.SetReadOnlyFlag(names[1], readOnly);
}

QVariantList BuildDownloadsTable(const std::string& packages, const QVariantList& profileRow) {
  return BuildDownloadsTable(ReadPackages(packages), profileRow);
}

QVariantList BuildDownloadsTable(const PackageList& list, const QVariantList& profileRow) {
  QVariantList table;
  const char* prefix = "`anonymous-namespace'::ReadMossel2SubscriptionTable";
  for (const PackageRead& read : list.elements) {
    switch (read.outcome) {
      case PackageRead::kRow:
        table.append(
            QVariant(QVariantList{static_cast<qlonglong>(read.row.timeDownloaded),
                                  QString::fromStdU16String(read.row.title), read.row.status}));
        break;
      case PackageRead::kNotObject:
        NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to get array item : %d. Skipping",
                           "DataHandlers::SetDownloadsTable", 2);
        break;
      case PackageRead::kBadTimeDownloaded:
        NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to get array download time : %d. Skipping",
                           prefix, 2);
        break;
      case PackageRead::kBadTitle:
        NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to get array download title: %d. Skipping",
                           prefix, 2);
        break;
      case PackageRead::kBadStatus:
        NorvTolmLog_PrintA(kLevelWarning,
                           "%s: Failed to get array installation status: %d. Skipping", prefix, 2);
        break;
      case PackageRead::kBadTimeSubscribed:
        NorvTolmLog_PrintA(kLevelWarning, "%s: Failed to get array subscription time: %d. Skipping",
                           prefix, 2);
        break;
      case PackageRead::kLeftOut:
        break;
    }
  }
  if (!profileRow.isEmpty()) table.append(QVariant(profileRow));
  return table;
}

void SetDownloadsTable(Bindings& bindings, size_t row, const QVariant& value, bool readOnly) {
  const char* prefix = "DataHandlers::SetDownloadsTable";
  const QString packages = value.toString();
  Bindings::LoadScope* load = Bindings::CurrentLoad();
  if (load != nullptr && !load->havePackages) {
    // The package list as this load read it, for the rows that rebuild the table after it.
    load->packages = packages.toStdU16String();
    load->havePackages = true;
  }
  if (load != nullptr && load->deferDownloads) {
    load->downloadsPending = true;
    load->downloadsRow = row;
    load->downloadsReadOnly = readOnly;
    return;
  }
  const PackageList list = ReadPackages(packages.toStdString());
  if (!list.parsed) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to get object from json: %d", prefix, 2);
    return;
  }
  const QVariantList table = BuildDownloadsTable(list, ReadProfileRow());
  const QString variable = Bindings::Rows()[row].variables;
  if (!table.isEmpty()) {
    NorvTolmLog_PrintA(kLevelDebug, "%s: Setting downloads table [%d rows]", prefix,
                       static_cast<int>(table.size()));
    if (!bindings.peer().set(variable, table))
      NorvTolmLog_PrintA(kLevelError, "%s: Failed to set downloads table", prefix);
  }
  bindings.SetReadOnlyFlag(variable, readOnly);
}

void ReloadUpdates(Bindings& bindings, size_t row, const QVariant&, bool readOnly) {
  std::u16string text;
  Bindings::LoadScope* load = Bindings::CurrentLoad();
  if (load != nullptr && load->havePackages) {
    text = load->packages;
  } else {
    HandlerSettings settings(u"CommonSettingsReloadUpdates");
    if (settings->GetObjectAsString(u"windows.mossel2.packages", text) != 0) return;
  }
  SetDownloadsTable(bindings, row, QString::fromStdU16String(text), readOnly);
}

void UpdatePolicyManagerProxy(Bindings& bindings, size_t row, const QVariant& value,
                              bool readOnly) {
  const char* prefix = "DataHandlers::UpdatePolicyManagerProxy";
  std::u16string text;
  Bindings::LoadScope* load = Bindings::CurrentLoad();
  if (load != nullptr && load->valuesJustRead) {
    // The row's own value: the load has just read this path as JSON text on the same handle.
    text = value.toString().toStdU16String();
  } else {
    HandlerSettings settings(u"CommonSettingsUpdatePolicyManagerInfo");
    if (settings->GetObjectAsString(u"windows.policy_manager.proxy_auto_selection.addresses",
                                    text) != 0)
      return;
  }
  const auto [joined, listError] = bindings.JoinedProxyHosts(text);
  if (!listError.empty())
    NorvTolmLog_PrintA(kLevelWarning, "%s: Processing proxy list fail: %hs", prefix,
                       listError.c_str());
  const QString variable = Bindings::Rows()[row].variables;
  if (!bindings.peer().setText(QStringLiteral("@Halvrin\\Info:PolicyManagerProxy"), joined) ||
      !bindings.peer().set(QStringLiteral("@Halvrin\\Info:IsPolicyManagerProxyEmpty"),
                           joined.isEmpty())) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to set %hs", prefix, Utf8(variable).constData());
    return;
  }
  bindings.setCached(row, joined);
  bindings.SetReadOnlyFlag(variable, readOnly);
}

std::pair<bool, bool> Bindings::DoUpdateHostId() {
  const char* prefix = "DataHandlers::DoUpdateHostId";
  {
    HandlerSettings settings(u"CommonSettingsUpdateHostId");
    std::u16string hostId;
    if (settings->GetString(u"windows.policy_manager.host_id", hostId) == 0 && !hostId.empty()) {
      NorvTolmLog_PrintA(kLevelDebug, "%s: Management server host id detected", prefix);
      return {peer_.setText(kHostId, QString::fromStdU16String(hostId)), true};
    }
  }
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(cadrel_imports::kFamily, cadrel_imports::TolmClientAuth_DelayLoadInitialize,
                       &error) != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to load %hs : %d", prefix, error.library,
                       static_cast<int>(error.code));
    return {false, false};
  }
  char16_t* uuid = nullptr;
  const std::u16string machine = NorvString::Utf8ToWide(kMachineSid);
  if (cadrel_imports::TolmClientAuth_GetUuid(machine.c_str(), &uuid) != 0 || uuid == nullptr)
    return {false, false};
  NorvTolmLog_PrintA(kLevelDebug, "%s: Cloud managed host id detected", prefix);
  const bool published = peer_.setText(kHostId, QString::fromUtf16(uuid));
  cadrel_imports::TolmClientAuth_FreeString(uuid);
  return {published, true};
}

void DoUpdateHostIdHandler(Bindings& bindings, size_t, const QVariant&, bool readOnly) {
  bindings.DoUpdateHostId();
  bindings.SetReadOnlyFlag(kHostId, readOnly);
}

}  // namespace cadrel
