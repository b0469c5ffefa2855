// The process's table of kernel-object handles. Every HANDLE the stand-in hands out is an index
// into this table, so a stale, closed or made-up handle is refused with ERROR_INVALID_HANDLE
// instead of being dereferenced. Thread-safe.
#pragma once

#include <memory>

#include "win32/base.h"

namespace win32::detail {

// Base of everything a HANDLE can name. Closing the last handle destroys the object.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// Adds an object to the table; returns its new handle (never null or INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null (with ERROR_INVALID_HANDLE set) when the handle is not open.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// The object behind a handle if it is of type T; null with ERROR_INVALID_HANDLE otherwise.
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

// Removes a handle; false when it was not open.
bool RemoveHandle(HANDLE handle);

}  // namespace win32::detail
