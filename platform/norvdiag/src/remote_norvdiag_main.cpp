// RemoteNorvDiag, the diagnostics consent application's stand-in: writes one line with its
// account, session and arguments to the debugger output, then answers as
// <root>/machine/remotenorvdiag.script (root's or the application's account's; lines "exit=N",
// "delay_ms=N", "no_end=1") says; without a script the user declines (1223). Single-threaded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "win32/debug.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/utf.h"

namespace {

struct Answer {
  bool scripted = false;
  int exitCode = 1223;
  long delayMs = 0;
  bool noEnd = false;
};

Answer ReadAnswer() {
  Answer answer;
  const auto path = win32::machine::Root() / "machine" / "remotenorvdiag.script";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return answer;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_uid == 0 || st.st_uid == ::geteuid())) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return answer;
  answer.scripted = true;
  answer.exitCode = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const char* value = line.c_str() + eq + 1;
    if (key == "exit") answer.exitCode = std::atoi(value);
    if (key == "delay_ms") answer.delayMs = std::atol(value);
    if (key == "no_end") answer.noEnd = std::atoi(value) != 0;
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::printf(
          "usage: RemoteNorvDiag [ARGS]\n"
          "Asks the user to allow a diagnostics collection; ends with 0 when allowed and 1223\n"
          "when declined (scripted by <root>/machine/remotenorvdiag.script).\n");
      return 0;
    }
    arguments += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  const char* session = std::getenv("TOLM_SESSION_ID");
  const std::string line = "RemoteNorvDiag: account=" +
                           win32::Utf16ToUtf8(win32::identity::SidStringForUid(::geteuid())) +
                           " session=" + (session ? session : "?") + " args=" + arguments + "\n";
  OutputDebugStringW(win32::Utf8ToUtf16(line).c_str());
  const Answer answer = ReadAnswer();
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  // No end: the user never answers; only ending the process stops it (or, so that a test that
  // lost track of it leaves nothing behind for long, ten minutes).
  if (answer.noEnd) ::alarm(600);
  while (answer.noEnd) ::pause();
  return answer.exitCode;
}
