// Log statements: the statement's stream, its insertions and the line at its end.
#include "norv/logging/log_message.h"

#include <exception>

#include "win32/text.h"
#include "win32/utf.h"

namespace norv::logging {
namespace {

// Builds one log line out of chained insertions and prints it when the statement ends. Each
// insertion adds UTF-16 text to a stream that is created on first use, and the LogMessage
// destructor hands the collected text to the C print function. Narrow text is converted from UTF-8
// first, and a failed conversion leaves a marker in the line instead of throwing. FunctionTracer
// uses the same path to write one line on entering a scope and one on leaving it.
constexpr char16_t kNull[] = u"null";

}  // namespace

// ---- LogStringStream ------------------------------------------------------------------------

LogStringStream& LogStringStream::operator<<(std::u16string_view text) {
  text_.append(text);
  return *this;
}

LogStringStream& LogStringStream::operator<<(const char16_t* text) {
  text_.append(text != nullptr ? text : kNull);
  return *this;
}

LogStringStream& LogStringStream::operator<<(char16_t c) {
  text_.push_back(c);
  return *this;
}

LogStringStream& LogStringStream::operator<<(const std::vector<std::u16string>& list) {
  // Elements a and b end as [a, b]; an empty list ends as [].
  text_ += u"vector(";
  Number(list.size());
  text_ += u") -> [";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text_ += u", ";
    text_ += list[i];
  }
  text_ += u"]";
  return *this;
}

LogStringStream& LogStringStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
  manipulator(numbers_);
  return *this;
}

LogStringStream& LogStringStream::operator<<(decltype(std::setw(0)) manipulator) {
  // The width lands on numbers_ only. Text insertions append straight to text_, so they are
  // neither padded by it nor use it up.
  numbers_ << manipulator;
  return *this;
}

LogStringStream& LogStringStream::operator<<(decltype(std::setprecision(0)) manipulator) {
  numbers_ << manipulator;
  return *this;
}

void LogStringStream::AppendNarrow(std::string_view ascii) {
  for (char c : ascii) text_.push_back(static_cast<unsigned char>(c));
}

// ---- LogMessage ---------------------------------------------------------------------------

LogMessage::~LogMessage() {
  // Exceptions must not leave a destructor, since that would terminate the process; hence the
  // catch-all below.
  if (NorvTolmLog_IsLevelEnabled(level_)) {
    try {
      const std::u16string& text = GetStream().str();
      if (prefix_ != nullptr && prefix_[0] != 0) {
        NorvTolmLog_PrintW(level_, u"%ls: %ls", prefix_, text.c_str());
      } else {
        // The text is passed as an argument, not as the format, so a percent sign in it is printed
        // as it stands.
        NorvTolmLog_PrintW(level_, u"%ls", text.c_str());
      }
    } catch (const std::exception& e) {
      NorvTolmLog_PrintW(level_, u"!Exception thrown while writing to log: %hs!", e.what());
    } catch (...) {
    }
  }
  delete stream_;
}

LogStringStream& LogMessage::GetStream() {
  if (stream_ == nullptr) stream_ = new LogStringStream();
  return *stream_;
}

// Call this only from inside a catch handler: the bare throw rethrows the exception being handled,
// and with none active it terminates the process. Text inserted earlier stays in front of the
// marker.
void LogMessage::WriteExceptionMarker() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      LogStringStream& stream = GetStream();
      stream << std::u16string_view(u"!exception was thrown!: ");
      // The text is narrow; each byte is widened.
      for (const char* p = e.what(); p != nullptr && *p != 0; ++p) {
        // Going through unsigned char avoids sign extension: where char is signed, byte 0xE9
        // becomes 0x00E9, not 0xFFE9.
        stream << static_cast<char16_t>(static_cast<unsigned char>(*p));
      }
    } catch (...) {
      GetStream() << std::u16string_view(u"!exception was thrown!");
    }
  } catch (...) {
    // Nothing more can be said.
  }
}

LogMessage& LogMessage::operator<<(const char16_t* text) {
  return Insert(std::u16string_view(text != nullptr ? text : kNull));
}

LogMessage& LogMessage::operator<<(const std::u16string& text) {
  return Insert(std::u16string_view(text));
}

LogMessage& LogMessage::operator<<(std::u16string_view text) { return Insert(text); }

LogMessage& LogMessage::operator<<(const char* text) {
  if (text == nullptr) return Insert(std::u16string_view(kNull));
  // Tested before the conversion, so a disabled level does not pay for it.
  if (!NorvTolmLog_IsLevelEnabled(level_)) return *this;
  try {
    GetStream() << std::u16string_view(win32::Utf8ToUtf16Strict(text));
  } catch (...) {
    WriteExceptionMarker();
  }
  return *this;
}

LogMessage& LogMessage::operator<<(const std::string& text) {
  if (!NorvTolmLog_IsLevelEnabled(level_)) return *this;
  try {
    GetStream() << std::u16string_view(win32::Utf8ToUtf16Strict(text));
  } catch (...) {
    WriteExceptionMarker();
  }
  return *this;
}

LogMessage& LogMessage::operator<<(std::nullptr_t) { return Insert(std::u16string_view(kNull)); }

LogMessage& LogMessage::operator<<(bool value) {
  return Insert(std::u16string_view(value ? u"true" : u"false"));
}

LogMessage& LogMessage::operator<<(char16_t c) { return Insert(c); }

LogMessage& LogMessage::operator<<(char c) {
  return Insert(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// ---- FunctionTracer -----------------------------------------------------------------------

FunctionTracer::FunctionTracer(const char16_t* name)
    : level_(NORV_TOLM_LOG_INFO), name_(name != nullptr ? name : u"") {
  // The temporary dies at the end of this statement, so the line is printed before the traced body
  // runs.
  LogMessage(level_, nullptr) << std::u16string_view(u"Entering: ") << name_;
}

FunctionTracer::~FunctionTracer() {
  try {
    LogMessage(level_, nullptr) << std::u16string_view(u"Leaving: ") << name_;
  } catch (...) {
  }
}

}  // namespace norv::logging
