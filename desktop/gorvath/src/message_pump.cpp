/*
 * Carries requests from a named Bexlo server to the command handler and the handler's texts back
 * to a client channel. A message enters in ServerCallback on a library thread, passes the sender
 * check, and is copied and parsed in OnMessage, which hands the tree to the handler. Meanwhile the
 * main thread sits in Wait until Quit signals the event, then calls Stop. Bexlo must be bound
 * before Start, and json-c before the first message arrives.
 */
#include "message_pump.h"

#include <cstring>

#include "imports.h"
#include "json.h"
#include "norv/logging/log.h"
#include "norv/string.h"
#include "win32/security.h"
#include "win32/sync.h"

namespace gorvath {

namespace {

// The limit includes the zero byte, so the longest text is 999,999 bytes.
constexpr size_t kMaxMessageSize = 1'000'000;

// The context is the pump that StartTolmIpcMessagePump passed as this, so the pump must outlive
// its server. The result is 0 for dropped messages too.
int ServerCallback(unsigned kind, const void* data, size_t size, HANDLE message, void* context) {
  auto* pump = static_cast<MessagePump*>(context);
  // A sender of another account is dropped unanswered, as a wrong key is, and logged.
  if (pump->IsTrustedSender(message))
    pump->OnMessage(kind, data, size);
  else
    pump->NoteForeignSender(message);
  return 0;
}

// Only logs a failed call; the caller carries on.
void VerifyTrue(BOOL ok) {
  if (!ok)
    NorvTolmLog_PrintA(kLevelError, "%s: Method FALSE, %d", "Debug::VERIFY_TRUE",
                       static_cast<int>(GetLastError()));
}

}  // namespace

bool MessageHandler::SendMessage(const std::string& channel, const char* text) {
  return TOLMIPCSendMessage(channel, 1, text, std::strlen(text), nullptr) == 0;
}

int32_t MessageHandler::TOLMIPCSendMessage(const std::string& channel, unsigned flags,
                                           const void* data, size_t length, HANDLE reserved) {
  // Fields other than Size stay zero.
  BexloSendOptions32 options{};
  options.Size = sizeof(options);
  int result =
      gorvath_imports::TOLMIPCSend(channel.c_str(), 2, flags, data, length, reserved, &options);
  if (result != 0)
    NorvTolmLog_PrintA(kLevelError, "%s: Failed to send TOLM message as 0x%x",
                       "MessageHandler::TOLMIPCSendMessage", static_cast<unsigned>(result));
  return result;
}

MessagePump::MessagePump(HANDLE quitEvent) : quitEvent_(quitEvent) {}

MessagePump::~MessagePump() {
  if (server_ != nullptr) StopServer(server_);
  if (quitEvent_ != nullptr) CloseHandle(quitEvent_);
}

bool MessagePump::StartTolmIpcMessagePump(MessageHandler* handler, const std::string& channel,
                                          int mode) {
  // Stored before the server starts, because a callback may arrive before RunServer returns.
  handler_ = handler;
  if (mode != 0 && mode != 1) return false;
  unsigned flags = mode == 0 ? 8 : 1;
  NorvTolmLog_PrintA(kLevelDebug, "%s: Starting server %s with 0x%x, %d",
                     "MessagePump::StartTolmIpcMessagePump", channel.c_str(), flags, mode);
  int result = RunServer(&server_, channel.c_str(), flags, &ServerCallback, this, 0);
  if (result != 0) {
    NorvTolmLog_PrintA(kLevelError, "%s: Error %d starting server",
                       "MessagePump::StartTolmIpcMessagePump", result);
    return false;
  }
  return true;
}

bool MessagePump::Start(MessageHandler* handler, const std::string& channel, int mode) {
  if (!StartTolmIpcMessagePump(handler, channel, mode)) return false;
  // The server is already running here, so a request can reach the handler before this call does.
  if (handler != nullptr) handler->OnStartMessagePump(this);
  return true;
}

void MessagePump::Wait() {
  // The event stays signalled until a wait consumes it, so a Quit that comes before this wait
  // still ends it.
  DWORD result = WaitForSingleObject(quitEvent_, INFINITE);
  if (result != WAIT_OBJECT_0)
    NorvTolmLog_PrintA(kLevelError, "%s: Wait method failed %d, %d", "Debug::VERIFY_WAIT",
                       static_cast<int>(result), static_cast<int>(GetLastError()));
}

// Only signals, so a callback thread can call it; stopping the server is left to the thread in
// Wait.
void MessagePump::Quit() { VerifyTrue(SetEvent(quitEvent_)); }

void MessagePump::Stop() {
  // The server goes before the event, since a request handled meanwhile may still call Quit. Both
  // members are then cleared so that the destructor does not release them again.
  int result = StopServer(server_);
  server_ = nullptr;
  if (result != 0)
    NorvTolmLog_PrintA(kLevelError, "%s: Error %d stopping server", "MessagePump::Stop", result);
  if (quitEvent_ != nullptr) VerifyTrue(CloseHandle(quitEvent_));
  quitEvent_ = nullptr;
}

bool MessagePump::Run(MessageHandler* handler, const std::string& channel, int mode) {
  // Replaces the constructor's event, or the one Stop closed, so a Quit made before Run has no
  // effect on it.
  if (quitEvent_ != nullptr) CloseHandle(quitEvent_);
  quitEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!Start(handler, channel, mode)) return false;
  Wait();
  Stop();
  return true;
}

