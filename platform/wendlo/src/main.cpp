// wendlo: the user-interface framework of a user's session. Loads the interface plug-ins its
// configuration lists, keeps their shared variables and shows the main window on request.
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdio>
#include <cstring>
#include <string>

#include "application.h"
#include "bexlo/bexlo.h"
#include "control_protocol.h"
#include "control_server.h"
#include "framework.h"
#include "log.h"
#include "win32/path.h"

namespace {

constexpr char kUsage[] =
    "usage: wendlo [--config FILE] [--log FILE]\n"
    "       wendlo get ID | set ID JSON | trigger ID | list | reload | windows\n"
    "       wendlo click OBJECT | type OBJECT TEXT | key OBJECT KEY | grab OBJECT FILE.png\n"
    "Runs the user-interface framework in this session: loads the plug-ins that the\n"
    "configuration lists (lines \"plugin=<library> <IID>\", and \"widgets=<library> <IID>\"\n"
    "for widget plug-ins; default\n"
    "C:\\ProgramData\\Norvane\\WENDLO\\wendlo.conf of the machine) and runs until it is ended.\n"
    "  --config FILE  the configuration file (a path of this system)\n"
    "  --log FILE     append the log to FILE instead of standard error\n"
    "The subcommands ask the framework of this session over its control channel; the widget\n"
    "operations need ui_control=1 in the machine's system settings.\n";

// `arguments` is the exact count expected after the name. main() checks it before RunSubcommand
// reads `args`, so an entry with too small a count would lose an argument, and one with too large
// a count would refuse correct calls.
struct Subcommand {
  const char* name;
  wendlo::ControlCommand command;
  int arguments;
};
constexpr Subcommand kSubcommands[] = {
    {"get", wendlo::ControlCommand::kGet, 1},
    {"set", wendlo::ControlCommand::kSet, 2},
    {"trigger", wendlo::ControlCommand::kTrigger, 1},
    {"list", wendlo::ControlCommand::kList, 0},
    {"reload", wendlo::ControlCommand::kReload, 0},
    {"windows", wendlo::ControlCommand::kWindows, 0},
    {"click", wendlo::ControlCommand::kClick, 1},
    {"type", wendlo::ControlCommand::kType, 2},
    {"key", wendlo::ControlCommand::kKey, 2},
    {"grab", wendlo::ControlCommand::kGrab, 2},
};

// Runs one subcommand against this session's framework; the exit code is 0 when it was done.
int RunSubcommand(const Subcommand& sub, char** args) {
  wendlo::ControlRequest request;
  request.command = sub.command;
  // Arguments that the subcommand does not take stay empty strings, so `args` is not read past the
  // count that main() checked.
  const QString first = sub.arguments > 0 ? QString::fromLocal8Bit(args[0]) : QString();
  const QString second = sub.arguments > 1 ? QString::fromLocal8Bit(args[1]) : QString();
  switch (sub.command) {
    case wendlo::ControlCommand::kGet:
    case wendlo::ControlCommand::kTrigger:
    case wendlo::ControlCommand::kSet:
      // Checked here so that a mistyped name is reported as wrong usage (exit code 2) without
      // asking the framework; exit code 1 stands for a request that failed.
      if (!wendlo::IsVariableName(first)) {
        std::fprintf(stderr, "wendlo: \"%s\" is not a variable's name (@Section:name)\n", args[0]);
        return 2;
      }
      request.identifier = VariableIdentifier(first);
      if (sub.command == wendlo::ControlCommand::kSet) {
        QJsonParseError error;
        // QJsonDocument's parser may refuse a bare value, so the text is wrapped into an array and
        // its one element taken: 5 is parsed as [5]. The size check catches what the wrapping
        // would let through: an empty text becomes [] with no element, and 1,2 becomes [1,2] with
        // two.
        const QJsonDocument value = QJsonDocument::fromJson("[" + second.toUtf8() + "]", &error);
        if (error.error != QJsonParseError::NoError || value.array().size() != 1) {
          std::fprintf(stderr, "wendlo: the value is not JSON: %s\n", args[1]);
          return 2;
        }
        request.value = value.array().at(0).toVariant();
      }
      break;
    case wendlo::ControlCommand::kType:
    case wendlo::ControlCommand::kKey:
      request.text = second;
      request.object = first;
      break;
    case wendlo::ControlCommand::kClick:
    case wendlo::ControlCommand::kGrab:
      request.object = first;
      break;
    // The list, reload and windows subcommands carry nothing besides the command itself.
    default:
      break;
  }
  const QByteArray payload = wendlo::EncodeControlRequest(request);
  HANDLE reply = nullptr;
  BexloCreateMessage(&reply);
  BexloSendOptions options{sizeof(BexloSendOptions), 10000, nullptr, nullptr, nullptr, 0};
  const int sent = BexloSend(wendlo::kControlChannel, BEXLO_SCOPE_USER_SESSION,
                             static_cast<unsigned>(sub.command), payload.constData(),
                             static_cast<size_t>(payload.size()), reply, &options);
  // This is a failure to deliver the request or get an answer; a refusal by the framework comes
  // back as the reply's return code and is handled below. The reply message has to be deleted on
  // both ways out.
  if (sent != 0) {
    BexloDeleteMessage(reply);
    std::fprintf(stderr, "wendlo: no framework answered in this session (%d)\n", sent);
    return 1;
  }
  const int code = BexloMessageGetReturnCode(reply);
  size_t length = 0;
  const void* bytes = BexloMessageGetResponse(reply, &length);
  // QByteArray makes its own copy, so the response stays usable after the reply is deleted on the
  // next line.
  const QByteArray response(static_cast<const char*>(bytes), static_cast<int>(length));
  BexloDeleteMessage(reply);
  if (code != wendlo::kControlOk) {
    std::fprintf(stderr, "wendlo: %s refused (%d): %s\n", sub.name, code, response.constData());
    return 1;
  }
  // For grab the response is the content of the file. The file name is not part of the request:
  // this process writes the file, so a relative path counts from the caller's folder. Since it is
  // opened only after the framework agreed, a refused grab leaves an existing file as it was. A
  // short write counts as failure.
  if (sub.command == wendlo::ControlCommand::kGrab) {
    QFile file(second);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(response) != response.size()) {
      std::fprintf(stderr, "wendlo: cannot write %s\n", args[1]);
      return 1;
    }
    return 0;
  }
  if (!response.isEmpty()) std::printf("%s\n", response.constData());
  return 0;
}

