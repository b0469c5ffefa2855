// Time as the Windows interfaces give it: SYSTEMTIME and FILETIME (100-nanosecond units since
// 1601-01-01 UTC), the local time zone of the process (its TZ, through the tz database), tick
// counts and the performance counter. Thread-safe.
#pragma once

#include "win32/base.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1 = January
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes; UTC = local time + Bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;  // wYear 0: wMonth, wDayOfWeek, wDay = week of month (5 = last), wHour
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
using PTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;  // the zone has no daylight saving time
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// Current UTC and local time (local: the TZ of the process).
void GetSystemTime(LPSYSTEMTIME systemTime);
void GetLocalTime(LPSYSTEMTIME systemTime);
void GetSystemTimeAsFileTime(LPFILETIME fileTime);

namespace win32 {
// GetSystemTime and GetLocalTime for time stamps taken often (every line of a log): a change of
// the machine's clock offset ("clock_offset" of machine/system) counts in them at most 1 ms after
// it was made, instead of in the very next call, which spares a system call in most of them.
void SystemTimeForStamps(LPSYSTEMTIME systemTime);
void LocalTimeForStamps(LPSYSTEMTIME systemTime);
}  // namespace win32

// Conversions. FALSE with ERROR_INVALID_PARAMETER for a null pointer, a FILETIME of 2^63 or more,
// or a SYSTEMTIME field out of range (year 1601 to 30827; wDayOfWeek is ignored on input).
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
// Shifts by the zone's current offset from UTC (as Windows does, whatever the date).
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
// Only the process's own zone (timeZone null) is supported; the offset is the one in force at
// that moment. Another zone gives FALSE with ERROR_NOT_SUPPORTED.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone,
                                     const SYSTEMTIME* universalTime, LPSYSTEMTIME localTime);

// The process's zone; returns TIME_ZONE_ID_UNKNOWN, _STANDARD or _DAYLIGHT, or
// TIME_ZONE_ID_INVALID (ERROR_INVALID_PARAMETER for a null pointer).
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION timeZoneInformation);

// Milliseconds since the machine started (including suspend); the 32-bit count wraps.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// A monotonic counter in units of 1/frequency seconds (frequency 10 MHz).
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

namespace win32 {

// FILETIME <-> 100-nanosecond count since 1601-01-01 UTC, and the Unix epoch in those units.
constexpr ULONGLONG kFileTimeUnixEpoch = 116444736000000000ull;
inline ULONGLONG FileTimeToUint64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME Uint64ToFileTime(ULONGLONG value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

}  // namespace win32
