// kavoengine, the machine's scanning-engine service: run by the service manager as root (or, with
// --console, in the foreground until SIGTERM or SIGINT), it serves the platform library's contexts
// on <root>/kavo/engine.sock.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine.h"
#include "quarantine_tasks.h"
#include "scan.h"
#include "scan_quarantine.h"
#include "win32/service.h"
#include "wire.h"

namespace {

const char kUsage[] =
    "Usage: kavoengine [--console]\n"
    "The scanning engine's service. Started by the service manager (service \"kavoengine\"), or\n"
    "with --console in the foreground until SIGTERM or SIGINT. Its socket, settings and command\n"
    "log live in <TOLM_ROOT>/kavo.\n";

// The running engine, for the control handler, which runs on the dispatcher's thread: the mutex
// keeps the engine from ending while the handler asks it to stop.
std::mutex gEngineMutex;
kavo::engine::Engine* gEngine = nullptr;  // guarded by gEngineMutex
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
int gExitCode = 0;

// The quarantine's tasks, registered before the engine starts; its store opens once the engine's
// folder is there. An unusable store leaves the service running, its tasks failing.
std::shared_ptr<kavo::quarantine::Store> AddQuarantine(kavo::engine::Engine& engine) {
  auto store = std::make_shared<kavo::quarantine::Store>(kavo::wire::EngineFolder(), [&engine] {
    return kavo::quarantine::BoundsFromSettings(engine);
  });
  kavo::quarantine::RegisterQuarantine(engine, store);
  // The scanner's removals that quarantine go into the same store.
  kavo::scan::UseQuarantine([store](const std::string& path, const std::string& infectionName,
                                    const std::string& infectionType) {
    return store->Add(path, infectionName, infectionType).ok();
  });
  return store;
}

void OpenQuarantine(kavo::quarantine::Store& store) {
  std::string error;
  if (!store.Open(&error))
    std::fprintf(stderr, "kavoengine: the quarantine is unusable: %s\n", error.c_str());
}

void Report(DWORD state, DWORD exitCode = 0) {
  gStatus.dwCurrentState = state;
  gStatus.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  gStatus.dwWin32ExitCode = exitCode;
  if (gStatusHandle != nullptr) SetServiceStatus(gStatusHandle, &gStatus);
}

void SetEngine(kavo::engine::Engine* engine) {
  std::lock_guard guard(gEngineMutex);
  gEngine = engine;
}

DWORD ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      {
        std::lock_guard guard(gEngineMutex);
        if (gEngine != nullptr) gEngine->Stop();
      }
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceMain(DWORD, LPWSTR*) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(u"kavoengine", ControlHandler, nullptr);
  if (gStatusHandle == nullptr) {
    gExitCode = 1;
    return;
  }
  Report(SERVICE_START_PENDING);
  kavo::engine::Engine engine;
  auto quarantine = AddQuarantine(engine);
  kavo::scan::Scanner scanner(engine);
  scanner.Register();
  // Known to the handler before it starts: a stop during the start ends the service at once.
  SetEngine(&engine);
  if (!engine.Start()) {
    SetEngine(nullptr);
    gExitCode = 1;
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  OpenQuarantine(*quarantine);
  scanner.Start();
  Report(SERVICE_RUNNING);
  engine.Serve();
  SetEngine(nullptr);
  Report(SERVICE_STOPPED);
}

int RunConsole() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  kavo::engine::Engine engine;
  auto quarantine = AddQuarantine(engine);
  kavo::scan::Scanner scanner(engine);
  scanner.Register();
  if (!engine.Start()) return 1;
  OpenQuarantine(*quarantine);
  scanner.Start();
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    engine.Stop();
  });
  std::fprintf(stdout, "kavoengine: serving\n");
  std::fflush(stdout);
  engine.Serve();
  // The waiter ends with the signal; one that never came is sent here.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bool console = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--console") {
      console = true;
      continue;
    }
    std::fprintf(stderr, "kavoengine: unknown argument %s\n%s", arg.c_str(), kUsage);
    return 2;
  }
  if (console) return RunConsole();
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"kavoengine"), ServiceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      std::fprintf(
          stderr, "kavoengine: not started by the service manager; use --console to run it here\n");
    else
      std::fprintf(stderr, "kavoengine: the service dispatcher failed: %u\n", GetLastError());
    return 1;
  }
  return gExitCode;
}
