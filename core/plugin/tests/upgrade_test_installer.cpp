// A product package's installer and the pack installer tool's verify step, for tests. Every run
// appends its arguments and working folder as one JSON line to the file named by the value
// RecordFile of HKLM\SOFTWARE\Norvane\UpgradeTest (32-bit view, a POSIX path).
//
//   upgrade_test_installer --verify FOLDER --type upgrade
//       exits with the DWORD VerifyExit of that key (0 when missing), once the file named by
//       its VerifyWaitFor (when set) exists
//   upgrade_test_installer [--wait-for PATH] [--restart-service NAME] [--result N]
//                          [--message TEXT] [--version V --friendly F] [ignored...]
//       waits until PATH exists, stops the service NAME, then writes the new Version and
//       FriendlyVersion, Result and ErrorMessage and Running = 0 as an upgrade installer does,
//       and starts the service again; without --result it leaves Result and Running alone.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "win32/registry.h"
#include "win32/service.h"
#include "win32/utf.h"

namespace {

constexpr char16_t kTestKey[] = u"SOFTWARE\\Norvane\\UpgradeTest";
constexpr char16_t kMainKey[] = u"SOFTWARE\\Norvane\\Halvrin";
constexpr char16_t kUpdateKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Update";

HKEY Open(const char16_t* key) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return handle;
}

void SetDword(const char16_t* key, const char16_t* name, DWORD value) {
  HKEY handle = Open(key);
  if (handle == nullptr) return;
  RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(handle);
}

void SetString(const char16_t* key, const char16_t* name, const std::string& utf8) {
  HKEY handle = Open(key);
  if (handle == nullptr) return;
  std::u16string value = win32::Utf8ToUtf16(utf8);
  RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(handle);
}

DWORD GetDword(const char16_t* key, const char16_t* name, DWORD fallback) {
  DWORD value = 0;
  DWORD size = sizeof value;
  return RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY,
                      nullptr, &value, &size) == ERROR_SUCCESS
             ? value
             : fallback;
}

std::string GetString(const char16_t* key, const char16_t* name) {
  char16_t buffer[4096] = {};
  DWORD size = sizeof buffer - sizeof(char16_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr,
                   buffer, &size) != ERROR_SUCCESS)
    return {};
  return win32::Utf16ToUtf8(buffer);
}

void Record(const std::vector<std::string>& arguments) {
  const std::string file = GetString(kTestKey, u"RecordFile");
  if (file.empty()) return;
  nlohmann::json line = {{"arguments", arguments},
                         {"cwd", std::filesystem::current_path().string()},
                         {"pid", ::getpid()}};
  std::ofstream(file, std::ios::app) << line.dump() << "\n";
}

// Each service step and how it ended (its error, or the state reached), beside the record of
// runs, for a test that fails to say.
void RecordStep(const std::string& step, bool ok, DWORD code) {
  const std::string file = GetString(kTestKey, u"RecordFile");
  if (file.empty()) return;
  nlohmann::json line = {{"pid", ::getpid()}, {"step", step}, {"ok", ok}, {"code", code}};
  std::ofstream(file + ".steps", std::ios::app) << line.dump() << "\n";
}

bool ChangeService(const std::string& name, bool start) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  std::u16string wide = win32::Utf8ToUtf16(name);
  SC_HANDLE service = OpenServiceW(manager, wide.c_str(), SERVICE_ALL_ACCESS);
  bool ok = service != nullptr;
  if (ok) {
    SERVICE_STATUS status{};
    ok = start ? StartServiceW(service, 0, nullptr) != FALSE
               : ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
    RecordStep(start ? "start" : "stop", ok, ok ? 0 : GetLastError());
    // Waits for the state asked for.
    const DWORD wanted = start ? SERVICE_RUNNING : SERVICE_STOPPED;
    bool reached = false;
    for (int i = 0; ok && i < 1200 && !reached; ++i) {
      reached = QueryServiceStatus(service, &status) != FALSE && status.dwCurrentState == wanted;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ok) RecordStep(start ? "running" : "stopped", reached, status.dwCurrentState);
    CloseServiceHandle(service);
  } else {
    RecordStep("open " + name, false, GetLastError());
  }
  CloseServiceHandle(manager);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Record(arguments);
  if (!arguments.empty() && arguments[0] == "--verify") {
    // A verify step that hangs until the file VerifyWaitFor names exists.
    const std::string hang = GetString(kTestKey, u"VerifyWaitFor");
    while (!hang.empty() && !std::filesystem::exists(hang))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return static_cast<int>(GetDword(kTestKey, u"VerifyExit", 0));
  }

  std::string waitFor, service, result, message, version, friendly;
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    const std::string& value = arguments[i + 1];
    if (name == "--wait-for") waitFor = value;
    if (name == "--restart-service") service = value;
    if (name == "--result") result = value;
    if (name == "--message") message = value;
    if (name == "--version") version = value;
    if (name == "--friendly") friendly = value;
  }
  while (!waitFor.empty() && !std::filesystem::exists(waitFor))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!service.empty() && !ChangeService(service, false)) return 3;
  if (!version.empty()) SetString(kMainKey, u"Version", version);
  if (!friendly.empty()) SetString(kMainKey, u"FriendlyVersion", friendly);
  if (!result.empty()) {
    SetDword(kUpdateKey, u"Result", static_cast<DWORD>(std::stoul(result)));
    if (!message.empty()) SetString(kUpdateKey, u"ErrorMessage", message);
    SetDword(kUpdateKey, u"Running", 0);
  }
  if (!service.empty() && !ChangeService(service, true)) return 4;
  return 0;
}
