/*
 * Runs a supervising loop: list the user sessions, start a host where one is missing, then sleep
 * until a host ends, a logon or stop comes, or time runs out. PluginInitialize must succeed first,
 * since it fills the family, host id and path that every start and stop uses. Callbacks from
 * outside the loop reach it through two manual-reset events and a logon counter per session, the
 * one container under a lock. Each started process is stored with the counter's value at that
 * time, which tells a host of the present logon from one still ending after a logoff.
 */
#include "kestrow.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "bexlo_imports.h"
#include "control_channel.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/process.h"
#include "norv/string.h"
#include "norv/win32_registry.h"
#include "win32/format.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/userenv.h"
#include "win32/wts.h"

namespace kestrow {
namespace {

NORV_DELAY_IMPORT(garrow::bexlo::kLibrary, int(const char*, int), BexloIsServerRunning);
NORV_DELAY_IMPORT(garrow::bexlo::kLibrary, int(const char*, uint32_t),
                  BexloIsServerRunningInSession);

// The session service is not up yet.
constexpr DWORD kTerminalServicesNotReady = 1702;
// Exit codes of a host that ended as asked: 0, or the code of a process ended by its session.
constexpr DWORD kExitCodeSessionEnded = 0x40010004;

// Shared by all Kestrow objects of the process, so the log is opened once however many are
// constructed.
std::once_flag g_logOnce;

// The longest result, -9223372036854775808, has 20 characters and a terminator, so 24 are enough.
std::u16string Decimal(int64_t value) {
  char16_t buffer[24];
  swprintf_s(buffer, 24, u"%lld", static_cast<long long>(value));
  return buffer;
}

std::vector<DWORD> UserSessions() {
  std::vector<DWORD> sessions;
  NorvProcess::GetSessionIds(sessions);
  return sessions;
}

#ifdef KESTROW_TIMINGS_FOR_TESTING
// Shorter waits for tests, from the plug-in's own key.
void ReadTimingsForTesting(const std::string& key, Timings& timings) {
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  const std::pair<const char*, uint32_t*> values[] = {
      {"FirstRecheckMsForTesting", &timings.firstRecheckMs},
      {"RecheckMsForTesting", &timings.recheckMs},
      {"UncleanRestartPauseMsForTesting", &timings.uncleanRestartPauseMs},
      {"LogonPauseMsForTesting", &timings.logonPauseMs},
      {"StopWaitMsForTesting", &timings.stopWaitMs},
      {"MaxWatchedHostersForTesting", &timings.maxWatchedHosters},
  };
  // The result of each read is ignored: a test value that cannot be read does not fail the
  // initialization.
  for (const auto& [name, field] : values) registry.ReadDword(key, name, field);
  // The upper bound keeps two places of the wait for the events, the lower one keeps at least one
  // slot, without which no session would get a host. With a system limit of 64, a value of 100
  // becomes 62 and 0 becomes 1.
  timings.maxWatchedHosters =
      std::clamp<uint32_t>(timings.maxWatchedHosters, 1, MAXIMUM_WAIT_OBJECTS - 2);
}
#endif

}  // namespace

// A constructor cannot report failure here, so a null event is kept as it is and PluginInitialize
// refuses to go on with it.
Kestrow::Kestrow()
    : stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      logonEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  std::call_once(g_logOnce, [] {
    NorvTolmLog_OpenW(u"TOLM", u"Kestrow", NORV_TOLM_LOG_INFO, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  });
}

// Only handles are released; the processes behind them run on. Going from the back means that each
// erase has no later element to move.
Kestrow::~Kestrow() {
  for (size_t i = hosterProcesses.size(); i > 0; --i) CloseWatched(i - 1);
  if (stopEvent != nullptr) CloseHandle(stopEvent);
  if (logonEvent != nullptr) CloseHandle(logonEvent);
}

bool Kestrow::PluginInitialize() {
  static constexpr const char16_t* kFunction = u"Kestrow::PluginInitialize";
  DelayLoadSetOption(0, 0);
  if (stopEvent == nullptr || logonEvent == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Event creation failed", kFunction);
    return false;
  }
  // Must come before the library is loaded, because the load depends on targetFamily.
  if (!ReadConfiguration()) return false;
  DelayLoadErrorInfo error{};
  if (garrow::bexlo::LoadMessagingLibrary(targetFamily, &error) != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load %S: %d", kFunction, error.library,
                       static_cast<int>(error.code));
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Target familyId: %d, hosterId: %lu", kFunction,
                     targetFamily, static_cast<unsigned long>(targetHosterId));
  return true;
}

