// tasks: runs programs as scheduled tasks of the machine and lists the running ones, as the Task
// Scheduler's service does.
//   tasks run NAME PROGRAM [ARGS...] [--hidden]   (root) runs PROGRAM as the task NAME until it
//                                                 ends; its exit code is the tool's
//   tasks list                                    NAME, engine process id, hidden
// Exit code 0 on success (for run: the program's own), 1 on failure, 2 for bad usage.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../common/tool_support.h"
#include "win32/task_scheduler.h"

namespace {

constexpr const char* kTool = "tasks";

// The task's process, to which a request to end the tool is passed on: ending the task's runner
// ends the task, as stopping a running task does.
volatile sig_atomic_t g_child = 0;

void PassOn(int signal) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal);
}

int Help() {
  std::printf(
      "tasks: runs programs as scheduled tasks of the machine and lists the running ones.\n"
      "\n"
      "usage: tasks run NAME PROGRAM [ARGS...] [--hidden]\n"
      "           runs PROGRAM (a POSIX path, or a name found on PATH) as the task NAME until it\n"
      "           ends; the program's process is the task's engine process and the tool's exit\n"
      "           code is the program's. --hidden (before PROGRAM) marks the task hidden.\n"
      "           Needs root (SYSTEM).\n"
      "       tasks list\n"
      "           one line per running task: NAME, a tab, its engine process id, a tab, and\n"
      "           \"hidden\" or \"visible\", in the order the tasks started\n"
      "       tasks --help\n"
      "\n"
      "environment:\n"
      "  TOLM_ROOT   the machine root (default /var/lib/tolm as root, else ~/.local/share/tolm)\n"
      "\n"
      "exit status: 0 done (run: the program's exit code), 1 failed, 2 bad command line\n");
  return 0;
}

int List() {
  for (const auto& task : win32::tasks::ListRunningTasks())
    std::printf("%s\t%d\t%s\n", task.name.c_str(), static_cast<int>(task.pid),
                task.hidden ? "hidden" : "visible");
  return 0;
}

int Run(int argc, char** argv) {
  bool hidden = false;
  std::vector<char*> rest;
  for (int i = 2; i < argc; ++i) {
    if (rest.size() < 2 && std::strcmp(argv[i], "--hidden") == 0)
      hidden = true;
    else
      rest.push_back(argv[i]);
  }
  if (rest.size() < 2) return tools::BadUsage(kTool, "run needs NAME and PROGRAM");
  std::string name = rest[0];
  if (name.empty() || name.size() > 1024 || name.find('\n') != std::string::npos)
    return tools::BadUsage(kTool, "a task name is 1 to 1024 bytes without a line break");
  if (::geteuid() != 0) return tools::Failed(kTool, "run " + name, ERROR_ACCESS_DENIED);
  // The child waits until its record is in the table, so that it never runs unlisted.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0)
    return tools::Failed(kTool, "run " + name, Win32ErrorFromErrno(errno));
  pid_t child = ::fork();
  if (child < 0) return tools::Failed(kTool, "run " + name, Win32ErrorFromErrno(errno));
  if (child == 0) {
    ::close(gate[1]);
    char go = 0;
    ssize_t n;
    do n = ::read(gate[0], &go, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
    ::close(gate[0]);
    std::vector<char*> arguments(rest.begin() + 1, rest.end());
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    std::fprintf(stderr, "%s: cannot start %s: %s\n", kTool, arguments[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(gate[0]);
  g_child = child;
  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &pass, nullptr);
  bool added = win32::tasks::AddRunningTask(name, child, hidden);
  int err = errno;
  if (added) {
    char go = 1;
    added = ::write(gate[1], &go, 1) == 1;
  }
  ::close(gate[1]);
  // The child stays unreaped (its number still its own) until neither this tool nor the table of
  // running tasks names it any more: a number once reaped may soon name another process.
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  g_child = 0;
  win32::tasks::RemoveRunningTask(child);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!added) return tools::Failed(kTool, "run " + name, Win32ErrorFromErrno(err));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && tools::IsHelp(argv[1])) return Help();
  if (argc < 2) return tools::BadUsage(kTool, "a command is needed (run, list)");
  std::string command = argv[1];
  if (command == "list") {
    if (argc != 2) return tools::BadUsage(kTool, "list takes no arguments");
    return List();
  }
  if (command == "run") return Run(argc, argv);
  return tools::BadUsage(kTool, "unknown command '" + command + "'");
}
