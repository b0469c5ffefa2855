// The edge of a module: an exported C function, a table function or a callback that another
// module calls answers result codes only, never an exception; nor does an exception leave the
// entry of a thread. AtBoundary runs such a function's
// body and turns an exception that reaches it into a code: ERROR_NOT_ENOUGH_MEMORY when memory or
// threads ran out, ERROR_INTERNAL_ERROR for anything else. Thread-safe.
#pragma once

#include <new>
#include <system_error>
#include <utility>

#include "win32/base.h"

namespace win32 {

// The code for the exception being handled; call it inside a catch block only.
inline DWORD ErrorCodeForCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::resource_unavailable_try_again ? ERROR_NOT_ENOUGH_MEMORY
                                                                 : ERROR_INTERNAL_ERROR;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// For a function that answers a code: the body's code, or the exception's.
template <typename Code, typename Body>
Code AtBoundary(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return static_cast<Code>(ErrorCodeForCurrentException());
  }
}

// For a thread's entry (a thread procedure, a service's main function, a function run in a forked
// child), which has no caller to answer: runs the body; an exception that reaches the entry ends
// there and is handed, as its code, to `report` (which must not throw), instead of ending the
// process through std::terminate.
template <typename Body, typename Report>
void AtThreadEntry(Body&& body, Report&& report) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    DWORD code = ErrorCodeForCurrentException();
    try {
      std::forward<Report>(report)(code);
    } catch (...) {
    }
  }
}

// For a function that answers a value: the body's value, or `failure` with the exception's code
// as the thread's last error.
template <typename Result, typename Body>
Result AtBoundary(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    SetLastError(ErrorCodeForCurrentException());
    return failure;
  }
}

}  // namespace win32