// Its messages carry the name of PluginInitialize, its caller, which turns a false result into a
// failed initialization. The family is read first because it is part of the key that holds
// HosterPath.
bool Kestrow::ReadConfiguration() {
  static constexpr const char16_t* kFunction = u"Kestrow::PluginInitialize";
  char keyPath[256] = {};
  const HosterCallbacks* callbacks = GetHostCallbacks();
  if (callbacks != nullptr && callbacks->GetPluginConfigurationPath != nullptr)
    callbacks->GetPluginConfigurationPath(GetIdentity(), keyPath, sizeof keyPath);
  // The buffer starts zeroed, so a missing callback and a call that wrote nothing both end here as
  // an empty path.
  if (keyPath[0] == 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get plugin registry", kFunction);
    return false;
  }
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  int error = 0;
  uint32_t family = 0;
  if (!registry.ReadDword(keyPath, "TargetPointAppFamily", &family, &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read 'TargetPointAppFamily': %d",
                       kFunction, error);
    return false;
  }
  // The registry holds an unsigned value; 0xFFFFFFFF becomes family -1, and the key below is then
  // built with "-1".
  targetFamily = static_cast<int32_t>(family);
  if (!registry.ReadDword(keyPath, "TargetHosterID", &targetHosterId, &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read 'TargetHosterID': %d", kFunction,
                       error);
    return false;
  }
  std::u16string familyKey = u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\" + Decimal(targetFamily);
  if (!registry.ReadString(familyKey, std::u16string(u"HosterPath"), hosterPath, &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read 'HosterPath': %d", kFunction,
                       error);
    return false;
  }
#ifdef KESTROW_TIMINGS_FOR_TESTING
  ReadTimingsForTesting(keyPath, timings);
#endif
  return true;
}

// The event is manual-reset and stays set after a stop. Without this, a later PluginMain on the
// same object would stop again in its first pass.
void Kestrow::PluginUninitialize() { ResetEvent(stopEvent); }

// Returns at once; the hosts are stopped afterwards by PluginMain. As the event stays set, the
// stop is seen whether the loop is in its long wait, in a pause or still waiting for the session
// service.
void Kestrow::PluginStop() { SetEvent(stopEvent); }

void Kestrow::PluginSessionChangeEvent(int event, int data) {
  static constexpr const char16_t* kFunction = u"Kestrow::PluginSessionChangeEvent";
  // Going through uint32_t prevents sign extension where unsigned long has 64 bits: -1 prints as
  // 0xffffffff.
  auto session = static_cast<unsigned long>(static_cast<uint32_t>(data));
  if (event == static_cast<int>(win32::wts::WTS_SESSION_LOGON)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Login detected, session: 0x%lx", kFunction,
                       session);
    {
      // The count goes up before the event is set, so the pass that the event wakes already sees
      // the new logon. In the other order it could still take the earlier logon's host for the
      // current one and start nothing.
      std::lock_guard lock(logonsMutex);
      ++sessionLogons[static_cast<DWORD>(data)];
    }
    SetEvent(logonEvent);
  } else if (event == static_cast<int>(win32::wts::WTS_SESSION_LOGOFF)) {
    // Only logged: the loop learns of the host's end from its process handle.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Logout detected, session: 0x%lx", kFunction,
                       session);
  }
}

// Uses a session listing as a probe and throws the list away. False means that a stop came during
// a retry pause.
bool Kestrow::WaitForTerminalServices() {
  for (;;) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
      WTSFreeMemory(sessions);
      return true;
    }
    // Only the not-ready error is retried. After another error the caller goes on as if the
    // service were up.
    if (GetLastError() != kTerminalServicesNotReady) return true;
    if (WaitForSingleObject(stopEvent, timings.terminalServicesRetryMs) == WAIT_OBJECT_0)
      return false;
  }
}

