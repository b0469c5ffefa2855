/*
 * Carries notices out to the user sessions and texts in from the scanner's own channel. Outgoing,
 * a Notify method builds a JSON text, SendToAllSessions lists the sessions, and each one's channel
 * gets the text through MessageHandler::SendStringMessage. Incoming, Bexlo calls the static
 * Callback, which checks the sender before the pump's OnMessage decodes the bytes and calls the
 * handler. The handler pointer is atomic because server threads read it while the owner's thread
 * sets or clears it; the handler is not owned and must outlive the running server.
 */
#include "scanner/ui/session_notices.h"

#include <QVariantMap>
#include <cstring>
#include <vector>

#include "bexlo/bexlo.h"
#include "norv/logging/log.h"
#include "scanner/client_libraries.h"
#include "win32/identity.h"
#include "win32/security.h"
#include "win32/wts.h"
#include "wostrel/json_variant.h"

namespace tavrel::imports {

NORV_DELAY_IMPORT(kBexlo, int(const char*, int, unsigned, const void*, size_t, HANDLE, const void*),
                  TOLMIPCSend);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE*, const char*, unsigned, BexloServerCallback, void*, int),
                  TOLMIPCRunServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), TOLMIPCStopServer);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientAdmin);
NORV_DELAY_IMPORT(kBexlo, int(HANDLE), BexloMessageIsClientCurrentUser);
NORV_DELAY_IMPORT(kBexlo, PSID(HANDLE), BexloMessageGetClientSID);
NORV_DELAY_IMPORT(kBexlo, void(PSID), BexloMessageFreeSID);

}  // namespace tavrel::imports

namespace {

constexpr char kChannelPrefix[] = "AntivirusMsgPump_";

// The named parameter type lets callers pass a braced list of pairs, which becomes a QVariantMap
// here.
QString ToJson(const QVariantMap& map) { return QVariantToJson(map); }

}  // namespace

// ---- Sending ----------------------------------------------------------------------------------

bool MessageHandler::SendStringMessage(int sendMode, const QString& channelName,
                                       const QString& text) {
  // Both byte arrays are named so that the pointers taken from them stay valid throughout the
  // send.
  const QByteArray channel = channelName.toUtf8();
  const QByteArray bytes = text.toUtf8();
  // The response record: its size first, every other field zero (Bexlo's defaults).
  uint32_t response[6] = {24, 0, 0, 0, 0, 0};
  // The length leaves out the terminating NUL: the text {"a":1} goes out as 7 bytes, and the
  // receiving side decodes text messages by length. The response's first field, 24, is its six
  // fields of 4 bytes each, so it must change with the array.
  const int result = tavrel::imports::TOLMIPCSend(
      channel.constData(), sendMode, MessagePump::kTextMessage, bytes.constData(),
      static_cast<size_t>(bytes.size()), nullptr, response);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: result: %d", "MessageHandler::SendStringMessage",
                     result);
  return result == 0;
}

void GUINotifier::NotifyScheduledScanning(bool start, bool flyerVisible, bool skippedInGame) {
  SendToAllSessions(CreateScheduledScanningMessage(start, flyerVisible, skippedInGame));
}

void GUINotifier::NotifyReportCreated(const QString& path, bool malwareFound, bool allCleaned) {
  SendToAllSessions(CreateReportCreatedMessage(path, malwareFound, allCleaned));
}

void GUINotifier::NotifySkippedInGame() { SendToAllSessions(CreateSkippedInGameMessage()); }

void GUINotifier::SendToAllSessions(const QString& notice) {
  // The result of a send is only logged further down, so a session without a listening channel
  // does not keep the rest from their notice. An empty list sends nothing.
  for (uint32_t session : GetActiveWindowsSessions()) SendToSession(notice, session);
}

QVector<uint32_t> GUINotifier::GetActiveWindowsSessions() {
  constexpr const char* kTag = "GUINotifier::GetActiveWindowsSessions";
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: failed to enumerate WTS sessions %d", kTag,
                       static_cast<int>(GetLastError()));
    return {};
  }
  QVector<uint32_t> numbers;
  // The numbers are copied out because the array belongs to the WTS library and is gone after
  // WTSFreeMemory.
  for (DWORD i = 0; i < count; ++i) numbers.append(sessions[i].SessionId);
  WTSFreeMemory(sessions);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: There are %d sessions running", kTag,
                     static_cast<int>(numbers.size()));
  return numbers;
}

void GUINotifier::SendToSession(const QString& notice, uint32_t session) {
  SendMessageToSessionChannel(notice, GetSessionChannelName(session));
}

