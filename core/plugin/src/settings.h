// The client core's settings: one shared settings handle of the machine account ("vessa",
// "S-1-5-18", "halvrin_core"), opened on first use, and read and write helpers on it that log
// every failure as "ZendraSettings::LogError" and give the default. Thread-safe: the handle is
// opened under its mutex; the settings client may be called from several threads.
#pragma once

#include <cstdint>
#include <string>

namespace corlith {

namespace ZendraInstance {
// The shared handle; null when it cannot be opened (logged), and the next use tries again.
void* GetHandle();
// Closes the shared handle (the plug-in's end).
void CloseHandle();
}  // namespace ZendraInstance

namespace ZendraSettings {

// Logs "%s: Failed to %s '%s': %s" for a non-zero error.
void LogError(const char16_t* action, const std::u16string& path, int error);

// `tolerateNotFound`: a missing value (error 10) is not logged.
std::u16string GetString(const std::u16string& path, const std::u16string& defaultValue,
                         bool tolerateNotFound);
std::string GetStringUtf8(const std::u16string& path, const std::string& defaultValue,
                          bool tolerateNotFound);
int32_t GetInt32(const std::u16string& path, int32_t defaultValue, bool tolerateNotFound);
bool GetBool(const std::u16string& path, bool defaultValue, bool tolerateNotFound);
bool SetString(const std::u16string& path, const std::u16string& value);
bool SetStringUtf8(const std::u16string& path, const std::string& value);
bool SetInt32(const std::u16string& path, int32_t value);
bool SetInt64(const std::u16string& path, int64_t value);
// Result code of the write (0 on success), logged on failure.
int SetBool(const std::u16string& path, bool value);
// Synchronises the account's settings with the management back end through a handle of its own.
bool SynchronizeToServer(const std::u16string& sid);

}  // namespace ZendraSettings
}  // namespace corlith