bool Kestrow::PluginMain() {
  static constexpr const char16_t* kFunction = u"Kestrow::PluginMain";
  if (!WaitForTerminalServices()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopped while waiting for Terminal Services",
                       kFunction);
    return true;
  }
  // Hosts of an earlier run of this plug-in are stopped before it starts its own.
  StopTargetHosters(true);
  // Only the first wait is this short (15 s by default); later ones use recheckMs.
  uint32_t waitTimeout = timings.firstRecheckMs;
  bool skipStart = false;
  for (;;) {
    // After a clean exit the full pass is left out, as it would start the ended host again at
    // once. Only sessions held back by the limit are then served; the session of the ended host
    // gets a new one in the next full pass, after a logon, a time-out or another host's unclean
    // exit.
    if (!skipStart)
      StartTargetHosters();
    else if (!waitingSessions.empty())
      StartTargetHosters(true);  // a slot may have freed
    // WaitForEvent only ever sets this flag, so it has to be cleared before each call.
    skipStart = false;
    bool stop = false;
    uint32_t pause = WaitForEvent(waitTimeout, stop, skipStart);
    // The pause is a wait on the stop event, so a stop cuts it short. It matters with a pause of 0
    // too: when a host's end and a stop are signalled together, WaitForEvent reports the host,
    // which has the lower index, and this look finds the stop.
    if (WaitForSingleObject(stopEvent, pause) == WAIT_OBJECT_0) stop = true;
    waitTimeout = timings.recheckMs;
    if (stop) {
      StopTargetHosters(false);
      return true;
    }
  }
}

uint32_t Kestrow::WaitForEvent(uint32_t timeoutMs, bool& stop, bool& skipStart) {
  static constexpr const char16_t* kFunction = u"Kestrow::PluginMain";
  std::vector<HANDLE> handles;
  // The system refuses a wait on more than MAXIMUM_WAIT_OBJECTS handles, so the hosts may fill all
  // places but the two events'. The index of a result names its source: with 3 hosts, 0 to 2 are
  // hosts, 3 is the logon and 4 the stop.
  size_t watched = std::min<size_t>(hosterProcesses.size(), MAXIMUM_WAIT_OBJECTS - 2);
  for (size_t i = 0; i < watched; ++i) handles.push_back(hosterProcesses[i].process);
  handles.push_back(logonEvent);
  handles.push_back(stopEvent);
  DWORD result =
      WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeoutMs);
  if (result < WAIT_OBJECT_0 + watched) {
    size_t index = result - WAIT_OBJECT_0;
    // An exit code that cannot be read counts as 1, an unclean exit, so the host is started again
    // after the pause.
    DWORD exitCode = 1;
    if (!GetExitCodeProcess(hosterProcesses[index].process, &exitCode)) exitCode = 1;
    // Copied because CloseWatched erases the element, while its session and logon are still
    // needed.
    const Watched ended = hosterProcesses[index];
    CloseWatched(index);
    // Tested before the exit code, as a clean exit would set skipStart and leave the new logon
    // without a host. A host stored with logon 1 whose session now counts 2 ends here, and the
    // next pass is a full one.
    if (ended.logon != CurrentLogon(ended.session)) {
      // The session was logged on anew while its host of the logoff was ending (a session id
      // comes back, for the same or another account): the new logon's host is due at once,
      // however the earlier one ended.
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                         u"%s: User hoster of an earlier logon of session 0x%x ended, code: %lu",
                         kFunction, static_cast<unsigned>(ended.session),
                         static_cast<unsigned long>(exitCode));
      return 0;
    }
    if (exitCode == 0 || exitCode == kExitCodeSessionEnded) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: User hoster exit detected", kFunction);
      skipStart = true;
      return 0;
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: User hoster non-clean exit detected, code: %lu",
                       kFunction, static_cast<unsigned long>(exitCode));
    return timings.uncleanRestartPauseMs;
  }
  if (result == WAIT_OBJECT_0 + watched) {
    // Reset before the pause and the pass, so a logon that comes during either sets it again and
    // gets a pass of its own. Logons that came together share one pass, which goes through all
    // sessions.
    ResetEvent(logonEvent);
    return timings.logonPauseMs;
  }
  if (result == WAIT_OBJECT_0 + watched + 1) {
    stop = true;
    return 0;
  }
  if (result == WAIT_FAILED) {
    // A wait that fails would fail again at once: pause as after an unclean exit, not spin.
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Wait failed, error: %lu", kFunction,
                       static_cast<unsigned long>(GetLastError()));
    return timings.uncleanRestartPauseMs;
  }
  return 0;  // time-out: check all sessions again
}

// Gives up the handle, not the process. Later elements move down by one, so indexes taken before
// the call no longer hold.
void Kestrow::CloseWatched(size_t index) {
  CloseHandle(hosterProcesses[index].process);
  hosterProcesses.erase(hosterProcesses.begin() + static_cast<ptrdiff_t>(index));
}

