// RequestContext: what one request on the store channel may do in the account it addresses,
// decided by the settings manager before the request reaches a document, and the rules that
// decide it and read and write request values. A plain value; each request has its own copy; the
// functions are thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "settings.h"

namespace zendra {

// The rights (mayRead, mayWrite, isAdmin) are the document's access record; isAdmin also opens
// metadata changes, the user list and local-admin-only paths.
struct RequestContext : DocumentAccess {
  std::u16string product;  // the request's product, lower-cased
  std::u16string hive;     // the resolved account: the request's hive upper-cased, else the caller
  // The caller's own account (its SID, upper case; empty for an administrator the messaging
  // library could not name): the owner of the subscriptions the request makes.
  std::u16string caller;
};

// The account and rights of one request: 0 with the context filled, else the result code to
// answer with (2 for a hive that is not a SID or a product that may not name a document, 5 when
// the caller has no right in that account). `callerSid` is upper case, empty when the messaging
// library could not tell it.
int32_t ResolveRequestContext(const std::u16string& requestProduct,
                              const std::u16string& requestHive, const std::u16string& callerSid,
                              bool isAdmin, RequestContext& context);

// The value a SetValue request carries (by its value type); false when it gives none acceptable.
// A JSON text that does not parse leaves the parser's message in *error (when given).
bool DecodeSetValuePayload(uint8_t valueType, const std::vector<uint8_t>& payload,
                           nlohmann::json& value, std::string* error = nullptr);

}  // namespace zendra