bool MessagePump::IsValidMessage(const void* data, size_t size) {
  // The zero byte keeps OnMessage's copy, which stops at the first zero, within the message: the
  // five bytes {, }, 0, x, y pass and are read as {}.
  return data != nullptr && size >= 1 && size <= kMaxMessageSize &&
         std::memchr(data, 0, size) != nullptr;
}

void MessagePump::OnMessage(unsigned kind, const void* data, size_t size) {
  if (handler_ == nullptr) return;
  std::string text;
  // Kind 1 is taken by its length and needs no zero byte; other kinds are read as zero-terminated
  // text.
  if (kind == 1) {
    if (size > 0 && data == nullptr) return;
    text.assign(static_cast<const char*>(data), size);
  } else {
    if (!IsValidMessage(data, size)) return;
    text.assign(static_cast<const char*>(data));
  }
  json_object* request = ParseJson(text);
  if (request == nullptr) return;
  // The level is tested first because TextWithoutKey parses the whole text a second time.
  if (kind != 1 && NorvTolmLog_IsLevelEnabled(kLevelDebug))
    NorvTolmLog_PrintA(kLevelDebug, "%s: %s", "MessagePump::OnMessage",
                       TextWithoutKey(text).c_str());
  handler_->OnMessage(this, request);
}

int MessagePump::RunServer(HANDLE* server, const char* channel, unsigned flags,
                           int (*callback)(unsigned, const void*, size_t, HANDLE, void*),
                           void* context, int reserved) {
  return gorvath_imports::TOLMIPCRunServer(server, channel, flags, callback, context, reserved);
}

int MessagePump::StopServer(HANDLE server) { return gorvath_imports::TOLMIPCStopServer(server); }

void MessagePump::NoteForeignSender(HANDLE message) {
  std::string account = "(unknown)";
  if (PSID sid = gorvath_imports::BexloMessageGetClientSID(message); sid != nullptr) {
    account = NorvString::WideToAnsi(win32::security::SidToString(sid));
    gorvath_imports::BexloMessageFreeSID(sid);
  }
  {
    // Once per account, and for a bounded number of them: a flood makes a line, not a line per
    // message.
    constexpr size_t kMostAccounts = 64;
    // With 64 accounts stored, a 65th is neither stored nor logged. Senders without a SID share
    // the one entry "(unknown)". The lock is released before the line is written.
    std::lock_guard<std::mutex> guard(foreignLock_);
    if (foreignSenders_.size() >= kMostAccounts || !foreignSenders_.insert(account).second) return;
  }
  NorvTolmLog_PrintA(kLevelWarning,
                     "%s: Dropped a message of account %s, which is neither this helper's account "
                     "nor an administrator; its further messages are dropped without a line",
                     "MessagePump::OnMessage", account.c_str());
}

bool MessagePump::IsTrustedSender(HANDLE message) {
  // Either answer is enough, and only exactly 1 counts as yes, so any other result drops the
  // message.
  return gorvath_imports::BexloMessageIsClientCurrentUser(message) == 1 ||
         gorvath_imports::BexloMessageIsClientAdmin(message) == 1;
}

}  // namespace gorvath
