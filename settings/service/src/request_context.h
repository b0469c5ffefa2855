// RequestContext: what one request on the store channel may do in the account it addresses,
// decided by the settings manager before the request reaches a document. A plain value; each
// request has its own copy.
#pragma once

#include <string>

struct RequestContext {
  std::u16string product;  // the request's product, lower-cased
  std::u16string hive;     // the resolved account: the request's hive upper-cased, else the caller
  bool mayRead = false;
  bool mayWrite = false;
  // The caller is an administrator: metadata changes, the user list, local-admin-only paths.
  bool isAdmin = false;
};
