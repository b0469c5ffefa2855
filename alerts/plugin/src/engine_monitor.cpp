// The engine monitor: the engine platform library bound through the delay-load resolver with
// family 1400, the platform context with its callbacks, subscription and session, the connection
// thread that retries until they are made, and the offload scanning agent's state.
#include "engine_monitor.h"

#include <string>

#include "amberlin/alert_api.h"
#include "keltra/zendra_api.h"
#include "norv/delay_load.h"
#include "norv/logging/log_message.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace monitor_kavo {

// The engine's imports are called only after loadFennickSDK has succeeded: start goes no further
// without it, and the releasing calls in disposeScanningSession and the destructor are made only
// for a nonzero context, which only a loaded library can have given. A new call outside those
// paths needs the same guard.
NORV_DELAY_LOAD_LIBRARY(kKavo, "kavoapi32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kKavo, void(), NORVKAVO_DelayLoadInitialize);
NORV_DELAY_IMPORT(kKavo, NORVKAVO_Status(const NORVKAVO_PlatformParameters*, NORVKAVO_HANDLE*),
                  NORVKAVO_InitializeScanningPlatformContext);
NORV_DELAY_IMPORT(kKavo, NORVKAVO_Status(NORVKAVO_HANDLE, uint32_t, void*, uint32_t),
                  NORVKAVO_ExecuteCommand);
NORV_DELAY_IMPORT(kKavo, NORVKAVO_Status(NORVKAVO_HANDLE, const NORVKAVO_SessionParameters*),
                  NORVKAVO_CreateScanningSession);
NORV_DELAY_IMPORT(kKavo, void*(NORVKAVO_HANDLE), NORVKAVO_QueryUserData);
NORV_DELAY_IMPORT(kKavo, NORVKAVO_Status(NORVKAVO_HANDLE, const char*),
                  NORVKAVO_DisposeScanningSession);
NORV_DELAY_IMPORT(kKavo, NORVKAVO_Status(NORVKAVO_HANDLE),
                  NORVKAVO_UninitializeScanningPlatformContext);

}  // namespace monitor_kavo

