// Garvel, the host-control library: plain exported functions through which other processes start,
// stop, restart and query registered plug-ins, test whether a host runs and start a per-user host
// for the calling user, without speaking the control channel themselves. No state of its own
// between calls apart from the log and the delay-loaded messaging library; every export may be
// called from any thread.
#include "garvel/garvel.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bexlo_imports.h"
#include "control_channel.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/process.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "plugin_config.h"
#include "sessions.h"
#include "win32/format.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/wts.h"

namespace garvel {
namespace {

// Probes whether a server runs; bound from the same table as the host's own imports.
NORV_DELAY_IMPORT(garrow::bexlo::kLibrary, int(const char*, int), BexloIsServerRunning);
// The same probe narrowed to one session, so a server of the same name in another session does not
// count. TOLMHosterIsRunning uses it for sessions other than 0.
NORV_DELAY_IMPORT(garrow::bexlo::kLibrary, int(const char*, uint32_t),
                  BexloIsServerRunningInSession);

std::once_flag g_logOnce;

// The library's log opens with its first use, as the original opens it when it is attached.
void EnsureLog() {
  // Exports may race on first use: one thread opens the log and the others wait here until it is
  // open, so no export prints before that.
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"TOLM", u"Garvel", NORV_TOLM_LOG_INFO,
                      NORV_TOLM_LOG_FLAG_BANNER_DEBUG | NORV_TOLM_LOG_FLAG_LAZY_OPEN);
    char16_t path[260] = {};
    // A null module means the executable of the calling process, so the line records who loaded
    // the library. A return of 260 means the path was cut off and 0 means failure; both skip the
    // line.
    DWORD length = GetModuleFileNameW(nullptr, path, 260);
    if (length > 0 && length < 260)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Loaded to '%s'", u"DllMain", path);
  });
}

__attribute__((destructor)) void CloseLog() { NorvTolmLog_Close(); }

// Has to succeed before any channel request or server probe. It runs on each such call rather than
// once, because TOLMHosterAPIUnloadDelayLoadedLibraries may have dropped the library in between;
// the next request then binds it again.
bool InitializeIPC(int32_t familyId) {
  DelayLoadErrorInfo error{};
  if (DelayLoadLibrary(familyId, garrow::bexlo::BexloDelayLoadInitialize, &error) == 0) return true;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_FATAL, u"%s: Delay loading %hs (family: %d) failed: %d",
                     u"InitializeIPC", error.library, familyId, static_cast<int>(error.code));
  return false;
}

// The longest value, -2147483648, takes 11 characters plus the terminator, so 16 are enough.
std::u16string Decimal(int32_t value) {
  char16_t buffer[16];
  swprintf_s(buffer, 16, u"%d", value);
  return buffer;
}

// Returns an empty string on failure, which the caller takes as "cannot start". Family 7 reads
// HosterPath from SOFTWARE\Norvane\TOLM\DLLHoster\7 under the machine root.
std::u16string GetHosterPath(int32_t familyId) {
  std::u16string key = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\" + Decimal(familyId);
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  std::u16string path;
  int error = 0;
  if (!registry.ReadString(key, std::u16string(u"HosterPath"), path, &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read hoster path from '%s': %d",
                       u"GetHosterPath", key.c_str(), error);
    return {};
  }
  return path;
}

// The name must not be null; callers test for that first.
std::u16string WideName(const char* name) { return NorvString::AnsiToWide(name); }

using PerSessionRequest = int32_t (*)(int32_t, uint32_t, uint32_t, const std::u16string&, uint32_t);

