// Runs the framework program for a test: on the test's machine root, as a given account in a
// given session, with the plug-ins it names, offscreen (or on the display of DISPLAY when asked
// for, as under xvfb-run). Talks to it over its control channel and compares its grabs with
// reference images kept in the tree. Used from the test's main thread; not thread-safe.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QImage>
#include <QString>
#include <string>
#include <vector>

#include "control_protocol.h"

namespace wendlo_test {

struct FrameworkOptions {
  uid_t uid = 0;           // 0: root; another account is logged on to the session first
  unsigned session = 1;    // the session it runs in (and that this process's requests go to)
  bool onDisplay = false;  // the xcb platform on DISPLAY instead of offscreen
  std::vector<std::pair<std::string, std::string>> plugins;  // library path, IID
  std::vector<std::pair<std::string, std::string>> widgets;  // widget plug-ins: path, IID
  // Run on the machine's configuration (no --config; the plug-ins above are not written).
  bool machineConfiguration = false;
};

struct ControlAnswer {
  int sent = -1;  // the messaging library's result
  int code = -1;  // the channel's return code
  QByteArray response;
};

class FrameworkProcess {
 public:
  // The root is the test's (TOLM_ROOT); `name` names the log and configuration files.
  FrameworkProcess(const std::string& name, FrameworkOptions options);
  ~FrameworkProcess();
  FrameworkProcess(const FrameworkProcess&) = delete;
  FrameworkProcess& operator=(const FrameworkProcess&) = delete;

  // Starts it and waits until its control channel answers; false (with the log in `why`) when it
  // did not come up.
  bool Start(std::string* why);
  // SIGTERM, then waits for its end; its exit code, or -1 when it did not end.
  int Stop();

  // Sends one request from this process (root, an administrator) in the framework's session.
  ControlAnswer Send(wendlo::ControlCommand command, const QByteArray& payload) const;
  ControlAnswer Send(const wendlo::ControlRequest& request) const;
  // The framework's log so far.
  std::string Log() const;

  // Grabs the widget and compares it with the reference PNG `reference` (a path below the
  // tree's top). With TOLM_UPDATE_SCREENSHOTS=1 the reference is written instead. On a mismatch
  // the grab and a difference image are kept beside the log and `why` says where.
  bool MatchesReference(const QString& objectName, const std::string& reference,
                        std::string* why) const;

  pid_t pid() const { return pid_; }

 private:
  std::string name_;
  FrameworkOptions options_;
  std::string logPath_;
  std::string configPath_;
  pid_t pid_ = -1;
};

// How far two images may differ and still count as the same picture: a channel difference of at
// most `channelTolerance` everywhere except at most `differingPixels` pixels. Writes a difference
// image (red where they differ) to `diff` when it is not null.
bool ImagesMatch(const QImage& actual, const QImage& expected, int channelTolerance,
                 int differingPixels, QImage* diff);

}  // namespace wendlo_test
