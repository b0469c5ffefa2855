// Runs a dialog program for a test (on the test's machine root, as an account in a session,
// offscreen or on the display of DISPLAY) and drives its dialog over the driver channel: lists
// the controls, clicks, types, presses keys, moves the pointer and compares grabs with reference
// images in the tree. Used from the test's main thread; not thread-safe.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <functional>
#include <string>
#include <vector>

#include "norvui/driver_protocol.h"

namespace norvui_test {

struct DialogOptions {
  uid_t uid = 0;           // 0: root; another account is logged on to the session first
  unsigned session = 1;    // the session it runs in (and that this process's requests go to)
  bool onDisplay = false;  // the xcb platform on DISPLAY instead of offscreen
  int templateId = 200;    // the dialog's template, which names its channel
  // Programs that keep a log of their own get no "--log" argument; their log is read with
  // readLog (UTF-8 text) instead of the driver's file.
  bool logOption = true;
  std::function<std::string()> readLog;
  std::vector<std::string> extraEnv;  // NAME=VALUE entries for the program
};

struct DriverAnswer {
  int sent = -1;  // the messaging library's result
  int code = -1;  // the channel's return code
  QByteArray response;
};

class DialogDriver {
 public:
  // `program` is started with `args` and "--log <root>/<name>.log" (see DialogOptions).
  DialogDriver(const std::string& name, std::string program, std::vector<std::string> args,
               DialogOptions options);
  ~DialogDriver();
  DialogDriver(const DialogDriver&) = delete;
  DialogDriver& operator=(const DialogDriver&) = delete;

  // Starts the program and waits until its log says `ready` (and, with `channel`, until the
  // dialog's channel answers); false with the reason in `why` otherwise.
  bool Start(std::string* why, const std::string& ready = "running", bool channel = true);
  // Drives the dialog of a process that another one started (the shell, a plug-in): waits until
  // the dialog of `pid` answers on its channel; false with the reason in `why` otherwise. Wait and
  // Stop do nothing for such a process.
  bool Attach(pid_t pid, std::string* why);
  // Waits for the program's end: its exit code, or -1 when it did not end in time.
  int Wait(int timeoutMs = 30000);
  // SIGTERM and the wait.
  int Stop();

  // Drives the dialog of a process that another party started (it is not waited for or stopped
  // here).
  void Attach(pid_t pid) { startedPid_ = pid; }

  std::string Channel() const;
  // Drives the program's next dialog from now on: the channel of another template.
  void SetTemplate(int templateId) { options_.templateId = templateId; }
  DriverAnswer Send(NorvUI::DriverCommand command, const QByteArray& payload) const;
  DriverAnswer Send(const NorvUI::DriverRequest& request) const;

  // The dialog's description ("controls", "title", "focus"); empty when the request failed.
  QJsonObject List() const;
  // The control of an id from List (empty when there is none).
  QJsonObject Control(int id) const;
  int Click(int id) const;
  int Type(int id, const std::string& text) const;
  int Key(const std::string& key, int id = 0) const;
  int Hover(int id) const;
  int Leave(int id) const;
  int Close() const;
  QImage Grab(int id = 0) const;
  // Compares the grab with the reference PNG (a path below the tree's top); with
  // TOLM_UPDATE_SCREENSHOTS=1 the reference is written instead.
  bool MatchesReference(const std::string& reference, std::string* why, int id = 0) const;

  std::string Log() const;
  bool WaitForLog(const std::string& text, int timeoutMs = 20000) const;
  pid_t pid() const { return pid_; }

 private:
  std::string name_;
  std::string program_;
  std::vector<std::string> args_;
  DialogOptions options_;
  std::string logPath_;
  pid_t pid_ = -1;
  pid_t startedPid_ = -1;
  int exitCode_ = -1;
};

}  // namespace norvui_test
