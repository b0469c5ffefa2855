// Ravost's entry: the log ("Halvrin", "Ravost"), then one run of the uninstaller on the process's
// command line; its result is the exit code.
#include <string>

#include "dialogs.h"
#include "norv/logging/log.h"
#include "ravost.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

// The command line as the process received it, quoted the way the option parser splits it.
std::u16string CommandLine(int argc, char** argv) {
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += u' ';
    const std::u16string argument = win32::Utf8ToUtf16(argv[i]);
    if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos) {
      line += argument;
      continue;
    }
    line += u'"';
    size_t backslashes = 0;
    for (char16_t c : argument) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, u'\\');
    line += u'"';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  win32::registry::UseFlavourView();
  NorvTolmLog_OpenW(u"Halvrin", u"Ravost", NORV_TOLM_LOG_INFO, 0);
  int result = 1;
  {
    Ravost ravost;
    const std::u16string line = CommandLine(argc, argv);
    result = ravost.Run(line.c_str());
  }
  ravost::EndApplication();
  NorvTolmLog_Close();
  return result;
}
