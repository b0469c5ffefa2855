// The applications that the host intrusion prevention blocked, as the machine setting
// "windows.varnek.internal.blocked_apps" holds them: BlockedAppsIO reads them into a list, removes
// or adds one entry and writes the whole list back. Not thread-safe; called on the helper's
// worker thread only (the property's own lock guards it against the settings client's threads).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data_in_settings.h"

namespace gorvath {

// One blocked application as stored: its path, the time text and the detection details (JSON).
struct BlockedItem {
  std::u16string path;
  std::u16string time;
  std::u16string details;
  bool operator==(const BlockedItem&) const = default;
};

class BlockedApps : public DataInSettings {
 public:
  // Replaces the list by the stored items.
  virtual void ReadFromSettings() = 0;
  // Replaces the stored items by the list and saves them.
  virtual void WriteToSettings() = 0;
  // Removes the first entry whose path, or whose details' exploit name, equals the path ignoring
  // case, and writes back; nothing is written when none matches.
  virtual void RemoveApp(const std::u16string& path) = 0;
  // Adds the item unless its path is listed (ignoring case), and writes back.
  virtual void AddApp(const BlockedItem& item) = 0;
  // Empties the stored set.
  virtual void RemoveAll() = 0;
};

class BlockedAppsIO : public BlockedApps {
 public:
  explicit BlockedAppsIO(std::weak_ptr<SettingsController> settings);

  void ReadFromSettings() override;
  void WriteToSettings() override;
  void RemoveApp(const std::u16string& path) override;
  void AddApp(const BlockedItem& item) override;
  void RemoveAll() override;

  // The list as last read or edited; the adapter copies it.
  const std::vector<BlockedItem>& items() const { return items_; }

  // The "Exploit" member of a details text when it is a string; empty for empty details, a text
  // that is not JSON (json-c must be bound) or any other member type.
  static std::u16string GetExploit(const std::u16string& details);

 private:
  std::vector<BlockedItem> items_;
  std::weak_ptr<SettingsController> settings_;
};

}  // namespace gorvath
