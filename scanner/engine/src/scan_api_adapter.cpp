/*
 * Joins the program to the scanning platform: it opens the platform context, sends scans, removals
 * and cancels as JSON commands inside named sessions, and turns the platform's callbacks into
 * infection records, task results and handler calls. Callbacks find the adapter through the
 * context's user data and the task through the command's user data. The session and pseudo task
 * tables share tablesMutex_, while taskMutex_ holds callbacks back during a removal's launch.
 * Initialize starts the loader thread that opens the context, which tasks need; Cleanup stops that
 * thread before closing the context and unloading the library.
 */
#include "scanner/engine/scan_api_adapter.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QVariantMap>
#include <algorithm>
#include <cstring>

#include "kavo_api/kavoapi_imports.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/logging/logger.h"
#include "scanner/engine/task_json.h"
#include "scanner/infections/infection.h"
#include "scanner/infections/removal_task.h"
#include "scanner/ods_settings.h"
#include "scanner/scanning_task.h"
#include "scanner/system_lookups.h"
#include "scanner/ui/variables.h"
#include "win32/secext.h"
#include "wostrel/json_variant.h"
#include "zendra_settings/controller.h"
#include "zendra_settings/roots.h"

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
    // Announced first, then signalled, so that the loader thread leaves its wait after the
    // subscription has been tried. The handle is passed on because this callback can run before
    // the opening call has returned and context_ holds it.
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

// The engine's alerts: the user data is the adapter that registered the callback. The text is
// logged in its printable form, so that no alert can add lines of its own to the log.
void OnOASAlertCallback(NORVKAVO_HANDLE, const char* json, void* userData, uint32_t, uint32_t) {
  // A null text is treated as empty, which parses to an empty map, so OnOasAlert logs it as
  // unsupported and hands nothing on.
  const QByteArray text(json != nullptr ? json : "");
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_INFO, "%s: jsonMeta=%s",
                           "OnOASAlertCallback", PrintableTextFromUtf8(text).toUtf8().constData());
  if (auto* adapter = static_cast<ScanApiAdapter*>(userData)) adapter->OnOasAlert(text.constData());
}

// The task callbacks of the sessions. Every user data is a scanning task: the launched task, or
// the pseudo task of a cancel.
void OnTaskAcceptedCallback(NORVKAVO_HANDLE handle, uint32_t taskId, void* userData) {
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_INFO, "%s: taskId=%u",
                           "OnTaskAcceptedCallback", taskId);
  // Waits for a removal's launch to let go before the id is stored, so the launching code can
  // finish its own work on the task first. The id set below is what a later cancel sends as
  // "tskid".
  if (auto* adapter = static_cast<ScanApiAdapter*>(kavo::NORVKAVO_QueryUserData(handle)))
    adapter->PassTaskMutex();
  if (userData != nullptr) static_cast<ScanningTask*>(userData)->SetTaskId(taskId);
}

void OnTaskCompletedCallback(NORVKAVO_HANDLE handle, uint32_t taskId, void* userData,
                             NORVKAVO_TaskCompletionStatus status, const char* json) {
  NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_INFO,
                           "%s: taskId=%u, status=%d, jsonMeta=%s", "OnTaskCompletedCallback",
                           taskId, static_cast<int>(status), json != nullptr ? json : "");
  // The user data of the context is the adapter given when it was opened. The wait on the task
  // mutex is left to OnTaskCompleted, unlike in the other two task callbacks, which do it here.
  auto* adapter = static_cast<ScanApiAdapter*>(kavo::NORVKAVO_QueryUserData(handle));
  if (adapter == nullptr) return;
  adapter->OnTaskCompleted(taskId, userData, static_cast<int>(status), json);
}

void OnTaskEventCallback(NORVKAVO_HANDLE handle, uint32_t taskId,
                         NORVKAVO_TaskNotificationType type, const char* json, void* userData,
                         uint32_t, uint32_t) {
  // A burst of events is decoded for the line only when the line is written.
  NorvTolmLogging::LoggerWin* logger = g_adapterLogger.load();
  if (logger != nullptr && !logger->IsLevelFiltered(NORV_TOLM_LOG_DEBUG)) {
    const QString text = QString::fromUtf8(json != nullptr ? json : "");
    NorvTolmLog_LoggerPrintW(logger, NORV_TOLM_LOG_DEBUG, u"%s: taskId=%u, notifId=%u, jsonMeta=%s",
                             u"OnTaskEventCallback", taskId, static_cast<uint32_t>(type),
                             reinterpret_cast<const char16_t*>(text.utf16()));
  }
  auto* adapter = static_cast<ScanApiAdapter*>(kavo::NORVKAVO_QueryUserData(handle));
  if (adapter == nullptr) {
    NorvTolmLog_LoggerPrintA(g_adapterLogger.load(), NORV_TOLM_LOG_ERROR,
                             "%s: Unexpected no adaptor context available", "OnTaskEventCallback");
    return;
  }
  // The wait comes before the null test, so an event without a task is held back by a removal's
  // launch as well.
  adapter->PassTaskMutex();
  if (userData == nullptr) return;
  adapter->OnTaskEvent(static_cast<ScanningTask*>(userData), static_cast<uint32_t>(type), json);
}

// Notification types of the task-event callback.
constexpr uint32_t kNotifyTaskEvent = 0;
constexpr uint32_t kNotifyProgress = 1;
constexpr uint32_t kNotifyError = 2;

// The codes of the removal error scenarios.
constexpr int kScenarioV1 = 5;
constexpr int kScenarioV2OrS1 = 2;
// Shares the value 2 with the scenario above, so the record alone cannot tell them apart; the log
// lines can. These codes and the 5 of V1 are at least 2, the bound OnRemovalTaskEvent and
// OnTaskEnd test for an error already raised, while the 1 an alert's "reboot" sets stays below it.
constexpr int kScenarioS2OrV3 = 2;
// An error the engine reports for what it does not mind.
constexpr qlonglong kIgnoredErrorCode = 301;
// An error is ignored when both numbers match: code 301 from another engine still counts.
constexpr qlonglong kIgnoredErrorEngine = 10040;

// The engine command of a cancel, on behalf of the scanning task it names; freed when the
// cancel's own task completes.
class PseudoTask : public ScanningTask {
 public:
  explicit PseudoTask(ScanApiAdapter* adapter) : adapter_(adapter) {}
  bool IsPseudoTask() const override { return true; }
  ScanApiAdapter* adapter() const { return adapter_; }

 private:
  // Not owned. The adapter owns the pseudo task through its list, so it outlives this pointer.
  ScanApiAdapter* adapter_;
};

// A member of an engine text as an integer; 0 when the text is no object or the member no number.
qlonglong IntegerMember(const QByteArray& json, const char* name) {
  const QVariant document = JsonUtf8ToQVariant(json.constData(), static_cast<size_t>(json.size()));
  if (document.userType() != QMetaType::QVariantMap) return 0;
  const QVariant value = document.toMap().value(QLatin1String(name));
  if (value.userType() == QMetaType::LongLong) return value.toLongLong();
  // A number with a fraction is cut toward zero, 7.9 giving 7, whereas task_json::Integer reads
  // such a member as 0.
  if (value.userType() == QMetaType::Double) return static_cast<qlonglong>(value.toDouble());
  return 0;
}

