/*
 * Finds special folders by numeric id and supplies the path and file helpers around that lookup. A
 * lookup reads a raw string from the registry, puts in the profile of the given user, expands the
 * environment and drops a value that still holds a reference. Only a lookup without a SID then
 * falls back to the shell. Win32 calls whose result length is unknown go through loops that grow
 * the buffer, and failure shows as an empty string or false.
 */
#include "norv/path.h"

#include <vector>

#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace NorvPath {
namespace {

constexpr char16_t kShellFoldersKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char16_t kCurrentVersionKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr char16_t kProfileListKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Ids up to this one are machine folders, for which a SID does not change the registry key; higher
// ids belong to a user.
constexpr int kLastMachineFolder = 7;
constexpr int kNoShellFallback = 0xFF;

struct CsidlRow {
  int id;
  int csidl;
};

// The shell fallback of every id, in id order, ended by {21, 0xFF}.
constexpr CsidlRow kCsidlTable[] = {
    {0, 0x23},  {1, 0x19},
    {2, 0x16},  {3, 0x17},
    {4, 0x18},  {5, 0x26},
    {6, 0x2A},  {7, 0xFF},
    {8, 0x1A},  {9, 0x1C},
    {10, 0x00}, {11, 0x05},
    {12, 0x27}, {13, 0x0D},
    {14, 0x0E}, {15, 0x06},
    {16, 0x0B}, {17, 0x02},
    {18, 0x07}, {19, 0x20},
    {20, 0x28}, {21, kNoShellFallback},
};

// The folder id is the array index, so the order must not change. Ids 5 to 7 are null and ids from
// 20 up lie past the end; neither has a value name here.
const char16_t* RegistryValueName(int id) {
  static const char16_t* const kNames[] = {
      u"Common AppData",
      u"Common Desktop",
      u"Common Start Menu",
      u"Common Programs",
      u"Common Startup",
      nullptr,
      nullptr,
      nullptr,
      u"AppData",
      u"Local AppData",
      u"Desktop",
      u"Personal",
      u"My Pictures",
      u"My Music",
      u"My Video",
      u"Favorites",
      u"Start Menu",
      u"Programs",
      u"Startup",
      u"Cache",
  };
  return id >= 0 && id < static_cast<int>(std::size(kNames)) ? kNames[id] : nullptr;
}

int CsidlFor(int id) {
  for (const auto& row : kCsidlTable) {
    if (row.id == id) return row.csidl;
    // Id 7 also carries 0xFF, so the row id is tested too; otherwise the search would stop before
    // id 8.
    if (row.csidl == kNoShellFallback && row.id == 21) break;  // the end row
  }
  return kNoShellFallback;
}

// A %NAME% reference that expansion left standing: the value names no folder.
bool HasUnexpandedReference(const std::u16string& text) {
  size_t open = text.find(u'%');
  while (open != std::u16string::npos) {
    size_t close = text.find(u'%', open + 1);
    if (close == std::u16string::npos) return false;
    std::u16string name = text.substr(open + 1, close - open - 1);
    if (!name.empty() && name.find_first_of(u"\\=") == std::u16string::npos) return true;
    // The closing % may open the next reference. In a%b=c%TEMP% the first pair encloses b=c, which
    // is no name, and the second pair then finds TEMP.
    open = close;
  }
  return false;
}

// The loop of the size-protocol calls that report the size needed including the terminator.
template <typename Call>
std::u16string GrowingCall(Call&& call) {
  std::vector<char16_t> buffer;
  DWORD size = call(nullptr, 0);
  // Repeats because the result may grow between two calls. For a full path of 4 characters the
  // first call reports 5, and the second, given 5 units, reports 4 and ends the loop.
  while (size > buffer.size()) {
    buffer.assign(size, u'\0');
    size = call(buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  if (size == 0) return {};
  return std::u16string(buffer.data(), size);
}

}  // namespace

std::u16string GetSpecialFolder(int id) { return GetSpecialFolderForUser(id, std::u16string()); }

// Gives an empty string when the folder cannot be determined. With a SID, a user folder is read
// from that user's hive under HKEY_USERS instead of the caller's.
std::u16string GetSpecialFolderForUser(int id, const std::u16string& sid) {
  Win32Registry registry;
  std::u16string keyPath = kShellFoldersKey;
  if (id > kLastMachineFolder) {
    if (!sid.empty()) {
      registry.SetRootKey(HKEY_USERS);
      keyPath = sid + u"\\" + kShellFoldersKey;
    } else {
      registry.SetRootKey(HKEY_CURRENT_USER);
    }
    registry.SetViewFlags(KEY_WOW64_64KEY);
  }
  std::u16string result;
  ReadShellFolder(registry, keyPath, id, result);
  bool found = true;
  if (!sid.empty() && id > kLastMachineFolder) {
    // Must come before ExpandEnvironment, which would replace %USERPROFILE% with the profile of
    // the calling process.
    ExpandUserProfile(result, sid);
    if (result.empty()) found = false;
  }
  if (found) {
    ExpandEnvironment(result);
    if (HasUnexpandedReference(result)) result.clear();
    if (!result.empty()) return result;
  }
  // The shell is asked without a user token and would answer for the caller, so a lookup for a SID
  // ends here with an empty result.
  if (!sid.empty()) return result;
  GetShellFolderPath(id, result);
  return result;
}

// Leaves path untouched if nothing could be read. The text is still unexpanded; for Profile it is
// just the reference, which the caller's expansion steps turn into a folder.
void ReadShellFolder(Win32Registry& registry, const std::u16string& keyPath, int id,
                     std::u16string& path) {
  if (id == Profile) {
    path = u"%USERPROFILE%";
    return;
  }
  std::u16string value;
  bool read = false;
  if (id == ProgramFiles) {
    read = registry.ReadString(std::u16string(kCurrentVersionKey),
                               std::u16string(u"ProgramFilesDir"), value);
  } else if (id == ProgramFilesX86) {
    // Falls back to ProgramFilesDir where the x86 value cannot be read.
    read = registry.ReadString(std::u16string(kCurrentVersionKey),
                               std::u16string(u"ProgramFilesDir (x86)"), value) ||
           registry.ReadString(std::u16string(kCurrentVersionKey),
                               std::u16string(u"ProgramFilesDir"), value);
  } else if (const char16_t* name = RegistryValueName(id)) {
    read = registry.ReadString(keyPath, std::u16string(name), value);
  }
  if (read) path = value;
}

// Without a readable profile path the result is cleared, which GetSpecialFolderForUser takes as
// not found.
void ExpandUserProfile(std::u16string& path, const std::u16string& sid) {
  Win32Registry registry;
  std::u16string profile;
  if (registry.ReadString(std::u16string(kProfileListKey) + u"\\" + sid,
                          std::u16string(u"ProfileImagePath"), profile))
    path = NorvString::ReplaceAll(path, u"%USERPROFILE%", profile);
  else
    path.clear();
}

void GetShellFolderPath(int id, std::u16string& path) {
  int csidl = CsidlFor(id);
  if (csidl == kNoShellFallback) return;
  // The full path keeps the loader from searching other directories for the library.
  std::u16string library = Combine(GetApiString(&GetSystemDirectoryW, nullptr), u"shell32.dll");
  HMODULE shell = LoadLibraryW(library.c_str());
  if (shell == nullptr) return;
  using Function = HRESULT (*)(void*, int, HANDLE, DWORD, LPWSTR);
  auto function = reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(shell, "SHGetFolderPathW")));
  if (function != nullptr) {
    char16_t buffer[MAX_PATH] = {};
    // Only S_OK is accepted; another success code such as S_FALSE leaves path as it was.
    if (function(nullptr, csidl, nullptr, 0, buffer) == S_OK) path = buffer;
  }
  FreeLibrary(shell);
}

