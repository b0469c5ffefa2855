// Peldrin: announces a required restart of the computer to the logged-on users and carries it
// out (see peldrin.h). Usage: Peldrin --type NAME [--force_at SECONDS] [--postpone_for N].
#include <QApplication>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "norv/logging/log.h"
#include "norv/os.h"
#include "peldrin.h"
#include "win32/registry.h"
#include "win32/utf.h"

namespace {

// The process's command line as Windows hands it over: the tokens, quoted where they need it.
std::u16string CommandLineOf(int argc, char** argv) {
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    std::u16string token = win32::Utf8ToUtf16(argv[i]);
    if (i > 0) line += u' ';
    const bool quote = token.empty() || token.find_first_of(u" \t\"") != std::u16string::npos;
    if (!quote) {
      line += token;
      continue;
    }
    line += u'"';
    size_t backslashes = 0;
    for (char16_t c : token) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      if (c == u'"') backslashes = backslashes * 2 + 1;
      line.append(backslashes, u'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, u'\\');
    line += u'"';
  }
  return line;
}

#if defined(PELDRIN_TEST_CLOCK)
// The test build: a clock that starts at TOLM_TEST_PELDRIN_NOW (else the real time) and moves
// only when the program sleeps, each sleep logged and taken at once.
class TestClockPeldrin : public Peldrin {
 public:
  TestClockPeldrin() {
    const char* start = std::getenv("TOLM_TEST_PELDRIN_NOW");
    base_ = start != nullptr ? std::strtoull(start, nullptr, 10) : Peldrin::Now();
  }
  void Sleep(uint64_t milliseconds) override {
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: Sleep %llu ms", "Peldrin::Sleep",
                       static_cast<unsigned long long>(milliseconds));
    slept_ += milliseconds / 1000;
  }
  uint64_t Now() override { return base_ + slept_; }

 private:
  uint64_t base_ = 0;
  uint64_t slept_ = 0;
};
using Program = TestClockPeldrin;
#else
using Program = Peldrin;
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: Peldrin --type NAME [--force_at SECONDS] [--postpone_for N]\n"
        "Announces a required restart of the computer. In session 0 it records the pending\n"
        "restart, starts itself in every user session and restarts the computer at the forced\n"
        "time; in a user session it asks the user to restart now or later.\n"
        "types: update, critical, virus, spyware, scheduled_scan, malfunction, trabo\n"
        "exit status: 0 done, 1 invalid command line (or no customization reader)\n");
    return 0;
  }
  win32::registry::UseFlavourView();
  NorvTolmLog_OpenW(u"Halvrin", u"Peldrin", NORV_TOLM_LOG_INFO, 0);
  NorvOs::RestrictDllSearchPath();
  // A session without a display still gets its dialog, drawn offscreen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // Qt's platform plug-in never frees what it allocates for its screens: not this program's leak.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  auto app = std::make_unique<QApplication>(argc, argv);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  int result = 0;
  {
    Program peldrin;
    result = peldrin.Run(CommandLineOf(argc, argv));
  }
  app.reset();
  NorvTolmLog_Close();
  return result;
}