// A member of an engine text as it is; invalid when the text is no object or lacks it.
QVariant Member(const QByteArray& json, const char* name) {
  // The member keeps its own type, so that a removal can send an alert's "rv" back to the engine
  // as an object and not as text.
  const QVariant document = JsonUtf8ToQVariant(json.constData(), static_cast<size_t>(json.size()));
  if (document.userType() != QMetaType::QVariantMap) return QVariant();
  return document.toMap().value(QLatin1String(name));
}

// Pairs a text of the action setting with the number a scan sends for it in "trgts". Several texts
// share a number: "clean_automatically" and "quarantine_automatically" both give 1.
// GetActionOnInfection takes the first entry that matches exactly, with case.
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

// The two raw literals join into one JSON object, so the comma closing the first belongs to the
// JSON array and has to stay.
const char ScanApiAdapter::kEventSubscription[] =
    R"({"sub" :["kavo.evt.oas","kavo.evt.sr.block","kavo.evt.wts","kavo.evt.trabo",)"
    R"("kavo.evt.seppik","kavo.prop.trabo","kavo.prop.QELF","kavo.prop.oas","kavo.stat"]})";

NorvTolmLogging::LoggerWin* ScanApiLogger() { return g_adapterLogger.load(); }

ScanApiAdapter::ScanApiAdapter(IDataPeer* dataPeer,
                               const std::shared_ptr<Exclusions::Controller>& controller)
    : DataPeerUser(dataPeer), Logger("ModernApi"), Exclusions(controller) {
  // The callbacks are free functions that may have no adapter at hand, so they log through this
  // pointer. Cleanup sets it back to null.
  g_adapterLogger.store(logger_);
}

// Harmless after an explicit Cleanup, which lets its body run once.
ScanApiAdapter::~ScanApiAdapter() { Cleanup(); }

// Waiting means waiting for the loader thread to end, which takes a connection or a stop. While
// protection is off or the library does not load, the thread keeps retrying and this call does not
// return. Without waiting, the result tells how far the loader has come at this moment and may be
// false although the context opens shortly after.
bool ScanApiAdapter::Initialize(bool wait) {
  Initialize();
  if (wait) loader_.wait();
  return contextInitialized_.load();
}

void ScanApiAdapter::Initialize() {
  dataPeer_->DeclareVariable(VariableIdentifier(tavrel::ui::kScanningPlatformConnected));
  dataPeer_->DeclareVariable(VariableIdentifier(tavrel::ui::kEngines));
  // The variable is declared above before it gets a value, and reads false until
  // EnsurePlatformContext has opened a context.
  PublishConnected(false);
  dataPeer_->ConnectVariable(VariableIdentifier(tavrel::ui::kProductStatus), this,
                             SLOT(OnTurnOnOffStatusChanged()));
  // Setup has to precede start, because the thread uses the logger and the adapter from its first
  // round on.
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
  // A status that is neither of the two texts leaves the loader's switch as it was. The loader
  // reads the switch before each attempt; the adapter does nothing else on a change.
  if (status == QString::fromUtf16(tavrel::ui::kStatusOff))
    SetProtectionTurnedOn(false);
  else if (status == QString::fromUtf16(tavrel::ui::kStatusOn))
    SetProtectionTurnedOn(true);
}

// Adds the infection's name and type name to the excluded apps while elevated. False has three
// causes that the caller cannot tell apart: no infection, no elevation, or an entry that was there
// already.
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
  // No path may return between here and ReleaseElevation, or the elevation taken above would not
  // be given back.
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
  // Success is 0 here, the reverse of the bool this method returns. On failure the error structure
  // names the library and procedure for the log, and the loader thread tries again after its
  // pause.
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
  // Set before the announcement because Cleanup goes by this flag when it decides whether there is
  // a context to close and a library to unload. A failed subscription does not make this method
  // fail.
  contextInitialized_.store(true);
  AnnounceToEngine(context_.load());
  return true;
}

// Called from the loader thread after opening and from the connect callback, in either order. The
// lock and the flag let the second call return at once when the first has subscribed; after a
// failed subscription the next call repeats both steps.
void ScanApiAdapter::AnnounceToEngine(NORVKAVO_HANDLE handle) {
  std::lock_guard lock(announceMutex_);
  if (subscribed_) return;
  announceHandle_ = handle;
  // The callback is registered before the subscription, so that the first event the subscription
  // brings finds a receiver.
  RegisterAlertCallback();
  SubscribeForEvents();
}

// Prefers the handle passed to AnnounceToEngine, since context_ is still 0 when the connect
// callback comes before the opening call's result has been stored.
NORVKAVO_HANDLE ScanApiAdapter::AnnounceHandle() const {
  return announceHandle_ != 0 ? announceHandle_ : context_.load();
}

void ScanApiAdapter::SignalConnected() { loader_.SignalConnected(); }

void ScanApiAdapter::Cleanup() {
  // The exchange lets one caller through, so that an explicit cleanup followed by the destructor
  // closes things once.
  if (cleanedUp_.exchange(true)) return;
  // The loader goes first: it works on this adapter and could otherwise open a context while the
  // steps below are closing one.
  loader_.AbortAndWaitUntilDone();
  if (contextInitialized_.load()) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                             "%s: Shutdown uninitializing KAVOAPI contexts",
                             "ScanApiAdapter::Cleanup");
    // The order matters: readers of the variable see false before the context goes, and the
    // library is unloaded last because closing the context still calls into it.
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

// Opens the context on the first call and reports the existing one afterwards. The published
// variable follows the handle and not the connection: it turns true as soon as there is a context,
// even if the connect callback has not come yet.
bool ScanApiAdapter::EnsurePlatformContext() {
  // Held across the opening call. A connect callback run on this same thread would deadlock if it
  // took this mutex, which is why AnnounceToEngine has a mutex of its own.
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
  // Comes back from NORVKAVO_QueryUserData in the callbacks, which cast it to ScanApiAdapter, so
  // exactly this type has to be stored and the adapter must outlive the context.
  parameters.userData = this;
  parameters.connected = &OnConnectCallback;
  parameters.disconnected = &OnDisconnectCallback;
  // Starts at 0 so that a failed call which leaves it untouched reads as "no context". The status
  // is just logged; EnsurePlatformContext judges by the handle alone.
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
  // Cleared after the platform call has returned, so that a later call finds 0 and does not close
  // the same handle twice.
  context_.store(0);
}

void ScanApiAdapter::ClearConnected() {
  // EnsurePlatformContext publishes true under the same mutex, so its true cannot slip in after
  // this false while an opening is still under way.
  QMutexLocker lock(&g_contextMutex);
  PublishConnected(false);
}

void ScanApiAdapter::SetProtectionTurnedOn(bool on) { loader_.SetProtectionTurnedOn(on); }

