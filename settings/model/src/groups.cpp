// The group constructors: every member was built from its path and default in declaration order;
// each constructor registers them all, in that order, with one call.
#include "zendra_settings/groups.h"

namespace Settings {

// SameKeys compares two groups index by index, so the argument order is part of a group's
// identity: swapping two entries changes which groups count as equivalent as well as the order of
// loading and saving.
AppAndFileControl::AppAndFileControl() {
  Register(&blocked_apps, &excluded_apps, &excluded_paths, &excluded_paths_by_admin,
           &manual_excluded_objects_enabled, &manual_excluded_objects,
           &realtime_excluded_objects_enabled, &realtime_excluded_objects,
           &quarantine_refresh_time);
}

// Load, Save and CollectObservers reach only what has been registered, so a new member must be
// added here too or it silently stays at its default.
Ransomware::Ransomware() {
  Register(&access_control_activated, &access_control_enabled,
           &advanced_behavior_blocking_activated, &advanced_behavior_blocking_enabled,
           &show_overlay_icon, &protected_paths, &protected_path_unsafe,
           &protected_path_unsafe_system_drive, &add_paths, &add_paths_by_admin, &exclude_paths,
           &protected_path_defaults, &status_add_paths);
}

// The registered pointers address this object's own members, so they hold only while the object
// lives at the same address.
InternalStatistics::InternalStatistics() {
  Register(&base_julian_date, &base_realtime_scanned, &base_realtime_infected,
           &base_process_launches_checked, &base_process_launches_blocked, &daily_counters,
           &summary_counters, &start_time, &activated);
}

Internal::Internal() {
  // The guarded lines carry their own trailing commas and an unconditional member closes the list,
  // so the call is well formed with and without the sensor.
  Register(&scheduled_scanning_last_exec_time, &varnek_protection_status, &virus_protection_status,
           &unload_status, &unload_turnoff_trigger, &unload_turnon_trigger, &app_and_file_control,
           &statistics, &offload_scanning_agent_activated, &offload_scanning_agent_enabled,
           &offload_scanning_agent_connected,
#if ZENDRA_SETTINGS_HAS_SENSOR
           &sensor_activated, &sensor_enabled, &sensor_connected,
#endif
           &security_notify);
}

#if ZENDRA_SETTINGS_HAS_PRODUCT_ROOT

AntiVirus::AntiVirus() {
  Register(&realtime_scanning_enabled, &allow_user_to_unload_products, &decide_action_automatically,
           &web_traffic_scanning_enabled, &submit_sample_enabled, &submit_sample_url,
           &spam_control_activated, &spam_control_enabled);
}

RealtimeScan::RealtimeScan() { Register(&action_on_infection); }

ManualScan::ManualScan() {
  Register(&scan_inside_archives, &scan_only_known_file_types, &priority, &action_on_infection,
           &scan_only_included_extensions_enabled, &included_extensions,
           &excluded_extensions_enabled, &excluded_extensions, &scanning_reports_enabled);
}

ScheduledScan::ScheduledScan() {
  // The schedule is spread over separate keys that are saved one by one; a write that fails midway
  // leaves the others stored, not the whole schedule rolled back.
  Register(&enabled, &scan_inside_compressed_files, &scan_only_known_file_types,
           &run_scanning_with_low_priority, &last_scan_start, &last_scan_end,
           &last_scan_infections_count, &last_scan_result, &last_scan_report_path, &frequency,
           &monday, &tuesday, &wednesday, &thursday, &friday, &saturday, &sunday,
           &first_scan_enabled, &first_scan_day, &second_scan_enabled, &second_scan_day,
           &third_scan_enabled, &third_scan_day, &start, &start_after_idle, &start_hours,
           &start_minutes, &show_to_user);
}

Firewall::Firewall() {
  // The comma before the second guarded part sits inside the guard, because the member above it is
  // the last argument when profiles are off. The call then takes six arguments, and ten when they
  // are on.
  Register(&activated, &enabled, &winfw_enabled, &enabled_by_gpo,
#if ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES
           &profiles,
#endif
           &current_security_level, &current_security_level_name
#if ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES
           ,
           &current_profile_name, &network_isolation_enabled, &automatic_profile_selection_enabled
#endif
  );
}

BrowsingProtection::BrowsingProtection() {
  Register(&enabled, &block_suspicious_websites, &block_illegal_websites,
           &show_link_reputations_on_search_results);
}

BankingProtection::BankingProtection() {
  Register(&enabled, &allow_all_internet_connections, &clear_clipboard_after_banking_session);
}

// With a single property, a match by SameKeys rests on this one path and type.
Sentrel::Sentrel() { Register(&sentrel_enabled); }

Gallowmere::Gallowmere() { Register(&login_enabled); }

PartnerSettings::PartnerSettings() { Register(&icon_png_data, &icon_click_url); }

SoftwareUpdater::SoftwareUpdater() { Register(&postpone_for, &ask_user, &force_in); }

#endif  // ZENDRA_SETTINGS_HAS_PRODUCT_ROOT

}  // namespace Settings
