// Globally unique identifiers in the Windows binary layout (little-endian fields, as the
// registry, event providers and COM classes name them), with their braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using UUID = GUID;
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using REFGUID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) < 0; }

namespace win32 {

// "{6B29FC40-CA47-1067-B31D-00DD010662DA}" (upper-case hexadecimal, braces).
std::u16string GuidToText(const GUID& guid);

// Reads a GUID from its text, with or without braces, in either case; none for anything else.
std::optional<GUID> GuidFromText(std::u16string_view text);

}  // namespace win32