// Undoes LoadApiDll by naming the same NORVKAVO_DelayLoadInitialize. It must follow the closing of
// the context, which needs the library.
void ScanApiAdapter::UnloadApiDll() {
  int result = DelayUnloadLibrary(kavo::NORVKAVO_DelayLoadInitialize);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Delay unload result=%d",
                           "ScanApiAdapter::UnloadApiDll", result);
}

// A failed query and an empty answer both come back as an empty text, so callers that must tell
// them apart need ScanApi_QueryInformation itself.
QString ScanApiAdapter::QueryEngineSetting(const QString& name) {
  QString text;
  if (!ScanApi_QueryInformation(name, &text, NORVKAVO_CMD_QUERY)) return QString();
  return text;
}

QString ScanApiAdapter::BuildSessionName() {
  // Sessions made within one millisecond (a removal of each of two detections no scan of this
  // process found) would share a name, which the engine refuses: each takes a later stamp than
  // the one before.
  const qint64 now = CurrentTimeMs();
  qint64 last = lastSessionStamp_.load();
  // With a last stamp of 1000 and the clock at 1000, this call takes 1001 and the next in the same
  // millisecond 1002. A clock set back to 900 still yields 1003. If another thread stores its
  // stamp first, the exchange fails, reloads the last stamp, and the loop computes a new one.
  qint64 stamp = now;
  do {
    stamp = now > last ? now : last + 1;
  } while (!lastSessionStamp_.compare_exchange_weak(last, stamp));
  QString name =
      QStringLiteral("Varn-") + GetUserName() + QLatin1Char('-') + QString::number(stamp);
  static const QRegularExpression kReserved(QStringLiteral("[<>:\"/\\\\|?*]"));
  name.replace(kReserved, QStringLiteral("-"));
  // Afterwards no character lies above "z", so the conversion to Latin-1 when the session is
  // created, and back when a command is built, loses nothing.
  for (QChar& c : name)
    if (c.unicode() > u'z') c = QLatin1Char('-');
  return name;
}

QString ScanApiAdapter::GetUserName() {
  char16_t buffer[256] = {};
  // Goes in as the buffer's capacity and comes back as the length without the terminator. A name
  // that does not fit makes the call fail, and the session name then simply lacks it, as in
  // "Varn--1000".
  ULONG size = 256;
  if (!GetUserNameExW(NameSamCompatible, buffer, &size)) return QString();
  return QString::fromUtf16(buffer, static_cast<int>(size));
}

qint64 ScanApiAdapter::CurrentTimeMs() { return QDateTime::currentMSecsSinceEpoch(); }

QStringList ScanApiAdapter::ListFixedDrives() { return GetFixedDrives(); }

// Creates a session and hands its name to the caller, since later commands and the disposal
// identify the session by name and not by a handle. The name is written even when the creation
// fails, so callers have to go by the status.
NORVKAVO_Status ScanApiAdapter::ScanApi_CreateScanningSession(NORVKAVO_HANDLE handle,
                                                              QByteArray* sessionName) {
  constexpr const char* kTag = "ScanApiAdapter::ScanApi_CreateScanningSession";
  *sessionName = BuildSessionName().toLatin1();
  NORVKAVO_SessionParameters parameters{};
  parameters.size = 20;
  // Points into the caller's byte array, which must stay unchanged until the platform call below
  // has returned.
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

// Sends {"rl": name} and copies the platform's answer to the text, which stays untouched on
// failure. A successful status alone is not enough: the platform must also have put an answer of
// its own in the command.
bool ScanApiAdapter::ScanApi_QueryInformation(const QString& name, QString* text,
                                              uint32_t controlId) {
  constexpr const char* kTag = "ScanApiAdapter::ScanApi_QueryInformation";
  const QByteArray json = QVariantToJson(QVariantMap{{QStringLiteral("rl"), name}}).toUtf8();
  // Marks "no answer yet". The result pointer starts here, so a pointer that still equals it was
  // not replaced and must not be freed, as this is stack memory.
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
    // The text has been copied by now. The buffer belongs to the platform and has to go back
    // through the platform's own function.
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

// Without scan settings this and the setting readers below give false, 0 or an empty text, so a
// scan goes out with priority 0, archives off and no extension filter.
bool ScanApiAdapter::ScanOnlyKnownFileTypes() {
  return scanSettings_ != nullptr && scanSettings_->ScanOnlyKnownFileTypes();
}

bool ScanApiAdapter::ScanInsideArchives() {
  return scanSettings_ != nullptr && scanSettings_->ScanInsideArchives();
}

bool ScanApiAdapter::NormalPriority() {
  return scanSettings_ != nullptr && scanSettings_->NormalPriority();
}

// Translates the setting through kActionTexts: "delete_automatically" gives 2, while a text
// outside the table is logged as an error and gives 0, the same as "report_only".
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
  // Handed back to OnOASAlertCallback as its own argument, unlike in the task callbacks, which ask
  // the context for the adapter. The cast there needs exactly this type.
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

// ---- On-access alerts -------------------------------------------------------------------------

namespace {

// Converts where task_json::Text does not: a member holding the number 5 reads as "5" here and as
// empty there. A missing member or an object gives an empty text.
QString TextMember(const QVariantMap& map, const char* name) {
  return map.value(QLatin1String(name)).toString();
}

// The alert's record ("rv"); empty when it is not an object.
QVariantMap AlertRecord(const QVariantMap& map) {
  const QVariant rv = map.value(QStringLiteral("rv"));
  return rv.userType() == QMetaType::QVariantMap ? rv.toMap() : QVariantMap();
}

void SetAlertActionFromJson(Infection* record, const QVariantMap& r) {
  const QString act = TextMember(r, "act");
  if (act == QLatin1String("dis")) {
    record->SetAction(Infection::kActionDisinfect);
  } else if (act == QLatin1String("del")) {
    // A "del" counts as a deletion when "qrid" is there, is a number and is 0. A value of 17, an
    // absent member or a text such as "abc" means quarantine; the extra flag is needed because
    // "abc" also converts to 0.
    const auto qrid = r.constFind(QStringLiteral("qrid"));
    bool number = false;
    const bool deleted = qrid != r.constEnd() && qrid->toLongLong(&number) == 0 && number;
    record->SetAction(deleted ? Infection::kActionDelete : Infection::kActionQuarantine);
  } else {
    record->SetAction(Infection::kActionNone);
  }
}

}  // namespace

// Picks a creator by the alert's "rl" and passes the record on when the creator accepts it; a
// refusal drops the alert without calling the handler. "kavo.evt.oas.error" is passed over
// silently, and other unknown names leave a log line.
void ScanApiAdapter::OnOasAlert(const char* json) {
  const QByteArray text(json != nullptr ? json : "");
  const QVariantMap map = ParseAlertObject(text);
  const QString name = TextMember(map, "rl");
  Infection record;
  if (name == QLatin1String("kavo.evt.wts.block")) {
    if (CreateInfectionFromWTSAlertJson(&record, text, map)) SendOasAlertToHandler(record);
  } else if (name == QLatin1String("kavo.evt.oas.alert")) {
    if (CreateVirusInfectionFromOasAlertJson(&record, text, map)) SendOasAlertToHandler(record);
  } else if (name == QLatin1String("kavo.evt.oas.ac.file_block")) {
    if (CreateInfectionFromAccessControlJson(&record, text, map)) SendOasAlertToHandler(record);
  } else if (name == QLatin1String("kavo.evt.sr.block")) {
    // Saved before the record is built, so the text is kept even when it lacks what a record
    // needs.
    SaveLastOnAccessAlert(text);
    if (CreateSentrelInfectionFromOasAlertJson(&record, map)) {
      NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: created Sentrel infection",
                               "ScanApiAdapter::CreateSentrelInfectionFromOasAlertJson");
      SendOasAlertToHandler(record);
    }
  } else if (name != QLatin1String("kavo.evt.oas.error")) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Unsupported alert",
                             "ScanApiAdapter::OnOasAlert");
  }
}

