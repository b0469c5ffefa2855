// Lanth_32: opens the product's user interfaces in the user's session (see launch_ui.h).
// Usage: Lanth_32 [--run_dotnet_app NAME [--dotnet_app_params BASE64]] [--testui]
#include <QApplication>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "launch_ui.h"
#include "norv/logging/log.h"
#include "norv/win_api.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

// The process's command line as Windows hands it over: the tokens, quoted where they need it.
std::u16string CommandLineOf(int argc, char** argv) {
  // Joins the arguments by the Windows quoting rules, so that a parser following them gets the
  // same tokens back. The program name stays in front as the first token.
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    std::u16string token = win32::Utf8ToUtf16(argv[i]);
    if (i > 0) line += u' ';
    // An empty token needs quotes too, or it would vanish between two spaces.
    if (!token.empty() && token.find_first_of(u" \t\"") == std::u16string::npos) {
      line += token;
      continue;
    }
    line += u'"';
    // Backslashes are held back until the next character is known, because they are special only
    // before a quote.
    size_t backslashes = 0;
    for (char16_t c : token) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      // One backslash before a quote becomes 1 * 2 + 1 = 3: two for the backslash itself and one
      // to escape the quote. Before other characters the count is unchanged.
      if (c == u'"') backslashes = backslashes * 2 + 1;
      line.append(backslashes, u'\\');
      backslashes = 0;
      line += c;
    }
    // Doubled so that a token ending in a backslash does not escape the closing quote.
    line.append(backslashes * 2, u'\\');
    line += u'"';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "usage: Lanth_32 [--run_dotnet_app NAME [--dotnet_app_params BASE64]] [--testui]\n"
        "Opens the product's user interface in this session: without options the main user\n"
        "interface; with --run_dotnet_app the .NET program registered for NAME under\n"
        "HKLM\\SOFTWARE\\Norvane\\Halvrin\\UI, with the Base64 (UTF-8) parameters; --testui shows\n"
        "the .NET-required dialog.\n"
        "exit status: 0 done, 1 invalid command line or no main user interface; for\n"
        "--run_dotnet_app the program's exit code, -26221 (not started or not waited for),\n"
        "-26222 (no program registered), -26223 (.NET Framework too old)\n");
    return 0;
  }
#if defined(LANTH_TEST_BUILD)
  // The test build: short pauses while the framework comes up, and the Windows build that
  // TOLM_TEST_LANTH_WINDOWS_BUILD names.
  lanth::gPeerRetryPauseMs = 20;
  if (const char* build = std::getenv("TOLM_TEST_LANTH_WINDOWS_BUILD"))
    NorvOs::SetSystemVersionForTesting(10, 0, static_cast<DWORD>(std::strtoul(build, nullptr, 10)),
                                       0, VER_NT_WORKSTATION);
#endif
  win32::registry::UseFlavourView();
  NorvTolmLog_OpenW(u"Halvrin", u"Lanth", NORV_TOLM_LOG_INFO, 0);
  // Must be set before QApplication is created, which aborts when it finds no usable display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
#if defined(__SANITIZE_ADDRESS__)
  // Leak tracking is off while Qt starts up, so allocations made there are not reported.
  __lsan_disable();
#endif
  auto app = std::make_unique<QApplication>(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  // QApplication has by now removed the Qt options it recognizes from argc and argv, so they do
  // not reach the launcher's parser.
  const int result = LaunchUI().Run(CommandLineOf(argc, argv));
  // Qt is torn down explicitly while the log is still open.
  app.reset();
  NorvTolmLog_Close();
  return result;
}
