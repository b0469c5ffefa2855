// Registered waits (RegisterWaitForSingleObject, UnregisterWait, UnregisterWaitEx): a callback
// run each time a kernel object is seen signalled (or its time-out passes), on a thread of the
// registration's own. The wait is a real wait on the object, so an auto-reset event is reset by
// it and a signal is seen once; one set while the callback runs is seen after it returns.
// Unregistering with INVALID_HANDLE_VALUE waits until a running callback has returned, so that
// nothing the callback uses can go away under it. Wait handles are numbers of the stand-in's own
// table (not CloseHandle's). Thread-safe.
#pragma once

#include "win32/base.h"
#include "win32/timer_queue.h"

// Registers the wait: callback(context, FALSE) each time `object` is signalled, (context, TRUE)
// each time `milliseconds` pass without a signal (INFINITE: never); with WT_EXECUTEONLYONCE once
// only. The other WT_ flags are accepted and make no difference. FALSE with
// ERROR_INVALID_PARAMETER for a null out-handle or callback, ERROR_INVALID_HANDLE for a null or
// INVALID_HANDLE_VALUE object (a closed handle ends the wait at its first look, without a call).
BOOL RegisterWaitForSingleObject(PHANDLE newWaitObject, HANDLE object, WAITORTIMERCALLBACK callback,
                                 PVOID context, ULONG milliseconds, ULONG flags);
// Ends the wait. completionEvent: INVALID_HANDLE_VALUE waits for a running callback; null does
// not wait (FALSE with ERROR_IO_PENDING while a callback still runs); an event is set once no
// callback runs any more. Called from the wait's own callback it never waits (FALSE,
// ERROR_IO_PENDING). ERROR_INVALID_HANDLE for an unknown wait handle.
BOOL UnregisterWaitEx(HANDLE waitHandle, HANDLE completionEvent);
// UnregisterWaitEx without a completion event.
BOOL UnregisterWait(HANDLE waitHandle);
