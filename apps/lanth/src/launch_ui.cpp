/*
 * Picks one user interface from the command line, opens it and turns the outcome into an exit
 * code. LaunchUI::Run sends a .NET command to DotNetLauncher, which checks the framework release,
 * looks up the program in the registry and waits for it to end. The main interface is instead
 * either a program started without waiting or a trigger sent through a Wendlo data peer.
 * UrlLauncher decides which addresses the .NET dialog may open.
 */
#include "launch_ui.h"

#include <chrono>
#include <thread>
#include <vector>

#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/process.h"
#include "norv/win_api.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/utf.h"

namespace lanth_imports {
// The two libraries are loaded when Wendlo::Trigger needs them, so the other routes work without
// them. Trigger passes a library's stub to DelayLoadLibrary, and that call must return 0 before
// the other imports of the library are used.
NORV_DELAY_LOAD_LIBRARY(kWendloApi, "WendloApi.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kWendloApi, void(), WendloApi_DelayLoadStub);
NORV_DELAY_IMPORT(kWendloApi, void*(void*, int32_t, int32_t), WendloApi_CreateDataPeer);
NORV_DELAY_IMPORT(kWendloApi, int32_t(void*, const char*), WendloApi_IncreaseValueEx);
NORV_DELAY_IMPORT(kWendloApi, void(void*), WendloApi_DeleteDataPeer);

NORV_DELAY_LOAD_LIBRARY(kGarvel, "Garvel.dll", DelayUnload::kNotSupported);
NORV_DELAY_IMPORT(kGarvel, void(), TOLMHosterDelayLoadStub);
NORV_DELAY_IMPORT(kGarvel, int32_t(int32_t, uint32_t, const char*), TOLMHosterStartPlugin);
}  // namespace lanth_imports

namespace lanth {
int gPeerRetryPauseMs = 1000;
}

namespace {

constexpr int kFamily = 100;
constexpr char16_t kHalvrinKey[] = u"SOFTWARE\\Norvane\\Halvrin";
constexpr char16_t kUiKey[] = u"SOFTWARE\\Norvane\\Halvrin\\UI";
constexpr char16_t kDotNetKey[] = u"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full";
constexpr char kShowMainWindow[] = "@Triggers\\Windows:show_main_window";

struct DotNetRelease {
  const char* name;
  DWORD minimum;
};
// Ordered by ascending minimum, which the search in DNI_GetInstalledVersion relies on. The zero in
// the first row makes it match every release number.
constexpr DotNetRelease kReleases[] = {{"lower than 4.5", 0}, {"4.5", 378389}, {"4.5.1", 378675},
                                       {"4.5.2", 379893},     {"4.6", 393295}, {"4.6.1", 394254},
                                       {"4.6.2", 394802},     {"4.7", 460798}, {"4.7.1", 461308},
                                       {"4.7.2", 461808}};
// An index into kReleases, here the row "4.7.2". Inserting a row above it shifts the meaning of
// this number; appending one does not.
constexpr int kRequiredRelease = 9;

// A REG_SZ value: ERROR_SUCCESS with the text, or the registry's error.
LSTATUS ReadText(const char16_t* key, const char16_t* name, std::u16string* out) {
  // The first call asks for the size in bytes, the second fetches the text. For "abc" the size is
  // 8 with the terminator, so the buffer gets 8 / 2 + 1 = 5 units, and the spare zero ends the
  // text in any case. If the value grows between the calls, the second one fails and *out stays as
  // it was.
  DWORD size = 0;
  LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  std::vector<char16_t> text(size / sizeof(char16_t) + 1);
  size = static_cast<DWORD>(text.size() * sizeof(char16_t));
  status = RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, text.data(), &size);
  if (status == ERROR_SUCCESS) *out = text.data();
  return status;
}

}  // namespace

int LaunchUI::Run(const std::u16string& commandLine) {
  LaunchOptions options;
  std::u16string error;
  if (!ParseLaunchOptions(parser_, commandLine, &options, &error)) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Invalid command-line: '%s' - %s", "LaunchUI::Run",
                       win32::Utf16ToUtf8(commandLine).c_str(), win32::Utf16ToUtf8(error).c_str());
    return 1;
  }
  // Takes precedence over "testui" when both are given. The result is the started program's own
  // exit code or one of the negative lanth codes.
  if (options.runDotNetApp) return DotNetLauncher().Run(options.command, options.parameters);
  if (options.testUi) {
    ShowDotNetRequired(u"testui", true);
    return 0;
  }
  return OpenMainUI() ? 0 : 1;
}

bool LaunchUI::HasExecutableUI() {
  // Asks for the size alone and accepts any value type: the presence of the value decides the
  // route, not its content.
  DWORD size = 0;
  return RegGetValueW(HKEY_LOCAL_MACHINE, kHalvrinKey, u"MainUIExecutable", RRF_RT_ANY, nullptr,
                      nullptr, &size) == ERROR_SUCCESS;
}

