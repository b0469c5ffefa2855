// The Windows view of the process environment, and the path queries of the file interface.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "file_internal.h"
#include "win32/file.h"
#include "win32/identity.h"
#include "win32/utf.h"

// Answers the Windows environment, path, temporary-name and current-directory calls from the POSIX
// environment and file system. GetWindowsEnvironmentVariable lays the process's own environ over a
// table of Windows defaults; variable expansion and the temporary path use the same lookup, so
// they agree with GetEnvironmentVariableW. Setting a variable edits environ and the set of removed
// defaults under one mutex, which the lookup takes too. Path queries parse the Windows text before
// they touch the disk, and CopyOutString hands results back under the Windows size rule.
extern char** environ;

namespace win32::detail {
namespace {

constexpr size_t kMaxExpandedChars = 32767;

struct EnvironmentState {
  std::mutex mutex;  // guards the process environment (getenv/setenv) for these calls and removed
  std::set<std::u16string> removedDefaults;  // folded names of defaults the process removed
};

EnvironmentState& Environment() {
  static auto* state = new EnvironmentState;  // never destroyed: used during exit
  return *state;
}

// Folds unit by unit, so the length never changes. Names on both sides of a comparison must pass
// through here.
std::u16string Folded(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) c = FoldCase(c);
  return folded;
}

std::u16string UserProfile() {
  // The effective user decides, not the one who started the process. Uid 0 gets the system
  // profile, so its APPDATA becomes C:\Windows\System32\config\systemprofile\AppData\Roaming.
  uid_t uid = ::geteuid();
  if (uid == 0) return u"C:\\Windows\\System32\\config\\systemprofile";
  return u"C:\\Users\\" + identity::AccountNameForUid(uid);
}

std::u16string ComputerName() {
  // The zeroed array and the one byte held back keep the name terminated even if gethostname cuts
  // it short.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == 0) return u"LOCALHOST";
  std::u16string name = Utf8ToUtf16(host);
  // Only the first label counts, cut to 15 characters and then folded: "workstation-lab-07.lan"
  // becomes "workstation-lab-07", then "WORKSTATION-LAB".
  if (auto dot = name.find(u'.'); dot != std::u16string::npos) name.resize(dot);
  if (name.size() > 15) name.resize(15);
  for (char16_t& c : name) c = FoldCase(c);
  return name;
}

// The variables every Windows process has, for those the process environment does not set.
std::optional<std::u16string> DefaultVariable(const std::u16string& folded) {
  // The comparisons are exact and the literals upper case, so the caller must pass a folded name;
  // "Path" unfolded would find nothing.
  if (folded == u"SYSTEMROOT" || folded == u"WINDIR") return u"C:\\Windows";
  if (folded == u"SYSTEMDRIVE") return u"C:";
  if (folded == u"PROGRAMDATA" || folded == u"ALLUSERSPROFILE") return u"C:\\ProgramData";
  if (folded == u"PROGRAMFILES" || folded == u"PROGRAMW6432") return u"C:\\Program Files";
  if (folded == u"PROGRAMFILES(X86)") return u"C:\\Program Files (x86)";
  if (folded == u"COMMONPROGRAMFILES" || folded == u"COMMONPROGRAMW6432")
    return u"C:\\Program Files\\Common Files";
  if (folded == u"COMMONPROGRAMFILES(X86)") return u"C:\\Program Files (x86)\\Common Files";
  if (folded == u"PUBLIC") return u"C:\\Users\\Public";
  if (folded == u"TEMP" || folded == u"TMP") return u"C:\\Windows\\Temp";
  if (folded == u"USERPROFILE") return UserProfile();
  if (folded == u"APPDATA") return UserProfile() + u"\\AppData\\Roaming";
  if (folded == u"LOCALAPPDATA") return UserProfile() + u"\\AppData\\Local";
  if (folded == u"USERNAME") return identity::AccountNameForUid(::geteuid());
  if (folded == u"COMPUTERNAME") return ComputerName();
  if (folded == u"OS") return u"Windows_NT";
  if (folded == u"PATHEXT") return u".COM;.EXE;.BAT;.CMD";
  if (folded == u"PATH") return u"C:\\Windows\\system32;C:\\Windows";
  return std::nullopt;
}

// The name as the process environment spells it, without regard to case (lock held).
std::optional<std::string> EnvironmentName(const std::u16string& folded) {
  // A linear scan, needed because getenv compares case exactly. The first match wins when several
  // spellings exist.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    // Entries with no "=" or with nothing before it have no usable name.
    if (eq == nullptr || eq == *entry) continue;
    std::string name(*entry, eq - *entry);
    if (Folded(Utf8ToUtf16(name)) == folded) return name;
  }
  return std::nullopt;
}

}  // namespace

