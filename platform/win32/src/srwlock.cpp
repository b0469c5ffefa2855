// Slim reader/writer locks on one word of the lock, waited for with futexes: bit 0 an exclusive
// holder, bit 1 threads are waiting, the rest the count of shared holders. A release that finds
// waiters clears the bit and wakes them all; those that still cannot take the lock set it again.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "win32/timer_queue.h"

namespace {

constexpr uint32_t kWriter = 1;
constexpr uint32_t kWaiters = 2;
constexpr uint32_t kReader = 4;

uint32_t* Word(PSRWLOCK lock) { return reinterpret_cast<uint32_t*>(&lock->Ptr); }

uint32_t Load(uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

bool Swap(uint32_t* word, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// Waits while the word still reads `seen` (with the waiters bit set first).
void Wait(uint32_t* word, uint32_t seen) {
  if ((seen & kWaiters) == 0) {
    if (!Swap(word, seen, seen | kWaiters)) return;
    seen |= kWaiters;
  }
  ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void WakeAll(uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void InitializeSRWLock(PSRWLOCK lock) { lock->Ptr = nullptr; }

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  uint32_t* word = Word(lock);
  uint32_t s = Load(word);
  return (s & ~kWaiters) == 0 && Swap(word, s, s | kWriter) ? 1 : 0;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  uint32_t* word = Word(lock);
  for (;;) {
    uint32_t s = Load(word);
    if ((s & ~kWaiters) == 0) {
      if (Swap(word, s, s | kWriter)) return;
      continue;
    }
    Wait(word, s);
  }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  uint32_t* word = Word(lock);
  uint32_t before = __atomic_fetch_and(word, ~(kWriter | kWaiters), __ATOMIC_RELEASE);
  if ((before & kWaiters) != 0) WakeAll(word);
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  uint32_t* word = Word(lock);
  for (;;) {
    uint32_t s = Load(word);
    if ((s & kWriter) != 0) return 0;
    if (Swap(word, s, s + kReader)) return 1;
  }
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  uint32_t* word = Word(lock);
  for (;;) {
    uint32_t s = Load(word);
    if ((s & kWriter) == 0) {
      if (Swap(word, s, s + kReader)) return;
      continue;
    }
    Wait(word, s);
  }
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  uint32_t* word = Word(lock);
  uint32_t after = __atomic_sub_fetch(word, kReader, __ATOMIC_RELEASE);
  // The last shared holder lets the waiters (a writer among them) try again.
  if (after == kWaiters && Swap(word, kWaiters, 0)) WakeAll(word);
}
