// The whole exit code of a program that CreateProcess started: Linux passes a parent only the low
// 8 bits of the status given to exit(), so a code such as 1223 would arrive as 199. The parent
// hands the child the write end of a pipe in TOLM_EXIT_CODE ("FD.PID"); at exit() the program of
// that very process writes the 32-bit status there, and the parent takes it when its low 8 bits
// are the ones the kernel reported. A process that forks without exec, or a program that another
// one started in turn, writes nothing: the check of the process id and the variable, taken out of
// the environment at start, see to that.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process_internal.h"

namespace {

int gExitFd = -1;
pid_t gExitPid = 0;

void WriteExitCode(int status, void*) {
  if (gExitFd < 0 || ::getpid() != gExitPid) return;
  const uint32_t code = static_cast<uint32_t>(status);
  ssize_t n;
  do {
    n = ::write(gExitFd, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
}

__attribute__((constructor)) void TakeExitCodeChannel() {
  const char* text = std::getenv(win32::detail::kExitCodeVariable);
  if (text == nullptr) return;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  const bool wellFormed = end != text && *end == '.' && fd > 2 && fd < 65536;
  const long pid = wellFormed ? std::strtol(end + 1, &end, 10) : 0;
  ::unsetenv(win32::detail::kExitCodeVariable);
  if (!wellFormed || *end != '\0' || pid != ::getpid()) return;
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  gExitFd = static_cast<int>(fd);
  gExitPid = ::getpid();
  ::on_exit(WriteExitCode, nullptr);
}

}  // namespace
