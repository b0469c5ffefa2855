// The error exceptions of the older utility generations: every failure is thrown as a
// norv::BaseException (or one of its kin) carrying a reason, the throwing function, the source
// file and line and, for the error-code kinds, a code. Also the text conversions of this
// generation (norv::str) and norv::getExceptionText for catch blocks that log.
// Build flavour: NORV_LEGACY_BUILD is 32 (build 3.2) or 40 (build 4.0); the two differ in the
// template parameters of ErrorCodeException and in the conversions they offer.
// Threads: an exception object is used by one thread at a time (its description is cached
// without a lock); copies share their texts with atomic reference counts and may live on
// different threads.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "win32/base.h"

#ifndef NORV_LEGACY_BUILD
#error "NORV_LEGACY_BUILD must be 32 or 40 (link norv_legacy_32 or norv_legacy_40)"
#endif

// The throw site's file as a wide literal.
#define NORV_WIDE_LITERAL_(text) u"" text
#define NORV_WIDE_FILE NORV_WIDE_LITERAL_(__FILE__)

namespace norv {

// The stream every description is written to. Only unformatted output is used on it (the
// standard library has no number formatting for char16_t), through the two writers below.
using WideOStream = std::basic_ostream<char16_t>;
using WideOStringStream = std::basic_ostringstream<char16_t>;

namespace detail {
using SharedText = std::shared_ptr<const std::u16string>;
// A shared copy of a wide C string; null for a null pointer or when memory runs out.
SharedText MakeText(const char16_t* text) noexcept;
void WriteText(WideOStream& out, std::u16string_view text);
void WriteText(WideOStream& out, const SharedText& text);  // an absent text writes nothing
void WriteUnsigned(WideOStream& out, uint32_t value);      // decimal
}  // namespace detail

class BaseException : public std::exception {
 public:
  // Null pointers give empty texts. Never throws: a text that cannot be stored stays absent.
  BaseException(const char16_t* reason, const char16_t* function, const char16_t* file,
                int line) noexcept;
  // Shares the three texts, copies the line and starts with empty caches.
  BaseException(const BaseException& other) noexcept;
  BaseException& operator=(const BaseException&) = delete;
  ~BaseException() override;

  // getDescription in the ANSI code page, made on first use and kept; "" when it cannot be made.
  const char* what() const noexcept override;
  // The description line, made on first use by describe and kept.
  virtual const char16_t* getDescription() const;
  // Writes the description line; returns out.
  virtual WideOStream& describe(WideOStream& out) const;

  std::u16string reason() const { return reason_ ? *reason_ : std::u16string(); }
  std::u16string function() const { return function_ ? *function_ : std::u16string(); }
  std::u16string file() const { return file_ ? *file_ : std::u16string(); }
  int line() const { return line_; }

 protected:
  // ", Reason: " reason ", Function: " function ", File: " file ", Line: " line.
  void describeFields(WideOStream& out) const;
  bool hasReason() const { return reason_ && !reason_->empty(); }
  void setReason(detail::SharedText reason) noexcept { reason_ = std::move(reason); }

 private:
  detail::SharedText reason_;
  detail::SharedText function_;
  detail::SharedText file_;
  int line_;
  mutable std::shared_ptr<std::u16string> description_;
  mutable std::shared_ptr<std::string> narrow_;
};

// A BaseException whose description names the category instead of the base type. A category is
// a tag type with `static const char16_t* typeName()`.
template <class Category, class Base = BaseException>
class GenericException : public Base {
 public:
  using Base::Base;
  WideOStream& describe(WideOStream& out) const override {
    detail::WriteText(out, u"Type: ");
    detail::WriteText(out, Category::typeName());
    this->describeFields(out);
    return out;
  }
};

namespace detail {
// The error-code exception over any base; ErrorCodeException below names it per build. A
// category may supply `static SharedText reasonForCode(Code) noexcept`, used when the reason given
// is null or empty.
template <class Category, class Code, class Base>
class ErrorCodeExceptionOver : public Base {
 public:
  ErrorCodeExceptionOver(Code code, const char16_t* reason, const char16_t* function,
                         const char16_t* file, int line) noexcept
      : Base(reason, function, file, line), code_(code) {
    if constexpr (requires { Category::reasonForCode(code); }) {
      if (!this->hasReason()) this->setReason(Category::reasonForCode(code));
    }
  }
  ErrorCodeExceptionOver(const ErrorCodeExceptionOver& other) noexcept
      : Base(other), code_(other.code_) {}

  WideOStream& describe(WideOStream& out) const override {
    WriteText(out, u"Type: ");
    WriteText(out, Category::typeName());
    this->describeFields(out);
    WriteText(out, u", Error Code : ");
    WriteUnsigned(out, static_cast<uint32_t>(code_));
    return out;
  }
  Code code() const { return code_; }

 private:
  Code code_;
};
}  // namespace detail

#if NORV_LEGACY_BUILD == 32
template <class Category, class Code, class Base>
using ErrorCodeException = detail::ErrorCodeExceptionOver<Category, Code, Base>;
#else
template <class Category, class Code>
using ErrorCodeException = detail::ErrorCodeExceptionOver<Category, Code, BaseException>;
#endif

// Windows error codes (values of GetLastError). An empty reason is filled with the system's
// message for the code, exactly as FormatMessageW returns it (with its line break); empty when
// the system has none.
struct Win32ErrorCategory {
  static const char16_t* typeName() { return u"Win32Exception"; }
  static detail::SharedText reasonForCode(DWORD code) noexcept;
};

#if NORV_LEGACY_BUILD == 32
using Win32Exception = ErrorCodeException<Win32ErrorCategory, DWORD, BaseException>;
#else
using Win32Exception = ErrorCodeException<Win32ErrorCategory, DWORD>;
#endif

#if NORV_LEGACY_BUILD == 32
// The description of one of this family, or what() of any other exception read in the ANSI code
// page.
std::u16string getExceptionText(const std::exception& error);
#endif

}  // namespace norv
