// The shell: special folders, ShellExecuteExW with associations and elevation, COM bookkeeping.
#include "win32/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "win32/file.h"
#include "win32/identity.h"
#include "win32/module.h"
#include "win32/path.h"
#include "win32/process.h"
#include "win32/userenv.h"
#include "win32/utf.h"
#include "win32/wts.h"

namespace win32::shell {
namespace {

// The COM state of one thread. The model has a meaning only while count is above zero; the next
// first initialisation overwrites it.
struct ComState {
  int count = 0;
  DWORD model = COINIT_MULTITHREADED;
};
thread_local ComState t_com;
// Threads of the process that hold the multithreaded apartment; while any does, every other
// thread that never initialised COM belongs to it implicitly.
std::atomic<int> g_mtaThreads{0};

// Read only for the "runas" verb, and only after the account itself has been found eligible.
std::atomic<bool> g_declineElevation{false};

std::mutex g_noticeMutex;
// Guarded by g_noticeMutex.
std::function<void(const std::u16string&)> g_refusedElevationNotice;

// Copies the callback under the lock and calls it after the lock is released, so the callback may
// itself replace the notice without a deadlock.
void TellRefusedElevation(const std::u16string& file) {
  std::function<void(const std::u16string&)> notice;
  {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    notice = g_refusedElevationNotice;
  }
  if (notice) {
    PreserveLastError keep;
    notice(file);
  }
}

// One special folder. A per-user tail starts with a backslash because it is appended directly to
// the profile path; the empty tail stands for the profile itself.
struct FolderRow {
  int csidl;
  bool perUser;
  const char16_t* tail;  // below the profile (per user) or a full path (machine)
};

constexpr FolderRow kFolders[] = {
    {CSIDL_COMMON_APPDATA, false, u"C:\\ProgramData"},
    {CSIDL_COMMON_DESKTOPDIRECTORY, false, u"C:\\Users\\Public\\Desktop"},
    {CSIDL_COMMON_STARTMENU, false, u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},
    {CSIDL_COMMON_PROGRAMS, false, u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    {CSIDL_COMMON_STARTUP, false,
     u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {CSIDL_PROGRAM_FILES, false, u"C:\\Program Files"},
    {CSIDL_PROGRAM_FILESX86, false, u"C:\\Program Files (x86)"},
    {CSIDL_WINDOWS, false, u"C:\\Windows"},
    {CSIDL_SYSTEM, false, u"C:\\Windows\\System32"},
    {CSIDL_APPDATA, true, u"\\AppData\\Roaming"},
    {CSIDL_LOCAL_APPDATA, true, u"\\AppData\\Local"},
    {CSIDL_DESKTOP, true, u"\\Desktop"},
    {CSIDL_DESKTOPDIRECTORY, true, u"\\Desktop"},
    {CSIDL_PERSONAL, true, u"\\Documents"},
    {CSIDL_MYPICTURES, true, u"\\Pictures"},
    {CSIDL_MYMUSIC, true, u"\\Music"},
    {CSIDL_MYVIDEO, true, u"\\Videos"},
    {CSIDL_FAVORITES, true, u"\\Favorites"},
    {CSIDL_STARTMENU, true, u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
    {CSIDL_PROGRAMS, true, u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {CSIDL_STARTUP, true, u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {CSIDL_INTERNET_CACHE, true, u"\\AppData\\Local\\Microsoft\\Windows\\INetCache"},
    {CSIDL_PROFILE, true, u""},
};

// Folds ASCII letters only; other characters pass through unchanged, so the result does not depend
// on a locale.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c; }

std::u16string LowerText(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = Lower(c);
  return out;
}

// Reads the default value of a key below HKEY_CLASSES_ROOT in two calls, first for the size and
// then for the text. RRF_NOEXPAND leaves environment references in the text as they are stored.
std::optional<std::u16string> ClassesText(const std::u16string& subKey) {
  DWORD size = 0;
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  // The size counts bytes, so the upper limit of 65536 allows 32768 characters including the NUL.
  if (RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), nullptr, kFlags, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(char16_t) || size > 65536)
    return std::nullopt;
  std::u16string text(size / sizeof(char16_t), u'\0');
  // A value that has grown since the first call no longer fits and is reported as absent.
  if (RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), nullptr, kFlags, nullptr, text.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The size included the terminator, so the text is cut at its first NUL; otherwise the NUL would
  // end up inside key paths and command lines.
  text.resize(U16Length(text.c_str()));
  return text;
}

// The command of the file's association for the verb, or nothing.
std::optional<std::u16string> AssociationCommand(const std::u16string& file,
                                                 const std::u16string& verb, bool isFolder) {
  // The class whose "shell" key holds the command: "Folder" for folders, the scheme for addresses,
  // or the class registered for the extension.
  std::u16string progId;
  size_t colon = file.find(u':');
  if (isFolder) {
    progId = u"Folder";
  } else if (colon != std::u16string::npos && colon >= 2 &&
             file.find_first_of(u"\\/") > colon) {  // "scheme:..." but not "C:\..."
    progId = file.substr(0, colon);
  } else {
    size_t slash = file.find_last_of(u"\\/");
    size_t dot = file.rfind(u'.');
    // A dot before the last separator belongs to a folder name: "C:\a.b\readme" has no extension
    // and therefore no association.
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash))
      return std::nullopt;
    // The lookup has two steps for files: the key ".txt" names a class, and the command is read
    // from that class.
    auto cls = ClassesText(file.substr(dot));
    if (!cls || cls->empty()) return std::nullopt;
    progId = *cls;
  }
  return ClassesText(progId + u"\\shell\\" + verb + u"\\command");
}

// Fills in %1, %l or %L with the file and %* with the parameters; any other percent sign is copied
// as it stands. The template app.exe "%1" %* with the file C:\a.txt and the parameters -x becomes
// app.exe "C:\a.txt" -x. The file goes in without added quotes, since templates carry their own.
std::u16string FillTemplate(const std::u16string& command, const std::u16string& file,
                            const std::u16string& params) {
  std::u16string out;
  bool usedFile = false;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] == u'%' && i + 1 < command.size()) {
      char16_t next = command[i + 1];
      if (next == u'1' || next == u'l' || next == u'L') {
        out += file;
        usedFile = true;
        ++i;
        continue;
      }
      if (next == u'*') {
        out += params;
        ++i;
        continue;
      }
    }
    out += command[i];
  }
  // A template that never mentions the file still has to receive it, so it is added as a last
  // argument.
  if (!usedFile) out += u" " + process::QuoteArgument(file);
  return out;
}

// Decides by the last path component alone, without touching the disk. "notepad" and
// "C:\Tools\Run.EXE" are programs, "report.txt" is not.
bool IsProgramName(const std::u16string& file) {
  // A "scheme:" address is never a program, whatever its last part looks like.
  const size_t colon = file.find(u':');
  if (colon != std::u16string::npos && colon >= 2 && file.find_first_of(u"\\/") > colon)
    return false;
  std::u16string lower = LowerText(file);
  size_t slash = lower.find_last_of(u"\\/");
  std::u16string name = slash == std::u16string::npos ? lower : lower.substr(slash + 1);
  size_t dot = name.rfind(u'.');
  // A name without an extension counts as a program, so it goes to the program lookup and not to
  // the associations.
  if (dot == std::u16string::npos) return true;
  std::u16string ext = name.substr(dot);
  return ext == u".exe" || ext == u".com" || ext == u".bat" || ext == u".cmd";
}

// Common failure exit of ShellExecuteExW: fills both error channels, hInstApp and the last error,
// and returns FALSE so that callers can return its result directly.
BOOL Finish(SHELLEXECUTEINFOW* info, DWORD error, int seCode) {
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(seCode));
  SetLastError(error);
  return FALSE;
}

