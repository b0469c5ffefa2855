/*
 * Sits between the credentials document, which lasts, and the token endpoint, which is slow:
 * accounts are loaded from the document on first use and served from memory. Request handlers read
 * the loaded copy, or change the document and then drop the copy so that the next lookup reads it
 * afresh. They do not log in themselves; they set the wake event and answer with a pending or
 * offline code. The loop alternates between working out how long it may sleep and, when that time
 * runs out, treating the one account due first. A login's outcome then updates, restores, removes
 * or postpones that account.
 */
#include "token_manager.h"

#include <algorithm>

#include "auth/client_auth_message.h"
#include "norv/logging/log.h"
#include "norv/security.h"
#include "norv/string.h"
#include "win32/sync.h"

namespace clientauth {

namespace {
constexpr int64_t kUnitsPerSecond = 10000000;  // the clock's 100-ns units
}  // namespace

TokenManager::TokenManager(HANDLE wakeEvent, HANDLE stopEvent, Credentials* credentials,
                           ServerComm* server, std::shared_ptr<Norv::Clock> clock)
    : wakeEvent_(wakeEvent),
      stopEvent_(stopEvent),
      credentials_(credentials),
      server_(server),
      clock_(clock ? std::move(clock) : Norv::SystemClock::Instance()) {}

// Run must have returned by now, as it waits on the handle closed here.
TokenManager::~TokenManager() {
  if (wakeEvent_ != nullptr) CloseHandle(wakeEvent_);
}

// The division drops the fraction: 19,999,999 units are second 1.
int64_t TokenManager::NowSeconds() const { return clock_->Now() / kUnitsPerSecond; }

// A back-off until second 100 is over at second 100 itself, which agrees with the due time worked
// out in GetNextWait.
int TokenManager::PendingResult() {
  return NowSeconds() >= server_->GetBackoffUntil() ? TolmClientAuthTokenPending
                                                    : TolmClientAuthServiceOffline;
}

// The list lock is held from the search to the insertion, document read included, so two requests
// for the same account cannot both add it. SIDs are compared as exact text.
std::shared_ptr<AuthToken> TokenManager::GetToken(const std::string& sid) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& token : tokens_)
    if (token->sid == sid) return token;

  std::string uuid, password, stored;
  int64_t validUntil = 0;
  if (!credentials_->GetCredentials(sid, uuid, password, stored, validUntil)) return nullptr;
  auto token = std::make_shared<AuthToken>(sid);
  int64_t now = NowSeconds();
  bool valid = false;
  {
    std::lock_guard<std::mutex> tokenGuard(token->lock);
    token->uuid = uuid;
    token->password = password;
    token->token = stored;
    token->validUntil = validUntil;
    // A token that ran out while the account was not loaded gets a refresh time in the past, so
    // the loop takes it up at once; one valid until 1000 is due at 700.
    token->refreshAt = AuthToken::RefreshAtFor(validUntil);
    token->lastAccess = now;
    // The end is exclusive, as in GetAccessToken: a token valid until 1000 is expired at second
    // 1000.
    valid = now < validUntil;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Token loaded (%hs), user = '%hs'",
                     u"TokenManager::GetToken", valid ? "valid" : "expired", sid.c_str());
  tokens_.push_back(token);
  // The loop may be asleep on a wait worked out without this account, even an infinite one.
  SetEvent(wakeEvent_);
  return token;
}

bool TokenManager::LoadUser(const std::string& sid) { return GetToken(sid) != nullptr; }

// Only the list's reference goes. A thread that already holds the account can finish with it, and
// UpdateFirstToken notices through IsLoaded that it was dropped.
void TokenManager::UnloadUser(const std::string& sid) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t before = tokens_.size();
  std::erase_if(tokens_,
                [&](const std::shared_ptr<AuthToken>& token) { return token->sid == sid; });
  if (tokens_.size() != before) SetEvent(wakeEvent_);
}

// Success depends on expiry, not on the refresh time: with validity until 1000 and a refresh due
// at 700, a request at 800 still gets the old token while the loop fetches the next. `out` is
// written only on success.
int TokenManager::GetAccessToken(const std::string& sid, std::string& out) {
  std::shared_ptr<AuthToken> token = GetToken(sid);
  if (token == nullptr) return TolmClientAuthAccountNotFound;
  {
    std::lock_guard<std::mutex> guard(token->lock);
    int64_t now = NowSeconds();
    if (now < token->validUntil) {
      token->lastAccess = now;
      out = token->token;
      return TolmClientAuthSuccess;
    }
  }
  // Asking never starts a login by itself; the loop does.
  return PendingResult();
}

