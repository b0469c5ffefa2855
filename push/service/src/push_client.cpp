/*
 * Drives each poller through a cycle of requests on the thread that calls Run: Start sends one,
 * its completion sets an event, Complete reads the answer and the next Start follows. pendingAck
 * picks the next request: an answer with entries to acknowledge fills it, so the acknowledgement
 * goes out before polling resumes. In HandlePoller a result other than kDone ends the whole cycle,
 * and Run then registers what needs it and builds new pollers. failureCount and pollTimeout belong
 * to PushClient, so they carry over from one cycle to the next.
 */
#include "push_client.h"

#include <algorithm>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "push_json.h"
#include "settings.h"
#include "win32/sync.h"

namespace ravelle {

namespace {
constexpr char16_t kAckPath[] = u"/api/poll/v2/ack";
// 720,000,000 ms, which fits a DWORD and stays below INFINITE, so the cast in Poll neither
// truncates nor turns a long wait into an endless one.
constexpr int64_t kLongestCycleMs = int64_t{200} * 3600000;
}  // namespace

// ---- ServerPoll -----------------------------------------------------------------------------

ServerPoll::ServerPoll(Settings& configuration, SubscriptionList subscriptions, HINTERNET session,
                       PublicKey* publicKey, HandOff handOff)
    : configuration(configuration),
      subscriptions(std::move(subscriptions)),
      session(session),
      publicKey(publicKey),
      handOff(std::move(handOff)),
      completion(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

// The request goes first because its completion sets the event and its certificate callback points
// at verifier. Left to member order, verifier would be destroyed before the request.
ServerPoll::~ServerPoll() {
  if (request != nullptr) request->Cancel();
  request.reset();
  if (completion != nullptr) CloseHandle(completion);
}

void ServerPoll::OnRequestComplete(void* context, NorvHttpRequest*) {
  SetEvent(static_cast<ServerPoll*>(context)->completion);
}

int ServerPoll::Start(uint32_t pollTimeout) {
  // Invalid UTF-8 in an entry is replaced while dumping; the default handler would throw instead.
  if (!pendingAck.is_null() && !pendingAck.empty())
    return SendAck(pendingAck.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return StartPoll(pollTimeout);
}

int ServerPoll::Complete() {
  // Covers a poller whose Start sent nothing. The event is created signalled, so Poll's wait
  // returns for such a poller at once and HandlePoller calls Start again.
  if (request == nullptr) return kDone;
  WaitForSingleObject(completion, INFINITE);
  // pendingAck is filled only while a poll answer is handled and cleared when the acknowledgement
  // ends, so here it tells which of the two requests has finished.
  int result = pendingAck.is_null() ? HandlePollResponse() : HandleAckResponse();
  request.reset();
  return result;
}

void ServerPoll::Cancel() {
  // An acknowledgement in flight is let finish: cancelling it would have the messages sent again.
  if (request != nullptr && pendingAck.is_null()) request->Cancel();
}

void ServerPoll::CreateRequest() {
  request = std::make_unique<NorvHttpRequest>(session);
  Settings::Server server = configuration.GetPollServer();
  request->SetServer(server.host, server.port, true);
  request->SetProxy(server.proxy, server.proxyBypass);
  request->AddHeader(u"Content-Type", u"application/json; charset=UTF-8");
  request->AddTransactionIdHeader();
  if (verifier.LoadCertificates())
    request->SetCertificateVerifier(&VoraCertVerifier::VerifyServerCertificate, &verifier);
}

void ServerPoll::StartRequest() {
  // Must come before Send: a reset after it could wipe out a fast completion, and Complete would
  // wait forever.
  ResetEvent(completion);
  request->Send(&ServerPoll::OnRequestComplete, this);
}

int ServerPoll::StartPoll(uint32_t pollTimeout) {
  bool changed = false;
  // The call stands left of || so that every subscription is updated; the other way round, the
  // first change would skip the rest.
  for (const auto& subscription : subscriptions)
    changed = subscription->UpdateAuthToken() || changed;
  // Nothing has been sent at this point; the cycle ends so that Run looks for unregistered
  // subscriptions before polling again.
  if (changed) return kStopCycle;
  CreateRequest();
  // The last value is 10 above the timeout given to the server, 310 for 300, which leaves the
  // server room to answer first.
  request->SetTimeouts(0, 0, pollTimeout + 10);
  request->SetPath(BuildPollUrl(pollTimeout));
  request->SetMethod(NorvHttpRequest::Get);
  StartRequest();
  return kDone;
}

int ServerPoll::SendAck(const std::string& body) {
  CreateRequest();
  request->SetPath(kAckPath);
  request->SetMethod(NorvHttpRequest::Post);
  request->SetBody(body);
  StartRequest();
  return kDone;
}

std::u16string ServerPoll::BuildPollUrl(uint32_t pollTimeout) {
  std::string path =
      "/api/poll/v2/messages?timeout=" + std::to_string(pollTimeout) + "&poll_tokens=";
  for (const auto& subscription : subscriptions) path += subscription->GetPollToken() + ",";
  // Removes the comma after the last token. The list must not be empty, or the '=' would go
  // instead; BuildPollers makes no empty group.
  path.pop_back();
  return NorvString::Utf8ToWide(path);
}

int ServerPoll::HandlePollResponse() {
  if (request->GetResult() != NorvHttpRequest::Ok) return HandlePollErrorResponse();
  if (request->GetHttpStatus() == 204) return kDone;
  std::string text;
  if (request->GetResponseText(text)) return HandlePollMessageData(text);
  NorvTolmLog_PrintW(kLevelError, u"%s: Invalid data response, txid: %s",
                     u"ServerPoll::HandlePollResponse", request->GetTransactionId().c_str());
  return kFailure;
}

// Cancellation and time-out are ordinary ends of a long poll and are sorted out before the
// warning. Of the HTTP errors, 403 leads to the token list in the body and 504 to a shorter poll
// timeout; the rest count as plain failures.
int ServerPoll::HandlePollErrorResponse() {
  int result = request->GetResult();
  if (result == NorvHttpRequest::Cancelled) return kStopCycle;
  if (request->GetWinHttpError() == ERROR_WINHTTP_TIMEOUT) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Timeout - ignore",
                       u"ServerPoll::HandlePollErrorResponse");
    return kDone;
  }
  NorvTolmLog_PrintW(kLevelWarning, u"%s: Poll failed: %s", u"ServerPoll::HandlePollErrorResponse",
                     request->GetErrorDescription().c_str());
  if (result == NorvHttpRequest::HttpError) {
    if (request->GetHttpStatus() == 403) return HandleInvalidTokens();
    if (request->GetHttpStatus() == 504) return kGatewayTimeout;
  }
  return kFailure;
}

int ServerPoll::HandleInvalidTokens() {
  std::string text;
  if (!request->GetResponseText(text)) return kFailure;
  std::vector<std::string> tokens;
  try {
    tokens = ParseInvalidTokens(text);
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed to parse error message: %hs",
                       u"ServerPoll::HandleInvalidTokens", e.what());
    return kFailure;
  }
  for (const std::string& token : tokens) {
    // No break after a match, so each subscription holding the token is invalidated. The
    // kStopCycle below leaves failureCount alone, so rejected tokens add no back-off by
    // themselves.
    for (const auto& subscription : subscriptions) {
      if (subscription->GetPollToken() != token) continue;
      NorvTolmLog_PrintW(kLevelInfo, u"%s: Invalidate token: %hs",
                         u"ServerPoll::HandleInvalidTokens", subscription->GetKey().c_str());
      subscription->Invalidate();
    }
  }
  return kStopCycle;
}

