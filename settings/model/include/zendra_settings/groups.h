// The setting groups of the protection programs: each binds a fixed list of full settings paths
// to typed members, in a fixed order, with fixed defaults, and registers them with itself. A group
// has no behaviour of its own: loading, saving, constraints and notifications are the model's.
// Thread-safety: built and destroyed on one thread; afterwards each member locks itself.
#pragma once

#include <set>
#include <string>

#include "zendra_settings/program.h"
#include "zendra_settings/property.h"
#include "zendra_settings/property_set.h"
#include "zendra_settings/records.h"

namespace Settings {

using ZendraSettings::Model;
using ZendraSettings::Property;
using ZendraSettings::PropertySet;
using ZendraSettings::StringList;
using ZendraSettings::TimePoint;

// ---- Application and folder protection ------------------------------------------------------

class AppAndFileControl : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::AppAndFileControl";
  // The constructor has to hand each member to Register(), which sets the member's parent and
  // files it in the tree. A member left out keeps a null parent, so RootHandle() falls back to the
  // member's own null handle, and Load(), Save() and CollectObservers() on the tree never reach
  // it. The same holds for the other groups below.
  AppAndFileControl();

  // Within one tree a path and store type should belong to one member. CollectObservers() keeps
  // one observer per pair, so a second member with the same key would still load, but only the
  // first in walk order would get change notifications.
  PropertySet<BlockedApp> blocked_apps{u"windows.varnek.internal.blocked_apps", {}};
  PropertySet<ExcludedApp> excluded_apps{u"windows.varnek.internal.excluded_apps", {}};
  PropertySet<ExcludedObject> excluded_paths{u"windows.varnek.internal.excluded_paths", {}};
  // Plain strings, unlike the ExcludedObject records of excluded_paths. The two lists have
  // separate keys and are not merged here, so code that needs both has to read both.
  Property<StringList> excluded_paths_by_admin{
      u"windows.scanning_exclusions.excluded_paths_by_admin", {}};
  // The switch and its list are separate keys with separate locks. The list can hold entries while
  // the switch is false, and two Get() calls in a row can straddle an update, pairing an old
  // switch with a new list.
  Property<bool> manual_excluded_objects_enabled{
      u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects_enabled",
      false};
  PropertySet<ExcludedObjectArrayItem> manual_excluded_objects{
      u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects", {}};
  // Adjacent literals join without a separator, so this path ends in "excluded_objects_enabled".
  // The underscore that closes the first piece belongs to the key; dropping it would bind a
  // different path.
  Property<bool> realtime_excluded_objects_enabled{
      u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects_"
      u"enabled",
      false};
  PropertySet<ExcludedObjectArrayItem> realtime_excluded_objects{
      u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects", {}};
  Property<int64_t> quarantine_refresh_time{u"status.windows.quarantine.refresh_time", 0};
};

// Groups two switch pairs with opposite defaults and several path lists. The lists under
// "internal", the plain ones, the "by_admin" one and the "status" one are distinct keys, so a
// change to one leaves the others as they were.
class Ransomware : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::Ransomware";
  Ransomware();

  Property<bool> access_control_activated{u"windows.access_control.activated", false};
  Property<bool> access_control_enabled{u"windows.access_control.enabled", false};
  // This pair starts as true, while the access control pair above starts as false. Before a load
  // the two features therefore read differently.
  Property<bool> advanced_behavior_blocking_activated{
      u"windows.advanced_behavior_blocking.activated", true};
  Property<bool> advanced_behavior_blocking_enabled{u"windows.advanced_behavior_blocking.enabled",
                                                    true};
  Property<bool> show_overlay_icon{u"windows.access_control.protected_paths.show_overlay_icon",
                                   false};
  Property<StringList> protected_paths{u"windows.access_control.internal.protected_paths", {}};
  Property<StringList> protected_path_unsafe{
      u"windows.access_control.internal.protected_path_unsafe", {}};
  Property<std::u16string> protected_path_unsafe_system_drive{
      u"windows.access_control.internal.protected_path_unsafe_system_drive", u""};
  Property<StringList> add_paths{u"windows.access_control.protected_paths.add_paths", {}};
  Property<StringList> add_paths_by_admin{
      u"windows.access_control.protected_paths.add_paths_by_admin", {}};
  Property<StringList> exclude_paths{u"windows.access_control.protected_paths.exclude_paths", {}};
  Property<StringList> protected_path_defaults{
      u"windows.access_control.internal.protected_path_defaults", {}};
  // Same path as add_paths with "status." in front, yet a different key. Handlers match the exact
  // path, so one added for "windows.access_control.protected_paths.add_paths" does not run when
  // this value changes.
  Property<StringList> status_add_paths{u"status.windows.access_control.protected_paths.add_paths",
                                        {}};
};

// ---- Internal state and statistics ----------------------------------------------------------

class InternalStatistics : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::InternalStatistics";
  InternalStatistics();