// The record lives on the stack of OnOasAlert, so a handler that needs it after the call has to
// copy it. The handler pointer is read once, so that clearing it from another thread cannot turn
// it null between the test and the call.
void ScanApiAdapter::SendOasAlertToHandler(const Infection& record) {
  if (OasAlertHandler* handler = alertHandler_.load()) {
    handler->OnOasAlertInfection(record);
    return;
  }
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Not processing OAS this alert",
                           "ScanApiAdapter::SendOasAlertToHandler");
}

// Stores the text as received, not its printable form, over the one saved before, so the settings
// hold the latest alert alone. Failures are logged and do not stop the alert from being handled.
void ScanApiAdapter::SaveLastOnAccessAlert(const QByteArray& json) {
  constexpr const char* kTag = "ScanApiAdapter::SaveLastOnAccessAlert";
  ZendraSettings::Controller<VarnUserSettings> settings(u"vessa", u"", u"ScanApiAdapter", false);
  if (!settings.IsValid() || !settings.Load()) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR, "%s: Failed to open the user's settings",
                             kTag);
    return;
  }
  settings.Get().last_oas_alert_json.Set(json.toStdString());
  if (!settings.Save()) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR,
                             "%s: Failed to save last detection OAS alert", kTag);
    return;
  }
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Saved last detection OAS alert",
                           kTag);
}

bool ScanApiAdapter::CreateInfectionFromWTSAlertJson(Infection* record, const QByteArray& json,
                                                     const QVariantMap& map) {
  constexpr const char* kTag = "ScanApiAdapter::CreateInfectionFromWTSAlertJson";
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: %s", kTag,
                     PrintableTextFromUtf8(json).toUtf8().constData());
  const QVariantMap r = AlertRecord(map);
  // "Reputation" has to be present and empty: a missing member, or one with a text in it, makes
  // this no block. Testing for emptiness alone would not do, since a missing member reads as empty
  // too.
  const bool block = r.contains(QStringLiteral("iname")) &&
                     r.contains(QStringLiteral("Reputation")) &&
                     TextMember(r, "Reputation").isEmpty();
  if (!block) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: not WTS alert", kTag);
    return false;
  }
  record->SetObject(InfectedObject(InfectedObject::kWebAddress, TextMember(r, "URL")));
  record->SetName(TextMember(r, "iname"));
  record->SetType(InfectionTypeFromName(TextMember(r, "itype")));
  return true;
}

bool ScanApiAdapter::CreateVirusInfectionFromOasAlertJson(Infection* record, const QByteArray& json,
                                                          const QVariantMap& map) {
  const QVariantMap r = AlertRecord(map);
  // An alert without its record describes nothing that could be handed on.
  if (r.isEmpty()) return false;
  FillInfectionFromJson(record, r, true);
  SetAlertActionFromJson(record, r);
  // Just the value 1 counts here, while a removal event takes whatever is not 0 as a wish for a
  // reboot.
  if (r.value(QStringLiteral("reboot")).toInt() == 1) record->removalError = 1;
  // The whole alert is kept, not just its record, because SetFixByTargetParameters later reads
  // "rv" from this text.
  record->SetEngineJson(QString::fromUtf8(json));
  // Tested after "reboot" so that it wins: an alert with both ends up with 3 and not 1.
  if (r.contains(QStringLiteral("irdonl"))) record->removalError = 3;
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                           "%s: Created OAS infection, error=%d, type=%d",
                           "ScanApiAdapter::CreateVirusInfectionFromOasAlertJson",
                           record->removalError, record->GetType());
  return true;
}

// The name is fixed and the object is the process path, so two such records differ by that path
// and the engine's text. An alert without a record is refused before anything is written.
bool ScanApiAdapter::CreateInfectionFromAccessControlJson(Infection* record, const QByteArray& json,
                                                          const QVariantMap& map) {
  const QVariantMap r = AlertRecord(map);
  if (r.isEmpty()) return false;
  record->SetType(Infection::kTypeAccessControlBlock);
  record->SetName(QStringLiteral("Ransomware:AccessControl"));
  record->SetObject(InfectedObject(InfectedObject::kFile, TextMember(r, "ProcessPath")));
  record->SetEngineJson(QString::fromUtf8(json));
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG,
                           "%s: Created Ransomware AccessControl infection",
                           "ScanApiAdapter::CreateInfectionFromAccessControlJson");
  return true;
}

// Needs "Path" and a numeric "Reason"; otherwise it returns false with the record untouched.
// Reason 10 gives an exploit block with a second object from "Exploit", 12 a ransomware block, and
// other numbers a behaviour block. The record gets no engine text here.
bool ScanApiAdapter::CreateSentrelInfectionFromOasAlertJson(Infection* record,
                                                            const QVariantMap& map) {
  const QVariantMap r = AlertRecord(map);
  if (!r.contains(QStringLiteral("Path")) || !r.contains(QStringLiteral("Reason"))) return false;
  bool number = false;
  const int reason = r.value(QStringLiteral("Reason")).toInt(&number);
  if (!number) return false;
  record->SetReason(SentrelReasonText(reason));
  record->SetObject(
      InfectedObject(InfectedObject::kFile, TextMember(r, "Path"), TextMember(r, "Hash")));
  record->SetName(TextMember(r, "Detection"));
  if (reason == 10) {
    record->SetType(Infection::kTypeExploitBlock);
    record->SetSecondaryObject(InfectedObject(InfectedObject::kFile, TextMember(r, "Exploit")));
  } else if (reason == 12) {
    record->SetType(Infection::kTypeRansomwareBlock);
  } else {
    record->SetType(Infection::kTypeBehaviourBlock);
  }
  return true;
}

void ScanApiAdapter::SubscribeForEvents() {
  constexpr const char* kTag = "ScanApiAdapter::SubscribeForEvents";
  NORVKAVO_TextCommand command{};
  command.size = 8;
  command.json = kEventSubscription;
  NORVKAVO_Status status =
      PlatformExecuteCommand(context_.load(), NORVKAVO_CMD_SUBSCRIBE, &command, command.size);
  // Written while AnnounceToEngine holds its mutex. Staying false after a failure is what lets the
  // next announcement try again.
  subscribed_ = status == NORVKAVO_OK;
  if (status == NORVKAVO_OK)
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Subscribed for KAVO events", kTag);
  else
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR,
                             "%s: NORVKAVO_ExecuteCommand failed, error %x", kTag, status);
}

