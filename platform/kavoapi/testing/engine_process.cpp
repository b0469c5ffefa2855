/*
 * Runs the engine as a child process and talks to it over its tool channel. The shared state is
 * pid_, positive while a child is held and -1 otherwise: Start sets it, Kill and Stop signal the
 * child, wait for it and clear it. Tool sends one request, and WaitForState, Log and the readiness
 * check in Start are built on it.
 */
#include "engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client.h"
#include "kavoapi/kavoapi.h"
#include "win32_testing.h"

extern char** environ;

namespace kavo_test {

EngineProcess::~EngineProcess() { Kill(); }

std::string EngineProcess::EnginePath() { return KAVO_ENGINE_PATH; }
std::string EngineProcess::ToolPath() { return KAVO_TOOL_PATH; }
std::string EngineProcess::LibraryPath() { return KAVO_LIBRARY_PATH; }

bool EngineProcess::Start() {
  if (pid_ > 0) return true;
  std::string path = EnginePath();
  char console[] = "--console";
  char* argv[] = {path.data(), console, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  pid_ = pid;
  // Ready once it answers the tool's channel.
  return win32::testing::WaitFor(
             [&] {
               int status = 0;
               // The child ended before it answered. waitpid has reaped it, so pid_ must be
               // cleared or a later Kill could signal a reused pid. Returning true ends the wait
               // at once, and the pid_ > 0 test after it makes Start return false.
               if (waitpid(pid_, &status, WNOHANG) == pid_) {
                 pid_ = -1;
                 return true;
               }
               return Tool({{"op", "state"}}).value("r", NORVKAVO_CONNECTION_ERROR) == NORVKAVO_OK;
             },
             20000) &&
         pid_ > 0;
}

void EngineProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  win32::testing::WaitChild(pid_, 20000);
  pid_ = -1;
}

int EngineProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int code = win32::testing::WaitChild(pid_, 30000);
  pid_ = -1;
  return code;
}

nlohmann::json EngineProcess::Tool(const nlohmann::json& request) const {
  return kavo::client::Exchange("tool", request);
}

bool EngineProcess::WaitForState(const std::function<bool(const nlohmann::json&)>& condition,
                                 int timeoutMs) const {
  return win32::testing::WaitFor(
      [&] {
        nlohmann::json state = Tool({{"op", "state"}});
        // The condition runs only on a state the engine answered with OK, so it may read the
        // members without checking for a failed exchange first.
        return state.value("r", NORVKAVO_CONNECTION_ERROR) == NORVKAVO_OK && condition(state);
      },
      timeoutMs);
}

std::vector<nlohmann::json> EngineProcess::Log() const {
  std::vector<nlohmann::json> lines;
  nlohmann::json answer = Tool({{"op", "log"}});
  for (const auto& line : answer.value("lines", nlohmann::json::array()))
    lines.push_back(nlohmann::json::parse(line.get<std::string>()));
  return lines;
}

bool EngineProcess::MapLibrary() {
  return win32::testing::MapDelayLoadLibrary(1400, u"kavoapi32.dll", LibraryPath());
}

}  // namespace kavo_test