  // The date and the four base counts below are five keys, and each notification carries one path.
  // A handler on one of them can run while the others still hold their previous values.
  Property<int> base_julian_date{u"windows.varnek.internal.statistics.base.julian_date", 0};
  Property<int> base_realtime_scanned{
      u"windows.varnek.internal.statistics.base.realtime_scanning.scanned", 0};
  Property<int> base_realtime_infected{
      u"windows.varnek.internal.statistics.base.realtime_scanning.infected", 0};
  Property<int> base_process_launches_checked{
      u"windows.varnek.internal.statistics.base.hips.process_launches.checked", 0};
  Property<int> base_process_launches_blocked{
      u"windows.varnek.internal.statistics.base.hips.process_launches.blocked", 0};
  // Both counter sets hold the same record type, so the compiler cannot catch a mix-up between
  // daily_counters and summary_counters; only the path tells them apart.
  PropertySet<DailyCounter> daily_counters{u"windows.varnek.internal.statistics.daily_counters",
                                           {}};
  PropertySet<DailyCounter> summary_counters{u"windows.varnek.internal.statistics.summary_counters",
                                             {}};
  // Plain seconds as stored, not a time point.
  Property<int64_t> start_time{u"windows.varnek.internal.statistics.start_time", 0};
  Property<bool> activated{u"windows.varnek.internal.statistics.activated", false};
};

// The one group here that contains other groups. The sensor members exist only in some programs,
// so the class layout depends on ZENDRA_SETTINGS_PROGRAM, and all sources linked into one program
// must be compiled with the same value.
class Internal : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::Internal";
  Internal();

  // The shell extension counts the product as enabled exactly when the loaded unload status is
  // "On" (exact length and case).
  bool IsProductEnabled() const { return unload_status.Get() == u"On"; }

  // Kept apart from the last_scan_start and last_scan_end of ScheduledScan, which are other paths.
  // The shell extension build has this member but not the ScheduledScan group.
  Property<TimePoint> scheduled_scanning_last_exec_time{
      u"windows.varnek.internal.scheduled_scanning.last_exec_time", TimePoint()};
  // A narrow string that reads "OK" before anything is loaded, so that text alone does not show
  // that the store has answered. unload_status below is UTF-16, so its comparisons need u""
  // literals.
  Property<std::string> varnek_protection_status{u"status.windows.av.varnek_protection_status",
                                                 "OK"};
  Property<int> virus_protection_status{u"status.windows.av.virus_protection_status", 32};
  // Empty by default, so IsProductEnabled() is false until a load or notification brings "On". The
  // listener updates the property before it runs the handlers, so a handler on this path already
  // sees the new answer.
  Property<std::u16string> unload_status{u"windows.varnek.internal.unload_status", u""};
  // The two triggers are integers under different paths. Reacting to both takes two AddHandler()
  // calls, one per path.
  Property<int> unload_turnoff_trigger{u"windows.varnek.internal.unload_turnoff_trigger", 0};
  Property<int> unload_turnon_trigger{u"windows.varnek.internal.unload_turnon_trigger", 0};
  // Held by value but adopted as a child group, so its parent is this object. The walk takes a
  // group's own properties first, so security_notify, though declared further down, is visited
  // before anything in here.
  AppAndFileControl app_and_file_control;
  InternalStatistics statistics;
  Property<bool> offload_scanning_agent_activated{u"windows.offload_scanning_agent.activated",
                                                  false};
  Property<bool> offload_scanning_agent_enabled{u"windows.offload_scanning_agent.enabled", false};
  Property<bool> offload_scanning_agent_connected{u"internal.offload_scanning_agent.connected",
                                                  false};
