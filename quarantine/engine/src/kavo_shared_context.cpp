/*
 * Brings the platform's scanning context up and down and turns its callbacks into signals. The
 * callbacks are static functions, so they reach the object's signals through the user data
 * registered with the platform. handle_ is 0 while no context is up, and every command goes out on
 * its current value. The session and the subscription each have a flag that is set on success and
 * cleared by uninitContext(), so a refused attempt can be repeated at a later connection.
 */
#include "kavo_api/kavo_shared_context.h"

#include <exception>

#include "kavo_api/kavoapi_imports.h"
#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"

namespace norv::kavo_api::impl {

namespace {

namespace api = ::kavo_api::imports;
using logging::NamedValue;

// initKavoContext() registers &signals_ as the context's user data, and the cast relies on exactly
// that type. The callbacks skip the emission when the platform returns null.
KavoSignals* SignalsOf(NORVKAVO_HANDLE handle) {
  return static_cast<KavoSignals*>(api::NORVKAVO_QueryUserData(handle));
}

// Runs one emission; nothing a handler throws goes back into the platform.
template <class Emit>
void Guarded(Emit&& emit) {
  // The second catch is needed for thrown objects that do not derive from std::exception; without
  // it they would pass through the platform's calling code.
  try {
    emit();
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Unhandled exception: " << getExceptionText(error);
  } catch (...) {
    NORV_LOG(logging::kError) << "Unhandled exception: unknown exception";
  }
}

}  // namespace

void KavoSharedContext::cbConnected(NORVKAVO_HANDLE handle) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::cbConnected");
  Guarded([&] {
    if (KavoSignals* signals = SignalsOf(handle)) signals->connected();
  });
}

void KavoSharedContext::cbDisconnected(NORVKAVO_HANDLE handle) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::cbDisconnected");
  Guarded([&] {
    if (KavoSignals* signals = SignalsOf(handle)) signals->disconnected();
  });
}

void KavoSharedContext::cbTaskAccepted(NORVKAVO_HANDLE handle, uint32_t taskId, void* userData) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::cbTaskAccepted");
  Guarded([&] {
    if (KavoSignals* signals = SignalsOf(handle)) signals->taskAccepted(taskId, userData);
  });
}

void KavoSharedContext::cbTaskCompleted(NORVKAVO_HANDLE handle, uint32_t taskId, void* userData,
                                        NORVKAVO_TaskCompletionStatus status,
                                        const char* jsonMeta) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::cbTaskCompleted");
  Guarded([&] {
    if (KavoSignals* signals = SignalsOf(handle))
      signals->taskCompleted(taskId, userData, status, jsonMeta);
  });
}

void KavoSharedContext::cbTaskEvent(NORVKAVO_HANDLE handle, uint32_t taskId,
                                    NORVKAVO_TaskNotificationType type, const char* jsonMeta,
                                    void* userData, uint32_t, uint32_t) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::cbTaskEvent");
  Guarded([&] {
    if (KavoSignals* signals = SignalsOf(handle))
      signals->taskEvent(taskId, type, jsonMeta, userData);
  });
}

void KavoSharedContext::cbAlert(NORVKAVO_HANDLE, const char*, void* userData, uint32_t, uint32_t) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::cbAlert");
  Guarded([&] {
    // Here the signal set comes with the callback itself, from the alert record filled in
    // initKavoContext(), so the handle is not needed to find it.
    if (auto* signals = static_cast<KavoSignals*>(userData)) signals->quarantineChanged();
  });
}

KavoSharedContext::KavoSharedContext(std::string sessionName)
    : sessionName_(std::move(sessionName)) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::KavoSharedContext")
      << NamedValue("sessionName", sessionName_);
  // The platform may answer the initialisation before the engine has taken the context in, and
  // then refuses the session: without one every later task would fail. Connected first, so that
  // the users' connected handlers find the session made.
  signals_.connected.connect([this] {
    bool missing = false;
    {
      std::lock_guard lock(sessionMutex_);
      // With no handle stored yet there is nothing to create a session on; initContext() does so
      // itself after storing it. The lock covers only this check, because createScanningSession()
      // takes the same non-recursive mutex and tests the flag again.
      missing = !sessionCreated_ && handle_.load() != 0;
    }
    if (missing) createScanningSession();
    subscribeQuarantineChanges();
  });
}

KavoSharedContext::~KavoSharedContext() {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::~KavoSharedContext");
  uninitContext();
}

