// Fuzz target of a push notification on its way to the store: the push channel's bytes (UTF-16
// text, which any local process may send on the channel) decoded as the push client does, and the
// text read as the store reads a notification. Decoding never reads past the bytes and encodes back
// to them; the notification's type is read or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "push/push_channel.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = push::DecodePushText(data, size);
  if (text.size() != size / 2) std::abort();
  std::vector<uint8_t> again = push::EncodePushText(text);
  if (again.size() != size - size % 2 ||
      (size > 1 && std::memcmp(again.data(), data, again.size()) != 0))
    std::abort();
  std::string error;
  std::optional<std::string> type = zendra::PushNotificationType(text, &error);
  if (!type && error.empty()) std::abort();
  return 0;
}
