// Wardel's process entry: answers --help on the terminal, reads the launch code from standard
// input (the starting library writes it there; a command line is visible to every account), turns
// the arguments back into one command line and runs the relay, which reports into its log.
#include <cstdio>
#include <cstring>
#include <string>

#include "toolkit/option_parser.h"
#include "wardel.h"
#include "win32/utf.h"

namespace {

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

int Help() {
  std::printf(
      "Wardel: the settings store's admin relay. The settings client library starts it elevated\n"
      "for an elevated handle; it forwards the handle's requests to the store.\n"
      "\n"
      "usage: Wardel --name NAME   serve the messaging channel NAME; the launch code, 64\n"
      "                            hexadecimal digits, is read from standard input\n"
      "       Wardel --name NAME --code-channel CHANNEL\n"
      "                            the same, the code fetched (once) from CHANNEL, which the\n"
      "                            starting library serves\n"
      "       Wardel --help        this text\n"
      "Requests must carry the code and come from the launching process: the one that serves\n"
      "CHANNEL, or (code on standard input) the first that sends the code, each known by the\n"
      "channel it names as its own.\n"
      "The relay writes its log to C:\\ProgramData\\Norvane\\Log\\TOLM\\Wardel.log of the "
      "machine.\n"
      "environment: TOLM_ROOT  the machine root\n"
      "exit status: 0 stopped by its library; 1 bad command line or code; 2 the channel failed\n");
  return 0;
}

// The first line of standard input, at most a little more than a code's length.
std::string ReadCode() {
  char buffer[80] = {};
  if (std::fgets(buffer, sizeof buffer, stdin) == nullptr) return {};
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Help();
  std::u16string commandLine = QuoteArgument(win32::Utf8ToUtf16(argc > 0 ? argv[0] : "Wardel"));
  for (int i = 1; i < argc; ++i) commandLine += u" " + QuoteArgument(win32::Utf8ToUtf16(argv[i]));
  // Started by an elevated handle, the relay fetches its code from the handle's channel; its
  // standard input is then whatever it inherited and is not read.
  bool fromChannel = false;
  for (int i = 1; i < argc; ++i) fromChannel |= std::strcmp(argv[i], "--code-channel") == 0;
  int result = wardel::Run(commandLine.c_str(), fromChannel ? std::string() : ReadCode());
  if (result == 1) {
    std::string error = win32::Utf16ToUtf8(NorvOptionParser::Instance().GetError());
    std::fprintf(stderr, "Wardel: %s\nTry 'Wardel --help' for the usage.\n",
                 !error.empty() ? error.c_str()
                                : "the channel name (--name) or the launch code on standard "
                                  "input is missing or malformed");
  }
  return result;
}
