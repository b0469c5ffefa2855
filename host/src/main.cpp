// Garrow's process entry: turns the arguments back into the one command line the host parses
// and runs the host entry. Before that it answers --help and refuses options the host does not
// know, on the terminal: the host itself reports only into its log, which a person starting the
// program by hand does not see.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cmd_line_parser.h"
#include "host_entry.h"
#include "norv/string.h"
#include "win32/base.h"
#include "win32/registry.h"
#include "win32/service.h"

namespace {

// Arguments with a blank are quoted again, so that the host splits them as they were given.
std::u16string CommandLineFromArguments(int argc, char** argv) {
  std::u16string line;
  for (int i = 1; i < argc; ++i) {
    std::u16string argument = NorvString::Utf8ToWide(argv[i]);
    if (!line.empty()) line += u' ';
    if (argument.find_first_of(u" \t") != std::u16string::npos)
      line += u"\"" + argument + u"\"";
    else
      line += argument;
  }
  return line;
}

bool IsHelp(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-help") == 0 ||
         std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "-?") == 0 ||
         std::strcmp(argument, "/?") == 0;
}

int Help() {
  std::printf(
      "Garrow: the plug-in host. It runs the plug-ins registered under\n"
      "HKLM\\SOFTWARE\\Norvane\\TOLM\\DLLHoster\\<family>\\Plugins (32-bit view) as the machine's\n"
      "service, as a user's per-user host, or one plug-in as a forked child; or it asks a running\n"
      "host to start, stop or restart one plug-in.\n"
      "\n"
      "usage: Garrow                         the service hosterservice (started by the service\n"
      "                                      manager: scm start hosterservice)\n"
      "       Garrow -app                    the per-user host of this user's session\n"
      "       Garrow -hostForkedPlugin:NAME  a forked child host for the one plug-in NAME\n"
      "       Garrow -start:NAME | -stop:NAME | -restart:NAME [-session:N]\n"
      "                                      ask the host of session N (default: this process's\n"
      "                                      session, then the service host) to start, stop or\n"
      "                                      restart a plug-in; exit status 0 when it did\n"
      "       Garrow --help                  this text\n"
      "options (names without regard to case):\n"
      "  -pointappfamily:N   host family (default 100): the registry key, log name and control\n"
      "                      channel of the host\n"
      "  -hosterid:N         host id within the family (default 0)\n"
      "The host writes its log, UTF-16, to C:\\ProgramData\\Norvane\\Log\\TOLM\\Hoster.log of the\n"
      "machine (Hoster_<family>.log for other families).\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT        the machine root (default /var/lib/tolm as root, else\n"
      "                   ~/.local/share/tolm)\n"
      "  TOLM_SESSION_ID  the session this process belongs to (set by whoever starts it)\n"
      "\n"
      "exit status: 0 done; 1 a bad command line, a failed command or a plug-in that cannot be\n"
      "loaded; 2 the service was not started by the service manager, or a stop overran its time\n");
  return 0;
}

int BadUsage(const std::string& problem) {
  std::fprintf(stderr, "Garrow: %s\nTry 'Garrow --help' for the usage.\n", problem.c_str());
  return 1;
}

constexpr const char16_t* kKnownOptions[] = {
    u"pointappfamily", u"hosterid", u"app",  u"hostforkedplugin",
    u"start",          u"restart",  u"stop", u"session"};

// The first option the host does not know, or empty.
std::u16string UnknownOption(const garrow::CmdLineParser& parser) {
  for (const std::u16string& name : parser.Names()) {
    bool known = false;
    for (const char16_t* option : kKnownOptions) known = known || name == option;
    if (!known) return name;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (IsHelp(argv[i])) return Help();
  win32::registry::UseFlavourView();
  std::u16string commandLine = CommandLineFromArguments(argc, argv);

  garrow::CmdLineParser& parser = garrow::CmdLineParser::Instance();
  if (!parser.Parse(commandLine.c_str())) {
    // The host writes the failure into its log as well; it exits with 1.
    std::fprintf(stderr,
                 "Garrow: the command line cannot be split into options: a double quote "
                 "is left open\n");
  } else if (std::u16string unknown = UnknownOption(parser); !unknown.empty()) {
    // Named as it was typed.
    std::string typed = "-" + NorvString::WideToUtf8(unknown);
    for (int i = 1; i < argc; ++i) {
      std::string name = argv[i];
      name = name.substr(0, name.find(':'));
      if (name.size() > 1 && name[0] == '-' &&
          NorvString::ToLower(NorvString::Utf8ToWide(name.substr(1))) == unknown) {
        typed = argv[i];
        break;
      }
    }
    return BadUsage("unknown option '" + typed + "'");
  }
  const bool serviceMode = !parser.HasOption(u"hostforkedplugin") && !parser.HasOption(u"app") &&
                           !parser.HasOption(u"start") && !parser.HasOption(u"stop") &&
                           !parser.HasOption(u"restart");

  int result = garrow::wWinMain(nullptr, nullptr, commandLine.c_str(), 0);
  if (result == 2 && serviceMode) {
    std::fprintf(stderr,
                 "Garrow: the service dispatcher failed (error %u: The service process could not "
                 "connect to the service controller.): without options Garrow runs as the service "
                 "hosterservice, which the service manager starts (scm start hosterservice); "
                 "-app runs a per-user host\n",
                 static_cast<unsigned>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  }
  // The host has stopped its plug-ins, but those it does not unload (the default) may keep
  // threads of their own, which nothing joins. Leaving main would destroy every module's static
  // objects while such a thread may still use them, and it could write into freed memory. The
  // process ends here instead, as a process whose other threads end with it: buffered output is
  // written out first, and logs, the registry and the stores have written through already.
  std::fflush(nullptr);
  ::_exit(result);
}
