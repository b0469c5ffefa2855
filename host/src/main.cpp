// Garrow's process entry: turns the arguments back into the one command line the host parses
// and runs the host entry.
#include <string>

#include "host_entry.h"
#include "norv/string.h"
#include "win32/registry.h"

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

}  // namespace

int main(int argc, char** argv) {
  win32::registry::UseFlavourView();
  std::u16string commandLine = CommandLineFromArguments(argc, argv);
  return garrow::wWinMain(nullptr, nullptr, commandLine.c_str(), 0);
}
