// A dialog's end of the driver channel (driver_protocol.h): a messaging server that lists the
// dialog's controls, clicks, types, presses keys and grabs the window. Requests arrive on the
// messaging library's threads and are carried out on the user-interface thread. Built and
// destroyed on the user-interface thread, before its dialog's window goes.
#pragma once

#include <QByteArray>
#include <atomic>
#include <string>

#include "norvui/driver_protocol.h"
#include "win32/base.h"

namespace NorvUI {

class DialogWindow;

class DriverServer {
 public:
  DriverServer(DialogWindow* window, std::string channel);
  ~DriverServer();
  DriverServer(const DriverServer&) = delete;
  DriverServer& operator=(const DriverServer&) = delete;

  // 0 once the channel runs, else the messaging library's code.
  int Start();

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                       void* context);
  int HandleOnUiThread(const DriverRequest& request, QByteArray* response);

  DialogWindow* window_;
  std::string channel_;
  HANDLE server_ = nullptr;
  std::atomic<bool> stopping_{false};
};

}  // namespace NorvUI
