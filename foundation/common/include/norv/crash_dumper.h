// Crash dumps: EnableCrashDumping turns on the process's crash handling once. A fault (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP), an abort, std::terminate, an invalid-parameter report of the
// C runtime or a pure virtual call then writes one dump of the process (the format of
// docs/crash-dump-format.md) to the file the caller named, on the crash-dump writer's own thread
// while the crashing thread waits at most 30 s; then the process ends with the original signal.
// Only the first request of a process writes a dump. Thread-safe: every function may be called
// from any thread; the crash callback runs on the writer's thread.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>

#include "win32/base.h"

// Hook flags of EnableCrashDumping.
// 0x2 installs only when kernel32.dll has all four application-recovery calls.
constexpr DWORD CRASH_HOOK_EXCEPTION_FILTER = 0x1;   // fault signals, abort and std::terminate
constexpr DWORD CRASH_HOOK_RECOVERY_CALLBACK = 0x2;  // application recovery (5000 ms ping)
constexpr DWORD CRASH_HOOK_INVALID_PARAMETER = 0x4;  // the C runtime's invalid-parameter handler
constexpr DWORD CRASH_HOOK_PURE_CALL = 0x8;          // the C runtime's pure-call handler

// Dump kinds: 1 writes the process's writable memory as well; anything else a small dump.
constexpr int CRASH_DUMP_KIND_LARGE = 1;
constexpr int CRASH_DUMP_KIND_NORMAL = 0;

// The exception code the invalid-parameter and pure-call handlers raise (a breakpoint).
constexpr DWORD CRASH_BREAKPOINT_EXCEPTION = 0x80000003;

// Asked on the writer's thread before a dump is written, with the caller's context, the crashing
// thread's id (0 for a recovery dump) and a reserved 0; non-zero lets the dump be written.
using CrashCallback = int (*)(void* context, DWORD threadId, void* reserved);

// Adds SEM_FAILCRITICALERRORS to the process error mode and installs the hooks whose bits are set
// (filter, invalid-parameter handler, pure-call handler, recovery callback, in that order).
// dumpPath is a Windows path (copied); null or empty means that no dump file is written, though the
// callback is still asked. False, changing nothing, when crash dumping was enabled already.
bool EnableCrashDumping(DWORD hooks, int dumpKind, const char16_t* dumpPath, CrashCallback callback,
                        void* callbackContext);

// Adds SEM_FAILCRITICALERRORS to the process error mode.
void DisableCriticalErrorDialogs();

// The application-recovery calls of kernel32.dll that the recovery hook uses.
using APPLICATION_RECOVERY_CALLBACK = DWORD (*)(PVOID parameter);
using RegisterApplicationRecoveryCallbackFn = HRESULT (*)(APPLICATION_RECOVERY_CALLBACK callback,
                                                          PVOID parameter, DWORD pingInterval,
                                                          DWORD flags);
using UnregisterApplicationRecoveryCallbackFn = HRESULT (*)();
using ApplicationRecoveryInProgressFn = HRESULT (*)(BOOL* cancelled);
using ApplicationRecoveryFinishedFn = void (*)(BOOL success);

// What the crash handler hands to a dump request: the Windows-style exception code, the signal and
// the interrupted context.
struct CrashException {
  DWORD exceptionCode;
  uint32_t origin;  // norv::crashdump::Origin
  int signal;       // 0 when no signal was involved
  siginfo_t info;
  ucontext_t context;
  char text[512];  // details (the exception type of std::terminate, the failing expression), UTF-8
};

// The process-wide crash-dump writer (one static instance, created by EnableCrashDumping and kept
// for the life of the process).
class CrashDumper {
 public:
  CrashDumper(const CrashDumper&) = delete;
  CrashDumper& operator=(const CrashDumper&) = delete;

  // The instance, or null before EnableCrashDumping was first called.
  static CrashDumper* Instance();

  // Writes a dump of the process now (installed kind and path, no exception, no callback), waits
  // for it at most 30 s, and ends the process with exitCode. Without crash dumping the process ends
  // all the same, without a dump.
  [[noreturn]] static void DumpAndTerminate(DWORD exitCode);

  // Asks for the one dump of the process: 0 this request started it, 1 another request came first
  // (it waited up to 2 s for that dump to start), 2 it could not be started. exception may be null.
  // Async-signal-safe.
  int RequestDump(const CrashException* exception, DWORD crashingThreadId);

  // Waits until the dump of this process is finished (written, vetoed or abandoned) or the time
  // passed; true when it finished. Async-signal-safe.
  bool WaitForDump(DWORD milliseconds);

  // Shortens the 30 s limit of the crash handler's wait, so that tests can show it.
  static void SetWaitLimitForTesting(DWORD milliseconds);

 private:
  friend struct CrashDumperAccess;
  CrashDumper();

  // The thread that writes the dump; it is created with the dumper, because a thread cannot be
  // started safely from inside a signal handler, and sleeps until a dump is due.
  pthread_t dumpThread{};
  std::atomic<bool> dumpThreadRunning{false};
  int dumpKind = 0;               // 1 = large dump, anything else = normal dump
  char16_t* dumpPath = nullptr;   // owned copy of the Windows path; null = no dump file
  char* dumpPosixPath = nullptr;  // the file it names, resolved when crash dumping is enabled
  CrashCallback crashCallback = nullptr;
  void* callbackContext = nullptr;
  std::atomic<LONG> installed{0};     // 0 not installed, 1 being installed, 2 installed
  std::atomic<LONG> dumpRequests{0};  // dump requests so far
  DWORD hooks = 0;
  // What the hooks replaced: kept, never restored.
  struct sigaction previousSignalActions[8]{};
  void (*previousTerminateHandler)() = nullptr;
  void (*previousPureCallHandler)() = nullptr;
  void (*previousInvalidParameterHandler)(const char16_t*, const char16_t*, const char16_t*,
                                          unsigned int, uintptr_t) = nullptr;
  // The recovery calls of kernel32.dll, looked up when the dumper is created (null where missing).
  struct RecoveryFunctions {
    RegisterApplicationRecoveryCallbackFn registerCallback = nullptr;
    UnregisterApplicationRecoveryCallbackFn unregisterCallback = nullptr;
    ApplicationRecoveryInProgressFn inProgress = nullptr;
    ApplicationRecoveryFinishedFn finished = nullptr;
  } recovery;
};
