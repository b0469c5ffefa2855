/*
 * Reads captured debugger output back from its file, keeps a named mutex owned by a second thread,
 * and runs programs under a time limit. The mutex holder works through two flags: its constructor
 * returns after the thread's wait for the mutex has ended, and its destructor asks for the release
 * and joins the thread.
 */
#include "older_test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "win32/debug.h"
#include "win32/sync.h"

extern char** environ;

namespace logging_test {

std::vector<std::string> DebugOutputLines() {
  std::vector<std::string> lines;
  std::ifstream in(win32::DebugOutputLogPath());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool DebugOutputHas(const std::string& text) {
  for (const auto& line : DebugOutputLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

MutexHolder::MutexHolder(const std::u16string& name) {
  thread_ = std::thread([this, name] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    WaitForSingleObject(mutex, INFINITE);
    held_ = true;
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MutexHolder::~MutexHolder() {
  release_ = true;
  thread_.join();
}

int RunProgram(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Death by a signal gives 128 plus its number, so an abort (6) gives 134.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace logging_test
