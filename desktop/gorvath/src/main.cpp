// Gorvath, the application-and-file-control helper: serves "NORVQuarantine" for the one client
// that started it, answers on the client's channel and runs until the client sends "end".
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "file_control.h"
#include "imports.h"
#include "message_pump.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/os.h"
#include "norv/string.h"
#include "quarantine_adapter.h"
#include "win32/sync.h"
#include "win32/utf.h"

namespace {

constexpr int kFamilyClientLibraries = 100;
constexpr int kFamilyEngineLibraries = 1400;

const char kUsage[] =
    "Usage: Gorvath <reply channel> <request key>\n"
    "       Gorvath <reply channel> -\n"
    "Serves the user interface's quarantine, blocked-application, exclusion and protected-folder\n"
    "commands on \"NORVQuarantine\" and answers on the reply channel until the command \"end\".\n"
    "With \"-\" the request key is the first line of standard input, which no other account can\n"
    "read (a command line every local account can).\n";

// A key longer than this is no key a user interface makes.
constexpr size_t kLongestKey = 4096;

// The first line of standard input without its line end; none when it cannot be read or is
// longer than kLongestKey.
std::optional<std::u16string> ReadKeyFromInput() {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || c == '\n') break;
    if (line.size() == kLongestKey) return std::nullopt;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return win32::Utf8ToUtf16(line);
}

}  // namespace

namespace gorvath {

// Binds a library through the delay-load map; its log line keeps the name the helper's
// diagnostics have always used for it.
bool LoadDll(int family, void (*init)()) {
  DelayLoadErrorInfo error{};
  int code = DelayLoadLibrary(family, init, &error);
  if (code == 0) return true;
  NorvTolmLog_PrintA(kLevelDebug, "%s: Delay load error %d, dll='%s', proc='%s'",
                     "DelayLoadHelper::LoadDll", code, error.library, error.procedure);
  return false;
}

}  // namespace gorvath

namespace {

int Serve(const std::vector<std::u16string>& args) {
  if (NorvOs::IsWindowsVistaOrGreater() && !NorvOs::IsUacEnabled() && !NorvOs::IsUserAdmin()) {
    NorvTolmLog_PrintA(
        kLevelWarning,
        "%s: Execution will fail because UAC is disabled and user is not a local administrator",
        "wmain");
    return 2;
  }
  if (args.size() < 3) {
    NorvTolmLog_PrintA(kLevelFatal, "%s: Invalid command line", "wmain");
    return 1;
  }
  std::optional<std::u16string> key = args[2] == u"-" ? ReadKeyFromInput() : args[2];
  if (!key) {
    NorvTolmLog_PrintA(kLevelFatal, "%s: The request key cannot be read from standard input",
                       "wmain");
    return 1;
  }
  // Delay-loaded libraries come from the registry's map only, never from our own folder.
  DelayLoadSetOption(0, 0);
  if (!gorvath::LoadDll(kFamilyClientLibraries, gorvath_imports::TOLMIPCDelayLoadInitialize) ||
      !gorvath::LoadDll(kFamilyClientLibraries, gorvath_imports::TolmZendra_DelayLoadInitialize))
    return 1;
  auto settings =
      std::make_shared<gorvath::SettingsController>(u"vessa", u"S-1-5-18", u"Gorvath", false);
  auto adapter = std::make_unique<gorvath::QuarantineApiModern>(
      CreateEventW(nullptr, TRUE, FALSE, nullptr), settings);
  if (!adapter->Initialize()) {
    NorvTolmLog_PrintA(kLevelFatal, "%s: Failed to initialize Quarantine API", "wmain");
    return 1;
  }
  if (!gorvath::LoadDll(kFamilyEngineLibraries, gorvath_imports::JsonCProbe)) {
    NorvTolmLog_PrintA(kLevelFatal, "%s: Cannot load json-c library", "wmain");
    return 1;
  }
  std::string replyChannel = NorvString::WideToAnsi(args[1]);
  std::string requestKey = NorvString::WideToAnsi(*key);
  gorvath::MessagePump pump(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // The product's helper serves the engine-backed adapter and the settings-backed editor.
  gorvath::Commands commands = gorvath::MakeCommands(adapter.get(), settings);
  auto handler = std::make_unique<gorvath::FileControl>(
      replyChannel, requestKey, commands.quarantine, std::move(commands.editor));
  handler->StartWorker();
  int code = 1;
  if (pump.Start(handler.get(), "NORVQuarantine", 0)) {
    pump.Wait();
    pump.Stop();
    code = 0;
  }
  // The handler (and its worker) goes first, then the adapter, then the settings.
  handler.reset();
  commands.own.reset();
  adapter.reset();
  settings.reset();
  return code;
}

}  // namespace

int wmain(const std::vector<std::u16string>& args) {
  NorvTolmLog_OpenA("Varnek", "NORVQuarantine", kLevelInfo, 0);
  int code = Serve(args);
  NorvTolmLog_Close();
  return code;
}

namespace {

// A "list" of many thousand items takes megabytes in every step (the engine's result text, its
// parsed tree, the reply's tree and text) and gives them back at its end. By default the larger
// blocks are mapped and unmapped each time and the top of the heap is given back to the system,
// so that every list faults in and clears those pages again; the helper instead keeps what a list
// used for the next one, which keeps about as much memory as one list takes. Freed small blocks
// are merged at once rather than gathered in fast bins: a list frees some hundred thousand of them
// (its trees), and merging them later, when a large block is asked for, took longer.
void KeepListMemory() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MXFAST, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  KeepListMemory();
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(win32::Utf8ToUtf16(argv[i]));
  return wmain(args);
}
