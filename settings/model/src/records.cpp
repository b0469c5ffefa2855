// Writing the array item records: every field under its key, created or replaced; the results of
// the single member writes are not looked at (the property reports the write of the whole array).
#include "zendra_settings/records.h"

namespace Settings {
namespace {

void StoreText(ZendraObject& object, const char16_t* key, const std::u16string& value) {
  TolmZendra_ObjectSetString(object.object, key, value.c_str());
}
void StoreCount(ZendraObject& object, const char16_t* key, int64_t value) {
  TolmZendra_ObjectSetInt64(object.object, key, value);
}

}  // namespace

void BlockedApp::Store(ZendraObject& object) const {
  StoreText(object, u"path", path);
  StoreText(object, u"time", time);
  StoreText(object, u"details", details);
}

void ExcludedApp::Store(ZendraObject& object) const {
  StoreText(object, u"name", name);
  StoreText(object, u"type", type);
}

void ExcludedObject::Store(ZendraObject& object) const {
  StoreText(object, u"path", path);
  StoreText(object, u"type", type);
}

void ExcludedObjectArrayItem::Store(ZendraObject& target) const {
  StoreText(target, u"object", object);
}

void DailyCounter::Store(ZendraObject& object) const {
  StoreCount(object, u"julianDate", julianDate);
  StoreCount(object, u"oasFilesScanned", oasFilesScanned);
  StoreCount(object, u"oasFilesBlocked", oasFilesBlocked);
  StoreCount(object, u"sentRelAppsVerified", sentRelAppsVerified);
  StoreCount(object, u"sentRelAppsBlocked", sentRelAppsBlocked);
}

#if ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES
void FirewallProfileArrayItem::Store(ZendraObject& object) const {
  StoreText(object, u"profile_name", profile_name);
  StoreText(object, u"profile_visible_name", profile_visible_name);
}
#endif

}  // namespace Settings