// Translates an error into the older code kept in hInstApp. Errors without a code of their own
// become SE_ERR_ACCESSDENIED; the exact value is still available as the last error.
int SeCodeFor(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
      return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED:
      return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
      return SE_ERR_OOM;
    case ERROR_NO_ASSOCIATION:
      return SE_ERR_NOASSOC;
    default:
      return SE_ERR_ACCESSDENIED;
  }
}

}  // namespace

// Makes the functions available under their Windows library names. The inner cast to void (*)() is
// the usual way to convert between unrelated function types without a compiler warning;
// CoUninitialize already has that type and needs no such step.
void RegisterSystemLibraries() {
  RegisterSystemExport(u"shell32.dll", "SHGetFolderPathW",
                       reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&SHGetFolderPathW)));
  RegisterSystemExport(u"shell32.dll", "ShellExecuteExW",
                       reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&ShellExecuteExW)));
  RegisterSystemExport(u"ole32.dll", "CoInitializeEx",
                       reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&CoInitializeEx)));
  RegisterSystemExport(u"ole32.dll", "CoUninitialize", reinterpret_cast<FARPROC>(&CoUninitialize));
  RegisterSystemExport(
      u"user32.dll", "GetForegroundWindow",
      reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&GetForegroundWindow)));
}

int ComInitializeCountForTesting() { return t_com.count; }

