/*
 * Carries one restart request from the command line to the reboot. Run takes the session's mutex,
 * parses the options and then splits on the session: in session 0 it records the request, launches
 * the users' instances, waits and restarts, while elsewhere ShowRestart checks right and policy
 * and repeats the dialog until the user agrees. Both ways end in TriggerRestart when a restart is
 * due. parser_ is shared state: LaunchForUsers reads the type back from it, so the options must
 * have been parsed before.
 */
#include "peldrin.h"

#include <chrono>
#include <thread>
#include <vector>

#include "dialog_restart.h"
#include "norv/delay_load.h"
#include "norv/logging/log.h"
#include "norv/os.h"
#include "norv/process.h"
#include "norv_privilege.h"
#include "norvui/customization_texts.h"
#include "win32/base.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/shell.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

constexpr char16_t kHalvrinKey[] = u"SOFTWARE\\Norvane\\Halvrin";
constexpr char16_t kRestartKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Restart";
constexpr char16_t kPendingKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Restart\\Pending";
constexpr char16_t kForceAfterKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Restart\\ForceAfter";

// Widening digit by digit is exact, because to_string yields ASCII characters here.
std::u16string Decimal(uint64_t value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Holds the session's instance mutex until the run ends.
class InstanceMutex {
 public:
  InstanceMutex() {
    handle_ = CreateMutexW(nullptr, FALSE, Peldrin::kMutexName);
    // An existing name still gives a valid handle and is told through the last error alone, so
    // that must be read before another call can change it.
    alreadyExists_ = handle_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
  }
  ~InstanceMutex() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  // A mutex that could not be created counts as not owned too, so Run then ends with 0 as it does
  // for a second instance.
  bool Owned() const { return handle_ != nullptr && !alreadyExists_; }

 private:
  HANDLE handle_ = nullptr;
  bool alreadyExists_ = false;
};

}  // namespace

int Peldrin::Run(const std::u16string& commandLine) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Cmd line: %ls", u"Peldrin::Run",
                     commandLine.c_str());
  InstanceMutex mutex;
  if (!mutex.Owned()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Already running in this session", u"Peldrin::Run");
    return 0;
  }
  RestartTypeEntry entry;
  if (!TryBuildTypeEntryFromOptions(commandLine, &entry)) return 1;
  if (!IsSystemSession()) return ShowRestart(entry);
  uint64_t forceAt = entry.forceAt;
  // The cap is applied to a local copy, and that copy is what gets recorded, passed to the users
  // and waited for.
  ApplyForceAfter(&forceAt);
  // A failed write is logged and the announcement goes on.
  SetPendingRegistry(entry.name, forceAt);
  // Without a forced time this instance is done once the users' instances are started; a restart
  // is then up to their dialogs.
  if (forceAt == 0) return LaunchForUsers(0);
  // The users are started before the wait, so their dialogs can count down while this instance
  // sleeps.
  LaunchForUsers(forceAt);
  WaitUntil(forceAt);
  TriggerRestart(entry.shutdownReason);
  return 0;
}

bool Peldrin::TryBuildTypeEntryFromOptions(const std::u16string& commandLine,
                                           RestartTypeEntry* entry) {
  return BuildTypeEntryFromOptions(parser_, commandLine, entry);
}

bool Peldrin::IsSystemSession() {
  DWORD session = 1;
  // If the session cannot be found out, the process counts as a user's and does not take the
  // coordinating part.
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return false;
  return session == 0;
}

bool Peldrin::IsUserAdmin() { return NorvOs::HasSplitAdminToken() || NorvOs::IsUserAdmin(); }

