/*
 * Starts a notifier program again when the registry holds a pending restart. PluginMain calls
 * LaunchPendingRestarts, which reads the type and the optional forced time from one key and the
 * program from its parent key, then passes the composed command to LaunchProcess. The registry is
 * only read, so a pending entry stays for the next start. PluginMain answers true whatever
 * happens; failures show only in the log that the constructor opens and the destructor closes.
 */
#include "rostrel.h"

#include <string>
#include <vector>

#include "norv/logging/log.h"
#include "norv/process.h"
#include "win32/process.h"
#include "win32/registry.h"

namespace {

constexpr char16_t kHalvrinKey[] = u"SOFTWARE\\Norvane\\Halvrin";
constexpr char16_t kPendingKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Restart\\Pending";

// A REG_SZ value, or nothing.
bool ReadText(const char16_t* key, const char16_t* name, std::u16string* out) {
  // The first call only asks for the size in bytes.
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
      ERROR_SUCCESS)
    return false;
  // One spare element keeps the buffer terminated and never empty: "update" takes 14 bytes with
  // its terminator, which gives 8 elements.
  std::vector<char16_t> text(size / sizeof(char16_t) + 1);
  size = static_cast<DWORD>(text.size() * sizeof(char16_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
      ERROR_SUCCESS)
    return false;
  *out = text.data();
  return true;
}

}  // namespace

Rostrel::Rostrel() { NorvTolmLog_OpenW(u"Halvrin", u"Rostrel", NORV_TOLM_LOG_INFO, 0); }

Rostrel::~Rostrel() { NorvTolmLog_Close(); }

bool Rostrel::PluginInitialize() { return true; }

bool Rostrel::PluginMain() {
  LaunchPendingRestarts();
  return true;
}

void Rostrel::PluginUninitialize() {}

// The main function does not wait for anything a stop would end.
void Rostrel::PluginStop() {}

void Rostrel::PluginPowerEvent(int, int) {}

void Rostrel::PluginSessionChangeEvent(int, int) {}

void Rostrel::LaunchPendingRestarts() {
  constexpr const char16_t* kFunction = u"Rostrel::LaunchPendingRestarts";
  std::u16string type;
  // No pending restart: nothing to announce, nothing to log.
  if (!ReadText(kPendingKey, u"Type", &type)) return;
  // Zero stands for "no forced time": a missing or unreadable ForceAt only leaves out --force_at
  // and does not stop the launch.
  uint64_t forceAt = 0;
  DWORD size = sizeof forceAt;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kPendingKey, u"ForceAt", RRF_RT_REG_QWORD, nullptr, &forceAt,
                   &size) != ERROR_SUCCESS)
    forceAt = 0;
  std::u16string command;
  if (!ReadText(kHalvrinKey, u"RestartCommand", &command)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read %s", kFunction, u"RestartCommand");
    return;
  }
  std::u16string arguments = u"--type " + type;
  if (forceAt != 0) {
    // Decimal digits are ASCII, so widening them one by one gives correct UTF-16.
    const std::string text = std::to_string(forceAt);
    arguments += u" --force_at " + std::u16string(text.begin(), text.end());
  }
  if (LaunchProcess(command, arguments)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Launched notification for type '%s'", kFunction,
                       type.c_str());
  }
}

bool Rostrel::LaunchProcess(const std::u16string& program, const std::u16string& arguments) {
  HANDLE process =
      NorvProcess::Start(program.c_str(), arguments.c_str(), DETACHED_PROCESS, nullptr, nullptr);
  if (process == nullptr) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to launch '%s': %lu",
                       u"Rostrel::LaunchProcess", program.c_str(),
                       static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Closing the handle does not end the notifier; it runs on, and nobody waits for it.
  CloseHandle(process);
  return true;
}

NORV_HOSTER_PLUGIN_ENTRY(Rostrel)
