/*
 * Starts programs as the caller, as the user of a given session or through the shell, and hands
 * back process handles that the receiver must close. The direct starts meet in CreateWith, which
 * takes its quoted command line from BuildCommandLine. The session starts go from a session id to
 * that user's token and environment, then through StartAsUser. The UI starts first build a pair of
 * arguments and launcher path from registry values, and check that the launcher is a file before
 * using a session start. A HandleList owns the handles of a start made in several sessions.
 */
#include "norv/process.h"

#include <cstring>

#include "norv/base64.h"
#include "norv/os.h"
#include "norv/path.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/file.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/shell.h"
#include "win32/userenv.h"
#include "win32/utf.h"
#include "win32/wts.h"

namespace NorvProcess {
namespace {

// The environment block that StartInSession passes on is UTF-16; without
// CREATE_UNICODE_ENVIRONMENT the system would read it as ANSI text.
constexpr DWORD kStartAsUserFlags = CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS;
constexpr size_t kMaxApplicationNameChars = 128;

// Both values mean "no handle" here. INVALID_HANDLE_VALUE is also the pseudo-handle of the current
// process, so it must not count as something owned.
bool Closable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The launcher's application option takes the name unquoted: only a plain name keeps it one token.
bool IsPlainApplicationName(const std::u16string& name) {
  // A leading '-' would look like another option to the launcher, and a leading '.' would let ".."
  // through, since both characters are accepted further on. A name of 128 characters passes, one
  // of 129 does not.
  if (name.empty() || name.size() > kMaxApplicationNameChars || name[0] == u'-' || name[0] == u'.')
    return false;
  for (char16_t c : name) {
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
              c == u'_' || c == u'-' || c == u'.';
    if (!ok) return false;
  }
  return true;
}

bool ReadLauncherValue(const std::u16string& key, const std::u16string& name,
                       std::u16string& value) {
  // Reads from the 32-bit view whatever the bitness of this process, so 32-bit and 64-bit callers
  // find the same launcher entry.
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  registry.SetViewFlags(KEY_WOW64_32KEY);
  return registry.ReadString(key, name, value);
}

// A null token selects CreateProcessW, which runs the program under the caller's own identity. The
// result is the process handle, owned by the caller, or null on failure.
HANDLE CreateWith(HANDLE token, const char16_t* application, const char16_t* arguments, DWORD flags,
                  const char16_t* directory, void* environment) {
  // The command line has to be a writable buffer, because CreateProcessW may modify it in place; a
  // string constant would not do.
  char16_t* commandLine = BuildCommandLine(application, arguments);
  if (commandLine == nullptr) return nullptr;
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  BOOL ok = token == nullptr
                ? CreateProcessW(application, commandLine, nullptr, nullptr, FALSE, flags,
                                 environment, directory, &startup, &info)
                : CreateProcessAsUserW(token, application, commandLine, nullptr, nullptr, FALSE,
                                       flags, environment, directory, &startup, &info);
  delete[] commandLine;
  if (!ok) return nullptr;
  // The new thread's handle is of no use to callers and would leak if it were not closed here.
  // Closing it does not affect the running thread.
  CloseHandle(info.hThread);
  return info.hProcess;
}

std::u16string SystemFolder() { return NorvPath::GetApiString(&GetSystemDirectoryW, nullptr); }

}  // namespace

HandleList::~HandleList() { clear(); }

HandleList::HandleList(HandleList&& other) noexcept : handles_(std::move(other.handles_)) {
  // Leaves the source empty, so that a handle has one owner and is not closed by two destructors.
  other.handles_.clear();
}

HandleList& HandleList::operator=(HandleList&& other) noexcept {
  // Without this test a self-move would close the list's own handles in clear(). For a real move,
  // clear() has to come first, or the handles held so far would leak.
  if (this != &other) {
    clear();
    handles_ = std::move(other.handles_);
    other.handles_.clear();
  }
  return *this;
}

void HandleList::clear() {
  for (HANDLE handle : handles_)
    if (Closable(handle)) CloseHandle(handle);
  handles_.clear();
}

char16_t* BuildCommandLine(const char16_t* application, const char16_t* arguments) {
  if (application == nullptr) return nullptr;
  size_t appLength = win32::U16Length(application);
  size_t argLength = arguments != nullptr ? win32::U16Length(arguments) : 0;
  // Counts two quotes and the terminator, plus one space when arguments follow. With a.exe (5) and
  // -x (2) that is 5 + 2 + 4 = 11 units: 7 for the quoted name, 1 space, 2 for the arguments, 1
  // terminator. The caller releases the buffer with delete[].
  size_t size = arguments != nullptr ? appLength + argLength + 4 : appLength + 3;
  auto* line = new char16_t[size];
  size_t at = 0;
  line[at++] = u'"';
  std::memcpy(line + at, application, appLength * sizeof(char16_t));
  at += appLength;
  line[at++] = u'"';
  if (arguments != nullptr) {
    line[at++] = u' ';
    std::memcpy(line + at, arguments, argLength * sizeof(char16_t));
    at += argLength;
  }
  line[at] = 0;
  return line;
}

// A null environment gives the new process a copy of the caller's. When a UTF-16 block is passed,
// flags must contain CREATE_UNICODE_ENVIRONMENT, as nothing is added to them here.
HANDLE Start(const char16_t* application, const char16_t* arguments, DWORD flags,
             const char16_t* directory, void* environment) {
  return CreateWith(nullptr, application, arguments, flags, directory, environment);
}

HANDLE StartAsUser(HANDLE token, const char16_t* application, const char16_t* arguments,
                   void* environment, const char16_t* directory) {
  // Needed because CreateWith takes a null token to mean a start as the caller: without this test
  // a missing user token would run the program with the caller's rights.
  if (token == nullptr) return nullptr;
  return CreateWith(token, application, arguments, kStartAsUserFlags, directory, environment);
}

DWORD GetActiveSessionId() {
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) ||
      sessions == nullptr)
    return WTSGetActiveConsoleSessionId();
  // The last active session other than 0 wins; session 0 is the answer when it alone is active.
  // With 0, 1 and 3 active the result is 3, and with no active session it is kNoSession.
  DWORD remembered = kNoSession;
  bool zeroActive = false;
  for (DWORD i = 0; i < count; ++i) {
    if (sessions[i].State != WTSActive) continue;
    if (sessions[i].SessionId != 0)
      remembered = sessions[i].SessionId;
    else
      zeroActive = true;
  }
  WTSFreeMemory(sessions);
  if (remembered != kNoSession) return remembered;
  return zeroActive ? 0 : kNoSession;
}