namespace monitor_keltra {

// The settings library is loaded by the constructor. When that fails settingsHandle_ stays null,
// and each later use tests the handle before it calls an import from here.
NORV_DELAY_LOAD_LIBRARY(kMonitorKeltra, "Keltra_32.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kMonitorKeltra, void(), TolmZendra_DelayLoadInitialize);
NORV_DELAY_IMPORT(kMonitorKeltra, void*(const char16_t*, const char16_t*, const char16_t*, int*),
                  TolmZendra_OpenHandle);
NORV_DELAY_IMPORT(kMonitorKeltra, void(void*), TolmZendra_CloseHandle);
NORV_DELAY_IMPORT(kMonitorKeltra, bool(void*, const char16_t*, bool, int*), TolmZendra_GetBool);
NORV_DELAY_IMPORT(kMonitorKeltra, int(void*, const char16_t*, bool), TolmZendra_SetBool);
NORV_DELAY_IMPORT(kMonitorKeltra, const char16_t*(int), TolmZendra_ErrorAsString);

}  // namespace monitor_keltra

namespace {

using nlohmann::json;
using norv::logging::LogMessage;
namespace kavo = monitor_kavo;
namespace zendra = monitor_keltra;

constexpr int kEngineFamily = 1400;
constexpr int kSettingsFamily = 100;
constexpr DWORD kLoadRetryMs = 200;
// This and the next value go into waitTimeout_, which is signed because -1 there means waiting
// without a limit. The load pause above is passed straight to a wait in start.
constexpr int32_t kInitRetryMs = 100;
constexpr int32_t kConnectRetryMs = 500;
constexpr int64_t kOffloadEngineId = 10040;
// The error TolmZendra_GetBool gives for a value that is not stored. It tells a stored false from
// the default false.
constexpr int kNotFound = 10;

constexpr char16_t kOffloadConnected[] = u"internal.offload_scanning_agent.connected";
constexpr char16_t kOffloadActivated[] = u"windows.offload_scanning_agent.activated";
constexpr char16_t kOffloadEnabled[] = u"windows.offload_scanning_agent.enabled";

// The adjacent raw strings join into one JSON text. The last entry, kavo.stat.engine, names the
// path that callbackOnSettingChanged looks up; the alert callback hands its events to the parser.
constexpr char kSubscription[] =
    R"({"sub" :["kavo.evt.oas","kavo.evt.ods.alert","kavo.evt.sr.block","kavo.evt.wts",)"
    R"("kavo.evt.trabo","kavo.evt.seppik","kavo.evt.oas.ac.file_block","kavo.evt.dns.block",)"
    R"("kavo.evt.ipaddress.block","kavo.stat.engine"]})";

// The offload agent's tracking is process-wide: the first connected status after the library is
// loaded, and the first after an empty engine list, is not taken as a change. The flags, the
// stored state and its alert change together under one mutex, since status changes of several
// contexts may come at once.
std::mutex g_offloadMutex;
// Stays true through statuses that are not connected; only a skipped connected status clears it,
// together with the flag below. An empty list before the first connected status therefore costs
// one skip, not two.
bool g_firstStatusPending = true;  // guarded by g_offloadMutex
bool g_emptyStatusSeen = false;    // guarded by g_offloadMutex

std::u16string ZendraErrorText(int code) {
  const char16_t* text = zendra::TolmZendra_ErrorAsString(code);
  return text != nullptr ? std::u16string(text) : std::u16string(u"Unknown");
}

// The user data is the `this` that initScanningPlatform put in the platform parameters. Every
// trampoline drops its call when the result is null. The pointer is not owned, so the context must
// be uninitialised before the monitor goes away.
PirrickMonitoring* MonitorOf(NORVKAVO_HANDLE handle) {
  return static_cast<PirrickMonitoring*>(kavo::NORVKAVO_QueryUserData(handle));
}

// The engine's callbacks find the monitor as the user data of their context.
void OnConnectTrampoline(NORVKAVO_HANDLE handle) {
  if (PirrickMonitoring* monitor = MonitorOf(handle)) monitor->callbackOnConnect();
}
void OnDisconnectTrampoline(NORVKAVO_HANDLE handle) {
  if (PirrickMonitoring* monitor = MonitorOf(handle)) monitor->callbackOnDisconnect();
}
void OnTaskAcceptedTrampoline(NORVKAVO_HANDLE handle, uint32_t taskId, void* value) {
  if (PirrickMonitoring* monitor = MonitorOf(handle))
    monitor->callbackOnTaskAccepted(taskId, value);
}
void OnTaskCompletedTrampoline(NORVKAVO_HANDLE handle, uint32_t taskId, void* value,
                               NORVKAVO_TaskCompletionStatus status, const char* text) {
  if (PirrickMonitoring* monitor = MonitorOf(handle))
    monitor->callbackOnTaskCompleted(taskId, value, status, text);
}
void OnTaskEventTrampoline(NORVKAVO_HANDLE handle, uint32_t taskId,
                           NORVKAVO_TaskNotificationType type, const char* text, void* value,
                           uint32_t value1, uint32_t value2) {
  if (PirrickMonitoring* monitor = MonitorOf(handle))
    monitor->callbackOnTaskEvent(taskId, type, text, value, value1, value2);
}
void OnAlertTrampoline(NORVKAVO_HANDLE handle, const char* text, void* value1, uint32_t value2,
                       uint32_t extraDataSize) {
  if (PirrickMonitoring* monitor = MonitorOf(handle))
    monitor->callbackOnOASAlert(text, value1, value2, extraDataSize);
}
void OnSettingTrampoline(NORVKAVO_HANDLE handle, void* value, const char* text) {
  if (PirrickMonitoring* monitor = MonitorOf(handle))
    monitor->callbackOnSettingChanged(value, text);
}

DWORD ConnectionThreadStart(LPVOID parameter) {
  static_cast<PirrickMonitoring*>(parameter)->retryConnectionToApiThreadProc();
  return 0;
}

}  // namespace

// Only the settings side is set up here; the engine library waits for start. A failure is logged
// and not reported to the caller: the monitor still works, but without a handle the offload
// agent's state can be neither read nor stored.
PirrickMonitoring::PirrickMonitoring(IAlertSender&, IKAVOSDKAlertParser& parser) : parser_(parser) {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::PirrickMonitoring";
  DelayLoadErrorInfo loadError{};
  if (int code =
          DelayLoadLibrary(kSettingsFamily, zendra::TolmZendra_DelayLoadInitialize, &loadError);
      code != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to open zendra handle: " << loadError.library << " did not load (" << code
        << ")";
    return;
  }
  int error = 0;
  settingsHandle_ =
      zendra::TolmZendra_OpenHandle(u"vessa", u"S-1-5-18", u"alert_sender_plugin", &error);
  if (settingsHandle_ == nullptr)
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to open zendra handle: " << ZendraErrorText(error);
}

// The order matters: the retry thread waits on both events and may create a context, so it ends
// first. The context goes next, since its connect callback signals onConnectEvent_, and only then
// are the handles closed. After a stop, context_ is already 0 and is not released twice.
PirrickMonitoring::~PirrickMonitoring() {
  stopWorkingThread();
  // No callback may reach a monitor that is gone, also when stop was never called.
  NORVKAVO_HANDLE context = 0;
  {
    std::lock_guard guard(lock_);
    context = context_;
    context_ = 0;
  }
  if (context != 0) kavo::NORVKAVO_UninitializeScanningPlatformContext(context);
  if (connectionThreadExitEvent_ != nullptr) CloseHandle(connectionThreadExitEvent_);
  if (onConnectEvent_ != nullptr) CloseHandle(onConnectEvent_);
  if (settingsHandle_ != nullptr) zendra::TolmZendra_CloseHandle(settingsHandle_);
}

// Built anew at each call, yet the same for the life of the process, so disposeScanningSession
// names the session that createScanningSession made. Process 4321 gives
// PirrickBaseHosterPluginSession4321.
std::string PirrickMonitoring::sessionName() {
  return "PirrickBaseHosterPluginSession" + std::to_string(GetCurrentProcessId());
}

const char* PirrickMonitoring::subscriptionText() { return kSubscription; }

bool PirrickMonitoring::initHandles() {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::initHandles";
  // Manual reset: once stopWorkingThread sets it, it stays set, so the retry thread sees the stop
  // even if it was busy connecting at that moment. If the second event cannot be created, this one
  // is left for the destructor to close.
  connectionThreadExitEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (connectionThreadExitEvent_ == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "CreateEvent failed for ConnectionThreadExitEvent. Error: "
        << static_cast<unsigned long>(GetLastError());
    return false;
  }
  // Automatic reset: one connect callback wakes the thread for one attempt. A signal that comes
  // before the thread has started is kept until its first wait, so an early connect is not lost.
  onConnectEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (onConnectEvent_ == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "CreateEvent failed for OnConnectEvent. Error: "
                                               << static_cast<unsigned long>(GetLastError());
    return false;
  }
  return true;
}

void PirrickMonitoring::loadFennickSDK() {
  engineLoaded_ = false;
  int result = DelayLoadLibrary(kEngineFamily, kavo::NORVKAVO_DelayLoadInitialize, nullptr);
  if (result != 0) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"PirrickMonitoring::loadFennickSDK")
        << "Fennick SDK failed to load " << result;
    return;
  }
  engineLoaded_ = true;
}

