#include "win32/time.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "win32/machine.h"
#include "win32/system.h"
#include "win32/time_for_testing.h"
#include "win32/utf.h"

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr int64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFll;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysTo1970 = 134774;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

SYSTEMTIME TicksToSystemTime(int64_t ticks) {  // ticks since 1601, >= 0
  int64_t days = ticks / kTicksPerDay;
  int64_t rest = ticks % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDaysTo1970, &y, &m, &d);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  st.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
  st.wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  st.wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
  return st;
}

bool SystemTimeToTicks(const SYSTEMTIME& st, int64_t* ticks) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysTo1970;
  *ticks = days * kTicksPerDay +
           ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * kTicksPerSecond +
           st.wMilliseconds * 10000ll;
  return true;
}

// The value of a "clock_offset" line: out-of-range or non-numeric text counts as 0.
int64_t ParseClockOffset() {
  std::optional<std::string> text = win32::system::Setting("clock_offset");
  if (!text) return 0;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  // A century either way keeps every FILETIME computed from it in range.
  constexpr long long kMaxOffset = 100ll * 366 * 86400;
  if (!text->empty() && *end == 0 && errno == 0 && value >= -kMaxOffset && value <= kMaxOffset)
    return value;
  return 0;
}

bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Seconds that "clock_offset" of machine/system adds to the machine's clock: tests move every
// process's clock with it, and a change counts from the next time call on, in every process.
//
// Whether the file may have changed is told by inotify watches of the machine folder (for the
// entry "system") and of the root (for the entry "machine"), read without waiting at each call:
// the kernel queues a write's, rename's or deletion's event before that call returns, so a
// change made before a time call began is seen by it, as a stat at every call would see it,
// for one read that finds nothing instead of a walk of the path. Only then is the file looked
// at again (its identity, size and change times) and parsed when those changed. Without the
// watches (no inotify instance left, the folder missing, the watch lost or its queue overflowed)
// every call stats the file, and tries the watches again. A child of a fork, which would share
// its parent's queue, starts without them.
class ClockOffsetFile {
 public:
  // `recent`: the watches' queue is read only when the last read is kRecentEnough old.
  int64_t Seconds(bool recent) {
    const std::string& path = win32::machine::FileBelowRoot("machine/system");
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    std::lock_guard lock(mutex_);
    if (&path != path_) {
      Unwatch();
      path_ = &path;
      known_ = false;
    }
    if (!watching_) Watch();
    // Watching since before the last look, and nothing came: the file is as it was. A link's
    // target may change elsewhere, unwatched.
    if (known_ && watching_ && !linked_) {
      if (recent && nowNs - lastReadNs_ < kRecentEnoughNs) return offset_;
      lastReadNs_ = nowNs;
      if (!Changed()) return offset_;
    }
    struct stat found {};
    linked_ = false;
    if (::lstat(path.c_str(), &found) != 0) {
      found = {};
    } else if (S_ISLNK(found.st_mode)) {
      linked_ = true;
      if (::stat(path.c_str(), &found) != 0) found = {};
    }
    if (known_ && SameStamp(found, seen_)) return offset_;
    // No file (a zero identity) is no offset, until the file comes.
    offset_ = found.st_ino == 0 ? 0 : ParseClockOffset();
    seen_ = found;
    known_ = true;
    return offset_;
  }

  static ClockOffsetFile& Get() {
    // Never destroyed: time calls run during exit. The lock is held across a fork, so that the
    // child finds it free and the state whole.
    static ClockOffsetFile* file = [] {
      instance_ = new ClockOffsetFile;
      pthread_atfork([] { instance_->mutex_.lock(); }, [] { instance_->mutex_.unlock(); },
                     [] {
                       ClockOffsetFile& child = *instance_;
                       if (child.inotify_ >= 0) ::close(child.inotify_);
                       child.inotify_ = -1;
                       child.machineWatch_ = child.rootWatch_ = -1;
                       child.watching_ = false;
                       child.known_ = false;
                       child.mutex_.unlock();
                     });
      return instance_;
    }();
    return *file;
  }

 private:
  static constexpr int64_t kRecentEnoughNs = 1000000;  // 1 ms
  static constexpr uint32_t kEntryEvents =
      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  static constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;

