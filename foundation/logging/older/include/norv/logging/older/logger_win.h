// The older generation's logger behind the C interface of log.h (its base, shared with the
// current generation, is logger_base.h): the process-wide logger made on first use, the open
// parameters and the pending open, message formatting into growing buffers, the whole line
// formatted in one call, and the copy to the debugger output. Its file layer is file_access.h.
// Thread-safe: every operation may be called from any thread; the logger's critical section is
// always taken before the file's cross-process mutex.
//
// Where this differs from the current generation, on purpose:
//   - narrow text (OpenA, PrintA) is the ANSI code page, not UTF-8;
//   - messages are formatted into 2048, 4096, ... up to 131072 units, the failure line of PrintA
//     is "bad ANSI message";
//   - the time is taken after formatting, and a line of longer ids is written while the digits
//     fit its spare room;
//   - after a lazy open (0x04) the level given to Open is the default of LogLevel, not 6;
//   - the empty line before the start banner also reaches the debugger output.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>

#include "norv/logging/log.h"
#include "norv/logging/logger_base.h"
#include "win32/base.h"
#include "win32/sync.h"

namespace NorvTolmLogging {

class FileAccess;
class FileLowLevel;
class FileUtils;

// What an open stores until the file object is made. Plain block; the logger's lock guards it.
struct OpenParameters {
  char16_t* product = nullptr;    // owned copy
  char16_t* component = nullptr;  // owned copy
  int level = 0;
  unsigned flags = 0;
  // Open was asked for and the registry values and the file object have not been taken yet.
  bool openPending = false;

  // Replace the name with a fresh copy; false (name unchanged) when out of memory.
  bool SetProduct(const char16_t* name);
  bool SetComponent(const char16_t* name);
  // Deletes both names and zeroes the block: the flags read 0 afterwards.
  void Free();
};

class LoggerWin : public Logger {
 public:
  LoggerWin();
  // Writes the auto-close banner, deletes the file object and the parameters.
  ~LoggerWin() override;

  // Names in the ANSI code page; nothing happens when either cannot be converted.
  void OpenA(const char* product, const char* component, int level, unsigned flags) override;
  void OpenW(const char16_t* product, const char16_t* component, int level,
             unsigned flags) override;
  void Close() override;
  void Flush() override;
  void PrintW(int level, const char16_t* format, va_list args) override;
  // Format and text in the ANSI code page.
  void PrintA(int level, const char* format, va_list args) override;

  // The two objects of the file layer a new file object is made of; the caller owns them. Tests
  // override them.
  virtual FileLowLevel* CreateFileLowLevel();
  virtual FileUtils* CreateFileUtils();

  // When an open is pending: takes DebugOutputLogging and LogLevel (the stored level as default),
  // makes the file object and writes the start banner. True when it did that just now.
  bool OpenFileIfNeeded();
  // Adds time, ids and tag to the message (length characters) and writes the line; a line that
  // does not fit its buffer is dropped.
  void WriteLine(int level, const char16_t* text, int length);
  // Opens the file object when pending, then the debugger copy and the file.
  void WriteToOutputs(int level, const char16_t* line, int length);

  // The flags of the stored parameters (0 after close).
  unsigned flags() const { return storedFlags_.load(std::memory_order_relaxed); }
  bool debug_output() const { return debugOutput_.load(std::memory_order_relaxed); }
  bool open_pending();
  bool has_file();

 private:
  FileAccess* file_ = nullptr;
  std::atomic<bool> debugOutput_{false};
  // Guards file_ and params_.
  CRITICAL_SECTION lock_;
  OpenParameters* params_;
  // params_->flags and params_->openPending, for the line and banner code that runs outside the
  // lock: a line of an open logger does not take the lock twice.
  std::atomic<unsigned> storedFlags_{0};
  std::atomic<bool> pending_{false};
};

// The process-wide logger of this module, made on first use; deleted at exit (for a shared
// library: when it is unloaded), which writes the auto-close banner. Null when it cannot be made.
LoggerWin* GlobalLogger();
// A further logger for the instance interface; null when it cannot be made.
LoggerWin* NewLoggerWin();

namespace detail {
// The logger behind the C interface: made on first use under a three-state flag (0 not made,
// 1 being made, 2 ready; other first callers yield until it is ready); null once it has been
// destroyed at exit.
LoggerWin* CInterfaceLogger();
}  // namespace detail

// The narrow text in the ANSI code page converted into out (size characters, terminator
// included); the characters written including the terminator, 0 on failure.
int AnsiToWideBuffer(char16_t* out, int size, const char* text);

}  // namespace NorvTolmLogging
