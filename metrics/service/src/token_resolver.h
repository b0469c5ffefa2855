// The token resolver of the spooler: the authorisation of a post for an account and a topic,
// the account's own bearer token from client authentication, else the topic's anonymous key from
// the settings, else (for the plug-in's own envelopes only) the machine account's bearer token.
// Threads: one thread (the plug-in's worker).
#pragma once

#include <string>

#include "submitter.h"

namespace dulvane {

inline constexpr char16_t kMachineSid[] = u"S-1-5-18";

enum class TokenStatus {
  kToken,     // a token to post with
  kNoToken,   // none now: keep the payload for later
  kRejected,  // none will come for this account and topic: drop the payload
};

class TokenResolver {
 public:
  TokenResolver();
  virtual ~TokenResolver();
  TokenResolver(const TokenResolver&) = delete;
  TokenResolver& operator=(const TokenResolver&) = delete;

  // The token, the sequence key (topic "status" with a bearer token only) and the account whose
  // token it is.
  virtual TokenStatus GetTokenWithSequenceKey(const std::u16string& sid,
                                              const std::u16string& topic, TokenRecord& token,
                                              std::u16string& sequenceKey,
                                              std::u16string& tokenSid);
  virtual TokenStatus GetTokenInternal(const std::u16string& sid, const std::u16string& topic,
                                       TokenRecord& token, std::u16string& tokenSid);
  virtual void InvalidateToken(const std::u16string& sid);
  virtual bool HadToken() const { return hadToken_; }

 private:
  enum class Bearer { kToken, kTryLater, kNoToken };
  Bearer GetBearerToken(const std::u16string& sid, std::u16string& token);
  bool GetAnonymousToken(const std::u16string& topic, std::u16string& token);

  bool hadToken_ = false;
  void* settings_ = nullptr;  // "pelmo" handle, opened on first use
};

}  // namespace dulvane
