// The push client library's exports and its sessions. A session owns a messaging server of its own
// (its channel is what the push service delivers to), a watch thread that registers again when the
// service ended the session or was replaced, and two locks: the callback lock (held while the
// caller's callback runs, while it is cleared, and while the watch thread is replaced or joined)
// and the send lock (serialises the session's messages to the service with starting and stopping
// its server). The callback lock is never taken while the send lock is held.
#include "skarn/push_api.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "push/push_channel.h"
#include "win32/thread.h"

namespace skarn {

NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageGetReturnCode);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int), BexloIsServerRunning);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);

namespace {

constexpr int32_t kDelayLoadFamily = 100;
constexpr DWORD kSendTimeoutMs = 5000;
constexpr auto kReconnectInterval = std::chrono::milliseconds(14000);

std::once_flag g_logOnce;

void EnsureLog() {
  std::call_once(g_logOnce,
                 [] { NorvTolmLog_OpenW(u"TOLM", u"PushApi", 4, NORV_TOLM_LOG_FLAG_LAZY_OPEN); });
}

__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

std::atomic<bool> g_ipcLoaded{false};

bool DelayLoadIPC() {
  if (g_ipcLoaded.load()) return true;
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kDelayLoadFamily, BexloDelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(2, u"%s: Failed to delay load '%S': %d", u"DelayLoadIPC", error.library,
                       static_cast<int>(error.code));
    return false;
  }
  g_ipcLoaded = true;
  return true;
}

// The SID as the session keeps and sends it: upper-cased character by character, so that
// "s-1-5-18" reaches the service as "S-1-5-18".
std::u16string UpperCased(std::u16string sid) {
  for (char16_t& c : sid)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return sid;
}

// The six unsigned 32-bit fields of the messaging library's short options layout.
struct SendOptions24 {
  uint32_t size;
  uint32_t timeoutMs;
  uint32_t reserved1;
  uint32_t server;
  uint32_t reserved2;
  uint32_t reserved3;
};
static_assert(sizeof(SendOptions24) == 24);

class ApiSession {
 public:
  ApiSession(std::u16string clientId, std::u16string sid, TolmPushApiCallback callback,
             void* context)
      : clientId_(std::move(clientId)),
        sid_(UpperCased(std::move(sid))),
        callback_(callback),
        context_(context) {}

  ~ApiSession() { StopWatchThread(); }

  // Starts the session's server and registers it; 0, or the code to give the caller (the server
  // is stopped again then).
  int Start() {
    std::lock_guard<std::mutex> send(sendLock_);
    if (BexloRunServer(&server_, nullptr, push::kPushClientServerFlags,
                       &ApiSession::OnChannelMessage, this, 0) != 0) {
      server_ = nullptr;
      return TolmPushApiGeneric;
    }
    int code = SendToPlugin(push::PushMessageType::Register);
    if (code != TolmPushApiSuccess) {
      BexloStopServer(server_);
      server_ = nullptr;
    }
    return code;
  }

  // Once registered: watches the registration from now on.
  void StartWatching() {
    std::lock_guard<std::mutex> callback(callbackLock_);
    StartWatchThread(false);
  }

  // Ends the session: after it returns the callback is never called and no thread of the session
  // runs. Returns the service's answer to the unregister.
  int End() {
    {
      std::lock_guard<std::mutex> callback(callbackLock_);
      callback_ = nullptr;
      context_ = nullptr;
      closing_ = true;
      StopWatchThread();
    }
    std::lock_guard<std::mutex> send(sendLock_);
    int code = SendToPlugin(push::PushMessageType::Unregister);
    if (server_ != nullptr) BexloStopServer(server_);
    server_ = nullptr;
    return code;
  }

 private:
  static int OnChannelMessage(unsigned type, const void* data, size_t length, HANDLE message,
                              void* context) {
    auto* session = static_cast<ApiSession*>(context);
    // Only the push service, which runs as an administrator, hands out push messages (or a
    // process of this session's own account): what anyone else sends never reaches the callback.
    if (BexloMessageIsClientAdmin(message) != 1 && BexloMessageIsClientCurrentUser(message) != 1) {
      NorvTolmLog_PrintW(3, u"%s: Message from another account ignored",
                         u"ApiSession::OnChannelMessage");
      return 1;
    }
    std::u16string text = push::DecodePushText(data, length);
    switch (static_cast<push::PushMessageType>(type)) {
      case push::PushMessageType::Message:
        return session->CallCallback(TOLM_PUSH_KIND_MESSAGE, text);
      case push::PushMessageType::PnsId:
        return session->CallCallback(TOLM_PUSH_KIND_PNS_ID, text);
      case push::PushMessageType::EndSession:
        return session->OnEndSession();
      default:
        return 1;
    }
  }

