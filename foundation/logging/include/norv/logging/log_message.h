// Stream-style log statements compiled into each module:
//
//   NORV_LOG_INFO << u"Loaded " << count << u" plug-ins";
//   NORV_LOG(NORV_TOLM_LOG_DEBUG) << "utf-8 text " << flag;
//   NORV_LOG_TRACE_FUNCTION();   // "Entering: ..." now, "Leaving: ..." at the end of the scope
//
// A statement collects its values in a stream created at the first insertion whose level is on
// and hands the text, prefixed with the enclosing function's name, to NorvTolmLog_PrintW of the
// module's process-wide logger when it ends. A statement whose level is off builds nothing and
// allocates nothing. Statements never throw: a failing insertion writes a marker text instead.
// A statement object belongs to the thread that writes it.
#pragma once

#include <cstddef>
#include <iomanip>
#include <ios>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "norv/logging/log.h"

namespace norv::logging {

// The statement's text. A wide stream in the manner of the standard one: numbers follow the
// stream's flags (std::hex, std::dec, std::showbase, std::setw, std::setprecision, ...).
class LogStringStream {
 public:
  LogStringStream& operator<<(std::u16string_view text);
  LogStringStream& operator<<(const char16_t* text);  // null writes "null"
  LogStringStream& operator<<(char16_t c);
  LogStringStream& operator<<(int value) { return Number(value); }
  LogStringStream& operator<<(unsigned value) { return Number(value); }
  LogStringStream& operator<<(long value) { return Number(value); }
  LogStringStream& operator<<(unsigned long value) { return Number(value); }
  LogStringStream& operator<<(long long value) { return Number(value); }
  LogStringStream& operator<<(unsigned long long value) { return Number(value); }
  LogStringStream& operator<<(double value) { return Number(value); }
  LogStringStream& operator<<(const void* pointer) { return Number(pointer); }
  // "vector(" count ") -> [" elements separated by ", " "]".
  LogStringStream& operator<<(const std::vector<std::u16string>& list);
  LogStringStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&));
  LogStringStream& operator<<(decltype(std::setw(0)) manipulator);
  LogStringStream& operator<<(decltype(std::setprecision(0)) manipulator);

  const std::u16string& str() const { return text_; }

 private:
  template <typename T>
  LogStringStream& Number(T value) {
    numbers_.str(std::string());
    numbers_ << value;
    AppendNarrow(numbers_.str());
    return *this;
  }
  void AppendNarrow(std::string_view ascii);

  std::u16string text_;
  std::ostringstream numbers_;  // keeps the number flags between insertions
};

class LogMessage {
 public:
  // prefix: the enclosing function's name, not owned; null or empty for none.
  LogMessage(int level, const char16_t* prefix) noexcept : prefix_(prefix), level_(level) {}
  // Writes the line when the level is on.
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  // The statement's stream, created empty on first use.
  LogStringStream& GetStream();

  LogMessage& operator<<(const char16_t* text);  // null writes "null"
  LogMessage& operator<<(const std::u16string& text);
  LogMessage& operator<<(std::u16string_view text);
  LogMessage& operator<<(const char* text);  // UTF-8; null writes "null"
  LogMessage& operator<<(const std::string& text);
  LogMessage& operator<<(std::nullptr_t);
  LogMessage& operator<<(bool value);
  LogMessage& operator<<(char16_t c);
  LogMessage& operator<<(char c);
  LogMessage& operator<<(int value) { return Insert(value); }
  LogMessage& operator<<(unsigned value) { return Insert(value); }
  LogMessage& operator<<(long value) { return Insert(value); }
  LogMessage& operator<<(unsigned long value) { return Insert(value); }
  LogMessage& operator<<(long long value) { return Insert(value); }
  LogMessage& operator<<(unsigned long long value) { return Insert(value); }
  LogMessage& operator<<(short value) { return Insert(static_cast<int>(value)); }
  LogMessage& operator<<(unsigned short value) { return Insert(static_cast<unsigned>(value)); }
  LogMessage& operator<<(double value) { return Insert(value); }
  LogMessage& operator<<(const void* pointer) { return Insert(pointer); }
  LogMessage& operator<<(const std::vector<std::u16string>& list) { return Insert(list); }
  LogMessage& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    return Insert(manipulator);
  }
  LogMessage& operator<<(decltype(std::setw(0)) manipulator) { return Insert(manipulator); }
  LogMessage& operator<<(decltype(std::setprecision(0)) manipulator) { return Insert(manipulator); }

 private:
  template <typename T>
  LogMessage& Insert(const T& value) noexcept {
    if (!NorvTolmLog_IsLevelEnabled(level_)) return *this;
    try {
      GetStream() << value;
    } catch (...) {
      WriteExceptionMarker();
    }
    return *this;
  }
  // In a catch block: "!exception was thrown!" with the exception's text when it has one.
  void WriteExceptionMarker() noexcept;

  LogStringStream* stream_ = nullptr;
  const char16_t* prefix_;
  int level_;
};

