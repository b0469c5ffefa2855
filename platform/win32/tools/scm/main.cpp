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
// Exit code 0 on success, 1 on failure (the Windows error is printed), 2 for bad usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/service.h"
#include "win32/window.h"
#include "win32/utf.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: scm run [--no-auto-start] | start NAME [ARG...] | stop NAME |\n"
               "           status [NAME] | control NAME CODE [EVENTTYPE] [--data HEX] [--force] |\n"
               "           session EVENT SESSION | power EVENTTYPE [--data HEX] | shutdown\n");
  return 2;
}

std::optional<DWORD> ParseNumber(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (*text == 0 || *end != 0 || errno != 0 || v > 0xFFFFFFFFull || text[0] == '-')
    return std::nullopt;
  return static_cast<DWORD>(v);
}

std::optional<std::vector<uint8_t>> ParseHex(const char* text) {
  std::string s(text);
  if (s.size() % 2 != 0 || s.size() > 32768) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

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

int Report(DWORD rc, const char* what) {
  if (rc == ERROR_SUCCESS) return 0;
  std::fprintf(stderr, "scm: %s failed: error %u\n", what, static_cast<unsigned>(rc));
  return 1;
}

void PrintStatus(const std::u16string& name, DWORD start, const SERVICE_STATUS_PROCESS& s) {
  std::printf("%-24s %-8s %-16s pid %-7u controls 0x%03x exit %u/%u checkpoint %u wait %u\n",
              win32::Utf16ToUtf8(name).c_str(), StartName(start), StateName(s.dwCurrentState),
              s.dwProcessId, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
              s.dwCheckPoint, s.dwWaitHint);
}

int Status(const char* only) {
  bool running = false;
  auto services = win32::scm::ListServices(&running);
  if (!running) std::printf("(the service manager is not running; last recorded states)\n");
  int shown = 0;
  for (const auto& e : services) {
    if (only != nullptr && win32::Utf16ToUtf8(e.name) != only) {
      // Names compare without regard to case.
      if (strcasecmp(win32::Utf16ToUtf8(e.name).c_str(), only) != 0) continue;
    }
    PrintStatus(e.name, e.startType, e.status);
    ++shown;
  }
  if (only != nullptr && shown == 0) return Report(ERROR_SERVICE_DOES_NOT_EXIST, "status");
  return 0;
}

int Start(int argc, char** argv) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Report(GetLastError(), "open");
  std::u16string name = win32::Utf8ToUtf16(argv[2]);
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  CloseServiceHandle(manager);
  if (service == nullptr) return Report(GetLastError(), "open");
  std::vector<std::u16string> args;
  for (int i = 3; i < argc; ++i) args.push_back(win32::Utf8ToUtf16(argv[i]));
  std::vector<LPCWSTR> ptrs;
  for (auto& a : args) ptrs.push_back(a.c_str());
  BOOL ok =
      StartServiceW(service, static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data());
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  return ok ? 0 : Report(error, "start");
}

int Stop(const char* nameText) {
  std::u16string name = win32::Utf8ToUtf16(nameText);
  SERVICE_STATUS_PROCESS status{};
  DWORD rc = win32::scm::SendControl(name, SERVICE_CONTROL_STOP, 0, {}, false, &status);
  if (rc != ERROR_SUCCESS) return Report(rc, "stop");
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
  return status.dwCurrentState == SERVICE_STOPPED ? 0
                                                  : Report(ERROR_SERVICE_REQUEST_TIMEOUT, "stop");
}

std::optional<DWORD> SessionEvent(const char* text) {
  static const std::pair<const char*, DWORD> names[] = {
      {"connect", WTS_CONSOLE_CONNECT}, {"disconnect", WTS_CONSOLE_DISCONNECT},
      {"logon", WTS_SESSION_LOGON},     {"logoff", WTS_SESSION_LOGOFF},
      {"lock", WTS_SESSION_LOCK},       {"unlock", WTS_SESSION_UNLOCK}};
  for (const auto& [n, v] : names)
    if (std::strcmp(text, n) == 0) return v;
  return ParseNumber(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "run") {
    win32::scm::ManagerOptions options;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--no-auto-start") == 0)
        options.startAutoServices = false;
      else
        return Usage();
    }
    return win32::scm::RunManager(options);
  }
  if (command == "start" && argc >= 3) return Start(argc, argv);
  if (command == "stop" && argc == 3) return Stop(argv[2]);
  if (command == "status" && argc <= 3) return Status(argc == 3 ? argv[2] : nullptr);
  if (command == "control" && argc >= 4) {
    auto code = ParseNumber(argv[3]);
    if (!code) return Usage();
    DWORD eventType = 0;
    std::vector<uint8_t> data;
    bool force = false;
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "--force") == 0) {
        force = true;
      } else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
        auto bytes = ParseHex(argv[++i]);
        if (!bytes) return Usage();
        data = *bytes;
      } else if (i == 4) {
        auto e = ParseNumber(argv[i]);
        if (!e) return Usage();
        eventType = *e;
      } else {
        return Usage();
      }
    }
    std::u16string name = win32::Utf8ToUtf16(argv[2]);
    SERVICE_STATUS_PROCESS status{};
    DWORD rc = win32::scm::SendControl(name, *code, eventType, data, force, &status);
    if (rc == ERROR_SUCCESS) PrintStatus(name, kNoStartType, status);
    return Report(rc, "control");
  }
  if (command == "session" && argc == 4) {
    auto event = SessionEvent(argv[2]);
    auto session = ParseNumber(argv[3]);
    if (!event || !session) return Usage();
    return Report(win32::scm::NotifySessionChange(*event, *session), "session");
  }
  if (command == "power" && (argc == 3 || argc == 5)) {
    auto event = ParseNumber(argv[2]);
    if (!event) return Usage();
    std::vector<uint8_t> data;
    if (argc == 5) {
      auto bytes = std::strcmp(argv[3], "--data") == 0 ? ParseHex(argv[4]) : std::nullopt;
      if (!bytes) return Usage();
      data = *bytes;
    }
    // Programs with windows hear the same event as WM_POWERBROADCAST.
    win32::window::BroadcastPowerEvent(*event);
    return Report(win32::scm::BroadcastPowerEvent(*event, data), "power");
  }
  if (command == "shutdown" && argc == 2) return Report(win32::scm::ShutdownManager(), "shutdown");
  return Usage();
}