int ServerPoll::HandlePollMessageData(const std::string& text) {
  nlohmann::json entries = CollectPollMessages(
      text, [this](const std::string& pollToken, const std::string& id, const std::string& jwt) {
        return ProcessMessage(pollToken, id, jwt);
      });
  // With no entries pendingAck stays null, and the next Start polls again at once.
  if (!entries.empty()) pendingAck = {{"messages", std::move(entries)}};
  return kDone;
}

int ServerPoll::HandleAckResponse() {
  // Cleared whatever the result, so a failed acknowledgement is not repeated by this poller.
  pendingAck = nullptr;
  if (request->GetResult() != NorvHttpRequest::Ok) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Ack failed: %s", u"ServerPoll::HandleAckResponse",
                       request->GetErrorDescription().c_str());
    return kFailure;
  }
  return kDone;
}

// The result decides whether the message is acknowledged. Validation comes before the subscription
// lookup, so a message that fails it returns true even when its poll token is unknown.
bool ServerPoll::ProcessMessage(const std::string& pollToken, const std::string& messageId,
                                const std::string& token) {
  if (pollToken.empty() || messageId.empty() || token.empty()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Mandatory parameters missing",
                       u"ServerPoll::ProcessMessage");
    return false;
  }
  NorvTolmLog_PrintW(kLevelInfo, u"%s: Message id '%hs', txid: '%s'", u"ServerPoll::ProcessMessage",
                     messageId.c_str(),
                     request != nullptr ? request->GetTransactionId().c_str() : u"");
  std::string payload = GetPayload(token);
  if (payload.empty()) {
    // Acknowledged and dropped, so that the server does not send it again.
    NorvTolmLog_PrintW(kLevelError, u"%s: Couldn't validate payload, msgid: %hs",
                       u"ServerPoll::ProcessMessage", messageId.c_str());
    return true;
  }
  std::string key = ResolveClient(pollToken);
  if (key.empty()) {
    NorvTolmLog_PrintW(kLevelError, u"%s: The poll token of message '%hs' names no subscription",
                       u"ServerPoll::ProcessMessage", messageId.c_str());
    return false;
  }
  handOff(key, messageId, payload);
  return true;
}

