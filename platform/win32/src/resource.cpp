// Module resources: the table a module exports, read with every bound checked.
#include "win32/resource.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "win32/module.h"
#include "win32/utf.h"

namespace win32 {
namespace detail {
// module.cpp: a symbol the module itself defines; null for an unknown handle (last error set).
void* ModuleOwnSymbol(HMODULE module, const char* name);
}  // namespace detail

namespace resources {
namespace {

// Finds resources in a packed table that a module exports and hands them out through the Win32
// resource calls. The table is the mark RSC1, a 32-bit count, then entries of type, name and data,
// each preceded by its length, with numbers stored low byte first. Read16, Read32 and Bytes move
// one shared cursor and refuse to pass the end; ReadTable reports entries to a callback.
// FindResourceW turns a match into a Found record that serves as the handle, from which
// LoadResource and SizeofResource read.
bool Read16(const unsigned char*& at, const unsigned char* end, std::size_t* value) {
  if (end - at < 2) return false;
  *value = static_cast<std::size_t>(at[0]) | static_cast<std::size_t>(at[1]) << 8;
  at += 2;
  return true;
}

bool Read32(const unsigned char*& at, const unsigned char* end, std::size_t* value) {
  if (end - at < 4) return false;
  *value = static_cast<std::size_t>(at[0]) | static_cast<std::size_t>(at[1]) << 8 |
           static_cast<std::size_t>(at[2]) << 16 | static_cast<std::size_t>(at[3]) << 24;
  at += 4;
  return true;
}

bool Bytes(const unsigned char*& at, const unsigned char* end, std::size_t length,
           const unsigned char** start) {
  // Compares against the bytes left instead of adding to the pointer, so a huge length cannot run
  // past the end or wrap around.
  if (static_cast<std::size_t>(end - at) < length) return false;
  *start = at;
  at += length;
  return true;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds ASCII letters only; other UTF-8 bytes must match exactly.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

}  // namespace

// Entries are passed on while reading, so some may have been reported before a malformed one makes
// the result false. The smallest table is 8 bytes, mark and count, and bytes left over after the
// last entry also give false. The views point into the table.
bool ReadTable(const unsigned char* bytes, std::size_t size,
               const std::function<void(std::string_view, std::string_view, const unsigned char*,
                                        std::size_t)>& each) {
  if (bytes == nullptr || size < 8 || std::memcmp(bytes, "RSC1", 4) != 0) return false;
  const unsigned char* at = bytes + 4;
  const unsigned char* end = bytes + size;
  std::size_t count = 0;
  if (!Read32(at, end, &count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t typeLength = 0, nameLength = 0, dataLength = 0;
    const unsigned char *type = nullptr, *name = nullptr, *data = nullptr;
    if (!Read16(at, end, &typeLength) || !Bytes(at, end, typeLength, &type) ||
        !Read16(at, end, &nameLength) || !Bytes(at, end, nameLength, &name) ||
        !Read32(at, end, &dataLength) || !Bytes(at, end, dataLength, &data))
      return false;
    each(std::string_view(reinterpret_cast<const char*>(type), typeLength),
         std::string_view(reinterpret_cast<const char*>(name), nameLength), data, dataLength);
  }
  return at == end;
}

// Numbers become text such as "#5" for id 5, so ids and names are compared in the same way, and a
// caller's string "#5" matches that id too.
std::string ResourceKey(LPCWSTR nameOrId) {
  if (IS_INTRESOURCE(nameOrId))
    return "#" + std::to_string(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(nameOrId)));
  return Utf16ToUtf8(std::u16string_view(nameOrId, U16Length(nameOrId)));
}

}  // namespace resources
}  // namespace win32

namespace {

struct Found {
  const unsigned char* data;
  DWORD size;
};

// The handles given out, one per resource block; they stay valid (and are reused) for the
// process's life, so a handle kept after its module was freed is still no wild pointer.
std::mutex g_foundMutex;
std::map<std::pair<const unsigned char*, DWORD>, std::unique_ptr<Found>> g_found;

}  // namespace

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (name == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* symbol = win32::detail::ModuleOwnSymbol(module, win32::kResourceTableSymbol);
  if (symbol == nullptr) {
    // An invalid handle keeps its own error; a valid module without a table reports that it has no
    // resources.
    if (GetLastError() != ERROR_INVALID_HANDLE) SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  const auto* table = static_cast<const win32::ResourceTable*>(symbol);
  std::string wantedType = win32::resources::ResourceKey(type);
  std::string wantedName = win32::resources::ResourceKey(name);
  bool typeSeen = false;
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  bool found = false;
  win32::resources::ReadTable(
      table->bytes, table->size,
      [&](std::string_view t, std::string_view n, const unsigned char* d, std::size_t l) {
        // The first match wins. typeSeen tells the two failures apart afterwards: type absent, or
        // type present without this name.
        if (found || !win32::resources::SameKey(t, wantedType)) return;
        typeSeen = true;
        if (!win32::resources::SameKey(n, wantedName)) return;
        found = true;
        data = d;
        length = l;
      });
  if (!found || length > 0xFFFFFFFFu) {
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard lock(g_foundMutex);
  auto key = std::make_pair(data, static_cast<DWORD>(length));
  // Keyed by address and length, so asking again for the same block returns the same handle
  // instead of adding another record.
  auto& slot = g_found[key];
  if (!slot) slot = std::make_unique<Found>(Found{data, static_cast<DWORD>(length)});
  return reinterpret_cast<HRSRC>(slot.get());
}

// The returned handle is the address of the data itself, which is why LockResource can hand it
// back unchanged.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<unsigned char*>(reinterpret_cast<const Found*>(resource)->data);
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return reinterpret_cast<const Found*>(resource)->size;
}

LPVOID LockResource(HGLOBAL data) { return data; }
