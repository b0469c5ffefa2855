// scm: the machine's service manager and its command line.
//   scm run [--no-auto-start]          run the manager (as root): start the auto-start services,
//                                      serve requests until `scm shutdown` or SIGTERM
//   scm start NAME [ARG...]            start a service with start arguments
//   scm stop NAME                      send the stop control and wait until it has stopped
//   scm status [NAME]                  the services and their states
//   scm control NAME CODE [EVENTTYPE] [--data HEX] [--force]
//                                      send a control; --force sends it even when the service
//                                      does not accept it in its state (shows the handler's answer)
//   scm session logon|logoff|lock|unlock|connect|disconnect|NUMBER SESSION
//                                      a session change for every service that accepts them
//   scm power EVENTTYPE [--data HEX]   a power event for every service that accepts them
//   scm shutdown                       pre-shutdown and shutdown to the services, then the
//                                      manager ends
// Exit code 0 on success, 1 on failure (the Windows error is printed), 2 for bad usage
// (`scm --help` prints the usage).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/tool_support.h"
#include "arguments.h"
#include "win32/service.h"
#include "win32/utf.h"
#include "win32/window.h"

namespace {

constexpr const char* kTool = "scm";

int Help() {
  std::printf(
      "scm: the machine's service manager and its command line: it starts, stops and controls\n"
      "the services registered under HKLM\\SYSTEM\\CurrentControlSet\\Services of the machine.\n"
      "\n"
      "usage: scm run [--no-auto-start]    run the manager (as root): start the auto-start\n"
      "                                    services, serve requests until `scm shutdown` or "
      "SIGTERM\n"
      "       scm start NAME [ARG...]      start a service with start arguments\n"
      "       scm stop NAME                send the stop control and wait until it has stopped\n"
      "       scm status [NAME]            the services and their states\n"
      "       scm control NAME CODE [EVENTTYPE] [--data HEX] [--force]\n"
      "                                    send a control; --force sends it even when the service\n"
      "                                    does not accept it in its state\n"
      "       scm session logon|logoff|lock|unlock|connect|disconnect|NUMBER SESSION\n"
      "                                    a session change for every service that accepts them\n"
      "       scm power EVENTTYPE [--data HEX]\n"
      "                                    a power event for every service that accepts them\n"
      "       scm shutdown                 pre-shutdown and shutdown to the services, then the\n"
      "                                    manager ends\n"
      "       scm --help                   this text\n"
      "Numbers are decimal or 0x hexadecimal.\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root (default /var/lib/tolm as root, else ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 done, 1 the request failed (the system's error is printed), 2 bad command\n"
      "line\n");
  return 0;
}

int BadUsage(const std::string& problem) { return tools::BadUsage(kTool, problem); }

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "?";
  }
}

constexpr DWORD kNoStartType = 0xFFFFFFFF;

const char* StartName(DWORD start) {
  switch (start) {
    case SERVICE_BOOT_START:
      return "boot";
    case SERVICE_SYSTEM_START:
      return "system";
    case SERVICE_AUTO_START:
      return "auto";
    case SERVICE_DEMAND_START:
      return "demand";
    case SERVICE_DISABLED:
      return "disabled";
    case kNoStartType:
      return "-";
    default:
      return "?";
  }
}

// What an error means for the request, where the code alone does not say it plainly.
const char* Reason(DWORD rc) {
  switch (rc) {
    case RPC_S_SERVER_UNAVAILABLE:
      return "the service manager is not running";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "no such service";
    case ERROR_ACCESS_DENIED:
      return ::geteuid() == 0 ? "access denied" : "access denied (this request needs root)";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "the service is not running";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "the service is already running";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
    case ERROR_INVALID_SERVICE_CONTROL:
      return "the service does not accept this control now";
    default:
      return "failed";
  }
}

// "scm: stop hosterservice: the service is not running (error 1062: ...)"
int Report(DWORD rc, const std::string& what) {
  if (rc == ERROR_SUCCESS) return 0;
  return tools::Failed(kTool, what + ": " + Reason(rc), rc);
}

// restartInMs: a recovery restart is due in that many ms (-1: none pending).
void PrintStatus(const std::u16string& name, DWORD start, const SERVICE_STATUS_PROCESS& s,
                 int64_t restartInMs = -1) {
  std::printf("%-24s %-8s %-16s pid %-7u controls 0x%03x exit %u/%u checkpoint %u wait %u",
              win32::Utf16ToUtf8(name).c_str(), StartName(start), StateName(s.dwCurrentState),
              s.dwProcessId, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
              s.dwCheckPoint, s.dwWaitHint);
  if (restartInMs >= 0) std::printf(" restart in %lld ms", static_cast<long long>(restartInMs));
  std::printf("\n");
}

