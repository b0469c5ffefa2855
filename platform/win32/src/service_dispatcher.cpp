// The service side of service control. The manager starts a service process with one end of a
// socket pair as an inherited descriptor, named by TOLM_SCM_CHANNEL. The dispatcher greets the
// manager on it, receives the start arguments, runs ServiceMain on a thread of its own and then
// reads controls, calling the handler on its own thread and answering with the handler's result.
// Status reports are written to the same channel without an answer, so a handler may report
// status while the dispatcher waits for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "service_protocol.h"
#include "win32/service.h"
#include "win32/utf.h"

namespace {

using win32::scm::detail::Fields;
using win32::scm::detail::Num;
using win32::scm::detail::ParseDword;

SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5E01);

struct Dispatcher {
  std::mutex mutex;  // guards every field below except fd's writes (writeMutex)
  std::condition_variable changed;
  bool called = false;     // StartServiceCtrlDispatcherW was entered once
  bool connected = false;  // the manager greeted this process
  bool registered = false;
  bool stopped = false;   // the service reported SERVICE_STOPPED
  bool mainDone = false;  // ServiceMain returned
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  int fd = -1;
  // The start arguments; they live as long as the process, as ServiceMain may keep them.
  std::vector<std::u16string> args;
  std::vector<LPWSTR> argv;
  std::mutex writeMutex;  // serialises frames written to fd
};

Dispatcher& State() {
  static Dispatcher* d = new Dispatcher;  // lives as long as any thread may use it
  return *d;
}

BOOL FailDispatch(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The inherited channel, when this process was started by the manager.
int TakeChannel() {
  const char* text = std::getenv(win32::scm::detail::kChannelVariable);
  if (text == nullptr) return -1;
  auto fd = ParseDword(text);
  // Children this process starts must not believe they are services too.
  ::unsetenv(win32::scm::detail::kChannelVariable);
  ::unsetenv(win32::scm::detail::kServiceVariable);
  if (!fd || *fd < 3 || *fd > 1024) return -1;
  struct stat st {};
  if (::fstat(static_cast<int>(*fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  ::fcntl(static_cast<int>(*fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(*fd);
}

DWORD CallHandler(Dispatcher& d, DWORD control, DWORD eventType, std::vector<uint8_t>& data) {
  LPHANDLER_FUNCTION_EX handler;
  LPVOID context;
  {
    std::lock_guard lock(d.mutex);
    handler = d.handler;
    context = d.context;
  }
  if (handler == nullptr)
    return control == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS
                                                  : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  return handler(control, eventType, data.empty() ? nullptr : data.data(), context);
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
  Dispatcher& d = State();
  if (serviceTable == nullptr || serviceTable[0].lpServiceName == nullptr ||
      serviceTable[0].lpServiceProc == nullptr)
    return FailDispatch(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard lock(d.mutex);
    if (d.called) return FailDispatch(ERROR_SERVICE_ALREADY_RUNNING);
    d.called = true;
  }
  int fd = TakeChannel();
  if (fd < 0) return FailDispatch(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (!win32::scm::detail::WriteFrame(fd, {"hello", Num(static_cast<uint64_t>(::getpid())),
                                           win32::Utf16ToUtf8(serviceTable[0].lpServiceName)}))
    return FailDispatch(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  auto start = win32::scm::detail::ReadFrame(fd, 30000);
  if (!start || start->size() < 2 || (*start)[0] != "start")
    return FailDispatch(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  {
    std::lock_guard lock(d.mutex);
    d.fd = fd;
    d.connected = true;
  }

  for (size_t i = 1; i < start->size(); ++i) d.args.push_back(win32::Utf8ToUtf16((*start)[i]));
  for (auto& a : d.args) d.argv.push_back(a.data());
  d.argv.push_back(nullptr);
  LPSERVICE_MAIN_FUNCTIONW serviceMain = serviceTable[0].lpServiceProc;
  std::thread([serviceMain, &d] {
    serviceMain(static_cast<DWORD>(d.argv.size() - 1), d.argv.data());
    std::lock_guard lock(d.mutex);
    d.mainDone = true;
    d.changed.notify_all();
  }).detach();

  BOOL result = TRUE;
  for (;;) {
    auto message = win32::scm::detail::ReadFrame(fd);
    if (!message) {
      // The manager went away: the service cannot be controlled any more.
      std::lock_guard lock(d.mutex);
      if (!d.stopped) result = FailDispatch(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      break;
    }
    if (message->empty()) continue;
    if ((*message)[0] == "stopped") break;
    if ((*message)[0] == "control" && message->size() == 5) {
      auto control = ParseDword((*message)[2]);
      auto eventType = ParseDword((*message)[3]);
      std::vector<uint8_t> data((*message)[4].begin(), (*message)[4].end());
      DWORD answer = ERROR_INVALID_PARAMETER;
      if (control && eventType) answer = CallHandler(d, *control, *eventType, data);
      std::lock_guard lock(d.writeMutex);
      win32::scm::detail::WriteFrame(fd, {"reply", (*message)[1], Num(answer)});
    }
  }
  // Give ServiceMain a moment to return after its final report, so that the process does not
  // end under it.
  std::unique_lock lock(d.mutex);
  d.changed.wait_for(lock, std::chrono::seconds(2), [&] { return d.mainDone; });
  return result;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  Dispatcher& d = State();
  if (serviceName == nullptr || serviceName[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lock(d.mutex);
  if (!d.connected) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  // An own-process service answers to whatever name its table gives.
  d.handler = handler;
  d.context = context;
  d.registered = true;
  return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
  Dispatcher& d = State();
  int fd;
  {
    std::lock_guard lock(d.mutex);
    if (statusHandle != kStatusHandle || !d.registered) return FailDispatch(ERROR_INVALID_HANDLE);
    fd = d.fd;
  }
  if (status == nullptr) return FailDispatch(ERROR_INVALID_PARAMETER);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED ||
      (status->dwServiceType & SERVICE_WIN32) == 0 ||
      (status->dwServiceType & ~(SERVICE_WIN32 | SERVICE_INTERACTIVE_PROCESS)) != 0)
    return FailDispatch(ERROR_INVALID_DATA);
  Fields frame{"status",
               Num(status->dwServiceType),
               Num(status->dwCurrentState),
               Num(status->dwControlsAccepted),
               Num(status->dwWin32ExitCode),
               Num(status->dwServiceSpecificExitCode),
               Num(status->dwCheckPoint),
               Num(status->dwWaitHint)};
  {
    std::lock_guard lock(d.writeMutex);
    if (!win32::scm::detail::WriteFrame(fd, frame)) return FailDispatch(ERROR_BROKEN_PIPE);
  }
  if (status->dwCurrentState == SERVICE_STOPPED) {
    std::lock_guard lock(d.mutex);
    d.stopped = true;
  }
  return TRUE;
}