  int CallCallback(unsigned kind, const std::u16string& text) {
    NorvTolmLog_PrintW(5, u"%s: Received message type %d", u"ApiSession::CallCallback",
                       static_cast<int>(kind));
    std::lock_guard<std::mutex> callback(callbackLock_);
    if (callback_ == nullptr) return 1;
    return callback_(kind, text.c_str(), context_) != 0 ? 0 : 1;
  }

  int OnEndSession() {
    NorvTolmLog_PrintW(5, u"%s: Server sent EndSession", u"ApiSession::OnEndSession");
    std::lock_guard<std::mutex> callback(callbackLock_);
    // An unregister has begun: it has joined (or is about to join) the thread and must not find
    // a new one started behind it.
    if (closing_) return 0;
    StopWatchThread();
    StartWatchThread(true);
    return 0;
  }

  // Called with the callback lock held (or from the destructor).
  void StartWatchThread(bool reconnecting) {
    {
      std::lock_guard<std::mutex> stop(stopLock_);
      stopRequested_ = false;
    }
    thread_ = std::thread([this, reconnecting] { WatchThread(reconnecting); });
  }

  void StopWatchThread() {
    {
      std::lock_guard<std::mutex> stop(stopLock_);
      stopRequested_ = true;
    }
    stopChanged_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // True when the stop was requested before the interval passed.
  bool WaitForStop() {
    std::unique_lock<std::mutex> stop(stopLock_);
    return stopChanged_.wait_for(stop, kReconnectInterval, [this] { return stopRequested_; });
  }

  // After an EndSession the thread registers again every 14 s until the service answers (any
  // answer but "unavailable"). It then goes on watching at the same pace: a service that went away
  // without ending its sessions, or came back as a new instance, has forgotten this session's
  // channel; the same register is answered "already registered" (1) by the instance that holds it
  // and "done" (0) by a new one, so the session is never lost and never registered twice.
  void WatchThread(bool reconnecting) {
    NorvTolmLog_PrintW(5, u"%s: Thread running", u"ApiSession::ReconnectThread");
    while (!WaitForStop()) {
      if (reconnecting)
        NorvTolmLog_PrintW(5, u"%s: Trying to reconnect...", u"ApiSession::ReconnectThread");
      int code;
      {
        std::lock_guard<std::mutex> send(sendLock_);
        code = SendToPlugin(push::PushMessageType::Register);
      }
      if (code == TolmPushApiServiceUnavailable) continue;
      if (reconnecting) {
        reconnecting = false;
        if (code != TolmPushApiSuccess && code != TolmPushApiGeneric) break;  // refused: give up
        continue;
      }
      if (code == TolmPushApiSuccess)
        NorvTolmLog_PrintW(4, u"%s: Registered again with a new push service instance",
                           u"ApiSession::ReconnectThread");
      else if (code != TolmPushApiGeneric)
        break;
    }
    NorvTolmLog_PrintW(5, u"%s: Thread exiting", u"ApiSession::ReconnectThread");
  }

  // Called with the send lock held.
  int SendToPlugin(push::PushMessageType type) {
    HANDLE message = nullptr;
    if (BexloCreateMessage(&message) != 0) return TolmPushApiGeneric;
    std::vector<uint8_t> payload = push::EncodePushText(sid_);
    SendOptions24 options{sizeof(SendOptions24),
                          kSendTimeoutMs,
                          0,
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server_)),
                          0,
                          0};
    int result = BexloSend(push::kPushServiceChannel, 1, static_cast<unsigned>(type),
                           payload.data(), payload.size(), message, &options);
    int code;
    if (result != 0) {
      if (result != BEXLO_NO_SUCH_SERVER)
        NorvTolmLog_PrintW(2, u"%s: Failed to send to '%hs': %d", u"ApiSession::SendToPlugin",
                           push::kPushServiceChannel, result);
      code = TolmPushApiServiceUnavailable;
    } else {
      switch (static_cast<push::PushServiceCode>(BexloMessageGetReturnCode(message))) {
        case push::PushServiceCode::Done:
          code = TolmPushApiSuccess;
          break;
        case push::PushServiceCode::NoSenderChannel:
          code = TolmPushApiInvalidParameter;
          break;
        case push::PushServiceCode::NotRegistered:
          code = TolmPushApiNotRegistered;
          break;
        case push::PushServiceCode::AccessDenied:
          code = TolmPushApiAccessDenied;
          break;
        default:
          code = TolmPushApiGeneric;
          break;
      }
    }
    BexloDeleteMessage(message);
    return code;
  }

  const std::u16string clientId_;  // kept with the session; never sent
  const std::u16string sid_;

  std::mutex callbackLock_;  // guards callback_, context_, closing_, thread_
  TolmPushApiCallback callback_;
  void* context_;
  bool closing_ = false;
  std::thread thread_;

  std::mutex stopLock_;  // guards stopRequested_: the watch thread's stop event
  std::condition_variable stopChanged_;
  bool stopRequested_ = false;

  std::mutex sendLock_;  // guards server_ and serialises messages to the service
  HANDLE server_ = nullptr;
};