// Looks for the exact spelling first, then for any other spelling, and last for a default that was
// not removed. An empty variable counts as set and gives an empty string; nullopt means there is
// no such variable.
std::optional<std::u16string> GetWindowsEnvironmentVariable(std::u16string_view name) {
  if (name.empty()) return std::nullopt;
  std::u16string folded = Folded(name);
  auto defaultValue = DefaultVariable(folded);
  auto& state = Environment();
  // Held until the value has been converted, because getenv returns a pointer into the environment
  // that a concurrent setenv or unsetenv could invalidate.
  std::lock_guard lock(state.mutex);
  std::string narrow = Utf16ToUtf8(name);
  const char* value = std::getenv(narrow.c_str());
  if (value == nullptr)
    if (auto spelled = EnvironmentName(folded)) value = std::getenv(spelled->c_str());
  // A POSIX path in a variable that Windows defines (TEMP=/tmp from the Linux session) means
  // nothing to Windows code: the Windows value stands.
  if (value != nullptr && !(defaultValue && value[0] == '/')) return Utf8ToUtf16(value);
  // The removed set matters only here: a value really present in the environment is returned
  // before it is consulted.
  if (defaultValue && state.removedDefaults.count(folded) == 0) return defaultValue;
  return std::nullopt;
}

DWORD CopyOutString(std::u16string_view text, LPWSTR buffer, DWORD size) {
  // The two results cannot be confused: a copied text returns less than size, a refused one
  // returns at least size + 1 when a buffer was given. "C:\Windows" has 10 characters, so size 10
  // returns 11 and writes nothing, while size 11 copies and returns 10.
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

DWORD NotFoundError(const std::filesystem::path& posixPath) {
  struct stat st {};
  std::filesystem::path parent = posixPath.parent_path();
  // Only the direct parent is examined. For a missing /x/a the answer is "file not found" if /x is
  // a folder, but "path not found" if /x is missing or is a regular file.
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

}  // namespace win32::detail

using win32::detail::CopyOutString;

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto value = win32::detail::GetWindowsEnvironmentVariable(
      std::u16string_view(name, win32::U16Length(name)));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // An empty value that fits returns 0, the same as a failure. The cleared last error is what lets
  // the caller tell them apart.
  if (value->empty()) SetLastError(ERROR_SUCCESS);
  return CopyOutString(*value, buffer, size);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string_view nameView(name, win32::U16Length(name));
  // "=" separates name from value in environ, so a name containing it could not be found again.
  if (nameView.find(u'=') != std::u16string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string folded = win32::detail::Folded(nameView);
  auto& state = win32::detail::Environment();
  // One lock covers the removal and the new value, so no lookup through this lock sees the
  // variable missing in between. The loop searches afresh after each unsetenv, since that changes
  // environ, and ends only when every spelling ("Path", "PATH") is gone.
  std::lock_guard lock(state.mutex);
  while (auto spelled = win32::detail::EnvironmentName(folded)) ::unsetenv(spelled->c_str());
  if (value == nullptr) {
    // Without this record a deleted variable such as TEMP would come back with its default at the
    // next lookup.
    state.removedDefaults.insert(folded);
    return TRUE;
  }
  state.removedDefaults.erase(folded);
  std::string narrowValue = win32::Utf16ToUtf8(std::u16string_view(value, win32::U16Length(value)));
  if (::setenv(win32::Utf16ToUtf8(nameView).c_str(), narrowValue.c_str(), 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// Scans once from left to right; inserted values are not expanded again. The return value counts
// the terminating NUL, unlike that of GetEnvironmentVariableW.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string_view text(source, win32::U16Length(source));
  std::u16string result;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == u'%') {
      size_t close = text.find(u'%', i + 1);
      // The name between the signs must not be empty. In "%%OS%" the first sign is therefore
      // copied as it is, and the second opens the name, giving "%Windows_NT".
      if (close != std::u16string_view::npos && close > i + 1) {
        std::u16string_view name = text.substr(i + 1, close - i - 1);
        if (auto value = win32::detail::GetWindowsEnvironmentVariable(name)) {
          result += *value;
        } else {
          // An unknown name stays in the text with both of its percent signs.
          result += text.substr(i, close - i + 1);
        }
        i = close + 1;
      } else {
        result += u'%';
        ++i;
      }
    } else {
      result += text[i++];
    }
    // Checked after each step, so growth stops early. Exactly 32767 characters still pass, the NUL
    // not included.
    if (result.size() > win32::detail::kMaxExpandedChars) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
  }
  DWORD copied = CopyOutString(result, destination, size);
  // CopyOutString counts the NUL only when the text did not fit. Adding it here makes both cases
  // agree: "%OS%" gives 11 whether or not the 10 characters were copied.
  return copied == result.size() ? copied + 1 : copied;
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto full = win32::FullWindowsPath(std::u16string_view(fileName, win32::U16Length(fileName)));
  if (!full) return 0;
  DWORD result = CopyOutString(*full, buffer, bufferLength);
  if (filePart != nullptr) {
    *filePart = nullptr;
    // The length equals the result only if the text was copied, so the pointer never refers to an
    // unwritten buffer. For "C:\a\b" it points at index 5, the "b"; a path ending in a backslash
    // has no file part and leaves null.
    if (result == full->size() && !full->empty() && full->back() != u'\\')
      *filePart = buffer + full->rfind(u'\\') + 1;
  }
  return result;
}

static DWORD ExistingLongPath(LPCWSTR path, LPWSTR buffer, DWORD bufferLength) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto parsed = win32::detail::ParseWindowsPath(std::u16string_view(path, win32::U16Length(path)));
  if (!parsed) return 0;
  bool exists = false;
  auto posix = win32::detail::ResolvePosix(*parsed, &exists);
  if (!posix) return 0;
  if (!exists) {
    SetLastError(win32::detail::NotFoundError(*posix));
    return 0;
  }
  // Built back from the resolved path rather than from the caller's text.
  std::u16string text = win32::ToWindowsPath(*posix);
  // Keeps the caller's trailing separator, without doubling the one a root already has.
  if (parsed->trailingSeparator && text.back() != u'\\') text += u'\\';
  return CopyOutString(text, buffer, bufferLength);
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  return ExistingLongPath(shortPath, longPath, bufferLength);
}

