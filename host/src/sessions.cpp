/*
 * Filters the WTS session list by state, keeping its order.
 */
#include "sessions.h"

#include "win32/wts.h"

namespace garrow {

std::vector<uint32_t> GetUserSessions() {
  std::vector<uint32_t> ids;
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) ||
      sessions == nullptr)
    return ids;
  for (DWORD i = 0; i < count; ++i)
    if (sessions[i].State == WTSActive || sessions[i].State == WTSDisconnected)
      ids.push_back(sessions[i].SessionId);
  // WTS allocated the array, so it goes back through WTSFreeMemory; ids holds copies.
  WTSFreeMemory(sessions);
  return ids;
}

}  // namespace garrow
