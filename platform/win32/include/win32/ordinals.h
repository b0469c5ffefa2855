// Exports by ordinal. A module that exports functions by number carries one table of them under
// the name kOrdinalTableSymbol; GetProcAddress with an ordinal in the MAKEINTRESOURCE form (a
// value below 0x10000 in place of the name) looks the number up there. The table is constant
// data: nothing to synchronise.
#pragma once

#include <cstdint>

// One exported ordinal and its function. The table ends with an entry of ordinal 0.
struct Win32OrdinalExport {
  std::uint16_t ordinal;
  void (*proc)();
};

// An ordinal in the form GetProcAddress takes in place of a name.
#ifndef MAKEINTRESOURCEA
#define MAKEINTRESOURCEA(i) \
  (reinterpret_cast<const char*>(static_cast<std::uintptr_t>(static_cast<std::uint16_t>(i))))
#endif

namespace win32 {
inline constexpr const char kOrdinalTableSymbol[] = "Win32OrdinalExports";
}  // namespace win32

// Defines the module's table; use once per module, at namespace scope:
//   WIN32_ORDINAL_EXPORTS({100, reinterpret_cast<void (*)()>(&Probe)}, ...);
#define WIN32_ORDINAL_EXPORTS(...)                  \
  extern "C" __attribute__((visibility("default"))) \
  const ::Win32OrdinalExport Win32OrdinalExports[] = {__VA_ARGS__, {0, nullptr}}
