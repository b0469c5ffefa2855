// A dialog's end of the driver channel (driver_protocol.h): a messaging server that lists the
// dialog's controls, clicks, types, presses keys and grabs the window. Requests arrive on the
// messaging library's threads and are carried out on the user-interface thread. Built and
// destroyed on the user-interface thread, before its dialog's window goes. The window is a
// dialog of the toolkit or a message box.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "norvui/driver_protocol.h"
#include "win32/base.h"

namespace NorvUI {

class DriverServer {
 public:
  DriverServer(QWidget* window, std::string channel);
  ~DriverServer();
  DriverServer(const DriverServer&) = delete;
  DriverServer& operator=(const DriverServer&) = delete;

  // 0 once the channel runs, else the messaging library's code.
  int Start();

  // Answers (with success) every request that the user-interface thread is still carrying out:
  // called once a modal window that such a request opened is shown, whose own loop runs inside
  // the request's handling until the window ends. Its caller would otherwise wait that long.
  // User-interface thread only.
  static void AnswerRequestsInProgress();

 private:
  struct Call;
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                       void* context);
  int HandleOnUiThread(const DriverRequest& request, QByteArray* response);
  bool WindowAlive() const;
  bool Alive(const QPointer<QWidget>& control) const;
  QWidget* FindControl(int id) const;
  QByteArray ListBox() const;

  QPointer<QWidget> window_;
  bool toolkitWindow_;
  std::string channel_;
  HANDLE server_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::mutex queuedLock_;
  std::vector<std::shared_ptr<Call>> queued_;  // on their way to the user-interface thread
};

// Starts the driver's endpoint of a message box when the machine allows it (null otherwise).
std::unique_ptr<DriverServer> StartMessageBoxDriver(QWidget* box);

}  // namespace NorvUI
