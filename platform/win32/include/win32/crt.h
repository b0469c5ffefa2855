// The C runtime's process-wide failure hooks: the invalid-parameter handler that a checked runtime
// function reports a bad argument to, the pure-call handler that a call of a pure virtual function
// reaches, and the process error mode. Pure virtual calls of every module of the process arrive
// here (the stand-in provides the C++ runtime's pure-virtual entry). Thread-safe: handlers and the
// error mode are swapped atomically.
#pragma once

#include <cstdint>

#include "win32/base.h"

// Called with the failing expression, function and source file (each may be null) and the line.
using _invalid_parameter_handler = void (*)(const char16_t* expression, const char16_t* function,
                                            const char16_t* file, unsigned int line,
                                            uintptr_t reserved);
using _purecall_handler = void (*)();

// Install a handler (null restores the runtime's own handling) and return the one it replaced.
_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler);
_invalid_parameter_handler _get_invalid_parameter_handler();
_purecall_handler _set_purecall_handler(_purecall_handler handler);
_purecall_handler _get_purecall_handler();

// Process error mode. There are no system error dialogs here, so the bits are only kept for
// callers that read them back.
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr UINT SEM_NOALIGNMENTFAULTEXCEPT = 0x0004;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;
// Returns the previous mode.
UINT SetErrorMode(UINT mode);
UINT GetErrorMode();

namespace win32::crt {

// Reports an invalid parameter as a checked runtime function does: the installed handler is
// called, and when it returns so does this (the caller then fails, errno EINVAL). Without a
// handler the process ends at once (FastFail).
void RaiseInvalidParameter(const char16_t* expression, const char16_t* function,
                           const char16_t* file, unsigned int line);

// What a call of a pure virtual function does: the installed pure-call handler, then, should it
// return or when there is none, FastFail.
[[noreturn]] void PureCall();

// Ends the process at once and abnormally (SIGABRT with its default action), so that no handler
// of the process runs and no crash handling sees it.
[[noreturn]] void FastFail();

// Gives the calling thread an alternate signal stack (64 KiB plus a guard page) unless it has one,
// so that a crash handler can still run when the thread's own stack is exhausted. The stack is
// released when the thread ends. False when it could not be set up.
bool EnsureAlternateSignalStack();

}  // namespace win32::crt