int TokenManager::GetUserInfo(const std::string& sid, std::string& uuid, bool& child) {
  std::shared_ptr<AuthToken> token = GetToken(sid);
  if (token == nullptr) return TolmClientAuthAccountNotFound;
  {
    std::lock_guard<std::mutex> guard(token->lock);
    token->lastAccess = NowSeconds();
    uuid = token->uuid;
  }
  // The flag is not part of the loaded account, so it comes from the credentials, after the
  // account's lock is released.
  child = credentials_->IsChild(sid);
  return TolmClientAuthSuccess;
}

int TokenManager::SetUserInfo(const std::string& sid, const std::string& uuid,
                              const std::string& password, bool child) {
  if (!Sid::FromString(NorvString::Utf8ToWide(sid)).IsValid())
    return TolmClientAuthInvalidParameters;
  // A password travels to the back end as JSON text byte for byte: one that is not UTF-8 (or is
  // too long to store) is refused rather than changed on the way.
  if (!Credentials::IsStorable(uuid, kMaxUuidBytes) ||
      !Credentials::IsStorable(password, kMaxPasswordBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused credentials that are not UTF-8 text within %zu bytes, user = "
                       u"'%hs'",
                       u"TokenManager::SetUserInfo", kMaxPasswordBytes, sid.c_str());
    return TolmClientAuthInvalidParameters;
  }
  bool overBounds = false;
  bool saved = credentials_->SetCredentials(sid, uuid, password, child, &overBounds);
  // The unload must follow the save: the other way round, a request in between could load the old
  // credentials again and they would stay in the list. It also runs after a failed save, which
  // merely makes the next lookup read the document again.
  UnloadUser(sid);
  if (!saved) return overBounds ? TolmClientAuthInvalidParameters : TolmClientAuthGenericError;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Set new credentials, user = '%hs'",
                     u"TokenManager::SetUserInfo", sid.c_str());
  // Loading now, not at the next request, wakes the loop so that it can log in with the new
  // credentials.
  LoadUser(sid);
  return TolmClientAuthSuccess;
}

int TokenManager::SetUserProfileName(const std::string& sid, const std::string& name) {
  if (!Credentials::IsStorable(name, kMaxProfileNameBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused a profile name that is not UTF-8 text within %zu bytes, "
                       u"user = '%hs'",
                       u"TokenManager::SetUserProfileName", kMaxProfileNameBytes, sid.c_str());
    return TolmClientAuthInvalidParameters;
  }
  bool overBounds = false;
  // No unload is needed here, since a loaded account holds no profile name.
  if (credentials_->SetName(sid, name, &overBounds)) return TolmClientAuthSuccess;
  return overBounds ? TolmClientAuthInvalidParameters : TolmClientAuthAccountNotFound;
}

int TokenManager::GetUserProfileName(const std::string& sid, std::string& name) {
  return credentials_->GetName(sid, name) ? TolmClientAuthSuccess : TolmClientAuthAccountNotFound;
}

int TokenManager::RefreshNow(const std::string& sid) {
  std::shared_ptr<AuthToken> token = GetToken(sid);
  if (token == nullptr) return TolmClientAuthAccountNotFound;
  {
    std::lock_guard<std::mutex> guard(token->lock);
    // Zero ends the token's validity for GetAccessToken at once, and a zero refresh time puts the
    // account at the front of the loop's order. The fresh access time keeps UpdateFirstToken from
    // unloading it as idle instead of logging in.
    token->validUntil = 0;
    token->refreshAt = 0;
    token->lastAccess = NowSeconds();
  }
  // The placeholder keeps the stale token from being used after a restart; the backup
  // credentials stay until new credentials have worked.
  credentials_->InvalidateToken(sid);
  // Set after the times are changed: a loop woken earlier could reset the event and go back to
  // sleep on the old refresh time.
  SetEvent(wakeEvent_);
  return PendingResult();
}

// A missing entry comes back as an empty string, so callers cannot tell it from an empty token and
// treat both as none.
std::string TokenManager::LoadPermanentToken(const std::string& sid) {
  std::string token;
  if (!credentials_->GetPermanentToken(sid, token)) return {};
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Permanent token loaded, user = '%hs'",
                     u"TokenManager::LoadPermanentToken", sid.c_str());
  return token;
}

