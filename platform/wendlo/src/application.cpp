/*
 * Builds the widget application with its style and font, and turns termination signals into an
 * ordinary quit of the event loop. The signal handler writes one byte to a pipe, and a socket
 * notifier on the read end then calls quit outside the signal context. The notifier belongs to the
 * application instance, so MakeApplication has to come before QuitOnTermination.
 */
#include "application.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFont>
#include <QSocketNotifier>
#include <QStyleFactory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace wendlo {

namespace {

int terminationPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(terminationPipe[1], &byte, 1);
}

}  // namespace

void QuitOnTermination() {
  if (terminationPipe[0] >= 0) return;
  // Non-blocking, so that a full pipe cannot stall the signal handler.
  if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier =
      new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv) {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  auto app = std::make_unique<QApplication>(argc, argv);
  // One font everywhere, so that a window looks the same offscreen and on any display.
  QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  return app;
}

}  // namespace wendlo
