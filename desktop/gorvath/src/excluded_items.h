// The scanning exclusions that the helper shows and edits, as two settings-backed lists:
// ExcludedObjectsIO, the user's excluded paths ("windows.varnek.internal.excluded_paths") followed
// by the administrator's (the "windows.scanning_exclusions" keys, shown but never written, whose
// admin-paths key can lock the whole list), and ExcludedAppsIO, the excluded applications
// ("windows.varnek.internal.excluded_apps"). Each works on a copy and writes the whole copy back;
// the modified flag marks a copy changed since its owner last saved it.
// Not thread-safe; called on the helper's worker thread only (the properties' own locks guard
// them against the settings client's threads).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data_in_settings.h"

namespace gorvath {

// The types of the excluded objects: the user's own, and the administrator's by their key.
inline constexpr char16_t kExcludedFile[] = u"file";
inline constexpr char16_t kExcludedByAdmin[] = u"excluded_by_admin";
inline constexpr char16_t kExcludedByAdminManual[] = u"excluded_by_admin_manual";
inline constexpr char16_t kExcludedByAdminRealtime[] = u"excluded_by_admin_realtime";

struct ExcludedItem {
  std::u16string path;
  std::u16string type;
  bool operator==(const ExcludedItem&) const = default;
};

// Equal when both strings are equal exactly.
struct ExcludedAppItem {
  std::u16string name;
  std::u16string type;
  bool operator==(const ExcludedAppItem&) const = default;
};

class ExcludedObjects : public DataInSettings {
 public:
  virtual void ReadFromSettings() = 0;
  virtual void WriteToSettings() = 0;
  // Adds (path, "file") unless the list is locked or lists the path ignoring case; writes back.
  virtual void AddFile(const std::u16string& path) = 0;
  // Removes every entry with the path ignoring case from the copy; the caller writes.
  virtual void RemovePath(const std::u16string& path) = 0;
  virtual const std::vector<ExcludedItem>& Items() const = 0;
  // Whether the administrator locked the list, as the last read found it.
  virtual bool IsReadOnly() const = 0;
  virtual void AddItem(std::vector<ExcludedItem>& list, const ExcludedItem& entry) = 0;
};

class ExcludedObjectsIO : public ExcludedObjects {
 public:
  explicit ExcludedObjectsIO(std::weak_ptr<SettingsController> settings);

  // The user's entries (type "file") followed by the administrator's; only the administrator's
  // while the admin-paths key is read-only. Nothing when the controller is gone.
  void ReadFromSettings() override;
  // Writes the user's entries (every type not beginning with "excluded_by_admin"); nothing while
  // the list is locked or the controller is gone.
  void WriteToSettings() override;
  void AddFile(const std::u16string& path) override;
  void RemovePath(const std::u16string& path) override;
  const std::vector<ExcludedItem>& Items() const override { return items_; }
  bool IsReadOnly() const override { return readOnly_; }
  // Rereads, then appends the entry to `list` and writes back unless the list is locked or `list`
  // holds the entry's path ignoring case.
  void AddItem(std::vector<ExcludedItem>& list, const ExcludedItem& entry) override;

 private:
  std::vector<ExcludedItem> GetOwnExclusions(SettingsController& settings) const;
  std::vector<ExcludedItem> GetAdminExclusions(SettingsController& settings) const;

  std::vector<ExcludedItem> items_;
  bool readOnly_ = false;
  std::weak_ptr<SettingsController> settings_;
};

class ExcludedApps : public DataInSettings {
 public:
  virtual void ReadFromSettings() = 0;
  virtual void WriteToSettings() = 0;
  // Adds the entry unless one with name and type equal ignoring case is listed; writes back.
  virtual void AddApp(const ExcludedAppItem& entry) = 0;
  // Removes the first entry with the name ignoring case from the copy; the caller writes.
  virtual void RemoveByName(const std::u16string& name) = 0;
  // Removes every entry equal to this one from the copy; the caller writes.
  virtual void RemoveApp(const ExcludedAppItem& entry) = 0;
};

class ExcludedAppsIO : public ExcludedApps {
 public:
  explicit ExcludedAppsIO(std::weak_ptr<SettingsController> settings);

  void ReadFromSettings() override;
  // Replaces the stored set by the copy (unless the key is read-only) and saves the settings
  // through the controller.
  void WriteToSettings() override;
  void AddApp(const ExcludedAppItem& entry) override;
  void RemoveByName(const std::u16string& name) override;
  void RemoveApp(const ExcludedAppItem& entry) override;

  // The list as last read or edited; the adapter copies it.
  const std::vector<ExcludedAppItem>& items() const { return items_; }

 private:
  std::vector<ExcludedAppItem> items_;
  std::weak_ptr<SettingsController> settings_;
};

}  // namespace gorvath