int TokenManager::GetPermanentToken(const std::string& sid, std::string& token) {
  token = LoadPermanentToken(sid);
  return token.empty() ? TolmClientAuthAccountNotFound : TolmClientAuthSuccess;
}

// An empty token asks for removal. Setting the token already stored, or removing one that does not
// exist, succeeds without writing the document or disturbing the loaded account.
int TokenManager::SetPermanentToken(const std::string& sid, const std::string& token) {
  // The same check as for credentials: an entry is only ever made for a real account.
  if (!Sid::FromString(NorvString::Utf8ToWide(sid)).IsValid())
    return TolmClientAuthInvalidParameters;
  if (!Credentials::IsStorable(token, kMaxTokenBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Refused a permanent token that is not UTF-8 text within %zu bytes, "
                       u"user = '%hs'",
                       u"TokenManager::SetPermanentToken", kMaxTokenBytes, sid.c_str());
    return TolmClientAuthInvalidParameters;
  }
  std::string current = LoadPermanentToken(sid);
  if (!token.empty()) {
    if (token == current) return TolmClientAuthSuccess;
    bool overBounds = false;
    if (!credentials_->SetPermanentToken(sid, token, &overBounds))
      return overBounds ? TolmClientAuthInvalidParameters : TolmClientAuthGenericError;
    UnloadUser(sid);
    return TolmClientAuthSuccess;
  }
  if (current.empty()) return TolmClientAuthSuccess;
  return credentials_->RemoveEntry(kPermanentTokensSection, sid) ? TolmClientAuthSuccess
                                                                 : TolmClientAuthGenericError;
}

// In both branches the document changes before the account is unloaded; otherwise a request in
// between could load the rejected credentials again. Restored credentials are loaded at once,
// which wakes the loop to try them.
void TokenManager::HandleRevoke(const std::string& sid) {
  if (!credentials_->RestoreBackupCredentials(sid)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                       u"%s: Removing user '%hs' credentials based on server response",
                       u"TokenManager::HandleRevoke", sid.c_str());
    credentials_->RemoveEntry(kCredentialsSection, sid);
    UnloadUser(sid);
    return;
  }
  UnloadUser(sid);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Restored previous credentials for user '%hs'",
                     u"TokenManager::HandleRevoke", sid.c_str());
  LoadUser(sid);
}

void TokenManager::Wake() { SetEvent(wakeEvent_); }

int TokenManager::Run() {
  // The stop event comes first because the wait reports the lowest signalled index, so stopping
  // wins when both are set.
  const HANDLE events[2] = {stopEvent_, wakeEvent_};
  for (;;) {
    DWORD wait = GetNextWait();
    DWORD result = WaitForMultipleObjects(2, events, FALSE, wait);
    if (result == WAIT_OBJECT_0) return 0;
    // Only a timeout means that an account may be due. A wake falls through to the next round,
    // which works out a new wait.
    if (result == WAIT_TIMEOUT) {
      UpdateFirstToken();
    } else if (result != WAIT_OBJECT_0 + 1) {
      // A broken wait must not spin: nothing can be done without the events.
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Wait failed: %lu", u"TokenManager::Run",
                         static_cast<unsigned long>(GetLastError()));
      return 0;
    }
  }
}

DWORD TokenManager::GetNextWait() {
  std::lock_guard<std::mutex> guard(lock_);
  // Reset before the list and the times are read: a change made after this sets the event again
  // and ends the coming wait, while a later reset could wipe out that signal.
  ResetEvent(wakeEvent_);
  if (tokens_.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: No tokens. Wait: INFINITE",
                       u"TokenManager::GetNextWait");
    return INFINITE;
  }
  if (!server_->IsConfigured()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Server is not configured. Wait: INFINITE",
                       u"TokenManager::GetNextWait");
    return INFINITE;
  }
  // The times are copied under each account's lock, as they could change during the sort if the
  // comparison read them live.
  std::vector<std::pair<int64_t, std::shared_ptr<AuthToken>>> order;
  order.reserve(tokens_.size());
  for (const auto& token : tokens_) {
    std::lock_guard<std::mutex> tokenGuard(token->lock);
    order.emplace_back(token->refreshAt, token);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < order.size(); ++i) tokens_[i] = order[i].second;

  int64_t now = NowSeconds();
  // Including now keeps the wait from being negative. At 1000, with the earliest refresh at 700
  // and back-off until 1200, the wait is 200 seconds; without back-off it is 0 and the loop acts
  // at once.
  int64_t due = std::max({now, order.front().first, server_->GetBackoffUntil()});
  int64_t seconds = std::min(due - now, kMaxWaitSeconds);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Wait: %llus", u"TokenManager::GetNextWait",
                     static_cast<unsigned long long>(seconds));
  return static_cast<DWORD>(seconds * 1000);
}

