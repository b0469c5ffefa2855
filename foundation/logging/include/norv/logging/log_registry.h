// What both logging generations read from the registry and ask about the process, where they do
// it alike: the logging key and its three-key lookup (the generations differ in which stored
// types they accept, a parameter of the lookup), typed value readers, environment expansion, and
// the administrator, integrity and user questions. Nothing is cached. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "win32/base.h"
#include "win32/registry.h"

namespace NorvTolmLogging {

inline constexpr char16_t kLoggingKey[] = u"SOFTWARE\\Norvane\\TOLM\\Logging";

// A REG_DWORD value of root\subkey (opened for query plus extraAccess); defaultValue when the key
// or value is missing, unreadable or of another type.
uint32_t ReadRegistryDword(HKEY root, const std::u16string& subkey, const std::u16string& valueName,
                           uint32_t extraAccess, uint32_t defaultValue);
// A REG_SZ or REG_EXPAND_SZ value (not expanded) without its trailing NUL; empty when missing,
// unreadable or of another type.
std::u16string ReadRegistryString(HKEY root, const std::u16string& subkey,
                                  const std::u16string& valueName, uint32_t extraAccess);

bool IsAdministrator();
bool IsLowIntegrityProcess();
// The process user's SID string; empty on failure.
std::u16string GetProcessUserSid();
// Environment variables %NAME% expanded; empty when expansion fails.
std::u16string ExpandEnvironment(const char16_t* text);

namespace detail {

// Which stored values the lookup takes as numbers.
enum class LoggingValueTypes {
  kDwordOnly,    // current generation: only REG_DWORD values of four bytes
  kAnyFourBytes  // older generation: any type; the bytes read into a preset of 0xFFFFFFFF
};

// The three-key lookup in HKEY_LOCAL_MACHINE, 32-bit view: the component's key, the product's,
// then the logging key itself. At the first two a missing, unusable or 0xFFFFFFFF value counts
// as absent; at the logging key a missing or unusable value gives defaultValue and 0xFFFFFFFF is
// returned.
uint32_t LookupLoggingValue(const std::u16string& valueName, const std::u16string& product,
                            const std::u16string& component, uint32_t defaultValue,
                            LoggingValueTypes types);

// LogMaxSizeKB in bytes, computed in 64 bits so that large values do not wrap: at most
// 0xFFFFFFFF.
uint32_t KilobytesToBytes(uint32_t kilobytes);

}  // namespace detail

// The size limit of a log file in bytes. The 64-bit flavour (TOLM_FLAVOUR_64) keeps it in 64 bits,
// LogMaxSizeKB * 1024 exactly; the other builds in 32 bits, at most 0xFFFFFFFF.
#if defined(TOLM_FLAVOUR_64) && TOLM_FLAVOUR_64
using LogSizeLimit = uint64_t;
#else
using LogSizeLimit = uint32_t;
#endif
// LogMaxSizeKB in bytes as the build keeps the limit.
LogSizeLimit KilobytesToSizeLimit(uint32_t kilobytes);
}  // namespace NorvTolmLogging