void GetSessionIds(std::vector<DWORD>& out) {
  out.clear();
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) &&
      sessions != nullptr) {
    // From Vista on session 0 belongs to services and has no user desktop, so it is left out. For
    // 0 disconnected, 1 active, 5 disconnected and 65536 listening the list becomes 1, 5.
    bool skipZero = NorvOs::IsWindowsVistaOrGreater();
    for (DWORD i = 0; i < count; ++i) {
      if (sessions[i].State != WTSActive && sessions[i].State != WTSDisconnected) continue;
      if (skipZero && sessions[i].SessionId == 0) continue;
      out.push_back(sessions[i].SessionId);
    }
    WTSFreeMemory(sessions);
    return;
  }
  DWORD console = WTSGetActiveConsoleSessionId();
  if (console != kNoSession) out.push_back(console);
}

HANDLE StartInSession(const std::u16string& application, const std::u16string& arguments,
                      DWORD session) {
  LPWSTR userName = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &userName,
                                   &bytes))
    return nullptr;
  // Frees the name on every return below. It must outlive the profile call, since
  // profile.lpUserName points into the same memory.
  struct NameGuard {
    LPWSTR name;
    ~NameGuard() { WTSFreeMemory(name); }
  } nameGuard{userName};
  // A session with no logged-on user reports an empty name; there is no user to start the program
  // for.
  if (userName == nullptr || *userName == 0) return nullptr;
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) return nullptr;
  PROFILEINFOW profile;
  std::memset(&profile, 0, sizeof profile);
  profile.dwSize = sizeof profile;
  profile.dwFlags = 0;
  profile.lpUserName = userName;
  // The profile comes before the environment block because it loads the user's registry hive,
  // where that user's variables are kept. Neither step is fatal: the start goes on without them.
  bool profileLoaded = LoadUserProfileW(token, &profile) != FALSE;
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) environment = nullptr;
  HANDLE process = StartAsUser(token, application.c_str(), arguments.c_str(), environment, nullptr);
  // Unloading the profile still needs the token, so the token is closed last.
  if (profileLoaded) UnloadUserProfile(token, profile.hProfile);
  if (environment != nullptr) DestroyEnvironmentBlock(environment);
  CloseHandle(token);
  return process;
}

// Sessions in which the start fails are skipped, so the list can be shorter than the number of
// sessions and does not tell which session a handle belongs to.
HandleList StartInAllSessions(const std::u16string& application, const std::u16string& arguments) {
  HandleList handles;
  std::vector<DWORD> sessions;
  GetSessionIds(sessions);
  for (DWORD session : sessions) {
    HANDLE process = StartInSession(application, arguments, session);
    if (Closable(process)) handles.push_back(process);
  }
  return handles;
}

// Returns the arguments first and the launcher path second; an empty second part means failure.
// Base64 keeps the parameters one token whatever spaces or quotes they contain.
UiAppCommand GetUiAppCommand(const std::u16string& application, const std::u16string& parameters) {
  if (!IsPlainApplicationName(application)) return {};
  std::u16string launcher;
  if (!ReadLauncherValue(u"SOFTWARE\\Norvane\\Halvrin", u"OpenCommand", launcher)) return {};
  std::u16string arguments = u"--run_dotnet_app " + application;
  if (!parameters.empty())
    arguments += u" --dotnet_app_params " + NorvString::Base64EncodeText(parameters);
  return {arguments, launcher};
}

