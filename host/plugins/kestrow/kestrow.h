// Kestrow, the host-control plug-in: runs in the service host as SYSTEM and keeps one per-user
// host ("Garrow -app") of its target family and host id running in every logged-on user session,
// started as the session's user; restarts a host after an unclean exit, starts hosts for new
// logons and stops them all when it is stopped itself.
// Threads: PluginMain and both host routines run on the plug-in's own thread, which alone touches
// the watched processes; PluginStop and PluginSessionChangeEvent only set events and count
// logons.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "norv/plugin_base.h"
#include "win32/base.h"

namespace kestrow {

// The waits of the main loop and of the stop. The product uses the defaults; a build for tests may
// shorten them from the plug-in's registry key, so that tests wait for states, not for time.
struct Timings {
  uint32_t firstRecheckMs = 15000;  // the first wait for an event
  uint32_t recheckMs = 550000;      // every later wait: all sessions are checked again
  // After a host's unclean exit, and (a change of ours: the loop would otherwise spin on a wait
  // that fails again at once) after a failed wait.
  uint32_t uncleanRestartPauseMs = 10000;
  uint32_t logonPauseMs = 2000;
  uint32_t terminalServicesRetryMs = 5000;
  uint32_t stopWaitMs = 90000;  // for the hosts to end at stop
  // Watched hosts: one wait covers them and the two events, within the system's wait limit.
  uint32_t maxWatchedHosters = MAXIMUM_WAIT_OBJECTS - 2;
};

class Kestrow : public HosterPlugin {
 public:
  Kestrow();
  ~Kestrow() override;

  bool PluginInitialize() override;
  bool PluginMain() override;
  void PluginUninitialize() override;
  void PluginStop() override;
  void PluginSessionChangeEvent(int event, int data) override;

  // Starts a per-user host in every user session that has none (onlyWaiting: in the sessions
  // that waited for a free slot of the wait).
  void StartTargetHosters(bool onlyWaiting = false);
  // Asks every user session's host to stop; with collect, the stopping hosts are watched too.
  // Then waits for every watched host (unless the system shuts down) and forgets them.
  void StopTargetHosters(bool collect);

 private:
  // A per-user host this plug-in started or waits for (process handle owned), and the logon of
  // its session that it serves (the session's logon count when it was started or collected).
  struct Watched {
    HANDLE process;
    DWORD session;
    uint64_t logon;
  };

  bool ReadConfiguration();
  bool WaitForTerminalServices();
  bool IsHosterRunning(DWORD session) const;
  // Whether a watched host serves the session's current logon: one of an earlier logon of that
  // session is ending and does not stand for the next one's.
  bool IsWatched(DWORD session) const;
  uint64_t CurrentLogon(DWORD session) const;
  // Forgets the logon counts of sessions that are gone and have no watched host.
  void ForgetEndedLogons(const std::vector<DWORD>& sessions);
  void LaunchForSession(DWORD session, const std::u16string& arguments);
  // Waits for the watched hosts and the events; the pause that follows, and sets stop or
  // skipStart as the event asks.
  uint32_t WaitForEvent(uint32_t timeoutMs, bool& stop, bool& skipStart);
  void CloseWatched(size_t index);

  std::vector<Watched> hosterProcesses;
  HANDLE stopEvent;   // manual-reset, set by stop
  HANDLE logonEvent;  // manual-reset, set when a user logs on
  int32_t targetFamily = 0;
  uint32_t targetHosterId = 0xFFFFFFFF;
  std::u16string hosterPath;
  Timings timings;
  // User sessions that have no host because the wait limit was reached; served when a slot frees.
  std::set<DWORD> waitingSessions;
  mutable std::mutex logonsMutex;
  // Guarded by logonsMutex: the logons seen per session (a session id comes back when a user logs
  // off and another, or the same, logs on to it).
  std::map<DWORD, uint64_t> sessionLogons;
};

}  // namespace kestrow