// An answer that is no JSON list, as after a failed query, publishes an empty list, so old figures
// do not linger.
void ScanApiAdapter::RefreshEngineStatistics() {
  const QVariant answer = JsonToQVariant(QueryEngineSetting(QStringLiteral("kavo.stat.engine")));
  const QVariantList engines =
      answer.userType() == QMetaType::QVariantList ? answer.toList() : QVariantList();
  PublishEngineStatistics(ConvertEngineStatistics(engines));
}

void ScanApiAdapter::PublishEngineStatistics(const QVariantList& engines) {
  dataPeer_->SetValue(VariableIdentifier(tavrel::ui::kEngines), QVariant(engines), 0);
}

// ---- Sessions and task control --------------------------------------------------------------

void ScanApiAdapter::PassTaskMutex() {
  // Only a removal's launch holds it, and it says so before it sends the launch: without one
  // a callback passes at once (the semaphore's release would wake no one at the price of a
  // system call on every event).
  if (!taskMutexHeld_.load()) return;
  // Taken and given back at once: the caller just waits for the launch to let go, then lets the
  // next waiting callback through. A callback run on the launching thread itself would wait here
  // for its own thread.
  taskMutex_.acquire();
  taskMutex_.release();
}

// The exchange ties one release to one hold, so a call without a hold, or a second call, does
// nothing. A surplus release would upset the semaphore's count.
void ScanApiAdapter::UnlockTaskMutex() {
  if (taskMutexHeld_.exchange(false)) taskMutex_.release();
}

// Returns a copy of the name, so the caller needs no lock afterwards; an empty name means the task
// has no session in the table.
QByteArray ScanApiAdapter::SessionOf(const ScanningTask* task) {
  std::lock_guard lock(tablesMutex_);
  for (const SessionRecord& record : sessions_)
    if (record.task == task) return record.session;
  return QByteArray();
}

size_t ScanApiAdapter::PendingPseudoTasks() {
  std::lock_guard lock(tablesMutex_);
  return pseudoTasks_.size();
}

bool ScanApiAdapter::StartManualScanningTask(ManualScanningTask* task) {
  RefreshEngineStatistics();
  QByteArray session;
  if (ScanApi_CreateScanningSession(context_.load(), &session) != NORVKAVO_OK) return false;
  // A refused launch leaves the session open until the context ends.
  if (SetupCallAndLog_NORVKAVO_ExecuteCommand(context_.load(), session, NORVKAVO_CMD_LAUNCH_TASK,
                                              task, nullptr) != NORVKAVO_OK)
    return false;
  // Listed after the launch was accepted. Callbacks arriving earlier still work, because they take
  // the task from the user data and not from this table, but an abort before this point finds no
  // session.
  std::lock_guard lock(tablesMutex_);
  sessions_.push_back({task, session});
  return true;
}

// Disposes of the scan's session and forgets it; a second call finds no entry and also returns
// true. Removals of detections that carry this scan's key look the session up in the same table,
// so they have to be started before this.
bool ScanApiAdapter::EndManualScanningTask(ManualScanningTask* task) {
  constexpr const char* kTag = "ScanApiAdapter::EndManualScanningTask";
  QByteArray session;
  {
    // The entry is taken out under the lock and the session disposed of after it, so that the
    // platform call does not run while the tables are locked.
    std::lock_guard lock(tablesMutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const SessionRecord& record) { return record.task == task; });
    if (it != sessions_.end()) {
      session = it->session;
      sessions_.erase(it);
    }
  }
  if (session.isEmpty()) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Task entry not found", kTag);
    return true;
  }
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Disposing scanning session", kTag);
  kavo::NORVKAVO_DisposeScanningSession(context_.load(), session.constData());
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Removing task context/session info",
                           kTag);
  return true;
}

// Asks the engine to cancel; the scan itself ends when its own completion arrives. The scan
// supplies the task id, while the pseudo task becomes the command's user data, so the completion
// of the cancel is not mistaken for that of the scan.
bool ScanApiAdapter::AbortManualScanningTask(ManualScanningTask* task) {
  constexpr const char* kTag = "ScanApiAdapter::AbortManualScanningTask";
  const QByteArray session = SessionOf(task);
  if (session.isEmpty()) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR,
                             "%s: Cannot abort scan: task session not found", kTag);
    return false;
  }
  ScanningTask* pseudo = nullptr;
  {
    // The pseudo task is in the list before the command goes out, because its completion may
    // arrive before the call returns and OnPseudoTaskComplete must find it.
    std::lock_guard lock(tablesMutex_);
    pseudoTasks_.push_back(std::make_unique<PseudoTask>(this));
    pseudo = pseudoTasks_.back().get();
  }
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Requesting cancel task", kTag);
  // A refused cancel leaves its pseudo task in the list.
  return SetupCallAndLog_NORVKAVO_ExecuteCommand(context_.load(), session, NORVKAVO_CMD_CANCEL_TASK,
                                                 task, pseudo) == NORVKAVO_OK;
}

void ScanApiAdapter::OnPseudoTaskComplete(ScanningTask* task) {
  std::lock_guard lock(tablesMutex_);
  auto it = std::find_if(pseudoTasks_.begin(), pseudoTasks_.end(),
                         [&](const auto& pseudo) { return pseudo.get() == task; });
  if (it == pseudoTasks_.end()) return;
  // Logged before the erase, which destroys the task; the pointer must not be used after that. A
  // task that is not in the list was left alone above.
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Deleting pseudo task with ID=%d",
                           "ScanApiAdapter::OnPseudoTaskComplete",
                           static_cast<int>(task->GetTaskId()));
  pseudoTasks_.erase(it);
}

// A detection with a scan's key has to be removed in that scan's session, because the engine's
// "id" sent with it came from there. If the scan has been ended, the lookup fails and the removal
// is not started. Key 0 means no such scan, and a fresh session will do.
bool ScanApiAdapter::GetSessionForRemovalTask(RemovalTask* task, QByteArray* sessionName) {
  const uint32_t key = task->GetInfection().GetScanningTaskKey();
  if (key != 0) {
    std::lock_guard lock(tablesMutex_);
    for (const SessionRecord& record : sessions_) {
      // The cast reads the task object, so a task must stay alive for as long as it is listed.
      // EndManualScanningTask takes it out.
      auto* scan = dynamic_cast<ManualScanningTask*>(record.task);
      if (scan != nullptr && scan->Key() == key) {
        *sessionName = record.session;
        return true;
      }
    }
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR,
                             "%s: Cannot find session for removal task",
                             "ScanApiAdapter::GetSessionForRemovalTask");
    return false;
  }
  // A session of its own, outside the table; it ends with the context.
  return ScanApi_CreateScanningSession(context_.load(), sessionName) == NORVKAVO_OK;
}