void ExpandEnvironment(std::u16string& text) {
  std::u16string source = text;
  std::u16string expanded = GrowingCall([&](LPWSTR buffer, DWORD size) {
    return ExpandEnvironmentStringsW(source.c_str(), buffer, size);
  });
  // The size the call reports counts the terminator.
  if (!expanded.empty()) expanded.pop_back();
  text = expanded;
}

// Win32 calls differ in whether the buffer or its capacity comes first, so exactly one of the two
// pointers must be set; both or neither gives an empty string.
std::u16string GetApiString(BufferFirstFunction bufferFirst, CapacityFirstFunction capacityFirst) {
  if ((bufferFirst == nullptr) == (capacityFirst == nullptr)) return {};
  std::vector<char16_t> buffer(261);
  auto call = [&]() -> DWORD {
    return bufferFirst != nullptr ? bufferFirst(buffer.data(), static_cast<UINT>(buffer.size()))
                                  : capacityFirst(static_cast<DWORD>(buffer.size()), buffer.data());
  };
  DWORD count = call();
  // A count above the capacity is the size needed with the terminator. If 300 is reported for 261
  // units, the second call gets 300 and reports 299, the length alone.
  while (count > buffer.size()) {
    buffer.assign(count, u'\0');
    count = call();
  }
  if (count == 0) return {};
  return std::u16string(buffer.data(), count);
}

