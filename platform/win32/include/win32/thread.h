// Threads as the product's code expects them: CreateThread (and the C runtime's _beginthreadex)
// give a handle that is signalled when the thread ends and can be waited on (win32/sync.h); thread
// ids are the kernel's thread ids. Thread-safe: every call may be made from any thread.
#pragma once

#include "win32/base.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

// The exit code GetExitCodeThread reports while the thread runs.
constexpr DWORD STILL_ACTIVE = 259;

// CreateThread flags. Only the stack-size flag is accepted; CREATE_SUSPENDED is refused with
// ERROR_INVALID_PARAMETER, since nothing resumes threads.
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

// Starts a thread that runs start(parameter); its return value becomes the thread's exit code.
// stackSize 0 gives the default stack. Returns the thread's handle (close it with CloseHandle;
// the thread runs on) and stores the thread id in *threadId when given; null with the error
// (ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY) on failure. Security attributes are accepted
// and not applied.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);

// The C runtime's thread start: like CreateThread; the handle comes back as an integer, 0 on
// failure.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*),
                         void* argument, unsigned initFlag, unsigned* threadId);

// The exit code of the thread, or STILL_ACTIVE while it runs. FALSE with ERROR_INVALID_HANDLE or
// ERROR_INVALID_PARAMETER (null exitCode).
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// The id of the thread behind a thread handle; 0 with ERROR_INVALID_HANDLE.
DWORD GetThreadId(HANDLE thread);

// The calling thread's kernel thread id (it may exceed 0xFFFF) and the process id.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Pseudo-handles that name the calling thread and process; they need not be closed. A wait on
// them does not end while the caller runs.
HANDLE GetCurrentThread();
HANDLE GetCurrentProcess();

// Sleep(0) yields the processor; Sleep(INFINITE) never returns.
void Sleep(DWORD milliseconds);
BOOL SwitchToThread();