// Searches the list again instead of trusting its order, because requests may have added, dropped
// or changed accounts since the wait was worked out. Among equal times the first in the list wins.
void TokenManager::UpdateFirstToken() {
  std::shared_ptr<AuthToken> first;
  {
    std::lock_guard<std::mutex> guard(lock_);
    int64_t earliest = 0;
    for (const auto& token : tokens_) {
      std::lock_guard<std::mutex> tokenGuard(token->lock);
      if (first == nullptr || token->refreshAt < earliest) {
        first = token;
        earliest = token->refreshAt;
      }
    }
  }
  if (first == nullptr) return;

  int64_t now = NowSeconds();
  std::string uuid, password;
  bool idle = false;
  {
    std::lock_guard<std::mutex> guard(first->lock);
    // The loop looks again after at most an hour: an account that is not due yet waits on.
    if (std::max(first->refreshAt, server_->GetBackoffUntil()) > now) return;
    // Last used at 1000, an account still counts as active at 2200 and as idle from 2201.
    idle = now - first->lastAccess > kIdleSeconds;
    if (!idle) {
      first->lastAccess = now;
      // Copied so that the login can run after the lock is released, while requests go on using
      // the account.
      uuid = first->uuid;
      password = first->password;
    }
  }
  if (idle) {
    // Idle: unloaded (with the account's lock released first); the next request loads it again.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Unload inactive user: %hs",
                       u"TokenManager::UpdateFirstToken", first->sid.c_str());
    UnloadUser(first->sid);
    return;
  }

  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Updating token, user = '%hs'",
                     u"TokenManager::UpdateFirstToken", first->sid.c_str());
  std::string newToken;
  int64_t lifetime = 0;
  int result = server_->Login(uuid, password, newToken, lifetime);
  // Read again because the login may have taken a while; the lifetime is counted from its answer.
  now = NowSeconds();
  // New credentials (or a permanent token) replaced the account during the login: its answer
  // belongs to credentials that are gone, and must neither be stored for the new ones nor make
  // them restore the very credentials it refused.
  if (!IsLoaded(first)) return;
  if (result == kLoginSuccess && !Credentials::IsStorable(newToken, kMaxTokenBytes)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: The token endpoint gave a token that cannot be stored, user = '%hs'",
                       u"TokenManager::UpdateFirstToken", first->sid.c_str());
    // Treated like any failed login, so the old token stays and a retry follows.
    result = kLoginFailed;
  }
  if (result == kLoginSuccess) {
    int64_t validUntil = now + lifetime;
    {
      std::lock_guard<std::mutex> guard(first->lock);
      first->token = newToken;
      first->validUntil = validUntil;
      // At 1000 a lifetime of 3600 gives 4300, the margin before expiry; 400 gives 1200, half the
      // lifetime; 40 gives 1030, the floor.
      first->refreshAt = AuthToken::RefreshAtAfterLogin(now, lifetime);
    }
    credentials_->SetToken(first->sid, newToken, validUntil);
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Token updated, ttls = %llu, user = '%hs'",
                       u"TokenManager::UpdateFirstToken", static_cast<unsigned long long>(lifetime),
                       first->sid.c_str());
    return;
  }
  if (result == kLoginRejected) {
    HandleRevoke(first->sid);
    return;
  }
  std::lock_guard<std::mutex> guard(first->lock);
  // The account keeps its old token, usable until it expires. With validity until 1200 and a
  // failure at 1000, the computed time 900 is past, so the next try is set to 1030.
  first->refreshAt = AuthToken::RefreshAtFor(first->validUntil);
  // Due now counts as past: without a back-off the loop would otherwise try again at once.
  if (first->refreshAt <= now) first->refreshAt = now + kRetrySeconds;
}

// Compares the object, not the SID: an account unloaded and loaded again under the same SID is a
// new object, so a login begun for the old one is recognised as outdated.
bool TokenManager::IsLoaded(const std::shared_ptr<AuthToken>& token) {
  std::lock_guard<std::mutex> guard(lock_);
  return std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
}

std::vector<std::string> TokenManager::LoadedForTesting() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> sids;
  for (const auto& token : tokens_) sids.push_back(token->sid);
  return sids;
}

}  // namespace clientauth
