// wts: shows and changes the machine's session table, as users log on and off.
//   wts list
//   wts logon USER [--session ID]     USER is a login name or a uid; prints the session id
//   wts logoff ID
//   wts disconnect ID | wts connect ID
//   wts state ID STATE [STATION]      STATE: Active, Connected, Disconnected, Listen, ...
//   wts reset                         back to session 0 (services) and the free console
// Changing the table needs root (SYSTEM). Exit code 0 on success, 1 on failure, 2 for bad usage.
#include <pwd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "win32/identity.h"
#include "win32/service.h"
#include "win32/userenv.h"
#include "win32/utf.h"
#include "win32/window.h"
#include "win32/service.h"
#include "win32/wts.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: wts list | logon USER [--session ID] | logoff ID | disconnect ID | connect ID |\n"
      "           state ID STATE [STATION] | reset\n");
  return 2;
}

std::optional<DWORD> ParseId(const char* text) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*text == 0 || *end != 0 || value >= 0xFFFFFFFFul) return std::nullopt;
  return static_cast<DWORD>(value);
}

std::optional<uid_t> ParseUser(const char* text) {
  if (auto id = ParseId(text)) return static_cast<uid_t>(*id);
  struct passwd* pw = ::getpwnam(text);
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

int Report(DWORD rc, const char* what) {
  if (rc == ERROR_SUCCESS) return 0;
  std::fprintf(stderr, "wts: %s failed: error %u\n", what, static_cast<unsigned>(rc));
  return 1;
}

int List() {
  std::printf("%-6s %-13s %-20s %s\n", "ID", "STATE", "USER", "STATION");
  for (const auto& s : win32::wts::ReadSessions()) {
    std::string user = s.uid ? win32::Utf16ToUtf8(win32::identity::AccountNameForUid(*s.uid)) : "-";
    std::printf("%-6u %-13s %-20s %s\n", static_cast<unsigned>(s.id),
                win32::wts::StateName(s.state).c_str(), user.c_str(),
                win32::Utf16ToUtf8(s.station).c_str());
  }
  return 0;
}

}  // namespace

// Running services hear logons and logoffs as session-change controls, as the service manager
// delivers them; without a running manager there is nobody to tell.
void TellServices(DWORD eventType, DWORD sessionId) {
  DWORD rc = win32::scm::NotifySessionChange(eventType, sessionId);
  if (rc != ERROR_SUCCESS && rc != RPC_S_SERVER_UNAVAILABLE)
    std::fprintf(stderr, "wts: services were not told of the session change: error %u\n",
                 static_cast<unsigned>(rc));
}

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "list" && argc == 2) return List();
  if (command == "reset" && argc == 2)
    return Report(win32::wts::WriteSessions({{0, WTSDisconnected, std::nullopt, u"Services"},
                                             {1, WTSConnected, std::nullopt, u"Console"}}),
                  "reset");
  if (command == "logon" && (argc == 3 || argc == 5)) {
    auto uid = ParseUser(argv[2]);
    if (!uid) {
      std::fprintf(stderr, "wts: unknown user %s\n", argv[2]);
      return 1;
    }
    std::optional<DWORD> session;
    if (argc == 5) {
      if (std::strcmp(argv[3], "--session") != 0) return Usage();
      session = ParseId(argv[4]);
      if (!session) return Usage();
    }
    win32::userenv::SeedAccount(*uid);
    DWORD assigned = 0;
    int rc = Report(win32::wts::Logon(*uid, session, &assigned), "logon");
    if (rc == 0) {
      std::printf("%u\n", static_cast<unsigned>(assigned));
      TellServices(WTS_SESSION_LOGON, assigned);
    }
    return rc;
  }
  if ((command == "logoff" || command == "disconnect" || command == "connect") && argc == 3) {
    auto id = ParseId(argv[2]);
    if (!id) return Usage();
    if (command == "logoff") {
      int rc = Report(win32::wts::Logoff(*id), "logoff");
      if (rc == 0) {
        TellServices(WTS_SESSION_LOGOFF, *id);
        // The session's programs hear the logoff through their top-level windows.
        win32::window::BroadcastEndSession(*id);
      }
      return rc;
    }
    return Report(win32::wts::SetState(*id, command == "connect" ? WTSActive : WTSDisconnected),
                  command.c_str());
  }
  if (command == "state" && (argc == 4 || argc == 5)) {
    auto id = ParseId(argv[2]);
    auto state = win32::wts::StateFromName(argv[3]);
    if (!id || !state) return Usage();
    return Report(win32::wts::SetState(*id, *state, argc == 5 ? win32::Utf8ToUtf16(argv[4]) : u""),
                  "state");
  }
  return Usage();
}
