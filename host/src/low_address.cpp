/*
 * Maps private anonymous pages low in the address space and unmaps them again. Both functions
 * round the size by the same rule, so a block is freed with the byte count it was allocated with.
 */
#include "low_address.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace garrow {
namespace {

// With 4096-byte pages, 1 becomes 4096 and 4097 becomes 8192.
size_t PageRounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* AllocateLowAddress(size_t bytes) {
  // mmap refuses a length of zero; FreeLowAddress makes the same substitution.
  if (bytes == 0) bytes = 1;
  void* memory = MAP_FAILED;
#if defined(MAP_32BIT)
  memory = ::mmap(nullptr, PageRounded(bytes), PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#else
  // Without the flag, ask for low addresses one after the other and keep the first that is free.
  for (uintptr_t hint = 0x10000000; hint < 0x80000000u && memory == MAP_FAILED;
       hint += 0x01000000) {
    memory = ::mmap(reinterpret_cast<void*>(hint), PageRounded(bytes), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  }
#endif
  if (memory == MAP_FAILED) throw std::bad_alloc();
  // The end is tested, not just the start, so the whole block stays addressable in 32 bits.
  if (!FitsDataWord(reinterpret_cast<uintptr_t>(memory) + bytes)) {
    ::munmap(memory, PageRounded(bytes));
    throw std::bad_alloc();
  }
  return memory;
}

void FreeLowAddress(void* memory, size_t bytes) {
  if (memory != nullptr) ::munmap(memory, PageRounded(bytes == 0 ? 1 : bytes));
}

}  // namespace garrow
