// The framework's end of the control channel: a messaging server under kControlChannel in the
// framework's session. Only the framework's own account and administrators are served; the
// widget operations (click, type, key, grab) only while machine/system holds ui_control=1.
// Requests arrive on the messaging library's threads; variable requests are answered there, the
// widget and window requests on the user-interface thread. Built and destroyed on the
// user-interface thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstddef>

#include "control_protocol.h"
#include "win32/base.h"

namespace wendlo {

class Framework;

class ControlServer {
 public:
  explicit ControlServer(Framework* framework);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // 0 once the channel runs, else the messaging library's code.
  int Start();

 private:
  static int OnMessage(unsigned type, const void* data, size_t length, HANDLE message,
                       void* context);
  int Handle(const ControlRequest& request, QByteArray* response);
  int HandleOnUiThread(const ControlRequest& request, QByteArray* response);

  Framework* framework_;
  HANDLE server_ = nullptr;
  std::atomic<bool> stopping_{false};
};

}  // namespace wendlo