// Writes "Entering: " and the name at level 4 now and "Leaving: " and the name when the scope
// ends, also through an exception.
class FunctionTracer {
 public:
  explicit FunctionTracer(const char16_t* name);
  ~FunctionTracer();
  FunctionTracer(const FunctionTracer&) = delete;
  FunctionTracer& operator=(const FunctionTracer&) = delete;

 private:
  int level_;
  std::u16string name_;
};

namespace detail {

// The qualified name of a function ("Namespace::Class::Method") from the compiler's full
// signature, as UTF-16, computed at compile time.
template <size_t N>
struct FunctionName {
  char16_t text[N] = {};

  constexpr explicit FunctionName(const char (&signature)[N]) {
    size_t length = N - 1;
    size_t open = ParameterListStart(signature, length);
    size_t start = NameStart(signature, open);
    size_t out = 0;
    for (size_t i = start; i < open; ++i) text[out++] = static_cast<unsigned char>(signature[i]);
    text[out] = 0;
  }

 private:
  static constexpr bool IsOperatorAt(const char* s, size_t i, size_t length) {
    constexpr char kWord[] = "operator";
    if (i + 8 > length) return false;
    for (size_t k = 0; k < 8; ++k)
      if (s[i + k] != kWord[k]) return false;
    if (i > 0 && s[i - 1] != ' ' && s[i - 1] != ':') return false;
    char next = i + 8 < length ? s[i + 8] : 0;
    return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
             (next >= '0' && next <= '9') || next == '_');
  }
  // The '(' that opens the parameter list: the first one outside template arguments, skipping
  // the symbol of an operator ("operator()", "operator<").
  static constexpr size_t ParameterListStart(const char* s, size_t length) {
    int depth = 0;
    for (size_t i = 0; i < length; ++i) {
      if (IsOperatorAt(s, i, length)) {
        i += 8;
        if (i + 1 < length && s[i] == '(' && s[i + 1] == ')') i += 2;
        while (i < length && s[i] != '(') ++i;
        return i;
      }
      char c = s[i];
      if (c == '<')
        ++depth;
      else if (c == '>' && depth > 0)
        --depth;
      else if (c == '(' && depth == 0)
        return i;
    }
    return length;
  }
  // After the last space outside template arguments before the parameter list (which ends the
  // return type and specifiers).
  static constexpr size_t NameStart(const char* s, size_t open) {
    int depth = 0;
    for (size_t i = open; i > 0; --i) {
      char c = s[i - 1];
      if (c == '>')
        ++depth;
      else if (c == '<' && depth > 0)
        --depth;
      else if (c == ' ' && depth == 0)
        return i;
    }
    return 0;
  }
};

}  // namespace detail
}  // namespace norv::logging

// The enclosing function's qualified name as a UTF-16 literal of static storage.
#define NORV_LOG_FUNCTION_NAME                                                          \
  (__extension__({                                                                      \
    static constexpr ::norv::logging::detail::FunctionName<sizeof(__PRETTY_FUNCTION__)> \
        norvLogFunctionName_(__PRETTY_FUNCTION__);                                      \
    norvLogFunctionName_.text;                                                          \
  }))

#define NORV_LOG(level) ::norv::logging::LogMessage((level), NORV_LOG_FUNCTION_NAME)
#define NORV_LOG_FATAL NORV_LOG(NORV_TOLM_LOG_FATAL)
#define NORV_LOG_ERROR NORV_LOG(NORV_TOLM_LOG_ERROR)
#define NORV_LOG_WARNING NORV_LOG(NORV_TOLM_LOG_WARNING)
#define NORV_LOG_INFO NORV_LOG(NORV_TOLM_LOG_INFO)
#define NORV_LOG_DEBUG NORV_LOG(NORV_TOLM_LOG_DEBUG)
#define NORV_LOG_VERBOSE NORV_LOG(NORV_TOLM_LOG_VERBOSE)

#define NORV_LOG_CONCAT_INNER_(a, b) a##b
#define NORV_LOG_CONCAT_(a, b) NORV_LOG_CONCAT_INNER_(a, b)
#define NORV_LOG_TRACE_FUNCTION() \
  ::norv::logging::FunctionTracer NORV_LOG_CONCAT_(norvLogTracer_, __LINE__)(NORV_LOG_FUNCTION_NAME)
