// A request body as any local account may send it to the firewall service: decoded or refused
// with a reason, never a crash; a decoded request encoded again decodes to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto request = winfw::wire::DecodeRequest(body, &error);
  if (!request) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::string again = winfw::wire::EncodeRequest(*request);
  auto copy = winfw::wire::DecodeRequest(again, &error);
  if (!copy || copy->op != request->op || copy->name != request->name ||
      copy->property != request->property || copy->profile != request->profile ||
      copy->instance != request->instance)
    std::abort();
  return 0;
}
