// User profiles, the seeded shell-folder keys and environment blocks.
#include "win32/userenv.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "win32/file.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/security.h"
#include "win32/sid.h"
#include "win32/utf.h"
#include "win32/wts.h"

namespace win32::userenv {
namespace {

constexpr const char16_t* kProfileList =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char16_t* kShellFolders =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const char16_t* kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr const char16_t* kSessionEnvironment =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
// Counted in UTF-16 units: 1048576 of them, or 2 MiB of memory.
constexpr size_t kMaxBlockChars = 1 << 20;

struct NamedValue {
  const char16_t* name;
  const char16_t* value;
};

// Stored as REG_EXPAND_SZ with the references left in, so they are resolved by whoever reads the
// value, not when it is seeded.
constexpr NamedValue kMachineShellFolders[] = {
    {u"Common AppData", u"%ProgramData%"},
    {u"Common Desktop", u"%PUBLIC%\\Desktop"},
    {u"Common Start Menu", u"%ProgramData%\\Microsoft\\Windows\\Start Menu"},
    {u"Common Programs", u"%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs"},
    {u"Common Startup", u"%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
};

constexpr NamedValue kUserShellFolders[] = {
    {u"AppData", u"%USERPROFILE%\\AppData\\Roaming"},
    {u"Local AppData", u"%USERPROFILE%\\AppData\\Local"},
    {u"Desktop", u"%USERPROFILE%\\Desktop"},
    {u"Personal", u"%USERPROFILE%\\Documents"},
    {u"My Pictures", u"%USERPROFILE%\\Pictures"},
    {u"My Music", u"%USERPROFILE%\\Music"},
    {u"My Video", u"%USERPROFILE%\\Videos"},
    {u"Favorites", u"%USERPROFILE%\\Favorites"},
    {u"Start Menu", u"%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {u"Programs", u"%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {u"Startup",
     u"%USERPROFILE%\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {u"Cache", u"%USERPROFILE%\\AppData\\Local\\Microsoft\\Windows\\INetCache"},
};

// POSIX paths below the profile folder. Missing parents are made too, so the first entry alone
// creates the whole Start Menu chain.
constexpr const char* kProfileSubfolders[] = {
    "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
    "AppData/Local/Microsoft/Windows/INetCache",
    "AppData/Local/Temp",
    "Desktop",
    "Documents",
    "Pictures",
    "Music",
    "Videos",
    "Favorites",
};

struct Account {
  std::string login;
  gid_t gid = 0;
  std::string home;
};

// Gives nothing both for an unknown uid and for a failed lookup. The strings are copied into the
// result because the passwd fields point into the local buffer.
std::optional<Account> AccountFor(uid_t uid) {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  return Account{pw.pw_name, pw.pw_gid, pw.pw_dir != nullptr ? pw.pw_dir : "/"};
}

// Registry text is stored with its terminating zero, which counts in the size: C: takes three
// units, so 6 bytes.
std::vector<BYTE> TextBytes(const std::u16string& text) {
  std::vector<BYTE> bytes((text.size() + 1) * sizeof(char16_t));
  std::memcpy(bytes.data(), text.c_str(), bytes.size());
  return bytes;
}

// Sets a value only when the key does not hold it yet.
LSTATUS SeedValue(HKEY root, const std::u16string& key, REGSAM view, const std::u16string& name,
                  DWORD type, const std::vector<BYTE>& data) {
  HKEY opened = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE | view,
                               nullptr, &opened, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD existing = 0;
  // Asks only whether the value exists; its type and content are not compared. A value changed
  // after the first seeding therefore survives every later one.
  if (RegQueryValueExW(opened, name.c_str(), nullptr, &existing, nullptr, nullptr) != ERROR_SUCCESS)
    rc =
        RegSetValueExW(opened, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(opened);
  return rc;
}

LSTATUS SeedText(HKEY root, const std::u16string& key, REGSAM view, const std::u16string& name,
                 DWORD type, const std::u16string& text) {
  return SeedValue(root, key, view, name, type, TextBytes(text));
}

// Runs on every seeding and adds missing subfolders each time, but hands over ownership and sets
// the mode only when the profile folder itself was not there before.
void MakeProfileFolder(uid_t uid, const std::optional<Account>& account) {
  auto posix = win32::ToPosixPath(ProfileFolder(uid));
  if (!posix) return;
  std::error_code ec;
  // Must be asked before the subfolders are made, since making them creates the profile folder as
  // well.
  bool fresh = !std::filesystem::exists(*posix, ec);
  for (const char* sub : kProfileSubfolders) std::filesystem::create_directories(*posix / sub, ec);
  if (!fresh || uid == 0 || !account) return;
  // A new profile belongs to its account and is private to it.
  for (auto it = std::filesystem::recursive_directory_iterator(*posix, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, account->gid);
  (void)::chown(posix->c_str(), uid, account->gid);
  ::chmod(posix->c_str(), 0700);
}

// Folds only the ASCII letters a to z, so Path and PATH become one key while accented letters keep
// their case.
std::u16string Fold(std::u16string_view text) {
  std::u16string folded(text);
  for (auto& c : folded)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
  return folded;
}

using Variables =
    std::map<std::u16string, std::pair<std::u16string, std::u16string>>;  // folded → {name, value}

// The last call wins for both the value and the spelling of the name: setting Path and then PATH
// leaves one entry, written PATH. The order in which a block's sources are added is therefore
// their order of precedence.
void Set(Variables& vars, const std::u16string& name, const std::u16string& value) {
  vars[Fold(name)] = {name, value};
}

// Replaces %name% in one pass; an inserted value is not scanned again, so values that refer to
// each other cannot loop.
std::u16string Expand(const Variables& vars, const std::u16string& text) {
  std::u16string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find(u'%', pos);
    if (start == std::u16string::npos) break;
    size_t end = text.find(u'%', start + 1);
    if (end == std::u16string::npos) break;
    out += text.substr(pos, start - pos);
    auto it = vars.find(Fold(text.substr(start + 1, end - start - 1)));
    if (end > start + 1 && it != vars.end()) {
      out += it->second.second;
      pos = end + 1;
    } else {
      // An unknown name is kept as text, but its closing percent sign may open the next reference.
      // With only B known, as x, %A%B% first yields %A, then reads %B% and ends as %Ax.
      out += text.substr(start, end - start);
      pos = end;
    }
  }
  // Adds what follows the last reference, including a lone percent sign that has no partner.
  out += text.substr(std::min(pos, text.size()));
  return out;
}

// Reads the text values of a key into the block's variables, expanding references to what the
// block already holds.
void AddRegistryVariables(HKEY root, const std::u16string& key, Variables& vars) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
  // Errors on single values are skipped and not fatal, so the fixed limit is what ends the loop if
  // the enumeration keeps failing.
  for (DWORD index = 0; index < 1024; ++index) {
    char16_t name[256];
    // Both sizes are in-out arguments that the call overwrites, so they are set anew for each
    // value.
    DWORD nameChars = 256;
    DWORD type = 0;
    std::vector<BYTE> data(32768);
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS rc = RegEnumValueW(opened, index, name, &nameChars, nullptr, &type, data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Leaves out the key's unnamed default value, values that are not text and values too large
    // for the buffers.
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || nameChars == 0)
      continue;
    // The size may include one or more terminating zeros; left in, they would end the entry early
    // in the finished block.
    std::u16string value(reinterpret_cast<const char16_t*>(data.data()), size / sizeof(char16_t));
    while (!value.empty() && value.back() == 0) value.pop_back();
    std::u16string varName(name, nameChars);
    // Expansion sees the variables as they are at this moment. A stored PATH of %PATH%;/opt/bin
    // thus extends the path already in the block, and a reference to a value enumerated later
    // finds only its older content, if there is any.
    Set(vars, varName, type == REG_EXPAND_SZ ? Expand(vars, value) : value);
  }
  RegCloseKey(opened);
}

}  // namespace

// Uid 0 stands for the system account and has its profile outside C:\Users. Both results start
// with C:, which the block builder relies on when it cuts off the drive.
std::u16string ProfileFolder(uid_t uid) {
  if (uid == 0) return u"C:\\Windows\\System32\\config\\systemprofile";
  return u"C:\\Users\\" + identity::AccountNameForUid(uid);
}

// Can be run repeatedly, since values already present are left alone. The 64-bit and 32-bit
// registry views are seeded separately.
DWORD SeedMachine() {
  LSTATUS rc = ERROR_SUCCESS;
  auto keep = [&](LSTATUS status) {
    // Remembers the first failure only; the remaining values are still attempted.
    if (rc == ERROR_SUCCESS) rc = status;
  };
  for (const auto& v : kMachineShellFolders)
    keep(SeedText(HKEY_LOCAL_MACHINE, kShellFolders, KEY_WOW64_64KEY, v.name, REG_EXPAND_SZ,
                  v.value));
  keep(SeedText(HKEY_LOCAL_MACHINE, kCurrentVersion, KEY_WOW64_64KEY, u"ProgramFilesDir", REG_SZ,
                u"C:\\Program Files"));
  keep(SeedText(HKEY_LOCAL_MACHINE, kCurrentVersion, KEY_WOW64_64KEY, u"ProgramFilesDir (x86)",
                REG_SZ, u"C:\\Program Files (x86)"));
  keep(SeedText(HKEY_LOCAL_MACHINE, kCurrentVersion, KEY_WOW64_64KEY, u"CommonFilesDir", REG_SZ,
                u"C:\\Program Files\\Common Files"));
  // A 32-bit program sees the 32-bit folder as its program-files folder.
  keep(SeedText(HKEY_LOCAL_MACHINE, kCurrentVersion, KEY_WOW64_32KEY, u"ProgramFilesDir", REG_SZ,
                u"C:\\Program Files (x86)"));
  keep(SeedText(HKEY_LOCAL_MACHINE, kCurrentVersion, KEY_WOW64_32KEY, u"ProgramFilesDir (x86)",
                REG_SZ, u"C:\\Program Files (x86)"));
  for (const auto& v : kMachineShellFolders)
    keep(SeedText(HKEY_LOCAL_MACHINE, kShellFolders, KEY_WOW64_32KEY, v.name, REG_EXPAND_SZ,
                  v.value));
  return static_cast<DWORD>(rc);
}

DWORD SeedAccount(uid_t uid) {
  auto account = AccountFor(uid);
  // Uid 0 goes on without a passwd entry, because its profile path does not depend on one.
  if (!account && uid != 0) return ERROR_NONE_MAPPED;
  std::u16string sid = identity::SidStringForUid(uid);
  std::u16string entry = std::u16string(kProfileList) + u"\\" + sid;
  std::u16string image =
      uid == 0 ? u"%systemroot%\\system32\\config\\systemprofile" : ProfileFolder(uid);
  LSTATUS rc = ERROR_SUCCESS;
  auto keep = [&](LSTATUS status) {
    if (rc == ERROR_SUCCESS) rc = status;
  };
  // The profile list lies in the machine's part of the registry, so only a process with real uid 0
  // writes it. Other accounts still get their folder and their own keys below.
  if (::getuid() == 0) {
    keep(SeedText(HKEY_LOCAL_MACHINE, entry, KEY_WOW64_64KEY, u"ProfileImagePath", REG_EXPAND_SZ,
                  image));
    keep(SeedValue(HKEY_LOCAL_MACHINE, entry, KEY_WOW64_64KEY, u"Sid", REG_BINARY,
                   security::SidFromString(sid)));
    DWORD zero = 0;
    // A REG_DWORD is stored as its four raw bytes.
    std::vector<BYTE> zeroBytes(reinterpret_cast<BYTE*>(&zero), reinterpret_cast<BYTE*>(&zero) + 4);
    keep(SeedValue(HKEY_LOCAL_MACHINE, entry, KEY_WOW64_64KEY, u"Flags", REG_DWORD, zeroBytes));
    keep(SeedValue(HKEY_LOCAL_MACHINE, entry, KEY_WOW64_64KEY, u"State", REG_DWORD, zeroBytes));
  }
  MakeProfileFolder(uid, account);
  std::u16string userKey = sid + u"\\" + kShellFolders;
  for (const auto& v : kUserShellFolders)
    keep(SeedText(HKEY_USERS, userKey, 0, v.name, REG_EXPAND_SZ, v.value));
  return static_cast<DWORD>(rc);
}

}  // namespace win32::userenv

namespace userenv = win32::userenv;

namespace {

// The account and session a token stands for, as the entry points below need them.
struct LoadedProfile {
  uid_t uid;
  DWORD session;
};

// Turns a token into its account for all the entry points below. On failure it sets the last error
// itself and leaves the result untouched, so callers just return FALSE.
bool ProfileAccount(HANDLE token, LoadedProfile* out) {
  uid_t uid = 0;
  DWORD session = 0;
  if (!win32::wts::TokenAccount(token, &uid, &session)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *out = {uid, session};
  return true;
}

}  // namespace

BOOL LoadUserProfileW(HANDLE token, LPPROFILEINFOW profile) {
  // The user name only has to be present and not empty; the profile that gets loaded is chosen by
  // the token alone.
  if (profile == nullptr || profile->dwSize != sizeof(PROFILEINFOW) ||
      profile->lpUserName == nullptr || *profile->lpUserName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LoadedProfile account{};
  if (!ProfileAccount(token, &account)) return FALSE;
  // Root may load any profile, another account only its own.
  if (::getuid() != 0 && ::getuid() != account.uid) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  userenv::SeedAccount(account.uid);
  HKEY hive = nullptr;
  std::u16string sid = win32::identity::SidStringForUid(account.uid);
  // Opens the account's key below HKEY_USERS, creating it if seeding has not. The open key becomes
  // the profile handle, which the caller owns until it passes it to UnloadUserProfile.
  LSTATUS rc = RegCreateKeyExW(HKEY_USERS, sid.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &hive, nullptr);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  profile->hProfile = reinterpret_cast<HANDLE>(hive);
  return TRUE;
}

// Closes the key that LoadUserProfileW handed out. The token is checked first, so with an invalid
// one the key stays open.
BOOL UnloadUserProfile(HANDLE token, HANDLE profile) {
  LoadedProfile account{};
  if (!ProfileAccount(token, &account)) return FALSE;
  if (profile == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LSTATUS rc = RegCloseKey(reinterpret_cast<HKEY>(profile));
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

BOOL GetUserProfileDirectoryW(HANDLE token, LPWSTR profileDir, LPDWORD size) {
  LoadedProfile account{};
  if (!ProfileAccount(token, &account)) return FALSE;
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string folder = userenv::ProfileFolder(account.uid);
  // Sizes count characters with the terminating zero. C:\Users\dev has 12, so a buffer of 12 is
  // refused and 13 is reported; calling with a null buffer is the way to ask for the size.
  if (profileDir == nullptr || *size <= folder.size()) {
    *size = static_cast<DWORD>(folder.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(profileDir, folder.c_str(), (folder.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(folder.size() + 1);
  return TRUE;
}

extern char** environ;

// Layers the variables from general to specific: inherited ones, fixed machine values, the
// machine's registry, the account's values and last the account's registry. A later layer replaces
// an earlier one, so moving a step changes which value wins. On success the caller owns the block
// and frees it with DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  if (environment == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *environment = nullptr;
  // Without a token the block holds no account layer, only the inherited and machine variables.
  std::optional<LoadedProfile> account;
  if (token != nullptr) {
    LoadedProfile loaded{};
    if (!ProfileAccount(token, &loaded)) return FALSE;
    account = loaded;
  }
  userenv::Variables vars;
  if (inherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::u16string entry = win32::Utf8ToUtf16(*e);
      // The search starts at the second character because a name may itself begin with an equals
      // sign: =C:=C:\dir gives the name =C: and the value C:\dir. Entries with no further equals
      // sign are dropped.
      size_t eq = entry.find(u'=', 1);
      if (eq != std::u16string::npos) userenv::Set(vars, entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  // Read from this process even when nothing is to be inherited, so that programs can still be
  // found.
  const char* posixPath = std::getenv("PATH");
  for (const auto& [name, value] :
       std::initializer_list<std::pair<const char16_t*, const char16_t*>>{
           {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
           {u"CommonProgramFiles", u"C:\\Program Files\\Common Files"},
           {u"CommonProgramFiles(x86)", u"C:\\Program Files (x86)\\Common Files"},
           {u"CommonProgramW6432", u"C:\\Program Files\\Common Files"},
           {u"ComSpec", u"C:\\Windows\\system32\\cmd.exe"},
           {u"OS", u"Windows_NT"},
           {u"PATHEXT", u".COM;.EXE;.BAT;.CMD"},
           {u"PROCESSOR_ARCHITECTURE", u"AMD64"},
           {u"ProgramData", u"C:\\ProgramData"},
           {u"ProgramFiles", u"C:\\Program Files"},
           {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
           {u"ProgramW6432", u"C:\\Program Files"},
           {u"PUBLIC", u"C:\\Users\\Public"},
           {u"SystemDrive", u"C:"},
           {u"SystemRoot", u"C:\\Windows"},
           {u"windir", u"C:\\Windows"},
           {u"TEMP", u"C:\\Windows\\TEMP"},
           {u"TMP", u"C:\\Windows\\TEMP"},
       })
    userenv::Set(vars, name, value);
  userenv::Set(vars, u"COMPUTERNAME", win32::security::ComputerNetbiosName());
  // Programs of this machine are Linux programs: the search path stays the POSIX one.
  userenv::Set(
      vars, u"PATH",
      win32::Utf8ToUtf16(posixPath != nullptr ? posixPath : "/usr/local/bin:/usr/bin:/bin"));
  userenv::Set(vars, u"TOLM_ROOT", win32::Utf8ToUtf16(win32::machine::Root().string()));
  {
    PreserveLastError keepError;
    userenv::AddRegistryVariables(HKEY_LOCAL_MACHINE, userenv::kSessionEnvironment, vars);
  }
  if (account) {
    std::u16string profile = userenv::ProfileFolder(account->uid);
    std::u16string login = win32::identity::AccountNameForUid(account->uid);
    userenv::Set(vars, u"USERPROFILE", profile);
    userenv::Set(vars, u"USERNAME", login);
    userenv::Set(vars, u"USERDOMAIN",
                 account->uid == 0 ? u"NT AUTHORITY" : win32::security::ComputerNetbiosName());
    userenv::Set(vars, u"APPDATA", profile + u"\\AppData\\Roaming");
    userenv::Set(vars, u"LOCALAPPDATA", profile + u"\\AppData\\Local");
    userenv::Set(vars, u"HOMEDRIVE", u"C:");
    // Drops the two characters of the drive: C:\Users\dev becomes \Users\dev, which together with
    // HOMEDRIVE gives the full path again.
    userenv::Set(vars, u"HOMEPATH", profile.substr(2));
    // Uid 0 keeps the machine-wide TEMP and TMP set further up.
    if (account->uid != 0) {
      userenv::Set(vars, u"TEMP", profile + u"\\AppData\\Local\\Temp");
      userenv::Set(vars, u"TMP", profile + u"\\AppData\\Local\\Temp");
    }
    userenv::Set(vars, u"TOLM_SESSION_ID", win32::Utf8ToUtf16(std::to_string(account->session)));
    // Without a passwd entry these three are not set here, so inherited values, if there are any,
    // remain.
    if (auto posix = userenv::AccountFor(account->uid)) {
      userenv::Set(vars, u"HOME", win32::Utf8ToUtf16(posix->home));
      userenv::Set(vars, u"USER", win32::Utf8ToUtf16(posix->login));
      userenv::Set(vars, u"LOGNAME", win32::Utf8ToUtf16(posix->login));
    }
    PreserveLastError keepError;
    std::u16string sid = win32::identity::SidStringForUid(account->uid);
    // Comes last so that the account's own settings can override or refer to everything above,
    // USERPROFILE included.
    userenv::AddRegistryVariables(HKEY_USERS, sid + u"\\Environment", vars);
  }
  std::u16string block;
  // The map is ordered by folded name, which gives the case-insensitive order Windows uses for
  // environment blocks.
  for (const auto& [folded, entry] : vars) {
    block += entry.first + u"=" + entry.second;
    block.push_back(0);
    // Checked after each entry, so the text can pass the limit by at most one entry. Nothing has
    // been allocated yet, and the caller's pointer is still null.
    if (block.size() > userenv::kMaxBlockChars) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  if (block.empty()) block.push_back(0);
  // A second zero after the last entry's own ends the block: A=1 and B=2 take 4 units each plus
  // this one, 9 units or 18 bytes.
  block.push_back(0);
  // Must stay malloc, since DestroyEnvironmentBlock releases the block with free.
  void* memory = std::malloc(block.size() * sizeof(char16_t));
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(memory, block.data(), block.size() * sizeof(char16_t));
  *environment = memory;
  return TRUE;
}

// A null block is accepted, as free ignores null.
BOOL DestroyEnvironmentBlock(LPVOID environment) {
  std::free(environment);
  return TRUE;
}
