// The array item records of the list settings: one record per element of a stored JSON array of
// objects, read member by member (a missing or mistyped member gives an empty text or 0), written
// back with exactly the record's keys, and ordered by the record's key field alone.
// Records are plain values with no locking; their property's mutex guards them.
#pragma once

#include <cstdint>
#include <string>

#include "zendra_settings/program.h"
#include "zendra_settings/property_set.h"

namespace Settings {

using ZendraSettings::SettingArrayItem;
using ZendraSettings::ZendraObject;

// One application that the protection blocked.
class BlockedApp : public SettingArrayItem {
 public:
  static constexpr char16_t kClassName[] = u"Settings::BlockedApp";
  BlockedApp(std::u16string path, std::u16string time, std::u16string details)
      : path(std::move(path)), time(std::move(time)), details(std::move(details)) {}
  explicit BlockedApp(const ZendraObject& object)
      : path(object.GetString(u"path")),
        time(object.GetString(u"time")),
        details(object.GetString(u"details")) {}
  void Store(ZendraObject& object) const override;
  bool operator<(const BlockedApp& other) const { return path < other.path; }

  std::u16string path;
  std::u16string time;
  std::u16string details;
};

// One application or detection excluded from detection.
class ExcludedApp : public SettingArrayItem {
 public:
  static constexpr char16_t kClassName[] = u"Settings::ExcludedApp";
  ExcludedApp(std::u16string name, std::u16string type)
      : name(std::move(name)), type(std::move(type)) {}
  explicit ExcludedApp(const ZendraObject& object)
      : name(object.GetString(u"name")), type(object.GetString(u"type")) {}
  void Store(ZendraObject& object) const override;
  bool operator<(const ExcludedApp& other) const { return name < other.name; }

  std::u16string name;
  std::u16string type;
};

// One path excluded from protection.
class ExcludedObject : public SettingArrayItem {
 public:
  static constexpr char16_t kClassName[] = u"Settings::ExcludedObject";
  ExcludedObject(std::u16string path, std::u16string type)
      : path(std::move(path)), type(std::move(type)) {}
  explicit ExcludedObject(const ZendraObject& object)
      : path(object.GetString(u"path")), type(object.GetString(u"type")) {}
  void Store(ZendraObject& object) const override;
  bool operator<(const ExcludedObject& other) const { return path < other.path; }

  std::u16string path;
  std::u16string type;
};

// One object excluded from manual or real-time scanning.
class ExcludedObjectArrayItem : public SettingArrayItem {
 public:
  static constexpr char16_t kClassName[] = u"Settings::ExcludedObjectArrayItem";
  explicit ExcludedObjectArrayItem(const ZendraObject& object)
      : object(object.GetString(u"object")) {}
  void Store(ZendraObject& target) const override;
  bool operator<(const ExcludedObjectArrayItem& other) const { return object < other.object; }

  std::u16string object;
};

// The protection statistics of one day, keyed by its Julian date.
class DailyCounter : public SettingArrayItem {
 public:
  static constexpr char16_t kClassName[] = u"Settings::DailyCounter";
  explicit DailyCounter(const ZendraObject& object)
      : julianDate(object.GetInt64(u"julianDate")),
        oasFilesScanned(object.GetInt64(u"oasFilesScanned")),
        oasFilesBlocked(object.GetInt64(u"oasFilesBlocked")),
        sentRelAppsVerified(object.GetInt64(u"sentRelAppsVerified")),
        sentRelAppsBlocked(object.GetInt64(u"sentRelAppsBlocked")) {}
  void Store(ZendraObject& object) const override;
  bool operator<(const DailyCounter& other) const { return julianDate < other.julianDate; }

  int64_t julianDate;
  int64_t oasFilesScanned;
  int64_t oasFilesBlocked;
  int64_t sentRelAppsVerified;
  int64_t sentRelAppsBlocked;
};

#if ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES
// One firewall profile (the scanner program only).
class FirewallProfileArrayItem : public SettingArrayItem {
 public:
  static constexpr char16_t kClassName[] = u"Settings::FirewallProfileArrayItem";
  explicit FirewallProfileArrayItem(const ZendraObject& object)
      : profile_name(object.GetString(u"profile_name")),
        profile_visible_name(object.GetString(u"profile_visible_name")) {}
  void Store(ZendraObject& object) const override;
  bool operator<(const FirewallProfileArrayItem& other) const {
    return profile_name < other.profile_name;
  }

  std::u16string profile_name;
  std::u16string profile_visible_name;
};
#endif

}  // namespace Settings
