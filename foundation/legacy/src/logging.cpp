/*
 * Collects the text of a log line in a record and writes it when the record is destroyed, indented
 * by the nesting depth of the current thread. A plain record leaves the depth alone, a
 * ScopeLogRecord writes "{ name" and raises it, and the LogScope later writes "} name" and lowers
 * it. The depths are kept by thread id in the LogSink and change under its lock. The destructors
 * swallow standard exceptions, so that a failed log line does not end the program.
 */
#include "norv/legacy/logging.h"

#include <cstdio>
#include <string>
#include <vector>

#include "norv/logging/log.h"
#include "win32/text.h"
#include "win32/thread.h"

namespace norv::logging {

// A level outside the four named ones counts as verbose.
int loggerLevel(int level) {
  switch (level) {
    case kDebug:
      return NORV_TOLM_LOG_DEBUG;
    case kInfo:
      return NORV_TOLM_LOG_INFO;
    case kWarning:
      return NORV_TOLM_LOG_WARNING;
    case kError:
      return NORV_TOLM_LOG_ERROR;
    default:
      return NORV_TOLM_LOG_VERBOSE;
  }
}

bool isLevelEnabled(int level) { return NorvTolmLog_IsLevelEnabled(loggerLevel(level)); }

LogSink& LogSink::instance() {
  static LogSink sink;
  return sink;
}

LogSink::LogSink() {
  if (InitializeCriticalSectionAndSpinCount(&lock, 1500)) {
    // DepthLock reads this flag both to lock and to unlock, so it must stay fixed once the sink is
    // in use.
    lockReady = true;
  } else {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR,
                       "!!! InitializeCriticalSectionAndSpinCount failed: %i\n",
                       static_cast<int>(GetLastError()));
  }
}

LogSink::~LogSink() {
  if (lockReady) DeleteCriticalSection(&lock);
}

// Holds the sink's lock, or the fallback mutex when the critical section could not be made.
class LogSink::DepthLock {
 public:
  explicit DepthLock(LogSink& sink) : sink(sink) {
    if (sink.lockReady)
      EnterCriticalSection(&sink.lock);
    else
      sink.fallback.lock();
  }
  ~DepthLock() {
    if (sink.lockReady)
      LeaveCriticalSection(&sink.lock);
    else
      sink.fallback.unlock();
  }
  DepthLock(const DepthLock&) = delete;
  DepthLock& operator=(const DepthLock&) = delete;

 private:
  LogSink& sink;
};

void LogSink::write(int level, const std::string& text, int32_t delta) {
  // A line of a disabled level leaves the depth untouched as well.
  if (!isLevelEnabled(level)) return;
  const DWORD thread = GetCurrentThreadId();
  int32_t indent = 0;
  {
    DepthLock guard(*this);
    int32_t& depth = depths[thread];  // a thread's first line gives it depth 0
    // With depth 1, an opening line gets 2 blanks and makes the depth 2, a plain line inside gets
    // 4, and the closing line gets 2 again and restores 1.
    const int32_t old = depth;
    depth = old + delta;
    // An opening line is indented by the depth before it, a closing line by the depth after it.
    indent = delta <= 0 ? old + delta : old;
  }
  // The test keeps a negative depth from turning into a huge size_t.
  const std::string indentation(indent > 0 ? static_cast<size_t>(indent) * 2 : 0, ' ');
  const std::string escaped = escape(text);
  // The text is an argument, not the format, so percent signs in it print as they are. Its NULs
  // are already escaped, so c_str does not cut it short.
  NorvTolmLog_PrintA(loggerLevel(level), "%s%s", indentation.c_str(), escaped.c_str());
}

void LogSink::resetDepthsForTesting() {
  DepthLock guard(*this);
  depths.clear();
}

std::string LogSink::escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: as signed values, UTF-8 bytes from 0x80 up would be negative and
  // be escaped as control characters. A backslash in the text is passed through as it is.
  for (unsigned char byte : text) {
    if (byte >= 0x20) {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    out.push_back('\\');
    switch (byte) {
      case 0x00:
        out.push_back('0');
        break;
      case 0x07:
        out.push_back('a');
        break;
      case 0x08:
        out.push_back('b');
        break;
      case 0x09:
        out.push_back('t');
        break;
      case 0x0A:
        out.push_back('n');
        break;
      case 0x0B:
        out.push_back('v');
        break;
      case 0x0C:
        out.push_back('f');
        break;
      case 0x0D:
        out.push_back('r');
        break;
      default: {
        char octal[4];
        // Three digits and the NUL fill the buffer; 0x1B gives 033.
        std::snprintf(octal, sizeof(octal), "%03o", byte);
        out.append(octal, 3);
      }
    }
  }
  return out;
}

// A negative length means that the text ends at its NUL; otherwise at most length characters are
// taken, fewer if a NUL comes first.
void writeString(LogRecord& record, const char* text, int32_t length) {
  if (text == nullptr) return;
  size_t count = 0;
  if (length < 0) {
    while (text[count] != '\0') ++count;
  } else {
    while (count < static_cast<size_t>(length) && text[count] != '\0') ++count;
  }
  if (count == 0) return;
  record.write(text, static_cast<std::streamsize>(count));
}

// Same length rule as writeString, counted in UTF-16 units. The first conversion call only
// measures the UTF-8 size, the second fills the buffer.
void writeWideString(LogRecord& record, const char16_t* text, int32_t length) {
  if (text == nullptr) return;
  size_t count = 0;
  if (length < 0) {
    while (text[count] != u'\0') ++count;
  } else {
    while (count < static_cast<size_t>(length) && text[count] != u'\0') ++count;
  }
  if (count == 0) return;
  const int units = static_cast<int>(count);
  int size = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (size > 0) {
    std::vector<char> buffer(static_cast<size_t>(size));
    if (WideCharToMultiByte(CP_UTF8, 0, text, units, buffer.data(), size, nullptr, nullptr) > 0) {
      record.write(buffer.data(), size);
      return;
    }
  }
  // When the conversion fails, the marker is followed by the raw memory of the units, two bytes
  // each.
  record.write("[UTF8_FAIL]", 11);
  record.write(reinterpret_cast<const char*>(text), static_cast<std::streamsize>(count * 2));
}

LogRecord::LogRecord(int level, LogSink* sink)
    : sink(sink), level(level), enabled(isLevelEnabled(level)) {}

LogRecord::~LogRecord() {
  if (!enabled || sink == nullptr) return;
  try {
    sink->write(level, str(), 0);
  } catch (const std::exception&) {
  }
}

LogScope::LogScope(std::string name, LogSink* sink, int level)
    : name(std::move(name)), sink(sink), level(level) {}

LogScope::~LogScope() {
  // entered is set once the opening text is in its record, so a scope whose level was disabled
  // writes no closing line.
  if (!entered || sink == nullptr) return;
  try {
    sink->write(level, "} " + name, -1);
  } catch (const std::exception&) {
  }
}

ScopeLogRecord::ScopeLogRecord(LogScope& scope) : LogRecord(scope.level, scope.sink) {
  if (!enabled) return;
  try {
    put("{ ");
    put(scope.name);
    scope.entered = true;
  } catch (const std::exception&) {
  }
}

ScopeLogRecord::~ScopeLogRecord() {
  if (!enabled) return;
  // The base destructor runs next and would write the same line again if enabled were still set.
  enabled = false;
  if (sink == nullptr) return;
  try {
    // Written only now, so that whatever is streamed into the record after the name joins the
    // opening line.
    sink->write(level, str(), +1);
  } catch (const std::exception&) {
  }
}

}  // namespace norv::logging
