/*
 * Serialize and Deserialize mirror each other: both use kLengthOffsets and the same order of the
 * five strings. A change to the order or the offsets must reach both, and both ends of the
 * channel. Integers are stored little-endian.
 */
#include "auth/client_auth_message.h"

#include <limits>

#include "win32/little_endian.h"

namespace clientauth {
namespace {

// Three single bytes and the 4-byte value come first, so the lengths start at 7; the last ends at
// 23 + 4 = 27, the header size.
constexpr size_t kLengthOffsets[5] = {7, 11, 15, 19, 23};

using win32::LoadU32LE;
using win32::StoreU32LE;

}  // namespace

const char16_t* ClientAuthErrorName(uint32_t code) {
  // Indexed by the code, so the order must follow TolmClientAuthError.
  static const char16_t* const kNames[] = {
      u"Success",        u"GenericError", u"InvalidParameters", u"ServiceUnavailable",
      u"ServiceOffline", u"TokenPending", u"AccountNotFound",   u"AccountLocked",
      u"AccessDenied"};
  if (code < sizeof(kNames) / sizeof(kNames[0])) return kNames[code];
  return u"<unknown>";
}

const std::vector<uint8_t>& ClientAuthMessage::Serialize() {
  const std::string* strings[5] = {&sid, &uuid, &password, &token, &profileName};
  // Cleared first, so the early return below hands back an empty buffer.
  serialized_.clear();
  uint64_t total = kClientAuthHeaderSize;
  for (const std::string* text : strings) {
    if (text->size() > std::numeric_limits<uint32_t>::max()) return serialized_;
    total += text->size();
  }
  serialized_.resize(static_cast<size_t>(total));
  uint8_t* out = serialized_.data();
  out[0] = kClientAuthMessageVersion;
  out[1] = type;
  out[2] = child ? 1 : 0;
  StoreU32LE(out + 3, static_cast<uint32_t>(value));
  // With sid "ab" and uuid "c" the record has 30 bytes: sid starts at 27, uuid at 29.
  size_t at = kClientAuthHeaderSize;
  for (int i = 0; i < 5; ++i) {
    StoreU32LE(out + kLengthOffsets[i], static_cast<uint32_t>(strings[i]->size()));
    strings[i]->copy(reinterpret_cast<char*>(out + at), strings[i]->size());
    at += strings[i]->size();
  }
  return serialized_;
}

bool ClientAuthMessage::Deserialize(const void* bytes, size_t size) {
  if (bytes == nullptr || size < kClientAuthHeaderSize) return false;
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (in[0] != kClientAuthMessageVersion) return false;
  // The lengths are summed in 64 bits: four lengths near 2^32 must not wrap around to a total that
  // happens to match the record's size.
  uint64_t total = kClientAuthHeaderSize;
  uint32_t lengths[5];
  for (int i = 0; i < 5; ++i) {
    lengths[i] = LoadU32LE(in + kLengthOffsets[i]);
    total += lengths[i];
  }
  // This match keeps the copies below inside the record.
  if (total != size) return false;
  type = in[1];
  // Only the lowest bit counts: 3 reads as true, 2 as false.
  child = (in[2] & 1) != 0;
  value = static_cast<int32_t>(LoadU32LE(in + 3));
  std::string* strings[5] = {&sid, &uuid, &password, &token, &profileName};
  size_t at = kClientAuthHeaderSize;
  for (int i = 0; i < 5; ++i) {
    strings[i]->assign(reinterpret_cast<const char*>(in + at), lengths[i]);
    at += lengths[i];
  }
  return true;
}

}  // namespace clientauth