bool LaunchUI::OpenMainUI() {
  // The two routes are exclusive: when the named program cannot be started, the framework's main
  // window is not tried instead.
  const bool opened = HasExecutableUI() ? LaunchExecutableUI() : Wendlo::Trigger(kShowMainWindow);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: %s", "LaunchUI::OpenMainUI",
                     opened ? "success" : "failed");
  return opened;
}

bool LaunchUI::LaunchExecutableUI() {
  std::u16string program;
  const LSTATUS status = ReadText(kHalvrinKey, u"MainUIExecutable", &program);
  if (status != ERROR_SUCCESS) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Failed to read '%s:%s': %d",
                       "LaunchUI::LaunchExecutableUI", "SOFTWARE\\Norvane\\Halvrin",
                       "MainUIExecutable", static_cast<int>(status));
    return false;
  }
  HANDLE process = NorvProcess::Start(program.c_str(), u"", DETACHED_PROCESS, nullptr, nullptr);
  if (process == nullptr) return false;
  // Closing the handle does not end the program; the launcher simply does not wait for it, and
  // success means that it started.
  CloseHandle(process);
  return true;
}

int DNI_GetInstalledVersion() {
  DWORD release = 0;
  DWORD size = sizeof release;
  // Stays 0 when the value cannot be read, so an unknown version counts as lower than 4.5 although
  // the log tells them apart.
  int index = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kDotNetKey, u"RELEASE", RRF_RT_REG_DWORD, nullptr, &release,
                   &size) == ERROR_SUCCESS) {
    // Runs through the whole table, and the last row that fits wins: 461500 ends at index 8
    // ("4.7.1"), one short of what Run requires, and any release from 461808 up ends at index 9.
    for (int i = 0; i < static_cast<int>(std::size(kReleases)); ++i)
      if (kReleases[i].minimum <= release) index = i;
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: .NET Framework version: %s",
                       "DNI_GetInstalledVersion", kReleases[index].name);
  } else {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: .NET Framework version: %s",
                       "DNI_GetInstalledVersion", "unknown");
  }
  return index;
}

bool IsDotNetInstallable() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = 10;
  info.dwMinorVersion = 0;
  info.dwBuildNumber = 14393;
  // Each call adds one condition to the mask, and all three must hold for a match. Build 10586 of
  // 10.0 matches, so the answer is false; build 14393 is not less than the limit and 6.1 has
  // another major version, so both give true. A failed check also returns FALSE and counts as
  // installable.
  DWORDLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_EQUAL);
  mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_LESS);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER, mask) ==
         FALSE;
}

// The command is the name of a registry value whose text is the program's path. Failures are
// logged here and come back as an empty path, which Run also gets for a value with empty text.
std::u16string DotNetLauncher::GetUiCommandPath(const std::u16string& command) {
  std::u16string path;
  const LSTATUS status = ReadText(kUiKey, command.c_str(), &path);
  if (status == ERROR_FILE_NOT_FOUND) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Command for UI %s doesn't exist",
                       u"DotNetLauncher::GetUiCommandPath", command.c_str());
    return {};
  }
  if (status != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Failed to get an UI path for the command %s. Registry last error: %d",
                       u"DotNetLauncher::GetUiCommandPath", command.c_str(),
                       static_cast<int>(status));
    return {};
  }
  return path;
}

int DotNetLauncher::Run(const std::u16string& command, const std::u16string& parameters) {
  constexpr const char16_t* kFunction = u"DotNetLauncher::Run";
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Launching .NET UI for command: %ls", kFunction,
                     command.c_str());
  if (DNI_GetInstalledVersion() < kRequiredRelease) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: Proper version of .NET Framework is not installed.", kFunction);
    // ShellExecuteEx, which a click on the dialog's link reaches, may need COM in a
    // single-threaded apartment. It stays initialized until the dialog has closed.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShowDotNetRequired(command, IsDotNetInstallable());
    CoUninitialize();
    // The same code however the dialog ended, even if it could not be shown.
    return lanth::kDotNetTooOld;
  }
  const std::u16string path = GetUiCommandPath(command);
  if (path.empty()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to obtain UI command.", kFunction);
    return lanth::kNoCommand;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Launching process: %ls", u"Process::Launch",
                     path.c_str());
  HANDLE process =
      NorvProcess::Start(path.c_str(), parameters.c_str(), DETACHED_PROCESS, nullptr, nullptr);
  // Read straight after the start, before a later call can overwrite it. A null process skips the
  // wait and takes WAIT_FAILED, so a failed start and a failed wait share the branch below, which
  // then picks the matching error.
  const DWORD started = GetLastError();
  const DWORD wait = process != nullptr ? WaitForSingleObject(process, INFINITE) : WAIT_FAILED;
  if (wait != WAIT_OBJECT_0) {
    const DWORD error = process != nullptr ? GetLastError() : started;
    NorvTolmLog_PrintW(
        NORV_TOLM_LOG_WARNING,
        u"%s: Failed to wait for a process: %ls. Last error code: %d, Wait result: %d",
        u"Process::Launch", path.c_str(), static_cast<int>(error), static_cast<int>(wait));
    if (process != nullptr) CloseHandle(process);
    return lanth::kWaitFailed;
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process, &exitCode)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: Failed to obtain a process exit code. Process filename: %ls, last "
                       u"error code: %d",
                       u"Process::Launch", path.c_str(), static_cast<int>(GetLastError()));
    CloseHandle(process);
    return lanth::kWaitFailed;
  }
  CloseHandle(process);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Process finished with exit code: %d",
                     u"Process::Launch", static_cast<int>(exitCode));
  // The unsigned code is reinterpreted as signed: 4294967295 comes back as -1.
  return static_cast<int>(exitCode);
}