UiAppCommand GetInstalledUiAppCommand(const std::u16string& application,
                                      const std::u16string& parameters) {
  if (!IsPlainApplicationName(application)) return {};
  std::u16string folder;
  if (!ReadLauncherValue(u"SOFTWARE\\Norvane\\TOLM", u"InstallationFolder", folder)) return {};
  std::u16string arguments = u"--run_dotnet_app " + application;
  // Here the parameters travel as quoted text with inner quotes doubled: say "hi" becomes "say
  // ""hi""".
  if (!parameters.empty())
    arguments +=
        u" --dotnet_app_params \"" + NorvString::ReplaceAll(parameters, u"\"", u"\"\"") + u"\"";
  // The folder is joined as it stands, so the registry value has to end in a backslash.
  return {arguments, folder + u"Lanth_32.exe"};
}

// True means that the launcher was found, not that it started: handle may be null afterwards. On
// entry handle must be null, invalid or owned by the caller, because an earlier handle is closed
// when it is replaced. On false it is left untouched.
bool StartUiApp(const std::u16string& application, const std::u16string& parameters, DWORD session,
                HANDLE& handle) {
  UiAppCommand command = GetUiAppCommand(application, parameters);
  if (command.second.empty() || !NorvPath::IsFile(command.second)) return false;
  HANDLE started = StartInSession(command.second, command.first, session);
  if (Closable(handle) && handle != started) CloseHandle(handle);
  handle = started;
  return true;
}

bool StartUiAppInAllSessions(const std::u16string& application, const std::u16string& parameters,
                             HandleList& handles) {
  UiAppCommand command = GetInstalledUiAppCommand(application, parameters);
  if (command.second.empty() || !NorvPath::IsFile(command.second)) return false;
  // The move assignment closes the handles the caller's list held before. The result is true even
  // if no session could be served.
  handles = StartInAllSessions(command.second, command.first);
  return true;
}

HANDLE StartSystemProgram(const char16_t* program, const char16_t* arguments, DWORD flags,
                          const char16_t* directory) {
  std::u16string folder = SystemFolder();
  if (folder.empty() || program == nullptr) return nullptr;
  std::u16string path = NorvPath::Combine(folder, program);
  return Start(path.c_str(), arguments, flags, directory, nullptr);
}

HANDLE ShellExecute(const char16_t* file, const char16_t* parameters, const char16_t* verb,
                    const char16_t* directory) {
  using CoInitializeExFunction = HRESULT (*)(LPVOID, DWORD);
  using CoUninitializeFunction = void (*)();
  using ShellExecuteExFunction = BOOL (*)(SHELLEXECUTEINFOW*);
  HMODULE ole = LoadLibraryW(u"Ole32.dll");
  if (ole == nullptr) return nullptr;
  auto coInitialize = reinterpret_cast<CoInitializeExFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(ole, "CoInitializeEx")));
  // S_FALSE, for a thread that already has COM set up this way, passes FAILED and still needs its
  // matching CoUninitialize below. A thread in a single-threaded apartment gets an error and the
  // call ends here.
  if (coInitialize == nullptr || FAILED(coInitialize(nullptr, COINIT_MULTITHREADED))) {
    FreeLibrary(ole);
    return nullptr;
  }
  FreeLibrary(ole);

  SHELLEXECUTEINFOW info;
  std::memset(&info, 0, sizeof info);
  info.cbSize = sizeof info;
  // Without this flag the shell would not hand back a process handle. It can stay null even on
  // success, for example when a running program takes over the document.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = GetForegroundWindow();
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters != nullptr ? parameters : u"";
  info.lpDirectory = directory;
  info.nShow = SW_SHOWNORMAL;

  std::u16string library = NorvPath::Combine(SystemFolder(), u"shell32.dll");
  HMODULE shell = LoadLibraryW(library.c_str());
  // The error code is saved right after the step it belongs to, since the library and COM calls
  // that follow may overwrite it; it is put back just before returning.
  DWORD lastError = GetLastError();
  if (shell != nullptr) {
    auto execute = reinterpret_cast<ShellExecuteExFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(shell, "ShellExecuteExW")));
    lastError = GetLastError();
    if (execute != nullptr) {
      execute(&info);
      lastError = GetLastError();
    }
    FreeLibrary(shell);
  }

  if (HMODULE oleAgain = LoadLibraryW(u"Ole32.dll")) {
    if (auto coUninitialize =
            reinterpret_cast<CoUninitializeFunction>(GetProcAddress(oleAgain, "CoUninitialize")))
      coUninitialize();
    FreeLibrary(oleAgain);
  }
  SetLastError(lastError);
  return info.hProcess;
}

HANDLE ShellExecute(const char16_t* file, const char16_t* parameters, const char16_t* directory) {
  return ShellExecute(file, parameters, nullptr, directory);
}

HANDLE ShellExecuteElevated(const char16_t* file, const char16_t* parameters,
                            const char16_t* directory) {
  // The "runas" verb asks Windows for an elevated start, which may show a consent prompt. If the
  // user declines, the result is null.
  return ShellExecute(file, parameters, u"runas", directory);
}

}  // namespace NorvProcess
