// Crash handling: the hooks (fault signals, abort, std::terminate, the C runtime's
// invalid-parameter and pure-call handlers, application recovery), the one dump request of a
// process and the writer thread that carries it out.
#include <cxxabi.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#include "crash_dump_internal.h"
#include "norv/crash_dumper.h"
#include "win32/crt.h"
#include "win32/module.h"
#include "win32/path.h"
#include "win32/utf.h"

using namespace norv::crashdump;
using namespace norv::crashdump::detail;

namespace norv::crashdump::detail {

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void SetFlag(int* flag) {
  __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST);
  ::syscall(SYS_futex, flag, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

bool FlagIsSet(const int* flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0; }

uint64_t MonotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

bool WaitForFlag(int* flag, uint64_t milliseconds) {
  const uint64_t deadline = MonotonicMilliseconds() + milliseconds;
  while (!FlagIsSet(flag)) {
    const uint64_t now = MonotonicMilliseconds();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    timespec relative{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    ::syscall(SYS_futex, flag, FUTEX_WAIT_PRIVATE, 0, &relative, nullptr, 0);
  }
  return true;
}

void SleepMilliseconds(uint64_t milliseconds) {
  timespec interval{static_cast<time_t>(milliseconds / 1000),
                    static_cast<long>((milliseconds % 1000) * 1000000)};
  while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

}  // namespace norv::crashdump::detail

namespace {

constexpr uint64_t kCrashWaitMilliseconds = 30000;
constexpr int kStartPolls = 100;  // a later request waits up to 100 x 20 ms for the dump to start
constexpr uint64_t kStartPollMilliseconds = 20;
constexpr DWORD kRecoveryPingMilliseconds = 5000;
constexpr uint64_t kRecoverySliceMilliseconds = 2000;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

std::atomic<CrashDumper*> theDumper{nullptr};
std::once_flag dumperOnce;
std::atomic<uint64_t> waitLimit{kCrashWaitMilliseconds};

// The one request of the process, filled by the first request (possibly inside a signal handler),
// so it is static rather than on the heap.
DumpRequest request;
int requestPosted = 0;  // futex: the writer may start
int dumpStarted = 0;    // set once the writer has the request (or the request gave up)
int dumpFinished = 0;   // the "dump done" event: written, vetoed, failed or abandoned
int writerThreadId = 0;
pid_t writerProcessId = 0;

// Why the next crash of a thread happens, when a hook knows better than the signal: the thread that
// set it and the details, claimed by one thread at a time.
int pendingOriginThread = 0;
uint32_t pendingOrigin = kOriginSignal;
char pendingText[sizeof(CrashException::text)];

void CopyText(char* target, size_t size, const char* text) {
  size_t length = text ? std::strlen(text) : 0;
  if (length >= size) length = size - 1;
  if (length) std::memcpy(target, text, length);
  target[length] = '\0';
}

// Records why the calling thread is about to crash (kept when another thread claimed it first).
void SetPendingOrigin(uint32_t origin, const char* text) {
  int expected = 0;
  const int self = CurrentThreadId();
  if (!__atomic_compare_exchange_n(&pendingOriginThread, &expected, -1, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    return;
  }
  pendingOrigin = origin;
  CopyText(pendingText, sizeof(pendingText), text);
  __atomic_store_n(&pendingOriginThread, self, __ATOMIC_SEQ_CST);
}

DWORD ExceptionCodeForSignal(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return 0xC0000005;  // access violation
    case SIGILL:
      return 0xC000001D;  // illegal instruction
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return 0xC0000094;
        case FPE_INTOVF:
          return 0xC0000095;
        case FPE_FLTDIV:
          return 0xC000008E;
        case FPE_FLTOVF:
          return 0xC0000091;
        case FPE_FLTUND:
          return 0xC0000093;
        case FPE_FLTRES:
          return 0xC000008F;
        case FPE_FLTINV:
          return 0xC0000090;
        default:
          return 0xC0000094;
      }
    case SIGTRAP:
      return CRASH_BREAKPOINT_EXCEPTION;
    case SIGABRT:
      return 0x40000015;  // fatal application exit
    default:
      return 0xC0000001;
  }
}

constexpr DWORD kStackOverflow = 0xC00000FD;

// A fault just below the stack pointer is the thread running out of stack.
bool IsStackOverflow(int signal, const siginfo_t* info, const ucontext_t* context) {
  if (signal != SIGSEGV || info->si_code <= 0) return false;
  const auto fault = reinterpret_cast<uintptr_t>(info->si_addr);
  const auto sp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
  constexpr uintptr_t kNear = 64 * 1024;
  return fault + kNear >= sp && fault <= sp + kNear;
}

// Ends the process with the signal it was given: the default action, delivered as soon as the
// handler returns.
void EndWithSignal(int signal) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ::sigaction(signal, &defaultAction, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), CurrentThreadId(), signal);
}

// Makes sure the process ends even should the crashing thread never get out of its handler (for
// instance when it crashed inside the unwinder it now calls itself): a timer kills the process a
// little after the wait limit.
void ArmBackstop(pid_t self) {
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGKILL;
  event._sigev_un._tid = self;
  int timer = 0;
  if (::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) != 0) return;
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(WaitLimitMilliseconds() / 1000 + 5);
  ::syscall(SYS_timer_settime, timer, 0, &expiry, nullptr);
}

