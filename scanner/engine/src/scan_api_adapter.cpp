#include "scanner/engine/scan_api_adapter.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QRegularExpression>

#include "kavo_api/kavoapi_imports.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "scanner/infections/infection.h"
#include "scanner/ods_settings.h"
#include "scanner/system_lookups.h"
#include "scanner/ui/variables.h"
#include "win32/secext.h"
#include "wostrel/json_variant.h"

namespace kavo = kavo_api::imports;

namespace {

// The adapter's logger for the platform's callbacks; null before construction and after cleanup.
std::atomic<NorvTolmLogging::LoggerWin*> g_adapterLogger{nullptr};
// Serialises opening and clearing the platform context.
QMutex g_contextMutex;

void OnConnectCallback(NORVKAVO_HANDLE handle) {
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_INFO,
                           "%s: OnConnectCallback, context=%p", "OnConnectCallback",
                           reinterpret_cast<void*>(handle));
  if (auto* adapter = static_cast<ScanApiAdapter*>(kavo::NORVKAVO_QueryUserData(handle))) {
    adapter->AnnounceToEngine(handle);
    adapter->SignalConnected();
  }
}

void OnDisconnectCallback(NORVKAVO_HANDLE handle) {
  // The context, its sessions and the published connected variable stay as they are.
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_INFO,
                           "%s: OnDisconnectCallback, context=%p", "OnDisconnectCallback",
                           reinterpret_cast<void*>(handle));
}

// Engine alerts are handed on by the on-access alert handling; until then they are logged.
void OnOASAlertCallback(NORVKAVO_HANDLE, const char* json, void*, uint32_t, uint32_t) {
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_DEBUG, "%s: %s",
                           "OnOASAlertCallback", json != nullptr ? json : "(null)");
}

// Task callbacks of the sessions; the scanning tasks that handle them come with the task
// handling.
void OnTaskAcceptedCallback(NORVKAVO_HANDLE, uint32_t taskId, void*) {
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_INFO, "%s: taskId=%u",
                           "OnTaskAcceptedCallback", taskId);
}

void OnTaskCompletedCallback(NORVKAVO_HANDLE, uint32_t taskId, void*,
                             NORVKAVO_TaskCompletionStatus status, const char*) {
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_INFO, "%s: taskId=%u, status=%u",
                           "OnTaskCompletedCallback", taskId, status);
}

void OnTaskEventCallback(NORVKAVO_HANDLE, uint32_t taskId, NORVKAVO_TaskNotificationType type,
                         const char*, void*, uint32_t, uint32_t) {
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_DEBUG, "%s: taskId=%u, type=%u",
                           "OnTaskEventCallback", taskId, type);
}

struct ActionText {
  const char* text;
  int action;
};
constexpr ActionText kActionTexts[] = {
    {"report_only", 0},
    {"ask_after_scan", 0},
    {"", 0},
    {"delete_automatically", 2},
    {"rename_automatically", 3},
    {"clean_automatically", 1},
    {"quarantine_automatically", 1},
};

}  // namespace

const char ScanApiAdapter::kEventSubscription[] =
    R"({"sub" :["kavo.evt.oas","kavo.evt.sr.block","kavo.evt.wts","kavo.evt.trabo",)"
    R"("kavo.evt.seppik","kavo.prop.trabo","kavo.prop.QELF","kavo.prop.oas","kavo.stat"]})";

NorvTolmLogging::LoggerWin* ScanApiLogger() { return g_adapterLogger.load(); }

ScanApiAdapter::ScanApiAdapter(IDataPeer* dataPeer,
                               const std::shared_ptr<Exclusions::Controller>& controller)
    : DataPeerUser(dataPeer), Logger("ModernApi"), Exclusions(controller) {
  g_adapterLogger.store(logger_);
}

ScanApiAdapter::~ScanApiAdapter() { Cleanup(); }

bool ScanApiAdapter::Initialize(bool wait) {
  Initialize();
  if (wait) loader_.wait();
  return contextInitialized_.load();
}

void ScanApiAdapter::Initialize() {
  dataPeer_->DeclareVariable(VariableIdentifier(tavrel::ui::kScanningPlatformConnected));
  dataPeer_->DeclareVariable(VariableIdentifier(tavrel::ui::kEngines));
  PublishConnected(false);
  dataPeer_->ConnectVariable(VariableIdentifier(tavrel::ui::kProductStatus), this,
                             SLOT(OnTurnOnOffStatusChanged()));
  loader_.Setup(logger_, this);
  loader_.start(QThread::InheritPriority);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                           "%s: Started thread for fennick api loading",
                           "ScanApiAdapter::Initialize");
}

