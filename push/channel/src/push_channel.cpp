/*
 * Converts between UTF-16 strings and payload bytes by shifts and masks, so the result does not
 * depend on the host's byte order: the character 0x20AC travels as AC 20.
 */
#include "push/push_channel.h"

namespace push {

std::vector<uint8_t> EncodePushText(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

std::u16string DecodePushText(const void* data, size_t length) {
  std::u16string text;
  // A null payload is an empty text, whatever length says.
  if (data == nullptr) return text;
  const auto* bytes = static_cast<const uint8_t*>(data);
  text.resize(length / 2);
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return text;
}

}  // namespace push
