/*
 * Holds the accounts to be kept registered with the back end and performs the registration request
 * for one of them. A Subscription joins an account's channels with its tokens and one expiry time;
 * Subscriptions owns the list and signals the wake event when an entry is added or removed.
 * ServerRegister sends the request and either stores the new poll token or makes the subscription
 * back off. Where both locks are held, the list's is taken first and the subscription's second;
 * new code must keep that order to avoid a deadlock.
 */
#include "subscriptions.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/sha1.h"
#include "norv/string.h"
#include "push_json.h"
#include "settings.h"
#include "win32/sync.h"

namespace ravelle {

namespace {

// One tick is 100 nanoseconds, so a second has 10,000,000 ticks and a millisecond 10,000. Expiry
// times are kept in ticks, waits are given in milliseconds.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMs = 10000;
constexpr int kAccountNotFound = 6;
constexpr int kTokenPending = 5;
constexpr char16_t kRegisterPath[] = u"/api/pns/client/register/v2/register";

}  // namespace

// Based on the wall clock, so setting the system time forward or back shortens or lengthens the
// waits derived from it.
int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
// 0 selects the regular delays in BackoffDelayMs.
std::atomic<uint32_t> g_backoffBaseMs{0};
}

uint32_t BackoffDelayMs(uint32_t failures) {
  uint32_t baseMs = g_backoffBaseMs.load();
  // The regular call works in seconds and is scaled afterwards: a result of 10 becomes 10,000 ms.
  // The test call passes milliseconds throughout, which allows waits shorter than a second.
  if (baseMs == 0) return GetRandomBackoffDelay(failures, 7200, 10) * 1000;
  return GetRandomBackoffDelay(failures, 7200 * 1000, baseMs);
}

void SetBackoffBaseMsForTesting(uint32_t baseMs) { g_backoffBaseMs.store(baseMs); }

// ---- Subscription ---------------------------------------------------------------------------

bool Subscription::AddChannel(const std::string& channel) {
  std::lock_guard<std::mutex> guard(lock);
  // False means either that the channel is already present or that the subscription is full; the
  // caller cannot tell which.
  if (channels.count(channel) != 0 || channels.size() >= kMaxChannelsPerSubscription) return false;
  channels.insert(channel);
  return true;
}

bool Subscription::RemoveChannel(const std::string& channel) {
  std::lock_guard<std::mutex> guard(lock);
  return channels.erase(channel) != 0;
}

// Returns a copy, so the caller can walk the channels while others are added or removed.
std::set<std::string> Subscription::GetChannels() {
  std::lock_guard<std::mutex> guard(lock);
  return channels;
}

size_t Subscription::ChannelCount() {
  std::lock_guard<std::mutex> guard(lock);
  return channels.size();
}

std::string Subscription::GetPnsId() {
  std::lock_guard<std::mutex> guard(lock);
  return pnsId;
}

std::u16string Subscription::GetAuthToken() {
  std::lock_guard<std::mutex> guard(lock);
  return authToken;
}

std::string Subscription::GetPollToken() {
  std::lock_guard<std::mutex> guard(lock);
  return pollToken;
}

// `expiry` has two meanings. With a poll token it is the end of that token's life; without one it
// is the time before which registration should not be retried. That is why the token has to be
// checked as well.
bool Subscription::HasValidToken() {
  std::lock_guard<std::mutex> guard(lock);
  return !pollToken.empty() && NowTicks() < expiry;
}

int64_t Subscription::TimeToExpiry() {
  std::lock_guard<std::mutex> guard(lock);
  int64_t now = NowTicks();
  // Rounded down to whole milliseconds: 15,000 ticks left give 1, and 9,999 give 0.
  return now >= expiry ? 0 : (expiry - now) / kTicksPerMs;
}