// Gives an empty string when the machine path cannot be mapped to a path of this system.
QString DefaultConfiguration() {
  const auto path = win32::ToPosixPath(u"C:\\ProgramData\\Norvane\\WENDLO\\wendlo.conf");
  return path ? QString::fromStdString(path->string()) : QString();
}

QString ProgramFolder() {
  char buffer[4096];
  // readlink() does not terminate the text, so one byte of the buffer is kept back for the zero
  // written below.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return QStringLiteral(".");
  buffer[n] = '\0';
  return QFileInfo(QString::fromLocal8Bit(buffer)).absolutePath();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    // A subcommand is recognised only as the first argument and is finished before any application
    // object, log or plug-in exists, so it runs without a display. The count includes the program
    // and the subcommand: "set ID JSON" has argc 4, which is 2 + 2.
    for (const Subcommand& sub : kSubcommands) {
      if (std::strcmp(argv[1], sub.name) != 0) continue;
      if (argc != 2 + sub.arguments) {
        std::fprintf(stderr, "wendlo: %s takes %d argument(s)\n%s", sub.name, sub.arguments,
                     kUsage);
        return 2;
      }
      return RunSubcommand(sub, argv + 2);
    }
  }
  QString config;
  QString log;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An option that comes last without its value fails this test and is reported below as
    // unknown. When an option is repeated, the last one counts.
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
  // Installed before the application object is made, so that Qt's messages from its start reach
  // the log too.
  wendlo::InstallQtMessageHandler();
  // A session without a display (a service machine, a test) still gets its variables and its
  // channel: the windows are then drawn offscreen instead of the program failing to start.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    // Has to be set before MakeApplication, because Qt chooses its platform plug-in while the
    // application object is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  auto app = wendlo::MakeApplication(argc, argv);
  // The framework serves its variables and channel without any window, so closing the last one
  // must not end the event loop.
  app->setQuitOnLastWindowClosed(false);

  if (config.isEmpty()) config = DefaultConfiguration();
  QStringList errors;
  const auto entries = wendlo::ReadConfiguration(config, &errors);
  // Configuration errors are logged but do not stop the start; the framework also runs with no
  // plug-in at all.
  for (const QString& error : errors) wendlo::LogError(error);

  // Declared after `app` and therefore destroyed before it: the windows it owns need a living
  // application object.
  wendlo::Framework framework;
  const int started = framework.LoadPlugins(entries, ProgramFolder());
  wendlo::LogInfo(QStringLiteral("%1 of %2 plug-ins started").arg(started).arg(entries.size()));
  // SIGTERM (the host's stop) ends the event loop, so that plug-ins and channel end in order.
  wendlo::QuitOnTermination();
  int code = 0;
  {
    // The server holds a pointer to the framework. This block ends the server as soon as the event
    // loop returns, while the framework still exists and the log is still open.
    wendlo::ControlServer control(&framework);
    if (control.Start() != 0) return 1;
    wendlo::LogInfo(QStringLiteral("running"));
    code = app->exec();
  }
  wendlo::CloseLog();
  return code;
}