// When asked to lock and the launch succeeds, this returns with the task mutex still held:
// callbacks of all tasks wait until the caller calls UnlockTaskMutex. A refused launch releases it
// here. A failed session lookup returns before the lock is taken.
bool ScanApiAdapter::StartRemovalTask(RemovalTask* task, bool lockTaskMutex) {
  QByteArray session;
  if (!GetSessionForRemovalTask(task, &session)) return false;
  if (lockTaskMutex) {
    // A second locked start waits here until the first has been unlocked. The flag follows the
    // acquire, so UnlockTaskMutex cannot release a hold that has not been gained.
    taskMutex_.acquire();
    taskMutexHeld_.store(true);
  }
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Starting removal task",
                           "ScanApiAdapter::StartRemovalTask");
  NORVKAVO_Status status = SetupCallAndLog_NORVKAVO_ExecuteCommand(
      context_.load(), session, NORVKAVO_CMD_LAUNCH_TASK, task, nullptr);
  if (status != NORVKAVO_OK && lockTaskMutex) UnlockTaskMutex();
  return status == NORVKAVO_OK;
}

NORVKAVO_Status ScanApiAdapter::SetupCallAndLog_NORVKAVO_ExecuteCommand(
    NORVKAVO_HANDLE handle, const QByteArray& sessionName, uint32_t controlId,
    ScanningTask* subject, ScanningTask* extra) {
  constexpr const char* kTag = "ScanApiAdapter::SetupCallAndLog_NORVKAVO_ExecuteCommand";
  // The command points into the byte array below, so both live until the platform call has
  // returned. The user data stays with the platform for longer: the task has to outlive its
  // completion callback.
  NORVKAVO_TaskCommand command{};
  QByteArray json;
  BuildTaskCommand(controlId, subject, extra, &command, &json, sessionName);
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: userData: %p", kTag,
                           command.userData);
  NORVKAVO_Status status = PlatformExecuteCommand(handle, controlId, &command, command.size);
  if (status != NORVKAVO_OK)
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR,
                             "%s: NORVKAVO_ExecuteCommand failed, error %x", kTag, status);
  return status;
}

// ---- Task commands ----------------------------------------------------------------------------

void ScanApiAdapter::BuildTaskCommand(uint32_t controlId, ScanningTask* subject,
                                      ScanningTask* extra, NORVKAVO_TaskCommand* command,
                                      QByteArray* json, const QByteArray& sessionName) {
  // The command text has the form {"sess", "methd", "par"}. A cancel has no "methd", and its "par"
  // holds just the task id, as in {"par":{"tskid":7},"sess":"Varn-DOM-user1-1000"}.
  QVariantMap document{{QStringLiteral("sess"), QString::fromLatin1(sessionName)}};
  QVariantMap parameters;
  if (controlId == NORVKAVO_CMD_LAUNCH_TASK)
    SetMethodAndParameters(subject, &document, &parameters);
  else if (controlId == NORVKAVO_CMD_CANCEL_TASK)
    parameters[QStringLiteral("tskid")] = static_cast<qlonglong>(subject->GetTaskId());
  // Stored once it is filled: the map goes in by value, so later changes to the local one would
  // not reach the document.
  document[QStringLiteral("par")] = parameters;
  ScanApi_SetUpRequestParamsInTaskParamsStruct(command, document, json);
  // Has to follow the call above, which resets the whole command. The pointer is stored as a
  // ScanningTask because the callbacks cast it back to that type; storing a derived pointer could
  // yield another address.
  command->userData = controlId == NORVKAVO_CMD_CANCEL_TASK ? static_cast<void*>(extra)
                                                            : static_cast<void*>(subject);
}

void ScanApiAdapter::ScanApi_SetUpRequestParamsInTaskParamsStruct(NORVKAVO_TaskCommand* command,
                                                                  const QVariantMap& document,
                                                                  QByteArray* json) {
  *command = NORVKAVO_TaskCommand{};
  command->size = 20;
  *json = QVariantToJson(document).toUtf8();
  // Refers to the caller's buffer, which must not change before the command has been executed.
  command->json = json->constData();
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Task parameters JSON: %s",
                           "ScanApiAdapter::ScanApi_SetUpRequestParamsInTaskParamsStruct",
                           json->constData());
}

// A scan uses "scan". A removal with a scan's key uses "fixinf" and names the detection by id.
// Without a key, spyware and riskware use "fixinf" with the detection itself, and the rest is a
// new "scan" of the file with a cleaning action.
void ScanApiAdapter::SetMethodAndParameters(ScanningTask* task, QVariantMap* document,
                                            QVariantMap* parameters) {
  const QString method = QStringLiteral("methd");
  if (task->IsManualScanningTask()) {
    (*document)[method] = QStringLiteral("scan");
    SetScanParameters(static_cast<ManualScanningTask*>(task), parameters);
  } else if (task->IsRemovalTask()) {
    auto* removal = static_cast<RemovalTask*>(task);
    const Infection& infection = removal->GetInfection();
    // The same test as in GetSessionForRemovalTask, and the two must agree: an id is sent into the
    // scan's own session, and a fresh session gets the full target.
    if (infection.GetScanningTaskKey() != 0) {
      (*document)[method] = QStringLiteral("fixinf");
      SetFixByIdParameters(removal, parameters);
    } else {
      (*document)[method] =
          infection.IsSpywareOrRiskware() ? QStringLiteral("fixinf") : QStringLiteral("scan");
      SetFixByTargetParameters(removal, parameters);
    }
  }
}

void ScanApiAdapter::SetScanParameters(ManualScanningTask* task, QVariantMap* parameters) {
  int virusAction = task->GetVirusAction();
  int spywareAction = task->GetSpywareAction();
  // The setting steps in when the task asks for nothing at all. With "quarantine_automatically",
  // actions 0 and 0 become 1 and 1, whereas a task with 1 and 0 keeps them and its spyware action
  // stays 0.
  if (virusAction == 0 && spywareAction == 0) virusAction = spywareAction = GetActionOnInfection();
  const QVariantList targets = BuildActionTargets(virusAction, spywareAction);
  (*parameters)[QStringLiteral("priority")] = NormalPriority() ? 1 : 0;
  (*parameters)[QStringLiteral("mode")] = task->GetTargetKind() != ManualScanningTask::kSystemScan
                                              ? QStringLiteral("filescan")
                                              : QStringLiteral("sysscan");
  (*parameters)[QStringLiteral("trgts")] = targets;
  (*parameters)[QStringLiteral("arch")] = ScanInsideArchives() ? 1 : 0;
  SetFileFilterParameters(parameters);
  SetFilesParameter(task, parameters);
}

// Filters that are not set are left out and not sent as empty or 0, so "onlyknown" appears with
// the value 1 or not at all.
void ScanApiAdapter::SetFileFilterParameters(QVariantMap* parameters) {
  const QString excluded = ExcludedExtensions();
  if (!excluded.isEmpty()) (*parameters)[QStringLiteral("excl")] = excluded;
  const QString included = IncludedExtensions();
  if (!included.isEmpty()) (*parameters)[QStringLiteral("incl")] = included;
  if (ScanOnlyKnownFileTypes()) (*parameters)[QStringLiteral("onlyknown")] = 1;
}

