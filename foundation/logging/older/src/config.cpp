// The older generation's logging values and root folder.
#include "norv/logging/older/config.h"

#include <string>

#include "win32/file.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace NorvTolmLogging {
namespace {

constexpr char16_t kShellFoldersKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char16_t kLocalLowValue[] = u"{A520A1A4-1780-4FF6-BD18-167343C5AF16}";

// A value of any type as text into out (kLogRootBufferSize characters). False when the key or
// value is missing, empty, or does not fit with its terminator.
bool ReadRootText(HKEY root, const char16_t* subkey, const char16_t* valueName, REGSAM view,
                  char16_t* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return false;
  DWORD size = static_cast<DWORD>(kLogRootBufferSize * sizeof(char16_t));
  LONG result =
      RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return false;
  size_t length = size / sizeof(char16_t);
  if (length > 0 && out[length - 1] == 0) {
    --length;
  } else if (length >= kLogRootBufferSize) {
    // The buffer is full and holds no terminator: the value does not fit.
    return false;
  }
  out[length] = 0;
  return out[0] != 0;
}

bool ExpandRoot(const char16_t* variable, char16_t* out) {
  DWORD written = ExpandEnvironmentStringsW(variable, out, static_cast<DWORD>(kLogRootBufferSize));
  if (written == 0 || written > kLogRootBufferSize) return false;
  // A variable that is not set stays as written: that names no folder, and the logs would land in
  // a relative folder of that name.
  for (const char16_t* p = out; *p != 0; ++p)
    if (*p == u'%') return false;
  return out[0] != 0;
}

}  // namespace

uint32_t ReadLoggingValue(const char16_t* valueName, const char16_t* product,
                          const char16_t* component, uint32_t defaultValue) {
  if (valueName == nullptr || product == nullptr || component == nullptr) return defaultValue;
  return detail::LookupLoggingValue(valueName, product, component, defaultValue,
                                    detail::LoggingValueTypes::kAnyFourBytes);
}

LogSizeLimit ReadLogMaxSize(const char16_t* product, const char16_t* component) {
  return KilobytesToSizeLimit(ReadLoggingValue(u"LogMaxSizeKB", product, component, 100));
}

uint32_t ReadLogRotateCount(const char16_t* product, const char16_t* component) {
  return ReadLoggingValue(u"LogRotateCount", product, component, 2);
}

int ReadLogLevel(const char16_t* product, const char16_t* component, int defaultLevel) {
  return static_cast<int>(
      ReadLoggingValue(u"LogLevel", product, component, static_cast<uint32_t>(defaultLevel)));
}

bool ReadDebugOutputLogging(const char16_t* product, const char16_t* component) {
  return ReadLoggingValue(u"DebugOutputLogging", product, component, 0) != 0;
}

bool ChooseLogRootFolder(bool userMode, bool lowIntegrity, char16_t* out) {
  out[0] = 0;
  if (!userMode) {
    return ReadRootText(HKEY_LOCAL_MACHINE, kLoggingKey, u"RootPath", KEY_WOW64_32KEY, out) ||
           ReadRootText(HKEY_LOCAL_MACHINE, kShellFoldersKey, u"Common AppData", 0, out) ||
           ExpandRoot(u"%ProgramData%", out);
  }
  // Unlike the current generation, a low-integrity process falls back to the ordinary per-user
  // folders when its LocalLow entry is missing.
  return (lowIntegrity &&
          ReadRootText(HKEY_CURRENT_USER, kShellFoldersKey, kLocalLowValue, 0, out)) ||
         ReadRootText(HKEY_CURRENT_USER, kLoggingKey, u"RootPath", KEY_WOW64_32KEY, out) ||
         ReadRootText(HKEY_CURRENT_USER, kShellFoldersKey, u"Local AppData", 0, out) ||
         ExpandRoot(u"%LOCALAPPDATA%", out);
}

}  // namespace NorvTolmLogging
