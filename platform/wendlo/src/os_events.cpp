#include "os_events.h"

#include "log.h"
#include "win32/service.h"
#include "win32/thread.h"
#include "win32/window.h"

namespace wendlo {

namespace {

constexpr char16_t kWindowClass[] = u"WendloOsEvents";

LRESULT CALLBACK OsEventsProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_POWERBROADCAST) {
    auto* store = reinterpret_cast<VariableStore*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Every resume is announced as automatic; a resume the user caused is announced once more
    // as PBT_APMRESUMESUSPEND, which would fire the trigger twice.
    if (store != nullptr && wParam == PBT_APMRESUMEAUTOMATIC) {
      LogInfo(QStringLiteral("the computer resumed"));
      store->Fire(VariableIdentifier("@WENDLO\\OS\\Triggers:unsuspend"));
    }
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

OsEvents::OsEvents(VariableStore* store) : store_(store) {
  std::future<void> ready = ready_.get_future();
  thread_ = std::thread([this] { Run(); });
  // Returns once the window exists (or could not be made), so that a broadcast made after the
  // framework started reaches it.
  ready.wait();
}

OsEvents::~OsEvents() {
  stopping_.store(true);
  const unsigned id = threadId_.load();
  if (id != 0) {
    // A full queue refuses the message; the loop checks the flag at its next message.
    while (!PostThreadMessageW(id, WM_QUIT, 0, 0) && listening_.load()) std::this_thread::yield();
  }
  thread_.join();
}

void OsEvents::Run() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = OsEventsProcedure;
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);
  HWND window = CreateWindowExW(0, kWindowClass, u"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  if (window == nullptr) {
    LogError(
        QStringLiteral("no window for the computer's power events: error %1").arg(GetLastError()));
    ready_.set_value();
    return;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(store_));
  listening_.store(true);
  threadId_.store(GetCurrentThreadId());
  ready_.set_value();
  MSG message;
  while (!stopping_.load() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    DispatchMessageW(&message);
  }
  listening_.store(false);
  DestroyWindow(window);
  UnregisterClassW(kWindowClass, nullptr);
}

}  // namespace wendlo
