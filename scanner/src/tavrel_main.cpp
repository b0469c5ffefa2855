#include "scanner/tavrel_main.h"

#include <QCoreApplication>
#include <iostream>
#include <memory>

#include "norv/crash_dumper.h"
#include "norv/logging/log.h"
#include "norv/path.h"
#include "scanner/client_libraries.h"
#include "scanner/command_line.h"
#include "scanner/intercept_stream.h"
#include "win32/registry.h"

namespace {

void EnableTavrelCrashDumps() {
  std::u16string dump = NorvPath::Combine(NorvPath::GetTempFolder(), u"Tavrel.dmp");
  EnableCrashDumping(0xFFFFFFFF, 0, dump.c_str(), nullptr, nullptr);
}

}  // namespace

int TavrelMain(int argc, char** argv) {
  win32::registry::UseFlavourView();
  QCoreApplication application(argc, argv);
  NorvTolmLog_OpenA("Varnek\\NORVGUI", "Tavrel", NORV_TOLM_LOG_INFO, NORV_TOLM_LOG_FLAG_USER_SID);
  EnableTavrelCrashDumps();
  int exitCode = TavrelExitCode::Failed;
  {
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
        // The application state that runs the scan is not part of this build yet: a scan request
        // ends here as a scan that could not be started.
        NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: No scan run in this build", "TavrelMain");
        exitCode = TavrelExitCode::Failed;
        break;
    }
    std::cout.flush();
  }
  NorvTolmLog_Close();
  return exitCode;
}
