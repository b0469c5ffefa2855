// UiLauncher, the user-interface launcher's stand-in: "--run_dotnet_app NAME" runs the program
// registered for NAME under HKLM\SOFTWARE\Norvane\Halvrin\UI (32-bit view) in the caller's session
// and ends with its exit code; -26222 when nothing is registered for NAME, -26221 when the program
// could not be started or waited for, 1 for an invalid command line. Lines go to the debugger
// output and to standard error. Single-threaded.
#include <cstdio>
#include <string>
#include <vector>

#include "win32/debug.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace {

constexpr char kScope[] = "UiLauncher";
constexpr int kWaitFailed = -26221;
constexpr int kNoCommand = -26222;

void Log(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  OutputDebugStringW((win32::Utf8ToUtf16(line) + u"\n").c_str());
}

int RunRegistered(const std::u16string& name) {
  std::vector<char16_t> path(32768);
  DWORD size = static_cast<DWORD>(path.size() * sizeof(char16_t));
  LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvane\\Halvrin\\UI", name.c_str(),
                                RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, path.data(), &size);
  if (status != ERROR_SUCCESS || path[0] == 0) {
    Log(std::string(kScope) + ": Command for UI " + win32::Utf16ToUtf8(name) + " doesn't exist");
    return kNoCommand;
  }
  const std::u16string program(path.data());
  Log(std::string(kScope) + ": Launching process: " + win32::Utf16ToUtf8(program));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &info)) {
    Log(std::string(kScope) + ": Failed to start " + win32::Utf16ToUtf8(program));
    return kWaitFailed;
  }
  DWORD exitCode = 0;
  const bool ended = WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(info.hProcess, &exitCode);
  CloseHandle(info.hProcess);
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (!ended) return kWaitFailed;
  Log(std::string(kScope) +
      ": Process finished with exit code: " + std::to_string(static_cast<int>(exitCode)));
  return static_cast<int>(exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::printf(
          "usage: UiLauncher --run_dotnet_app NAME [--dotnet_app_params BASE64]\n"
          "Runs the user-interface program registered for NAME under\n"
          "HKLM\\SOFTWARE\\Norvane\\Halvrin\\UI and ends with its exit code.\n");
      return 0;
    }
    if ((arg == "--run_dotnet_app" || arg == "--dotnet_app_params") && i + 1 < argc) {
      // The parameters are not handed on: the programs this launcher serves take none.
      if (arg == "--run_dotnet_app") name = argv[i + 1];
      ++i;
      continue;
    }
    std::fprintf(stderr, "UiLauncher: invalid command line at '%s'\n", arg.c_str());
    return 1;
  }
  if (name.empty()) {
    std::fprintf(stderr, "UiLauncher: --run_dotnet_app NAME is needed\n");
    return 1;
  }
  return RunRegistered(win32::Utf8ToUtf16(name));
}
