// Makes the framework's QApplication: Fusion style, and, in a sanitizer build, no leak reports of
// what Qt's platform plug-in allocates for its screens (it never frees them). Call on the
// thread that becomes the user-interface thread, once per application.
#pragma once

#include <QApplication>
#include <memory>

namespace wendlo {

std::unique_ptr<QApplication> MakeApplication(int& argc, char** argv);

// From now on SIGTERM and SIGINT make the application's event loop return (through a pipe that
// the signal handler writes and the user-interface thread reads).
void QuitOnTermination();

}  // namespace wendlo