std::u16string GetTempFolder() { return GetApiString(nullptr, &GetTempPathW); }

// Joins with a single backslash if first has at most one at its end. An empty second part returns
// first without its trailing backslash.
std::u16string Combine(const std::u16string& first, const std::u16string& second) {
  if (first.empty()) return second;
  if (second.empty()) return RemoveTrailingBackslash(first);
  if (first.back() == u'\\') return first + second;
  return first + u"\\" + second;
}

std::u16string RemoveTrailingBackslash(std::u16string path) {
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  return path;
}

// Splits C:\a\b into C:\a and b, and a bare name into an empty parent and itself. Returns false,
// with both outputs unchanged, for an empty path, for \a, and for a path that ends in two
// backslashes.
bool SplitParent(const std::u16string& path, std::u16string& parent, std::u16string& leaf) {
  std::u16string p = RemoveTrailingBackslash(path);
  if (p.empty()) return false;
  size_t slash = p.rfind(u'\\');
  if (slash == std::u16string::npos) {
    parent.clear();
    leaf = p;
    return true;
  }
  if (slash == 0 || slash == p.size() - 1) return false;
  parent = p.substr(0, slash);
  leaf = p.substr(slash + 1);
  return true;
}

bool Exists(const std::u16string& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFile(const std::u16string& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsDirectory(const std::u16string& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates missing parents first, giving each new directory the same attributes. For a\b with
// neither present it recurses to a and then to the empty parent, which counts as existing, and
// creates a and a\b on the way back.
bool CreateDirectories(const std::u16string& path, LPSECURITY_ATTRIBUTES attributes) {
  if (path.empty()) return true;
  if (IsDirectory(path)) return true;
  std::u16string parent, leaf;
  if (!SplitParent(path, parent, leaf)) return false;
  if (!CreateDirectories(parent, attributes)) return false;
  if (CreateDirectoryW(path.c_str(), attributes)) return true;
  // Another process may have created it since the test above.
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS && IsDirectory(path)) return true;
  // IsDirectory may have changed the last error, so the one from CreateDirectoryW is put back for
  // the caller.
  SetLastError(error);
  return false;
}

// Refuses directories and missing paths. With atReboot, true can also mean that the file is still
// there and its removal is scheduled for the next restart.
bool DeleteFile(const std::u16string& path, bool atReboot) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  // DeleteFileW fails on a read-only file, so the attribute is cleared first.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (DeleteFileW(path.c_str())) return true;
  if (atReboot) return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
  return false;
}

// Makes the path absolute, then expands short 8.3 names, then lowers the case, so different
// spellings of one path can be compared. GetLongPathNameW needs an existing path, so a missing
// file gives an empty string.
std::u16string NormalizePath(const std::u16string& path) {
  std::u16string full = GrowingCall([&](LPWSTR buffer, DWORD size) {
    return GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
  // These calls report the length without the terminator once the buffer fits.
  if (full.empty()) return {};
  std::u16string longForm = GrowingCall(
      [&](LPWSTR buffer, DWORD size) { return GetLongPathNameW(full.c_str(), buffer, size); });
  if (longForm.empty()) return {};
  return NorvString::ToLower(longForm);
}

}  // namespace NorvPath
