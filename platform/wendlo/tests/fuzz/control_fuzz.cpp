// The control channel's decoder: any type and payload give a request or an error, never a crash.
// The first byte is the message type, the rest the payload.
#include <cstddef>
#include <cstdint>

#include "control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QString error;
  const auto request = wendlo::DecodeControlRequest(data[0], data + 1, size - 1, &error);
  if (request) wendlo::EncodeControlRequest(*request);
  return 0;
}
