// jelko: shows the update agent's state and adds a version as downloaded, as the agent does when
// it has fetched one.
//   jelko list
//   jelko add SERIES VERSION [FOLDER]
//   jelko serve
#include <signal.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "arguments.h"
#include "jelkoapi/jelkoapi.h"
#include "service.h"
#include "state.h"
#include "win32/machine.h"
#include "win32/path.h"
#include "win32/utf.h"

namespace {

constexpr char kTool[] = "jelko";

// Goes to stdout and returns 0, because asking for the text is a success; main returns that value
// as the exit status.
int Help() {
  std::printf(
      "jelko: shows the update agent's state (series, versions, locks, check requests) and adds\n"
      "a version as downloaded, as the agent does when it has fetched one from its server.\n"
      "\n"
      "usage: jelko list                              the state\n"
      "       jelko add SERIES VERSION [FOLDER]       copy FOLDER (a Windows path of the machine,\n"
      "                                               or a POSIX path, relative ones from the\n"
      "                                               working folder; none: an empty version)\n"
      "                                               into the agent's store as the downloaded\n"
      "                                               VERSION of SERIES\n"
      "       jelko serve                             the agent's service channel (the machine's\n"
      "                                               owner, until SIGTERM or SIGINT): records\n"
      "                                               the check requests of other administrators\n"
      "       jelko --help                            this text\n"
      "\n"
      "The agent's server is the depot folder named by the registry value DepotPath of\n"
      "HKLM\\SOFTWARE\\Norvane\\Jelko (32-bit view): <depot>\\<series>\\<version>\\...\n"
      "Only administrators change the state.\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root\n"
      "\n"
      "exit status: 0 done, 1 the operation failed, 2 bad command line\n");
  return 0;
}

// Shared by main and Add for every command line the tool refuses. It writes to stderr, so the
// output of list stays free of messages, and returns the 2 that the help text gives for a bad
// command line, which callers return unchanged.
int BadUsage(const std::string& problem) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for the usage.\n", kTool, problem.c_str(), kTool);
  return 2;
}

// Words for the codes that ReadState and AddDownloadedVersion give back. Codes without a case of
// their own fall to the default text, so the callers print the number beside it to keep them
// apart.
const char* ResultText(int result) {
  switch (result) {
    case NORVJELKO_OK:
      return "done";
    case NORVJELKO_INVALID_ARGUMENT:
      return "invalid argument";
    case NORVJELKO_NOT_FOUND:
      return "not found";
    case NORVJELKO_ACCESS_DENIED:
      return "access denied: only administrators change the agent's state";
    case NORVJELKO_TOO_MANY:
      return "too many series or versions";
    default:
      return "the agent's state could not be read or written";
  }
}

// Prints the state in the order downloads, series with their versions, locks, checks. The state is
// read whole before the first line is printed, so a failed read leaves stdout empty and ends with
// 1.
int List() {
  jelko::State state;
  if (int error = jelko::ReadState(state); error != NORVJELKO_OK) {
    std::fprintf(stderr, "%s: list: %s (result %d)\n", kTool, ResultText(error), error);
    return 1;
  }
  // Taken once, before the loops, so that the status of every version is worked out against the
  // same boot value.
  const uint64_t boot = win32::machine::BootGeneration();
  std::printf("downloads: %llu, check requests: %llu\n",
              static_cast<unsigned long long>(state.sequence),
              static_cast<unsigned long long>(state.checkCount));
  for (const auto& [name, series] : state.series) {
    std::printf("series %s\n", name.c_str());
    for (const auto& [version, entry] : series.versions) {
      // Each optional word brings its own leading space and is an empty string when it does not
      // apply: version 3, downloaded only, with status 4, prints "version 3: downloaded status 4".
      // The joined cookie text is a temporary that lives until the end of this statement, so its
      // c_str() stays valid during the printf.
      std::printf("  version %u:%s%s%s status %u\n", version, entry.subscribed ? " subscribed" : "",
                  entry.downloaded ? " downloaded" : "",
                  entry.cookie.empty() ? "" : (" cookie " + entry.cookie).c_str(),
                  jelko::EffectiveStatus(entry, boot));
      if (entry.downloaded)
        std::printf(
            "    folder %s\n",
            win32::Utf16ToUtf8(win32::ToWindowsPath(jelko::VersionFolder(name, version))).c_str());
    }
  }
  for (const auto& [id, lock] : state.locks)
    std::printf("lock %u: %s version %u, process %d\n", id, lock.series.c_str(), lock.version,
                static_cast<int>(lock.pid));
  for (const auto& check : state.checks)
    std::printf("check at %lld by %s (process %d, uid %u)\n", static_cast<long long>(check.time),
                check.client.c_str(), static_cast<int>(check.pid),
                static_cast<unsigned>(check.uid));
  return 0;
}

// Arguments are checked before the agent's state is touched: unusable ones end with 2, a failed
// change with 1. A null folder means that none was given.
int Add(const std::string& series, const std::string& versionText, const char* folder) {
  uint32_t version = 0;
  std::optional<std::filesystem::path> source;
  std::string problem;
  if (!jelko_tool::ParseAddArguments(series, versionText, folder, &version, &source, &problem))
    return BadUsage(problem);
  // Without a folder `source` is still empty here: "add base 7" passes version 7 and no path.
  int result = jelko::AddDownloadedVersion(series, version, source);
  if (result != NORVJELKO_OK) {
    std::fprintf(stderr, "%s: add %s version %u: %s (result %d)\n", kTool, series.c_str(), version,
                 ResultText(result), result);
    return 1;
  }
  return 0;
}

// Set by the signal handler and handed to jelko::Serve as its stop request. It is global because a
// handler receives nothing but the signal number, and atomic because the handler can interrupt the
// code that reads it.
std::atomic<bool> g_stop{false};

// Does no more than store the flag, since very little is allowed inside a signal handler; a
// repeated signal changes nothing.
void OnStop(int) { g_stop.store(true); }

// The handlers are installed before the service starts, so a SIGTERM that arrives early sets the
// flag instead of killing the process.
int Serve() {
  // The empty braces zero the flags and the mask. Without SA_RESTART, a blocking call that a
  // signal interrupts can return with EINTR instead of being resumed.
  struct sigaction action {};
  action.sa_handler = OnStop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return jelko::Serve(g_stop) ? 0 : 1;
}

}  // namespace

// argc counts the program's name too, so a bare "list" has 2 and "add" with a folder has 5. The
// counts are checked before argv[2] and argv[3] are read.
int main(int argc, char** argv) {
  if (argc < 2) return BadUsage("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "/?") return Help();
  if (command == "list") return argc == 2 ? List() : BadUsage("list takes no arguments");
  if (command == "serve") return argc == 2 ? Serve() : BadUsage("serve takes no arguments");
  if (command == "add") {
    if (argc < 4 || argc > 5) return BadUsage("add takes SERIES VERSION [FOLDER]");
    // The null pointer tells Add that no folder was given; an empty string would be refused as an
    // empty folder name.
    return Add(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  return BadUsage("unknown command '" + command + "'");
}
