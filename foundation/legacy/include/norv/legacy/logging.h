// The stream logging front end of the older utility generations, over the module's process-wide
// logger (NorvTolmLog_*): a LogRecord collects one message with << and prints it when it ends;
// a LogScope with its ScopeLogRecord writes "{ name" on entry and "} name" on exit and indents
// what the thread logs in between. The sink indents by each thread's own nesting depth, escapes
// control characters (a message always takes one line) and prints as UTF-8. Nothing here throws
// to the caller.
// Threads: any thread may log; a record or scope is used by the thread that made it.
//
//   NORV_LOG(1) << "opened " << path;                    // info
//   NORV_LOG_SCOPE("norv::x::Y::run") << norv::logging::NamedValue("id", id);
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

#include "win32/base.h"
#include "win32/sync.h"

namespace norv::logging {

// Front-end levels: 0 debug, 1 info, 2 warning, 3 error, any other verbose.
constexpr int kDebug = 0;
constexpr int kInfo = 1;
constexpr int kWarning = 2;
constexpr int kError = 3;

// The logger level (NORV_TOLM_LOG_*) of a front-end level.
int loggerLevel(int level);
// True when a line of that front-end level would be printed now.
bool isLevelEnabled(int level);

class LogSink {
 public:
  // The module's sink, made on first use.
  static LogSink& instance();

  // Prints text at level, indented by the calling thread's depth; delta +1 opens a scope (the
  // line is indented by the depth before it), -1 closes one (by the depth after it). Does
  // nothing, and leaves the depth alone, when the level is not enabled.
  void write(int level, const std::string& text, int32_t delta);
  // Control bytes 0x00-0x1F as backslash escapes (\0 \a \b \t \n \v \f \r, else \ooo).
  static std::string escape(const std::string& text);
  // Forgets every thread's depth, so that a test starts at depth 0.
  void resetDepthsForTesting();

  LogSink();
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

 private:
  class DepthLock;

  std::map<DWORD, int32_t> depths;  // thread id -> nesting depth; guarded by lock (or fallback)
  bool lockReady = false;
  CRITICAL_SECTION lock;
  std::mutex fallback;  // guards depths when the critical section could not be made
};

// A name and a value written as one argument of a scope's opening line: ": name: value".
template <class T>
struct NamedValue {
  NamedValue(const char* name, const T& value) : name(name), value(value) {}
  const char* name;
  const T& value;
};

class LogRecord;
// Appends at most length bytes of text (length < 0: up to its NUL; it stops at a NUL either way).
void writeString(LogRecord& record, const char* text, int32_t length);
// Appends the UTF-8 form of at most length UTF-16 units (length < 0: up to the NUL); when the
// conversion fails, "[UTF8_FAIL]" and the raw UTF-16 bytes.
void writeWideString(LogRecord& record, const char16_t* text, int32_t length);

// The base stream is protected so that only the record's own << applies (no stream
// manipulators, and none of the standard inserters for temporaries).
class LogRecord : protected std::ostringstream {
 public:
  LogRecord(int level, LogSink* sink);
  ~LogRecord() override;
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  // C strings ("(null)" for null), literals (up to their size), std::string, UTF-16 strings and
  // literals (as UTF-8), and anything the narrow stream writes. Does nothing when disabled.
  template <class T>
  LogRecord& operator<<(const T& value) {
    if (enabled) {
      try {
        put(value);
      } catch (const std::exception&) {
      }
    }
    return *this;
  }

  bool isEnabled() const { return enabled; }
  // The text collected so far.
  std::string text() const { return str(); }

  friend void writeString(LogRecord& record, const char* text, int32_t length);
  friend void writeWideString(LogRecord& record, const char16_t* text, int32_t length);

 protected:
  template <class T>
  void put(const T& value) {
    using Plain = std::remove_cv_t<T>;
    if constexpr (std::is_array_v<Plain> &&
                  std::is_same_v<std::remove_cv_t<std::remove_extent_t<Plain>>, char>) {
      writeString(*this, value, static_cast<int32_t>(std::extent_v<Plain>));
    } else if constexpr (std::is_array_v<Plain> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<Plain>>, char16_t>) {
      writeWideString(*this, value, static_cast<int32_t>(std::extent_v<Plain>));
    } else if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>) {
      if (value == nullptr)
        writeString(*this, "(null)", -1);
      else
        writeString(*this, value, -1);
    } else if constexpr (std::is_same_v<Plain, const char16_t*> ||
                         std::is_same_v<Plain, char16_t*>) {
      if (value == nullptr)
        writeString(*this, "(null)", -1);
      else
        writeWideString(*this, value, -1);
    } else if constexpr (std::is_same_v<Plain, std::string>) {
      this->write(value.data(), static_cast<std::streamsize>(value.size()));
    } else if constexpr (std::is_same_v<Plain, std::u16string>) {
      writeWideString(*this, value.data(), static_cast<int32_t>(value.size()));
    } else {
      static_cast<std::ostream&>(*this) << value;
    }
  }

  LogSink* sink;
  int level;
  bool enabled;
};

class LogScope {
 public:
  // Writes nothing; the ScopeLogRecord made right after it writes the opening line.
  LogScope(std::string name, LogSink* sink, int level);
  // "} name" when the opening line was written.
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  friend class ScopeLogRecord;
  std::string name;
  LogSink* sink;
  int level;
  bool entered = false;
};

class ScopeLogRecord : public LogRecord {
 public:
  // Starts the opening line "{ " name.
  explicit ScopeLogRecord(LogScope& scope);
  // Prints the opening line and deepens the thread's nesting.
  ~ScopeLogRecord() override;

  template <class T>
  ScopeLogRecord& operator<<(const T& value) {
    if (enabled) {
      try {
        put(value);
      } catch (const std::exception&) {
      }
    }
    return *this;
  }
  template <class T>
  ScopeLogRecord& operator<<(const NamedValue<T>& named) {
    if (enabled) {
      try {
        put(separator);
        separator = ", ";
        put(named.name);
        put(": ");
        put(named.value);
      } catch (const std::exception&) {
      }
    }
    return *this;
  }

 private:
  const char* separator = ": ";
};

}  // namespace norv::logging

#define NORV_LOG(level) ::norv::logging::LogRecord((level), &::norv::logging::LogSink::instance())
// Traces the enclosing block at debug level under the given name.
#define NORV_LOG_SCOPE(name)                                                                 \
  ::norv::logging::LogScope norvLogScope_((name), &::norv::logging::LogSink::instance(), 0); \
  ::norv::logging::ScopeLogRecord { norvLogScope_ }