bool Kestrow::IsHosterRunning(DWORD session) const {
  std::string channel = garrow::GetHosterChannelName(targetFamily, targetHosterId, session, u"");
  try {
    // In that session alone, where no other account can serve the host's name.
    if (session != 0) return BexloIsServerRunningInSession(channel.c_str(), session) != 0;
    return BexloIsServerRunning(channel.c_str(), BEXLO_SCOPE_MACHINE) != 0 ||
           BexloIsServerRunning(channel.c_str(), BEXLO_SCOPE_SERVICES) != 0;
  } catch (const DelayLoadException&) {
    // Without the messaging library a host cannot be asked for, so it counts as not running and
    // the caller may start one.
    return false;
  }
}

bool Kestrow::IsWatched(DWORD session) const {
  const uint64_t logon = CurrentLogon(session);
  return std::any_of(hosterProcesses.begin(), hosterProcesses.end(),
                     [&](const Watched& w) { return w.session == session && w.logon == logon; });
}

// A session that was logged on before its first event was seen has logon 0, and so has its host,
// so the two match. The first logon event makes the count 1, and that host then belongs to an
// earlier logon.
uint64_t Kestrow::CurrentLogon(DWORD session) const {
  std::lock_guard lock(logonsMutex);
  auto found = sessionLogons.find(session);
  return found == sessionLogons.end() ? 0 : found->second;
}

// A count must outlive its session while a host of it is watched. If the count 1 were dropped
// while its host was still ending, the next logon would count 1 again and IsWatched would take the
// old host for the new one's. The lambda must not call CurrentLogon, which locks the same
// non-recursive mutex.
void Kestrow::ForgetEndedLogons(const std::vector<DWORD>& sessions) {
  std::lock_guard lock(logonsMutex);
  std::erase_if(sessionLogons, [&](const auto& entry) {
    const DWORD session = entry.first;
    return std::find(sessions.begin(), sessions.end(), session) == sessions.end() &&
           std::none_of(hosterProcesses.begin(), hosterProcesses.end(),
                        [&](const Watched& w) { return w.session == session; });
  });
}

void Kestrow::StartTargetHosters(bool onlyWaiting) {
  static constexpr const char16_t* kFunction = u"Kestrow::StartTargetHosters";
  std::vector<DWORD> sessions = UserSessions();
  if (sessions.empty())
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: No active sessions detected", kFunction);
  // Sessions that ended no longer wait.
  std::erase_if(waitingSessions, [&](DWORD waiting) {
    return std::find(sessions.begin(), sessions.end(), waiting) == sessions.end();
  });
  ForgetEndedLogons(sessions);
  // The per-user host takes the family and host id from its command line.
  char16_t arguments[96];
  // Family 8 and host id 1 give "-app -pointappfamily:8 -hosterid:1". The longest numbers make 53
  // characters, well within 96.
  swprintf_s(arguments, 96, u"-app -pointappfamily:%d -hosterid:%lu", targetFamily,
             static_cast<unsigned long>(targetHosterId));
  for (DWORD session : sessions) {
    if (onlyWaiting && waitingSessions.count(session) == 0) continue;
    // A host this plug-in started for the session's current logon and that still runs needs no
    // second one, also while its channel is not up yet.
    if (!IsWatched(session) && !IsHosterRunning(session)) {
      // Checked before the launch, since a successful launch adds an element to hosterProcesses.
      if (hosterProcesses.size() >= timings.maxWatchedHosters) {
        // insert reports true only for a session not yet in the set, so the warning comes once per
        // wait for a slot and not in each pass.
        if (waitingSessions.insert(session).second)
          NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                             u"%s: %lu hosters watched, the most one wait can watch; session 0x%x "
                             u"gets its hoster when one of them ends",
                             kFunction, static_cast<unsigned long>(hosterProcesses.size()),
                             static_cast<unsigned>(session));
        continue;
      }
      // Removed before the launch, so a session whose launch fails is no longer a waiting one and
      // is tried again by the next full pass.
      waitingSessions.erase(session);
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Start hoster [#%lu / 0x%x]: '%s' '%s'",
                         kFunction, static_cast<unsigned long>(targetHosterId),
                         static_cast<unsigned>(session), hosterPath.c_str(), arguments);
      LaunchForSession(session, arguments);
    }
    NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Done", kFunction);
  }
}