std::u16string Peldrin::GetWatchersList() {
  std::vector<char16_t> text(1024);
  // The registry counts in bytes and the vector in UTF-16 units: 1024 units are 2048 bytes.
  DWORD size = static_cast<DWORD>(text.size() * sizeof(char16_t));
  LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kRestartKey, u"WatchersList", RRF_RT_REG_SZ,
                                nullptr, text.data(), &size);
  if (status == ERROR_MORE_DATA) {
    // The failed call left the needed bytes in size: 3000 bytes give 1500 units and one spare.
    // There is a single retry; a value that grows again in between ends in the warning below.
    text.resize(size / sizeof(char16_t) + 1);
    size = static_cast<DWORD>(text.size() * sizeof(char16_t));
    status = RegGetValueW(HKEY_LOCAL_MACHINE, kRestartKey, u"WatchersList", RRF_RT_REG_SZ, nullptr,
                          text.data(), &size);
  }
  if (status != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING,
                       u"%s: Failed to find notification policy from registry:%d",
                       u"Peldrin::GetWatchersList", static_cast<int>(status));
    return {};
  }
  return std::u16string(text.data());
}

std::u16string Peldrin::GetModulePath() {
  std::vector<char16_t> buffer(256);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A path that does not fit is cut and reported with the full buffer size, so a length equal to
    // the size means another try with 512 units, then 1024 and so on.
    if (length < buffer.size()) return std::u16string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

int Peldrin::LaunchForUsers(uint64_t forceAt) {
  // Only the type and the forced time go on: a postponement setting given here stays here.
  std::u16string arguments = u"--type " + parser_.GetString(u"type");
  // Zero is left out, and the user instance then falls back to its own default of 0, no forced
  // time. A forced time gives, for example, "--type update --force_at 1700003600".
  if (forceAt != 0) arguments += u" --force_at " + Decimal(forceAt);
  NorvProcess::HandleList handles = NorvProcess::StartInAllSessions(GetModulePath(), arguments);
  size_t started = 0;
  for (HANDLE handle : handles)
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ++started;
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Launched for %zu users, command line arguments: %ls",
                     u"Peldrin::LaunchForUsers", started, arguments.c_str());
  // The result is 0 however many instances started; the count is found in the log alone.
  return 0;
}

bool Peldrin::DelayLoad() {
  DelayLoadSetOption(0, 0);
  const int result = CustomizationTexts::LoadReader();
  if (result != 0) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to load '%hs': %d", u"Peldrin::DelayLoad",
                       "Brenlow.dll", result);
    return false;
  }
  return true;
}

// Finds out by really enabling the privilege. The guard restores the earlier state on return, so
// TriggerRestart has to enable it again for itself.
bool Peldrin::CanShutdown() {
  NorvPrivilege privilege(SE_SHUTDOWN_NAME);
  return privilege.IsEnabled();
}

// The comparison is exact and case-sensitive. A missing or unreadable value arrives as an empty
// string and, like any other text, lets the user see the dialog.
bool Peldrin::IsAllowedByPolicy() {
  const std::u16string watchers = GetWatchersList();
  if (watchers == u"nobody") return false;
  if (watchers == u"admin_users") return IsUserAdmin();
  return true;
}

long Peldrin::ShowDialogOnce(const RestartTypeEntry& entry, bool postponeAllowed, void* texts,
                             int* minutes) {
  // The void pointer must point to a CustomizationTexts object, as the one ShowRestart passes
  // does; the cast cannot check it.
  DialogRestart dialog(entry.index, *static_cast<CustomizationTexts*>(texts),
                       [this] { return static_cast<int64_t>(Now()); });
  dialog.SetPostponeAllowed(postponeAllowed);
  if (entry.forceAt != 0) dialog.SetForceAt(static_cast<int64_t>(entry.forceAt));
  const long result = static_cast<long>(dialog.Show());
  *minutes = dialog.PostponeMinutes();
  return result;
}

