// tressick: the gaming-mode state of the machine's user sessions.
//   tressick on|off [--session N]   set it for a session (the caller's own by default)
//   tressick status [--session N]   print it ("on" or "off")
//   tressick fullscreen PID|off [--session N]   the session's full-screen application
// Exit code 0 on success, 1 on failure, 2 for bad usage (`tressick --help` prints the usage).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/tool_support.h"
#include "gaming_state.h"
#include "win32/machine.h"
#include "win32/wts.h"

namespace {

constexpr const char* kTool = "tressick";

int Help() {
  std::printf(
      "tressick: the gaming-mode state of the machine's user sessions, which background work\n"
      "(a scheduled scan) reads to step aside while a user plays.\n"
      "\n"
      "usage: tressick on [--session N]      gaming mode on in session N\n"
      "       tressick off [--session N]     gaming mode off in session N\n"
      "       tressick status [--session N]  prints on or off\n"
      "       tressick fullscreen PID|off [--session N]\n"
      "                                      a full-screen application (its process id) in the\n"
      "                                      foreground of session N, or none\n"
      "       tressick --help\n"
      "Without --session the caller's own session (TOLM_SESSION_ID) is meant. Only the user\n"
      "logged on to the session, or root, sets its state; it counts while the session is active.\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root (default /var/lib/tolm as root, else ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 done, 1 the operation failed, 2 bad command line\n");
  return 0;
}

// Turns decimal text into a session number; anything strtoul does not consume to the end is
// refused, so "12x" gives nullopt. The largest number taken is 4294967294, and 4294967295
// (0xFFFFFFFF) is out of range. A leading minus needs its own test because strtoul accepts it and
// wraps the value round.
std::optional<uint32_t> SessionNumber(const char* text) {
  char* end = nullptr;
  // strtoul reports overflow through errno and leaves it alone on success, so an older error would
  // otherwise be taken for one of this call.
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*text == 0 || *end != 0 || errno != 0 || value > 0xFFFFFFFEul || text[0] == '-')
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

// The whole command line is checked before any session is looked up, so bad usage ends with 2 and
// no state has been read or written.
int main(int argc, char** argv) {
  if (argc >= 2 && tools::IsHelp(argv[1])) return Help();
  if (argc < 2) return tools::BadUsage(kTool, "no command");
  const std::string verb = argv[1];
  if (verb != "on" && verb != "off" && verb != "status" && verb != "fullscreen")
    return tools::BadUsage(kTool, "unknown command '" + verb + "'");
  std::optional<uint32_t> session;
  int first = 2;
  uint32_t pid = 0;
  if (verb == "fullscreen") {
    if (argc < 3) return tools::BadUsage(kTool, "fullscreen: no process id");
    std::optional<uint32_t> parsed = tressick::ParseFullScreenPid(argv[2]);
    // A text with a line break is refused even when the parser takes it.
    if (!parsed || std::strchr(argv[2], '\n') != nullptr)
      return tools::BadUsage(
          kTool, "fullscreen: '" + std::string(argv[2]) + "' is neither a process id nor off");
    pid = *parsed;
    first = 3;
  }
  // Options start after the process id for fullscreen (index 3) and after the verb otherwise
  // (index 2). A repeated --session overrides the earlier one, and a --session with no value after
  // it is reported as an unexpected argument.
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--session") == 0 && i + 1 < argc) {
      session = SessionNumber(argv[++i]);
      if (!session)
        return tools::BadUsage(kTool, "--session: '" + std::string(argv[i]) + "' is not a session");
      continue;
    }
    return tools::BadUsage(kTool, "unexpected argument '" + std::string(argv[i]) + "'");
  }
  const uint32_t id = session.value_or(win32::machine::CurrentSessionId());
  const std::optional<win32::wts::Session> found = win32::wts::FindSession(id);
  if (!found) {
    std::fprintf(stderr, "%s: session %u: no such session\n", kTool, id);
    return 1;
  }
  // The calls below dereference the uid, so a session without a user has to end here.
  if (!found->uid) {
    std::fprintf(stderr, "%s: session %u: nobody is logged on to it\n", kTool, id);
    return 1;
  }
  // Answered ahead of the ownership check, so any account may read the state of a session.
  if (verb == "status") {
    std::printf("%s\n", tressick::IsOn(id, *found->uid) ? "on" : "off");
    return 0;
  }
  // The effective uid decides: for a session of uid 1000, callers running as 1000 or 0 go on and
  // 1001 gets exit code 1.
  if (::geteuid() != 0 && ::geteuid() != *found->uid) {
    std::fprintf(stderr, "%s: session %u: only its user or root may set its state\n", kTool, id);
    return 1;
  }
  // Either writer returns 0 or an errno value; EEXIST gets its own message because strerror's text
  // for it would not mention the other account.
  const int error = verb == "fullscreen" ? tressick::WriteFullScreenPid(id, *found->uid, pid)
                                         : tressick::WriteState(id, *found->uid, verb == "on");
  if (error == EEXIST) {
    std::fprintf(stderr, "%s: session %u: the state's file is held by another account\n", kTool,
                 id);
    return 1;
  }
  if (error != 0) {
    std::fprintf(stderr, "%s: session %u: the state cannot be written (%s)\n", kTool, id,
                 std::strerror(error));
    return 1;
  }
  return 0;
}
