// Memory below 2 GiB, for data whose address travels through a 32-bit word: the plug-in table
// hands a power event's data to a plug-in as one u32, which on this 64-bit build holds a pointer
// whole only when the pointer is that small. Each allocation is pages of its own (events are
// rare). Thread-safe; allocation failure throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace garrow {

void* AllocateLowAddress(size_t bytes);
void FreeLowAddress(void* memory, size_t bytes);
// The address fits the plug-in table's 32-bit data word.
inline bool FitsDataWord(uintptr_t value) { return value <= 0xFFFFFFFFu; }

template <typename T>
struct LowAddressAllocator {
  using value_type = T;
  LowAddressAllocator() = default;
  template <typename U>
  LowAddressAllocator(const LowAddressAllocator<U>&) {}
  T* allocate(size_t count) { return static_cast<T*>(AllocateLowAddress(count * sizeof(T))); }
  void deallocate(T* memory, size_t count) { FreeLowAddress(memory, count * sizeof(T)); }
  template <typename U>
  bool operator==(const LowAddressAllocator<U>&) const {
    return true;
  }
};

using LowAddressBytes = std::vector<uint8_t, LowAddressAllocator<uint8_t>>;

}  // namespace garrow
