// Account SIDs in their binary form (revision, sub-authority count, 48-bit big-endian
// authority, little-endian 32-bit sub-authorities), as the SID a message's sender is reported
// with. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo {

// "S-1-5-21-1-2-3-1000" → its bytes; nothing when the text is not a SID.
std::optional<std::vector<uint8_t>> SidBytesFromString(std::u16string_view text);
// Bytes → "S-1-..." text; empty when malformed.
std::u16string SidStringFromBytes(const uint8_t* bytes, size_t size);

}  // namespace bexlo
