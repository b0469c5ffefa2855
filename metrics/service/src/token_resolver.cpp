/*
 * Finds the authorisation for a post by trying sources in a fixed order and stopping at the first
 * that answers. GetTokenWithSequenceKey wraps GetTokenInternal, which asks GetBearerToken, then
 * GetAnonymousToken, and last, for one topic, GetBearerToken again with the machine account. A
 * source that may answer later ends the search, so that no weaker authorisation replaces it.
 * Between calls the object keeps the settings handle and hadToken_, which sets the log level of
 * bearer failures.
 */
#include "token_resolver.h"

#include "imports.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace dulvane {
namespace {

constexpr int kAccountNotFound = 6;

// The one topic whose payloads may use the machine account's token for another account: the
// envelopes the plug-in builds itself, which user-interface events of any account rely on.
constexpr char16_t kAnalyticsTopic[] = u"analytics";

}  // namespace

TokenResolver::TokenResolver() = default;

// The handle is opened on demand, so it is still null if no anonymous key was ever looked up.
TokenResolver::~TokenResolver() {
  if (settings_ != nullptr) dulvane_imports::TolmZendra_CloseHandle(settings_);
}

// Writes token only when it returns kToken. A client library that can't be loaded counts as
// kNoToken, which lets the caller go on to the anonymous key.
TokenResolver::Bearer TokenResolver::GetBearerToken(const std::u16string& sid,
                                                    std::u16string& token) {
  if (!LoadClientAuth(u"Spooler::TokenResolver::DelayLoadDll")) return Bearer::kNoToken;
  char16_t* text = nullptr;
  int code = dulvane_imports::TolmClientAuth_GetBearerToken(sid.c_str(), &text);
  Bearer result;
  if (code == 0) {
    // The text is copied before it goes back to the library that allocated it; the order matters,
    // as the pointer is dead after the free.
    token = text != nullptr ? std::u16string(text) : std::u16string();
    if (text != nullptr) dulvane_imports::TolmClientAuth_FreeString(text);
    result = Bearer::kToken;
  } else {
    // A missing account is not logged, but it does set hadToken_ below. Code 4 on a first call
    // logs at debug level and leaves the flag false; code 6 and then code 4 logs the second at
    // warning level.
    if (code != kAccountNotFound)
      NorvTolmLog_PrintW(
          hadToken_ ? kLevelWarning : kLevelDebug, u"%s: Failed to get auth token: %ls (%ls)",
          u"Spooler::TokenResolver::GetBearerToken",
          dulvane_imports::TolmClientAuth_ErrorAsString(static_cast<unsigned>(code)), sid.c_str());
    // Codes 3 to 5 make the caller wait; the others, 6 included, let it try the next source.
    result = code >= 3 && code <= 5 ? Bearer::kTryLater : Bearer::kNoToken;
  }
  // A first failure that may mend itself keeps the quiet level; anything else makes later
  // failures worth a warning.
  if (!(!hadToken_ && result == Bearer::kTryLater)) hadToken_ = true;
  return result;
}

bool TokenResolver::GetAnonymousToken(const std::u16string& topic, std::u16string& token) {
  // The topic becomes part of a setting's name: plain names only.
  if (!IsValidTopicName(topic)) return false;
  if (!LoadSettingsClient()) return false;
  // A failed open leaves settings_ null, so the next call tries again; a successful one is reused
  // until the destructor.
  if (settings_ == nullptr) {
    int error = 0;
    settings_ = dulvane_imports::TolmZendra_OpenHandle(u"vessa", kMachineSid, u"pelmo", &error);
    if (settings_ == nullptr) {
      NorvTolmLog_PrintW(kLevelError, u"%s: Failed to open Zendra handle, err=%d",
                         u"Spooler::TokenResolver::GetAnonymousToken", error);
      return false;
    }
  }
  // Topic "alert" reads windows.pelmo.anonymous_token.alert.
  std::u16string path = u"windows.pelmo.anonymous_token." + topic;
  std::u16string value;
  int error = ReadSettingString(settings_, path, value);
  if (error != 0) {
    NorvTolmLog_PrintW(kLevelDebug, u"%s: Failed to read setting '%ls', err=%d",
                       u"Spooler::TokenResolver::GetAnonymousToken", path.c_str(), error);
    return false;
  }
  // An empty setting counts as no key, otherwise the post would carry an empty apikey header.
  if (value.empty()) return false;
  token = value;
  return true;
}

