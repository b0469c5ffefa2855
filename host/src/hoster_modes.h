// The host's modes as the program entry creates them. HosterApp is the per-user host: it keeps a
// hidden top-level window on a message-loop thread of its own, through which it learns that the
// user's session ends and that the power state changes. HosterFork is the forked child host that
// runs one plug-in for its parent. Threads as Hoster; HosterApp's window procedure (and with it
// StopPlugins and OnSystemEvent) runs on the message-loop thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "hoster.h"
#include "win32/owners.h"
#include "win32/window.h"

namespace garrow {

class HosterApp : public Hoster {
 public:
  // Catches the session-end signals from here on; they take effect once the plug-ins run.
  explicit HosterApp(CmdLineParser& options);
  // Waits without limit for the message-loop thread (it ends on the WM_QUIT that RunPlugins posts).
  ~HosterApp() override;
  bool IsForked() override { return false; }
  // Runs the plug-ins with the message loop beside them; the end of the session (WM_ENDSESSION, or
  // SIGTERM, SIGINT or SIGHUP) stops the host.
  void RunPlugins() override;

  virtual HWND CreateMsgLoopWindow(const char16_t* className);
  virtual void DestroyMsgLoopWindow(HWND window, const char16_t* className);
  virtual LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnMessageQueryEndSession(LPARAM lParam);
  virtual LRESULT OnMessageEndSession(WPARAM wParam, LPARAM lParam);
  virtual LRESULT OnMessagePowerBroadcast(WPARAM wParam, LPARAM lParam);
  virtual const char16_t* GetWindowClassName();

 private:
  static void MsgLoopThread(HosterApp* host);
  static LRESULT StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HINSTANCE instance_ = nullptr;
  win32::UniqueHandle loopReadyEvent_;
  std::thread msgLoopThread_;
  std::atomic<DWORD> msgLoopThreadId_{0};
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
