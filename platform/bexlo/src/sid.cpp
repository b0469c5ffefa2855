/*
 * Turns SID text into bytes and back, one function for each direction, with no shared state;
 * malformed input gives nullopt or an empty string, never a partial result.
 */
#include "sid.h"

#include <cstdint>

namespace bexlo {

std::optional<std::vector<uint8_t>> SidBytesFromString(std::u16string_view text) {
  if (text.size() < 4 || text[0] != u'S' || text[1] != u'-') return std::nullopt;
  std::vector<uint64_t> parts;
  uint64_t value = 0;
  bool digit = false;
  // Runs one step past the end so that the last number is stored by the same branch as those
  // before a dash.
  for (size_t i = 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == u'-') {
      if (!digit) return std::nullopt;
      parts.push_back(value);
      value = 0;
      digit = false;
    } else if (text[i] >= u'0' && text[i] <= u'9') {
      value = value * 10 + static_cast<uint64_t>(text[i] - u'0');
      // Checked after each digit, so the 48-bit limit also keeps the multiplication from
      // overflowing 64 bits.
      if (value > 0xFFFFFFFFFFFFull) return std::nullopt;
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  // revision, authority, 1..15 sub-authorities
  if (parts.size() < 3 || parts.size() > 17 || parts[0] != 1) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.push_back(1);
  // Revision and authority are not counted: S-1-5-21-1-2-3-1000 has 7 parts, so 5 is written.
  bytes.push_back(static_cast<uint8_t>(parts.size() - 2));
  for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(parts[1] >> shift));
  for (size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFull) return std::nullopt;
    // Lowest byte first: 1000 becomes E8 03 00 00.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(parts[i] >> (8 * b)));
  }
  return bytes;
}

std::u16string SidStringFromBytes(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size < 8 || bytes[0] != 1) return {};
  size_t count = bytes[1];
  // Five sub-authorities need 28 bytes; bytes beyond that are ignored.
  if (size < 8 + 4 * count) return {};
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
  std::string out = "S-1-" + std::to_string(authority);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes + 8 + 4 * i;
    uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                 (uint32_t{p[3]} << 24);
    out += "-" + std::to_string(v);
  }
  return std::u16string(out.begin(), out.end());
}

}  // namespace bexlo
