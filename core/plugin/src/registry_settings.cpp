/*
 * Reads installation values from the registry with defaults, and keeps the state of a product
 * upgrade in the Update key, where the installer's process can write too. An upgrade goes through
 * Begin, which creates the key, then SetProcess once the installer runs, then polling with
 * IsUpdateFinished, or End when it has to be closed from here. The key's existence means an
 * upgrade is in progress; Running only tells whether the installer is still at work. The key stays
 * until Delete, so result, message and versions can be read after the end.
 */
#include "registry_settings.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "norv/logging/log.h"
#include "norv/string.h"
#include "norv/win32_registry.h"

namespace corlith {
namespace {

constexpr int kNotFound = 1;

void LogFailure(const char16_t* action, const std::u16string& key, const std::u16string& value,
                int error) {
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to %s '%s:%s': %d", u"RegistrySettings::Log",
                     action, key.c_str(), value.c_str(), error);
}

// On failure the default is set again, since the registry call may have changed the result.
// errorOut receives the registry's error code even when the log is kept quiet. With
// quietWhenMissing only a missing value is silent; other errors are still logged.
uint32_t ReadDword(const std::u16string& key, const std::u16string& value, uint32_t defaultValue,
                   bool quietWhenMissing, int* errorOut = nullptr) {
  Win32Registry registry;
  uint32_t result = defaultValue;
  int error = 0;
  if (!registry.ReadDword(key, value, &result, &error)) {
    result = defaultValue;
    if (!(quietWhenMissing && error == kNotFound)) LogFailure(u"read", key, value, error);
  }
  if (errorOut != nullptr) *errorOut = error;
  return result;
}

bool WriteDword(const std::u16string& key, const std::u16string& value, uint32_t data) {
  Win32Registry registry;
  return registry.WriteDword(key, value, data);
}

bool WriteString(const std::u16string& key, const std::u16string& value,
                 const std::u16string& data) {
  Win32Registry registry;
  return registry.WriteString(key, value, data);
}

// Debug switches: off when missing, and silent about it.
bool DebugSwitch(const std::u16string& value) {
  return ReadDword(RegistrySettings::kDebugKey, value, 0, true) != 0;
}

}  // namespace

std::u16string RegistrySettings::ReadString(const std::u16string& key, const std::u16string& value,
                                            const std::u16string& defaultValue, bool quiet) {
  Win32Registry registry;
  std::u16string result;
  int error = 0;
  if (registry.ReadString(key, value, result, &error)) return result;
  if (!(quiet && error == kNotFound)) LogFailure(u"read", key, value, error);
  return defaultValue;
}

uint32_t RegistrySettings::GetOperatorId() { return ReadDword(kMainKey, u"OperatorId", 0, false); }

// Calls the registry directly instead of the WriteDword helper, because the helper does not hand
// back the error code that the log line needs.
bool RegistrySettings::SetProductId(uint32_t id) {
  Win32Registry registry;
  int error = 0;
  if (registry.WriteDword(std::u16string(kMainKey), u"ProductId", id, &error)) return true;
  LogFailure(u"write", kMainKey, u"ProductId", error);
  return false;
}

std::u16string RegistrySettings::GetVersion() {
  return ReadString(kMainKey, u"Version", u"", false);
}
std::u16string RegistrySettings::GetFriendlyVersion() {
  return ReadString(kMainKey, u"FriendlyVersion", u"", false);
}
std::u16string RegistrySettings::GetConfig() { return ReadString(kMainKey, u"Config", u"", false); }
std::u16string RegistrySettings::GetLanguage() {
  return ReadString(kMainKey, u"Language", u"en", false);
}
std::u16string RegistrySettings::GetLateboundCommand() {
  return ReadString(kLateboundKey, u"LateboundCommand", u"", false);
}
bool RegistrySettings::IsUpdateDisabled() { return DebugSwitch(u"UpdateDisable"); }
bool RegistrySettings::IgnoreLateboundVersionCheck() {
  return DebugSwitch(u"UpdateLateboundsIgnoreVersionCheck");
}

// Reads the process's line in /proc. Every failure gives 0, so callers may treat 0 as "not
// running".
uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return 0;
  // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. In "812 (a b) c) S 1 ..." the split begins at "S", which is
  // field 3 and becomes values[0]; field 22, the start time, is then values[19].
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> values;
  std::string field;
  while (values.size() < 20 && fields >> field) values.push_back(field);
  // From the third field on: the state first, the start time twentieth.
  if (values.size() < 20 || values[0] == "Z" || values[0] == "X") return 0;
  uint64_t start = 0;
  // Text that is not a number leaves start at 0, the same answer as for no process.
  std::from_chars(values[19].data(), values[19].data() + values[19].size(), start);
  return start;
}