void ScanApiAdapter::OnTurnOnOffStatusChanged() {
  const QString status =
      dataPeer_->GetValue(VariableIdentifier(tavrel::ui::kProductStatus), QVariant()).toString();
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: New status: %s",
                           "ScanApiAdapter::OnTurnOnOffStatusChanged",
                           status.toLocal8Bit().constData());
  if (status == QString::fromUtf16(tavrel::ui::kStatusOff))
    SetProtectionTurnedOn(false);
  else if (status == QString::fromUtf16(tavrel::ui::kStatusOn))
    SetProtectionTurnedOn(true);
}

bool ScanApiAdapter::ExcludeMalware(const Infection* infection) {
  constexpr const char* kTag = "ScanApiAdapter::ExcludeMalware";
  if (infection == nullptr) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR, "%s: No infections to exclude", kTag);
    return false;
  }
  if (!TryElevate()) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: No admin settings, skip exclusions",
                             kTag);
    return false;
  }
  bool added = AddExcludedApp(infection->GetName().toStdU16String(),
                              infection->GetTypeName().toStdU16String());
  if (!added)
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_INFO, "%s: App was already excluded", kTag);
  ReleaseElevation();
  return added;
}

bool ScanApiAdapter::LoadApiDll(int family) {
  constexpr const char* kTag = "ScanApiAdapter::LoadApiDll";
  DelayLoadErrorInfo error{};
  int result = DelayLoadLibrary(family, kavo::NORVKAVO_DelayLoadInitialize, &error);
  if (result == 0) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Loaded KAVO API for family %d",
                             kTag, family);
    return true;
  }
  NorvTolmLog_LoggerPrintA(
      logger_, NORV_TOLM_LOG_DEBUG,
      "%s: Loading KAVO API for family %d failed: delay load error %d, dll='%s', proc='%s'", kTag,
      family, static_cast<int>(error.code), error.library, error.procedure);
  return false;
}

bool ScanApiAdapter::InitializeFennick() {
  if (!EnsurePlatformContext()) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                             "%s: Scanning platform context initializing failed",
                             "ScanApiAdapter::InitializeFennick");
    return false;
  }
  contextInitialized_.store(true);
  AnnounceToEngine(context_.load());
  return true;
}

void ScanApiAdapter::AnnounceToEngine(NORVKAVO_HANDLE handle) {
  std::lock_guard lock(announceMutex_);
  if (subscribed_) return;
  announceHandle_ = handle;
  RegisterAlertCallback();
  SubscribeForEvents();
}

NORVKAVO_HANDLE ScanApiAdapter::AnnounceHandle() const {
  return announceHandle_ != 0 ? announceHandle_ : context_.load();
}

void ScanApiAdapter::SignalConnected() { loader_.SignalConnected(); }

void ScanApiAdapter::Cleanup() {
  if (cleanedUp_.exchange(true)) return;
  loader_.AbortAndWaitUntilDone();
  if (contextInitialized_.load()) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                             "%s: Shutdown uninitializing KAVOAPI contexts",
                             "ScanApiAdapter::Cleanup");
    ClearConnected();
    UninitializeScanningPlatformContext();
    UnloadApiDll();
  }
  g_adapterLogger.store(nullptr);
}

void ScanApiAdapter::PublishConnected(bool connected) {
  dataPeer_->SetValue(VariableIdentifier(tavrel::ui::kScanningPlatformConnected),
                      QVariant(connected), 1);
}

bool ScanApiAdapter::EnsurePlatformContext() {
  QMutexLocker lock(&g_contextMutex);
  if (context_.load() == 0) {
    context_.store(ScanApi_InitializeScanningPlatformContext());
    if (context_.load() != 0) PublishConnected(true);
  }
  return context_.load() != 0;
}

NORVKAVO_HANDLE ScanApiAdapter::ScanApi_InitializeScanningPlatformContext() {
  constexpr const char* kTag = "ScanApiAdapter::ScanApi_InitializeScanningPlatformContext";
  NORVKAVO_PlatformParameters parameters{};
  parameters.size = 24;
  parameters.version = 2;
  parameters.options = "ASYNC=1";
  parameters.userData = this;
  parameters.connected = &OnConnectCallback;
  parameters.disconnected = &OnDisconnectCallback;
  NORVKAVO_HANDLE handle = 0;
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Initializing KAVO context", kTag);
  NORVKAVO_Status status = PlatformInitializeContext(&parameters, &handle);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                           "%s: NORVKAVO_InitializeScanningPlatformContext status = 0x%x 0x%p",
                           kTag, status, reinterpret_cast<void*>(handle));
  if (status != NORVKAVO_OK)
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                             "%s: NORVKAVO_InitializeScanningPlatformContext failed, error %x",
                             kTag, status);
  else
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_INFO, "%s: KAVO context initialized", kTag);
  return handle;
}