namespace Wendlo {

// True when the framework accepted the trigger. With no peer available, it starts the plug-in in
// this process's session and polls until a peer can be created.
bool Trigger(const char* identifier) {
  constexpr const char* kFunction = "Wendlo::Trigger";
  DelayLoadErrorInfo error{};
  int loaded = DelayLoadLibrary(kFamily, lanth_imports::WendloApi_DelayLoadStub, &error);
  if (loaded != 0) {
    // The loader may leave the library name empty, in which case the log falls back to the name
    // expected here.
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Failed to load '%s': %d", kFunction,
                       error.library[0] != 0 ? error.library : "WendloApi.dll", loaded);
    return false;
  }
  void* peer = lanth_imports::WendloApi_CreateDataPeer(nullptr, kFamily, -1);
  if (peer == nullptr) {
    // The framework's plug-in does not run in this session: start it, then look again.
    DelayLoadErrorInfo garvelError{};
    loaded = DelayLoadLibrary(kFamily, lanth_imports::TOLMHosterDelayLoadStub, &garvelError);
    if (loaded != 0) {
      NorvTolmLog_PrintA(NORV_TOLM_LOG_WARNING, "%s: Failed to load '%s': %d", kFunction,
                         garvelError.library[0] != 0 ? garvelError.library : "Garvel.dll", loaded);
      return false;
    }
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const int32_t started = lanth_imports::TOLMHosterStartPlugin(kFamily, session, "WENDLO");
    if (started == 0) {
      NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: WENDLO was started", kFunction);
    } else if (started != 2) {
      NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Failed to start WENDLO, error=%d", kFunction,
                         static_cast<int>(started));
      return false;
    }
    // The first attempt comes without a pause, so 59 attempts have 58 pauses between them: about
    // 58 seconds at the default of 1000 ms.
    for (int attempt = 0; attempt < 59 && peer == nullptr; ++attempt) {
      if (attempt > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(lanth::gPeerRetryPauseMs));
      peer = lanth_imports::WendloApi_CreateDataPeer(nullptr, kFamily, -1);
    }
    if (peer == nullptr) return false;
  }
  const int32_t result = lanth_imports::WendloApi_IncreaseValueEx(peer, identifier);
  NorvTolmLog_PrintA(NORV_TOLM_LOG_DEBUG, "%s: Trigger '%s' - %d", kFunction, identifier,
                     static_cast<int>(result));
  // Every path that obtained a peer passes here, so it is released whether or not the trigger
  // succeeded.
  lanth_imports::WendloApi_DeleteDataPeer(peer);
  return result == 0;
}

}  // namespace Wendlo

namespace UrlLauncher {

namespace {
bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
// The size check must come first: for ".htm" and the suffix ".html" the unsigned difference 4 - 5
// would wrap round, and compare would throw std::out_of_range.
bool EndsWith(const std::u16string& text, const std::u16string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The machine has no desktop shell whose window could open it: the shell stand-in opens the
// address as this process's account, the session's user, as the desktop's shell would.
bool ShellExecuteFromDesktop(const std::u16string& url) {
  // The members left at zero mean no owner window, no arguments and the default verb.
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpFile = url.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) != FALSE;
}
}  // namespace

bool IsAllowed(const std::u16string& url) {
  if (StartsWith(url, u"https://") || StartsWith(url, u"http://")) return true;
  return StartsWith(url, u"file:///") && (EndsWith(url, u".html") || EndsWith(url, u".htm"));
}

bool Open(const std::u16string& url) {
  // Refusal and a failed shell call both return false, so the caller's log line covers either.
  if (!IsAllowed(url)) return false;
  // AllowSetForegroundWindow: windows of this machine have no foreground lock to lift.
  return ShellExecuteFromDesktop(url);
}

}  // namespace UrlLauncher
