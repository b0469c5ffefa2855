// Fuzz target of the client-core library's reading of the service's answers: whatever bytes come
// back on the channel, reading them as JSON and taking the agent id and the logged-in flag from
// them neither crashes nor gives a reply that is not null, an object, an array or a scalar. Built
// with libFuzzer (tolm_fuzz); the corpus is replayed by ctest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply.h"

namespace {

void FuzzOne(const uint8_t* data, size_t size) {
  nlohmann::json reply = istrel::ParseReply(data, size);
  if (reply.is_discarded()) std::abort();
  std::string agent = "unchanged";
  bool read = istrel::AgentIdFromReply(reply, agent);
  if (!read && agent != "unchanged") std::abort();
  if (read && !reply.is_object()) std::abort();
  if (istrel::LoggedInFromReply(reply) && !reply.is_object()) std::abort();
}

}  // namespace

#ifndef TOLM_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOne(data, size);
  return 0;
}
#endif