void ScanApiAdapter::UninitializeScanningPlatformContext() {
  constexpr const char* kTag = "ScanApiAdapter::UninitializeScanningPlatformContext";
  NORVKAVO_HANDLE handle = context_.load();
  if (handle == 0) return;
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Uninitializing KAVO context 0x%p",
                           kTag, reinterpret_cast<void*>(handle));
  PlatformUninitializeContext(handle);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Uninitialized KAVO context", kTag);
  context_.store(0);
}

void ScanApiAdapter::ClearConnected() {
  QMutexLocker lock(&g_contextMutex);
  PublishConnected(false);
}

void ScanApiAdapter::SetProtectionTurnedOn(bool on) { loader_.SetProtectionTurnedOn(on); }

void ScanApiAdapter::UnloadApiDll() {
  int result = DelayUnloadLibrary(kavo::NORVKAVO_DelayLoadInitialize);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Delay unload result=%d",
                           "ScanApiAdapter::UnloadApiDll", result);
}

QString ScanApiAdapter::QueryEngineSetting(const QString& name) {
  QString text;
  if (!ScanApi_QueryInformation(name, &text, NORVKAVO_CMD_QUERY)) return QString();
  return text;
}

QString ScanApiAdapter::BuildSessionName() {
  QString name =
      QStringLiteral("Varn-") + GetUserName() + QLatin1Char('-') + QString::number(CurrentTimeMs());
  static const QRegularExpression kReserved(QStringLiteral("[<>:\"/\\\\|?*]"));
  name.replace(kReserved, QStringLiteral("-"));
  for (QChar& c : name)
    if (c.unicode() > u'z') c = QLatin1Char('-');
  return name;
}

QString ScanApiAdapter::GetUserName() {
  char16_t buffer[256] = {};
  ULONG size = 256;
  if (!GetUserNameExW(NameSamCompatible, buffer, &size)) return QString();
  return QString::fromUtf16(buffer, static_cast<int>(size));
}

qint64 ScanApiAdapter::CurrentTimeMs() { return QDateTime::currentMSecsSinceEpoch(); }

QStringList ScanApiAdapter::ListFixedDrives() { return GetFixedDrives(); }

NORVKAVO_Status ScanApiAdapter::ScanApi_CreateScanningSession(NORVKAVO_HANDLE handle,
                                                              QByteArray* sessionName) {
  constexpr const char* kTag = "ScanApiAdapter::ScanApi_CreateScanningSession";
  *sessionName = BuildSessionName().toLatin1();
  NORVKAVO_SessionParameters parameters{};
  parameters.size = 20;
  parameters.sessionName = sessionName->constData();
  parameters.taskAccepted = &OnTaskAcceptedCallback;
  parameters.taskCompleted = &OnTaskCompletedCallback;
  parameters.taskEvent = &OnTaskEventCallback;
  NORVKAVO_Status status = PlatformCreateSession(handle, &parameters);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_INFO,
                           "%s: NORVKAVO_CreateScanningSession status = %x", kTag, status);
  if (status != NORVKAVO_OK)
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR,
                             "%s: NORVKAVO_CreateScanningSession failed, error %x", kTag, status);
  return status;
}

bool ScanApiAdapter::ScanApi_QueryInformation(const QString& name, QString* text,
                                              uint32_t controlId) {
  constexpr const char* kTag = "ScanApiAdapter::ScanApi_QueryInformation";
  const QByteArray json = QVariantToJson(QVariantMap{{QStringLiteral("rl"), name}}).toUtf8();
  char empty[1] = {0};
  NORVKAVO_QueryCommand command{};
  command.size = 12;
  command.json = json.constData();
  command.result = empty;
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Query: %s", kTag, json.constData());
  NORVKAVO_Status status =
      PlatformExecuteCommand(context_.load(), controlId, &command, command.size);
  if (status == NORVKAVO_OK && command.result != nullptr && command.result != empty) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Query result: %s", kTag,
                             command.result);
    *text = QString::fromUtf8(command.result);
    kavo::NORVKAVO_FreeMemory(context_.load(), command.result);
    return true;
  }
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_WARNING, "%s: Failed to query setting '%s'", kTag,
                           name.toUtf8().constData());
  return false;
}

