/*
 * Turns registry subkeys into PluginConfig records and finds the subkey for a given plug-in. A
 * look-up by name gets a path from FindPluginKey and hands it to PopulateFromRegistry; the one by
 * host id reads HosterID first and fills a record just for matching subkeys. Callers must test
 * valid, since a failed fill leaves the fields read so far in the record. The record keeps the
 * view it was read in, so that SetDisabled writes to the same key.
 */
#include "plugin_config.h"

#include <string>

#include "norv/logging/log.h"
#include "norv/registry.h"
#include "norv/string.h"
#include "norv/win32_registry.h"

namespace garrow {
namespace {

// std::to_string gives only ASCII digits and a minus sign, so widening it character by character
// is exact: -5 becomes u"-5".
std::u16string ConfigDecimal(int64_t value) {
  std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

std::u16string Child(const std::u16string& parent, const std::u16string& name) {
  return parent + u"\\" + name;
}

}  // namespace

std::u16string MakePluginIdentity(int32_t familyId, const std::u16string& name) {
  return ConfigDecimal(familyId) + u"\\" + name;
}

// "C:\a" and "\\srv\x" pass; "C:a" and "\a" fail, because they depend on the current directory or
// drive. The size tests come first, so the indexing stays in range.
bool IsAbsoluteWindowsPath(const std::u16string& path) {
  auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  bool drive = path.size() >= 3 &&
               ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
               path[1] == u':' && separator(path[2]);
  bool unc = path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
  return drive || unc;
}

PluginConfig::PluginConfig(int32_t family) : familyId(family) {}

std::u16string PluginConfig::GetPluginsKeyPath(int32_t family) {
  return u"SOFTWARE\\Norvane\\TOLM\\DLLHoster\\" + ConfigDecimal(family) + u"\\Plugins";
}

std::u16string PluginConfig::FindPluginKey(int32_t family, const std::u16string& name,
                                           uint32_t view) {
  if (name.empty()) return {};
  std::u16string plugins = GetPluginsKeyPath(family);
  Win32Registry registry;
  registry.SetViewFlags(view);
  std::vector<std::u16string> subkeys;
  registry.EnumerateSubKeys(plugins, subkeys);
  for (const std::u16string& subkey : subkeys) {
    std::u16string path = Child(plugins, subkey);
    std::u16string text;
    int error = RegistryErrorOther;
    bool read = registry.ReadString(path, u"Name", text, &error);
    // A subkey without a readable, non-empty Name is logged and skipped, so one bad entry does not
    // hide the rest. Error 0 in the log means that Name was read but is empty.
    if (!read || text.empty()) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get plugin name '%s', error: %d",
                         u"PluginConfig::FindPluginKey", path.c_str(), read ? 0 : error);
      continue;
    }
    if (NorvString::EqualsIgnoreCase(text, name)) return path;
  }
  return {};
}