#if ZENDRA_SETTINGS_HAS_SENSOR
  // Absent when the program is Gorvath. Any use of these three members, including their
  // registration in the constructor, needs the same #if or that build fails to compile.
  Property<bool> sensor_activated{u"status.windows.sensor.activated", false};
  Property<bool> sensor_enabled{u"status.windows.sensor.enabled", false};
  Property<bool> sensor_connected{u"status.windows.sensor.connected", false};
#endif
  Property<std::u16string> security_notify{u"windows.notifications.security.notify", u""};
};

#if ZENDRA_SETTINGS_HAS_PRODUCT_ROOT

// ---- Scanning -------------------------------------------------------------------------------

class AntiVirus : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::AntiVirus";
  AntiVirus();

  Property<bool> realtime_scanning_enabled{u"windows.realtime_scanning.scanning_enabled", true};
  Property<bool> allow_user_to_unload_products{
      u"windows.general_settings.allow_user_to_unload_products", false};
  Property<bool> decide_action_automatically{
      u"windows.realtime_scanning.file_scanning.decide_action_automatically", true};
  Property<bool> web_traffic_scanning_enabled{u"windows.web_traffic_scanning.enabled", true};
  Property<bool> submit_sample_enabled{u"windows.submit_sample.enabled", false};
  Property<std::string> submit_sample_url{u"windows.submit_sample.url", ""};
  Property<bool> spam_control_activated{u"windows.email_scanning.spam_control.activated", false};
  Property<bool> spam_control_enabled{u"windows.email_scanning.spam_control.enabled", false};
};

// A group of its own although AntiVirus also binds paths under
// windows.realtime_scanning.file_scanning. Groups follow the key list, not the path prefix.
class RealtimeScan : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::RealtimeScan";
  RealtimeScan();

  Property<std::string> action_on_infection{
      u"windows.realtime_scanning.file_scanning.action_on_infection", ""};
};

class ManualScan : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::ManualScan";
  ManualScan();

  Property<bool> scan_inside_archives{u"windows.manual_scanning.scan_inside_archives", true};
  // True here, while the member of the same name in ScheduledScan defaults to false. The two scans
  // have separate keys and do not share this choice.
  Property<bool> scan_only_known_file_types{u"windows.manual_scanning.scan_only_known_file_types",
                                            true};
  // A flag, not a level: the store holds only true or false under this path.
  Property<bool> priority{u"windows.manual_scanning.priority", true};
  Property<std::string> action_on_infection{u"windows.manual_scanning.action_on_infection", ""};
  // Each extension filter is a switch plus a string with its own key. The string keeps its content
  // while the switch is false, so test the switch before using the string.
  Property<bool> scan_only_included_extensions_enabled{
      u"windows.manual_scanning.scan_only_included_extensions_enabled", false};
  Property<std::string> included_extensions{u"windows.manual_scanning.included_extensions", ""};
  Property<bool> excluded_extensions_enabled{u"windows.manual_scanning.excluded_extensions_enabled",
                                             false};
  Property<std::string> excluded_extensions{u"windows.manual_scanning.excluded_extensions", ""};
  // Its path lies under windows.datapipeline, so code that selects this group's keys by the prefix
  // "windows.manual_scanning." would miss it.
  Property<bool> scanning_reports_enabled{u"windows.datapipeline.scanning_reports.enabled", true};
};

