// The scm tool's command line: the command, its numbers, data bytes and session events, read
// without touching the service manager (the program and its fuzz target share it). No state;
// thread-safe.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/base.h"
#include "win32/service.h"

namespace scm_tool {

// Base 0 lets the prefix choose the radix: 10 gives 10, 0x10 gives 16 and 010 is read as octal,
// giving 8. The whole text must be one number that fits 32 bits, otherwise the result is empty.
inline std::optional<DWORD> ParseNumber(const char* text) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would reject
  // a good number.
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  // Empty text needs its own test because *end is 0 there too. The sign test is needed beside the
  // range test because strtoull negates modulo 2^64: -18446744073709551615 would come back as 1.
  if (*text == 0 || *end != 0 || errno != 0 || v > 0xFFFFFFFFull || text[0] == '-')
    return std::nullopt;
  return static_cast<DWORD>(v);
}

// Two digits make one byte, high digit first, in either case: "0aFF" gives 10, 255. Empty text
// gives an empty vector, which is a success and differs from nullopt.
inline std::optional<std::vector<uint8_t>> ParseHex(const char* text) {
  std::string s(text);
  // The even length keeps s[i + 1] inside the text; 32768 digits are the 16384 bytes named in the
  // error message.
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

// Names match exactly, in lower case. Other text is tried as a number, which is not checked
// against the known events.
inline std::optional<DWORD> SessionEvent(const char* text) {
  static const std::pair<const char*, DWORD> names[] = {
      {"connect", WTS_CONSOLE_CONNECT}, {"disconnect", WTS_CONSOLE_DISCONNECT},
      {"logon", WTS_SESSION_LOGON},     {"logoff", WTS_SESSION_LOGOFF},
      {"lock", WTS_SESSION_LOCK},       {"unlock", WTS_SESSION_UNLOCK}};
  for (const auto& [n, v] : names)
    if (std::strcmp(text, n) == 0) return v;
  return ParseNumber(text);
}

// ParseArguments sets verb and the fields that verb uses, leaving the rest at their defaults. verb
// has no default, so read it only after a true result; a failed parse may leave some fields
// filled.
struct Command {
  enum class Verb { kRun, kStart, kStop, kStatus, kControl, kSession, kPower, kShutdown } verb;
  bool autoStart = true;      // run: without --no-auto-start
  std::string name;           // start, stop, control; status: the one service asked (or empty)
  DWORD code = 0;             // control: CODE; session: EVENT; power: EVENTTYPE
  DWORD eventType = 0;        // control: EVENTTYPE
  DWORD session = 0;          // session: SESSION
  std::vector<uint8_t> data;  // control, power: --data
  bool force = false;         // control: --force
};

// The command (argv[1] on, argc at least 2) with its arguments; false, with the usage message's
// text in `error`, for a command line the tool cannot use. start's arguments for the service are
// argv[3] on.
inline bool ParseArguments(int argc, char** argv, Command* parsed, std::string* error) {
  const std::string command = argv[1];
  // Returns false so that a branch can set the error and leave in one statement.
  auto wrongCount = [&](const char* form) {
    *error = command + ": wrong number of arguments (usage: scm " + form + ")";
    return false;
  };
  auto number = [&](const std::string& where, const char* text, DWORD* value) {
    std::optional<DWORD> parsedNumber = ParseNumber(text);
    if (!parsedNumber) {
      *error = where + ": '" + text + "' is not a number (decimal or 0x hexadecimal, 32 bits)";
      return false;
    }
    *value = *parsedNumber;
    return true;
  };
  // Each successful call replaces data, so with a repeated --data the last one counts.
  auto hex = [&](const std::string& where, const char* text) {
    std::optional<std::vector<uint8_t>> bytes = ParseHex(text);
    if (!bytes) {
      *error = where + ": '--data " + text +
               "' is not hexadecimal bytes (an even number of hex digits, at most 16384 bytes)";
      return false;
    }
    parsed->data = std::move(*bytes);
    return true;
  };
  if (command == "run") {
    parsed->verb = Command::Verb::kRun;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--no-auto-start") != 0) {
        *error = std::string("run: unknown option '") + argv[i] + "'";
        return false;
      }
      parsed->autoStart = false;
    }
    return true;
  }
  if (command == "start") {
    if (argc < 3) return wrongCount("start NAME [ARG...]");
    parsed->verb = Command::Verb::kStart;
    parsed->name = argv[2];
    return true;
  }
  if (command == "stop") {
    if (argc != 3) return wrongCount("stop NAME");
    parsed->verb = Command::Verb::kStop;
    parsed->name = argv[2];
    return true;
  }
  if (command == "status") {
    // name is empty both for no NAME and for an empty one, so main looks at argc to tell them
    // apart.
    if (argc > 3) return wrongCount("status [NAME]");
    parsed->verb = Command::Verb::kStatus;
    if (argc == 3) parsed->name = argv[2];
    return true;
  }
  if (command == "control") {
    if (argc < 4) return wrongCount("control NAME CODE [EVENTTYPE] [--data HEX] [--force]");
    parsed->verb = Command::Verb::kControl;
    parsed->name = argv[2];
    if (!number("control: CODE", argv[3], &parsed->code)) return false;
    // Options may come in any order, but EVENTTYPE counts only directly after CODE: "control X 200
    // 5 --force" is accepted, "control X 200 --force 5" is not.
    for (int i = 4; i < argc; ++i) {
      if (std::strcmp(argv[i], "--force") == 0) {
        parsed->force = true;
      } else if (std::strcmp(argv[i], "--data") == 0) {
        if (i + 1 >= argc) {
          *error = "control: --data needs a value";
          return false;
        }
        // The increment consumes the value, so the loop does not read it again as an argument.
        if (!hex("control", argv[++i])) return false;
      } else if (i == 4 && argv[i][0] != '-') {
        if (!number("control: EVENTTYPE", argv[i], &parsed->eventType)) return false;
      } else {
        *error = std::string("control: unexpected argument '") + argv[i] + "'";
        return false;
      }
    }
    return true;
  }
  if (command == "session") {
    if (argc != 4) return wrongCount("session EVENT SESSION");
    parsed->verb = Command::Verb::kSession;
    std::optional<DWORD> event = SessionEvent(argv[2]);
    if (!event) {
      *error = std::string("session: unknown event '") + argv[2] +
               "' (logon, logoff, lock, unlock, connect, disconnect or a number)";
      return false;
    }
    parsed->code = *event;
    return number("session: SESSION", argv[3], &parsed->session);
  }
  if (command == "power") {
    // An argc of 4 would be an option without its value or a stray argument.
    if (argc != 3 && argc != 5) return wrongCount("power EVENTTYPE [--data HEX]");
    parsed->verb = Command::Verb::kPower;
    if (!number("power: EVENTTYPE", argv[2], &parsed->code)) return false;
    if (argc == 5) {
      if (std::strcmp(argv[3], "--data") != 0) {
        *error = std::string("power: unexpected argument '") + argv[3] + "'";
        return false;
      }
      return hex("power", argv[4]);
    }
    return true;
  }
  if (command == "shutdown") {
    if (argc != 2) return wrongCount("shutdown");
    parsed->verb = Command::Verb::kShutdown;
    return true;
  }
  *error = "unknown command '" + command + "'";
  return false;
}

}  // namespace scm_tool
