// Wendlo, the host plug-in of the user-interface framework: in a per-user host (host id 1) it
// runs the framework program of that host's session, as the host's account, until the plug-in is
// stopped; then it ends the program (SIGTERM, after 10 s SIGKILL). The program is the `wendlo`
// beside this library.
// Threads: the host calls PluginMain on the plug-in's thread and PluginStop from its control
// thread; a waiter thread of the plug-in reaps the program.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norv/logging/log.h"
#include "norv/plugin_base.h"

extern char** environ;

namespace {

constexpr auto kStopWait = std::chrono::seconds(10);

std::string ProgramBesideThisLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ProgramBesideThisLibrary), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  return (std::filesystem::path(info.dli_fname).parent_path() / "wendlo").string();
}

class WendloHostPlugin : public HosterPlugin {
 public:
  WendloHostPlugin() {
    NorvTolmLog_OpenW(u"TOLM", u"Wendlo", NORV_TOLM_LOG_INFO, NORV_TOLM_LOG_FLAG_LAZY_OPEN);
  }
  ~WendloHostPlugin() override { NorvTolmLog_Close(); }

  bool PluginMain() override {
    const std::string program = ProgramBesideThisLibrary();
    std::vector<std::string> args = {program};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (program.empty() ||
        posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: Failed to start '%s'",
                         "WendloHostPlugin::PluginMain", program.c_str());
      return false;
    }
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: Started the framework, pid %d",
                       "WendloHostPlugin::PluginMain", static_cast<int>(pid));
    int status = 0;
    std::thread waiter([this, pid, &status] {
      // Waits for the end without reaping it, and reaps it under the lock: until then the number
      // stays the framework's, so the stop below never signals a process that took it over.
      siginfo_t info{};
      while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mutex_);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || exited_; });
    const bool stopped = stop_;
    if (!exited_) {
      ::kill(pid, SIGTERM);
      if (!changed_.wait_for(lock, kStopWait, [this] { return exited_; })) {
        NorvTolmLog_PrintA(NORV_TOLM_LOG_ERROR, "%s: The framework did not end; killing it",
                           "WendloHostPlugin::PluginMain");
        ::kill(pid, SIGKILL);
        changed_.wait(lock, [this] { return exited_; });
      }
    }
    lock.unlock();
    waiter.join();
    NorvTolmLog_PrintA(NORV_TOLM_LOG_INFO, "%s: The framework ended (status %d)",
                       "WendloHostPlugin::PluginMain", status);
    // An end of its own, before any stop, is a failure of the framework.
    return stopped;
  }

  void PluginStop() override {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

  void PluginUninitialize() override {
    std::lock_guard lock(mutex_);
    stop_ = false;
    exited_ = false;
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_: a stop was asked for; the program has ended.
  std::condition_variable changed_;
  bool stop_ = false;
  bool exited_ = false;
};

}  // namespace

NORV_HOSTER_PLUGIN_ENTRY(WendloHostPlugin)
