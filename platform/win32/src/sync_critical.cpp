// Critical sections: recursive process-local locks over a pthread mutex.

#include <sched.h>

#include "win32/sync.h"

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  InitializeCriticalSectionAndSpinCount(section, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so that an owner entering again does not deadlock on itself.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->Mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  section->OwningThread = 0;
  section->RecursionCount = 0;
  section->SpinCount = spinCount;
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutex_lock(&section->Mutex);
  // Atomic because LeaveCriticalSection reads the owner without knowing that it holds the mutex;
  // relaxed is enough, as a thread looks only for its own id.
  __atomic_store_n(&section->OwningThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
  ++section->RecursionCount;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  if (pthread_mutex_trylock(&section->Mutex) != 0) return FALSE;
  __atomic_store_n(&section->OwningThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
  ++section->RecursionCount;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  // Only the owner may leave; anything else would unlock another thread's section.
  if (__atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED) != GetCurrentThreadId() ||
      section->RecursionCount <= 0)
    return;
  // Cleared while the mutex is still held, or it could wipe the id of the next owner. After two
  // enters, the first leave takes the count from 2 to 1 and keeps the owner.
  if (--section->RecursionCount == 0) __atomic_store_n(&section->OwningThread, 0, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&section->Mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  // No thread may still hold the section: destroying a locked pthread mutex is undefined.
  pthread_mutex_destroy(&section->Mutex);
  section->OwningThread = 0;
  section->RecursionCount = 0;
}
