// The current generation's logger behind the C interface of log.h (its base, shared with the
// older generation, is logger_base.h): the line layout (time, process and thread ids, level tag),
// the message buffer and its failure lines, the banners and the open flags. Where the file lies
// and how it is rotated is the file context's business (file_context.h). Thread-safe: every
// operation may be called from any thread; a logger's critical section is always taken before its
// file's cross-process mutex.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "norv/logging/log.h"
#include "norv/logging/logger_base.h"
#include "win32/base.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace NorvTolmLogging {

class FileContext;

// Room kept in front of the message for the line header. The header normally takes 39 characters
// and a space; process and thread ids above 0xFFFF take up to eight more.
constexpr size_t kLineHeaderRoom = 48;
// Message room of the two formatting attempts, terminator included, and the buffers they need
// (header room, message, CR LF).
constexpr size_t kFirstMessageRoom = 2048 - 42;
constexpr size_t kSecondMessageRoom = 65536 - 42;
constexpr size_t kFirstNarrowRoom = 2048 - 2;
constexpr size_t kSecondNarrowRoom = 65536 - 2;

// The Windows logger: a file context opened from the registry and an optional debugger copy.
class LoggerWin : public Logger {
 public:
  LoggerWin();
  // Writes the auto-close banner, deletes the file context.
  ~LoggerWin() override;

  void OpenA(const char* product, const char* component, int level, unsigned flags) override;
  void OpenW(const char16_t* product, const char16_t* component, int level,
             unsigned flags) override;
  void Close() override;
  void Flush() override;
  void PrintW(int level, const char16_t* format, va_list args) override;
  void PrintA(int level, const char* format, va_list args) override;

  // The file context a new Open works through; the caller owns it. Tests override it.
  virtual FileContext* CreateFileContext(const std::u16string& product,
                                         const std::u16string& component, unsigned flags);

  // The file the lines go to now, as a Windows path; empty while the logger is closed or no
  // file could be prepared for this account.
  std::u16string CurrentFileName();

  unsigned flags() const { return flags_; }
  bool debug_output() const { return debugOutput_.load(std::memory_order_relaxed); }

 private:
  void Open(const std::u16string& product, const std::u16string& component, int level,
            unsigned flags);
  // With the lock held: prepares the file context when it was not yet, takes the threshold and
  // the debugger copy from the registry and writes the start banner (leaving the lock meanwhile).
  // True when it opened the context just now.
  bool OpenFileIfNeeded();
  // buffer: kLineHeaderRoom reserved characters, the text, CR LF, and a terminator at length.
  void WriteLine(int level, const SYSTEMTIME& time, char16_t* buffer, size_t length);
  void WriteStartBanner();
  void WriteStartBannerLines();
  void WriteEndBanner(const char16_t* text);
  void FormatTime(SYSTEMTIME* time) const;

  std::atomic<bool> debugOutput_{false};
  std::atomic<unsigned> flags_{0};
  // Guards fileContext_, the lazy opening and every write to the context.
  CRITICAL_SECTION lock_;
  FileContext* fileContext_ = nullptr;
};

// The process-wide logger of this module, made on first use and destroyed at exit (for a shared
// library: when it is unloaded).
LoggerWin* GlobalLogger();
// False once the process-wide logger has been destroyed at exit; the C interface then does
// nothing.
bool GlobalLoggerAlive();

namespace detail {
// The logger behind the C interface: the process-wide one, or null once it has been destroyed.
LoggerWin* CInterfaceLogger();
// A line's header, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%04x.%04x] %s:" of the time's fields, the
// ids and the level tag, into out with its terminating zero: its length, or -1 when it does not
// fit in room characters.
int FormatLineHeader(char16_t* out, size_t room, const SYSTEMTIME& time, DWORD processId,
                     DWORD threadId, const char16_t* tag);
}  // namespace detail
// A further logger for the instance interface; null when it cannot be made.
LoggerWin* NewLoggerWin();

// win32::Utf8ToUtf16Replacing: log lines keep what they can of damaged text. reserved zero
// characters followed by the UTF-8 text converted to UTF-16 (invalid sequences become U+FFFD);
// empty (also without the reserved characters) when the text converts to nothing.
std::u16string Utf8ToWide(std::string_view text, size_t reserved = 0);

}  // namespace NorvTolmLogging
