// Registry readers, the three-key lookup of the logging values and environment expansion.
#include <memory>
#include <new>

#include "norv/logging/log_registry.h"
#include "win32/file.h"
#include "win32/owners.h"
#include "win32/registry.h"

namespace NorvTolmLogging {
namespace {

// Tells "no value here" from a stored number during the key lookup. A stored 0xFFFFFFFF in the
// component or product key therefore counts as absent, and the search goes on.
constexpr uint32_t kAbsent = 0xFFFFFFFF;
// Longest string value the logger reads (a folder path).
constexpr DWORD kMaxStringBytes = 32768 * sizeof(char16_t);

// Closes an opened key at the end of the scope.

// Up to four bytes of a value of any type, read over preset; preset when the key or value is
// missing or the value is longer than four bytes.
uint32_t ReadFourBytes(HKEY root, const std::u16string& subkey, const std::u16string& valueName,
                       uint32_t extraAccess, uint32_t preset) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | extraAccess, &key) !=
      ERROR_SUCCESS) {
    return preset;
  }
  win32::UniqueKey closer(key);
  // A shorter value replaces only the low bytes: a single byte 5 over a preset of 0 gives 5, but
  // over 0xFFFFFFFF it gives 0xFFFFFF05.
  DWORD value = preset;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS) {
    return preset;
  }
  return value;
}

// Both readers use the 32-bit registry view, so 32-bit and 64-bit processes find the same
// settings.
uint32_t ReadNumber(const std::u16string& key, const std::u16string& valueName, uint32_t preset,
                    detail::LoggingValueTypes types) {
  if (types == detail::LoggingValueTypes::kAnyFourBytes) {
    return ReadFourBytes(HKEY_LOCAL_MACHINE, key, valueName, KEY_WOW64_32KEY, preset);
  }
  return ReadRegistryDword(HKEY_LOCAL_MACHINE, key, valueName, KEY_WOW64_32KEY, preset);
}

}  // namespace

// Strict counterpart of ReadFourBytes: anything but a full REG_DWORD gives defaultValue, and a
// longer value fails the query because the buffer holds four bytes.
uint32_t ReadRegistryDword(HKEY root, const std::u16string& subkey, const std::u16string& valueName,
                           uint32_t extraAccess, uint32_t defaultValue) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | extraAccess, &key) !=
      ERROR_SUCCESS) {
    return defaultValue;
  }
  win32::UniqueKey closer(key);
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                       &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return defaultValue;
  }
  return value;
}

std::u16string ReadRegistryString(HKEY root, const std::u16string& subkey,
                                  const std::u16string& valueName, uint32_t extraAccess) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | extraAccess, &key) !=
      ERROR_SUCCESS) {
    return std::u16string();
  }
  win32::UniqueKey closer(key);
  DWORD type = REG_NONE;
  DWORD size = 0;
  // Asks for type and size only, so that wrong types and oversized values are turned down before
  // memory is allocated.
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0 || size > kMaxStringBytes) {
    return std::u16string();
  }
  // Rounds an odd byte count up to whole characters: 7 bytes give room for 4.
  std::u16string text((size + 1) / sizeof(char16_t), u'\0');
  DWORD read = static_cast<DWORD>(text.size() * sizeof(char16_t));
  // The value may have changed since the size query, so the type is tested again; one that has
  // outgrown the buffer fails the call.
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                       &read) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::u16string();
  }
  // Trims to what this second read delivered, which may be less than the first size.
  text.resize(read / sizeof(char16_t));
  // Registry strings may be stored with or without their terminator; one is dropped if present.
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

// The most specific key wins: component, then product, then the common logging key. The default
// applies only when none of them has the value.
uint32_t detail::LookupLoggingValue(const std::u16string& valueName, const std::u16string& product,
                                    const std::u16string& component, uint32_t defaultValue,
                                    LoggingValueTypes types) {
  std::u16string productKey = std::u16string(kLoggingKey) + u"\\" + product;
  std::u16string componentKey = productKey + u"\\" + component;
  for (const std::u16string* key : {&componentKey, &productKey}) {
    uint32_t value = ReadNumber(*key, valueName, kAbsent, types);
    if (value != kAbsent) return value;
  }
  // Last key, so the real default serves as the preset and no absence test is needed.
  return ReadNumber(kLoggingKey, valueName, defaultValue, types);
}

uint32_t detail::KilobytesToBytes(uint32_t kilobytes) {
  // Multiplied in 64 bits, then capped: 4194303 KB gives 4294966272, while 4194304 KB would be
  // 2^32 and becomes 0xFFFFFFFF instead of wrapping to 0.
  uint64_t bytes = static_cast<uint64_t>(kilobytes) * 1024;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

LogSizeLimit KilobytesToSizeLimit(uint32_t kilobytes) {
  // A 64-bit limit holds every product exactly; a narrower one takes the capped value.
  if constexpr (sizeof(LogSizeLimit) == sizeof(uint64_t)) {
    return static_cast<LogSizeLimit>(kilobytes) * 1024;
  } else {
    return detail::KilobytesToBytes(kilobytes);
  }
}

std::u16string ExpandEnvironment(const char16_t* text) {
  if (text == nullptr) return std::u16string();
  DWORD needed = ExpandEnvironmentStringsW(text, nullptr, 0);
  // The count includes the terminator; zero means failure.
  if (needed == 0 || needed > 32768) return std::u16string();
  std::u16string result(needed, u'\0');
  DWORD written = ExpandEnvironmentStringsW(text, result.data(), needed);
  // The environment may grow between the two calls; a count above the buffer's size means the text
  // did not fit.
  if (written == 0 || written > needed) return std::u16string();
  // Drops the terminator that the count includes.
  result.resize(written - 1);
  return result;
}

}  // namespace NorvTolmLogging