class ScheduledScan : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::ScheduledScan";
  ScheduledScan();

  Property<bool> enabled{u"windows.scheduled_scanning.enabled", false};
  Property<bool> scan_inside_compressed_files{
      u"windows.scheduled_scanning.scan_inside_compressed_files", true};
  Property<bool> scan_only_known_file_types{
      u"windows.scheduled_scanning.scan_only_known_file_types", false};
  Property<bool> run_scanning_with_low_priority{
      u"windows.scheduled_scanning.run_scanning_with_low_priority", true};
  // The five last_scan members sit under "status." while the schedule itself sits under
  // "windows.". They are updated one notification at a time, so a start time can briefly stand
  // beside the previous scan's end, count or result.
  Property<TimePoint> last_scan_start{u"status.windows.scheduled_scanning.last_scan.start",
                                      TimePoint()};
  Property<TimePoint> last_scan_end{u"status.windows.scheduled_scanning.last_scan.end",
                                    TimePoint()};
  Property<int> last_scan_infections_count{
      u"status.windows.scheduled_scanning.last_scan.infections_count", 0};
  Property<std::string> last_scan_result{u"status.windows.scheduled_scanning.last_scan.result", ""};
  Property<std::string> last_scan_report_path{
      u"status.windows.scheduled_scanning.last_scan.report_path", ""};
  Property<std::string> frequency{u"windows.scheduled_scanning.scan_frequency.frequency", ""};
  // Seven independent flags, all false by default, so no weekday is chosen before a load. Nothing
  // here ties them to the value of frequency.
  Property<bool> monday{u"windows.scheduled_scanning.scan_frequency.weekly_frequency.monday",
                        false};
  Property<bool> tuesday{u"windows.scheduled_scanning.scan_frequency.weekly_frequency.tuesday",
                         false};
  Property<bool> wednesday{u"windows.scheduled_scanning.scan_frequency.weekly_frequency.wednesday",
                           false};
  Property<bool> thursday{u"windows.scheduled_scanning.scan_frequency.weekly_frequency.thursday",
                          false};
  Property<bool> friday{u"windows.scheduled_scanning.scan_frequency.weekly_frequency.friday",
                        false};
  Property<bool> saturday{u"windows.scheduled_scanning.scan_frequency.weekly_frequency.saturday",
                          false};
  Property<bool> sunday{u"windows.scheduled_scanning.scan_frequency.weekly_frequency.sunday",
                        false};
  // Three slots, each a switch and a day. The defaults are days 1, 10 and 20 with every switch
  // off, so a day number alone does not mean a scan is planned. No range is checked here.
  Property<bool> first_scan_enabled{
      u"windows.scheduled_scanning.scan_frequency.monthly_frequency.first_scan.enabled", false};
  Property<int> first_scan_day{
      u"windows.scheduled_scanning.scan_frequency.monthly_frequency.first_scan.day", 1};
  Property<bool> second_scan_enabled{
      u"windows.scheduled_scanning.scan_frequency.monthly_frequency.second_scan.enabled", false};
  Property<int> second_scan_day{
      u"windows.scheduled_scanning.scan_frequency.monthly_frequency.second_scan.day", 10};
  Property<bool> third_scan_enabled{
      u"windows.scheduled_scanning.scan_frequency.monthly_frequency.third_scan.enabled", false};
  Property<int> third_scan_day{
      u"windows.scheduled_scanning.scan_frequency.monthly_frequency.third_scan.day", 20};
  Property<std::string> start{u"windows.scheduled_scanning.start_scanning.start", ""};
  Property<std::string> start_after_idle{
      u"windows.scheduled_scanning.start_scanning.start_after_idle", ""};
  // Hours and minutes are separate 64-bit keys. Moving 09:45 to 10:15 takes two notifications; if
  // the hours come first, a handler on that path reads 10 and 45, a time nobody set.
  Property<int64_t> start_hours{u"windows.scheduled_scanning.start_scanning.start_time.hours", 0};
  Property<int64_t> start_minutes{u"windows.scheduled_scanning.start_scanning.start_time.minutes",
                                  0};
  Property<bool> show_to_user{u"windows.scheduled_scanning.show_to_user", true};
};

// ---- Protection features --------------------------------------------------------------------

class Firewall : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::Firewall";
  Firewall();

  Property<bool> activated{u"windows.firewall.activated", false};
  Property<bool> enabled{u"windows.firewall.enabled", false};
  Property<bool> winfw_enabled{u"windows.firewall.winfw_enabled", false};
  // Read from a "status." path, apart from the enabled setting above, so the two can differ.
  Property<bool> enabled_by_gpo{u"status.windows.firewall.enabled_by_gpo", false};
