// Tindle's process entry: answers --help on the terminal, turns the arguments back into the one
// command line the tool parses, and runs the tool. The tool reports into its log (an
// administrator's in C:\ProgramData\Norvane\Log\TOLM\ZendraTool.log, another account's below its
// own profile); a failure is also told on the terminal with the log it wrote, for a person
// starting it by hand.
#include <cstdio>
#include <cstring>
#include <string>

#include "tindle.h"
#include "toolkit/option_parser.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

// Quoted when it holds a blank or a quote, inner quotes doubled, so that the tool splits the
// line into the arguments as they were given.
std::u16string QuoteArgument(const std::u16string& argument) {
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos)
    return argument;
  std::u16string quoted = u"\"";
  for (char16_t c : argument) {
    if (c == u'"') quoted += u'"';
    quoted += c;
  }
  return quoted + u"\"";
}

bool IsHelp(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0 ||
         std::strcmp(argument, "/?") == 0;
}

int Help() {
  std::printf(
      "Tindle: the settings tool. It works on the settings store from the command line.\n"
      "\n"
      "usage: Tindle --update              ask the store to reload its installed base settings\n"
      "                                    (administrators only)\n"
      "       Tindle --import PATH [--remove]\n"
      "                                    import the settings file PATH, or every file of the\n"
      "                                    folder PATH; --remove deletes each file once read\n"
      "       Tindle --dump FILE           write the machine's settings of product vessa to FILE,\n"
      "                                    one line \"path: value\" per value\n"
      "       Tindle --help                this text\n"
      "options: --name or /name[=value]; -i is --import, -r is --remove. With several commands\n"
      "the first of update, import, dump runs.\n"
      "An import file is a JSON object: {\"product\": \"vessa\", \"hive\": \"S-1-5-18\",\n"
      "\"settings\": {\"dotted.path\": value, ...}} (hive defaults to the caller's account).\n"
      "\n"
      "The tool writes its log, ZendraTool.log, to C:\\ProgramData\\Norvane\\Log\\TOLM of the\n"
      "machine when an administrator runs it, else to %%LOCALAPPDATA%%\\Norvane\\Log\\TOLM of the\n"
      "account; a failure names the file on standard error.\n"
      "environment: TOLM_ROOT  the machine root\n"
      "exit status: 0 done; 1 the command line cannot be parsed; 2 the command failed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (IsHelp(argv[i])) return Help();
  std::u16string commandLine = QuoteArgument(win32::Utf8ToUtf16(argc > 0 ? argv[0] : "Tindle"));
  for (int i = 1; i < argc; ++i) commandLine += u" " + QuoteArgument(win32::Utf8ToUtf16(argv[i]));
  // A 32-bit program: its registry calls, and those of the client library it binds, work in the
  // 32-bit view, where an installation maps the libraries.
  win32::registry::UseFlavourView();
  std::string logFile;
  int result = tindle::Run(commandLine.c_str(), &logFile);
  if (result == 1) {
    std::string error = win32::Utf16ToUtf8(NorvOptionParser::Instance().GetError());
    std::fprintf(stderr, "Tindle: %s\nTry 'Tindle --help' for the usage.\n",
                 error.empty() ? "the command line cannot be parsed" : error.c_str());
  } else if (result == 2 && argc == 1) {
    std::fprintf(stderr, "Tindle: no command given (--update, --import or --dump)\n");
  } else if (result == 2) {
    // The log this account wrote: the machine's for administrators, the account's own otherwise.
    if (logFile.empty())
      std::fprintf(stderr, "Tindle: the command failed; this account has no log folder\n");
    else
      std::fprintf(stderr, "Tindle: the command failed; its log is %s\n", logFile.c_str());
  }
  return result;
}
