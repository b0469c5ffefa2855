// The library search of the resolver, its loading with the dependency offer, and the module's
// operating-system calls.

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "delay_load_internal.h"
#include "win32/file.h"
#include "win32/text.h"
#include "win32/thread.h"

namespace norv::delay_load {
namespace {

constexpr DWORD kFirstPathBuffer = 260;
constexpr DWORD kLongestPath = 32768;  // the longest path the system gives, in characters
constexpr UINT kSystemFolderBuffer = 261;

// Created on first use like the context: 0 none, 1 being created, 2 ready.
std::atomic<int> gCallsState{0};
alignas(DelayLoadSystemCalls) unsigned char gCallsStorage[sizeof(DelayLoadSystemCalls)];
std::atomic<DelayLoadSystemCalls*> gCallsForTesting{nullptr};

DelayLoadSystemCalls* CallsObject() {
  return std::launder(reinterpret_cast<DelayLoadSystemCalls*>(gCallsStorage));
}

// The name through the ANSI code page; empty when a character has no mapping.
std::u16string WidenAnsi(const char* name) {
  int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (length <= 1) return {};
  std::u16string wide(static_cast<size_t>(length), u'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide.data(), length) != length)
    return {};
  wide.resize(static_cast<size_t>(length) - 1);
  return wide;
}

// The executable's folder with a trailing backslash.
std::optional<std::u16string> ExecutableFolder(DelayLoadSystemCalls& calls) {
  std::u16string path(kFirstPathBuffer, u'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    DWORD written = calls.GetModuleFileNameW(nullptr, path.data(), size);
    if (written == 0) return std::nullopt;
    if (written < size) {
      path.resize(written);
      break;
    }
    if (size >= kLongestPath) return std::nullopt;
    path.assign(static_cast<size_t>(size) * 2, u'\0');
  }
  size_t slash = path.find_last_of(u'\\');
  if (slash == std::u16string::npos)
    path += u'\\';
  else
    path.resize(slash + 1);
  return path;
}

std::optional<std::u16string> SystemFolder(DelayLoadSystemCalls& calls) {
  std::u16string folder(kSystemFolderBuffer, u'\0');
  UINT written = calls.GetSystemDirectoryW(folder.data(), kSystemFolderBuffer);
  if (written == 0 || written >= kSystemFolderBuffer) return std::nullopt;
  folder.resize(written);
  return folder;
}

std::u16string RegistryMapKey(int32_t family) {
  if (family == 0) return u"Software\\Vantorel\\Norvane\\Delay Loading";
  std::string decimal = std::to_string(family);
  return u"Software\\Norvane\\TOLM\\Delay Loading\\" +
         std::u16string(decimal.begin(), decimal.end());
}

bool IsTextType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The file name the registry map gives for the library in one registry view; empty when the key
// or value is missing, of another type or empty. Stops at the first NUL, so of a multi-string
// only the first string counts; environment variables stay as they are.
std::u16string ReadMappedFileName(DelayLoadSystemCalls& calls, int32_t family,
                                  const std::u16string& libraryName, REGSAM view) {
  HKEY key = nullptr;
  std::u16string keyPath = RegistryMapKey(family);
  if (calls.RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | view, &key) !=
      ERROR_SUCCESS)
    return {};
  std::u16string text;
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (calls.RegQueryValueExW(key, libraryName.c_str(), nullptr, &type, nullptr, &size) ==
          ERROR_SUCCESS &&
      IsTextType(type) && size > 0) {
    std::u16string buffer(size / 2 + 1, u'\0');
    DWORD read = size;
    if (calls.RegQueryValueExW(key, libraryName.c_str(), nullptr, &type,
                               reinterpret_cast<LPBYTE>(buffer.data()), &read) == ERROR_SUCCESS &&
        IsTextType(type)) {
      buffer.resize(std::min<size_t>(read, size) / 2);
      text = buffer.substr(0, buffer.find(u'\0'));
    }
  }
  calls.RegCloseKey(key);
  return text;
}

std::u16string MappedFileName(DelayLoadSystemCalls& calls, int32_t family,
                              const std::u16string& libraryName, REGSAM mapView) {
  std::u16string text = ReadMappedFileName(calls, family, libraryName, mapView);
  if (text.empty() && kFlavour.readBothViews)
    text = ReadMappedFileName(calls, family, libraryName, KEY_WOW64_32KEY);
  return text;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsAbsoluteWindowsPath(const std::u16string& path) {
  bool drive = path.size() >= 3 &&
               ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
               path[1] == u':' && IsSeparator(path[2]);
  bool unc = path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
  return drive || unc;
}

bool IsBareName(const std::u16string& name) {
  return name.find_first_of(u"\\/:") == std::u16string::npos;
}

// The registry map's entry. A full path is loaded as it stands. A bare file name is looked for only
// in the folders this search controls (the executable's, when that is searched, and the system
// folder), never through the loader's own search; anything else (a relative path) is refused, so a
// process cannot be made to load a library from a folder that others may write to.
HMODULE LoadMapped(DelayLoadSystemCalls& calls, const SearchSettings& settings,
                   const std::u16string& libraryName, REGSAM mapView) {
  std::u16string file = MappedFileName(calls, settings.family, libraryName, mapView);
  if (file.empty()) return nullptr;
  if (IsAbsoluteWindowsPath(file)) return LoadLibraryWithDependencies(file, settings);
  if (!IsBareName(file)) return nullptr;
  if (settings.searchExecutableFolder)
    if (auto folder = ExecutableFolder(calls))
      if (HMODULE module = LoadLibraryWithDependencies(*folder + file, settings)) return module;
  if (auto folder = SystemFolder(calls))
    return LoadLibraryWithDependencies(*folder + u"\\" + file, settings);
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryWithDependencies(const std::u16string& fileName,
                                    const SearchSettings& settings) {
  HMODULE module = DelayLoadSystemCallsInstance().LoadLibraryW(fileName.c_str());
  if (module == nullptr) return nullptr;
  PreserveLastError keep;
  auto offer = reinterpret_cast<DelayLoadDependenciesFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "NORVDelayLoadDependencies")));
  if (offer != nullptr) {
    DelayLoadDependencyInfo info{kFlavour.dependencyBlockSize, settings.family,
                                 settings.searchExecutableFolder ? 1u : 0u, nullptr};
    offer(&info);
  }
  return module;
}

HMODULE ResolveDelayLoadLibrary(const char* libraryName, REGSAM mapView) {
  std::u16string name = WidenAnsi(libraryName);
  if (name.empty()) {
    // A name that does not convert would otherwise read the key's default value.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Context& context = GetContext();
  SearchSettings settings{
      context.family.load(std::memory_order_relaxed),
      (context.options.load(std::memory_order_relaxed) & kOptionSearchExecutableFolder) != 0};
  DelayLoadSystemCalls& calls = DelayLoadSystemCallsInstance();
  if (settings.searchExecutableFolder)
    if (auto folder = ExecutableFolder(calls))
      if (HMODULE module = LoadLibraryWithDependencies(*folder + name, settings)) return module;
  if (HMODULE module = LoadMapped(calls, settings, name, mapView)) return module;
  if (auto folder = SystemFolder(calls))
    return LoadLibraryWithDependencies(*folder + u"\\" + name, settings);
  return nullptr;
}

void DestroySystemCalls() {
  if (gCallsState.load(std::memory_order_acquire) != 2) return;
  CallsObject()->~DelayLoadSystemCalls();
  gCallsState.store(0, std::memory_order_release);
}

}  // namespace norv::delay_load

using namespace norv::delay_load;

const char* DelayLoadMapViewName(const DelayLoadDescriptor& table) {
  bool view32 = (table.mapView & KEY_WOW64_32KEY) != 0 ||
                ((table.mapView & KEY_WOW64_64KEY) == 0 &&
                 win32::registry::ProcessView() == win32::registry::View::k32);
  return view32 ? "32-bit" : "64-bit";
}

DelayLoadSystemCalls::~DelayLoadSystemCalls() = default;

LSTATUS DelayLoadSystemCalls::RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access,
                                            PHKEY result) {
  return ::RegOpenKeyExW(root, subKey, options, access, result);
}

