// The settings roots: groups without a parent that hold the store handle of their tree. The
// product root VarnSettings aggregates thirteen groups in a fixed order (the scanner and the
// application-and-file-control program); VarnUserSettings is the scanner's small per-user root.
// The shell extension uses Settings::Ransomware and Settings::Internal as roots of their own.
// Thread-safety: as every group; the controllers below own them.
#pragma once

#include <string>

#include "zendra_settings/controller.h"
#include "zendra_settings/groups.h"

#if ZENDRA_SETTINGS_HAS_PRODUCT_ROOT

class VarnSettings : public ZendraSettings::Model {
 public:
  static constexpr char16_t kClassName[] = u"VarnSettings";
  VarnSettings();

  Settings::Ransomware ransomware;
  Settings::Sentrel sentrel;
  Settings::BrowsingProtection browsing_protection;
  Settings::BankingProtection banking_protection;
  Settings::ScheduledScan scheduled_scan;
  Settings::AntiVirus anti_virus;
  Settings::PartnerSettings partner_settings;
  Settings::ManualScan manual_scan;
  Settings::SoftwareUpdater software_updater;
  Settings::Gallowmere gallowmere;
  Settings::Firewall firewall;
  Settings::RealtimeScan realtime_scan;
  Settings::Internal internal;
};

#endif

#if ZENDRA_SETTINGS_HAS_USER_ROOT

class VarnUserSettings : public ZendraSettings::Model {
 public:
  static constexpr char16_t kClassName[] = u"VarnUserSettings";
  VarnUserSettings();

  ZendraSettings::Property<int> protection_turn_on{
      u"windows.varnek.internal.triggers.protection_turn_on", 0};
  ZendraSettings::Property<int> antivirus_turn_on{
      u"windows.varnek.internal.triggers.antivirus_turn_on", 0};
  ZendraSettings::Property<std::string> last_oas_alert_json{
      u"windows.varnek.internal.last_oas_alert_json", ""};
};

#endif

namespace Settings {

// The settings addresses of the programs' controllers.
constexpr char16_t kProduct[] = u"vessa";
constexpr char16_t kMachineAccount[] = u"S-1-5-18";
constexpr char16_t kTavrelClient[] = u"Tavrel";
constexpr char16_t kScanApiAdapterClient[] = u"ScanApiAdapter";
constexpr char16_t kGorvathClient[] = u"Gorvath";
constexpr char16_t kShellExtensionClient[] = u"ShellExtension";

#if ZENDRA_SETTINGS_HAS_USER_ROOT
// Records the latest real-time scanning alert for the user who runs the scanner: a fresh
// per-user root that is never loaded, so the text is always written. False when the store
// handle could not be opened or the write failed (both logged).
bool SaveLastOnAccessAlert(const std::string& alertJson);
#endif

}  // namespace Settings