// On a failure nothing is added to hosterProcesses, so the session still counts as unserved in the
// next full pass.
void Kestrow::LaunchForSession(DWORD session, const std::u16string& arguments) {
  static constexpr const char16_t* kFunction = u"LaunchApp::LaunchForSession";
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(session, &token)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                       u"%s: Failed to get user token (check privileges), session 0x%x, error: %lu",
                       kFunction, static_cast<unsigned>(session),
                       static_cast<unsigned long>(GetLastError()));
    return;
  }
  void* environment = nullptr;
  // FALSE keeps the service's own environment out of the user's block.
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: Failed to create environment block. Error: %lu. Use default",
                       kFunction, static_cast<unsigned long>(GetLastError()));
    environment = nullptr;
  }
  HANDLE process =
      NorvProcess::StartAsUser(token, hosterPath.c_str(), arguments.c_str(), environment, nullptr);
  // The error is logged before the clean-up below, whose calls could replace the last error.
  if (process == nullptr)
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to run process as user, error: %lu",
                       kFunction, static_cast<unsigned long>(GetLastError()));
  if (environment != nullptr) DestroyEnvironmentBlock(environment);
  CloseHandle(token);
  // From here hosterProcesses owns the handle, and CloseWatched is what releases it.
  if (process != nullptr) hosterProcesses.push_back({process, session, CurrentLogon(session)});
}

void Kestrow::StopTargetHosters(bool collect) {
  static constexpr const char16_t* kFunction = u"Kestrow::StopTargetHosters";
  for (DWORD session : UserSessions()) {
    uint32_t processId = 0;
    if (!garrow::SendStopHoster(targetFamily, targetHosterId, session, u"", &processId)) continue;
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stopping hoster [%lu / 0x%x]", kFunction,
                       static_cast<unsigned long>(targetHosterId), static_cast<unsigned>(session));
    // A watched host already has its handle in the list; a second one would count it twice.
    // Without collect, a host that this plug-in did not start is asked to stop but not waited for.
    if (!collect || IsWatched(session)) continue;
    // The answer names the process to wait for; only one of that session is waited for, so that
    // a server squatting the session's channel cannot hold this plug-in on another process.
    // A host that answered and ended before it was looked at leaves nothing to wait for.
    auto ended = [&] {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Hoster [%lu / 0x%x] has already exited",
                         kFunction, static_cast<unsigned long>(targetHosterId),
                         static_cast<unsigned>(session));
    };
    DWORD processSession = 0;
    bool named = ProcessIdToSessionId(processId, &processSession) != FALSE;
    // Windows gives this error for an id that no process has. It is read right after the failed
    // call, before another call can change it.
    if (!named && GetLastError() == ERROR_INVALID_PARAMETER) {
      ended();
      continue;
    }
    if (!named || processSession != session) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                         u"%s: Hoster [%lu / 0x%x] named process %lu outside its session, not "
                         u"waited for",
                         kFunction, static_cast<unsigned long>(targetHosterId),
                         static_cast<unsigned>(session), static_cast<unsigned long>(processId));
      continue;
    }
    // This right allows waiting but not reading the exit code. That is enough, because the list is
    // emptied before this method returns and WaitForEvent never meets such a handle.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (process != nullptr)
      hosterProcesses.push_back({process, session, CurrentLogon(session)});
    else if (GetLastError() == ERROR_INVALID_PARAMETER)
      ended();
  }
  if (hosterProcesses.empty()) return;
  const HosterCallbacks* callbacks = GetHostCallbacks();
  bool shuttingDown = callbacks != nullptr && callbacks->IsShuttingDown != nullptr &&
                      callbacks->IsShuttingDown() != 0;
  if (!shuttingDown) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Waiting for %Iu hosters to exit", kFunction,
                       hosterProcesses.size());
    // One handle at a time, so that any number of hosts is waited for within the one limit.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.stopWaitMs);
    bool allEnded = true;
    for (const Watched& watched : hosterProcesses) {
      // All hosts share one deadline: of 90000 ms, a first host that takes 60000 leaves 30000 for
      // the rest. Once time is up the remainder is negative and would turn into a huge unsigned
      // wait, so 0 is used, which still recognises a host that has already ended.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      if (WaitForSingleObject(watched.process, wait) != WAIT_OBJECT_0) {
        // One host that is not seen to end settles the outcome, so the remaining ones are not
        // looked at; their handles are closed below all the same.
        allEnded = false;
        break;
      }
    }
    if (!allEnded)
      NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Not all hosters exited in time, detaching",
                         kFunction);
  }
  while (!hosterProcesses.empty()) CloseWatched(hosterProcesses.size() - 1);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Done", kFunction);
}

}  // namespace kestrow

NORV_HOSTER_PLUGIN_ENTRY(kestrow::Kestrow)
