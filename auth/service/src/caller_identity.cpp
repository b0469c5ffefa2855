/*
 * Compares a sender's SID with the account the request names and turns the result into read, write
 * and refresh rights.
 */
#include "caller_identity.h"

namespace clientauth {

CallerIdentity MakeCallerIdentity(const std::string& requestSid,
                                  const std::optional<std::string>& callerSid, bool admin) {
  CallerIdentity identity;
  identity.known = callerSid.has_value() && !callerSid->empty();
  identity.caller = identity.known ? *callerSid : kUnknownSid;
  // An administrator without a SID who names no account gets "<UNKNOWN>" as target.
  identity.target = requestSid.empty() ? identity.caller : requestSid;
  identity.admin = admin;
  // A sender the library cannot name is nobody's owner, not even of "<UNKNOWN>".
  bool own = identity.known && identity.target == identity.caller;
  bool networkService = identity.known && identity.caller == kNetworkServiceSid;
  identity.mayWrite = admin || own;
  // Network Service reads other accounts, but without admin writes only S-1-5-20.
  identity.mayRead = identity.mayWrite || networkService;
  identity.mayRefresh = identity.mayRead;
  return identity;
}

}  // namespace clientauth