void GUINotifier::SendMessageToSessionChannel(const QString& notice, const QString& channel) {
  const bool sent = MessageHandler::SendStringMessage(kSendMode, channel, notice);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Send notification message to %s as %d",
                     "GUINotifier::SendMessageToSessionChannel", channel.toUtf8().constData(),
                     sent ? 1 : 0);
}

QString GUINotifier::GetSessionChannelName(uint32_t session) {
  // Session 3 gives "AntivirusMsgPump_3". The receiving side must build the same name, or the
  // notice reaches nobody.
  return QString::fromLatin1(kChannelPrefix) + QString::number(session);
}

QString GUINotifier::CreateScheduledScanningMessage(bool start, bool flyerVisible,
                                                    bool skippedInGame) {
  QVariantMap map{{QStringLiteral("msgvarid"), QStringLiteral("scheduledscanning")},
                  {QStringLiteral("start"), start},
                  {QStringLiteral("flyervisible"), flyerVisible}};
  // The key is present only for an end notice of a skipped scan; a start notice leaves it out even
  // when skippedInGame is true. Its absence therefore means false.
  if (!start && skippedInGame) map[QStringLiteral("skipingame")] = true;
  return ToJson(map);
}

QString GUINotifier::CreateReportCreatedMessage(const QString& path, bool malwareFound,
                                                bool allCleaned) {
  const QString text = ToJson({{QStringLiteral("msgvarid"), QStringLiteral("schedreport")},
                               {QStringLiteral("path"), path},
                               {QStringLiteral("malwarefound"), malwareFound},
                               {QStringLiteral("malwareallcleaned"), allCleaned}});
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: %s", "GUINotifier::CreateReportCreatedMessage",
                     text.toUtf8().constData());
  return text;
}

QString GUINotifier::CreateSkippedInGameMessage() {
  // Has the same msgvarid as the start and end notices but no "start" or "flyervisible" key, so a
  // receiver has to allow for their absence.
  return ToJson({{QStringLiteral("msgvarid"), QStringLiteral("scheduledscanning")},
                 {QStringLiteral("skipingame"), true}});
}

// ---- The scanner's channel --------------------------------------------------------------------

MessagePump::~MessagePump() {
  // No callback may reach a pump that is gone.
  if (server_ != nullptr) StopServer(server_);
}

bool MessagePump::Start(MessageHandler* handler, const QString& channelName, int mode) {
  return StartTolmIpcMessagePump(handler, channelName, mode);
}

bool MessagePump::StartTolmIpcMessagePump(MessageHandler* handler, const QString& channelName,
                                          int mode) {
  // Stored before the server runs, because a callback may arrive on a server thread before
  // RunServer has returned; with the handler still null, that message would be dropped.
  handler_.store(handler);
  unsigned flags = 0;
  switch (mode) {
    case 0:
      flags = 9;
      break;
    case 1:
      flags = 5;
      break;
    case 2:
      flags = 1;
      break;
    default:
      break;
  }
  const QByteArray channel = channelName.toUtf8();
  // `this` travels as the context and comes back in Callback, so the pump must stay at its address
  // while the server runs.
  const int result =
      RunServer(&server_, channel.constData(), flags, &MessagePump::Callback, this, 0);
  if (result != 0) {
    // Cleared so that neither Stop nor the destructor tries to stop a server that did not start.
    server_ = nullptr;
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Error %d starting message pump",
                       "MessagePump::StartTolmIpcMessagePump", result);
    return false;
  }
  return true;
}

int MessagePump::RunServer(HANDLE* server, const char* name, unsigned flags,
                           int (*callback)(unsigned, const void*, size_t, HANDLE, void*),
                           void* context, int reserved) {
  return tavrel::imports::TOLMIPCRunServer(server, name, flags, callback, context, reserved);
}

int MessagePump::StopServer(HANDLE server) { return tavrel::imports::TOLMIPCStopServer(server); }

void MessagePump::Stop() {
  constexpr const char* kTag = "MessagePump::Stop";
  // The handler, not server_, decides whether there is anything to stop, so after a refused start
  // Stop still gets past this check and clears the remembered handler.
  MessageHandler* handler = handler_.load();
  if (handler == nullptr) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Message handler missing, message pump not started",
                       kTag);
    return;
  }
  if (handler->ChannelName().isEmpty()) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Message handler's channel name empty!", kTag);
    return;
  }
  if (server_ != nullptr) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Calling TOLMIPCStopServer...", kTag);
    // The server is stopped while the handler is still set; the handler is forgotten only
    // afterwards.
    const int result = StopServer(server_);
    if (result != 0)
      NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: TOLMIPCStopServer error: %d", kTag, result);
    else
      NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Stopped successfully", kTag);
  }
  // Both fields are cleared even after an error from StopServer, so a second Stop ends at the
  // check for a missing handler.
  server_ = nullptr;
  handler_.store(nullptr);
}

