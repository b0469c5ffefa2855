// The older generation's log configuration: the logging values under
// SOFTWARE\Norvane\TOLM\Logging (32-bit view, component key, then product key, then the key
// itself) read as four bytes of any stored type, and the log root folder, read into a buffer of
// MAX_PATH characters. The administrator and integrity questions are shared (log_registry.h).
// Nothing is cached. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "norv/logging/log_registry.h"
#include "win32/base.h"

namespace NorvTolmLogging {

// Characters of the buffer the log root folder is read into, terminator included.
constexpr size_t kLogRootBufferSize = 260;

// The three-key lookup in HKEY_LOCAL_MACHINE. Any stored type is taken: up to four bytes are read
// over a preset of 0xFFFFFFFF (a longer value reads as missing), so a REG_SZ "7" reads as 0x37.
// At the component and product keys 0xFFFFFFFF counts as missing; at the logging key the
// default is the preset, and a stored 0xFFFFFFFF is returned.
uint32_t ReadLoggingValue(const char16_t* valueName, const char16_t* product,
                          const char16_t* component, uint32_t defaultValue);
// LogMaxSizeKB (default 100) in bytes, at most 0xFFFFFFFF.
LogSizeLimit ReadLogMaxSize(const char16_t* product, const char16_t* component);
// LogRotateCount (default 2).
uint32_t ReadLogRotateCount(const char16_t* product, const char16_t* component);
// LogLevel, defaultLevel when absent.
int ReadLogLevel(const char16_t* product, const char16_t* component, int defaultLevel);
// DebugOutputLogging (default 0) != 0.
bool ReadDebugOutputLogging(const char16_t* product, const char16_t* component);

// The root of the log folders into out (kLogRootBufferSize characters); false when none is found.
// Machine root (not userMode): RootPath of HKLM's logging key (32-bit view), else HKLM's
// "Common AppData" shell folder, else %ProgramData%. User root: at low integrity first HKCU's
// LocalLow shell folder, then RootPath of HKCU's logging key (32-bit view), HKCU's "Local
// AppData" shell folder, else %LOCALAPPDATA%. A registry value of any type is taken as text; a
// value or expansion that does not fit the buffer with its terminator counts as missing, and so
// does an empty one or a variable that is not set.
bool ChooseLogRootFolder(bool userMode, bool lowIntegrity, char16_t* out);

}  // namespace NorvTolmLogging