// Blocks the caller until the engine library loads or a stop is asked for, trying again about
// every 200 ms. The first connection attempt runs on this thread too; the retry thread is made
// only if that attempt did not connect.
void PirrickMonitoring::start(HANDLE stopEvent) {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::start";
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Monitoring starting";
  if (!initHandles()) return;
  while (!engineLoaded_ && !stopRequested_.load()) {
    loadFennickSDK();
    // A zero timeout only polls the event. It is tested after each load, also a successful one, so
    // a stop requested during the load wins and no context is created.
    if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction)
          << "Fennick SDK is not available but stop requested! Exiting...";
      return;
    }
    if (engineLoaded_) break;
    // Waiting on the stop event ends the pause at once when the plug-in stops.
    WaitForSingleObject(stopEvent, kLoadRetryMs);
  }
  if (!engineLoaded_ || stopRequested_.load()) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "Fennick SDK is not available! Exiting...";
    return;
  }
  running_.exchange(true);
  if (initScanningPlatform()) connectScanningPlatform();
  // Reached unconnected when the context could not be made, or when a callback or the subscription
  // was refused. waitTimeout_ then holds the value the failed step left, and the thread begins
  // with it.
  if (!connected_.load())
    retryThread_ = CreateThread(nullptr, 0, &ConnectionThreadStart, this, 0, nullptr);
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Monitoring started";
}