TokenStatus TokenResolver::GetTokenInternal(const std::u16string& sid, const std::u16string& topic,
                                            TokenRecord& token, std::u16string& tokenSid) {
  std::u16string text;
  Bearer bearer = GetBearerToken(sid, text);
  if (bearer == Bearer::kToken) {
    token = {text, false};
    tokenSid = sid;
    return TokenStatus::kToken;
  }
  // No fallback here: the account's own token may still come, so the payload waits for it.
  if (bearer == Bearer::kTryLater) return TokenStatus::kNoToken;
  if (GetAnonymousToken(topic, text)) {
    token = {text, true};
    tokenSid = sid;
    return TokenStatus::kToken;
  }
  // The machine account was already asked above as sid, so asking again would gain nothing.
  if (sid != kMachineSid) {
    // Other topics must not go out under the machine's identity, so the payload is dropped instead
    // of waiting.
    if (topic != kAnalyticsTopic) {
      NorvTolmLog_PrintW(kLevelWarning,
                         u"%s: No token for account %ls and topic '%ls', payload rejected",
                         u"Spooler::TokenResolver::GetTokenInternal", sid.c_str(), topic.c_str());
      return TokenStatus::kRejected;
    }
    if (GetBearerToken(kMachineSid, text) == Bearer::kToken) {
      token = {text, false};
      tokenSid = kMachineSid;
      return TokenStatus::kToken;
    }
  }
  NorvTolmLog_PrintW(kLevelWarning, u"%s: No token found",
                     u"Spooler::TokenResolver::GetTokenInternal");
  return TokenStatus::kNoToken;
}

TokenStatus TokenResolver::GetTokenWithSequenceKey(const std::u16string& sid,
                                                   const std::u16string& topic, TokenRecord& token,
                                                   std::u16string& sequenceKey,
                                                   std::u16string& tokenSid) {
  // Cleared first, so that an early return can't leave the key of an earlier call with the caller.
  sequenceKey.clear();
  TokenStatus status = GetTokenInternal(sid, topic, token, tokenSid);
  if (status != TokenStatus::kToken || token.apiKey || topic != u"status") return status;
  char16_t* uuid = nullptr;
  // Code 1 stands for a library that is not loaded and leads to the failure branch without a call
  // into it. A failure there changes only the key: it stays empty, Submit leaves out
  // X-SequenceKey, and the status is still kToken.
  int code =
      IsClientAuthLoaded() ? dulvane_imports::TolmClientAuth_GetUuid(tokenSid.c_str(), &uuid) : 1;
  if (code == 0) {
    if (uuid != nullptr) sequenceKey = uuid;
  } else {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Failed to get auth uuid: %ls",
                       u"Spooler::TokenResolver::GetSequenceKey",
                       IsClientAuthLoaded() ? dulvane_imports::TolmClientAuth_ErrorAsString(
                                                  static_cast<unsigned>(code))
                                            : u"GenericError");
  }
  // Freed after both branches, so a string returned along with an error code is released too.
  if (uuid != nullptr) dulvane_imports::TolmClientAuth_FreeString(uuid);
  return status;
}

void TokenResolver::InvalidateToken(const std::u16string& sid) {
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Refresh ZOZ token for %ls",
                     u"Spooler::TokenResolver::InvalidateToken", sid.c_str());
  // Doesn't load the library: without it no bearer token was handed out, so there is none to
  // refresh.
  if (IsClientAuthLoaded()) dulvane_imports::TolmClientAuth_RefreshToken(sid.c_str());
}

}  // namespace dulvane