bool PluginConfig::PopulateFromRegistry(const std::u16string& path, uint32_t view) {
  Win32Registry registry;
  registry.SetViewFlags(view);
  registryView = view;
  valid = false;
  keyPath = path;
  const char16_t* missing = u"Name";
  if (!registry.ReadString(path, u"Name", name)) goto failed;
  identity = MakePluginIdentity(familyId, name);
  identityNarrow = NorvString::WideToAnsi(identity);
  missing = u"DllName";
  if (!registry.ReadString(path, u"DllName", dllName)) goto failed;
  missing = u"HosterID";
  if (!registry.ReadDword(path, u"HosterID", &hosterId)) goto failed;
  {
    // These locals have a block of their own so that the gotos above can jump past it; C++ forbids
    // a jump into the scope of an initialised variable.
    dependOnModules.clear();
    std::vector<std::u16string> modules;
    if (registry.ReadMultiString(path, u"DependOnModules", modules)) dependOnModules = modules;

    uint32_t value = kDefaultPriority;
    priority = kDefaultPriority;
    if (registry.ReadDword(path, u"Priority", &value))
      priority = value > kMaxPriority ? kMaxPriority : value;

    isolatedStop = 0;
    if (registry.ReadDword(path, u"IsolatedStop", &value)) isolatedStop = value;

    uint32_t delay = 0;
    if (!registry.ReadDword(path, u"StartupDelay", &delay)) delay = 0;
    // 4294967 seconds give 4294967000 ms, which still fits in 32 bits; one second more would wrap,
    // so it becomes kStartupDelayNever instead.
    startupDelayMs = delay > kMaxStartupDelaySeconds ? kStartupDelayNever : delay * 1000;

    uint32_t hang = kDefaultHangTimeoutSeconds;
    if (registry.ReadDword(path, u"HangTimeout", &value)) {
      // A stored 5 becomes 10 and 5000 becomes 3600; a missing value keeps 125, which gives 125000
      // ms.
      hang = value < kMinHangTimeoutSeconds   ? kMinHangTimeoutSeconds
             : value > kMaxHangTimeoutSeconds ? kMaxHangTimeoutSeconds
                                              : value;
    }
    hangTimeoutMs = hang * 1000;

    disabled = 0;
    if (registry.ReadDword(path, u"Disabled", &value)) disabled = value;
  }
  valid = true;
  return true;

failed:
  NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to read '%s:%s'",
                     u"PluginConfig::PopulateFromRegistry", path.c_str(), missing);
  valid = false;
  return false;
}

std::vector<PluginConfig> PluginConfig::LoadAllForHoster(int32_t family, uint32_t hosterIdWanted) {
  std::vector<PluginConfig> result;
  std::u16string plugins = GetPluginsKeyPath(family);
  Win32Registry registry;
  std::vector<std::u16string> subkeys;
  registry.EnumerateSubKeys(plugins, subkeys);
  for (const std::u16string& subkey : subkeys) {
    std::u16string path = Child(plugins, subkey);
    uint32_t id = kNoHosterId;
    int error = RegistryErrorOther;
    if (!registry.ReadDword(path, u"HosterID", &id, &error)) {
      NorvTolmLog_PrintW(NORV_TOLM_LOG_ERROR, u"%s: Failed to get plugin hosterId '%s', error: %d",
                         u"PluginConfig::LoadAllForHoster", path.c_str(), error);
      continue;
    }
    if (id != hosterIdWanted) continue;
    PluginConfig config(family);
    config.PopulateFromRegistry(path, 0);
    if (config.valid && config.disabled == 0) result.push_back(config);
  }
  return result;
}

PluginConfig PluginConfig::LoadByName(int32_t family, const std::u16string& name,
                                      bool also64BitView) {
  PluginConfig config(family);
  uint32_t view = 0;
  std::u16string path = FindPluginKey(family, name, 0);
  if (path.empty() && also64BitView) {
    // The record must be read in the view where the key was found: the same path in the other view
    // may be a different key or none.
    view = kView64;
    path = FindPluginKey(family, name, view);
  }
  if (!path.empty()) config.PopulateFromRegistry(path, view);
  return config;
}

PluginConfig PluginConfig::LoadForHoster(uint32_t hosterIdWanted, int32_t family,
                                         const std::u16string& name) {
  PluginConfig config = LoadByName(family, name, false);
  // A plug-in that was not found still has kNoHosterId and so fails this test for any other id. A
  // mismatch returns a blank record, not the one that belongs to another host.
  if (config.hosterId != hosterIdWanted) return PluginConfig(family);
  return config;
}

// Changes only the registry; the record's own disabled field keeps its value until the next fill.
// keyPath is empty before PopulateFromRegistry has run, so call that first.
bool PluginConfig::SetDisabled(bool value) const {
  Win32Registry registry;
  registry.SetViewFlags(registryView);
  return registry.WriteDword(keyPath, u"Disabled", value ? 1u : 0u);
}

bool PluginConfig::HasAbsoluteLibraryPath() const { return IsAbsoluteWindowsPath(dllName); }

}  // namespace garrow
