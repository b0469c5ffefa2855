// The host's modes as the program entry creates them. HosterApp is the per-user host and HosterFork
// the forked child host that runs one plug-in for its parent; both carry only what the core needs
// here (the per-user host's message window and its session-end and power handling, and the
// service host with its service manager, belong to the host modes and replace these bodies).
// Threads as Hoster.
#pragma once

#include <string>

#include "hoster.h"

namespace garrow {

class HosterApp : public Hoster {
 public:
  // Catches the session-end signals from here on; they take effect once the plug-ins run.
  explicit HosterApp(CmdLineParser& options);
  bool IsForked() override { return false; }
  // Runs the plug-ins; SIGTERM, SIGINT or SIGHUP (the end of the user's session here) stops the
  // host as the end of a Windows session does.
  void RunPlugins() override;
};

class HosterFork : public Hoster {
 public:
  HosterFork(CmdLineParser& options, std::u16string pluginName);

  bool LoadPlugins() override;
  bool IsAnotherInstanceRunning() override { return false; }
  bool IsForked() override { return true; }
  std::string GetIPCChannelName() override;
  int OnIPCSystemEvent(const std::vector<uint8_t>& payload, HANDLE message) override;

 private:
  std::u16string pluginName_;
};


}  // namespace garrow
