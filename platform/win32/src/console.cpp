// The console over the process's terminal, and its control events over signals.
#include "win32/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"

namespace {

// One standard stream of the process, by its descriptor.
class ConsoleStream : public win32::detail::KernelObject {
 public:
  explicit ConsoleStream(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct StdHandles {
  std::mutex mutex;  // guards handles
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
};

StdHandles& GetStdHandles() {
  static auto* handles = new StdHandles;  // never destroyed: used during exit
  return *handles;
}

// The terminal's descriptor behind a console handle, or -1 with ERROR_INVALID_HANDLE when the
// handle is no standard stream or its stream is not a terminal.
int TerminalOf(HANDLE console) {
  auto stream = win32::detail::LookupHandleAs<ConsoleStream>(console);
  if (!stream) return -1;
  if (::isatty(stream->fd()) != 1) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return stream->fd();
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string ConsoleUtf8(const char16_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

// ---- Control events ---------------------------------------------------------------------------

constexpr int kControlSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

struct ControlState {
  std::mutex mutex;                        // guards handlers, ignoreCtrlC and started
  std::vector<PHANDLER_ROUTINE> handlers;  // oldest first
  bool ignoreCtrlC = false;
  bool started = false;
  int pipe[2] = {-1, -1};  // the signal handler's end is pipe[1]
};

ControlState& GetControlState() {
  static auto* state = new ControlState;  // never destroyed: the control thread outlives main
  return *state;
}

// Async-signal-safe: hands the signal's number to the control thread.
void OnControlSignal(int signal) {
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t ignored = ::write(GetControlState().pipe[1], &number, 1);
  errno = saved;
}

DWORD EventOfSignal(int signal) {
  switch (signal) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGQUIT:
      return CTRL_BREAK_EVENT;
    case SIGHUP:
      return CTRL_CLOSE_EVENT;
    default:
      return CTRL_SHUTDOWN_EVENT;
  }
}

// Ends the process as the signal's default action would.
[[noreturn]] void EndBySignal(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), signal);
  // A signal whose default is to be ignored cannot arrive here; end in its name all the same.
  ::_exit(128 + signal);
}

void Dispatch(int signal) {
  DWORD event = EventOfSignal(signal);
  std::vector<PHANDLER_ROUTINE> handlers;
  bool ignore = false;
  {
    ControlState& state = GetControlState();
    std::lock_guard lock(state.mutex);
    handlers = state.handlers;
    ignore = event == CTRL_C_EVENT && state.ignoreCtrlC;
  }
  if (ignore) return;
  bool handled = false;
  for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it)
    handled = (*it)(event) != FALSE;
  // Unhandled, Ctrl+C and Ctrl+Break end the process as an interrupted one (its readers see the
  // exit code of an interrupt for both); close and shutdown by their own signals.
  if (!handled) EndBySignal(event == CTRL_BREAK_EVENT ? SIGINT : signal);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) EndBySignal(signal);
}

void ControlThread(int readEnd) {
  for (;;) {
    unsigned char number = 0;
    ssize_t got = ::read(readEnd, &number, 1);
    if (got == 1) {
      Dispatch(number);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Starts the control thread and takes the control signals; false when either cannot be done.
bool StartControlLocked(ControlState& state) {
  if (state.started) return true;
  if (::pipe2(state.pipe, O_CLOEXEC) != 0) return false;
  ::fcntl(state.pipe[1], F_SETFL, ::fcntl(state.pipe[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(ControlThread, state.pipe[0]).detach();
  } catch (...) {
    ::close(state.pipe[0]);
    ::close(state.pipe[1]);
    state.pipe[0] = state.pipe[1] = -1;
    return false;
  }
  for (int signal : kControlSignals) {
    // A signal the process was started with ignored (a background job's Ctrl-C, nohup's hang-up)
    // stays ignored, as a process started without those events does not get them.
    struct sigaction previous = {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = OnControlSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  state.started = true;
  return true;
}

}  // namespace

HANDLE GetStdHandle(DWORD stdHandle) {
  int fd = stdHandle == STD_INPUT_HANDLE    ? 0
           : stdHandle == STD_OUTPUT_HANDLE ? 1
           : stdHandle == STD_ERROR_HANDLE  ? 2
                                            : -1;
  if (fd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  StdHandles& handles = GetStdHandles();
  std::lock_guard lock(handles.mutex);
  HANDLE& handle = handles.handles[fd];
  if (handle == nullptr || !win32::detail::LookupHandle(handle))
    handle = win32::detail::InsertHandle(std::make_shared<ConsoleStream>(fd));
  return handle;
}

BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fd = TerminalOf(console);
  if (fd < 0) return FALSE;
  struct winsize size = {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto columns = static_cast<SHORT>(std::min<unsigned>(size.ws_col, 0x7FFF));
  auto rows = static_cast<SHORT>(std::min<unsigned>(size.ws_row, 0x7FFF));
  *info = {};
  info->dwSize = {columns, rows};
  info->srWindow = {0, 0, static_cast<SHORT>(columns > 0 ? columns - 1 : 0),
                    static_cast<SHORT>(rows > 0 ? rows - 1 : 0)};
  info->dwMaximumWindowSize = {columns, rows};
  return TRUE;
}

BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD length, LPDWORD written,
                   LPVOID reserved) {
  if (written != nullptr) *written = 0;
  if (buffer == nullptr && length != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fd = TerminalOf(console);
  if (fd < 0) return FALSE;
  std::string bytes = ConsoleUtf8(static_cast<const char16_t*>(buffer), length);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return FALSE;
    }
    done += static_cast<size_t>(put);
  }
  if (written != nullptr) *written = length;
  return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  ControlState& state = GetControlState();
  std::lock_guard lock(state.mutex);
  if (handler == nullptr) {
    state.ignoreCtrlC = add != FALSE;
    if (!StartControlLocked(state)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    return TRUE;
  }
  if (add == FALSE) {
    auto it = std::find(state.handlers.rbegin(), state.handlers.rend(), handler);
    if (it == state.handlers.rend()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    state.handlers.erase(std::next(it).base());
    return TRUE;
  }
  if (!StartControlLocked(state)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  state.handlers.push_back(handler);
  return TRUE;
}
