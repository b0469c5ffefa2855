// The current generation's log configuration and the choice of its log root folder.
#include "norv/logging/config.h"

#include "win32/registry.h"

namespace NorvTolmLogging {
namespace {

constexpr char16_t kShellFoldersKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char16_t kLocalLowValue[] = u"{A520A1A4-1780-4FF6-BD18-167343C5AF16}";

}  // namespace

uint32_t ReadLoggingValue(const std::u16string& valueName, const std::u16string& product,
                          const std::u16string& component, uint32_t defaultValue) {
  return detail::LookupLoggingValue(valueName, product, component, defaultValue,
                                    detail::LoggingValueTypes::kDwordOnly);
}

LogSizeLimit ReadLogMaxSize(const std::u16string& product, const std::u16string& component) {
  return KilobytesToSizeLimit(ReadLoggingValue(u"LogMaxSizeKB", product, component, 100));
}

uint32_t ReadLogRotateCount(const std::u16string& product, const std::u16string& component) {
  return ReadLoggingValue(u"LogRotateCount", product, component, 2);
}

// The default passes through unsigned and back, so a negative one survives: -1 travels as
// 0xFFFFFFFF and returns as -1.
int ReadLogLevel(const std::u16string& product, const std::u16string& component, int defaultLevel) {
  return static_cast<int>(
      ReadLoggingValue(u"LogLevel", product, component, static_cast<uint32_t>(defaultLevel)));
}

bool ReadDebugOutputLogging(const std::u16string& product, const std::u16string& component) {
  return ReadLoggingValue(u"DebugOutputLogging", product, component, 0) != 0;
}

// Takes the first source that yields a folder: the configured RootPath, then the shell folder,
// then the environment. An empty result means no root, and FileContext then writes no file.
std::u16string GetLogRootFolder(int kind) {
  // Low integrity has a single source: neither RootPath nor the environment is consulted, and an
  // empty value is returned as it is.
  if (kind == kLogRootLowIntegrity) {
    return ReadRegistryString(HKEY_CURRENT_USER, kShellFoldersKey, kLocalLowValue, 0);
  }
  HKEY root = kind == kLogRootMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  // The flag selects the 32-bit registry view, so 32-bit and 64-bit processes find the same
  // RootPath and agree on the folder.
  std::u16string folder = ReadRegistryString(root, kLoggingKey, u"RootPath", KEY_WOW64_32KEY);
  if (!folder.empty()) return folder;
  folder = ReadRegistryString(root, kShellFoldersKey,
                              kind == kLogRootMachine ? u"Common AppData" : u"Local AppData", 0);
  if (!folder.empty()) return folder;
  // ExpandEnvironment is the last resort, reached only when both registry values are empty.
  folder = ExpandEnvironment(kind == kLogRootMachine ? u"%ProgramData%" : u"%LOCALAPPDATA%");
  // A variable that is not set stays as written: that names no folder.
  if (folder.find(u'%') != std::u16string::npos) return std::u16string();
  return folder;
}

}  // namespace NorvTolmLogging
