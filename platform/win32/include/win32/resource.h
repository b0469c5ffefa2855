// Module resources, as the Windows resource functions offer them: a module carries one table of
// resources (typed and named, each a block of bytes) that its build made from a resource list
// (tolm_resources in cmake/TolmResources.cmake) and exports under kResourceTableSymbol. Names and
// types are texts or numbers (MAKEINTRESOURCEW); a number n is the text "#n". The table is constant
// data of the module and is read as outside bytes: a damaged table finds nothing, it never reads
// past its end. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "win32/base.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
#ifndef WIN32_HGLOBAL_DEFINED
#define WIN32_HGLOBAL_DEFINED
using HGLOBAL = void*;
#endif

#ifndef MAKEINTRESOURCEW
#define MAKEINTRESOURCEW(i) \
  (reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(static_cast<std::uint16_t>(i))))
#endif
#ifndef IS_INTRESOURCE
#define IS_INTRESOURCE(p) ((reinterpret_cast<std::uintptr_t>(p) >> 16) == 0)
#endif

inline const char16_t* const RT_BITMAP = MAKEINTRESOURCEW(2);
inline const char16_t* const RT_ICON = MAKEINTRESOURCEW(3);
inline const char16_t* const RT_GROUP_ICON = MAKEINTRESOURCEW(14);

// Null with ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_INVALID_HANDLE
// for a handle that names no loaded module (null is the executable). Text names compare without
// regard to case.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The resource's bytes (valid while the module stays loaded); null for a null resource.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);

constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

namespace win32 {

inline constexpr const char kResourceTableSymbol[] = "Win32ResourceTable";

// What a module exports under kResourceTableSymbol.
struct ResourceTable {
  const unsigned char* bytes;
  std::size_t size;
};

namespace resources {

// The table's layout (little-endian): "RSC1", a 32-bit count, then per resource a 16-bit length
// and that many bytes of its type text (UTF-8, "#n" for a number), the same for its name, a
// 32-bit length and the data. Calls `each` for every complete entry in order; false when the
// table is damaged (bad magic, an entry cut short, bytes left over), after the entries before
// the damage.
bool ReadTable(const unsigned char* bytes, std::size_t size,
               const std::function<void(std::string_view type, std::string_view name,
                                        const unsigned char* data, std::size_t length)>& each);

// A name or type argument as the table spells it ("#152", or the text in UTF-8).
std::string ResourceKey(LPCWSTR nameOrId);

}  // namespace resources
}  // namespace win32
