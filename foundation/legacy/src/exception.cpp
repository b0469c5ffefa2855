/*
 * Keeps the reason, function, file and line of a failure and turns them into text when first
 * asked. The field texts are shared pointers, so copying an exception takes references and
 * allocates nothing. getDescription builds the UTF-16 text through describe, what converts that
 * text to the ANSI code page, and both cache their result in the object.
 */
#include "norv/legacy/exception.h"

#include <new>

#include "norv/legacy/str.h"

namespace norv {
namespace detail {

// Null input becomes an empty string. A null result means that memory ran out; WriteText prints
// nothing for it, so the exception stays usable.
SharedText MakeText(const char16_t* text) noexcept {
  try {
    return std::make_shared<const std::u16string>(text != nullptr ? text : u"");
  } catch (...) {
    return nullptr;
  }
}

void WriteText(WideOStream& out, std::u16string_view text) {
  if (!text.empty()) out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void WriteText(WideOStream& out, const SharedText& text) {
  if (text) WriteText(out, std::u16string_view(*text));
}

// Standard locales have no number formatting for char16_t streams, so the digits are made here,
// filled in from the right. For 407 the slots 9, 8 and 7 get '7', '0' and '4', and three
// characters are written from slot 7. Ten slots hold the largest value, 4294967295.
void WriteUnsigned(WideOStream& out, uint32_t value) {
  char16_t digits[10];
  size_t count = 0;
  do {
    digits[sizeof(digits) / sizeof(digits[0]) - 1 - count++] =
        static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.write(digits + (sizeof(digits) / sizeof(digits[0]) - count),
            static_cast<std::streamsize>(count));
}

}  // namespace detail

BaseException::BaseException(const char16_t* reason, const char16_t* function, const char16_t* file,
                             int line) noexcept
    : reason_(detail::MakeText(reason)),
      function_(detail::MakeText(function)),
      file_(detail::MakeText(file)),
      line_(line) {}

// The cached texts are not copied; the copy builds its own on demand.
BaseException::BaseException(const BaseException& other) noexcept
    : std::exception(other),
      reason_(other.reason_),
      function_(other.function_),
      file_(other.file_),
      line_(other.line_) {}

BaseException::~BaseException() = default;

// The pointer refers to the cached string, so it must not be used after the exception is gone.
// When the text cannot be built, the result is an empty string.
const char* BaseException::what() const noexcept {
  try {
    if (!narrow_) narrow_ = std::make_shared<std::string>(str::toMultibyte(getDescription()));
    return narrow_->c_str();
  } catch (...) {
    return "";
  }
}

const char16_t* BaseException::getDescription() const {
  if (!description_) {
    WideOStringStream out;
    describe(out);
    description_ = std::make_shared<std::u16string>(out.str());
  }
  return description_->c_str();
}

WideOStream& BaseException::describe(WideOStream& out) const {
  detail::WriteText(out, u"Type: norv::BaseException");
  describeFields(out);
  return out;
}

void BaseException::describeFields(WideOStream& out) const {
  detail::WriteText(out, u", Reason: ");
  detail::WriteText(out, reason_);
  detail::WriteText(out, u", Function: ");
  detail::WriteText(out, function_);
  detail::WriteText(out, u", File: ");
  detail::WriteText(out, file_);
  detail::WriteText(out, u", Line: ");
  detail::WriteUnsigned(out, static_cast<uint32_t>(line_));
}

detail::SharedText Win32ErrorCategory::reasonForCode(DWORD code) noexcept {
  try {
    char16_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores a new buffer's address through this
    // argument, hence the cast; the buffer must go back through LocalFree.
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                       0x400, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
      if (buffer != nullptr) LocalFree(buffer);
      return detail::MakeText(u"");
    }
    detail::SharedText text;
    // A failed copy is caught here so that LocalFree below still runs.
    try {
      text = std::make_shared<const std::u16string>(buffer, length);
    } catch (...) {
    }
    LocalFree(buffer);
    return text ? text : detail::MakeText(u"");
  } catch (...) {
    return detail::MakeText(u"");
  }
}

#if NORV_LEGACY_BUILD == 32
std::u16string getExceptionText(const std::exception& error) {
  // Takes the UTF-16 text directly; going through what would lose characters that the ANSI code
  // page lacks.
  if (const auto* own = dynamic_cast<const BaseException*>(&error)) return own->getDescription();
  return str::toUnicode(error.what(), 0 /* CP_ACP */);
}
#endif

}  // namespace norv