NORVKAVO_Status ScanApiAdapter::PlatformInitializeContext(
    const NORVKAVO_PlatformParameters* parameters, NORVKAVO_HANDLE* handle) {
  return kavo::NORVKAVO_InitializeScanningPlatformContext(parameters, handle);
}

NORVKAVO_Status ScanApiAdapter::PlatformCreateSession(
    NORVKAVO_HANDLE handle, const NORVKAVO_SessionParameters* parameters) {
  return kavo::NORVKAVO_CreateScanningSession(handle, parameters);
}

NORVKAVO_Status ScanApiAdapter::PlatformExecuteCommand(NORVKAVO_HANDLE handle, uint32_t controlId,
                                                       void* data, uint32_t size) {
  return kavo::NORVKAVO_ExecuteCommand(handle, controlId, data, size);
}

NORVKAVO_Status ScanApiAdapter::PlatformUninitializeContext(NORVKAVO_HANDLE handle) {
  return kavo::NORVKAVO_UninitializeScanningPlatformContext(handle);
}

bool ScanApiAdapter::ScanOnlyKnownFileTypes() {
  return scanSettings_ != nullptr && scanSettings_->ScanOnlyKnownFileTypes();
}

bool ScanApiAdapter::ScanInsideArchives() {
  return scanSettings_ != nullptr && scanSettings_->ScanInsideArchives();
}

bool ScanApiAdapter::NormalPriority() {
  return scanSettings_ != nullptr && scanSettings_->NormalPriority();
}

int ScanApiAdapter::GetActionOnInfection() {
  if (scanSettings_ == nullptr) return 0;
  const QString text = scanSettings_->ActionOnInfection();
  for (const ActionText& entry : kActionTexts)
    if (text == QLatin1String(entry.text)) return entry.action;
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR, "%s: Unknown action: %s",
                           "ScanApiAdapter::GetActionOnInfection", text.toUtf8().constData());
  return 0;
}

QString ScanApiAdapter::IncludedExtensions() {
  return scanSettings_ != nullptr ? scanSettings_->IncludedExtensions() : QString();
}

QString ScanApiAdapter::ExcludedExtensions() {
  return scanSettings_ != nullptr ? scanSettings_->ExcludedExtensions() : QString();
}

void ScanApiAdapter::RegisterAlertCallback() { SetOasAlertCallback(); }

void ScanApiAdapter::SetOasAlertCallback() {
  constexpr const char* kTag = "ScanApiAdapter::SetOasAlertCallback";
  NORVKAVO_CallbackCommand command{};
  command.size = 12;
  command.callback = reinterpret_cast<void*>(&OnOASAlertCallback);
  command.userData = this;
  NORVKAVO_Status status = PlatformExecuteCommand(AnnounceHandle(), NORVKAVO_CMD_SET_ALERT_CALLBACK,
                                                  &command, command.size);
  if (status == NORVKAVO_OK)
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                             "%s: OAS callback set requested, callback=%p", kTag, command.callback);
  else
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR,
                             "%s: NORVKAVO_ExecuteCommand failed, error %x", kTag, status);
}

void ScanApiAdapter::SubscribeForEvents() {
  constexpr const char* kTag = "ScanApiAdapter::SubscribeForEvents";
  NORVKAVO_TextCommand command{};
  command.size = 8;
  command.json = kEventSubscription;
  NORVKAVO_Status status =
      PlatformExecuteCommand(context_.load(), NORVKAVO_CMD_SUBSCRIBE, &command, command.size);
  subscribed_ = status == NORVKAVO_OK;
  if (status == NORVKAVO_OK)
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Subscribed for KAVO events", kTag);
  else
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR,
                             "%s: NORVKAVO_ExecuteCommand failed, error %x", kTag, status);
}

void ScanApiAdapter::RefreshEngineStatistics() {
  const QVariant answer = JsonToQVariant(QueryEngineSetting(QStringLiteral("kavo.stat.engine")));
  const QVariantList engines =
      answer.userType() == QMetaType::QVariantList ? answer.toList() : QVariantList();
  PublishEngineStatistics(ConvertEngineStatistics(engines));
}

void ScanApiAdapter::PublishEngineStatistics(const QVariantList& engines) {
  dataPeer_->SetValue(VariableIdentifier(tavrel::ui::kEngines), QVariant(engines), 0);
}