void CrashSignalHandler(int signal, siginfo_t* info, void* contextPointer) {
  const int savedErrno = errno;
  CrashDumper* dumper = theDumper.load();
  const pid_t self = CurrentThreadId();
  if (dumper) ArmBackstop(self);
  if (dumper && self == __atomic_load_n(&writerThreadId, __ATOMIC_SEQ_CST)) {
    // The writer itself crashed (in the callback or while writing): nobody is left to finish the
    // dump, so let the waiting threads go.
    SetFlag(&dumpFinished);
  } else if (dumper) {
    const auto* context = static_cast<const ucontext_t*>(contextPointer);
    if (ThreadSlot* slot = SlotForThread(self)) CaptureThread(slot, context, true);

    CrashException exception;
    std::memset(&exception, 0, sizeof(exception));
    exception.signal = signal;
    exception.info = *info;
    exception.context = *context;
    exception.exceptionCode = ExceptionCodeForSignal(signal, info->si_code);
    if (IsStackOverflow(signal, info, context)) exception.exceptionCode = kStackOverflow;
    exception.origin = kOriginSignal;
    if (__atomic_load_n(&pendingOriginThread, __ATOMIC_SEQ_CST) == self) {
      exception.origin = pendingOrigin;
      std::memcpy(exception.text, pendingText, sizeof(exception.text));
      if (exception.origin == kOriginInvalidParameter || exception.origin == kOriginPureCall) {
        exception.exceptionCode = CRASH_BREAKPOINT_EXCEPTION;
      }
    }
    const int result = dumper->RequestDump(&exception, static_cast<DWORD>(self));
    if (result != 2) dumper->WaitForDump(static_cast<DWORD>(WaitLimitMilliseconds()));
    // The crash is handled: the process ends without the system's own crash report (core file).
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
  }
  errno = savedErrno;
  EndWithSignal(signal);
}

// An exception that nobody caught, or another reason to terminate: note what it was, then abort,
// which reaches the crash handler as SIGABRT.
void TerminateHook() {
  std::string text = "std::terminate";
  if (std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    text += ": uncaught exception of type ";
    text += demangled && status == 0 ? demangled : type->name();
    std::free(demangled);
    try {
      throw;
    } catch (const std::exception& error) {
      text += ": ";
      text += error.what();
    } catch (...) {
    }
  }
  SetPendingOrigin(kOriginTerminate, text.c_str());
  std::abort();
}

// The invalid-parameter and pure-call handlers raise a breakpoint, which the crash handler takes
// when it is installed, and which otherwise ends the process by its default action.
void RaiseBreakpoint() {
  ::syscall(SYS_tgkill, ::getpid(), CurrentThreadId(), SIGTRAP);
  win32::crt::FastFail();  // only when the breakpoint was blocked or ignored
}

std::string NarrowOrEmpty(const char16_t* text) {
  return text ? win32::Utf16ToUtf8(text) : std::string();
}

void InvalidParameterHook(const char16_t* expression, const char16_t* function,
                          const char16_t* file, unsigned int line, uintptr_t) {
  std::string text = "invalid parameter";
  if (expression) text += ": " + NarrowOrEmpty(expression);
  if (function) text += " in " + NarrowOrEmpty(function);
  if (file) text += " (" + NarrowOrEmpty(file) + ":" + std::to_string(line) + ")";
  SetPendingOrigin(kOriginInvalidParameter, text.c_str());
  RaiseBreakpoint();
}

void PureCallHook() {
  SetPendingOrigin(kOriginPureCall, "pure virtual function call");
  RaiseBreakpoint();
}