// Returns true only when the stored token was replaced. A failed lookup keeps the old one, so a
// passing error does not turn an authenticated subscription into an anonymous one.
bool Subscription::UpdateAuthToken() {
  char16_t* token = nullptr;
  int result = ravelle_imports::TolmClientAuth_GetBearerToken(sid.c_str(), &token);
  if (result == 0) {
    std::u16string fresh = token != nullptr ? std::u16string(token) : std::u16string();
    if (token != nullptr) ravelle_imports::TolmClientAuth_FreeString(token);
    std::lock_guard<std::mutex> guard(lock);
    if (fresh == authToken) return false;
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Auth token has changed (%hs)",
                       u"Subscription::UpdateAuthToken", key.c_str());
    authToken = fresh;
    // Ends the poll token's validity at once, since HasValidToken needs the present to lie before
    // the expiry. The subscription then shows up in GetUnregistered and is due without a wait.
    expiry = NowTicks();
    return true;
  }
  if (token != nullptr) ravelle_imports::TolmClientAuth_FreeString(token);
  // A missing account is left out of the log; other errors are reported.
  if (result != kAccountNotFound)
    NorvTolmLog_PrintW(
        kLevelWarning, u"%s: Failed: %s", u"Subscription::UpdateAuthToken",
        ravelle_imports::TolmClientAuth_ErrorAsString(static_cast<unsigned>(result)));
  return false;
}

// Only asks for a refresh. The new token gets into the subscription through a later
// UpdateAuthToken.
void Subscription::RefreshAuthToken() {
  if (ravelle_imports::TolmClientAuth_RefreshToken(sid.c_str()) == kTokenPending)
    NorvTolmLog_PrintW(kLevelInfo, u"%s: Triggered auth token refresh (%hs)",
                       u"Subscription::RefreshAuthToken", key.c_str());
}

void Subscription::SetRegistered(const std::string& token, int64_t lifetimeSeconds) {
  std::lock_guard<std::mutex> guard(lock);
  pollToken = token;
  // 3600 seconds add 36,000,000,000 ticks. The parser limits the lifetime to 32 bits, so the
  // product stays far inside int64_t.
  expiry = NowTicks() + lifetimeSeconds * kTicksPerSecond;
  failureCount = 0;
}

bool Subscription::SetPnsId(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock);
  if (id == pnsId) return false;
  pnsId = id;
  return true;
}

// Clearing the token moves the subscription to the unregistered ones, and the expiry then marks
// the earliest retry. The counter is raised first, so the first failure asks for the delay of 1,
// and it grows until SetRegistered sets it back to 0.
void Subscription::BackOff() {
  std::lock_guard<std::mutex> guard(lock);
  pollToken.clear();
  ++failureCount;
  expiry = NowTicks() + static_cast<int64_t>(BackoffDelayMs(failureCount)) * kTicksPerMs;
}

// Unlike BackOff it counts no failure and sets no wait, so the subscription may be registered
// again immediately.
void Subscription::Invalidate() {
  std::lock_guard<std::mutex> guard(lock);
  pollToken.clear();
  expiry = NowTicks();
}

// Remembers just the latest id: a direct repeat is refused, but in the sequence A, B, A all three
// are accepted.
bool Subscription::TakeMessageId(const std::string& messageId) {
  std::lock_guard<std::mutex> guard(lock);
  if (lastMessageId == messageId) return false;
  lastMessageId = messageId;
  return true;
}

// ---- Subscriptions --------------------------------------------------------------------------

Subscriptions::Subscriptions(std::u16string id, HANDLE wake)
    : deviceId(std::move(id)), wakeEvent(wake) {
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Device id: %s", u"Subscriptions::Subscriptions",
                     deviceId.c_str());
}

// The same device id and SID give the same key each time, so the list can be searched by key. The
// key is also what the back end receives as "device_token".
std::string Subscriptions::MakeKey(const std::u16string& sid) const {
  return Sha1HexDigest(deviceId + sid);
}

