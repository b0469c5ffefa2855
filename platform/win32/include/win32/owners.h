// Owners of the machine's resources, one type per kind: a POSIX descriptor (UniqueFd), a kernel
// object or file handle (UniqueHandle), a registry key (UniqueKey) and a loaded module
// (UniqueModule). Each releases what it holds in its destructor, moves and never copies. An owner
// object is not thread-safe; what it holds may be used from any thread.
#pragma once

#include <unistd.h>

#include <utility>

#include "win32/base.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace win32 {

// The common shape: Traits gives the empty value, whether a value is held and how to release it.
template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() = default;
  explicit UniqueResource(Value value) : value_(value) {}
  ~UniqueResource() { Reset(); }
  UniqueResource(UniqueResource&& other) noexcept : value_(other.Release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  Value get() const { return value_; }
  bool valid() const { return Traits::Valid(value_); }
  explicit operator bool() const { return valid(); }
  // Gives up ownership: the caller releases what it returns.
  [[nodiscard]] Value Release() { return std::exchange(value_, Traits::Empty()); }
  // Releases what is held and holds `value` instead.
  void Reset(Value value = Traits::Empty()) {
    Value old = std::exchange(value_, value);
    if (Traits::Valid(old)) Traits::Close(old);
  }
  // For the out-parameter of an opening call: releases what is held and hands out the place.
  Value* out() {
    Reset();
    return &value_;
  }

 private:
  Value value_ = Traits::Empty();
};

struct FdTraits {
  using Value = int;
  static int Empty() { return -1; }
  static bool Valid(int fd) { return fd >= 0; }
  static void Close(int fd) { ::close(fd); }
};

// Both null and INVALID_HANDLE_VALUE mean "no handle", as the opening calls return one or the
// other on failure.
struct HandleTraits {
  using Value = HANDLE;
  static HANDLE Empty() { return nullptr; }
  static bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { CloseHandle(handle); }
};

// The predefined keys (HKEY_LOCAL_MACHINE, ...) are never held: closing them is harmless but
// owning one would say the wrong thing.
struct KeyTraits {
  using Value = HKEY;
  static HKEY Empty() { return nullptr; }
  static bool Valid(HKEY key) { return key != nullptr; }
  static void Close(HKEY key) { RegCloseKey(key); }
};

struct ModuleTraits {
  using Value = HMODULE;
  static HMODULE Empty() { return nullptr; }
  static bool Valid(HMODULE module) { return module != nullptr; }
  static void Close(HMODULE module) { FreeLibrary(module); }
};

using UniqueFd = UniqueResource<FdTraits>;
using UniqueHandle = UniqueResource<HandleTraits>;
using UniqueKey = UniqueResource<KeyTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;

}  // namespace win32