void* WriterThreadMain(void* parameter);

}  // namespace

namespace norv::crashdump::detail {
uint64_t WaitLimitMilliseconds() { return waitLimit.load(); }
}  // namespace norv::crashdump::detail

struct CrashDumperAccess {
  static CrashDumper* Create() { return new CrashDumper(); }

  static void InstallExceptionFilter(CrashDumper* dumper) {
    win32::crt::EnsureAlternateSignalStack();
    struct sigaction action {};
    action.sa_sigaction = CrashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    size_t index = 0;
    for (int signal : kCrashSignals)
      ::sigaction(signal, &action, &dumper->previousSignalActions[index++]);
    dumper->previousTerminateHandler = std::set_terminate(TerminateHook);
  }

  static void InstallRecoveryCallback(CrashDumper* dumper);
  static bool Install(CrashDumper* dumper, DWORD hooks, int dumpKind, const char16_t* dumpPath,
                      CrashCallback callback, void* callbackContext);

  static int Request(CrashDumper* dumper, const CrashException* exception, DWORD threadId,
                     bool askCallback, uint32_t origin) {
    if (dumper->dumpRequests.fetch_add(1) + 1 != 1) {
      for (int poll = 0; poll < kStartPolls && !FlagIsSet(&dumpStarted); ++poll) {
        SleepMilliseconds(kStartPollMilliseconds);
      }
      return 1;
    }
    if (!dumper->dumpThreadRunning.load() || writerProcessId != ::getpid()) {
      // No writer in this process (it could not be created, or this is a forked copy).
      SetFlag(&dumpStarted);
      SetFlag(&dumpFinished);
      return 2;
    }
    request.kind = dumper->dumpKind;
    request.posixPath = dumper->dumpPosixPath;
    request.hasException = exception != nullptr;
    if (exception) std::memcpy(&request.exception, exception, sizeof(CrashException));
    request.exception.origin = exception ? exception->origin : origin;
    request.crashingThreadId = threadId;
    request.callback = askCallback ? dumper->crashCallback : nullptr;
    request.callbackContext = dumper->callbackContext;
    SetFlag(&requestPosted);
    SetFlag(&dumpStarted);
    return 0;
  }

  static DWORD RecoveryCallback(void* parameter);
  static void WriterMain(CrashDumper* dumper);
};

namespace {
void* ProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}
}  // namespace

