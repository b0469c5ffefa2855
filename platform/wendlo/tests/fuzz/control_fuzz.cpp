// The control channel's decoders: any type and payload give a request or an error, and any
// answer a list of names or a refusal, never a crash. The first byte is the message type, the
// rest the payload (and, as a whole, an answer).
#include <cstddef>
#include <cstdint>

#include "control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  QString error;
  const auto request = wendlo::DecodeControlRequest(data[0], data + 1, size - 1, &error);
  if (request) wendlo::EncodeControlRequest(*request);
  if (const auto names = wendlo::DecodeListReply(data, size)) {
    for (const QString& name : *names)
      if (!wendlo::IsVariableName(name)) __builtin_trap();
  }
  return 0;
}