void KavoSharedContext::freeMemory(void* pointer) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::freeMemory");
  api::NORVKAVO_FreeMemory(handle_.load(), pointer);
}

NORVKAVO_Status KavoSharedContext::executeCommandImpl(uint32_t controlId, void* data,
                                                      uint32_t size) {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::executeCommandImpl");
  NORVKAVO_Status status = api::NORVKAVO_ExecuteCommand(handle_.load(), controlId, data, size);
  NORV_LOG(logging::kDebug) << "Execute command " << controlId << " result: " << status;
  return status;
}

bool KavoSharedContext::initContext() {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::initContext");
  if (handle_.load() != 0) {
    NORV_LOG(logging::kInfo) << "Trying to initialize already initialized context!";
    return true;
  }
  if (!initKavoContext()) return false;
  createScanningSession();
  return true;
}

bool KavoSharedContext::initKavoContext() {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::initKavoContext");
  NORVKAVO_PlatformParameters parameters{24, 2, "ASYNC=1", &signals_, cbConnected, cbDisconnected};
  NORVKAVO_HANDLE handle = 0;
  NORVKAVO_Status status = api::NORVKAVO_InitializeScanningPlatformContext(&parameters, &handle);
  if (status != NORVKAVO_OK) {
    NORV_LOG(logging::kDebug) << "NORVKAVO_InitializeScanningPlatformContext error: " << status;
    return false;
  }
  // Stored before the alert callback is registered, since executeCommandImpl() reads handle_ and
  // would otherwise send the command with handle 0.
  handle_.store(static_cast<uint32_t>(handle));
  NORVKAVO_CallbackCommand alert{12, reinterpret_cast<void*>(&KavoSharedContext::cbAlert),
                                 &signals_};
  // The status is logged by executeCommandImpl() but not tested, so a refused alert callback does
  // not make the start fail.
  executeCommandImpl(NORVKAVO_CMD_SET_ALERT_CALLBACK, &alert, 12);
  return true;
}

void KavoSharedContext::subscribeQuarantineChanges() {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::subscribeQuarantineChanges");
  std::lock_guard lock(sessionMutex_);
  if (subscribed_ || handle_.load() == 0) return;
  NORVKAVO_TextCommand subscription{8, R"({"sub" :["av_ui.evt.quar.cont"]})"};
  // The lock is held across the command, so two connections at once cannot both subscribe. A
  // refusal leaves the flag false, and the next connection tries again.
  subscribed_ = executeCommandImpl(NORVKAVO_CMD_SUBSCRIBE, &subscription, 8) == NORVKAVO_OK;
}

void KavoSharedContext::createScanningSession() {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::createScanningSession");
  std::lock_guard lock(sessionMutex_);
  // initContext() and a connected callback can both get here on different threads; the second
  // waits for the mutex and returns once the first has succeeded.
  if (sessionCreated_) return;
  NORVKAVO_SessionParameters parameters{20, sessionName_.c_str(), cbTaskAccepted, cbTaskCompleted,
                                        cbTaskEvent};
  NORVKAVO_Status status = api::NORVKAVO_CreateScanningSession(handle_.load(), &parameters);
  sessionCreated_ = status == NORVKAVO_OK;
  if (status != NORVKAVO_OK)
    NORV_LOG(logging::kError) << "NORVKAVO_CreateScanningSession FAILED: " << status;
  else
    NORV_LOG(logging::kDebug) << "Scanning session created";
}

void KavoSharedContext::uninitContext() {
  NORV_LOG_SCOPE("norv::kavo_api::impl::KavoSharedContext::uninitContext");
  // The exchange hands the handle to one caller only: when the destructor runs after an explicit
  // stop, it gets 0 and returns.
  const uint32_t handle = handle_.exchange(0);
  if (handle == 0) return;
  {
    std::lock_guard lock(sessionMutex_);
    // Both flags belong to the context that is ending; left set, they would keep a later
    // initContext() from creating its session and the next connection from subscribing.
    sessionCreated_ = false;
    subscribed_ = false;
  }
  // Uses the local copy, as handle_ is already 0. The session is disposed of while the context it
  // belongs to is still up.
  api::NORVKAVO_DisposeScanningSession(handle, sessionName_.c_str());
  NORV_LOG(logging::kDebug) << "Scanning session disposed";
  api::NORVKAVO_UninitializeScanningPlatformContext(handle);
  NORV_LOG(logging::kDebug) << "Context uninitialized";
}

}  // namespace norv::kavo_api::impl
