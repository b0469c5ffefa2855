// Fuzz target for the printf engine's format-string parser, both widths, with arguments made from
// the input (tolm_fuzz; run it with scripts/fuzz). The input is a format string, a NUL byte, then
// the bytes the arguments are taken from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "format_engine.h"

namespace {

// Hands out integers, doubles and strings built from the fuzz bytes; null once in a while.
class FuzzArgs {
 public:
  FuzzArgs(const uint8_t* data, size_t size) : data_(data), size_(size) {
    for (size_t i = 0; i < sizeof narrow_ - 1; ++i) narrow_[i] = static_cast<char>(Byte() | 1);
    narrow_[sizeof narrow_ - 1] = 0;
    for (size_t i = 0; i < sizeof wide_ / sizeof wide_[0] - 1; ++i) {
      wide_[i] = static_cast<char16_t>(Byte() << 8 | Byte() | 1);
    }
    wide_[sizeof wide_ / sizeof wide_[0] - 1] = 0;
  }

  int Int() { return static_cast<int>(Word(4)); }
  long long Int64() { return static_cast<long long>(Word(8)); }
  intptr_t IntPtr() { return static_cast<intptr_t>(Word(sizeof(intptr_t))); }
  double Double() {
    uint64_t bits = Word(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  const void* Pointer() { return reinterpret_cast<const void*>(static_cast<uintptr_t>(Word(8))); }
  const char* NarrowString() {
    uint8_t b = Byte();
    return b % 7 == 0 ? nullptr : narrow_ + b % (sizeof narrow_);
  }
  const char16_t* WideString() {
    uint8_t b = Byte();
    return b % 7 == 0 ? nullptr : wide_ + b % (sizeof wide_ / sizeof wide_[0]);
  }

 private:
  uint8_t Byte() { return size_ == 0 ? 0 : data_[pos_++ % size_]; }
  uint64_t Word(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | Byte();
    return v;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  char narrow_[24];
  char16_t wide_[24];
};

template <typename Ch>
void Run(const std::vector<Ch>& format, const uint8_t* args, size_t argsSize) {
  // A small buffer (the cut path) and a pure measurement must agree on the length.
  Ch buffer[32];
  win32::detail::Sink<Ch> small(buffer, sizeof buffer / sizeof buffer[0]);
  FuzzArgs first(args, argsSize);
  bool ok = win32::detail::FormatCore(small, format.data(), first);
  win32::detail::Sink<Ch> measure(nullptr, 0);
  FuzzArgs second(args, argsSize);
  bool ok2 = win32::detail::FormatCore(measure, format.data(), second);
  if (ok != ok2 || (ok && small.length() != measure.length())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t formatSize = end != nullptr ? static_cast<size_t>(end - data) : size;
  const uint8_t* args = end != nullptr ? end + 1 : data + size;
  size_t argsSize = size - formatSize - (end != nullptr ? 1 : 0);

  std::vector<char> narrow(data, data + formatSize);
  narrow.push_back(0);
  Run(narrow, args, argsSize);

  std::vector<char16_t> wide(data, data + formatSize);
  wide.push_back(0);
  Run(wide, args, argsSize);
  return 0;
}