// Sends the request to the host in every session and counts the answers: 1 failure, 0 success,
// anything else (the host or the plug-in is not there) neither.
int32_t SendToAllSessions(const char16_t* function, int32_t family, uint32_t hosterId,
                          const char* name, PerSessionRequest request) {
  // Either failure returns before the summary line below, so a null name leaves no such line in
  // the log.
  if (name == nullptr || !InitializeIPC(family)) return 1;
  std::u16string wide = WideName(name);
  unsigned successes = 0, failures = 0;
  // A failure does not end the loop: the remaining sessions still get the request.
  for (uint32_t session : garrow::GetUserSessions()) {
    int32_t result = request(family, hosterId, session, wide, 0);
    if (result == 1) ++failures;
    if (result == 0) ++successes;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: '%d\\%S' hosterId:%d - success: %u, fail: %u",
                     function, family, name, static_cast<int>(hosterId), successes, failures);
  // One failure outweighs any number of successes. Answers 0 and 1 from two sessions count as
  // success 1, fail 1 and return 1; a single 2 counts as neither and returns 2, as does an empty
  // session list.
  if (failures > 0) return 1;
  return successes > 0 ? 0 : 2;
}

int32_t GetPluginStatus(int32_t family, uint32_t session, const char* name) {
  if (name == nullptr) return 0;
  std::u16string wide = WideName(name);
  garrow::PluginConfig config = garrow::PluginConfig::LoadByName(family, wide, true);
  if (!config.valid) return 0;
  // Checked before the messaging library is needed, so a disabled plug-in reports 5 even where
  // that library cannot be loaded.
  if (config.disabled != 0) return 5;
  if (!InitializeIPC(family)) return 0;
  // The host id comes from the registration, so the caller need not know it. The answer is passed
  // on unchanged.
  return garrow::SendQueryPlugin(family, config.hosterId, session, wide, false);
}

}  // namespace
}  // namespace garvel

GARVEL_EXPORT void TOLMHosterDelayLoadStub() {}

// Addresses one session and takes the host id from the registration, unlike stop and restart,
// which take the id from the caller and go to all listed sessions. The early returns for a null,
// unregistered or disabled name write no result line.
GARVEL_EXPORT int32_t TOLMHosterStartPlugin(int32_t family, uint32_t session, const char* name) {
  using namespace garvel;
  EnsureLog();
  if (name == nullptr) return 1;
  std::u16string wide = WideName(name);
  garrow::PluginConfig config = garrow::PluginConfig::LoadByName(family, wide, true);
  if (!config.valid) return 1;
  if (config.disabled != 0) return 3;
  // A missing messaging library becomes result 1 instead of an early return, so the attempt is
  // still logged as FAILED.
  int32_t result =
      InitializeIPC(family) ? garrow::SendStartPlugin(family, config.hosterId, session, wide) : 1;
  // Only 1 is logged as FAILED; 2, already started, is logged as OK.
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: '%d\\%S' session:%lu - %s", u"TOLMHosterStartPlugin",
                     family, name, static_cast<unsigned long>(session),
                     result == 1 ? u"FAILED" : u"OK");
  return result;
}

// The registration is not consulted, so a plug-in that has since been disabled or unregistered can
// still be stopped.
GARVEL_EXPORT int32_t TOLMHosterStopAndUnloadPlugin(int32_t family, uint32_t hosterId,
                                                    const char* name) {
  garvel::EnsureLog();
  return garvel::SendToAllSessions(u"TOLMHosterStopAndUnloadPlugin", family, hosterId, name,
                                   &garrow::SendStopPlugin);
}

GARVEL_EXPORT int32_t TOLMHosterRestartPlugin(int32_t family, uint32_t hosterId, const char* name) {
  garvel::EnsureLog();
  return garvel::SendToAllSessions(u"TOLMHosterRestartPlugin", family, hosterId, name,
                                   &garrow::SendRestartPlugin);
}

GARVEL_EXPORT int32_t TOLMHosterGetPluginStatus(int32_t family, uint32_t session,
                                                const char* name) {
  garvel::EnsureLog();
  return garvel::GetPluginStatus(family, session, name);
}

GARVEL_EXPORT int32_t TOLMHosterIsPluginRunning(int32_t family, uint32_t session, const char* name,
                                                int32_t* running) {
  garvel::EnsureLog();
  if (running == nullptr) return 1;
  *running = 0;
  // Status 0, 1 or 5 falls through to the final return 1, so a disabled plug-in or an absent host
  // is an error here, not "stopped". The output was cleared beforehand and stays 0.
  int32_t status = garvel::GetPluginStatus(family, session, name);
  if (status == 2) return 0;
  if (status == 3 || status == 4) {
    *running = 1;
    return 0;
  }
  return 1;
}