void PirrickMonitoring::stop() {
  LogMessage(NORV_TOLM_LOG_DEBUG, u"PirrickMonitoring::stop") << "Monitoring stopped";
  stopRequested_.exchange(true);
  running_.exchange(false);
  // The thread ends before the context is released, so it never uses a released one.
  stopWorkingThread();
  disposeScanningSession();
}

// Runs from start and then from the retry thread. The 100 ms timeout is stored before the attempt,
// so a failure leaves it for the next try; success replaces it with -1, as from then on the thread
// has only the engine's connect callback, or the exit event, to wait for.
bool PirrickMonitoring::initScanningPlatform() {
  std::lock_guard guard(lock_);
  waitTimeout_.store(kInitRetryMs);
  platformInitialised_.exchange(false);
  NORVKAVO_PlatformParameters parameters{};
  // Six fields of four bytes are filled in, which makes 24. The command and session sizes further
  // down count the same way: 12 for size, function and user data, 8 for size and text, 20 for
  // size, name and three callbacks. All of them assume 32-bit pointers.
  parameters.size = 24;
  parameters.version = 2;
  parameters.options = "ASYNC=1";
  parameters.userData = this;
  parameters.connected = &OnConnectTrampoline;
  parameters.disconnected = &OnDisconnectTrampoline;
  NORVKAVO_HANDLE context = 0;
  NORVKAVO_Status status = kavo::NORVKAVO_InitializeScanningPlatformContext(&parameters, &context);
  if (status != NORVKAVO_OK) {
    LogMessage(NORV_TOLM_LOG_DEBUG, u"PirrickMonitoring::initScanningPlatform")
        << "NORVKAVO_InitializeScanningPlatformContext error: " << status;
    return false;
  }
  context_ = context;
  waitTimeout_.store(-1);
  platformInitialised_.exchange(true);
  return true;
}

void PirrickMonitoring::connectScanningPlatform() {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::connectScanningPlatform";
  if (connected_.load()) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "Trying to connect already connected client!";
    return;
  }
  waitTimeout_.store(kConnectRetryMs);
  if (!initializeConnection()) {
    LogMessage(NORV_TOLM_LOG_WARNING, kFunction) << "initializeConnection FAILED";
    return;
  }
  // A failed session is logged but does not undo the connection: the callbacks are set by now and
  // alerts arrive through them, not through the session. As connected_ is set all the same, the
  // retry thread ends and the session is not tried again.
  if (!createScanningSession(sessionName()))
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction) << "CreateScanningSession FAILED";
  connected_.exchange(true);
  waitTimeout_.store(-1);
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Connection to scanning platform initiated";
}