// A snapshot: other threads may enter or leave the apartment before the caller uses the number.
int MultithreadedApartmentThreads() { return g_mtaThreads.load(); }

// The flag is stored inverted and holds for the whole process, not just the calling thread.
void SetElevationConsentForTesting(bool accept) { g_declineElevation = !accept; }

void SetRefusedElevationNotice(std::function<void(const std::u16string& file)> notice) {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  g_refusedElevationNotice = std::move(notice);
}

}  // namespace win32::shell

namespace shell = win32::shell;

// Looks the folder up in kFolders and writes its Windows path. The buffer has no size parameter,
// so the caller must provide MAX_PATH characters.
HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE token, DWORD flags, LPWSTR path) {
  if (path == nullptr || flags > SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
  // Cleared first, so that the failures below leave an empty string in the buffer.
  path[0] = 0;
  // The low byte selects the folder and the rest carries flags. CSIDL_COMMON_APPDATA with the
  // create flag is 0x8023: the id is 0x23 and create is true. Any other flag is refused.
  int id = csidl & 0xFF;
  bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
  if ((csidl & ~(0xFF | CSIDL_FLAG_CREATE)) != 0) return E_INVALIDARG;
  // Without a token the folders are those of the process's real user; with one, TokenAccount
  // replaces the uid.
  uid_t uid = ::getuid();
  if (token != nullptr && !win32::wts::TokenAccount(token, &uid, nullptr)) return E_HANDLE;
  for (const auto& row : shell::kFolders) {
    if (row.csidl != id) continue;
    std::u16string folder = row.perUser ? win32::userenv::ProfileFolder(uid) + row.tail : row.tail;
    // A path of exactly MAX_PATH characters is refused as well, because its NUL would no longer
    // fit.
    if (folder.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    if (create) {
      if (auto posix = win32::ToPosixPath(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(*posix, ec);
      }
    }
    std::memcpy(path, folder.c_str(), (folder.size() + 1) * sizeof(char16_t));
    return S_OK;
  }
  return E_INVALIDARG;
}

// Resolves the file either to a program or to an association's command, then starts both through
// the same CreateProcessW call. Failures go through shell::Finish once info is known to be
// non-null.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->hProcess = nullptr;
  if (info->cbSize != sizeof(SHELLEXECUTEINFOW) || info->lpFile == nullptr || *info->lpFile == 0)
    return shell::Finish(info, ERROR_INVALID_PARAMETER, SE_ERR_FNF);
  std::u16string file(info->lpFile);
  // A missing or empty verb means "open". Lower case lets the comparisons below accept "RunAs" as
  // well.
  std::u16string verb =
      info->lpVerb != nullptr && *info->lpVerb != 0 ? shell::LowerText(info->lpVerb) : u"open";
  std::u16string params = info->lpParameters != nullptr ? std::u16string(info->lpParameters) : u"";

  if (verb == u"runas") {
    // An administrator's prompt is accepted; anyone else's is declined unless the machine is
    // configured to grant it. A granted prompt starts the program under the caller's account:
    // this machine has no other credentials to start it with.
    bool mayElevate = win32::identity::IsAdministratorUid(::getuid()) ||
                      win32::identity::ElevationGrantedToEveryAccount();
    if (!mayElevate) {
      // The notice is given only when the account is not eligible; a prompt declined through the
      // test setting returns the same error without it.
      shell::TellRefusedElevation(file);
      return shell::Finish(info, ERROR_CANCELLED, SE_ERR_ACCESSDENIED);
    }
    if (shell::g_declineElevation) return shell::Finish(info, ERROR_CANCELLED, SE_ERR_ACCESSDENIED);
  }

  std::u16string commandLine;
  std::optional<std::u16string> application;
  bool isFolder = false;
  {
    PreserveLastError keep;
    // A path that cannot be converted or does not exist just leaves isFolder false, so addresses
    // such as "https:..." go on to the association lookup.
    if (auto posix = win32::ToPosixPath(file)) {
      struct stat st {};
      isFolder = ::stat(posix->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
  }
  // Other verbs on a program, for example "edit" on a .bat file, are looked up as associations.
  // The folder test comes first because a folder without a dot in its name would pass for a
  // program.
  if (!isFolder && shell::IsProgramName(file) && (verb == u"open" || verb == u"runas")) {
    auto program = win32::process::ProgramFile(file);
    if (!program) {
      DWORD error = GetLastError();
      return shell::Finish(info, error, shell::SeCodeFor(error));
    }
    // Naming the program separately keeps CreateProcessW from having to find its end in the
    // command line. For an association it stays empty, and the program is taken from the start of
    // the command.
    application = file;
    commandLine = win32::process::QuoteArgument(file);
    if (!params.empty()) commandLine += u" " + params;
  } else {
    // A document has no separate elevated command here, so "runas" uses the one for "open".
    auto command = shell::AssociationCommand(file, verb == u"runas" ? u"open" : verb, isFolder);
    if (!command) return shell::Finish(info, ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC);
    commandLine = shell::FillTemplate(*command, file, params);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // CreateProcessW may write into its command line argument, so it gets a modifiable copy.
  std::u16string mutableLine = commandLine;
  DWORD flags = (info->fMask & SEE_MASK_NO_CONSOLE) ? CREATE_NEW_CONSOLE : 0;
  if (!CreateProcessW(application ? application->c_str() : nullptr, mutableLine.data(), nullptr,
                      nullptr, FALSE, flags, nullptr, info->lpDirectory, &startup, &created)) {
    DWORD error = GetLastError();
    return shell::Finish(info, error, shell::SeCodeFor(error));
  }
  // The thread handle is of no use to the caller and is closed at once. The process handle passes
  // to the caller, who must close it, only when SEE_MASK_NOCLOSEPROCESS is set.
  CloseHandle(created.hThread);
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS)
    info->hProcess = created.hProcess;
  else
    CloseHandle(created.hProcess);
  // By convention a value above 32 in hInstApp means success; the SE_ERR codes are not above it.
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Counts initialisations per thread: the first returns S_OK, further ones with the same model
// return S_FALSE. Both must be balanced by a CoUninitialize.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit) {
  constexpr DWORD kKnown =
      COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (reserved != nullptr || (coInit & ~kKnown) != 0) return E_INVALIDARG;
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  auto& com = shell::t_com;
  if (com.count == 0) {
    com.model = model;
    com.count = 1;
    // Counted once per thread, at its first initialisation, so that the matching last
    // CoUninitialize takes it back exactly once.
    if (model == COINIT_MULTITHREADED) ++shell::g_mtaThreads;
    return S_OK;
  }
  // The count stays unchanged here, so a call that fails this way must not be balanced by a
  // CoUninitialize.
  if (com.model != model) return RPC_E_CHANGED_MODE;
  ++com.count;
  return S_FALSE;
}

void CoUninitialize() {
  auto& com = shell::t_com;
  // Surplus calls do nothing. After two initialisations the first call lowers the count to 1, and
  // only the second leaves the apartment.
  if (com.count > 0 && --com.count == 0 && com.model == COINIT_MULTITHREADED) --shell::g_mtaThreads;
}

// Windows callers must already cope with a null result, so null serves as the answer on each call.
HWND GetForegroundWindow() { return nullptr; }
