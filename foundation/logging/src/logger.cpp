// The logger: level test, line formatting into one buffer behind the header room, banners and
// the lazy opening of the file context.
#include "norv/logging/logger.h"

#include <cstring>
#include <memory>
#include <new>

#include "norv/logging/file_context.h"
#include "norv/logging/file_system.h"
#include "win32/debug.h"
#include "win32/format.h"
#include "win32/security.h"
#include "win32/text.h"
#include "win32/thread.h"
#include "win32/utf.h"

namespace NorvTolmLogging {
namespace {

constexpr char16_t kTooLargeWide[] = u"NORV_TOLM_LOG failure: too large message. Format: %s";
constexpr char16_t kTooLargeNarrow[] = u"NORV_TOLM_LOG failure: too large message. Format: %S";
constexpr char16_t kConversionFailed[] =
    u"NORV_TOLM_LOG failure: unable to convert ANSI to UNICODE. Format: %S";
constexpr char16_t kHeaderFormat[] = u"%04d-%02d-%02d %02d:%02d:%02d.%03d [%04x.%04x] %s:";
// The header with four-digit ids; longer ids make it longer, never shorter.
constexpr size_t kNormalHeaderLength = 39;

// Appends value with at least width digits (zero-padded), in base 10 or 16 (lower case).
template <unsigned kBase>
char16_t* PutNumber(char16_t* out, unsigned long value, int width) {
  char16_t digits[24];
  int n = 0;
  do {
    unsigned d = static_cast<unsigned>(value % kBase);
    digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + (d - 10));
    value /= kBase;
  } while (value != 0);
  while (n < width) digits[n++] = u'0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Formats the message behind the header room; the number of characters, or -1 when it did not
// fit or the format is bad.
int FormatMessageInto(char16_t* buffer, size_t room, const char16_t* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = _vsnwprintf_s(buffer + kLineHeaderRoom, room, _TRUNCATE, format, copy);
  va_end(copy);
  return n;
}

int FormatNarrowInto(char* buffer, size_t room, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = _vsnprintf_s(buffer, room, _TRUNCATE, format, copy);
  va_end(copy);
  return n;
}

}  // namespace

// Without the general formatter, which cost more than the rest of a line together.
int detail::FormatLineHeader(char16_t* out, size_t room, const SYSTEMTIME& t, DWORD processId,
                             DWORD threadId, const char16_t* tag) {
  char16_t text[96];
  char16_t* p = text;
  p = PutNumber<10>(p, t.wYear, 4);
  *p++ = u'-';
  p = PutNumber<10>(p, t.wMonth, 2);
  *p++ = u'-';
  p = PutNumber<10>(p, t.wDay, 2);
  *p++ = u' ';
  p = PutNumber<10>(p, t.wHour, 2);
  *p++ = u':';
  p = PutNumber<10>(p, t.wMinute, 2);
  *p++ = u':';
  p = PutNumber<10>(p, t.wSecond, 2);
  *p++ = u'.';
  p = PutNumber<10>(p, t.wMilliseconds, 3);
  *p++ = u' ';
  *p++ = u'[';
  p = PutNumber<16>(p, processId, 4);
  *p++ = u'.';
  p = PutNumber<16>(p, threadId, 4);
  *p++ = u']';
  *p++ = u' ';
  // At most 5 + 6 * 3 + 5 + 2 + 8 + 1 + 8 + 2 characters so far: the tag gets the rest.
  for (const char16_t* c = tag; *c != 0; ++c) {
    if (p == text + sizeof(text) / sizeof(text[0]) - 1) return -1;
    *p++ = *c;
  }
  *p++ = u':';
  size_t length = static_cast<size_t>(p - text);
  if (length + 1 > room) return -1;
  std::memcpy(out, text, length * sizeof(char16_t));
  out[length] = 0;
  return static_cast<int>(length);
}

// ---- LoggerWin: lifetime and opening ----------------------------------------------------------

LoggerWin::LoggerWin() { InitializeCriticalSection(&lock_); }

LoggerWin::~LoggerWin() {
  LastErrorPreserver preserver;
  WriteEndBanner(u"***  LOG AUTO-CLOSED ***");
  {
    ScopedCriticalSection guard(&lock_);
    delete fileContext_;
    fileContext_ = nullptr;
  }
  DeleteCriticalSection(&lock_);
}

FileContext* LoggerWin::CreateFileContext(const std::u16string& product,
                                          const std::u16string& component, unsigned flags) {
  return new FileContext(new FileSystem::Path(), product, component, flags);
}

void LoggerWin::OpenA(const char* product, const char* component, int level, unsigned flags) {
  if (product == nullptr || component == nullptr) return;
  LastErrorPreserver preserver;
  try {
    Open(Utf8ToWide(product), Utf8ToWide(component), level, flags);
  } catch (...) {
    // Out of memory: the logger stays as it was.
  }
}

void LoggerWin::OpenW(const char16_t* product, const char16_t* component, int level,
                      unsigned flags) {
  if (product == nullptr || component == nullptr) return;
  LastErrorPreserver preserver;
  try {
    Open(std::u16string(product), std::u16string(component), level, flags);
  } catch (...) {
  }
}

void LoggerWin::Open(const std::u16string& product, const std::u16string& component, int level,
                     unsigned flags) {
  ScopedCriticalSection guard(&lock_);
  if (fileContext_ != nullptr) return;
  flags_ = flags;
  fileContext_ = CreateFileContext(product, component, flags);
  if (fileContext_ == nullptr) return;
  if (flags & NORV_TOLM_LOG_FLAG_LAZY_OPEN) {
    set_threshold(NORV_TOLM_LOG_VERBOSE);
    debugOutput_ = false;
    return;
  }
  set_threshold(level);
  OpenFileIfNeeded();
}

bool LoggerWin::OpenFileIfNeeded() {
  if (fileContext_ == nullptr || !fileContext_->Open()) return false;
  debugOutput_ = fileContext_->ReadDebugOutputLogging();
  set_threshold(fileContext_->ReadLogLevel(threshold()));
  // The banner goes through the ordinary line path, which takes the lock itself.
  LeaveCriticalSection(&lock_);
  WriteStartBanner();
  EnterCriticalSection(&lock_);
  return true;
}

void LoggerWin::Close() {
  LastErrorPreserver preserver;
  WriteEndBanner(u"***  LOGGING ENDED  ***");
  ScopedCriticalSection guard(&lock_);
  delete fileContext_;
  fileContext_ = nullptr;
}

std::u16string LoggerWin::CurrentFileName() {
  LastErrorPreserver preserver;
  ScopedCriticalSection guard(&lock_);
  try {
    if (fileContext_ != nullptr && fileContext_->prepared()) return fileContext_->GetLogFileName(0);
  } catch (...) {
  }
  return std::u16string();
}

void LoggerWin::Flush() {
  LastErrorPreserver preserver;
  ScopedCriticalSection guard(&lock_);
  try {
    if (fileContext_ != nullptr) fileContext_->Flush();
  } catch (...) {
  }
}

// ---- Lines --------------------------------------------------------------------------------

void LoggerWin::FormatTime(SYSTEMTIME* time) const {
  if (flags_ & NORV_TOLM_LOG_FLAG_UTC) {
    win32::SystemTimeForStamps(time);
  } else {
    win32::LocalTimeForStamps(time);
  }
}

void LoggerWin::PrintW(int level, const char16_t* format, va_list args) {
  if (IsLevelFiltered(level)) return;
  LastErrorPreserver preserver;
  SYSTEMTIME time;
  FormatTime(&time);
  if (format == nullptr) return;
  try {
    // The first attempt needs no allocation; only a longer message pays for the large buffer.
    char16_t small[kLineHeaderRoom + kFirstMessageRoom + 2];
    int n = FormatMessageInto(small, kFirstMessageRoom, format, args);
    if (n >= 0) {
      size_t length = kLineHeaderRoom + static_cast<size_t>(n) + 2;
      small[length - 2] = u'\r';
      small[length - 1] = u'\n';
      small[length] = 0;
      WriteLine(level, time, small, length);
      return;
    }
    std::unique_ptr<char16_t[]> large(
        new (std::nothrow) char16_t[kLineHeaderRoom + kSecondMessageRoom + 2]);
    if (large) n = FormatMessageInto(large.get(), kSecondMessageRoom, format, args);
    if (!large || n < 0) {
      large.reset();
      PrintfW(NORV_TOLM_LOG_ERROR, kTooLargeWide, format);
      return;
    }
    size_t length = kLineHeaderRoom + static_cast<size_t>(n) + 2;
    large[length - 2] = u'\r';
    large[length - 1] = u'\n';
    large[length] = 0;
    WriteLine(level, time, large.get(), length);
  } catch (...) {
    // Logging never throws; the line is lost.
  }
}

void LoggerWin::PrintA(int level, const char* format, va_list args) {
  if (IsLevelFiltered(level)) return;
  LastErrorPreserver preserver;
  SYSTEMTIME time;
  FormatTime(&time);
  if (format == nullptr) return;
  try {
    char small[kFirstNarrowRoom + 2];
    std::unique_ptr<char[]> large;
    char* text = small;
    int n = FormatNarrowInto(small, kFirstNarrowRoom, format, args);
    if (n < 0) {
      large.reset(new (std::nothrow) char[kSecondNarrowRoom + 2]);
      if (large) n = FormatNarrowInto(large.get(), kSecondNarrowRoom, format, args);
      if (!large || n < 0) {
        large.reset();
        PrintfW(NORV_TOLM_LOG_ERROR, kTooLargeNarrow, format);
        return;
      }
      text = large.get();
    }
    text[n] = '\r';
    text[n + 1] = '\n';
    std::u16string wide =
        Utf8ToWide(std::string_view(text, static_cast<size_t>(n) + 2), kLineHeaderRoom);
    large.reset();
    if (wide.empty()) {
      PrintfW(NORV_TOLM_LOG_ERROR, kConversionFailed, format);
      return;
    }
    WriteLine(level, time, wide.data(), wide.size());
  } catch (...) {
  }
}

void LoggerWin::WriteLine(int level, const SYSTEMTIME& time, char16_t* buffer, size_t length) {
  // Process and thread ids above 0xFFFF (usual on Linux) print with more digits; the header then
  // starts further left in the room kept for it.
  DWORD processId = 0;
  DWORD threadId = 0;
  detail::LineIds(&processId, &threadId);
  char16_t header[kLineHeaderRoom + 16];
  const char16_t* tag = GetLevelTag(level);
  int h = tag != nullptr
              ? detail::FormatLineHeader(header, sizeof(header) / sizeof(header[0]), time,
                                         processId, threadId, tag)
              : _snwprintf_s(header, sizeof(header) / sizeof(header[0]), _TRUNCATE, kHeaderFormat,
                             time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute,
                             time.wSecond, time.wMilliseconds, processId, threadId, tag);
  if (h < static_cast<int>(kNormalHeaderLength) || h > static_cast<int>(kLineHeaderRoom) - 1) {
    return;
  }
  char16_t* line = buffer + kLineHeaderRoom - 1 - h;
  std::memcpy(line, header, static_cast<size_t>(h) * sizeof(char16_t));
  buffer[kLineHeaderRoom - 1] = u' ';
  size_t lineLength = length - (kLineHeaderRoom - 1 - static_cast<size_t>(h));

  if (debugOutput_) OutputDebugStringW(line);

  ScopedCriticalSection guard(&lock_);
  if (fileContext_ == nullptr) return;
  if (OpenFileIfNeeded() && IsLevelFiltered(level)) return;
  // Another thread may have closed the logger while the banner was written.
  if (fileContext_ == nullptr) return;
  fileContext_->Write(std::u16string_view(line, lineLength));
}

// ---- Banners ------------------------------------------------------------------------------

void LoggerWin::WriteStartBanner() {
  try {
    WriteStartBannerLines();
  } catch (...) {
    // Out of memory: the banner is lost, the logger goes on.
  }
}

void LoggerWin::WriteStartBannerLines() {
  int bannerLevel = GetBannerLevel(flags_);
  if (IsLevelFiltered(bannerLevel)) return;

  {
    ScopedCriticalSection guard(&lock_);
    if (fileContext_ != nullptr) {
      bool filtered = OpenFileIfNeeded() && IsLevelFiltered(bannerLevel);
      if (!filtered && fileContext_ != nullptr) fileContext_->Write(u"\r\n");
    }
  }

  PrintStartBannerLine(bannerLevel, flags_);
}

void LoggerWin::WriteEndBanner(const char16_t* text) {
  PrintfW(GetBannerLevel(flags_), u"%s", text);
}

// ---- Process-wide logger ------------------------------------------------------------------

namespace {

std::atomic<bool> g_globalLoggerGone{false};

// The process-wide logger marks itself gone before its destructor writes the auto-close banner,
// so that code running later at exit finds the C interface silent instead of a dead object.
class ProcessLogger final : public LoggerWin {
 public:
  ~ProcessLogger() override { g_globalLoggerGone.store(true); }
};

}  // namespace

LoggerWin* GlobalLogger() {
  // Construction is guarded against concurrent first calls; destruction runs at exit (or when
  // this module is unloaded) and writes the auto-close banner.
  static ProcessLogger logger;
  return &logger;
}

bool GlobalLoggerAlive() { return !g_globalLoggerGone.load(std::memory_order_relaxed); }

LoggerWin* detail::CInterfaceLogger() { return GlobalLoggerAlive() ? GlobalLogger() : nullptr; }

LoggerWin* NewLoggerWin() { return new (std::nothrow) LoggerWin(); }

// ---- Conversion ---------------------------------------------------------------------------

std::u16string Utf8ToWide(std::string_view text, size_t reserved) {
  return win32::Utf8ToUtf16Replacing(text, reserved);
}

}  // namespace NorvTolmLogging