// Linux keeps no short (8.3) names; the long name is the short one, as on a volume without them.
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength) {
  return ExistingLongPath(longPath, shortPath, bufferLength);
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  std::u16string folder;
  // TMP and TEMP have defaults, so a later name is reached only when the earlier one was removed,
  // is empty or does not parse.
  for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE"}) {
    if (auto value = win32::detail::GetWindowsEnvironmentVariable(name); value && !value->empty()) {
      // A candidate that fails to parse is merely passed over, so its error must not reach the
      // caller.
      PreserveLastError keep;
      if (auto full = win32::FullWindowsPath(*value)) {
        folder = *full;
        break;
      }
    }
  }
  if (folder.empty()) folder = u"C:\\Windows";
  // Callers append a file name directly, so the result must end in a backslash. The folder itself
  // is not checked for existence.
  if (folder.back() != u'\\') folder += u'\\';
  return CopyOutString(folder, buffer, bufferLength);
}

// Builds folder, up to three prefix characters, a hexadecimal number and ".TMP": "C:\T", "backup"
// and 0x1A give "C:\T\bac1A.TMP". A nonzero number only forms the name; zero searches for a free
// one and leaves an empty file there to reserve it.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
  if (pathName == nullptr || tempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string base(pathName, win32::U16Length(pathName));
  if (base.empty() || base.back() != u'\\') base += u'\\';
  if (prefixString != nullptr)
    base += std::u16string_view(prefixString, std::min<size_t>(3, win32::U16Length(prefixString)));
  auto nameFor = [&](UINT number) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%X", number);
    return base + win32::Utf8ToUtf16(hex) + u".TMP";
  };
  auto copy = [&](const std::u16string& name) -> bool {
    // No buffer size is passed in, so the caller must provide MAX_PATH units; the NUL has to fit
    // within them.
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return false;
    }
    std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return true;
  };
  if (unique != 0) {
    unique &= 0xFFFF;
    return copy(nameFor(unique)) ? unique : 0;
  }
  UINT start = (static_cast<UINT>(GetTickCount()) ^ static_cast<UINT>(::getpid())) & 0xFFFF;
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // Runs through 1 to 65535, each once, from a start that differs between processes. Zero is
    // left out because it is the failure result.
    UINT number = (start + i) % 0xFFFF + 1;
    std::u16string name = nameFor(number);
    // CREATE_NEW makes the test and the creation one step, so two callers cannot both win the same
    // name.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      // The caller never learns a name that could not be copied, so the file just created is
      // removed again.
      if (!copy(name)) {
        DeleteFileW(name.c_str());
        return 0;
      }
      return number;
    }
    DWORD error = GetLastError();
    // Only a name already in use is worth another try. Something like a missing folder would fail
    // for each number, so it ends the search with CreateFileW's error.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  return CopyOutString(win32::CurrentDirectory(), buffer, bufferLength);
}

// Nothing is stored until the path is known to be an existing folder, so a failed call keeps the
// previous directory.
BOOL SetCurrentDirectoryW(LPCWSTR pathName) {
  if (pathName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto parsed =
      win32::detail::ParseWindowsPath(std::u16string_view(pathName, win32::U16Length(pathName)));
  if (!parsed) return FALSE;
  auto posix = win32::detail::ResolvePosix(*parsed);
  if (!posix) return FALSE;
  struct stat st {};
  if (::stat(posix->c_str(), &st) != 0) {
    SetLastError(win32::detail::NotFoundError(*posix));
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  win32::detail::SetCurrentDirectoryPath(*parsed);
  return TRUE;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return CopyOutString(u"C:\\Windows\\System32", buffer, size);
}

// A fixed answer: changing the SYSTEMROOT or WINDIR variable does not affect it.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  return CopyOutString(u"C:\\Windows", buffer, size);
}

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  return CopyOutString(u"C:\\Windows\\SysWOW64", buffer, size);
}