void ScanApiAdapter::SetFixByIdParameters(RemovalTask* task, QVariantMap* parameters) {
  const Infection& infection = task->GetInfection();
  (*parameters)[QStringLiteral("id")] = IntegerMember(infection.GetEngineJson(), "id");
  // A deletion sends action 2. A quarantine sends 2 with "quar" 1 for a virus in a file, while the
  // quarantine of another type or object falls to the last branch and sends action 1 without
  // "quar".
  if (infection.GetAction() == Infection::kActionDelete) {
    (*parameters)[QStringLiteral("action")] = 2;
  } else if (infection.GetAction() == Infection::kActionQuarantine &&
             infection.GetType() == Infection::kTypeVirus &&
             infection.GetObject().GetType() == InfectedObject::kFile) {
    (*parameters)[QStringLiteral("action")] = 2;
    (*parameters)[QStringLiteral("quar")] = 1;
  } else {
    (*parameters)[QStringLiteral("action")] = 1;
  }
}

void ScanApiAdapter::SetFixByTargetParameters(RemovalTask* task, QVariantMap* parameters) {
  const Infection& infection = task->GetInfection();
  // The same test chose the method in SetMethodAndParameters, so the members set here fit it:
  // "detection" goes with "fixinf", "mode" and "files" with "scan". The action is 1 for the
  // matching target and 0 for the other.
  const bool spyware = infection.IsSpywareOrRiskware();
  (*parameters)[QStringLiteral("trgts")] =
      spyware ? BuildActionTargets(0, 1) : BuildActionTargets(1, 0);
  if (spyware) {
    (*parameters)[QStringLiteral("quar")] = 1;
    (*parameters)[QStringLiteral("detection")] = Member(infection.GetEngineJson(), "rv");
    return;
  }
  (*parameters)[QStringLiteral("mode")] = QStringLiteral("filescan");
  (*parameters)[QStringLiteral("files")] = QStringList{infection.GetObject().path};
  // Added to the file scan and not in place of it, so the object's path is still sent in "files".
  if (infection.IsSystemWideObject()) (*parameters)[QStringLiteral("processsysinf")] = 1;
}

void ScanApiAdapter::SetFilesParameter(ManualScanningTask* task, QVariantMap* parameters) {
  QStringList files;
  switch (task->GetTargetKind()) {
    case ManualScanningTask::kListedTargets:
      files = task->GetTargets();
      break;
    case ManualScanningTask::kFixedDrives:
      files = ListFixedDrives();
      break;
    default:
      // The other kinds, the system scan among them, send a list with one empty entry, which is
      // not the same as an empty list.
      files = QStringList{QString()};
      break;
  }
  (*parameters)[QStringLiteral("files")] = files;
}

// The order of the arguments decides the target: (1, 0) gives action 1 to "vir" and 0 to "spy",
// and swapping them would act on the other kind.
QVariantList BuildActionTargets(int virusAction, int spywareAction) {
  return QVariantList{
      QVariantMap{{QStringLiteral("action"), virusAction},
                  {QStringLiteral("id"), QStringLiteral("vir")}},
      QVariantMap{{QStringLiteral("action"), spywareAction},
                  {QStringLiteral("id"), QStringLiteral("spy")}},
  };
}

// Routes one event by its type, and types other than the three known ones are dropped. A task
// needs an event handler to get this far.
void ScanApiAdapter::OnTaskEvent(ScanningTask* task, uint32_t type, const char* json) {
  ScanningEventHandler* handler = task->GetEventHandler();
  if (handler == nullptr) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR, "%s: Task has no event handler",
                             "GetTaskAndEventHandlerFromUserData");
    return;
  }
  // From here on the task is a removal or a scan, which the casts in the dispatch methods rely on.
  if (!task->IsRemovalTask() && !task->IsManualScanningTask()) return;
  switch (type) {
    case kNotifyProgress:
      OnTaskProgress(task, handler, json);
      break;
    case kNotifyTaskEvent:
      DispatchTaskEvent(task, handler, json);
      break;
    case kNotifyError:
      DispatchTaskError(task, handler, json);
      break;
    default:
      break;
  }
}

// Does more than parse: it writes the statistics into the task. Progress and completion both come
// through here, so the handler sees current figures in OnProgress and OnScanEnd.
QVariantMap ScanApiAdapter::ParseTaskJson(ScanningTask* task, const char* json) {
  const char* text = json != nullptr ? json : "";
  const QVariantMap map = task_json::ParseObjectFromUtf8(text, std::strlen(text));
  ApplyTaskStatistics(task, map);
  return map;
}

void ScanApiAdapter::OnTaskProgress(ScanningTask* task, ScanningEventHandler* handler,
                                    const char* json) {
  // Called for the statistics it stores; the map itself is not needed.
  ParseTaskJson(task, json);
  handler->OnProgress(task);
}

void ScanApiAdapter::DispatchTaskEvent(ScanningTask* task, ScanningEventHandler* handler,
                                       const char* json) {
  if (task->IsManualScanningTask())
    OnInfectionFound(static_cast<ManualScanningTask*>(task), handler, json);
  else if (task->IsRemovalTask())
    OnRemovalTaskEvent(static_cast<RemovalTask*>(task), handler, json);
}

void ScanApiAdapter::OnInfectionFound(ManualScanningTask* task, ScanningEventHandler* handler,
                                      const char* json) {
  const QByteArray text(json != nullptr ? json : "");
  Infection record;
  FillInfectionFromJson(&record, task_json::ParsePrintableObject(text), false);
  // Tested before the record is added, so a cookie neither enters the task's list nor reaches the
  // handler.
  if (record.GetType() == Infection::kTypeTrackingCookie) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Tracking cookie ignored",
                             "ScanApiAdapter::OnInfectionFound");
    return;
  }
  // Printable ASCII is its own UTF-8 decoded and encoded again: the record shares the text.
  if (task_json::IsPrintableAscii(text.constData(), static_cast<size_t>(text.size())))
    record.SetEngineJsonUtf8(text);
  else
    record.SetEngineJson(QString::fromUtf8(text));
  // The handler gets the task's own record if the task keeps infections and adding gave one;
  // otherwise it gets the local record, whose address is good for the length of the call.
  Infection* kept = task->AddInfection(record);
  handler->OnInfectionFound(task, task->GetKeepInfections() && kept != nullptr ? kept : &record);
}

void ScanApiAdapter::DispatchTaskError(ScanningTask* task, ScanningEventHandler* handler,
                                       const char* json) {
  if (task->IsManualScanningTask())
    OnTaskError(static_cast<ManualScanningTask*>(task), handler, json);
  else if (task->IsRemovalTask())
    OnTaskError(static_cast<RemovalTask*>(task), handler, json);
}

void ScanApiAdapter::OnTaskError(ManualScanningTask* task, ScanningEventHandler*,
                                 const char* json) {
  const QVariantMap map = task_json::ParsePrintableObject(QByteArray(json != nullptr ? json : ""));
  const qlonglong code = task_json::Integer(map, "err1");
  const qlonglong engine = task_json::Integer(map, "engi");
  if (code == kIgnoredErrorCode && engine == kIgnoredErrorEngine) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Ignoring error %d from engine %d",
                             "ScanApiAdapter::OnTaskError", static_cast<int>(code),
                             static_cast<int>(engine));
    return;
  }
  // An error without an "obj" is still added, with an empty text in place of the path.
  task->AddError(task_json::Text(task_json::Object(map, "obj"), "ref"));
}

