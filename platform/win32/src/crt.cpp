// The C runtime's failure hooks and the process error mode.
#include "win32/crt.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<_invalid_parameter_handler> invalidParameterHandler{nullptr};
std::atomic<_purecall_handler> purecallHandler{nullptr};
std::atomic<UINT> errorMode{0};

void WriteStderr(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

constexpr size_t kAltStackSize = 64 * 1024;

// The calling thread's alternate signal stack, released when the thread ends.
struct AlternateStack {
  void* mapping = nullptr;
  size_t length = 0;

  ~AlternateStack() {
    if (!mapping) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(mapping, length);
  }
};

thread_local AlternateStack alternateStack;

}  // namespace

_invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler handler) {
  return invalidParameterHandler.exchange(handler);
}

_invalid_parameter_handler _get_invalid_parameter_handler() {
  return invalidParameterHandler.load();
}

_purecall_handler _set_purecall_handler(_purecall_handler handler) {
  return purecallHandler.exchange(handler);
}

_purecall_handler _get_purecall_handler() { return purecallHandler.load(); }

UINT SetErrorMode(UINT mode) { return errorMode.exchange(mode); }

UINT GetErrorMode() { return errorMode.load(); }

namespace win32::crt {

void RaiseInvalidParameter(const char16_t* expression, const char16_t* function,
                           const char16_t* file, unsigned int line) {
  if (_invalid_parameter_handler handler = invalidParameterHandler.load()) {
    handler(expression, function, file, line, 0);
    return;
  }
  WriteStderr("Invalid parameter passed to a C runtime function.\n");
  FastFail();
}

void PureCall() {
  if (_purecall_handler handler = purecallHandler.load()) handler();
  WriteStderr("pure virtual method called\n");
  FastFail();
}

void FastFail() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ::sigaction(SIGABRT, &defaultAction, nullptr);
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  ::pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
  ::raise(SIGABRT);
  ::_exit(128 + SIGABRT);  // not reached: the default action ends the process
}

bool EnsureAlternateSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t length = kAltStackSize + page;
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return false;
  // The lowest page stays inaccessible, so that overrunning the signal stack faults instead of
  // writing over whatever lies below it.
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, length);
    return false;
  }
  alternateStack.mapping = mapping;
  alternateStack.length = length;
  return true;
}

}  // namespace win32::crt

// The C++ runtime calls this for a pure virtual call; the stand-in, loaded before the C++ runtime
// library, provides it so that the call reaches the pure-call handler as it would on Windows.
extern "C" __attribute__((visibility("default"), noreturn)) void __cxa_pure_virtual() {
  win32::crt::PureCall();
}
