// Log configuration from the registry key SOFTWARE\Norvane\TOLM\Logging (32-bit view), looked up
// at the component's key, then the product's, then the key itself; the choice of the log root
// folder; and the questions about the process's identity that the log files ask. Nothing is
// cached. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "win32/base.h"
#include "win32/registry.h"

namespace NorvTolmLogging {

inline constexpr char16_t kLoggingKey[] = u"SOFTWARE\\Norvane\\TOLM\\Logging";

// The three-key lookup of a REG_DWORD value in HKEY_LOCAL_MACHINE. At the component and product
// keys a missing, mistyped or 0xFFFFFFFF value counts as absent; at the common key a missing or
// mistyped value gives the default and 0xFFFFFFFF is returned.
uint32_t ReadLoggingValue(const std::u16string& valueName, const std::u16string& product,
                          const std::u16string& component, uint32_t defaultValue);
// LogMaxSizeKB (default 100) in bytes, at most 0xFFFFFFFF.
uint32_t ReadLogMaxSize(const std::u16string& product, const std::u16string& component);
// LogRotateCount (default 2).
uint32_t ReadLogRotateCount(const std::u16string& product, const std::u16string& component);
// LogLevel, defaultLevel when absent.
int ReadLogLevel(const std::u16string& product, const std::u16string& component, int defaultLevel);
// DebugOutputLogging (default 0) != 0.
bool ReadDebugOutputLogging(const std::u16string& product, const std::u16string& component);

// A REG_DWORD value of root\subkey (opened for query plus extraAccess); defaultValue when the key
// or value is missing, unreadable or of another type.
uint32_t ReadRegistryDword(HKEY root, const std::u16string& subkey, const std::u16string& valueName,
                           uint32_t extraAccess, uint32_t defaultValue);
// A REG_SZ or REG_EXPAND_SZ value (not expanded) without its trailing NUL; empty when missing,
// unreadable or of another type.
std::u16string ReadRegistryString(HKEY root, const std::u16string& subkey,
                                  const std::u16string& valueName, uint32_t extraAccess);

// Root folder kinds.
constexpr int kLogRootMachine = 0;
constexpr int kLogRootUser = 1;
constexpr int kLogRootLowIntegrity = 2;
// The log root of that kind: RootPath, else the shell folder, else the environment's folder; the
// low-integrity kind only its LocalLow folder. Empty when none is found.
std::u16string GetLogRootFolder(int kind);

bool IsAdministrator();
bool IsLowIntegrityProcess();
// The process user's SID string; empty on failure.
std::u16string GetProcessUserSid();
// Environment variables %NAME% expanded; empty when expansion fails.
std::u16string ExpandEnvironment(const char16_t* text);

}  // namespace NorvTolmLogging
