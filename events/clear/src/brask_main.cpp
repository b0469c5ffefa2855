// Brask, the event-history clearing tool: asks the user to confirm, then deletes every product
// event through the events client library and reports the clearing to the data pipeline. The
// event-history plug-in starts it elevated ("runas"); it reads no arguments.
#include <QApplication>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdio>
#include <cstring>

#include "confirmation_dialog.h"
#include "norv/logging/log.h"
#include "telemetry.h"
#include "win32/sync.h"

namespace {

// Session-local: one confirmation per session.
constexpr char16_t kInstanceMutex[] = u"Local\\{4E901F72-46AD-4E6C-B90C-49D26DC48FE7}";

// Owns the single-instance mutex until the program ends.
class InstanceLock {
 public:
  InstanceLock() : handle_(CreateMutexW(nullptr, FALSE, kInstanceMutex)) {
    alreadyRunning_ = handle_ == nullptr || GetLastError() == ERROR_ALREADY_EXISTS;
  }
  ~InstanceLock() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool AnotherInstance() const { return alreadyRunning_; }

 private:
  HANDLE handle_;
  bool alreadyRunning_ = false;
};

int WinMain(int argc, char** argv) {
  NorvTolmLog_OpenW(u"TOLM", u"Brask", 4, 0);
  InstanceLock lock;
  if (lock.AnotherInstance()) {
    NorvTolmLog_PrintW(kLevelWarning, u"%s: Another instance is already running.", u"WinMain");
    return 0;
  }
  if (!ConfirmationDialog::DelayLoad()) return 1;

    // Qt's platform plug-in never frees what it allocates for its screens: not this program's leak.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  QApplication app(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  NorvUI::GdiPlus::Instance gdiPlus;
  NorvUI::INT_PTR answer = 0;
  {
    ConfirmationDialog dialog;
    answer =
        dialog.DoModal(&ConfirmationDialog::Templates(), ConfirmationDialog::kTemplateId, nullptr);
  }
  if (answer != ConfirmationDialog::kYes) return 0;
  // A deletion the store refused is no clearing: nothing is reported and the exit says so.
  if (!ConfirmationDialog::ClearEvents()) return 1;
  Telemetry::TrackApplicationAction(u"event-history-clear");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "usage: Brask\n"
        "Asks whether to clear the whole event history and, on Yes, deletes every product event\n"
        "through the events client library (administrators only). Other arguments are ignored.\n"
        "Exit code 0 once the window was closed (or another instance runs in the session), 1\n"
        "when a library cannot be loaded or the deletion failed. Log: TOLM\\Brask.log.\n",
        stdout);
    return 0;
  }
  return WinMain(argc, argv);
}