void ScanApiAdapter::OnTaskError(RemovalTask* task, ScanningEventHandler*, const char* json) {
  const QVariantMap map = task_json::ParseObject(QString::fromUtf8(json != nullptr ? json : ""));
  const qlonglong code = task_json::Integer(map, "err1");
  const qlonglong engine = task_json::Integer(map, "engi");
  constexpr const char* kTag = "ScanApiAdapter::OnTaskError";
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_WARNING,
                           "%s: Removal task error, code %d, engine %d", kTag,
                           static_cast<int>(code), static_cast<int>(engine));
  // For a system-wide object a single error does not mark the removal as failed; the status in the
  // completion still can, in OnTaskEnd.
  if (task->GetInfection().IsSystemWideObject()) return;
  if (code == kIgnoredErrorCode && engine == kIgnoredErrorEngine) return;
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Removal error scenario V2 or S1",
                           kTag);
  SetRemovalErrorScenario(task, kScenarioV2OrS1);
}

// Works through one event in a fixed order: the reboot result first, then the blocked-file
// scenario, which sets the result again from its own code. An event with both therefore ends with
// the scenario's result.
void ScanApiAdapter::OnRemovalTaskEvent(RemovalTask* task, ScanningEventHandler* handler,
                                        const char* json) {
  const QString printable = PrintableTextFromUtf8(QByteArray(json != nullptr ? json : ""));
  const QVariantMap map = task_json::ParsePrintableObject(printable.toUtf8());
  // A removal error of 2 or more has already decided the result, and a later wish for a reboot
  // must not replace it. With 0 or 1 the reboot is recorded.
  if (task_json::Integer(map, "reboot") != 0 && task->GetInfection().removalError < 2)
    task->SetResult(ScanningTask::kRebootNeeded);
  // Each event replaces the text of the one before, so a system-wide record ends up with its last
  // event.
  if (task->GetInfection().IsSystemWideObject()) task->GetInfection().SetEngineJson(printable);
  HandleRemovalErrorInInfectionEvent(task, handler, map);
  MarkRemovalEventSeen(task, map);
}

void ScanApiAdapter::HandleRemovalErrorInInfectionEvent(RemovalTask* task, ScanningEventHandler*,
                                                        const QVariantMap& map) {
  const Infection& infection = task->GetInfection();
  if (!infection.IsSingleObjectVirus() || task_json::Text(map, "act") != QLatin1String("bl"))
    return;
  constexpr const char* kTag = "ScanApiAdapter::HandleRemovalErrorInInfectionEvent";
  // The event's path has had unprintable characters replaced by "_". A scan's record went through
  // the same replacement, so such paths still match. The comparison is exact, and an event about
  // another file changes nothing.
  if (infection.GetObject().path == task_json::Text(task_json::Object(map, "obj"), "ref")) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Removal error scenario V1", kTag);
    SetRemovalErrorScenario(task, kScenarioV1);
  } else {
    NorvTolmLog_LoggerPrintA(
        logger_, NORV_TOLM_LOG_DEBUG,
        "%s: V1 not triggered because the event does not correspond to the infected file", kTag);
  }
}

void ScanApiAdapter::MarkRemovalEventSeen(RemovalTask* task, const QVariantMap&) {
  // What the event says does not matter, just that one came: OnTaskEnd takes a single-object
  // removal without events as failed.
  task->SetEventSeen(true);
}

void ScanApiAdapter::SetRemovalErrorScenario(RemovalTask* task, int scenario) {
  // The code goes in first because the result is derived from it. Nothing here protects an earlier
  // scenario: an error event after V1 turns its 5 into 2, so callers that must keep the old code
  // test for it themselves, as OnTaskEnd does.
  task->GetInfection().removalError = scenario;
  task->SetResultFromRemovalError();
}

// Ends a task in one of two ways: with an event handler it goes through CompleteTask, and without
// one a pseudo task is freed. The status argument is written to the log and nothing more; the
// result comes from the "status" in the text.
void ScanApiAdapter::OnTaskCompleted(uint32_t taskId, void* userData, int status,
                                     const char* json) {
  constexpr const char* kTag = "ScanApiAdapter::OnTaskCompleted";
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_INFO,
                           "%s: taskId=%u, userData=%p, status=%d, jsonMeta=%s", kTag, taskId,
                           userData, status, json != nullptr ? json : "");
  PassTaskMutex();
  if (userData == nullptr) return;
  auto* task = static_cast<ScanningTask*>(userData);
  if (ScanningEventHandler* handler = task->GetEventHandler()) {
    CompleteTask(task, handler, json);
    return;
  }
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_ERROR, "%s: Task has no event handler", kTag);
  // The one place where pseudo tasks are freed on completion, so they must not have an event
  // handler. The error line above is written for them as well.
  if (task->IsPseudoTask()) OnPseudoTaskComplete(task);
}

// The order carries meaning: statistics and result are in place before OnTaskEnd reads the result,
// and OnScanEnd comes last, with the task not touched after it.
void ScanApiAdapter::CompleteTask(ScanningTask* task, ScanningEventHandler* handler,
                                  const char* json) {
  const QVariantMap map = ParseTaskJson(task, json);
  SetTaskResultFromJsonMeta(task, map);
  if (task->IsRemovalTask()) OnTaskEnd(static_cast<RemovalTask*>(task), handler, json);
  handler->OnScanEnd(task);
}

void ScanApiAdapter::SetTaskResultFromJsonMeta(ScanningTask* task, const QVariantMap& map) {
  constexpr const char* kTag = "ScanApiAdapter::SetTaskResultFromJsonMeta";
  if (!task_json::HasInteger(map, "status")) {
    NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Task has no end status in JSON",
                             kTag);
    return;
  }
  const qlonglong status = task_json::Integer(map, "status");
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Task end status %d", kTag,
                           static_cast<int>(status));
  // Other values, 0 included, leave the result as the events made it, so a reboot asked for during
  // a removal survives a normal completion.
  if (status == 1) task->SetResult(ScanningTask::kError);
  if (status == 2) task->SetResult(ScanningTask::kCancelled);
}

void ScanApiAdapter::OnTaskEnd(RemovalTask* task, ScanningEventHandler*, const char*) {
  const Infection& infection = task->GetInfection();
  // A scenario raised by the events keeps its own code: the completion only confirms the failure.
  if (infection.removalError >= 2) return;
  // An unset mark reads as false. A single-object virus whose removal completes with status 0 but
  // without an event therefore gets scenario code 2.
  const bool noEvent =
      (infection.IsSingleObjectVirus() || infection.IsSingleObjectSpywareOrRiskware()) &&
      !task->GetEventSeen().toBool();
  // With an event seen, results other than an error pass here unchanged, including a needed reboot
  // or a cancel.
  if (task->GetResult() != ScanningTask::kError && !noEvent) return;
  NorvTolmLog_LoggerPrintA(logger_, NORV_TOLM_LOG_DEBUG, "%s: Removal error scenario S2 or V3",
                           "ScanApiAdapter::OnTaskEnd");
  SetRemovalErrorScenario(task, kScenarioS2OrV3);
}