GARVEL_EXPORT int32_t TOLMHosterIsRunning(int32_t family, uint32_t hosterId, uint32_t session) {
  using namespace garvel;
  EnsureLog();
  // The probes below are bound from the messaging library; without it the answer is "not running".
  if (!InitializeIPC(family)) return 0;
  // Family 7, host id 3 and session 0 give TOLMHoster_7_3_0.
  std::string channel = garrow::GetHosterChannelName(family, hosterId, session, u"");
  auto running = [&](int scope) {
    return garvel::BexloIsServerRunning(channel.c_str(), scope) != 0;
  };
  // A user session's host is looked for in that session alone (no other account serves there).
  if (session != 0)
    return garvel::BexloIsServerRunningInSession(channel.c_str(), session) != 0 ? 1 : 0;
  // For session 0 a server in either scope counts; the second probe is made only when the first
  // finds none.
  return running(BEXLO_SCOPE_MACHINE) || running(BEXLO_SCOPE_SERVICES) ? 1 : 0;
}

GARVEL_EXPORT int32_t TOLMHosterStartForCurrentUser(int32_t family, int32_t hosterId) {
  using namespace garvel;
  EnsureLog();
  std::u16string path = GetHosterPath(family);
  if (path.empty()) return 0;
  char16_t arguments[260];
  // Two numbers of 11 characters each make at most 54 characters, well within the buffer.
  if (swprintf_s(arguments, 260, u"-app -pointappfamily:%d -hosterid:%d", family, hosterId) < 0)
    return 0;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Path: %s", u"TOLMHosterStartForCurrentUser",
                     path.c_str());
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Params: %s", u"TOLMHosterStartForCurrentUser",
                     arguments);
  HANDLE process = NorvProcess::Start(path.c_str(), arguments, DETACHED_PROCESS, nullptr, nullptr);
  if (process == nullptr) {
    // The error code is read while the arguments are evaluated, before the log call can change it.
    // Keep other calls out from between the failed start and this line.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Starting hoster for current user failed: %lu",
                       u"TOLMHosterStartForCurrentUser",
                       static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  // Closing the handle does not end the host. The 1 returned means the process was created, not
  // that its channel is already serving; a caller that needs the channel has to wait for it.
  CloseHandle(process);
  return 1;
}

GARVEL_EXPORT uint32_t TOLMHosterGetActiveUserSession() {
  garvel::EnsureLog();
  DWORD session = NorvProcess::GetActiveSessionId();
  TOLMHosterDelayLoadStub();
  return session;
}

GARVEL_EXPORT uint32_t TOLMHosterGetSystemUserSession() { return 0; }

// The service host's protection against tampering is not part of this system: the request is
// refused, never reported as done.
GARVEL_EXPORT int32_t TOLMHosterAPIConfigure(int32_t family, uint32_t hosterId, int32_t request,
                                             void*) {
  garvel::EnsureLog();
  NorvTolmLog_PrintW(
      NORV_TOLM_LOG_WARNING, u"%s: Not supported (familyId: %d, hosterId: %lu, request: %d)",
      u"TOLMHosterAPIConfigure", family, static_cast<unsigned long>(hosterId), request);
  // Set after the log call, so that printing cannot replace the code the caller reads.
  SetLastError(ERROR_NOT_SUPPORTED);
  return 1;
}

GARVEL_EXPORT int32_t TOLMHosterApiInitialize(void*) { return 1; }

GARVEL_EXPORT int32_t TOLMHosterStopAllUserAccountHosters(void*, void*, void*) { return 1; }

GARVEL_EXPORT int32_t TOLMHosterAPIUnloadDelayLoadedLibraries() {
  // Without this test a second unload in a row could not be told apart as 1. The codes 0 and 2
  // come from the resolver.
  if (garrow::bexlo::kLibrary.module.load() == nullptr) return 1;  // not loaded
  return DelayUnloadLibrary(garrow::bexlo::BexloDelayLoadInitialize);
}
