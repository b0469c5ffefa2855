#include "excluded_items.h"

#include <algorithm>
#include <set>

#include "norv/logging/log.h"
#include "norv/string.h"

namespace gorvath {

namespace {

Settings::AppAndFileControl& Group(SettingsController& settings) {
  return settings.Get().internal.app_and_file_control;
}

template <typename T>
bool KeyIsReadOnly(const ZendraSettings::Property<T>& property) {
  return (property.GetConstraints() & ZendraSettings::kConstraintReadOnly) != 0;
}

// Whether the administrator locks the user's own list, as the store says now: the lock is the
// admin-paths key's, and a late notification of its older flags may have cleared the copy here.
bool AdminLocksOwnList(Settings::AppAndFileControl& group) {
  return (group.excluded_paths_by_admin.LoadConstraints() & ZendraSettings::kConstraintReadOnly) !=
         0;
}

// The administrator's objects of one scanning kind, when its enabling key is on.
void AppendAdminObjects(ZendraSettings::Property<bool>& enabled,
                        ZendraSettings::PropertySet<Settings::ExcludedObjectArrayItem>& objects,
                        const char16_t* type, std::vector<ExcludedItem>& list) {
  enabled.Load();
  if (!enabled.Get()) return;
  objects.Load();
  for (const Settings::ExcludedObjectArrayItem& item : objects.Get())
    list.push_back({item.object, type});
}

}  // namespace

ExcludedObjectsIO::ExcludedObjectsIO(std::weak_ptr<SettingsController> settings)
    : settings_(std::move(settings)) {}

void ExcludedObjectsIO::ReadFromSettings() {
  items_.clear();
  readOnly_ = false;
  if (std::shared_ptr<SettingsController> settings = settings_.lock()) {
    Group(*settings).excluded_paths_by_admin.Load();
    readOnly_ = AdminLocksOwnList(Group(*settings));
    std::vector<ExcludedItem> own = GetOwnExclusions(*settings);
    std::vector<ExcludedItem> admin = GetAdminExclusions(*settings);
    // While the administrator locks the list, the user's own entries are not shown.
    if (!readOnly_) items_ = std::move(own);
    items_.insert(items_.end(), admin.begin(), admin.end());
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Got %d exclude paths",
                     u"ExcludedObjectsIO::ReadFromSettings", static_cast<int>(items_.size()));
}

std::vector<ExcludedItem> ExcludedObjectsIO::GetOwnExclusions(SettingsController& settings) const {
  std::vector<ExcludedItem> own;
  // The stored type is not used: every entry of the user's is a file exclusion. Read in one step
  // (and written so): a late notification of an older list cannot stand in for it.
  for (const Settings::ExcludedObject& object : Group(settings).excluded_paths.LoadAndGet())
    own.push_back({object.path, kExcludedFile});
  return own;
}

std::vector<ExcludedItem> ExcludedObjectsIO::GetAdminExclusions(
    SettingsController& settings) const {
  Settings::AppAndFileControl& group = Group(settings);
  std::vector<ExcludedItem> admin;
  // The admin-paths key was reloaded just before, with its read-only flag.
  for (const std::u16string& path : group.excluded_paths_by_admin.Get())
    admin.push_back({path, kExcludedByAdmin});
  AppendAdminObjects(group.manual_excluded_objects_enabled, group.manual_excluded_objects,
                     kExcludedByAdminManual, admin);
  AppendAdminObjects(group.realtime_excluded_objects_enabled, group.realtime_excluded_objects,
                     kExcludedByAdminRealtime, admin);
  return admin;
}

void ExcludedObjectsIO::WriteToSettings() {
  if (readOnly_) return;
  std::shared_ptr<SettingsController> settings = settings_.lock();
  if (settings == nullptr) return;
  // The lock may have come since the list was read.
  if (AdminLocksOwnList(Group(*settings))) return;
  auto& property = Group(*settings).excluded_paths;
  if (KeyIsReadOnly(property)) return;
  std::set<Settings::ExcludedObject> own;
  for (const ExcludedItem& item : items_) {
    // The administrator's entries come back from the administrator's keys at every read.
    if (NorvString::StartsWith(item.type, kExcludedByAdmin, false)) continue;
    own.insert(Settings::ExcludedObject(item.path, item.type));
  }
  property.SetAndSave(std::move(own));
}

void ExcludedObjectsIO::AddFile(const std::u16string& path) {
  AddItem(items_, {path, kExcludedFile});
}

void ExcludedObjectsIO::AddItem(std::vector<ExcludedItem>& list, const ExcludedItem& entry) {
  ReadFromSettings();
  if (readOnly_) return;
  bool listed = std::any_of(list.begin(), list.end(), [&](const ExcludedItem& item) {
    return NorvString::EqualsIgnoreCase(item.path, entry.path);
  });
  if (listed) return;
  list.push_back(entry);
  modified_ = true;
  WriteToSettings();
}

void ExcludedObjectsIO::RemovePath(const std::u16string& path) {
  if (readOnly_) return;
  std::erase_if(items_, [&](const ExcludedItem& item) {
    return NorvString::EqualsIgnoreCase(item.path, path);
  });
  modified_ = true;
}

ExcludedAppsIO::ExcludedAppsIO(std::weak_ptr<SettingsController> settings)
    : settings_(std::move(settings)) {}

void ExcludedAppsIO::ReadFromSettings() {
  items_.clear();
  if (std::shared_ptr<SettingsController> settings = settings_.lock()) {
    // Read and written in one step each: a late notification of an older list cannot stand in.
    for (const Settings::ExcludedApp& app : Group(*settings).excluded_apps.LoadAndGet())
      items_.push_back({app.name, app.type});
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Got %d exclude apps", u"ExcludedAppsIO::ReadFromSettings",
                     static_cast<int>(items_.size()));
}

void ExcludedAppsIO::WriteToSettings() {
  if (std::shared_ptr<SettingsController> settings = settings_.lock()) {
    auto& property = Group(*settings).excluded_apps;
    if (!KeyIsReadOnly(property)) {
      std::set<Settings::ExcludedApp> apps;
      for (const ExcludedAppItem& item : items_)
        apps.insert(Settings::ExcludedApp(item.name, item.type));
      property.SetAndSave(std::move(apps));
    }
    settings->Save();
  }
  NorvTolmLog_PrintW(kLevelDebug, u"%s: Written %d excluded apps",
                     u"ExcludedAppsIO::WriteToSettings", static_cast<int>(items_.size()));
}

void ExcludedAppsIO::AddApp(const ExcludedAppItem& entry) {
  ReadFromSettings();
  bool listed = std::any_of(items_.begin(), items_.end(), [&](const ExcludedAppItem& item) {
    return NorvString::EqualsIgnoreCase(item.name, entry.name) &&
           NorvString::EqualsIgnoreCase(item.type, entry.type);
  });
  if (listed) return;
  items_.push_back(entry);
  modified_ = true;
  WriteToSettings();
}

void ExcludedAppsIO::RemoveByName(const std::u16string& name) {
  auto match = std::find_if(items_.begin(), items_.end(), [&](const ExcludedAppItem& item) {
    return NorvString::EqualsIgnoreCase(item.name, name);
  });
  if (match == items_.end()) return;
  items_.erase(match);
  modified_ = true;
}

void ExcludedAppsIO::RemoveApp(const ExcludedAppItem& entry) {
  std::erase(items_, entry);
  modified_ = true;
}

}  // namespace gorvath
