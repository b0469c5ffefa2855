// The per-session request channel of the action center.
#include "api_events_manager.h"

#include <QMetaObject>
#include <string>

#include "display_manager.h"
#include "imports.h"
#include "norv/logging/log.h"
#include "win32/process.h"
#include "win32/security.h"

namespace brindor {

namespace {

// Runs the session's request channel and carries each request from a messaging thread to the
// user-interface thread. Initialize loads the messaging library and starts the server with this
// object as callback context. OnIpcMessage checks the sender, decodes the payload into a message
// id and queues HandleIpcRequestSlot, which hands the id to the display manager. The callback
// touches no member, so the object's state needs no lock.
constexpr unsigned kServerFlags = 5;

}  // namespace

// Builds each unit from two bytes, low byte first, so the bytes 41 00 42 give "A" and the lone 42
// is dropped. The length limit is tested before the null check: null data within the limit gives
// an empty id, not a refusal.
std::optional<std::u16string> DecodeRequestPayload(const void* data, size_t length) {
  if (length > kMaxRequestBytes) return std::nullopt;
  std::u16string text;
  if (data == nullptr) return text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  text.reserve(length / 2);
  // Testing i + 1 < length keeps the second byte in range; length - 1 would wrap around for an
  // empty payload.
  for (size_t i = 0; i + 1 < length; i += 2)
    text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return text;
}

ApiEventsManager::ApiEventsManager() = default;

ApiEventsManager::~ApiEventsManager() {
  // The server holds this object as its context, so it stops while the members still exist. Calls
  // already queued are discarded by Qt when the receiver is destroyed.
  if (server_ != nullptr) brindor_imports::BexloStopServer(server_);
  server_ = nullptr;
}

bool ApiEventsManager::Initialize(IDataPeer* dataPeer, DisplayManager* displayManager) {
  dataPeer_ = dataPeer;
  displayManager_ = displayManager;
  // A running channel is left as it is; a second call replaces the two pointers but reports false.
  if (server_ != nullptr) return false;
  DelayLoadErrorInfo error{};
  DWORD code = DelayLoadLibrary(brindor_imports::kDelayLoadFamily,
                                brindor_imports::BexloDelayLoadInitialize, &error);
  if (code != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to delay load '%s': %d",
                       "ApiEventsManager::DelayLoadIPC", error.library, static_cast<int>(code));
    return false;
  }
  if (DelayLoadLibrary(brindor_imports::kDelayLoadFamily, brindor_imports::BexloDelayLoadInitialize,
                       nullptr) != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to delay load Bexlo",
                       "ApiEventsManager::DelayLoadIPC");
    return false;
  }
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  // One name per session, so session 2 listens on "ActionCenter.2" and requests reach the window
  // of that session.
  const std::string channel = "ActionCenter." + std::to_string(static_cast<unsigned long>(session));
  int result = brindor_imports::BexloRunServer(&server_, channel.c_str(), kServerFlags,
                                               &ApiEventsManager::OnIpcMessage, this, 0);
  if (result != 0) {
    // Clearing the handle keeps the destructor from stopping a server that did not start.
    server_ = nullptr;
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to start IPC server, error %d",
                       "ApiEventsManager::Initialize", result);
    return false;
  }
  return true;
}

int ApiEventsManager::OnIpcMessage(unsigned msgId, const void* data, size_t length, HANDLE message,
                                   void* context) {
  // The window belongs to the session's user: another ordinary account may not open or close
  // it, nor use the all-session requests around the client library's administrator check.
  if (brindor_imports::BexloMessageIsClientAdmin(message) != 1 &&
      brindor_imports::BexloMessageIsClientCurrentUser(message) != 1) {
    NorvTolmLog_PrintA(kLevelWarning, "%s: Request %u from another account dropped",
                       "ApiEventsManager::OnIpcMessage", msgId);
    return 0;
  }
  std::optional<std::u16string> id = DecodeRequestPayload(data, length);
  if (!id) {
    NorvTolmLog_PrintA(kLevelWarning, "%s: Request %u of %Iu bytes refused",
                       "ApiEventsManager::OnIpcMessage", msgId, length);
    return 0;
  }
  // The queued call owns copies of its arguments, so nothing refers to the payload after the
  // callback returns. The slot is looked up by name at run time: its name and parameter types must
  // match this call.
  QMetaObject::invokeMethod(static_cast<ApiEventsManager*>(context), "HandleIpcRequestSlot",
                            Qt::QueuedConnection, Q_ARG(int, static_cast<int>(msgId)),
                            Q_ARG(QString, QString::fromStdU16String(*id)));
  return 0;
}

void ApiEventsManager::HandleIpcRequestSlot(int msgId, QString data) {
  const std::u16string id = data.toStdU16String();
  switch (msgId) {
    case kRequestPopup:
      NorvTolmLog_PrintA(kLevelInfo, "%s: Request popup [%S]",
                         "ApiEventsManager::HandleIpcRequestSlot", id.c_str());
      if (displayManager_ != nullptr) displayManager_->RequestPopup(kSourceChannel, id);
      break;
    case kRequestClose:
      NorvTolmLog_PrintA(kLevelInfo, "%s: Request close [%S]",
                         "ApiEventsManager::HandleIpcRequestSlot", id.c_str());
      if (displayManager_ != nullptr) displayManager_->RequestClose(kSourceChannel, id);
      break;
    // Ids are not filtered in the callback, so an unknown one travels through the queue and ends
    // here.
    default:
      NorvTolmLog_PrintA(kLevelError, "%s: Unsupported message id %d",
                         "ApiEventsManager::HandleIpcRequestSlot", msgId);
      break;
  }
}

}  // namespace brindor
