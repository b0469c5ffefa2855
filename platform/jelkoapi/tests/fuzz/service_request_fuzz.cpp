// A request of the agent's service channel, the bytes another account sends: any bytes are taken
// or refused without a crash, and a taken client name is recorded and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service.h"
#include "state.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  std::string request(reinterpret_cast<const char*>(data), size);
  if (!jelko::IsValidServiceRequest(request)) return 0;
  if (request.empty() || request.size() > jelko::kMaxServiceClientBytes) std::abort();
  jelko::State state;
  state.checks.push_back(jelko::CheckRecord{1, 2, 3, request});
  if (jelko::Parse(jelko::Serialize(state)).checks.front().client != request) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOne(data, size);
}