int MessagePump::Callback(unsigned messageId, const void* data, size_t length, HANDLE message,
                          void* context) {
  // The check comes before any look at the data, so it covers text messages and other ids alike.
  // Bexlo gets 0 whether the message is dropped or handed on.
  if (!IsSenderAllowed(message)) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_WARNING,
                       "%s: Message %u from an account outside the user sessions dropped",
                       "MessagePump::OnMessage", messageId);
    return 0;
  }
  static_cast<MessagePump*>(context)->OnMessage(messageId, data, length);
  return 0;
}

bool MessagePump::IsSenderAllowed(HANDLE message) {
  // Only an answer of exactly 1 admits the sender; any other value, an error code included, falls
  // through to the next test.
  if (tavrel::imports::BexloMessageIsClientAdmin(message) == 1) return true;
  if (tavrel::imports::BexloMessageIsClientCurrentUser(message) == 1) return true;
  PSID sid = tavrel::imports::BexloMessageGetClientSID(message);
  if (sid == nullptr) return false;
  // The sessions carry a uid rather than a SID, so the sender's SID is turned into text and then
  // into a uid to be comparable.
  const std::optional<uid_t> uid =
      win32::identity::UidForSidString(win32::security::SidToString(sid));
  // Freed once its text has been taken and before the early return, so no path leaks it.
  tavrel::imports::BexloMessageFreeSID(sid);
  if (!uid) return false;
  // The sessions are read afresh for every message that gets this far, so the answer follows
  // logons and logoffs. Session 0 does not count, and a session without a uid matches nobody.
  for (const win32::wts::Session& session : win32::wts::ReadSessions())
    if (session.id != 0 && session.uid && *session.uid == *uid) return true;
  return false;
}

void MessagePump::OnMessage(unsigned messageId, const void* data, size_t length) {
  // Loaded once into a local: a Stop on another thread may clear the field between the null check
  // and the call.
  MessageHandler* handler = handler_.load();
  if (messageId == kTextMessage) {
    // Text messages are as long as Bexlo lets them be; they take the same cap as the others.
    if (handler == nullptr || length > kMaxMessageBytes) return;
    // The cap also keeps the length within int. A message of 1000000 bytes passes and one of
    // 1000001 is dropped without a log line; an empty text still reaches the handler, unlike on
    // the path below.
    handler->OnMessage(this,
                       QString::fromUtf8(static_cast<const char*>(data), static_cast<int>(length)));
    return;
  }
  if (handler == nullptr) return;
  NorvTolmLog_PrintA(NORV_TOLM_LOG_WARNING,
                     "%s: Unknown message type %d, likely calling faulty version of "
                     "SendStringMessage",
                     "MessagePump::OnMessage", static_cast<int>(messageId));
  // Other ids are not refused outright: their data may still hold a NUL-terminated text, which is
  // taken if it passes the checks.
  const std::optional<QString> text = ValidateInputData(data, length);
  if (!text) return;
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: got message %s", "MessagePump::ValidateInputData",
                     text->toUtf8().constData());
  handler->OnMessage(this, *text);
}

std::optional<QString> MessagePump::ValidateInputData(const void* data, size_t length) {
  constexpr const char* kTag = "MessagePump::ValidateInputData";
  if (length > kMaxMessageBytes) return std::nullopt;
  const char* bytes = static_cast<const char*>(data);
  // The search is bounded by the length because the data need not hold a NUL. Null data or a
  // length of 0 skips it and counts as bad data.
  const void* nul = length > 0 && bytes != nullptr ? std::memchr(bytes, 0, length) : nullptr;
  if (nul == nullptr) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: bad string data received %d", kTag,
                       static_cast<int>(length));
    return std::nullopt;
  }
  // Only the bytes before the first NUL count: for the four bytes 'a', 'b', NUL, 'c' the text is
  // "ab" and the rest is ignored.
  const QString text =
      QString::fromUtf8(bytes, static_cast<int>(static_cast<const char*>(nul) - bytes));
  // Reached when the very first byte is NUL, so the handler gets no empty text by this path.
  if (text.isEmpty()) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR,
                       "%s: Full message string created but contents are empty", kTag);
    return std::nullopt;
  }
  return text;
}