LSTATUS DelayLoadSystemCalls::RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved,
                                               LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  return ::RegQueryValueExW(key, valueName, reserved, type, data, dataSize);
}

LSTATUS DelayLoadSystemCalls::RegCloseKey(HKEY key) { return ::RegCloseKey(key); }

DWORD DelayLoadSystemCalls::GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  return ::GetModuleFileNameW(module, fileName, size);
}

HMODULE DelayLoadSystemCalls::LoadLibraryW(LPCWSTR fileName) { return ::LoadLibraryW(fileName); }

UINT DelayLoadSystemCalls::GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return ::GetSystemDirectoryW(buffer, size);
}

namespace {

DelayLoadSystemCalls& ModuleSystemCalls() {
  if (gCallsState.load(std::memory_order_acquire) != 2) {
    int expected = 0;
    if (gCallsState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      new (gCallsStorage) DelayLoadSystemCalls;
      gCallsState.store(2, std::memory_order_release);
    } else {
      while (gCallsState.load(std::memory_order_acquire) != 2) SwitchToThread();
    }
  }
  return *CallsObject();
}

}  // namespace

DelayLoadSystemCalls& DelayLoadSystemCallsInstance() {
  if (DelayLoadSystemCalls* calls = gCallsForTesting.load(std::memory_order_acquire)) return *calls;
  return ModuleSystemCalls();
}

DelayLoadSystemCalls* SetDelayLoadSystemCallsForTesting(DelayLoadSystemCalls* calls) {
  DelayLoadSystemCalls* previous = gCallsForTesting.exchange(calls, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &ModuleSystemCalls();
}