  void Watch() {
    if (inotify_ < 0 && !noInstance_) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
      noInstance_ = true;  // none left for this process: every call stats the file
      return;
    }
    const std::string folder = path_->substr(0, path_->rfind('/'));
    const std::string root = folder.substr(0, folder.rfind('/'));
    machineWatch_ = ::inotify_add_watch(inotify_, folder.c_str(), kEntryEvents | kSelfEvents);
    rootWatch_ = ::inotify_add_watch(
        inotify_, root.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kSelfEvents);
    watching_ = machineWatch_ >= 0 && rootWatch_ >= 0;
    if (!watching_) Unwatch();
    // Whatever the watches saw before the next look at the file is for that look.
    known_ = false;
  }

  // Ends the watches; the instance stays for the next ones, and what the ended ones still
  // queued is skipped by its watch number.
  void Unwatch() {
    for (int* watch : {&machineWatch_, &rootWatch_}) {
      if (*watch >= 0) ::inotify_rm_watch(inotify_, *watch);
      *watch = -1;
    }
    watching_ = false;
  }

  // Drains the queue: true when an event may concern the file (or the watches are lost).
  bool Changed() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return changed;
      if (n <= 0) {
        Unwatch();
        return true;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          Unwatch();
          return true;
        }
        if (event->wd != machineWatch_ && event->wd != rootWatch_) continue;
        if ((event->mask & (IN_IGNORED | IN_UNMOUNT | kSelfEvents)) != 0) {
          Unwatch();
          return true;
        }
        const char* name = event->len > 0 ? event->name : "";
        if (std::strcmp(name, event->wd == machineWatch_ ? "system" : "machine") == 0)
          changed = true;
      }
    }
  }

  static inline ClockOffsetFile* instance_ = nullptr;
  std::mutex mutex_;  // guards everything below
  const std::string* path_ = nullptr;
  int inotify_ = -1;
  int machineWatch_ = -1;
  int rootWatch_ = -1;
  bool noInstance_ = false;
  bool watching_ = false;
  bool linked_ = false;  // the file is a link: looked at at every call
  bool known_ = false;   // offset_ is the value of the file as seen_ describes it
  struct stat seen_ {};
  int64_t offset_ = 0;
  int64_t lastReadNs_ = 0;  // monotonic: the last read of the queue
};

int64_t ClockOffsetSeconds(bool recent = false) { return ClockOffsetFile::Get().Seconds(recent); }

int64_t NowTicks(bool recentOffset = false) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(win32::kFileTimeUnixEpoch) +
         (ts.tv_sec + ClockOffsetSeconds(recentOffset)) * kTicksPerSecond + ts.tv_nsec / 100;
}

// The zone's offset from UTC, in seconds east, at a Unix time; and whether daylight time applies.
long OffsetAt(time_t when, bool* daylight = nullptr) {
  tm local{};
  if (localtime_r(&when, &local) == nullptr) {
    if (daylight) *daylight = false;
    return 0;
  }
  if (daylight) *daylight = local.tm_isdst > 0;
  return local.tm_gmtoff;
}

SYSTEMTIME LocalTimeAt(int64_t now) {
  time_t unix = static_cast<time_t>((now - static_cast<int64_t>(win32::kFileTimeUnixEpoch)) /
                                    kTicksPerSecond);
  return TicksToSystemTime(now + OffsetAt(unix) * kTicksPerSecond);
}

std::atomic<int>& TimeZoneFailure() {
  static std::atomic<int> fail{[] {
    const char* env = std::getenv("TOLM_TEST_TIME_ZONE_FAILURE");
    return env != nullptr && std::strcmp(env, "1") == 0 ? 1 : 0;
  }()};
  return fail;
}

void CopyName(WCHAR (&target)[32], const char* name) {
  std::u16string wide = win32::Utf8ToUtf16(name != nullptr ? name : "");
  size_t n = wide.size() < 31 ? wide.size() : 31;
  std::memcpy(target, wide.data(), n * sizeof(WCHAR));
  target[n] = 0;
}

// The moment (Unix time) within (low, high] where the daylight flag changes, to the second.
time_t FindTransition(time_t low, time_t high) {
  bool lowDst = false;
  OffsetAt(low, &lowDst);
  while (high - low > 1) {
    time_t mid = low + (high - low) / 2;
    bool midDst = false;
    OffsetAt(mid, &midDst);
    if (midDst == lowDst)
      low = mid;
    else
      high = mid;
  }
  return high;
}

// A transition as the recurring rule Windows keeps: month, weekday, week of the month (5 = the
// last) and the local time of day just before the change.
SYSTEMTIME TransitionRule(time_t transition, long offsetBefore) {
  time_t localBefore = transition - 1 + offsetBefore;
  tm t{};
  gmtime_r(&localBefore, &t);
  SYSTEMTIME rule{};
  rule.wMonth = static_cast<WORD>(t.tm_mon + 1);
  rule.wDayOfWeek = static_cast<WORD>(t.tm_wday);
  unsigned week = static_cast<unsigned>(t.tm_mday - 1) / 7 + 1;
  if (t.tm_mday + 7 > static_cast<int>(DaysInMonth(t.tm_year + 1900, t.tm_mon + 1))) week = 5;
  rule.wDay = static_cast<WORD>(week);
  // The change happens at the second after localBefore.
  time_t localAt = localBefore + 1;
  tm at{};
  gmtime_r(&localAt, &at);
  rule.wHour = static_cast<WORD>(at.tm_hour);
  rule.wMinute = static_cast<WORD>(at.tm_min);
  return rule;
}

}  // namespace

namespace win32::testing_hooks {
void SetTimeZoneFailureForTesting(bool fail) { TimeZoneFailure() = fail ? 1 : 0; }
}  // namespace win32::testing_hooks

