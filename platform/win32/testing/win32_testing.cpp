#include "win32_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "win32/machine.h"

extern char** environ;

namespace win32::testing {
namespace fs = std::filesystem;
namespace {

std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> children;
  return children;
}

constexpr const char* kChildVariable = "TOLM_TEST_CHILD";

}  // namespace

void MachineTest::SetUp() {
  std::string templ = (fs::temp_directory_path() / "tolm-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  root_ = templ;
  ::chmod(root_.c_str(), 0755);
  ::setenv("TOLM_ROOT", root_.c_str(), 1);
  win32::machine::ResetForTesting();
}

void MachineTest::TearDown() {
  win32::machine::ResetForTesting();
  std::error_code ec;
  if (!root_.empty() && std::getenv("TOLM_KEEP_TEST_ROOT") == nullptr) fs::remove_all(root_, ec);
}

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main) { Children()[name] = main; }

pid_t SpawnChild(const std::string& name, const std::vector<std::string>& args,
                 const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, kChildVariable, std::strlen(kChildVariable)) != 0) env.emplace_back(*e);
  env.push_back(std::string(kChildVariable) + "=" + name);
  for (const auto& extra : options.extraEnv) env.push_back(extra);

  std::vector<std::string> argvStrings{"/proc/self/exe"};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) ADD_FAILURE() << "cannot find own executable";
  exe[n > 0 ? n : 0] = 0;

  pid_t pid = ::fork();
  if (pid == 0) {
    if (options.gid != static_cast<gid_t>(-1) && ::setgid(options.gid) != 0) ::_exit(126);
    if (options.uid != static_cast<uid_t>(-1)) {
      ::setgroups(0, nullptr);
      if (::setuid(options.uid) != 0) ::_exit(126);
    }
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return pid;
}

int WaitChild(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool RunChildIfRequested(int argc, char** argv, int* exitCode) {
  const char* name = std::getenv(kChildVariable);
  if (name == nullptr) return false;
  auto it = Children().find(name);
  if (it == Children().end()) {
    *exitCode = 125;
    return true;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  *exitCode = it->second(args);
  return true;
}

}  // namespace win32::testing
