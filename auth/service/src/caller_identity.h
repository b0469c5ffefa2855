// The rights of one request's sender on the account the request names, from the sender's SID as
// the messaging library reports it and whether it runs as an administrator. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace clientauth {

// The target and the rights of one request's sender.
struct CallerIdentity {
  std::string target;  // the request's sid, else the caller's own
  std::string caller;  // the sender's SID string; "<UNKNOWN>" when the library gives none
  bool known = false;  // the sender's SID is known
  bool admin = false;
  bool mayRead = false;
  bool mayWrite = false;
  bool mayRefresh = false;
};

constexpr char kUnknownSid[] = "<UNKNOWN>";
constexpr char kNetworkServiceSid[] = "S-1-5-20";
constexpr char kMachineSid[] = "S-1-5-18";

// The rights of a sender (its SID string, or none) on the request's account. A sender without a
// SID may read nothing and write nothing: as "<UNKNOWN>" it would otherwise be its own target.
CallerIdentity MakeCallerIdentity(const std::string& requestSid,
                                  const std::optional<std::string>& callerSid, bool admin);

}  // namespace clientauth
