/*
 * Registers the members of two root models, each built only under its own switch, and stores a
 * single alert text through a controller that lives just for that call.
 */
#include "zendra_settings/roots.h"

#if ZENDRA_SETTINGS_HAS_PRODUCT_ROOT
VarnSettings::VarnSettings() {
  Register(&ransomware, &sentrel, &browsing_protection, &banking_protection, &scheduled_scan,
           &anti_virus, &partner_settings, &manual_scan, &software_updater, &gallowmere, &firewall,
           &realtime_scan, &internal);
}
#endif

#if ZENDRA_SETTINGS_HAS_USER_ROOT
VarnUserSettings::VarnUserSettings() {
  Register(&protection_turn_on, &antivirus_turn_on, &last_oas_alert_json);
}

namespace Settings {

bool SaveLastOnAccessAlert(const std::string& alertJson) {
  // An empty account names the caller's own: the store serves the scanner's user.
  ZendraSettings::Controller<VarnUserSettings> controller(kProduct, u"", kScanApiAdapterClient,
                                                          false);
  VarnUserSettings& root = controller.Get();
  root.last_oas_alert_json.Set(alertJson);
  // A failed open ends here without a write. Only this property is saved, so other stored values
  // stay untouched.
  return controller.IsValid() && root.last_oas_alert_json.Save();
}

}  // namespace Settings
#endif