// Returns null when the account exists but the channel is a duplicate or exceeds the limit. The
// list stays locked from search to insertion, so two callers cannot both add the same account.
std::shared_ptr<Subscription> Subscriptions::Register(const std::u16string& sid,
                                                      const std::string& channel) {
  std::lock_guard<std::mutex> guard(lock);
  std::string key = MakeKey(sid);
  std::shared_ptr<Subscription> found;
  for (const auto& subscription : list) {
    if (subscription->GetKey() == key) {
      found = subscription;
      break;
    }
  }
  std::shared_ptr<Subscription> result;
  if (found != nullptr) {
    if (found->AddChannel(channel)) result = found;
  } else {
    result = std::make_shared<Subscription>(sid, key);
    result->AddChannel(channel);
    list.push_back(result);
    // Signalled just for a new account; a further channel shares the registration that is already
    // there.
    SetEvent(wakeEvent);
  }
  if (result != nullptr)
    NorvTolmLog_PrintW(kLevelInfo, u"%s: %zu / %hs (%s)", u"Subscriptions::Register",
                       result->ChannelCount(), key.c_str(), sid.c_str());
  return result;
}

bool Subscriptions::Unregister(const std::u16string& sid, const std::string& channel) {
  std::lock_guard<std::mutex> guard(lock);
  std::string key = MakeKey(sid);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetKey() != key) continue;
    bool removed = (*it)->RemoveChannel(channel);
    size_t left = (*it)->ChannelCount();
    NorvTolmLog_PrintW(kLevelInfo, u"%s: %zu / %hs (%s)", u"Subscriptions::Unregister", left,
                       key.c_str(), sid.c_str());
    // The last channel takes the subscription with it. Anyone still holding its shared_ptr can go
    // on using the object, but it is no longer found in the list. The erased iterator is not used
    // again, as the function returns below.
    if (left == 0) {
      list.erase(it);
      SetEvent(wakeEvent);
    }
    return removed;
  }
  return false;
}

std::shared_ptr<Subscription> Subscriptions::Find(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& subscription : list)
    if (subscription->GetKey() == key) return subscription;
  return nullptr;
}

// Includes subscriptions that are still backing off; TimeToExpiry tells how long each has left to
// wait.
SubscriptionList Subscriptions::GetUnregistered() {
  std::lock_guard<std::mutex> guard(lock);
  SubscriptionList snapshot;
  for (const auto& subscription : list)
    if (!subscription->HasValidToken()) snapshot.push_back(subscription);
  return snapshot;
}

SubscriptionList Subscriptions::GetRegistered() {
  std::lock_guard<std::mutex> guard(lock);
  SubscriptionList snapshot;
  for (const auto& subscription : list)
    if (subscription->HasValidToken()) snapshot.push_back(subscription);
  return snapshot;
}

SubscriptionList Subscriptions::GetAll() {
  std::lock_guard<std::mutex> guard(lock);
  return list;
}

bool Subscriptions::IsEmpty() {
  std::lock_guard<std::mutex> guard(lock);
  return list.empty();
}

int64_t Subscriptions::EarliestExpiry() {
  std::lock_guard<std::mutex> guard(lock);
  if (list.empty()) return -1;
  // 200 hours, or 720,000,000 ms, is the upper limit of the result, however long the tokens live.
  // An empty list gives -1, which keeps it distinct from 0, meaning that something is due now.
  int64_t earliest = int64_t{200} * 3600000;
  for (const auto& subscription : list) earliest = std::min(earliest, subscription->TimeToExpiry());
  return earliest;
}

void Subscriptions::RemoveDeadChannel(const std::shared_ptr<Subscription>& subscription,
                                      const std::string& channel) {
  if (subscription->RemoveChannel(channel))
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Removed dead channel '%hs' from subscription",
                       u"Subscriptions::RemoveDeadChannel", channel.c_str());
  // Both calls on the subscription have released its lock by now, so taking the list lock next
  // does not reverse the lock order.
  if (subscription->ChannelCount() != 0) return;
  std::lock_guard<std::mutex> guard(lock);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetKey() != subscription->GetKey()) continue;
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Removed subscription '%hs' because of dead channels",
                       u"Subscriptions::RemoveDeadChannel", subscription->GetKey().c_str());
    list.erase(it);
    SetEvent(wakeEvent);
    return;
  }
}

// ---- ServerRegister -------------------------------------------------------------------------

