// The installation's facts in the registry (HKLM\SOFTWARE\Norvane\Halvrin, its Latebound subkey
// and the debug key SOFTWARE\Norvane_Debug\Halvrin) and the state of a running product upgrade in
// the subkey Update, which the upgrade installer writes from its own process. Every failure is
// logged and the default used; nothing throws. Thread-safe: each call uses registry objects of
// its own (the registry serialises the accesses).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace corlith {

class RegistrySettings {
 public:
  static constexpr char16_t kMainKey[] = u"SOFTWARE\\Norvane\\Halvrin";
  static constexpr char16_t kLateboundKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Latebound";
  static constexpr char16_t kDebugKey[] = u"SOFTWARE\\Norvane_Debug\\Halvrin";

  static uint32_t GetOperatorId();
  static bool SetProductId(uint32_t id);
  static std::u16string GetVersion();
  static std::u16string GetFriendlyVersion();
  static std::u16string GetConfig();
  // "en" when missing.
  static std::u16string GetLanguage();
  static std::u16string GetLateboundCommand();
  static bool IsUpdateDisabled();
  static bool IgnoreLateboundVersionCheck();
  // The string value, or the default on any error; the error is logged unless `quiet` and the
  // value is missing.
  static std::u16string ReadString(const std::u16string& key, const std::u16string& value,
                                   const std::u16string& defaultValue, bool quiet);
};

class UpdateStatus {
 public:
  static constexpr char16_t kKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Update";

  static bool IsUpdateInProgress();
  // True when the installer has ended: Running is 0, or the recorded process is gone. The process
  // counts only while it runs and has the start time recorded at the launch, so an ended process
  // that is still held open, or another one that got its pid, does not keep the upgrade running.
  static bool IsUpdateFinished();
  static bool Begin(const std::string& series, uint32_t seriesVersion,
                    const std::string& productVersion);
  static void End(const std::u16string& message);
  // Records the launched installer: its pid and its start time (the value PIDStartTime).
  static void SetProcess(pid_t pid);
  static std::u16string GetErrorMessage();
  static uint32_t GetMossel2Version();
  static std::string GetMossel2Series();
  static std::string GetProductVersion();
  static std::u16string GetFriendlyVersion();
  static uint32_t GetResult();
  static bool Delete();
};

// The start time of a running process (clock ticks since boot); 0 when none runs with that pid
// (an ended process that is not yet reaped included).
uint64_t ProcessStartTime(pid_t pid);

}  // namespace corlith