std::string ServerPoll::GetPayload(const std::string& token) {
  JwtReader reader;
  // The unsecured form only from a server that presented a pinned certificate.
  if (!verifier.Certificates().empty()) reader.SetVerifier(kJwtNone, &UnsecuredJwt::Instance());
  reader.SetVerifier(kJwtRs256, publicKey);
  // A rejected token becomes an empty string, which ProcessMessage handles like a valid token with
  // an empty payload.
  return reader.GetPayload(token).value_or(std::string());
}

std::string ServerPoll::ResolveClient(const std::string& pollToken) {
  for (const auto& subscription : subscriptions)
    if (subscription->GetPollToken() == pollToken) return subscription->GetKey();
  return {};
}

// ---- PushClient -----------------------------------------------------------------------------

PushClient::PushClient(Settings& configuration, PublicKey* publicKey, uint32_t pollTimeout)
    : wakeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      pollTimeout(pollTimeout),
      configuration(configuration),
      publicKey(publicKey),
      subscriptions(configuration.GetDeviceId(), wakeEvent),
      notifier(subscriptions) {}

// Run stops the notifier on its way out; this call also covers a client whose Run was never
// called. It has to happen while subscriptions, which the notifier refers to, still exists.
PushClient::~PushClient() {
  notifier.Stop();
  if (wakeEvent != nullptr) CloseHandle(wakeEvent);
}

bool PushClient::Register(const std::u16string& sid, const std::string& channel) {
  std::shared_ptr<Subscription> subscription = subscriptions.Register(sid, channel);
  if (subscription == nullptr) return false;
  notifier.OnClientAdded(subscription->GetKey(), channel);
  return true;
}

bool PushClient::Unregister(const std::u16string& sid, const std::string& channel) {
  return subscriptions.Unregister(sid, channel);
}

// The stop event must be manual-reset: Poll, WaitForBackoff and the loop condition each wait on
// it, and an auto-reset event would be used up by the first. The session is closed last, after
// Poll has destroyed the pollers that borrow it.
void PushClient::Run(HANDLE stopEvent) {
  notifier.Start();
  session = NorvHttpRequest::OpenSession(kUserAgent);
  do {
    SubscriptionList unregistered = subscriptions.GetUnregistered();
    if (!unregistered.empty()) RegisterSubscriptions(unregistered, stopEvent);
    Poll(stopEvent);
    WaitForBackoff(stopEvent);
  } while (WaitForSingleObject(stopEvent, 0) != WAIT_OBJECT_0);
  notifier.Stop();
  NorvHttpRequest::CloseSession(session);
  session = nullptr;
}

void PushClient::RegisterSubscriptions(const SubscriptionList& list, HANDLE stopEvent) {
  ServerRegister registration(configuration, session, stopEvent);
  for (const auto& subscription : list) {
    // kFailed moves on to the next subscription, while an unlisted result leaves the others for a
    // later cycle. A success resets the count, so failed, failed, unchanged ends at 0, but
    // unchanged, failed, failed at 2.
    switch (registration.Register(*subscription)) {
      case ServerRegister::kNewPnsId:
        notifier.OnPnsId(subscription->GetKey());
        failureCount = 0;
        break;
      case ServerRegister::kUnchanged:
        failureCount = 0;
        break;
      case ServerRegister::kFailed:
        ++failureCount;
        break;
      default:
        ++failureCount;
        return;
    }
  }
}

