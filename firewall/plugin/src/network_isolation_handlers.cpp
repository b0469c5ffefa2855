/*
 * Starts the programs registered as values under three HKLM keys. executeAll pairs each key with a
 * launch method and passes both to executeNetworkIsolationHandlers, which lists the value names,
 * reads the path in each and calls the method through a member pointer. A failure noticed on the
 * way goes to the log and the loop carries on with the next handler; callers get no result. Only
 * the user-interface route needs a second program, whose folder is looked up in the registry at
 * each launch.
 */
#include "network_isolation_handlers.h"

#include <vector>

#include "fw_constants.h"
#include "norv/logging/log_message.h"
#include "norv/path.h"
#include "norv/process.h"
#include "norv/win32_registry.h"
#include "win32/process.h"

using norv::logging::LogMessage;

namespace {

constexpr char16_t kInstallationKey[] = u"SOFTWARE\\Norvane\\TOLM";
constexpr char16_t kInstallationFolderValue[] = u"InstallationFolder";
constexpr char16_t kUiLauncher[] = u"Lanth_32.exe";

// The path in double quotes, every backslash and double quote inside escaped with a backslash.
std::u16string quoted(const std::u16string& text) {
  // Serves the log messages here, not command lines: C:\a b comes out as "C:\\a b", quotes
  // included.
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

// Starts the installed user-interface launcher in every logged-on session with the handler's
// text as the application. The text is the handler's full path, which the launcher's own
// application-name rules would refuse, so the command is made here; false when no launcher is
// installed.
bool startUiHandlerInAllSessions(const std::u16string& application,
                                 NorvProcess::HandleList& handles) {
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  // 64-bit Windows keeps separate 32-bit and 64-bit views of HKLM\SOFTWARE; this flag picks the
  // 32-bit one whatever the bitness of the host process.
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string folder;
  if (!registry.ReadString(kInstallationKey, kInstallationFolderValue, folder) || folder.empty())
    return false;
  if (folder.back() != u'\\') folder.push_back(u'\\');
  const std::u16string launcher = folder + kUiLauncher;
  if (!NorvPath::IsFile(launcher)) return false;
  // The result true means that the launcher was found and asked to start; what was started shows
  // in handles.
  handles = NorvProcess::StartInAllSessions(launcher, u"--run_dotnet_app " + application);
  return true;
}

}  // namespace

void NetworkIsolationHandlers::executeAll() {
  executeNetworkIsolationHandlers(fw_constants::kIsolationHandlersUser,
                                  &NetworkIsolationHandlers::launchAppForAllLoggedInUsers);
  executeNetworkIsolationHandlers(fw_constants::kIsolationHandlersUi,
                                  &NetworkIsolationHandlers::launchUI);
  executeNetworkIsolationHandlers(fw_constants::kIsolationHandlersSystem,
                                  &NetworkIsolationHandlers::launchSystem);
}

// The names are collected before the first program starts, so a value added during the run waits
// for the next one, and a value deleted meanwhile fails its read and is skipped. The launch
// methods are virtual, and a member pointer to a virtual method still reaches the override of a
// derived class.
void NetworkIsolationHandlers::executeNetworkIsolationHandlers(const std::u16string& key,
                                                               Launcher launcher) {
  static constexpr const char16_t* kFunction =
      u"NetworkIsolationHandlers::executeNetworkIsolationHandlers";
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  std::vector<std::u16string> names;
  int error = 0;
  registry.EnumerateValueNames(key, names, &error);
  if (error != 0) {
    LogMessage(kLevelDebug, kFunction) << "Did not find handlers in: " << key;
    return;
  }
  for (const std::u16string& name : names) {
    std::u16string path;
    if (!registry.ReadString(key, name, path, &error)) {
      LogMessage(kLevelWarning, kFunction) << "Error reading handler " << name << ": " << error;
      continue;
    }
    LogMessage(kLevelInfo, kFunction) << "Executing '" << name << "': " << path;
    (this->*launcher)(path);
  }
}

void NetworkIsolationHandlers::launchSystem(const std::u16string& path) {
  HANDLE process = NorvProcess::Start(path.c_str(), nullptr, DETACHED_PROCESS, nullptr, nullptr);
  if (process == nullptr) {
    LogMessage(kLevelError, u"NetworkIsolationHandlers::launchSystem")
        << "Failed to start: " << quoted(path);
    return;
  }
  // Closing the handle does not end the program; it only gives back this process's reference to
  // it.
  CloseHandle(process);
}

void NetworkIsolationHandlers::launchAppForAllLoggedInUsers(const std::u16string& path) {
  NorvProcess::HandleList handles = NorvProcess::StartInAllSessions(path, u"");
  if (handles.empty())
    LogMessage(kLevelError, u"NetworkIsolationHandlers::launchAppForAllLoggedInUsers")
        << "Failed to start: " << quoted(path);
  // The list closes the handles.
}

void NetworkIsolationHandlers::launchUI(const std::u16string& path) {
  NorvProcess::HandleList handles;
  if (!startUiHandlerInAllSessions(path, handles))
    LogMessage(kLevelError, u"NetworkIsolationHandlers::launchUI") << "Failed to launch " << path;
}
