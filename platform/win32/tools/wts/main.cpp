// wts: shows and changes the machine's session table, as users log on and off.
//   wts list
//   wts logon USER [--session ID]     USER is a login name or a uid; prints the session id
//   wts logoff ID
//   wts disconnect ID | wts connect ID
//   wts state ID STATE [STATION]      STATE: Active, Connected, Disconnected, Listen, ...
//   wts reset                         back to session 0 (services) and the free console
// Changing the table needs root (SYSTEM). Exit code 0 on success, 1 on failure, 2 for bad usage
// (`wts --help` prints the usage).
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../common/tool_support.h"
#include "arguments.h"
#include "win32/identity.h"
#include "win32/service.h"
#include "win32/userenv.h"
#include "win32/utf.h"
#include "win32/window.h"
#include "win32/wts.h"

namespace {

using wts_tool::ParseId;

constexpr const char* kTool = "wts";

int Help() {
  std::printf(
      "wts: shows and changes the machine's session table (who is logged on in which session),\n"
      "and tells running services and windows of each change, as users log on and off.\n"
      "\n"
      "usage: wts list\n"
      "       wts logon USER [--session ID]     USER is a login name or a uid (not root: session\n"
      "                                         0 is the services'); prints the session id\n"
      "       wts logoff ID\n"
      "       wts disconnect ID | wts connect ID\n"
      "       wts lock ID | wts unlock ID        the desktop of a session with a user\n"
      "       wts state ID STATE [STATION]      STATE: Active, Connected, ConnectQuery, Shadow,\n"
      "                                         Disconnected, Idle, Listen, Reset, Down, Init\n"
      "       wts reset                         back to session 0 (services) and the free console\n"
      "       wts --help\n"
      "Changing the table needs root (SYSTEM).\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root (default /var/lib/tolm as root, else ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 done, 1 the change failed, 2 bad command line\n");
  return 0;
}

std::optional<uid_t> ParseUser(const char* text) {
  if (auto id = ParseId(text)) return static_cast<uid_t>(*id);
  struct passwd* pw = ::getpwnam(text);
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

int Report(DWORD rc, const std::string& what) {
  if (rc == ERROR_SUCCESS) return 0;
  std::string reason;
  if (rc == ERROR_ACCESS_DENIED && ::geteuid() != 0)
    reason = ": changing the session table needs root";
  return tools::Failed(kTool, what + " failed" + reason, rc);
}

std::string SessionText(DWORD id) { return "session " + std::to_string(id); }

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
    std::fprintf(stderr, "wts: services were not told of the change of session %u (%s)\n",
                 static_cast<unsigned>(sessionId), tools::ErrorText(rc).c_str());
}

int main(int argc, char** argv) {
  if (argc >= 2 && tools::IsHelp(argv[1])) return Help();
  if (argc < 2)
    return tools::BadUsage(kTool,
                           "no command given (list, logon, logoff, disconnect, connect, "
                           "state or reset)");
  wts_tool::Command command;
  std::string error;
  if (!wts_tool::ParseArguments(argc, argv, &command, &error)) return tools::BadUsage(kTool, error);
  using Verb = wts_tool::Command::Verb;
  switch (command.verb) {
    case Verb::kList:
      return List();
    case Verb::kReset:
      return Report(win32::wts::WriteSessions({{0, WTSDisconnected, std::nullopt, u"Services"},
                                               {1, WTSConnected, std::nullopt, u"Console"}}),
                    "reset of the session table");
    case Verb::kLogon: {
      const char* user = command.user.c_str();
      auto uid = ParseUser(user);
      if (!uid) {
        std::fprintf(stderr, "wts: logon: unknown user '%s' (no such login name or uid)\n", user);
        return 1;
      }
      if (*uid == 0) {
        std::fprintf(stderr,
                     "wts: logon: '%s' is root, which runs the services in session 0 and does "
                     "not log on to a session\n",
                     user);
        return 1;
      }
      win32::userenv::SeedAccount(*uid);
      DWORD assigned = 0;
      std::string what = std::string("logon of ") + user +
                         (command.session ? " to " + SessionText(*command.session) : std::string());
      int rc = Report(win32::wts::Logon(*uid, command.session, &assigned), what);
      if (rc == 0) {
        win32::window::MarkSessionEnded(assigned, false);
        std::printf("%u\n", static_cast<unsigned>(assigned));
        TellServices(WTS_SESSION_LOGON, assigned);
      }
      return rc;
    }
    case Verb::kLogoff: {
      DWORD id = *command.session;
      int rc = Report(win32::wts::Logoff(id), "logoff of " + SessionText(id));
      if (rc == 0) {
        TellServices(WTS_SESSION_LOGOFF, id);
        // The session's programs hear the logoff through their top-level windows; one that
        // announces its first window after the broadcast finds the record of the end.
        win32::window::MarkSessionEnded(id, true);
        win32::window::BroadcastEndSession(id);
      }
      return rc;
    }
    case Verb::kDisconnect:
    case Verb::kConnect: {
      DWORD id = *command.session;
      const bool connect = command.verb == Verb::kConnect;
      return Report(win32::wts::SetState(id, connect ? WTSActive : WTSDisconnected),
                    std::string(connect ? "connect" : "disconnect") + " of " + SessionText(id));
    }
    case Verb::kLock:
    case Verb::kUnlock: {
      DWORD id = *command.session;
      const bool lock = command.verb == Verb::kLock;
      int rc = Report(win32::wts::SetLocked(id, lock),
                      std::string(lock ? "lock" : "unlock") + " of " + SessionText(id));
      if (rc == 0) TellServices(lock ? WTS_SESSION_LOCK : WTS_SESSION_UNLOCK, id);
      return rc;
    }
    case Verb::kState: {
      DWORD id = *command.session;
      return Report(win32::wts::SetState(
                        id, command.state,
                        command.station ? win32::Utf8ToUtf16(*command.station) : std::u16string()),
                    "state change of " + SessionText(id));
    }
  }
  return 0;
}
