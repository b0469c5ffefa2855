// The part of the logger that both logging generations share: the level threshold and test, the
// level tags, the banner level, the printf-style entry points over the two virtual print
// operations, the start banner's line, and the small guards every logger operation uses (last
// error, critical section). Thread-safe: the threshold is read without a lock by every level test.
#pragma once

#include <atomic>
#include <cstdarg>

#include "norv/logging/log.h"
#include "win32/base.h"
#include "win32/sync.h"

namespace NorvTolmLogging {

// Abstract base of all loggers: the threshold and the operations that need nothing else.
class Logger {
 public:
  Logger() = default;
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  virtual void OpenA(const char* product, const char* component, int level, unsigned flags) = 0;
  virtual void OpenW(const char16_t* product, const char16_t* component, int level,
                     unsigned flags) = 0;
  virtual void Close() = 0;
  virtual void Flush() = 0;
  virtual void PrintW(int level, const char16_t* format, va_list args) = 0;
  virtual void PrintA(int level, const char* format, va_list args) = 0;

  virtual bool IsLevelEnabled(int level);
  virtual bool IsLevelFiltered(int level);
  // Two characters: "*F", "*E", ".W", " I", " D", " V", or two spaces for any other level.
  virtual const char16_t* GetLevelTag(int level);
  // 5 with the banner flag (0x02), else 4.
  virtual int GetBannerLevel(unsigned flags);
  virtual void PrintfA(int level, const char* format, ...);
  virtual void PrintfW(int level, const char16_t* format, ...);

  int threshold() const { return threshold_.load(std::memory_order_relaxed); }

 protected:
  void set_threshold(int threshold) { threshold_.store(threshold, std::memory_order_relaxed); }
  // The "***  LOGGING STARTED  ***" line at bannerLevel, with the offset of local time from UTC
  // and the process's session; its UTC form under the UTC flag (0x10).
  void PrintStartBannerLine(int bannerLevel, unsigned flags);

 private:
  // Read without the lock by every level test; 0 until Open, so that no line of 1 to 6 passes.
  std::atomic<int> threshold_{0};
};

// Makes every line header of this process show these ids instead of the real ones (both 0: the
// real ones again), for tests on machines whose ids stay below 0x10000.
void SetLineIdsForTesting(DWORD processId, DWORD threadId);

namespace detail {
// The process and thread ids a line header shows.
void LineIds(DWORD* processId, DWORD* threadId);
}  // namespace detail

// Saves the thread's last error and puts it back at the end of the scope.
class LastErrorPreserver {
 public:
  LastErrorPreserver() : saved_(GetLastError()) {}
  ~LastErrorPreserver() { SetLastError(saved_); }
  LastErrorPreserver(const LastErrorPreserver&) = delete;
  LastErrorPreserver& operator=(const LastErrorPreserver&) = delete;

 private:
  DWORD saved_;
};

// Leaves a critical section that the holder has entered.
class ScopedCriticalSection {
 public:
  explicit ScopedCriticalSection(CRITICAL_SECTION* section) : section_(section) {
    EnterCriticalSection(section_);
  }
  ~ScopedCriticalSection() { LeaveCriticalSection(section_); }
  ScopedCriticalSection(const ScopedCriticalSection&) = delete;
  ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;

 private:
  CRITICAL_SECTION* section_;
};

}  // namespace NorvTolmLogging
