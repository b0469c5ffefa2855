// The transport of a settings handle: the messaging library loaded at first use, one exchange per
// request, posts without an answer, and the callback server that receives notifications. The same
// source builds the 32-bit library (Bexlo, the 24-byte send options) and the 64-bit one (Bexlo64,
// the 40-byte ones).
#include <atomic>
#include <cstring>

#include "bexlo/bexlo.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "zendra_handle.h"

namespace keltra {

#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
// Nothing here clears g_ipcLoaded once it is set, so the messaging library has to stay loaded
// until the process ends: later calls use the imports on the word of that flag alone.
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo64.dll", DelayUnload::kNotSupported);
#else
NORV_DELAY_LOAD_LIBRARY(kBexlo, "Bexlo.dll", DelayUnload::kNotSupported);
#endif
// The import that DelayLoadIpc hands to DelayLoadLibrary. The other imports are reached in this
// file only after that load gave 0, or from a server that was started after it.
NORV_DELAY_IMPORT(kBexlo, void(), BexloDelayLoadInitialize);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  BexloRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloStopServer);
NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  BexloSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*), BexloCreateMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloDeleteMessage);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageGetReturnCode);
NORV_DELAY_IMPORT(kBexlo, const void*(HANDLE, size_t*), BexloMessageGetResponse);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);

namespace {

constexpr int kDelayLoadFamily = 100;
// Shared by all handles of the process. It is set only after a successful load, so a failed one is
// tried again at the next call.
std::atomic<bool> g_ipcLoaded{false};

// The send options: time-out 0 (the messaging library's default), the handle's own callback
// server (so that the store learns where to notify), and the post flag.
#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
BexloSendOptions SendOptions(HANDLE server, bool post) {
  BexloSendOptions options{};
  options.Size = sizeof(options);
  options.TimeoutMs = 0;
  options.Server = server;
  options.Post = post ? 1 : 0;
  return options;
}
// Size takes whatever sizeof gives, so a change of fields or packing stops the build here instead
// of silently changing the value passed to the library.
static_assert(sizeof(BexloSendOptions) == 40);
#else
BexloSendOptions32 SendOptions(HANDLE server, bool post) {
  BexloSendOptions32 options{};
  options.Size = sizeof(options);
  options.TimeoutMs = 0;
  // The field is a plain 32-bit number. Handles are 32 bits wide in this build, so the cast drops
  // nothing.
  options.Server = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(server));
  options.Post = post ? 1 : 0;
  return options;
}
#endif

}  // namespace

// The acquire load pairs with the release store below, so a thread that sees true also sees the
// finished load. There is no lock: threads that come before the flag is set each call
// DelayLoadLibrary.
bool ApiIpc::DelayLoadIpc() {
  if (g_ipcLoaded.load(std::memory_order_acquire)) return true;
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(kDelayLoadFamily, BexloDelayLoadInitialize, &error) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Failed to load %S: %d", u"ApiIpc::DelayLoadIpc",
                       error.library, static_cast<int>(error.code));
    return false;
  }
  g_ipcLoaded.store(true, std::memory_order_release);
  return true;
}

// Gives the messaging library's own code, or ERROR_INVALID_PARAMETER when the record can't be
// serialized. It doesn't load the library, so a caller must have had true from DelayLoadIpc first.
int ApiIpc::Send(zendra::IpcMessage& record, HANDLE reply, bool post) {
  size_t length = 0;
  const uint8_t* bytes = record.Serialize(&length);
  if (bytes == nullptr) return static_cast<int>(ERROR_INVALID_PARAMETER);
  // Read once into a local, since StopNotifications can swap server_ to null between a test and a
  // use. Without a callback server, senderServer stands in as the sender's server.
  HANDLE server = server_.load();
  auto options = SendOptions(server != nullptr ? server : senderServer.load(), post);
  return BexloSend(channel.c_str(), 0, messagingId, bytes, length, reply, &options);
}