std::string ServerRegister::BuildRequestBody(const std::string& key, const std::string& application,
                                             const std::string& tenant) {
  nlohmann::json body = {{"device_token", key},
                         {"platform", "NORVLEGACY"},
                         {"product", application},
                         {"tenant_id", tenant}};
  // Compact output in which invalid UTF-8 is replaced by U+FFFD; the default error handler would
  // throw instead.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Changes the subscription only once all fields have been accepted. A kFailed leaves it untouched,
// and Register then applies the back-off.
int ServerRegister::HandleResponseData(const std::string& text, Subscription& subscription) {
  RegisterResponse response;
  try {
    response = ParseRegisterResponse(text);
  } catch (const std::exception& e) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Invalid response data: %hs",
                       u"ServerRegister::HandleResponseData", e.what());
    return kFailed;
  }
  // A lifetime of 0 or less would leave the token expired at once and make every pass register
  // again at full speed: it counts as missing, so the subscription backs off instead.
  if (response.pnsId.empty() || response.pollToken.empty() || response.lifetimeSeconds <= 0) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Response missing fields",
                       u"ServerRegister::HandleResponseData");
    return kFailed;
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Got token, ttl: %I64ds",
                     u"ServerRegister::HandleResponseData",
                     static_cast<long long>(response.lifetimeSeconds));
  subscription.SetRegistered(response.pollToken, response.lifetimeSeconds);
  // Tells the caller whether the id differs from the one held before; a renewal that brings the
  // same id gives kUnchanged.
  return subscription.SetPnsId(response.pnsId) ? kNewPnsId : kUnchanged;
}

int ServerRegister::Register(Subscription& subscription) {
  NorvHttpRequest request(session);
  Settings::Server server = configuration.GetRegisterServer();
  request.SetServer(server.host, server.port, true);
  request.SetProxy(server.proxy, server.proxyBypass);
  request.SetPath(kRegisterPath);
  request.AddHeader(u"Content-Type", u"application/json; charset=UTF-8");
  request.SetMethod(NorvHttpRequest::Post);
  request.SetBody(BuildRequestBody(subscription.GetKey(), configuration.GetApplication(),
                                   configuration.GetTenant()));
  // Has to come before the token is read, so that the header carries the current one. If it
  // changed, the expiry set there is replaced by SetRegistered or BackOff once an answer has been
  // handled.
  subscription.UpdateAuthToken();
  std::u16string token = subscription.GetAuthToken();
  if (!token.empty()) request.AddHeader(u"Authorization", u"Bearer " + token);
  request.AddTransactionIdHeader();
  if (verifier.LoadCertificates())
    request.SetCertificateVerifier(&VoraCertVerifier::VerifyServerCertificate, &verifier);
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Register %hs client '%hs'", u"ServerRegister::Register",
                     token.empty() ? "anonymous" : "authenticated", subscription.GetKey().c_str());

  // The plug-in's stop cancels the request, so that a stalled back end cannot hold the stop.
  int result = request.Execute(stopEvent);
  int outcome = kFailed;
  if (result != NorvHttpRequest::Ok) {
    NorvTolmLog_PrintW(kLevelError, u"%s: Failed register: %s", u"ServerRegister::Register",
                       request.GetErrorDescription().c_str());
    // No HTTP error status was reported, as when the request was cancelled or could not connect.
    // The subscription is not backed off and its failure count stays, so the caller has to deal
    // with kNotCompleted itself.
    if (result != NorvHttpRequest::HttpError) return kNotCompleted;
    // The refresh does not skip the back-off below, but a changed token found by a later
    // UpdateAuthToken ends that wait early.
    if (request.GetHttpStatus() == 401) subscription.RefreshAuthToken();
  } else {
    std::string text;
    if (request.GetResponseText(text)) outcome = HandleResponseData(text, subscription);
    if (outcome != kFailed) return outcome;
  }
  // Reached for HTTP errors, for an unreadable body and for an answer that HandleResponseData
  // refused.
  subscription.BackOff();
  return kFailed;
}

}  // namespace ravelle