// Both callbacks are set before the subscription, so that the first subscribed event already finds
// its receiver. A refused callback fails the connection whatever the status; a refused
// subscription does so only for a connection error, and other statuses are logged and accepted. A
// retry runs all three steps again.
bool PirrickMonitoring::initializeConnection() {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::initializeConnection";
  NORVKAVO_CallbackCommand setting{12, reinterpret_cast<void*>(&OnSettingTrampoline), this};
  if (NORVKAVO_Status status =
          kavo::NORVKAVO_ExecuteCommand(context_, NORVKAVO_CMD_SET_SETTING_CALLBACK, &setting, 12);
      status != NORVKAVO_OK) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "NORVKAVO_ExecuteCommand (set setting cb) FAILED: " << status;
    return false;
  }
  NORVKAVO_CallbackCommand alert{12, reinterpret_cast<void*>(&OnAlertTrampoline), this};
  if (NORVKAVO_Status status =
          kavo::NORVKAVO_ExecuteCommand(context_, NORVKAVO_CMD_SET_ALERT_CALLBACK, &alert, 12);
      status != NORVKAVO_OK) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "NORVKAVO_ExecuteCommand (set oas cb) FAILED: " << status;
    return false;
  }
  NORVKAVO_TextCommand subscription{8, kSubscription};
  if (NORVKAVO_Status status =
          kavo::NORVKAVO_ExecuteCommand(context_, NORVKAVO_CMD_SUBSCRIBE, &subscription, 8);
      status != NORVKAVO_OK) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "NORVKAVO_ExecuteCommand (changeSettingsSubs) FAILED: " << status;
    // A context that has not reached the engine yet keeps no subscription: counting the
    // connection as made would leave the monitor without events for good. The engine's connect
    // callback tries again.
    if (status == NORVKAVO_CONNECTION_ERROR) return false;
  }
  return true;
}

bool PirrickMonitoring::createScanningSession(const std::string& name) {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::createScanningSession";
  std::lock_guard guard(lock_);
  NORVKAVO_SessionParameters parameters{20, name.c_str(), &OnTaskAcceptedTrampoline,
                                        &OnTaskCompletedTrampoline, &OnTaskEventTrampoline};
  if (NORVKAVO_Status status = kavo::NORVKAVO_CreateScanningSession(context_, &parameters);
      status != NORVKAVO_OK) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "NORVKAVO_CreateScanningSession FAILED: " << status;
    return false;
  }
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Scanning session created";
  return true;
}

// The session is disposed first because it needs a live context. Taking the handle and leaving 0
// in one locked step gives the release to a single caller, so a second call, or the destructor,
// finds nothing to release.
void PirrickMonitoring::disposeScanningSession() {
  std::string name = sessionName();
  {
    std::lock_guard guard(lock_);
    if (context_ != 0) {
      kavo::NORVKAVO_DisposeScanningSession(context_, name.c_str());
      LogMessage(NORV_TOLM_LOG_INFO, u"PirrickMonitoring::disposeScanningSession")
          << "Scanning session disposed";
    }
  }
  NORVKAVO_HANDLE context = 0;
  {
    std::lock_guard guard(lock_);
    context = context_;
    context_ = 0;
  }
  // Outside the lock: the uninitialisation waits for a running callback.
  if (context != 0) kavo::NORVKAVO_UninitializeScanningPlatformContext(context);
  connected_.exchange(false);
}

// May be called repeatedly: stop and the destructor both do, and the cleared handle makes the
// second call skip the wait. It must not run on the retry thread itself, which would wait for its
// own end.
void PirrickMonitoring::stopWorkingThread() {
  LogMessage(NORV_TOLM_LOG_DEBUG, u"PirrickMonitoring::stopWorkingThread")
      << "PirrickMonitoring::stopWorkingThread";
  if (connectionThreadExitEvent_ != nullptr) SetEvent(connectionThreadExitEvent_);
  if (retryThread_ != nullptr) {
    WaitForSingleObject(retryThread_, INFINITE);
    CloseHandle(retryThread_);
    retryThread_ = nullptr;
  }
}