bool UpdateStatus::IsUpdateInProgress() {
  Win32Registry registry;
  return registry.KeyExists(std::u16string(kKey));
}

bool UpdateStatus::IsUpdateFinished() {
  // A missing Running value reads as 1, so it does not count as finished by itself; the process
  // check below decides.
  if (ReadDword(kKey, u"Running", 1, true) == 0) return true;
  const uint32_t pid = ReadDword(kKey, u"PID", 0, true);
  if (pid != 0) {
    Win32Registry registry;
    uint64_t recorded = 0;
    // Example: pid 812 was recorded with start time 5000. If pid 812 now has start time 9000, it
    // is another process and the upgrade counts as finished.
    const uint64_t start = ProcessStartTime(static_cast<pid_t>(pid));
    bool haveRecord = registry.ReadQword(std::u16string(kKey), u"PIDStartTime", &recorded);
    // Without a recorded start time (an installer that wrote its pid itself) the process
    // counts while it runs.
    if (start != 0 && (!haveRecord || recorded == start)) return false;
  }
  NorvTolmLog_PrintW(NORV_TOLM_LOG_WARNING, u"%s: PID %lu exited without updating status",
                     u"UpdateStatus::IsUpdateFinished", pid);
  // Stores the outcome so that the next call returns at the first test without looking at the
  // process again.
  WriteDword(kKey, u"Running", 0);
  return true;
}

// Only a failure to create the key makes this fail. Until SetProcess has run the pid is 0, and
// IsUpdateFinished would take the upgrade as ended and set Running to 0, so poll only after
// SetProcess.
bool UpdateStatus::Begin(const std::string& series, uint32_t seriesVersion,
                         const std::string& productVersion) {
  Win32Registry registry;
  int error = 0;
  if (!registry.CreateKey(std::u16string(kKey), &error)) {
    NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to create '%s': %d",
                       u"UpdateStatus::Begin", kKey, error);
    return false;
  }
  // Cleared before Running is set, so that a pid left from an earlier upgrade is not taken for the
  // new installer.
  WriteDword(kKey, u"PID", 0);
  WriteDword(kKey, u"Running", 1);
  // The same value GetResult gives when Result is missing, so both cases look alike to a reader.
  WriteDword(kKey, u"Result", 999);
  WriteString(kKey, u"MOSSEL2_Series", NorvString::Utf8ToWide(series));
  WriteDword(kKey, u"MOSSEL2_Version", seriesVersion);
  WriteString(kKey, u"ProductVersion", NorvString::Utf8ToWide(productVersion));
  WriteString(kKey, u"FriendlyVersion", RegistrySettings::GetFriendlyVersion());
  return true;
}

// Running is cleared last: whoever sees it at 0 finds the result and message already written. An
// empty message leaves the stored one as it is.
void UpdateStatus::End(const std::u16string& message) {
  WriteDword(kKey, u"PID", 0);
  WriteDword(kKey, u"Result", 1);
  if (!message.empty()) WriteString(kKey, u"ErrorMessage", message);
  WriteDword(kKey, u"Running", 0);
}

void UpdateStatus::SetProcess(pid_t pid) {
  Win32Registry registry;
  // Written before the pid, so a reader that sees the new pid does not compare it with an older
  // start time. If the process has already ended, 0 is recorded, which matches no running process
  // in IsUpdateFinished.
  registry.WriteQword(std::u16string(kKey), u"PIDStartTime", ProcessStartTime(pid));
  WriteDword(kKey, u"PID", static_cast<uint32_t>(pid));
}

std::u16string UpdateStatus::GetErrorMessage() {
  return RegistrySettings::ReadString(kKey, u"ErrorMessage", u"", true);
}
uint32_t UpdateStatus::GetMossel2Version() { return ReadDword(kKey, u"MOSSEL2_Version", 0, true); }
std::string UpdateStatus::GetMossel2Series() {
  return NorvString::WideToUtf8(RegistrySettings::ReadString(kKey, u"MOSSEL2_Series", u"", true));
}
std::string UpdateStatus::GetProductVersion() {
  return NorvString::WideToUtf8(RegistrySettings::ReadString(kKey, u"ProductVersion", u"", true));
}
std::u16string UpdateStatus::GetFriendlyVersion() {
  return RegistrySettings::ReadString(kKey, u"FriendlyVersion", u"", true);
}
uint32_t UpdateStatus::GetResult() { return ReadDword(kKey, u"Result", 999, true); }

// Removes the key with all its values; after that IsUpdateInProgress answers false.
bool UpdateStatus::Delete() {
  Win32Registry registry;
  return registry.DeleteKeyTree(std::u16string(u"SOFTWARE\\Norvane\\Halvrin"), u"Update");
}

}  // namespace corlith
