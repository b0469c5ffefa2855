/*
 * Writes the registry entries that the store's host starts from, then launches the host and waits
 * until it answers. TOLM_ROOT has to be set before any of this, as StoreMachine does, and the
 * entries have to be written before StartStore. The plug-in and logging keys are written in the
 * 32-bit view, the library map in both views.
 */
#include "support/store_host.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bexlo/bexlo.h"
#include "norv/win32_registry.h"
#include "win32/path.h"
#include "zendra/ipc_message.h"

namespace bench {

void MapLibrary(const std::u16string& name, const std::string& path) {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    Win32Registry map;
    map.SetViewFlags(view);
    std::u16string key = u"Software\\Norvane\\TOLM\\Delay Loading\\100";
    map.CreateKey(key);
    map.WriteString(key, name, win32::ToWindowsPath(path));
  }
}

bool PrepareStoreMachine(std::initializer_list<MappedLibrary> libraries,
                         const std::string& zorvelPath) {
  for (const MappedLibrary& library : libraries) MapLibrary(library.name, library.path);
  const std::u16string data = kStoreDataPath;
  auto folder = win32::ToPosixPath(data);
  // An unmappable path ends the preparation before anything is registered. Missing parent folders
  // are created too, but only the last folder is then narrowed to 0700.
  if (!folder) return false;
  std::filesystem::create_directories(*folder);
  ::chmod(folder->c_str(), 0700);
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\100\\Plugins\\Zendra";
  // The chain stops at the first write that fails and leaves the earlier values in place.
  return registry.CreateKey(key) &&
         registry.WriteString(key, std::u16string(u"Name"), std::u16string(u"Zendra")) &&
         registry.WriteString(key, std::u16string(u"DllName"), win32::ToWindowsPath(zorvelPath)) &&
         registry.WriteDword(key, std::u16string(u"HosterID"), 0) &&
         registry.WriteString(key, std::u16string(u"DataPath"), data) &&
         registry.WriteString(key, std::u16string(u"Products"), std::u16string(u"vessa"));
}

bool RegisterPlugin(const std::u16string& name, const std::string& path, bool afterStore,
                    const std::u16string& dataPath) {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\100\\Plugins\\" + name;
  // An empty `dataPath` or a false `afterStore` counts as success without writing its value, so
  // the key then lacks DataPath or DependOnModules.
  return registry.CreateKey(key) && registry.WriteString(key, std::u16string(u"Name"), name) &&
         registry.WriteString(key, std::u16string(u"DllName"), win32::ToWindowsPath(path)) &&
         registry.WriteDword(key, std::u16string(u"HosterID"), 0) &&
         (dataPath.empty() || registry.WriteString(key, std::u16string(u"DataPath"), dataPath)) &&
         (!afterStore ||
          registry.WriteMultiString(key, std::u16string(u"DependOnModules"), {u"100\\Zendra"}));
}

bool SetLogLevel(uint32_t level) {
  Win32Registry registry;
  registry.SetViewFlags(KEY_WOW64_32KEY);
  std::u16string logging = u"SOFTWARE\\Norvane\\TOLM\\Logging";
  return registry.CreateKey(logging) &&
         registry.WriteDword(logging, std::u16string(u"LogLevel"), level);
}

pid_t StartGarrow(const std::string& garrowPath) {
  // argv takes mutable strings, hence the copies. They are made before the fork, which leaves the
  // child only prctl and execv to call.
  std::string program = garrowPath;
  char app[] = "-app";
  char* argv[] = {program.data(), app, nullptr};
  // The death signal is set in the child because fork does not pass it on, while it survives a
  // plain exec. Linux ties it to the thread that forked, so that thread should live as long as the
  // host is needed.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  return pid;
}

pid_t StartStore(const std::string& garrowPath) {
  pid_t pid = StartGarrow(garrowPath);
  if (pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A pid proves only that fork worked, since exec can still fail in the child; the channel's
  // answer is what shows the store is up. At 10 ms a turn this makes at most about 3000 probes.
  while (std::chrono::steady_clock::now() < deadline) {
    if (BexloIsServerRunning(zendra::kZendraServiceChannel, 0) != 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace bench
