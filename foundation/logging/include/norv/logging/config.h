// The current generation's log configuration from the registry key SOFTWARE\Norvane\TOLM\Logging
// (32-bit view), looked up at the component's key, then the product's, then the key itself, and
// the choice of the log root folder. The readers and identity questions both generations share
// are log_registry.h. Nothing is cached. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "norv/logging/log_registry.h"
#include "win32/base.h"
#include "win32/registry.h"

namespace NorvTolmLogging {

// The three-key lookup of a REG_DWORD value in HKEY_LOCAL_MACHINE. At the component and product
// keys a missing, mistyped or 0xFFFFFFFF value counts as absent; at the common key a missing or
// mistyped value gives the default and 0xFFFFFFFF is returned.
uint32_t ReadLoggingValue(const std::u16string& valueName, const std::u16string& product,
                          const std::u16string& component, uint32_t defaultValue);
// LogMaxSizeKB (default 100) in bytes: at most 0xFFFFFFFF, exact in the 64-bit flavour.
LogSizeLimit ReadLogMaxSize(const std::u16string& product, const std::u16string& component);
// LogRotateCount (default 2).
uint32_t ReadLogRotateCount(const std::u16string& product, const std::u16string& component);
// LogLevel, defaultLevel when absent.
int ReadLogLevel(const std::u16string& product, const std::u16string& component, int defaultLevel);
// DebugOutputLogging (default 0) != 0.
bool ReadDebugOutputLogging(const std::u16string& product, const std::u16string& component);

// Root folder kinds.
constexpr int kLogRootMachine = 0;
constexpr int kLogRootUser = 1;
constexpr int kLogRootLowIntegrity = 2;
// The log root of that kind: RootPath, else the shell folder, else the environment's folder; the
// low-integrity kind only its LocalLow folder. Empty when none is found.
std::u16string GetLogRootFolder(int kind);

}  // namespace NorvTolmLogging