int Status(const char* only) {
  bool running = false;
  auto services = win32::scm::ListServices(&running);
  std::vector<const win32::scm::ServiceEntry*> shown;
  for (const auto& e : services) {
    // Names compare without regard to case.
    if (only == nullptr || strcasecmp(win32::Utf16ToUtf8(e.name).c_str(), only) == 0)
      shown.push_back(&e);
  }
  if (only != nullptr && shown.empty())
    return Report(ERROR_SERVICE_DOES_NOT_EXIST, std::string("status ") + only);
  if (!running) std::printf("(the service manager is not running; last recorded states)\n");
  for (const auto* e : shown) PrintStatus(e->name, e->startType, e->status, e->restartInMs);
  return 0;
}

int Start(int argc, char** argv) {
  const std::string what = std::string("start ") + argv[2];
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Report(GetLastError(), what);
  std::u16string name = win32::Utf8ToUtf16(argv[2]);
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  CloseServiceHandle(manager);
  if (service == nullptr) return Report(GetLastError(), what);
  std::vector<std::u16string> args;
  for (int i = 3; i < argc; ++i) args.push_back(win32::Utf8ToUtf16(argv[i]));
  std::vector<LPCWSTR> ptrs;
  for (auto& a : args) ptrs.push_back(a.c_str());
  BOOL ok =
      StartServiceW(service, static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data());
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  return ok ? 0 : Report(error, what);
}

int Stop(const char* nameText) {
  std::u16string name = win32::Utf8ToUtf16(nameText);
  SERVICE_STATUS_PROCESS status{};
  const std::string what = std::string("stop ") + nameText;
  DWORD rc = win32::scm::SendControl(name, SERVICE_CONTROL_STOP, 0, {}, false, &status);
  if (rc != ERROR_SUCCESS) return Report(rc, what);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  while (service != nullptr && status.dwCurrentState != SERVICE_STOPPED &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed))
      break;
  }
  if (service != nullptr) CloseServiceHandle(service);
  if (manager != nullptr) CloseServiceHandle(manager);
  PrintStatus(name, kNoStartType, status);
  if (status.dwCurrentState == SERVICE_STOPPED) return 0;
  return tools::Failed(kTool, what + ": the service did not stop within 180 s",
                       ERROR_SERVICE_REQUEST_TIMEOUT);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && tools::IsHelp(argv[1])) return Help();
  if (argc < 2)
    return BadUsage(
        "no command given (run, start, stop, status, control, session, power or "
        "shutdown)");
  scm_tool::Command command;
  std::string error;
  if (!scm_tool::ParseArguments(argc, argv, &command, &error)) return BadUsage(error);
  using Verb = scm_tool::Command::Verb;
  switch (command.verb) {
    case Verb::kRun: {
      win32::scm::ManagerOptions options;
      options.startAutoServices = command.autoStart;
      return win32::scm::RunManager(options);
    }
    case Verb::kStart:
      return Start(argc, argv);
    case Verb::kStop:
      return Stop(command.name.c_str());
    case Verb::kStatus:
      return Status(argc == 3 ? command.name.c_str() : nullptr);
    case Verb::kControl: {
      std::u16string name = win32::Utf8ToUtf16(command.name);
      SERVICE_STATUS_PROCESS status{};
      DWORD rc = win32::scm::SendControl(name, command.code, command.eventType, command.data,
                                         command.force, &status);
      if (rc == ERROR_SUCCESS) PrintStatus(name, kNoStartType, status);
      return Report(rc, "control " + std::to_string(command.code) + " to " + command.name);
    }
    case Verb::kSession:
      return Report(
          win32::scm::NotifySessionChange(command.code, command.session),
          std::string("session ") + argv[2] + " of session " + std::to_string(command.session));
    case Verb::kPower:
      // Programs with windows hear the same event as WM_POWERBROADCAST.
      win32::window::BroadcastPowerEvent(command.code);
      return Report(win32::scm::BroadcastPowerEvent(command.code, command.data),
                    "power event " + std::to_string(command.code));
    case Verb::kShutdown:
      return Report(win32::scm::ShutdownManager(), "shutdown");
  }
  return 0;
}