#if ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES
  // Built only for Tavrel. Gorvath has this group without the profile members, and Corvash has no
  // Firewall group at all, so shared code has to test the macro before it names them.
  PropertySet<FirewallProfileArrayItem> profiles{u"windows.firewall.profiles", {}};
#endif
  // This and the level's name stay outside the #if blocks on either side, so both programs that
  // have the group can read them.
  Property<std::u16string> current_security_level{u"status.windows.firewall.current_security_level",
                                                  u""};
  Property<std::u16string> current_security_level_name{
      u"status.windows.firewall.current_security_level_name", u""};
#if ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES
  // The current profile name is under "windows.firewall", unlike the current security level, which
  // is under "status.windows.firewall". A path built by analogy with the other would miss.
  Property<std::u16string> current_profile_name{u"windows.firewall.current_profile_name", u""};
  Property<bool> network_isolation_enabled{u"status.windows.firewall.network_isolation.enabled",
                                           false};
  Property<bool> automatic_profile_selection_enabled{
      u"windows.firewall.automatic_profile_selection.enabled", false};
#endif
};

class BrowsingProtection : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::BrowsingProtection";
  BrowsingProtection();

  Property<bool> enabled{u"windows.browsing_protection.enabled", true};
  Property<bool> block_suspicious_websites{u"windows.browsing_protection.block_suspicious_websites",
                                           true};
  // The one switch in this group that is off by default; the other three start as true.
  Property<bool> block_illegal_websites{u"windows.browsing_protection.block_illegal_websites",
                                        false};
  Property<bool> show_link_reputations_on_search_results{
      u"windows.browsing_protection.show_link_reputations_on_search_results", true};
};

// Its paths lie below the browsing protection's, but it is a group of its own.
class BankingProtection : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::BankingProtection";
  BankingProtection();

  // Distinct from BrowsingProtection::enabled despite the shared prefix. Changing one neither
  // updates the other nor runs its handlers.
  Property<bool> enabled{u"windows.browsing_protection.banking_protection.enabled", true};
  Property<bool> allow_all_internet_connections{
      u"windows.browsing_protection.banking_protection.allow_all_internet_connections", false};
  Property<bool> clear_clipboard_after_banking_session{
      u"windows.browsing_protection.banking_protection.clear_clipboard_after_banking_session",
      true};
};

class Sentrel : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::Sentrel";
  Sentrel();

  Property<bool> sentrel_enabled{u"windows.realtime_scanning.sentrel.sentrel_enabled", true};
};

class Gallowmere : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::Gallowmere";
  Gallowmere();

  // The path says "trellan", not the class name, so search for the path when looking for other
  // users of this key.
  Property<bool> login_enabled{u"windows.trellan.login.enabled", false};
};

class PartnerSettings : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::PartnerSettings";
  PartnerSettings();

  // These paths start with "common.", unlike the "windows.", "status.windows." and "internal."
  // paths elsewhere. The image data is held as a UTF-16 string, not as raw bytes.
  Property<std::u16string> icon_png_data{u"common.partner_settings.icon_png_data", u""};
  Property<std::u16string> icon_click_url{u"common.partner_settings.icon_click_url", u""};
};

class SoftwareUpdater : public Model {
 public:
  static constexpr char16_t kClassName[] = u"Settings::SoftwareUpdater";
  SoftwareUpdater();

  // postpone_for and force_in are bare integers whose unit is not expressed here, and both default
  // to 0. They and ask_user are separate keys, so a change to all three arrives in steps.
  Property<int> postpone_for{u"windows.software_updater.installation.reboot.postpone_for", 0};
  Property<bool> ask_user{u"windows.software_updater.installation.reboot.ask_user", false};
  Property<int> force_in{u"windows.software_updater.installation.reboot.force_in", 0};
};

#endif  // ZENDRA_SETTINGS_HAS_PRODUCT_ROOT

}  // namespace Settings