void PirrickMonitoring::retryConnectionToApiThreadProc() {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::retryConnectionToApiThreadProc";
  // The exit event comes first because WaitForMultipleObjects reports the lowest signalled index:
  // when stop and connect are both pending, the thread ends instead of connecting.
  const HANDLE handles[] = {connectionThreadExitEvent_, onConnectEvent_};
  while (!stopRequested_.load() && !connected_.load()) {
    // Read again on each pass, since the steps below change it. After a failed initialisation it
    // is 100; a timeout retries, success stores -1, and the next wait lasts until the connect
    // event leads to connectScanningPlatform. That sets connected_, and the loop ends.
    int32_t timeout = waitTimeout_.load();
    DWORD result = WaitForMultipleObjects(2, handles, FALSE,
                                          timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
    if (result == WAIT_OBJECT_0) {
      LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Exiting work thread...";
      stopRequested_.exchange(true);
    } else if (result == WAIT_OBJECT_0 + 1) {
      if (!connected_.load()) connectScanningPlatform();
    } else if (result == WAIT_TIMEOUT) {
      if (!platformInitialised_.load()) initScanningPlatform();
    } else {
      LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
          << "WaitForMultipleObjects has returned WAIT_FAILED. Error code is: "
          << static_cast<unsigned long>(GetLastError());
      // Leaving here keeps a lasting wait failure from turning into a busy loop; no further
      // attempts are made after it.
      return;
    }
  }
}

void PirrickMonitoring::callbackOnConnect() {
  LogMessage(NORV_TOLM_LOG_INFO, u"PirrickMonitoring::callbackOnConnect") << "Connected";
  // Only signals: the connecting itself is done on the retry thread, so the engine's callback
  // returns at once and does not call back into the engine.
  if (onConnectEvent_ != nullptr) SetEvent(onConnectEvent_);
}

void PirrickMonitoring::callbackOnDisconnect() {
  LogMessage(NORV_TOLM_LOG_INFO, u"PirrickMonitoring::callbackOnDisconnect") << "Disconnected";
}

void PirrickMonitoring::callbackOnTaskAccepted(uint32_t taskId, void*) {
  LogMessage(NORV_TOLM_LOG_INFO, u"PirrickMonitoring::callbackOnTaskAccepted")
      << "Got callbackOnTaskAccepted " << taskId;
}

void PirrickMonitoring::callbackOnTaskCompleted(uint32_t taskId, void*, uint32_t,
                                                const char* json) {
  LogMessage(NORV_TOLM_LOG_INFO, u"PirrickMonitoring::callbackOnTaskCompleted")
      << "Got callbackOnTaskCompleted " << taskId << " with JSON: " << json;
}

void PirrickMonitoring::callbackOnTaskEvent(uint32_t taskId, uint32_t, const char* json, void*,
                                            uint32_t, uint32_t) {
  LogMessage(NORV_TOLM_LOG_INFO, u"PirrickMonitoring::callbackOnTaskEvent")
      << "Got callbackOnTaskEvent " << taskId << " with JSON: " << json;
}

void PirrickMonitoring::callbackOnOASAlert(const char* eventJson, void* value1, uint32_t value2,
                                           uint32_t extraDataSize) {
  LogMessage(NORV_TOLM_LOG_INFO, u"PirrickMonitoring::callbackOnOASAlert")
      << "Got OAS alert with JSON: " << eventJson << ". Extra data size: " << extraDataSize;
  parser_.onOASAlert(eventJson, value1, value2, extraDataSize);
}

void PirrickMonitoring::callbackOnSettingChanged(void*, const char* text) {
  LogMessage(NORV_TOLM_LOG_INFO, u"PirrickMonitoring::callbackOnSettingChanged")
      << "Got callbackOnSettingChanged with JSON: " << text;
  if (text == nullptr) return;
  try {
    const json change = json::parse(text);
    // Each at() throws when its level is missing, which is how unrelated changes reach the handler
    // below. An empty array is passed on, as it has a meaning of its own there; any other type is
    // ignored.
    const json& engine = change.at("kavo").at("stat").at("engine");
    if (engine.is_array()) updateOffloadScanningAgentIsConnected(engine);
  } catch (const std::exception&) {
    // Other changes of the engine's settings are not the monitor's business.
  }
}

void PirrickMonitoring::updateOffloadScanningAgentIsConnected(const json& engine) {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::updateOffloadScanningAgentIsConnected";
  std::lock_guard guard(g_offloadMutex);
  if (engine.empty()) {
    g_emptyStatusSeen = true;
    return;
  }
  // Stays false when no record has the agent's id, so a list without the agent counts as a
  // disconnection.
  bool connected = false;
  try {
    for (const json& record : engine) {
      if (record.value("id", int64_t{-1}) != kOffloadEngineId) continue;
      // Cutting to 32 bits keeps the top flag whether the number arrives as 2147483648 or as
      // -2147483648; both give 0x80000000. The agent counts as connected only with bit 0x2 set and
      // the three others clear: status 2 is connected, 3 and 6 are not.
      uint32_t status = static_cast<uint32_t>(record.value("status", int64_t{0}));
      bool loaded = (status & 0x2u) != 0;
      bool disabled = (status & 0x4u) != 0;
      bool malfunction = (status & 0x1u) != 0;
      bool initializationFailed = (status & 0x80000000u) != 0;
      connected = loaded && !disabled && !malfunction && !initializationFailed;
      LogMessage(NORV_TOLM_LOG_DEBUG, kFunction)
          << "Marlix loaded: " << loaded << "; disabled: " << disabled
          << "; malfunction: " << malfunction << "; initializationFailed: " << initializationFailed;
      // Only a connected status is skipped, and nothing is stored or sent for it. With statuses 0,
      // 2, 2 after the load, the 0 is handled, the first 2 is skipped, and the second 2 is
      // compared with the stored state.
      if (connected && (g_firstStatusPending || g_emptyStatusSeen)) {
        g_firstStatusPending = false;
        g_emptyStatusSeen = false;
        LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Skip first Marlix is connected status";
        return;
      }
      break;
    }
  } catch (const std::exception& error) {
    // The replace handler matters: by default dump throws on invalid UTF-8, and an exception from
    // inside this handler would leave the function.
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to parse json: " << error.what()
        << " in: " << engine.dump(-1, ' ', false, json::error_handler_t::replace);
    connected = false;
  }
  LogMessage(NORV_TOLM_LOG_DEBUG, kFunction) << "Marlix is connected: " << connected;
  setOffloadScanningAgentIsConnected(connected);
}

// The caller holds g_offloadMutex, so the comparison, the store and the alert of one status are
// not mixed with those of another.
void PirrickMonitoring::setOffloadScanningAgentIsConnected(bool connected) {
  constexpr const char16_t* kFunction = u"PirrickMonitoring::setOffloadScanningAgentIsConnected";
  // Without a handle every read gives its default and every write fails.
  auto readBool = [&](const char16_t* path, int* error) {
    if (settingsHandle_ == nullptr) {
      *error = 1;
      return false;
    }
    return zendra::TolmZendra_GetBool(settingsHandle_, path, false, error);
  };
  int error = 0;
  bool stored = readBool(kOffloadConnected, &error);
  // A value never stored reads as false with error 10, so a first disconnected status still goes
  // on and is written. Once false is stored, the next disconnected status ends here.
  if (stored == connected && error != kNotFound) return;
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Marlix engine connection changed to: " << connected;
  if (settingsHandle_ == nullptr) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to store ZENDRA value: no settings handle";
  } else if (int code = zendra::TolmZendra_SetBool(settingsHandle_, kOffloadConnected, connected);
             code != 0) {
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Failed to store ZENDRA value: " << ZendraErrorText(code);
  }
  int ignored = 0;
  // The new state is already stored at this point. Activating the agent later therefore sends no
  // alert for a change that happened before.
  if (!readBool(kOffloadActivated, &ignored) || !readBool(kOffloadEnabled, &ignored)) {
    LogMessage(NORV_TOLM_LOG_DEBUG, kFunction)
        << "No Marlix connection alert: the agent is not activated and enabled";
    return;
  }
  const char* type = connected ? "offload_scanning_agent.connection.established"
                               : "offload_scanning_agent.connection.error";
  LogMessage(NORV_TOLM_LOG_INFO, kFunction) << "Send Marlix connection alert: " << type;
  if (int result = NorvAlertApi_SendAlert(type, ""); result != 0)
    LogMessage(NORV_TOLM_LOG_ERROR, kFunction)
        << "Send Marlix connection alert failed: " << type << ", " << result;
}
