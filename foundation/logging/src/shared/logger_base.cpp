// The logger base that both generations share: level test, tags, banner level and line, and the
// ids of the line header.
#include "norv/logging/logger_base.h"

#include <pthread.h>

#include "win32/security.h"
#include "win32/thread.h"
#include "win32/time.h"

namespace NorvTolmLogging {
namespace {

std::atomic<bool> g_idsOverridden{false};
std::atomic<DWORD> g_processIdForTesting{0};
std::atomic<DWORD> g_threadIdForTesting{0};

}  // namespace

// Either id being nonzero overrides both, so a zero passed beside it is reported as zero. Passing
// 0 for both returns to the real ids.
void SetLineIdsForTesting(DWORD processId, DWORD threadId) {
  g_processIdForTesting = processId;
  g_threadIdForTesting = threadId;
  g_idsOverridden = processId != 0 || threadId != 0;
}

namespace {

// The process id, asked of the system once per process (and again in a forked child): every
// written line carries it, and asking costs a system call.
std::atomic<DWORD> g_processId{0};

// Zero stands for "not asked yet". Threads that race here store the same id, and no other data
// depends on it, so relaxed order is enough.
DWORD CachedProcessId() {
  DWORD id = g_processId.load(std::memory_order_relaxed);
  if (id != 0) return id;
  // The static initializer registers the fork handler once per process. Without the reset, a
  // forked child would go on writing its parent's id.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_processId.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  id = GetCurrentProcessId();
  g_processId.store(id, std::memory_order_relaxed);
  return id;
}

}  // namespace

void detail::LineIds(DWORD* processId, DWORD* threadId) {
  if (g_idsOverridden.load(std::memory_order_relaxed)) {
    *processId = g_processIdForTesting;
    *threadId = g_threadIdForTesting;
    return;
  }
  *processId = CachedProcessId();
  *threadId = GetCurrentThreadId();
}

bool Logger::IsLevelEnabled(int level) { return !IsLevelFiltered(level); }

// Higher numbers are more detailed: with a threshold of 3, levels 1 to 3 are written and 4 and
// above are dropped.
bool Logger::IsLevelFiltered(int level) { return level > threshold(); }

// Every tag is two characters wide, the blank one for unknown levels included, so the column keeps
// its width.
const char16_t* Logger::GetLevelTag(int level) {
  switch (level) {
    case 1:
      return u"*F";
    case 2:
      return u"*E";
    case 3:
      return u".W";
    case 4:
      return u" I";
    case 5:
      return u" D";
    case 6:
      return u" V";
    default:
      return u"  ";
  }
}

int Logger::GetBannerLevel(unsigned flags) {
  return (flags & NORV_TOLM_LOG_FLAG_BANNER_DEBUG) ? NORV_TOLM_LOG_DEBUG : NORV_TOLM_LOG_INFO;
}

// Only packs the arguments for PrintA; no level test is made here.
void Logger::PrintfA(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintA(level, format, args);
  va_end(args);
}

void Logger::PrintfW(int level, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  PrintW(level, format, args);
  va_end(args);
}

void Logger::PrintStartBannerLine(int bannerLevel, unsigned flags) {
  // Stays in the banner as a visible marker when the session cannot be determined.
  DWORD session = 0xDEADBEEF;
  DWORD processSession = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &processSession)) session = processSession;

  TIME_ZONE_INFORMATION zone{};
  LONG offset;
  DWORD zoneResult = GetTimeZoneInformation(&zone);
  if (zoneResult == TIME_ZONE_ID_INVALID) {
    // Marks an unknown time zone: 3599 minutes print as +59:59, which no real zone has.
    offset = 3599;
  } else if (zoneResult == TIME_ZONE_ID_DAYLIGHT) {
    // Windows biases are minutes to add to local time to get UTC, so the sign is turned. A Bias of
    // -60 with a DaylightBias of -60 gives 120, printed as +02:00.
    offset = -(zone.Bias + zone.DaylightBias);
  } else {
    offset = -(zone.Bias + zone.StandardBias);
  }

  int hours = offset / 60;
  int minutes = offset % 60;
  // With the UTC flag the line names UTC as the log's zone and gives the local offset separately;
  // otherwise the local offset is itself the zone.
  if (flags & NORV_TOLM_LOG_FLAG_UTC) {
    PrintfW(bannerLevel, u"***  LOGGING STARTED  *** (UTC+00:00, local:%+02d:%02d, session: 0x%x)",
            hours, minutes, session);
  } else {
    PrintfW(bannerLevel, u"***  LOGGING STARTED  *** (UTC%+02d:%02d, session: 0x%x)", hours,
            minutes, session);
  }
}

}  // namespace NorvTolmLogging
