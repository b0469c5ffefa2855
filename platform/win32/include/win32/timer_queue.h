// Timer queues and their timers (CreateTimerQueue, CreateTimerQueueTimer, ChangeTimerQueueTimer,
// DeleteTimerQueueTimer, DeleteTimerQueueEx) and slim reader/writer locks (SRWLOCK).
//
// Each queue has one thread of its own that waits for the next due timer and runs its routine
// there, one routine at a time; the default queue (a null queue handle) is made on first use and
// lives as long as the process. Deleting a timer with INVALID_HANDLE_VALUE as completion event
// waits until a running routine of it has returned, so that nothing the routine uses can go away
// under it. Timer and queue handles are the queue's own (not CloseHandle's). Thread-safe.
#pragma once

#include "win32/base.h"

using WAITORTIMERCALLBACK = void (*)(PVOID parameter, BOOLEAN timerOrWaitFired);

constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;
constexpr ULONG WT_EXECUTEINIOTHREAD = 0x00000001;
constexpr ULONG WT_EXECUTEINPERSISTENTTHREAD = 0x00000080;
constexpr ULONG WT_EXECUTEINWAITTHREAD = 0x00000004;
constexpr ULONG WT_EXECUTEONLYONCE = 0x00000008;
constexpr ULONG WT_EXECUTELONGFUNCTION = 0x00000010;
constexpr ULONG WT_EXECUTEINTIMERTHREAD = 0x00000020;

// A new queue, or null (GetLastError) when its thread cannot start.
HANDLE CreateTimerQueue();
// Deletes the queue and its timers. completionEvent: INVALID_HANDLE_VALUE waits for running
// routines; null does not wait; an event is set once they have returned. Called from a routine
// of the queue itself it never waits (FALSE, ERROR_IO_PENDING when a routine still runs).
BOOL DeleteTimerQueueEx(HANDLE timerQueue, HANDLE completionEvent);
BOOL DeleteTimerQueue(HANDLE timerQueue);

// A timer due after dueTime ms, then every period ms (0: once). ERROR_INVALID_PARAMETER for a
// null out-handle or routine, ERROR_INVALID_HANDLE for an unknown queue.
BOOL CreateTimerQueueTimer(PHANDLE newTimer, HANDLE timerQueue, WAITORTIMERCALLBACK callback,
                           PVOID parameter, DWORD dueTime, DWORD period, ULONG flags);
// Due again after dueTime ms, then every period ms.
BOOL ChangeTimerQueueTimer(HANDLE timerQueue, HANDLE timer, ULONG dueTime, ULONG period);
// Cancels the timer. completionEvent as for DeleteTimerQueueEx: with INVALID_HANDLE_VALUE a
// running routine is waited for; otherwise a running routine gives FALSE with ERROR_IO_PENDING
// (and the event, if given, is set when it returns). ERROR_INVALID_HANDLE for an unknown timer.
BOOL DeleteTimerQueueTimer(HANDLE timerQueue, HANDLE timer, HANDLE completionEvent);

// Slim reader/writer locks: zero-initialised (SRWLOCK_INIT) or InitializeSRWLock; shared holders
// any number, an exclusive holder alone; not recursive, and released by the thread that holds it.
struct SRWLOCK {
  PVOID Ptr;
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT \
  { nullptr }

void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);