CrashDumper::CrashDumper() {
  PrepareThreadTable();
  if (HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll")) {
    recovery.registerCallback = reinterpret_cast<RegisterApplicationRecoveryCallbackFn>(
        ProcAddress(kernel32, "RegisterApplicationRecoveryCallback"));
    recovery.unregisterCallback = reinterpret_cast<UnregisterApplicationRecoveryCallbackFn>(
        ProcAddress(kernel32, "UnregisterApplicationRecoveryCallback"));
    recovery.inProgress = reinterpret_cast<ApplicationRecoveryInProgressFn>(
        ProcAddress(kernel32, "ApplicationRecoveryInProgress"));
    recovery.finished = reinterpret_cast<ApplicationRecoveryFinishedFn>(
        ProcAddress(kernel32, "ApplicationRecoveryFinished"));
  }

  // The writer runs with every signal blocked but the faults, so that it is never one of the
  // stopped threads and process signals go elsewhere.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigdelset(&all, signal);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  writerProcessId = ::getpid();
  if (::pthread_create(&dumpThread, nullptr, WriterThreadMain, this) == 0) {
    dumpThreadRunning.store(true);
    ::pthread_detach(dumpThread);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

CrashDumper* CrashDumper::Instance() { return theDumper.load(); }

int CrashDumper::RequestDump(const CrashException* exception, DWORD crashingThreadId) {
  return CrashDumperAccess::Request(this, exception, crashingThreadId, true,
                                    exception ? exception->origin : kOriginRequested);
}

bool CrashDumper::WaitForDump(DWORD milliseconds) {
  return WaitForFlag(&dumpFinished, milliseconds == INFINITE ? UINT64_MAX / 2 : milliseconds);
}

void CrashDumper::SetWaitLimitForTesting(DWORD milliseconds) { waitLimit.store(milliseconds); }

void CrashDumper::DumpAndTerminate(DWORD exitCode) {
  CrashDumper* dumper = Instance();
  if (dumper && dumper->installed.load() == 2) {
    const int result = CrashDumperAccess::Request(dumper, nullptr, 0, false, kOriginRequested);
    if (result != 2) dumper->WaitForDump(static_cast<DWORD>(kCrashWaitMilliseconds));
  }
  ::_exit(static_cast<int>(exitCode & 0xFF));
}

void CrashDumperAccess::InstallRecoveryCallback(CrashDumper* dumper) {
  const auto& functions = dumper->recovery;
  if (!functions.registerCallback || !functions.unregisterCallback || !functions.inProgress ||
      !functions.finished) {
    return;
  }
  functions.registerCallback(RecoveryCallback, dumper, kRecoveryPingMilliseconds, 0);
}

DWORD CrashDumperAccess::RecoveryCallback(void* parameter) {
  auto* dumper = static_cast<CrashDumper*>(parameter);
  const int result = Request(dumper, nullptr, 0, true, kOriginRecovery);
  BOOL success = FALSE;
  if (result != 2) {
    for (;;) {
      if (WaitForFlag(&dumpFinished, kRecoverySliceMilliseconds)) {
        success = TRUE;
        break;
      }
      BOOL cancelled = FALSE;
      dumper->recovery.inProgress(&cancelled);
      if (cancelled) break;
    }
  }
  dumper->recovery.finished(success);
  return 0;
}

void CrashDumperAccess::WriterMain(CrashDumper*) {
  __atomic_store_n(&writerThreadId, CurrentThreadId(), __ATOMIC_SEQ_CST);
  while (!FlagIsSet(&requestPosted)) {
    ::syscall(SYS_futex, &requestPosted, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
  request.dumpThreadId = static_cast<DWORD>(CurrentThreadId());
  bool write = true;
  if (request.callback) {
    write = request.callback(request.callbackContext, request.crashingThreadId, nullptr) != 0;
  }
  if (write && request.posixPath) WriteDump(request);
  SetFlag(&dumpFinished);
}

namespace {
void* WriterThreadMain(void* parameter) {
  ::pthread_setname_np(::pthread_self(), "crash-dump");
  CrashDumperAccess::WriterMain(static_cast<CrashDumper*>(parameter));
  return nullptr;
}
}  // namespace

void DisableCriticalErrorDialogs() { SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS); }

bool EnableCrashDumping(DWORD hooks, int dumpKind, const char16_t* dumpPath, CrashCallback callback,
                        void* callbackContext) {
  DisableCriticalErrorDialogs();
  std::call_once(dumperOnce, [] { theDumper.store(CrashDumperAccess::Create()); });
  CrashDumper* dumper = theDumper.load();
  if (!dumper) return false;
  return CrashDumperAccess::Install(dumper, hooks, dumpKind, dumpPath, callback, callbackContext);
}

bool CrashDumperAccess::Install(CrashDumper* dumper, DWORD hooks, int dumpKind,
                                const char16_t* dumpPath, CrashCallback callback,
                                void* callbackContext) {
  LONG expected = 0;
  if (!dumper->installed.compare_exchange_strong(expected, 1)) return false;

  delete[] dumper->dumpPath;
  dumper->dumpPath = nullptr;
  delete[] dumper->dumpPosixPath;
  dumper->dumpPosixPath = nullptr;
  if (dumpPath && *dumpPath) {
    const size_t length = std::char_traits<char16_t>::length(dumpPath);
    dumper->dumpPath = new char16_t[length + 1];
    std::memcpy(dumper->dumpPath, dumpPath, (length + 1) * sizeof(char16_t));
    // The file is named once, now, so that writing the dump needs no path mapping.
    if (auto posix = win32::ToPosixPath(dumpPath)) {
      const std::string text = posix->string();
      dumper->dumpPosixPath = new char[text.size() + 1];
      std::memcpy(dumper->dumpPosixPath, text.c_str(), text.size() + 1);
    }
  }
  dumper->dumpKind = dumpKind;
  dumper->crashCallback = callback;
  dumper->callbackContext = callbackContext;
  dumper->hooks = hooks;

  if (hooks & CRASH_HOOK_EXCEPTION_FILTER) InstallExceptionFilter(dumper);
  if (hooks & CRASH_HOOK_INVALID_PARAMETER) {
    dumper->previousInvalidParameterHandler = _set_invalid_parameter_handler(InvalidParameterHook);
  }
  if (hooks & CRASH_HOOK_PURE_CALL)
    dumper->previousPureCallHandler = _set_purecall_handler(PureCallHook);
  if (hooks & CRASH_HOOK_RECOVERY_CALLBACK) InstallRecoveryCallback(dumper);
  dumper->installed.store(2);
  return true;
}
