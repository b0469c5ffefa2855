// Little-endian 32-bit fields of the byte formats that travel between processes (channel records,
// control messages): one reading and one writing of them for every component. Thread-safe: pure
// functions.
#pragma once

#include <cstdint>

namespace win32 {

inline uint32_t LoadU32LE(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

inline void StoreU32LE(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Appends the four bytes to a byte container (std::vector<uint8_t>, std::string, ...).
template <typename Bytes>
void AppendU32LE(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<typename Bytes::value_type>(value >> (8 * i)));
}

}  // namespace win32
