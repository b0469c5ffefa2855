// Windows synchronisation on Linux: critical sections, events and mutexes (unnamed, or named and
// shared by every process of the machine, with the abandoned-mutex result when an owner dies), the
// waits on them and on every other waitable handle (threads, processes), and the interlocked
// helpers. Thread-safe: every call may be made from any thread.
//
// Named objects: "Global\name" is one object for the whole machine, "Local\name" (and a bare name)
// one per session (TOLM_SESSION_ID). Event and mutex names share one namespace per scope and are
// case-sensitive.
#pragma once

#include <pthread.h>

#include "win32/base.h"
#include "win32/thread.h"

// ---- Critical sections: recursive locks of one process -------------------------------------
struct CRITICAL_SECTION {
  pthread_mutex_t Mutex;
  DWORD OwningThread;   // kernel thread id of the owner, 0 when free
  LONG RecursionCount;  // how often the owner entered
  ULONG_PTR SpinCount;  // kept for callers that read it; the lock does not spin
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
// Always succeeds (TRUE).
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when the caller now holds the section (also when it already did).
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
// Leaving a section the caller does not hold does nothing.
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Access rights of events and mutexes ---------------------------------------------------
// A named object created with a security descriptor keeps it; opening it (OpenEventW,
// OpenMutexW, or CreateEventW/CreateMutexW on an existing object, which ask for all rights) is
// refused with ERROR_ACCESS_DENIED unless the descriptor grants the caller's account the rights
// asked for. Handles do not yet limit what they are used for to the rights they were opened with.
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// ---- Events -------------------------------------------------------------------------------
// Creates an event, or opens the named one that exists (then GetLastError is ERROR_ALREADY_EXISTS
// and manualReset/initialState are ignored; otherwise it is ERROR_SUCCESS). A name used by a
// mutex gives null with ERROR_INVALID_HANDLE. name null or empty: an unnamed event of this process.
// A named event created here keeps the descriptor of security (null or no descriptor: none);
// ERROR_INVALID_SECURITY_DESCR for one that is not a descriptor.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
// Opens an existing named event; null with ERROR_FILE_NOT_FOUND when there is none,
// ERROR_INVALID_HANDLE when the name is a mutex's, ERROR_INVALID_PARAMETER for a null name,
// ERROR_ACCESS_DENIED when its descriptor does not grant desiredAccess.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// SetEvent wakes every waiter of a manual-reset event and exactly one of an auto-reset event.
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ---- Mutexes ------------------------------------------------------------------------------
// Creates a mutex (owned by the calling thread when initialOwner), or opens the named one that
// exists (ERROR_ALREADY_EXISTS, initialOwner ignored). A name used by an event gives null with
// ERROR_INVALID_HANDLE. Ownership is per thread and recursive; a mutex whose owning thread or
// process ends is abandoned: the next wait takes it and returns WAIT_ABANDONED(_0 + i). Security
// attributes as CreateEventW.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);
// Opens an existing named mutex; errors as OpenEventW.
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// ---- Waits --------------------------------------------------------------------------------
// Waits until the object is signalled: WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner ended;
// the caller now owns it), WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_HANDLE. Waitable:
// events, mutexes, threads (signalled once ended), processes. milliseconds 0 only tests; INFINITE
// waits without limit.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for one (waitAll FALSE: WAIT_OBJECT_0 + the lowest index signalled, or WAIT_ABANDONED_0 +
// index) or all (waitAll TRUE: taken together; WAIT_OBJECT_0, or WAIT_ABANDONED_0 + the index of
// an abandoned mutex) of 1 to MAXIMUM_WAIT_OBJECTS handles. WAIT_FAILED with
// ERROR_INVALID_PARAMETER for a bad count, a null array or (waitAll) one object twice;
// ERROR_INVALID_HANDLE for a bad handle. Objects changed by other processes are looked at every few
// milliseconds while waiting.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// ---- Interlocked operations (full barriers; return the values Windows returns) --------------
inline LONG InterlockedIncrement(LONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
// Returns the previous value.
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Returns the previous value.
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
// Stores exchange when *target equals comparand; returns the previous value either way.
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                               PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