int ApiIpc::SendAndReceive(zendra::IpcMessage& request, zendra::IpcMessage& response) {
  if (!DelayLoadIpc()) return zendra::TolmZendraGenericFailure;
  HANDLE reply = nullptr;
  if (BexloCreateMessage(&reply) != 0) return zendra::TolmZendraGenericFailure;
  int result;
  int sent = Send(request, reply, false);
  if (sent == 0) {
    // A sent message can still be refused: this is the code that the server's callback returned,
    // apart from the result inside the response.
    if (BexloMessageGetReturnCode(reply) != 0) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Server '%S' rejected message",
                         u"ApiIpc::SendAndReceive", channel.c_str());
      result = zendra::TolmZendraGenericFailure;
    } else {
      size_t length = 0;
      const void* bytes = BexloMessageGetResponse(reply, &length);
      if (!response.Deserialize(bytes, length)) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Invalid response from server '%S'",
                           u"ApiIpc::SendAndReceive", channel.c_str());
        result = zendra::TolmZendraGenericFailure;
      } else {
        // The answer's own result, which may itself be an error, goes to the caller unchanged.
        result = response.result;
      }
    }
  } else if (sent == BEXLO_NO_SUCH_SERVER || sent == BEXLO_ACCESS_DENIED) {
    // These two codes are passed on as they are, so that a caller can tell a missing or refusing
    // server from the other failures, which all become the generic one.
    result = sent;
  } else {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Send to '%hs' failed: %d",
                       u"ApiIpc::SendAndReceive", channel.c_str(), sent);
    result = zendra::TolmZendraGenericFailure;
  }
  // Comes after Deserialize, because the response bytes were obtained from this message. The
  // branches above set `result` instead of returning, so that they all reach this line.
  BexloDeleteMessage(reply);
  return result;
}

// Success means only that the library took the post; what the receiver made of it is not known
// here. Each failure, a record that can't be serialized included, becomes
// TolmZendraServerUnreachable.
int ApiIpc::Post(zendra::IpcMessage& record) {
  if (!DelayLoadIpc()) return zendra::TolmZendraServerUnreachable;
  int sent = Send(record, nullptr, true);
  if (sent != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Failed to post message to %S [err=%d]",
                       u"ApiIpc::Post", channel.c_str(), sent);
    return zendra::TolmZendraServerUnreachable;
  }
  return zendra::TolmZendraSuccess;
}

int ApiIpc::StartNotifications(NotifyCallback callback, void* context) {
  if (!DelayLoadIpc()) return zendra::TolmZendraGenericFailure;
  // Set before the server runs, because a notification may arrive on another thread before
  // BexloRunServer has returned.
  notify_ = callback;
  notifyContext_ = context;
  HANDLE server = nullptr;
  int result =
      BexloRunServer(&server, nullptr, BEXLO_SERVER_CLIENT_CALLBACK, &ApiIpc::IpcCallback, this, 0);
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to start callback server: %d",
                       u"ApiIpc::StartNotifications", result);
    return result;
  }
  server_.store(server);
  return 0;
}

// The exchange gives the server to one caller only, so a second call finds null and stops nothing
// twice. The server is stopped before the callback is cleared, because IpcCallback reads both
// fields without a lock.
void ApiIpc::StopNotifications() {
  HANDLE server = server_.exchange(nullptr);
  if (server != nullptr) BexloStopServer(server);
  notify_ = nullptr;
  notifyContext_ = nullptr;
}

// Returns 0 for an accepted notification and 1 for a refused one. `context` is the ApiIpc that
// StartNotifications passed as `this`, so that object must outlive its server.
int ApiIpc::IpcCallback(unsigned messagingId, const void* data, size_t length, HANDLE message,
                        void* context) {
  // The messaging library calls this through a C function pointer, so no exception may leave it.
  try {
    if (messagingId != 1) return 1;
    // Only the store, which runs as an administrator, tells a handle of changes (or a process of
    // this handle's own account, which could change this process anyway): a notification of
    // anyone else would make the handle's owner act on a value the store never had.
    if (BexloMessageIsClientAdmin(message) != 1 && BexloMessageIsClientCurrentUser(message) != 1) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Notification from another account ignored",
                         u"ApiIpc::IpcCallback");
      return 1;
    }
    // The data is parsed only now, after the sender's account has passed the check.
    zendra::IpcMessage record;
    if (!record.Deserialize(data, length)) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Invalid message, can't deserialize",
                         u"ApiIpc::IpcCallback");
      return 1;
    }
    if (record.messageType != static_cast<uint8_t>(zendra::IpcMessageType::Notification) &&
        record.messageType !=
            static_cast<uint8_t>(zendra::IpcMessageType::NotificationConstraints)) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Expected notification, got %d",
                         u"ApiIpc::IpcCallback", static_cast<int>(record.messageType));
      return 1;
    }
    auto* link = static_cast<ApiIpc*>(context);
    // With no callback set, the notification is dropped and still answered with 0.
    if (link->notify_ != nullptr) link->notify_(record, link->notifyContext_);
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace keltra