int Peldrin::ShowRestart(const RestartTypeEntry& entry) {
  constexpr const char16_t* kFunction = u"Peldrin::ShowRestart";
  // The order of the checks decides the exit code: a reader that does not load gives 1 even to a
  // user whom the right or the policy would have turned away with 0.
  if (!DelayLoad()) return 1;
  if (!CanShutdown()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: User has no rights to restart, not showing dialog",
                       kFunction);
    return 0;
  }
  if (!IsAllowedByPolicy()) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO,
                       u"%s: User shouldn't see dialog by notification policy rules", kFunction);
    return 0;
  }
  // Just the sign counts here: 5 and 30 both allow postponing, 0 does not. The length of a
  // postponement comes from the dialog.
  const bool postponeAllowed = entry.postpone > 0;
  TOLMCustomizationReaderHandle handle = nullptr;
  CustomizationTexts::OpenReader(&handle);
  CustomizationTexts texts(handle);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The cast comes before the multiplication, which is then done in 64 bits: a delay of 60 seconds
  // gives 60000 ms.
  Sleep(static_cast<uint64_t>(entry.dialogDelaySeconds) * 1000);
  {
    // The inner block ends GDI+ before COM is closed and the restart is asked for.
    NorvUI::GdiPlus::Instance gdiPlus;
    // The break on result 1 is the one way out, so CoUninitialize and TriggerRestart are reached
    // after consent alone. Any result other than 1 and -1 counts as 'later'.
    for (;;) {
      int minutes = 5;
      const long result = ShowDialogOnce(entry, postponeAllowed, &texts, &minutes);
      if (result == 1) {
        NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: User clicked 'restart'", kFunction);
        break;
      }
      if (result == -1) {
        // Never given up and never spun: the next attempt comes after a pause.
        NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR,
                           u"%s: Failed to create the restart dialog. Error code: %d", kFunction,
                           static_cast<int>(GetLastError()));
        Sleep(kDialogRetryMs);
        continue;
      }
      NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: User clicked 'later'", kFunction);
      Sleep(static_cast<uint64_t>(minutes) * 60000);
    }
  }
  CoUninitialize();
  TriggerRestart(entry.shutdownReason);
  return 0;
}

void Peldrin::TriggerRestart(uint32_t reason) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_INFO, u"%s: Perform restart", u"Peldrin::TriggerRestart");
  // The guard must outlive the ExitWindowsEx call, which needs the privilege. Whether it was
  // enabled is not asked: a refusal shows as a failed call, which is logged and not passed on to
  // the caller.
  NorvPrivilege privilege(SE_SHUTDOWN_NAME);
  if (!ExitWindowsEx(EWX_REBOOT, reason)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to restart the computer. Error code: %lu",
                       u"Peldrin::TriggerRestart", static_cast<unsigned long>(GetLastError()));
  }
}

void Peldrin::Sleep(uint64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool Peldrin::SetPendingRegistry(const std::u16string& type, uint64_t forceAt) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    // The size is in bytes and takes in the terminating null: "update" has 6 units, so (6 + 1) * 2
    // = 14 bytes.
    status = RegSetValueExW(key, u"Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type.c_str()),
                            static_cast<DWORD>((type.size() + 1) * sizeof(char16_t)));
    if (status == ERROR_SUCCESS && forceAt != 0) {
      status = RegSetValueExW(key, u"ForceAt", 0, REG_QWORD,
                              reinterpret_cast<const BYTE*>(&forceAt), sizeof forceAt);
    }
    // The key is closed whether or not the values were written; status keeps the first failure for
    // the log.
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: Failed to write to registry: %lu",
                       u"Peldrin::SetPendingRegistry", static_cast<unsigned long>(status));
    return false;
  }
  return true;
}

bool Peldrin::ReadForceAfter(uint32_t* seconds) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kForceAfterKey, u"Value", RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS)
    return false;
  *seconds = value;
  return true;
}

void Peldrin::WaitUntil(uint64_t time) {
  // The clock is read again after each sleep, so waking early or a clock set back leads to another
  // sleep for the rest. A time already reached returns at once.
  for (uint64_t now = Now(); now < time; now = Now()) Sleep((time - now) * 1000);
}

void Peldrin::ApplyForceAfter(uint64_t* forceAt) {
  uint32_t seconds = 0;
  if (!ReadForceAfter(&seconds)) return;
  const uint64_t candidate = Now() + seconds;
  // The earlier time wins, and 0 counts as no time at all. At 1700000000 with 3600 seconds the
  // candidate is 1700003600: a forced time of 1700010000 drops to it, 1700001000 stays. A
  // configured 0 makes the candidate the present moment.
  if (*forceAt == 0 || *forceAt > candidate) *forceAt = candidate;
}

uint64_t Peldrin::Now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}
