#include "hoster_modes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "control_channel.h"
#include "norv/logging/log.h"
#include "thread_entry.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace garrow {

namespace {

// The session-end signals reach the host through a pipe: the handler only writes one byte.
int gSignalPipe[2] = {-1, -1};

void OnSessionEndSignal(int) {
  char byte = 's';
  ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
  (void)ignored;
}

}  // namespace

HosterApp::HosterApp(CmdLineParser& options) : Hoster(options) {
  loopReadyEvent_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC) != 0)
    gSignalPipe[0] = gSignalPipe[1] = -1;
  if (gSignalPipe[0] < 0) return;
  struct sigaction action = {};
  action.sa_handler = &OnSessionEndSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

HosterApp::~HosterApp() {
  if (msgLoopThread_.joinable()) msgLoopThread_.join();
}

void HosterApp::RunPlugins() {
  try {
    msgLoopThread_ = std::thread([this] {
      RunThreadEntry(u"HosterApp::MsgLoopThread", [this] { MsgLoopThread(this); });
      // Ended by an exception, the loop never said it was ready; the host must not wait for it.
      SetEvent(loopReadyEvent_.get());
    });
  } catch (const std::system_error&) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to start MsgLoop thread",
                       u"HosterApp::RunPlugins");
    return;
  }
  std::thread watcher;
  if (gSignalPipe[0] >= 0) {
    watcher = std::thread([this] {
      RunThreadEntry(u"HosterApp::RunPlugins", [this] {
        char byte = 0;
        while (::read(gSignalPipe[0], &byte, 1) == 1) {
          if (byte == 'q') return;
          NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Session ends", u"HosterApp::RunPlugins");
          StopPlugins();
        }
      });
    });
  }
  Hoster::RunPlugins();
  if (watcher.joinable()) {
    char quit = 'q';
    ssize_t ignored = ::write(gSignalPipe[1], &quit, 1);
    (void)ignored;
    watcher.join();
  }
  // The loop-ready event says that the loop thread has its queue (or has ended without a window).
  WaitForSingleObject(loopReadyEvent_.get(), INFINITE);
  if (msgLoopThreadId_ != 0) PostThreadMessageW(msgLoopThreadId_, WM_QUIT, 0, 0);
}

void HosterApp::MsgLoopThread(HosterApp* host) {
  const char16_t* name = host->GetWindowClassName();
  HWND window = host->CreateMsgLoopWindow(name);
  if (!window) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to create MsgLoopWindow",
                       u"HosterApp::MsgLoopThread");
    SetEvent(host->loopReadyEvent_.get());
    return;
  }
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  host->msgLoopThreadId_ = GetCurrentThreadId();
  SetEvent(host->loopReadyEvent_.get());
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageW(window, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  host->DestroyMsgLoopWindow(window, name);
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Message loop exited", u"HosterApp::MsgLoopThread");
}

const char16_t* HosterApp::GetWindowClassName() { return u"NORVDLLHosterAppWindowClass"; }

HWND HosterApp::CreateMsgLoopWindow(const char16_t* className) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(WNDCLASSEXW);
  windowClass.lpfnWndProc = &HosterApp::StaticWindowProc;
  windowClass.cbWndExtra = 4;
  windowClass.hInstance = instance_;
  windowClass.lpszClassName = className;
  if (!RegisterClassExW(&windowClass)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to RegisterClassEx: %lu",
                       u"HosterApp::CreateMsgLoopWindow", GetLastError());
    return nullptr;
  }
  // A hidden top-level window (never shown), so that it hears session-end and power broadcasts.
  return CreateWindowExW(0, className, u"Norvane Hoster MsgLoop", WS_OVERLAPPED, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance_,
                         this);
}

void HosterApp::DestroyMsgLoopWindow(HWND window, const char16_t* className) {
  DestroyWindow(window);
  UnregisterClassW(className, instance_);
}

LRESULT HosterApp::StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    if (create && create->lpCreateParams)
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* host = reinterpret_cast<HosterApp*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!host) return DefWindowProcW(window, message, wParam, lParam);
  return host->WindowProc(window, message, wParam, lParam);
}

LRESULT HosterApp::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return OnMessageQueryEndSession(lParam);
    case WM_ENDSESSION:
      return OnMessageEndSession(wParam, lParam);
    case WM_POWERBROADCAST:
      return OnMessagePowerBroadcast(wParam, lParam);
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

LRESULT HosterApp::OnMessageQueryEndSession(LPARAM) { return TRUE; }

LRESULT HosterApp::OnMessageEndSession(WPARAM wParam, LPARAM lParam) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: wParam: 0x%0x, lParam: 0x%0x",
                     u"HosterApp::OnMessageEndSession", static_cast<unsigned>(wParam),
                     static_cast<unsigned>(lParam));
  if (!wParam) return 0;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Stop", u"HosterApp::OnMessageEndSession");
  StopPlugins();
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: Waiting for stop",
                     u"HosterApp::OnMessageEndSession");
  WaitForSingleObject(stoppedEvent(), INFINITE);
  return 0;
}

LRESULT HosterApp::OnMessagePowerBroadcast(WPARAM wParam, LPARAM lParam) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_DEBUG, u"%s: wParam: 0x%0x, lParam: 0x%0x",
                     u"HosterApp::OnMessagePowerBroadcast", static_cast<unsigned>(wParam),
                     static_cast<unsigned>(lParam));
  OnSystemEvent(13, static_cast<uint32_t>(wParam), static_cast<uintptr_t>(lParam));
  return TRUE;
}

HosterFork::HosterFork(CmdLineParser& options, std::u16string pluginName)
    : Hoster(options), pluginName_(std::move(pluginName)) {
  // A child host runs only on behalf of its parent: it ends with the parent, however the parent
  // ends, so that no plug-in runs on unsupervised and holds its channel against the next child.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

bool HosterFork::LoadPlugins() {
  // The parent may have ended before the signal was asked for; the child was then handed to the
  // system's reaper.
  if (::getppid() == 1) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: The parent host has ended",
                       u"HosterFork::LoadPlugins");
    return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Running forked plugin: '%d\\%s'",
                     u"HosterFork::LoadPlugins", familyId_, pluginName_.c_str());
  PluginConfig config = PluginConfig::LoadByName(familyId_, pluginName_, false);
  if (!config.valid) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to find plugin config: '%d\\%s'",
                       u"HosterFork::LoadPlugins", familyId_, pluginName_.c_str());
    return false;
  }
  forking_ = false;
  return AddPlugin(config);
}

std::string HosterFork::GetIPCChannelName() {
  return GetHosterChannelName(familyId_, hosterId_, sessionId_, pluginName_);
}

int HosterFork::OnIPCSystemEvent(const std::vector<uint8_t>& payload, HANDLE message) {
  // Only the parent (which runs under this process's account) or an administrator may make the
  // plug-in believe that the system sleeps, resumes or changes sessions.
  if (!IsSenderAdmin(message) && !IsSenderCurrentUser(message)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Reject system event due to permissions",
                       u"HosterFork::OnIPCSystemEvent");
    return kResultNotHandled;
  }
  std::optional<DecodedSystemEvent> event = DecodeSystemEventPayload(payload);
  if (!event) return kResultNotHandled;
  uintptr_t data =
      event->data.empty() ? event->eventData : reinterpret_cast<uintptr_t>(event->data.data());
  // The event keeps its own copy of a power-setting record; other data live until this returns.
  OnSystemEvent(event->controlCode, event->eventType, data);
  return 0;
}

}  // namespace garrow