void GetSystemTimeAsFileTime(LPFILETIME fileTime) {
  if (fileTime != nullptr) *fileTime = win32::Uint64ToFileTime(static_cast<ULONGLONG>(NowTicks()));
}

void GetSystemTime(LPSYSTEMTIME systemTime) {
  if (systemTime != nullptr) *systemTime = TicksToSystemTime(NowTicks());
}

void GetLocalTime(LPSYSTEMTIME systemTime) {
  if (systemTime != nullptr) *systemTime = LocalTimeAt(NowTicks());
}

namespace win32 {

void SystemTimeForStamps(LPSYSTEMTIME systemTime) {
  if (systemTime != nullptr) *systemTime = TicksToSystemTime(NowTicks(true));
}

void LocalTimeForStamps(LPSYSTEMTIME systemTime) {
  if (systemTime != nullptr) *systemTime = LocalTimeAt(NowTicks(true));
}

}  // namespace win32

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG value = win32::FileTimeToUint64(*fileTime);
  if (value > static_cast<ULONGLONG>(kMaxFileTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SYSTEMTIME st = TicksToSystemTime(static_cast<int64_t>(value));
  if (st.wYear > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *systemTime = st;
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  int64_t ticks = 0;
  if (systemTime == nullptr || fileTime == nullptr || !SystemTimeToTicks(*systemTime, &ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fileTime = win32::Uint64ToFileTime(static_cast<ULONGLONG>(ticks));
  return TRUE;
}

static BOOL ShiftFileTime(const FILETIME* in, LPFILETIME out, int direction) {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t shift = static_cast<int64_t>(OffsetAt(::time(nullptr))) * kTicksPerSecond * direction;
  int64_t value = static_cast<int64_t>(win32::FileTimeToUint64(*in));
  if (value < 0 || (shift < 0 && value < -shift) || (shift > 0 && value > kMaxFileTime - shift)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = win32::Uint64ToFileTime(static_cast<ULONGLONG>(value + shift));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
  return ShiftFileTime(fileTime, localFileTime, 1);
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
  return ShiftFileTime(localFileTime, fileTime, -1);
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone,
                                     const SYSTEMTIME* universalTime, LPSYSTEMTIME localTime) {
  if (timeZone != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  int64_t ticks = 0;
  if (universalTime == nullptr || localTime == nullptr ||
      !SystemTimeToTicks(*universalTime, &ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  time_t unix = static_cast<time_t>((ticks - static_cast<int64_t>(win32::kFileTimeUnixEpoch)) /
                                    kTicksPerSecond);
  int64_t local = ticks + OffsetAt(unix) * kTicksPerSecond;
  if (local < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *localTime = TicksToSystemTime(local);
  return TRUE;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  if (TimeZoneFailure().load() != 0) {
    SetLastError(ERROR_INVALID_DATA);
    return TIME_ZONE_ID_INVALID;
  }
  tzset();
  std::memset(info, 0, sizeof(*info));
  time_t now = ::time(nullptr);
  bool daylightNow = false;
  long offsetNow = OffsetAt(now, &daylightNow);

  // Look at the coming year, month by month, for the other half of the year.
  constexpr time_t kStep = 30 * 86400;
  long standardOffset = daylightNow ? 0 : offsetNow;
  long daylightOffset = daylightNow ? offsetNow : 0;
  bool haveStandard = !daylightNow, haveDaylight = daylightNow;
  time_t toDaylight = 0, toStandard = 0;
  bool previous = daylightNow;
  for (int i = 1; i <= 13; ++i) {
    time_t probe = now + i * kStep;
    bool dst = false;
    long offset = OffsetAt(probe, &dst);
    if (dst != previous) {
      time_t at = FindTransition(probe - kStep, probe);
      if (dst && toDaylight == 0) toDaylight = at;
      if (!dst && toStandard == 0) toStandard = at;
    }
    previous = dst;
    if (dst && !haveDaylight) daylightOffset = offset, haveDaylight = true;
    if (!dst && !haveStandard) standardOffset = offset, haveStandard = true;
  }

  info->Bias = static_cast<LONG>(-standardOffset / 60);
  info->StandardBias = 0;
  CopyName(info->StandardName, tzname[0]);
  if (!haveDaylight || toDaylight == 0 || toStandard == 0) {
    CopyName(info->DaylightName, tzname[0]);
    return TIME_ZONE_ID_UNKNOWN;
  }
  info->DaylightBias = static_cast<LONG>(-(daylightOffset - standardOffset) / 60);
  CopyName(info->DaylightName, tzname[1]);
  info->DaylightDate = TransitionRule(toDaylight, standardOffset);
  info->StandardDate = TransitionRule(toStandard, daylightOffset);
  return daylightNow ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

static int64_t BootNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(BootNanoseconds() / 1000000); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  frequency->QuadPart = kTicksPerSecond;
  return TRUE;
}
