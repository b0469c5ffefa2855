// wendlo: the user-interface framework of a user's session. Loads the interface plug-ins its
// configuration lists, keeps their shared variables and shows the main window on request.
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <cstdio>
#include <cstring>
#include <string>

#include "application.h"
#include "framework.h"
#include "log.h"
#include "win32/path.h"

namespace {

constexpr char kUsage[] =
    "usage: wendlo [--config FILE] [--log FILE]\n"
    "Runs the user-interface framework in this session: loads the plug-ins that the\n"
    "configuration lists (lines \"plugin=<library> <IID>\"; default\n"
    "C:\\ProgramData\\Norvane\\WENDLO\\wendlo.conf of the machine) and runs until it is ended.\n"
    "  --config FILE  the configuration file (a path of this system)\n"
    "  --log FILE     append the log to FILE instead of standard error\n";

QString DefaultConfiguration() {
  const auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\WENDLO\\wendlo.conf");
  return path ? QString::fromStdString(path->string()) : QString();
}

QString ProgramFolder() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return QStringLiteral(".");
  buffer[n] = '\0';
  return QFileInfo(QString::fromLocal8Bit(buffer)).absolutePath();
}

}  // namespace

int main(int argc, char** argv) {
  QString config;
  QString log;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((arg == "--config" || arg == "--log") && i + 1 < argc) {
      (arg == "--config" ? config : log) = QString::fromLocal8Bit(argv[++i]);
      continue;
    }
    std::fprintf(stderr, "wendlo: unknown argument \"%s\"\n%s", argv[i], kUsage);
    return 2;
  }
  if (!log.isEmpty() && !wendlo::OpenLog(log)) {
    std::fprintf(stderr, "wendlo: cannot open the log %s\n", log.toLocal8Bit().constData());
    return 1;
  }
  wendlo::InstallQtMessageHandler();
  auto app = wendlo::MakeApplication(argc, argv);
  app->setQuitOnLastWindowClosed(false);

  if (config.isEmpty()) config = DefaultConfiguration();
  QStringList errors;
  const auto entries = wendlo::ReadConfiguration(config, &errors);
  for (const QString& error : errors) wendlo::LogError(error);

  wendlo::Framework framework;
  const int started = framework.LoadPlugins(entries, ProgramFolder());
  wendlo::LogInfo(QStringLiteral("%1 of %2 plug-ins started").arg(started).arg(entries.size()));
  const int code = app->exec();
  wendlo::CloseLog();
  return code;
}
