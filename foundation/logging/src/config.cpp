// Log configuration from the registry and the choice of the log root folder.
#include "norv/logging/config.h"

#include <memory>
#include <new>

#include "win32/file.h"
#include "win32/registry.h"

namespace NorvTolmLogging {
namespace {

constexpr char16_t kShellFoldersKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr char16_t kLocalLowValue[] = u"{A520A1A4-1780-4FF6-BD18-167343C5AF16}";
constexpr uint32_t kAbsent = 0xFFFFFFFF;
// Longest string value the logger reads (a folder path).
constexpr DWORD kMaxStringBytes = 32768 * sizeof(char16_t);

// Closes an opened key at the end of the scope.
class KeyCloser {
 public:
  explicit KeyCloser(HKEY key) : key_(key) {}
  ~KeyCloser() { RegCloseKey(key_); }
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;

 private:
  HKEY key_;
};

}  // namespace

uint32_t ReadRegistryDword(HKEY root, const std::u16string& subkey, const std::u16string& valueName,
                           uint32_t extraAccess, uint32_t defaultValue) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE | extraAccess, &key) !=
      ERROR_SUCCESS) {
    return defaultValue;
  }
  KeyCloser closer(key);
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
  KeyCloser closer(key);
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0 || size > kMaxStringBytes) {
    return std::u16string();
  }
  std::u16string text((size + 1) / sizeof(char16_t), u'\0');
  DWORD read = static_cast<DWORD>(text.size() * sizeof(char16_t));
  if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                       &read) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::u16string();
  }
  text.resize(read / sizeof(char16_t));
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

uint32_t ReadLoggingValue(const std::u16string& valueName, const std::u16string& product,
                          const std::u16string& component, uint32_t defaultValue) {
  std::u16string productKey = std::u16string(kLoggingKey) + u"\\" + product;
  std::u16string componentKey = productKey + u"\\" + component;
  for (const std::u16string* key : {&componentKey, &productKey}) {
    uint32_t value =
        ReadRegistryDword(HKEY_LOCAL_MACHINE, *key, valueName, KEY_WOW64_32KEY, kAbsent);
    if (value != kAbsent) return value;
  }
  return ReadRegistryDword(HKEY_LOCAL_MACHINE, kLoggingKey, valueName, KEY_WOW64_32KEY,
                           defaultValue);
}

uint32_t ReadLogMaxSize(const std::u16string& product, const std::u16string& component) {
  // In 64 bits: 4194304 KB and more would wrap to a tiny limit in 32.
  uint64_t bytes =
      static_cast<uint64_t>(ReadLoggingValue(u"LogMaxSizeKB", product, component, 100)) * 1024;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

uint32_t ReadLogRotateCount(const std::u16string& product, const std::u16string& component) {
  return ReadLoggingValue(u"LogRotateCount", product, component, 2);
}

int ReadLogLevel(const std::u16string& product, const std::u16string& component, int defaultLevel) {
  return static_cast<int>(
      ReadLoggingValue(u"LogLevel", product, component, static_cast<uint32_t>(defaultLevel)));
}

bool ReadDebugOutputLogging(const std::u16string& product, const std::u16string& component) {
  return ReadLoggingValue(u"DebugOutputLogging", product, component, 0) != 0;
}

std::u16string GetLogRootFolder(int kind) {
  if (kind == kLogRootLowIntegrity) {
    return ReadRegistryString(HKEY_CURRENT_USER, kShellFoldersKey, kLocalLowValue, 0);
  }
  HKEY root = kind == kLogRootMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  std::u16string folder = ReadRegistryString(root, kLoggingKey, u"RootPath", KEY_WOW64_32KEY);
  if (!folder.empty()) return folder;
  folder = ReadRegistryString(root, kShellFoldersKey,
                              kind == kLogRootMachine ? u"Common AppData" : u"Local AppData", 0);
  if (!folder.empty()) return folder;
  folder = ExpandEnvironment(kind == kLogRootMachine ? u"%ProgramData%" : u"%LOCALAPPDATA%");
  // A variable that is not set stays as written: that names no folder.
  if (folder.find(u'%') != std::u16string::npos) return std::u16string();
  return folder;
}

std::u16string ExpandEnvironment(const char16_t* text) {
  if (text == nullptr) return std::u16string();
  DWORD needed = ExpandEnvironmentStringsW(text, nullptr, 0);
  if (needed == 0 || needed > 32768) return std::u16string();
  std::u16string result(needed, u'\0');
  DWORD written = ExpandEnvironmentStringsW(text, result.data(), needed);
  if (written == 0 || written > needed) return std::u16string();
  result.resize(written - 1);
  return result;
}

}  // namespace NorvTolmLogging
