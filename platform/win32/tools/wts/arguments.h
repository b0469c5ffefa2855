// The wts tool's command line: the command and its session ids, user and state, read without
// touching the session table (the program and its fuzz target share it). No state; thread-safe.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "win32/base.h"
#include "win32/wts.h"

namespace wts_tool {

inline std::optional<DWORD> ParseId(const char* text) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*text == 0 || *end != 0 || value >= 0xFFFFFFFFul) return std::nullopt;
  return static_cast<DWORD>(value);
}

struct Command {
  enum class Verb {
    kList,
    kReset,
    kLogon,
    kLogoff,
    kDisconnect,
    kConnect,
    kState,
    kLock,
    kUnlock
  } verb;
  std::string user;              // logon: a login name or a uid, as given
  std::optional<DWORD> session;  // logon --session; the ID of the other commands
  WTS_CONNECTSTATE_CLASS state = WTSActive;
  std::optional<std::string> station;
};

// The command (argv[1] on, argc at least 2); false, with the usage message's text in `error`, for
// a command line the tool cannot use.
inline bool ParseArguments(int argc, char** argv, Command* parsed, std::string* error) {
  const std::string command = argv[1];
  auto wrongCount = [&](const char* form) {
    *error = command + ": wrong number of arguments (usage: wts " + form + ")";
    return false;
  };
  auto sessionId = [&](const char* text) {
    std::optional<DWORD> id = ParseId(text);
    if (!id) *error = command + ": '" + text + "' is not a session id (a decimal number)";
    return id;
  };
  if (command == "list" || command == "reset") {
    if (argc != 2) return wrongCount(command.c_str());
    parsed->verb = command == "list" ? Command::Verb::kList : Command::Verb::kReset;
    return true;
  }
  if (command == "logon") {
    if (argc != 3 && argc != 5) return wrongCount("logon USER [--session ID]");
    parsed->verb = Command::Verb::kLogon;
    parsed->user = argv[2];
    if (argc == 5) {
      if (std::strcmp(argv[3], "--session") != 0) {
        *error = std::string("logon: unknown option '") + argv[3] + "'";
        return false;
      }
      parsed->session = sessionId(argv[4]);
      if (!parsed->session) return false;
      if (*parsed->session == 0) {
        *error = "logon: session 0 is the services' session";
        return false;
      }
    }
    return true;
  }
  if (command == "logoff" || command == "disconnect" || command == "connect" || command == "lock" ||
      command == "unlock") {
    if (argc != 3) return wrongCount((command + " ID").c_str());
    parsed->verb = command == "logoff"       ? Command::Verb::kLogoff
                   : command == "disconnect" ? Command::Verb::kDisconnect
                   : command == "connect"    ? Command::Verb::kConnect
                   : command == "lock"       ? Command::Verb::kLock
                                             : Command::Verb::kUnlock;
    parsed->session = sessionId(argv[2]);
    if (!parsed->session) return false;
    if (parsed->verb == Command::Verb::kLogoff && *parsed->session == 0) {
      *error = "logoff: session 0 is the services' session";
      return false;
    }
    return true;
  }
  if (command == "state") {
    if (argc != 4 && argc != 5) return wrongCount("state ID STATE [STATION]");
    parsed->verb = Command::Verb::kState;
    parsed->session = sessionId(argv[2]);
    if (!parsed->session) return false;
    std::optional<WTS_CONNECTSTATE_CLASS> state = win32::wts::StateFromName(argv[3]);
    if (!state) {
      *error = std::string("state: unknown state '") + argv[3] +
               "' (Active, Connected, Disconnected, Listen, ...)";
      return false;
    }
    parsed->state = *state;
    if (argc == 5) parsed->station = argv[4];
    return true;
  }
  *error = "unknown command '" + command + "'";
  return false;
}

}  // namespace wts_tool
