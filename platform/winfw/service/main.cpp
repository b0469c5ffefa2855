// winfwd, the firewall's policy service: run by the service manager as "MpsSvc" (LocalSystem),
// or with --console in the foreground until SIGTERM or SIGINT. It keeps the policy in
// <root>/winfw/policy.db and serves it on <root>/winfw/winfw.sock.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "enforcer.h"
#include "netlog.h"
#include "policy_store.h"
#include "server.h"
#include "win32/service.h"
#include "wire.h"

namespace {

// Runs one store, one enforcer and one server in either of two ways: under the service manager,
// where ServiceMain reports the states and ControlHandler asks for the stop, or in the console,
// where a thread waiting for signals asks for it. Both go through Prepare and StartDropReader,
// block in Serve, and then stop the drop reader, the server and the enforcer in that order. The
// handler reaches the server through gServer, and a failure in ServiceMain reaches main's return
// value through gExitCode.
const char kUsage[] =
    "Usage: winfwd [--console]\n"
    "The firewall's policy service. Started by the service manager (service \"MpsSvc\"), or\n"
    "with --console in the foreground until SIGTERM or SIGINT. Its policy and socket live in\n"
    "<TOLM_ROOT>/winfw.\n";

// Points at a local of ServiceMain, from just before Serve until the teardown is done; console
// mode leaves it null.
std::atomic<winfw::service::Server*> gServer{nullptr};
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
int gExitCode = 0;

void Report(DWORD state, DWORD exitCode = 0) {
  gStatus.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so the manager sends neither before gServer
  // is set.
  gStatus.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  gStatus.dwWin32ExitCode = exitCode;
  if (gStatusHandle != nullptr) SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reported before the server is asked to end, so that the stop this causes cannot report
      // SERVICE_STOPPED first.
      Report(SERVICE_STOP_PENDING);
      if (auto* server = gServer.load()) server->RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Opens the policy and the socket; false with the reason on stderr.
bool Prepare(winfw::service::PolicyStore& store, winfw::service::Server& server) {
  std::string error;
  // Stops at the first step that fails, whose reason is printed: the folder has to be there before
  // the policy file is made in it, and the socket opens only once the policy is loaded.
  if (!winfw::service::EnsureServiceFolder(&error) ||
      !store.Open(winfw::wire::PolicyPath().string(), &error) || !server.Start(&error)) {
    std::fprintf(stderr, "winfwd: %s\n", error.c_str());
    return false;
  }
  return true;
}

// While the service filters packets, the drops the ruleset logs become the engine's events.
std::unique_ptr<winfw::service::NetLogReader> StartDropReader(winfw::service::Enforcer& enforcer,
                                                              winfw::service::Server& server) {
  if (!enforcer.enforcing()) return nullptr;
  // The lambda keeps references to both objects, so the reader must stop before either is gone.
  auto reader = std::make_unique<winfw::service::NetLogReader>(
      server.events(), [&enforcer, &server](size_t position) {
        return server.events().FilterIdOfRule(enforcer.RuleNameAt(position));
      });
  std::string error;
  if (!reader->Start(&error)) {
    std::fprintf(stderr, "winfwd: dropped packets are not reported: %s\n", error.c_str());
    // Null is no failure to the callers: the service goes on filtering without these events.
    return nullptr;
  }
  return reader;
}

void ServiceMain(DWORD, LPWSTR*) {
  gStatusHandle = RegisterServiceCtrlHandlerExW(u"MpsSvc", ControlHandler, nullptr);
  if (gStatusHandle == nullptr) {
    gExitCode = 1;
    return;
  }
  Report(SERVICE_START_PENDING);
  bool prepared = false;
  {
    // Closed before the service reports that it stopped: the policy's last writes (the recorded
    // removals) are in its database by then, and a start that follows finds nothing of this one
    // still writing.
    winfw::service::PolicyStore store;
    winfw::service::Enforcer enforcer(store);
    winfw::service::Server server(store, &enforcer);
    prepared = Prepare(store, server);
    if (prepared) {
      enforcer.Start();
      std::unique_ptr<winfw::service::NetLogReader> drops = StartDropReader(enforcer, server);
      gServer = &server;
      Report(SERVICE_RUNNING);
      server.Serve();
      // First, because the reader publishes into the server's event hub and asks the enforcer for
      // rule names.
      if (drops) drops->Stop();
      server.Stop();
      enforcer.Stop();
      gServer = nullptr;
    }
  }
  if (!prepared) {
    // Set before the report, since the dispatcher in main may return once the service has stopped.
    gExitCode = 1;
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  Report(SERVICE_STOPPED);
}

int RunConsole() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any other thread starts: threads inherit the mask, so a signal stays pending
  // for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  winfw::service::PolicyStore store;
  winfw::service::Enforcer enforcer(store);
  winfw::service::Server server(store, &enforcer);
  if (!Prepare(store, server)) return 1;
  enforcer.Start();
  std::unique_ptr<winfw::service::NetLogReader> drops = StartDropReader(enforcer, server);
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.RequestStop();
  });
  std::fprintf(stdout, "winfwd: serving\n");
  std::fflush(stdout);
  server.Serve();
  // Serve may have returned without a signal; this one then ends the waiter's sigwait, without
  // which join would hang.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (drops) drops->Stop();
  server.Stop();
  enforcer.Stop();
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
    std::fprintf(stderr, "winfwd: unknown argument %s\n%s", arg.c_str(), kUsage);
    return 2;
  }
  if (console) return RunConsole();
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"MpsSvc"), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; a process the service manager did not start fails here.
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "winfwd: not started by the service manager (use --console)\n");
    return 1;
  }
  return gExitCode;
}