// Sessions handed out and not yet unregistered, so that a stale or foreign handle is refused
// instead of being used.
std::mutex g_sessionsLock;
std::set<ApiSession*> g_sessions;

bool TakeSession(ApiSession* session) {
  std::lock_guard<std::mutex> lock(g_sessionsLock);
  return g_sessions.erase(session) == 1;
}

int RegisterCallbackUser(void** out, const char16_t* clientId, const char16_t* sid,
                         TolmPushApiCallback callback, void* context) {
  if (out == nullptr || clientId == nullptr || clientId[0] == 0 || callback == nullptr)
    return TolmPushApiInvalidParameter;
  if (!DelayLoadIPC() || BexloIsServerRunning(push::kPushServiceChannel, 1) == 0)
    return TolmPushApiServiceUnavailable;
  std::u16string account;
  if (sid != nullptr) {
    account = sid;
  } else {
    Sid user = Sid::FromProcessToken(GetCurrentProcess());
    account = user.ToString();
  }
  if (account.empty()) {
    NorvTolmLog_PrintW(2, u"%s: No SID", u"TolmPushApi_RegisterCallbackUser");
    return TolmPushApiGeneric;
  }
  auto session = std::make_unique<ApiSession>(clientId, account, callback, context);
  int code = session->Start();
  if (code != TolmPushApiSuccess) {
    NorvTolmLog_PrintW(2, u"%s: Failed to register session: %d",
                       u"TolmPushApi_RegisterCallbackUser", code);
    return code;
  }
  session->StartWatching();
  {
    std::lock_guard<std::mutex> lock(g_sessionsLock);
    g_sessions.insert(session.get());
  }
  *out = session.release();
  return TolmPushApiSuccess;
}

}  // namespace
}  // namespace skarn

using skarn::EnsureLog;

extern "C" {

TOLM_PUSH_API void TolmPushApi_DelayLoadInitialize(void) {}

TOLM_PUSH_API int TolmPushApi_RegisterCallback(void** session, const char16_t* clientId,
                                               TolmPushApiCallback callback, void* context) {
  try {
    EnsureLog();
    NorvTolmLog_PrintW(5, u"%s: ", u"TolmPushApi_RegisterCallback");
    return TolmPushApi_RegisterCallbackUser(session, clientId, nullptr, callback, context);
  } catch (...) {
    return TolmPushApiGeneric;
  }
}

TOLM_PUSH_API int TolmPushApi_RegisterCallbackUser(void** session, const char16_t* clientId,
                                                   const char16_t* sid,
                                                   TolmPushApiCallback callback, void* context) {
  try {
    EnsureLog();
    NorvTolmLog_PrintW(5, u"%s: ", u"TolmPushApi_RegisterCallbackUser");
    return skarn::RegisterCallbackUser(session, clientId, sid, callback, context);
  } catch (...) {
    return TolmPushApiGeneric;
  }
}

TOLM_PUSH_API int TolmPushApi_UnregisterCallback(void* session) {
  try {
    EnsureLog();
    NorvTolmLog_PrintW(5, u"%s: ", u"TolmPushApi_UnregisterCallback");
    auto* apiSession = static_cast<skarn::ApiSession*>(session);
    if (apiSession == nullptr || !skarn::TakeSession(apiSession))
      return TolmPushApiInvalidParameter;
    int code = apiSession->End();
    delete apiSession;
    return code;
  } catch (...) {
    return TolmPushApiGeneric;
  }
}

TOLM_PUSH_API const char16_t* TolmPushApi_ErrorAsString(unsigned code) {
  static const char16_t* const kTexts[] = {
      u"Success",       u"Generic",          u"ServiceUnavailable",
      u"NotRegistered", u"InvalidParameter", u"AccessDenied"};
  if (code < sizeof(kTexts) / sizeof(kTexts[0])) return kTexts[code];
  return u"<Unknown>";
}

}  // extern "C"
