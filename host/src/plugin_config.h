// PluginConfig: one plug-in registration below SOFTWARE\Norvane\TOLM\DLLHoster\<family>\Plugins
// (HKEY_LOCAL_MACHINE), read into a value record with its conversions and clamps, and the look-ups
// the host makes by name and by host id. No shared state: every call opens its own registry
// wrapper, so any thread may call any function; a record is copied, not shared, between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace garrow {

class PluginConfig {
 public:
  static constexpr uint32_t kNoHosterId = 0xDEADBEEF;
  static constexpr uint32_t kDefaultPriority = 5;
  static constexpr uint32_t kMaxPriority = 9;
  static constexpr uint32_t kDefaultHangTimeoutSeconds = 125;
  static constexpr uint32_t kMinHangTimeoutSeconds = 10;
  static constexpr uint32_t kMaxHangTimeoutSeconds = 3600;
  static constexpr uint32_t kMaxStartupDelaySeconds = 4294967;
  static constexpr uint32_t kStartupDelayNever = 0xFFFFFFFF;
  static constexpr uint32_t kView64 = 0x100;  // KEY_WOW64_64KEY

  explicit PluginConfig(int32_t familyId);

  static std::u16string GetPluginsKeyPath(int32_t familyId);
  // The full path of the first subkey whose Name equals name (ignoring case); empty when none.
  static std::u16string FindPluginKey(int32_t familyId, const std::u16string& name, uint32_t view);
  // Every valid, enabled registration of the family with this host id, in enumeration order,
  // read in the process's default view.
  static std::vector<PluginConfig> LoadAllForHoster(int32_t familyId, uint32_t hosterId);
  // The named registration (valid false when missing or incomplete); disabled ones are returned.
  static PluginConfig LoadByName(int32_t familyId, const std::u16string& name, bool also64BitView);
  // As LoadByName without the 64-bit fallback; invalid unless it names this host id.
  static PluginConfig LoadForHoster(uint32_t hosterId, int32_t familyId,
                                    const std::u16string& name);

  // Fills the record from one subkey; false (valid false) when Name, DllName or HosterID is
  // missing.
  bool PopulateFromRegistry(const std::u16string& keyPath, uint32_t view);
  // Writes Disabled (1 or 0) under keyPath in registryView.
  bool SetDisabled(bool value) const;
  // DllName is a full path (drive or UNC form); the host loads nothing else.
  bool HasAbsoluteLibraryPath() const;

  bool valid = false;
  int32_t familyId;
  std::u16string name;
  std::u16string identity;
  std::string identityNarrow;
  std::u16string dllName;
  std::vector<std::u16string> dependOnModules;
  uint32_t hosterId = kNoHosterId;
  uint32_t priority = kDefaultPriority;
  uint32_t isolatedStop = 0;
  uint32_t startupDelayMs = 0;
  uint32_t hangTimeoutMs = kDefaultHangTimeoutSeconds * 1000;
  std::u16string keyPath;
  uint32_t registryView = 0;
  uint32_t disabled = 0;
};

// "<family>\<name>", the family in signed decimal.
std::u16string MakePluginIdentity(int32_t familyId, const std::u16string& name);
// A Windows path that names its folder completely: "X:\...", "\\server\..." or "\\?\...".
bool IsAbsoluteWindowsPath(const std::u16string& path);

}  // namespace garrow
