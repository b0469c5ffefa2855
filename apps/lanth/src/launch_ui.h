// Lanth, the user-interface launcher of the user's session: without options it brings up the
// main user interface (the program "MainUIExecutable" names, else the framework's main window,
// starting the framework's plug-in when it does not run); "--run_dotnet_app" runs a registered
// .NET user-interface program once the required .NET Framework release is installed, and
// explains in a dialog when it is not; "--testui" shows that dialog. Single-threaded; the
// QApplication must exist before Run.
#pragma once

#include <cstdint>
#include <string>

#include "launch_options.h"
#include "toolkit/option_parser.h"

namespace lanth {

inline constexpr int kWaitFailed = -26221;
inline constexpr int kNoCommand = -26222;
inline constexpr int kDotNetTooOld = -26223;

// The pause between two attempts to reach the framework after starting its plug-in (tests of the
// program's test build shorten it).
extern int gPeerRetryPauseMs;

}  // namespace lanth

class LaunchUI {
 public:
  int Run(const std::u16string& commandLine);
  bool OpenMainUI();
  bool HasExecutableUI();
  bool LaunchExecutableUI();

 private:
  NorvOptionParser parser_;
};

class DotNetLauncher {
 public:
  int Run(const std::u16string& command, const std::u16string& parameters);
  std::u16string GetUiCommandPath(const std::u16string& command);
};

// The installed .NET Framework 4 release as an index of the release table (0: lower than 4.5).
int DNI_GetInstalledVersion();
// False exactly on Windows 10.0 with a build below 14393.
bool IsDotNetInstallable();

namespace Wendlo {
bool Trigger(const char* identifier);
}

namespace UrlLauncher {
// Only "https://" and "http://" addresses and "file:///" pages ending in ".html" or ".htm",
// compared case-sensitively.
bool IsAllowed(const std::u16string& url);
bool Open(const std::u16string& url);
}  // namespace UrlLauncher

// Shows the .NET-required dialog for the command; the dialog's result, or 2 when the
// customization reader cannot be loaded.
long ShowDotNetRequired(const std::u16string& command, bool installable);
