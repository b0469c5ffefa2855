// The older generation's logger: open parameters and the pending open, formatting into growing
// buffers, the line and its outputs, banners and the process-wide logger.
#include "norv/logging/older/logger_win.h"

#include <cstring>
#include <memory>
#include <new>

#include "norv/logging/older/config.h"
#include "norv/logging/older/file_access.h"
#include "win32/debug.h"
#include "win32/format.h"
#include "win32/text.h"
#include "win32/thread.h"
#include "win32/time.h"

namespace NorvTolmLogging {
namespace {

constexpr size_t kFirstBuffer = 2048;
// Buffers double while they stay below this size: the last attempt has 131072 units.
constexpr size_t kBufferBound = 262144;
// Room of a line beyond its message: the header of 39 characters, a space, CR LF, the terminator
// and seven spare characters for ids of more than four digits.
constexpr size_t kLineExtra = 50;

constexpr char16_t kTooLargeWide[] = u"NORV_TOLM_LOG failure: too large message. Format: %s";
// The formatter reads a narrow argument of a wide format as UTF-8, so the ANSI format is
// converted here and passed as wide text.
constexpr char16_t kBadAnsi[] = u"NORV_TOLM_LOG failure: bad ANSI message. Format: %s";
constexpr char16_t kConversionFailed[] =
    u"NORV_TOLM_LOG failure: unable to convert ANSI to UNICODE. Format: %s";
constexpr char16_t kLineFormat[] = u"%04d-%02d-%02d %02d:%02d:%02d.%03d [%04x.%04x] %s: %s\r\n";

size_t NameLength(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

char16_t* CopyName(const char16_t* name) {
  size_t size = NameLength(name) + 1;
  char16_t* copy = new (std::nothrow) char16_t[size];
  if (copy != nullptr) std::memcpy(copy, name, size * sizeof(char16_t));
  return copy;
}

// The narrow text converted from the ANSI code page into a buffer of three characters per byte
// plus three; null when the conversion fails.
std::unique_ptr<char16_t[]> AnsiToWide(const char* text, size_t length) {
  if (length > 0x7FFFFFFF / 4) return nullptr;
  int size = static_cast<int>(length * 3 + 3);
  std::unique_ptr<char16_t[]> wide(new (std::nothrow) char16_t[static_cast<size_t>(size)]);
  if (!wide || AnsiToWideBuffer(wide.get(), size, text) == 0) return nullptr;
  return wide;
}

// The format for a failure line: converted from ANSI, or empty when even that fails.
std::unique_ptr<char16_t[]> FormatForFailureLine(const char* format) {
  auto wide = AnsiToWide(format, std::strlen(format));
  if (!wide) {
    wide.reset(new (std::nothrow) char16_t[1]);
    if (wide) wide[0] = 0;
  }
  return wide;
}

}  // namespace

int AnsiToWideBuffer(char16_t* out, int size, const char* text) {
  if (out == nullptr || size <= 0 || text == nullptr) return 0;
  return MultiByteToWideChar(CP_ACP, 0, text, -1, out, size);
}

// ---- OpenParameters ---------------------------------------------------------------------------

bool OpenParameters::SetProduct(const char16_t* name) {
  char16_t* copy = CopyName(name);
  if (copy == nullptr) return false;
  delete[] product;
  product = copy;
  return true;
}

bool OpenParameters::SetComponent(const char16_t* name) {
  char16_t* copy = CopyName(name);
  if (copy == nullptr) return false;
  delete[] component;
  component = copy;
  return true;
}

void OpenParameters::Free() {
  delete[] product;
  delete[] component;
  *this = OpenParameters{};
}

// ---- Lifetime and opening -----------------------------------------------------------------------

LoggerWin::LoggerWin() : params_(new OpenParameters()) { InitializeCriticalSection(&lock_); }

LoggerWin::~LoggerWin() {
  LastErrorPreserver preserver;
  PrintfW(GetBannerLevel(flags()), u"%s", u"***  LOG AUTO-CLOSED ***");
  {
    ScopedCriticalSection guard(&lock_);
    delete file_;
    file_ = nullptr;
    params_->Free();
    storedFlags_ = 0;
  }
  delete params_;
  DeleteCriticalSection(&lock_);
}

FileLowLevel* LoggerWin::CreateFileLowLevel() { return new FileLowLevel(); }

FileUtils* LoggerWin::CreateFileUtils() { return new FileUtilsWin32(); }

void LoggerWin::OpenA(const char* product, const char* component, int level, unsigned flags) {
  if (product == nullptr || component == nullptr) return;
  LastErrorPreserver preserver;
  auto wideProduct = AnsiToWide(product, std::strlen(product));
  auto wideComponent = AnsiToWide(component, std::strlen(component));
  if (wideProduct && wideComponent) OpenW(wideProduct.get(), wideComponent.get(), level, flags);
}

void LoggerWin::OpenW(const char16_t* product, const char16_t* component, int level,
                      unsigned flags) {
  if (product == nullptr || component == nullptr) return;
  LastErrorPreserver preserver;
  {
    ScopedCriticalSection guard(&lock_);
    if (file_ != nullptr) return;
    // While the open is pending a further open replaces what is stored.
    if (!params_->SetProduct(product) || !params_->SetComponent(component)) return;
    params_->level = level;
    params_->flags = flags;
    params_->openPending = true;
    pending_ = true;
    storedFlags_ = flags;
    if (flags & NORV_TOLM_LOG_FLAG_LAZY_OPEN) {
      set_threshold(NORV_TOLM_LOG_VERBOSE);
      debugOutput_ = false;
      return;
    }
  }
  OpenFileIfNeeded();
}

bool LoggerWin::OpenFileIfNeeded() {
  if (!pending_.load(std::memory_order_acquire)) return false;
  unsigned flags = 0;
  {
    ScopedCriticalSection guard(&lock_);
    if (!params_->openPending) return false;
    debugOutput_ = ReadDebugOutputLogging(params_->product, params_->component);
    if (file_ == nullptr) {
      // The level given to Open is the default, also after a lazy open.
      set_threshold(ReadLogLevel(params_->product, params_->component, params_->level));
      FileUtils* utils = CreateFileUtils();
      FileLowLevel* low = CreateFileLowLevel();
      if (utils != nullptr && low != nullptr) {
        file_ = new (std::nothrow)
            FileAccess(params_->product, params_->component, low, utils, params_->flags);
      }
      if (file_ == nullptr) {
        delete utils;
        delete low;
      }
    }
    params_->openPending = false;
    pending_ = false;
    flags = params_->flags;
  }
  // The banner goes through the ordinary line path, which takes the lock itself.
  int bannerLevel = GetBannerLevel(flags);
  if (!IsLevelFiltered(bannerLevel)) {
    WriteToOutputs(bannerLevel, u"\r\n", 2);
    PrintStartBannerLine(bannerLevel, flags);
  }
  return true;
}

void LoggerWin::Close() {
  LastErrorPreserver preserver;
  PrintfW(GetBannerLevel(flags()), u"%s", u"***  LOGGING ENDED  ***");
  ScopedCriticalSection guard(&lock_);
  delete file_;
  file_ = nullptr;
  params_->Free();
  storedFlags_ = 0;
  pending_ = false;
}

void LoggerWin::Flush() {
  LastErrorPreserver preserver;
  ScopedCriticalSection guard(&lock_);
  if (file_ != nullptr) file_->Flush();
}

bool LoggerWin::open_pending() {
  ScopedCriticalSection guard(&lock_);
  return params_->openPending;
}

bool LoggerWin::has_file() {
  ScopedCriticalSection guard(&lock_);
  return file_ != nullptr;
}

// ---- Lines --------------------------------------------------------------------------------

void LoggerWin::PrintW(int level, const char16_t* format, va_list args) {
  if (IsLevelFiltered(level)) return;
  LastErrorPreserver preserver;
  if (format == nullptr) return;
  for (size_t size = kFirstBuffer; size < kBufferBound; size *= 2) {
    std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[size]);
    if (!buffer) break;
    int n = _vsnwprintf_s(buffer.get(), size, _TRUNCATE, format, args);
    if (n >= 0) {
      WriteLine(level, buffer.get(), n);
      return;
    }
  }
  PrintfW(NORV_TOLM_LOG_ERROR, kTooLargeWide, format);
}

void LoggerWin::PrintA(int level, const char* format, va_list args) {
  if (IsLevelFiltered(level)) return;
  LastErrorPreserver preserver;
  if (format == nullptr) return;
  std::unique_ptr<char[]> text;
  int n = -1;
  for (size_t size = kFirstBuffer; size < kBufferBound && n < 0; size *= 2) {
    text.reset(new (std::nothrow) char[size]);
    if (!text) break;
    n = _vsnprintf_s(text.get(), size, _TRUNCATE, format, args);
  }
  if (n < 0) {
    text.reset();
    auto wideFormat = FormatForFailureLine(format);
    if (wideFormat) PrintfW(NORV_TOLM_LOG_ERROR, kBadAnsi, wideFormat.get());
    return;
  }
  auto wide = AnsiToWide(text.get(), static_cast<size_t>(n));
  text.reset();
  if (!wide) {
    auto wideFormat = FormatForFailureLine(format);
    if (wideFormat) PrintfW(NORV_TOLM_LOG_ERROR, kConversionFailed, wideFormat.get());
    return;
  }
  WriteLine(level, wide.get(), static_cast<int>(NameLength(wide.get())));
}

void LoggerWin::WriteLine(int level, const char16_t* text, int length) {
  if (length < 0) return;
  SYSTEMTIME time;
  if (flags() & NORV_TOLM_LOG_FLAG_UTC) {
    win32::SystemTimeForStamps(&time);
  } else {
    win32::LocalTimeForStamps(&time);
  }
  DWORD processId = 0;
  DWORD threadId = 0;
  detail::LineIds(&processId, &threadId);
  size_t size = static_cast<size_t>(length) + kLineExtra;
  std::unique_ptr<char16_t[]> line(new (std::nothrow) char16_t[size]);
  if (!line) return;
  int n = _snwprintf_s(line.get(), size, _TRUNCATE, kLineFormat, time.wYear, time.wMonth, time.wDay,
                       time.wHour, time.wMinute, time.wSecond, time.wMilliseconds, processId,
                       threadId, GetLevelTag(level), text);
  // Ids too long for the spare room cut the line: it is dropped.
  if (n <= 0) return;
  WriteToOutputs(level, line.get(), n);
}

void LoggerWin::WriteToOutputs(int level, const char16_t* line, int length) {
  // The registry's level, read only now, may filter the line that opened the file object.
  if (OpenFileIfNeeded() && IsLevelFiltered(level)) return;
  if (debugOutput_) OutputDebugStringW(line);
  ScopedCriticalSection guard(&lock_);
  if (file_ != nullptr) file_->Write(line, static_cast<DWORD>(length) * sizeof(char16_t));
}

// ---- Process-wide logger ------------------------------------------------------------------

namespace {

std::atomic<int> g_state{0};  // 0 not made, 1 being made, 2 ready
std::atomic<LoggerWin*> g_logger{nullptr};
std::atomic<bool> g_gone{false};

// Deletes the process-wide logger at exit (which writes the auto-close banner); from then on the
// C interface finds no logger instead of a deleted one.
struct ProcessLoggerHolder {
  LoggerWin* logger = nullptr;
  ~ProcessLoggerHolder() {
    g_gone.store(true);
    delete logger;
    logger = nullptr;
  }
};

}  // namespace

LoggerWin* GlobalLogger() {
  static ProcessLoggerHolder holder;
  if (holder.logger == nullptr) holder.logger = new (std::nothrow) LoggerWin();
  return holder.logger;
}

LoggerWin* NewLoggerWin() { return new (std::nothrow) LoggerWin(); }

LoggerWin* detail::CInterfaceLogger() {
  if (g_gone.load(std::memory_order_acquire)) return nullptr;
  if (g_state.load(std::memory_order_acquire) != 2) {
    int expected = 0;
    if (g_state.compare_exchange_strong(expected, 1)) {
      g_logger.store(GlobalLogger(), std::memory_order_release);
      expected = 1;
      g_state.compare_exchange_strong(expected, 2);
    } else {
      while (g_state.load(std::memory_order_acquire) != 2) SwitchToThread();
    }
  }
  return g_logger.load(std::memory_order_acquire);
}

}  // namespace NorvTolmLogging