std::vector<std::unique_ptr<ServerPoll>> PushClient::BuildPollers() {
  SubscriptionList registered = subscriptions.GetRegistered();
  std::vector<std::unique_ptr<ServerPoll>> pollers;
  // 23 registered subscriptions give groups of 10, 10 and 3; none give no poller, and Poll then
  // waits on the stop and wake events alone.
  for (size_t first = 0; first < registered.size(); first += kSubscriptionsPerPoller) {
    size_t last = std::min(registered.size(), first + kSubscriptionsPerPoller);
    SubscriptionList group(registered.begin() + static_cast<ptrdiff_t>(first),
                           registered.begin() + static_cast<ptrdiff_t>(last));
    pollers.push_back(std::make_unique<ServerPoll>(
        configuration, std::move(group), session, publicKey,
        [this](const std::string& key, const std::string& id, const std::string& payload) {
          notifier.OnMessage(key, id, payload);
        }));
  }
  return pollers;
}

void PushClient::Poll(HANDLE stopEvent) {
  std::vector<std::unique_ptr<ServerPoll>> pollers = BuildPollers();
  // 62 pollers plus the stop and wake events make 64 handles, the most WaitForMultipleObjects
  // takes.
  if (pollers.size() > kMaxPollers) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Too many users, limiting pollers", u"PushClient::Poll");
    pollers.resize(kMaxPollers);
  }
  std::vector<HANDLE> handles = {stopEvent, wakeEvent};
  for (const auto& poller : pollers) handles.push_back(poller->CompletionEvent());
  for (const auto& poller : pollers) poller->Start(pollTimeout);
  for (;;) {
    int64_t earliest = subscriptions.EarliestExpiry();
    DWORD wait = earliest < 0 ? INFINITE : static_cast<DWORD>(std::min(earliest, kLongestCycleMs));
    DWORD signalled =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait);
    // Handles 0 and 1 are stop and wake, so index 3 means pollers[1]. Stop, wake, an expiry
    // time-out and a failed wait all end the cycle. When several handles are signalled the lowest
    // index is returned, so stop wins.
    if (signalled < WAIT_OBJECT_0 + 2 || signalled >= WAIT_OBJECT_0 + handles.size()) break;
    if (!HandlePoller(*pollers[signalled - WAIT_OBJECT_0 - 2])) break;
  }
  // All are cancelled before the first is waited for, so the polls end together and not one after
  // another.
  for (const auto& poller : pollers) poller->Cancel();
  for (const auto& poller : pollers) poller->Complete();
}

bool PushClient::HandlePoller(ServerPoll& poller) {
  int result = poller.Complete();
  if (result == ServerPoll::kDone) result = poller.Start(pollTimeout);
  if (result == ServerPoll::kFailure) ++failureCount;
  if (result == ServerPoll::kGatewayTimeout) {
    // Goes down in steps of 30 to the floor of 100: 300, 270, 240, 210, 180, 150, 120, 100. The
    // comparison comes first so that the unsigned subtraction cannot pass the floor.
    pollTimeout = pollTimeout > kMinimumPollTimeout + 30 ? pollTimeout - 30 : kMinimumPollTimeout;
    NorvTolmLog_PrintW(kLevelInfo, u"%s: GW timeout: adjusted poll timeout is %lus",
                       u"PushClient::HandlePoller", static_cast<unsigned long>(pollTimeout));
    ++failureCount;
  }
  // The back-off follows the current run of failures.
  if (result == ServerPoll::kDone) failureCount = 0;
  return result == ServerPoll::kDone;
}

void PushClient::WaitForBackoff(HANDLE stopEvent) {
  uint32_t delayMs = BackoffDelayMs(failureCount);
  if (delayMs == 0) return;
  NorvTolmLog_PrintW(kLevelInfo, u"%s: %lus", u"PushClient::WaitForBackoff",
                     static_cast<unsigned long>(delayMs / 1000));
  // Waiting on the stop event lets a stop cut the delay short. A wake-up does not, but its
  // auto-reset event stays set until the next Poll sees it.
  WaitForSingleObject(stopEvent, delayMs);
}

}  // namespace ravelle
