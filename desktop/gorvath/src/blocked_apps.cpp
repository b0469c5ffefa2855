#include "blocked_apps.h"

#include <algorithm>
#include <set>

#include "json.h"
#include "norv/logging/log.h"
#include "norv/string.h"

namespace gorvath {

namespace {

ZendraSettings::PropertySet<Settings::BlockedApp>& BlockedAppsProperty(
    SettingsController& settings) {
  return settings.Get().internal.app_and_file_control.blocked_apps;
}

}  // namespace

BlockedAppsIO::BlockedAppsIO(std::weak_ptr<SettingsController> settings)
    : settings_(std::move(settings)) {}

void BlockedAppsIO::ReadFromSettings() {
  items_.clear();
  if (std::shared_ptr<SettingsController> settings = settings_.lock()) {
    // Read (and written) in one step under the property's lock: a late notification of an
    // older list cannot stand in for it.
    for (const Settings::BlockedApp& app : BlockedAppsProperty(*settings).LoadAndGet())
      items_.push_back({app.path, app.time, app.details});
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Got %d blocked apps", u"BlockedAppsIO::ReadFromSettings",
                     static_cast<int>(items_.size()));
}

void BlockedAppsIO::WriteToSettings() {
  std::shared_ptr<SettingsController> settings = settings_.lock();
  if (settings == nullptr) return;
  auto& property = BlockedAppsProperty(*settings);
  // A key the administrator locked keeps its entries: the applications stay blocked.
  if ((property.GetConstraints() & ZendraSettings::kConstraintReadOnly) != 0) return;
  std::set<Settings::BlockedApp> apps;
  for (const BlockedItem& item : items_)
    apps.insert(Settings::BlockedApp(item.path, item.time, item.details));
  property.SetAndSave(std::move(apps));
}

void BlockedAppsIO::RemoveApp(const std::u16string& path) {
  ReadFromSettings();
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Removing path from tolm settings: %s",
                     u"BlockedAppsIO::RemoveApp", path.c_str());
  const std::u16string wanted = NorvString::ToLower(path);
  auto match = std::find_if(items_.begin(), items_.end(), [&](const BlockedItem& item) {
    if (NorvString::ToLower(item.path) == wanted) return true;
    // An entry without an exploit name is matched by its path alone: an empty name would
    // otherwise take any such entry for an empty path.
    std::u16string exploit = GetExploit(item.details);
    return !exploit.empty() && NorvString::ToLower(exploit) == wanted;
  });
  if (match == items_.end()) return;
  items_.erase(match);
  WriteToSettings();
}

void BlockedAppsIO::AddApp(const BlockedItem& item) {
  ReadFromSettings();
  bool listed = std::any_of(items_.begin(), items_.end(), [&](const BlockedItem& entry) {
    return NorvString::EqualsIgnoreCase(entry.path, item.path);
  });
  if (listed) return;
  items_.push_back(item);
  WriteToSettings();
}

void BlockedAppsIO::RemoveAll() {
  ReadFromSettings();
  items_.clear();
  WriteToSettings();
}

std::u16string BlockedAppsIO::GetExploit(const std::u16string& details) {
  if (details.empty()) return {};
  NorvTolmLog_PrintW(kLevelDebug, u"%s: detection details: %s", u"BlockedAppsIO::GetExploit",
                     details.c_str());
  std::string text = NorvString::WideToUtf8(details);
  // JSON text holds no raw NUL; the parser would stop at one and take the part before it.
  if (text.find('\0') != std::string::npos) return {};
  json_object* parsed = ParseJson(text);
  std::u16string exploit;
  if (parsed != nullptr) exploit = NorvString::Utf8ToWide(GetStringMember(parsed, "Exploit"));
  ReleaseJson(parsed);
  return exploit;
}

}  // namespace gorvath
