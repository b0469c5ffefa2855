// Bytes as a caller sends them to the engine: split into frames wherever they fall, each frame's
// body read as a request. Any bytes give frames, a wait for more, or a refused length; never a
// crash, and a frame encoded again decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavo::wire::FrameDecoder decoder;
  // Fed in two pieces, as a stream may arrive.
  size_t half = size / 2;
  decoder.Feed(reinterpret_cast<const char*>(data), half);
  std::string body;
  auto drain = [&] {
    kavo::wire::FrameDecoder::Result result;
    while ((result = decoder.Next(&body)) == kavo::wire::FrameDecoder::Result::kFrame) {
      kavo::wire::FrameDecoder again;
      std::string frame = kavo::wire::Encode(body);
      again.Feed(frame.data(), frame.size());
      std::string copy;
      if (again.Next(&copy) != kavo::wire::FrameDecoder::Result::kFrame || copy != body)
        std::abort();
      try {
        nlohmann::json request = kavo::commands::ParseText(body, kavo::wire::kMaxFrame);
        (void)request.is_object();
      } catch (const kavo::commands::CommandError&) {
      }
    }
    return result;
  };
  if (drain() == kavo::wire::FrameDecoder::Result::kTooLong) return 0;
  decoder.Feed(reinterpret_cast<const char*>(data) + half, size - half);
  drain();
  return 0;
}
