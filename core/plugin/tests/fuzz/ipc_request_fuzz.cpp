// Fuzz target of the client core channel's request bodies, which any local process may send: the
// bytes are JSON of bounded nesting or the request is refused, never a crash, and an accepted
// body serialises again (as the replies and logs do).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc_server.h"
#include "norv/json_bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json body;
  if (!corlith::IpcServer::ParseBody(data, size, body)) {
    if (!body.is_null()) std::abort();
    return 0;
  }
  if (NorvJson::DepthOf(body) > NorvJson::kMaxDepth) std::abort();
  body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
