/*
 * Takes the console program from start to exit code. TavrelMain sets up the registry view, the Qt
 * application, the log and the crash dumps, then parses the arguments; a scan request alone goes
 * on to load the client libraries and enter RunScan. RunScan lends the state to the control
 * handler while HandleAction runs and withdraws it before destroying it.
 */
#include "scanner/tavrel_main.h"

#include <QCoreApplication>
#include <exception>
#include <iostream>
#include <memory>

#include "norv/crash_dumper.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "scanner/application_state.h"
#include "scanner/client_libraries.h"
#include "scanner/command_line.h"
#include "scanner/ctrl_handler.h"
#include "scanner/intercept_stream.h"
#include "win32/registry.h"

namespace {

void EnableTavrelCrashDumps() {
  std::u16string dump = NorvPath::Combine(NorvPath::GetTempFolder(), u"Tavrel.dmp");
  EnableCrashDumping(0xFFFFFFFF, 0, dump.c_str(), nullptr, nullptr);
}

// Steps from the application state's construction to its destruction; the control handler sees
// the state only while it runs the scan.
int RunScan(const ScannerCommandLine& commandLine) {
  auto state = std::make_unique<ApplicationState>(&commandLine);
  if (!state->Initialize()) return TavrelExitCode::Failed;
  CtrlCHandler::Publish(state.get());
  // Registered after Publish, so the handler finds a state to cancel from its first call on.
  SetConsoleCtrlHandler(&CtrlCHandler::HandlerRoutine, TRUE);
  std::cout << "Press Ctrl+C or Ctrl+Break to manually stop execution." << std::endl;
  // Stays Failed when HandleAction throws, because the assignment below is then never completed.
  int exitCode = TavrelExitCode::Failed;
  try {
    exitCode = state->HandleAction();
  } catch (const std::exception& e) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: The scan ended by an exception: %s", "TavrelMain",
                       e.what());
  } catch (...) {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: The scan ended by an exception", "TavrelMain");
  }
  // Publish(nullptr) returns once a handler that saw the state has finished with it.
  CtrlCHandler::Publish(nullptr);
  SetConsoleCtrlHandler(&CtrlCHandler::HandlerRoutine, FALSE);
  state.reset();
  return exitCode;
}

}  // namespace

int TavrelMain(int argc, char** argv) {
  win32::registry::UseFlavourView();
  QCoreApplication application(argc, argv);
  NorvTolmLog_OpenA("Varnek\\NORVGUI", "Tavrel", NORV_TOLM_LOG_INFO, NORV_TOLM_LOG_FLAG_USER_SID);
  EnableTavrelCrashDumps();
  int exitCode = TavrelExitCode::Failed;
  {
    // The enclosing block ends the mirror before NorvTolmLog_Close, so lines completed up to its
    // end still find the log open.
    InterceptStream mirror(std::cout);
    auto commandLine = std::make_unique<ScannerCommandLine>();
    commandLine->showHelpOnError = true;
    switch (commandLine->Parse(QCoreApplication::arguments())) {
      case ScannerCommandLine::ParseFailed:
        exitCode = TavrelExitCode::InvalidArgument;
        break;
      case ScannerCommandLine::ParseNothing:
        exitCode = TavrelExitCode::Success;
        break;
      case ScannerCommandLine::ParseScan:
        if (!tavrel::LoadClientLibraries()) {
          exitCode = TavrelExitCode::Failed;
          break;
        }
        exitCode = RunScan(*commandLine);
        break;
    }
    std::cout.flush();
  }
  NorvTolmLog_Close();
  return exitCode;
}
