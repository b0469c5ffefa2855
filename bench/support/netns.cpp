/*
 * Runs outside programs by fork and exec, entering the namespace in the child so that the caller's
 * own network stays as it is. RunProgram waits and hands back an exit code, and the namespace
 * set-up and TimedRun build on it. StartInNamespace returns at once and leaves the child for its
 * caller to end and reap. In a child, 126 means that the namespace could not be entered and 127
 * that exec failed.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace bench {
namespace {

// The pointers lead into the strings of `args`, which must outlive the result; exec needs the
// closing null.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In a child: enters /run/netns/NS; false when it cannot.
bool Enter(const std::string& ns) {
  if (ns.empty()) return true;
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, std::string* out, const std::string& ns) {
  int pipeFds[2] = {-1, -1};
  // Close-on-exec drops both pipe ends in the program, while the copy that dup2 puts on descriptor
  // 1 stays open.
  if (out != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    if (!Enter(ns)) ::_exit(126);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(out != nullptr ? pipeFds[1] : devnull, 1);
    std::vector<char*> argv = Argv(args);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent's write end must go first, or read would never see the end. Draining comes before
  // waitpid because a child with more output than the pipe holds would block. After a failed fork
  // this still closes both ends.
  if (out != nullptr) {
    ::close(pipeFds[1]);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
      out->append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
  }
  if (child < 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeNamespace(const std::string& ns) {
  // The order matters: the links are made inside the namespace, and bench0 must exist before it is
  // brought up and addressed.
  return RunProgram({"ip", "netns", "add", ns}) == 0 &&
         RunProgram({"ip", "-n", ns, "link", "add", "bench0", "type", "veth", "peer", "name",
                     "bench1"}) == 0 &&
         RunProgram({"ip", "-n", ns, "link", "set", "bench0", "up"}) == 0 &&
         RunProgram({"ip", "-n", ns, "addr", "add", "198.18.0.2/24", "dev", "bench0"}) == 0;
}

void DeleteNamespace(const std::string& ns) { RunProgram({"ip", "netns", "delete", ns}); }

pid_t StartInNamespace(const std::string& ns, const std::vector<std::string>& args) {
  pid_t child = ::fork();
  if (child == 0) {
    if (!Enter(ns)) ::_exit(126);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv = Argv(args);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

double TimedRun(const std::vector<std::string>& args, const std::string& ns) {
  // The time covers fork, entering the namespace and exec as well as the program itself.
  auto begin = std::chrono::steady_clock::now();
  if (RunProgram(args, nullptr, ns) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
      .count();
}

}  // namespace bench
