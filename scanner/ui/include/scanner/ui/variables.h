// The user-interface variables and texts that the scanner shares with the product's graphical
// user interface, and those of its own parts. Process-wide constants; the identifiers are built
// from these texts where a part uses them. Thread-safe: constant.
#pragma once

#include <array>

namespace tavrel::ui {

// The variables the scanner's parts write or read through the data peer.
inline constexpr char kDoneCleanTrigger[] = "@Triggers:done_clean";
// This is a bare section path, with neither the leading "@" nor the ":name" part that whole
// identifiers such as kOnDemandScanState carry. It has to be paired with a separate variable name
// before it denotes one variable; in the whole form, the section with "total" would read
// "@AntiVirus\OdsCleaner:total". The doubled backslash in the source is a single backslash in the
// text.
inline constexpr char kCleanerSection[] = "AntiVirus\\OdsCleaner";
// From here to kCleanerRebootNeeded the texts are bare variable names without section or colon.
// Passing one where a whole identifier is expected would lose the section.
inline constexpr char kCleanerCleaned[] = "cleaned";
inline constexpr char kCleanerFailed[] = "failed";
inline constexpr char kCleanerProcessed[] = "processed";
inline constexpr char kCleanerTotal[] = "total";
// The underscore spelling is part of the shared name, as it is in reboot_needed; a changed
// spelling would name a different variable.
inline constexpr char kCleanerPercentDone[] = "percent_done";
inline constexpr char kCleanerRebootNeeded[] = "reboot_needed";
// A whole identifier: "@", the section path, a colon, then the variable's name. Here the section
// is "AntiVirus\OnDemandScan" and the name is "state".
inline constexpr char kOnDemandScanState[] = "@AntiVirus\\OnDemandScan:state";
// A bare name again, although it stands between two whole identifiers: it says nothing about its
// section, so the code that uses it must supply one.
inline constexpr char kCleaningDone[] = "cleaning_done";
// The section is one level deeper than that of kOnDemandScanState: "Report" belongs to the path
// and only "url" is the name, because the colon marks where the section ends.
inline constexpr char kReportUrl[] = "@AntiVirus\\OnDemandScan\\Report:url";
// The same text stands in kSharedVariables below. The two are separate literals that nothing ties
// together, so a change of spelling has to be made in both.
inline constexpr char kReportCreatedTrigger[] = "@AntiVirus\\Reports\\Triggers:report_created";
inline constexpr char kEngines[] = "@DatabaseVersion\\Statistics:engines";
// Also listed in kSharedVariables under the same spelling; keep the two literals equal.
inline constexpr char kScanningPlatformConnected[] = "@AntiVirus\\ScanningPlatform:connected";
// Repeated in kSharedVariables as well. The values to compare it with are the status words below,
// which are UTF-16 while this identifier is a narrow string, so the two kinds need different
// conversions.
inline constexpr char kProductStatus[] = "@Varnek\\Status:status";

// The product status words the engine adapter compares with.
inline constexpr char16_t kStatusOn[] = u"On";
// Compare the whole word: "TurningOff" ends in "Off" and "TurningOn" ends in "On", so a test on
// the ending would take a transition for a finished state.
inline constexpr char16_t kStatusOff[] = u"Off";
// A state of its own, distinct from kStatusOn; code that tests only for "On" treats a product that
// is still turning on as not on.
inline constexpr char16_t kStatusTurningOn[] = u"TurningOn";
inline constexpr char16_t kStatusTurningOff[] = u"TurningOff";
// A section with its "@" but without a variable name.
// LocalizationReaderTOLMCustomization::GetLocalizationString drops one leading "@", so this text
// reaches the customization reader as "Localization\AntiVirus".
inline constexpr char kLocalizationAntiVirus[] = "@Localization\\AntiVirus";

// The user groups and notification names of the shared table.
inline constexpr std::array<const char16_t*, 3> kUserGroups = {u"admin_users", u"all_users",
                                                               u"nobody"};

// The size is written out and must follow the list: with more than 32 texts the array does not
// compile, while with fewer the last entries silently become null pointers that a loop over the
// table would follow. Names must be matched whole, since some begin with another one:
// "oas.harmful" is also the start of "oas.harmful.failed". The same rule on the size holds for the
// other fixed-size tables here.
inline constexpr std::array<const char16_t*, 32> kNotificationNames = {
    u"sentrel.allowed",
    u"sentrel.exploit",
    u"sentrel.harmful",
    u"sentrel.potentially_unwanted",
    u"sentrel.ransomware",
    u"sentrel.unwanted",
    u"oas.access_control",
    u"oas.harmful",
    u"oas.harmful.failed",
    u"oas.harmful.miniscan.end.restart",
    u"oas.harmful.miniscan.start",
    u"oas.potentially_unwanted",
    u"oas.potentially_unwanted.allowed",
    u"oas.potentially_unwanted.allowed.wts",
    u"oas.unwanted.miniscan.end.cleaned",
    u"oas.unwanted.miniscan.end.failed",
    u"oas.unwanted.miniscan.end.restart",
    u"oas.unwanted.miniscan.start",
    u"offload_scanning_agent_connection_error",
    u"offload_scanning_agent_connection_ok",
    u"scheduled_scan.end",
    u"scheduled_scan.end.cleaned",
    u"scheduled_scan.end.issues",
    u"scheduled_scan.start",
    u"status.antivirus_off",
    u"status.malfunction",
    u"status.firewall_off",
    u"status.updates_old",
    u"status.updates_very_old",
    u"wts.harmful",
    u"wts.potentially_unwanted",
    u"wts.unwanted",
};

// The shared variables of the product's user interface that the scanner knows by name.
inline constexpr std::array<const char*, 106> kSharedVariables = {
    "@Varnek\\ApplicationAndFileControl:access_control_enabled",
    "@Varnek\\ApplicationAndFileControl:advanced_behavior_blocking_switch",
    "@Varnek\\ApplicationAndFileControl:advanced_behavior_blocking_switch_readonly",
    "@CommonSettings\\Triggers:full_check_now",
    "@Triggers\\Windows:close_quarantine",
    "@Triggers\\Windows:close_all_at_turn_off",
    "@Triggers\\Windows:close_all",
    "@Triggers\\Windows:firewall_uac_elevation_failed",
    "@Triggers\\Windows:show_main_window",
    "@AntiVirus\\Status:sen_trel",
    "@AntiVirus\\Status:protection",
    "@Varnek\\Triggers:uac_elevation_request",
    "@Varnek\\Triggers:turned_on",
    "@Varnek\\Triggers:turn_off",
    "@Varnek\\Triggers:turn_on_antivirus",
    "@Varnek\\Triggers:turn_on",
    "@Varnek\\Triggers:uac_unelevate_user",
    "@FlyerPlugin\\Triggers:uac_elevation_failed",
    "@Overallstatus:overall_status",
    "@Overallstatus:overall_status_level",
    "@Overallstatus:protection_state",
    "@Overallstatus:sub_status",
    "@Varnek\\Status:turn_on_off_direction",
    "@Varnek\\Status:status",
    "@Varnek\\Status:uac_user_elevated",
    "@NotificationsHistory:linkClicked",
    "@HIPS\\Status:protection_switch",
    "@WinFirewall\\Settings:allow_profile_selection",
    "@WinFirewall\\Settings:automatic_profile_selection_enabled",
    "@WinFirewall\\Settings:current_profile_visible_name",
    "@WinFirewall\\Settings:network_isolation_enabled",
    "@WinFirewall\\Settings:profile_name_list",
    "@WinFirewall\\Settings:profile_name_readonly",
    "@WinFirewall\\Settings:profile_visible_name_list",
    "@WinFirewall\\Settings:selected_profile_name",
    "@WinFirewall\\Settings:show",
    "@Localization\\Varnek\\Event\\Infection:Domain",
    "@Localization\\Varnek\\Event\\Infection:File",
    "@Localization\\Varnek\\Event\\Infection:Path",
    "@Localization\\Varnek\\Event\\Infection:Reason",
    "@AntiVirus\\MiniScan\\Quarantine:updated",
    "@AntiVirus\\Riskware:deleted_file_path",
    "@AntiVirus\\Riskware:excluded_file_path",
    "@AntiVirus\\Riskware:excluded_infection_name",
    "@AntiVirus\\Riskware:excluded_item_name",
    "@AntiVirus\\Riskware:applies_to_file",
    "@AntiVirus\\Riskware:pending_user_decision_on_file",
    "@AntiVirus\\Riskware:pending_user_decision_on_infection_name",
    "@AntiVirus\\Riskware:trigger_create_delete",
    "@AntiVirus\\Riskware:trigger_delete_cancel",
    "@AntiVirus\\Riskware:trigger_create_exclude",
    "@AntiVirus\\Riskware:trigger_exclude_cancel",
    "@AntiVirus\\Riskware:trigger_delete_confirm",
    "@AntiVirus\\Riskware:trigger_delete_file",
    "@AntiVirus\\Riskware:trigger_exclude_confirm",
    "@AntiVirus\\Riskware:trigger_exclude_file",
    "@AntiVirus\\Flyer\\ScheduledScan:malw_all_cleaned",
    "@AntiVirus\\Flyer\\ScheduledScan:malw_found",
    "@AntiVirus\\Flyer\\ScheduledScan:report",
    "@AntiVirus\\Flyer\\ScheduledScan\\Triggers:abort",
    "@AntiVirus\\Flyer\\ScheduledScan\\Triggers:aborted",
    "@AntiVirus\\Flyer\\ScheduledScan\\Triggers:show_report",
    "@TRABO\\Reboot:reboot",
    "@TRABO\\Reboot:reboot_confirmed",
    "@AntiVirus\\CSSAnimations:run_animations",
    "@Localization\\ApplicationAndFileControl\\BlockedApps:reason",
    "@AntiVirus\\Tools:buttons_disabled",
    "@AntiVirus\\Tools:buttons_locked",
    "@Localization\\AntiVirus:descriptionUrl",
    "@AntiVirus\\OnDemandScan:delayed_scan",
    "@VessaBanking\\Data:no_clipboard_clear",
    "@Product\\Customization:AllowFirewallProfileSelection",
    "@ManagementAgent:remotely_managed",
    "@Triggers\\Settings:sentrel_elevate",
    "@Triggers\\Settings:email_scanning_settings",
    "@Triggers\\Settings:exclusions_elevate",
    "@Triggers\\Settings:firewall_elevate",
    "@Triggers\\Settings:scan_settings_elevate",
    "@Triggers\\Settings:ransomware_elevate",
    "@Triggers\\Settings:security",
    "@EventHistory\\Triggers:show_ui",
    "@AntiVirus\\Reports\\Triggers:report_created",
    "@AntiVirus\\Reports\\Triggers:show_last_scan_report",
    "@HIPS\\Settings:show_app_permissions",
    "@AntiVirus\\Settings\\SentrelPage:show",
    "@AntiVirus\\Settings\\Exclusions:show",
    "@AntiVirus\\Settings\\ManualScan:show",
    "@Help:showPage",
    "@AntiVirus\\Settings\\RansomwareSettingsPage:show",
    "@AntiVirus\\ScanningPlatform:connected",
    "@AntiVirus\\Statistics:days_from_last_scan",
    "@AntiVirus\\Statistics:scheduled_icon",
    "@AntiVirus\\Statistics:scheduled_on",
    "@AntiVirus\\Statistics:scheduled_result_date",
    "@System\\OS\\Type:is_server",
    "@System\\OS\\UserAccessControl:is_uac",
    "@System\\User:is_admin",
    "@System\\User:is_guest",
    "@System\\User:has_split_token",
    "@System\\User:is_limited",
    "@System\\User:sess_id",
    "@AntiVirus\\Dialog\\Triggers:accepted",
    "@AntiVirus\\Dialog\\Triggers:rejected",
    "@Varn\\Settings\\Triggers:ui_closed",
    "@Varn\\Settings\\Triggers:save",
    "@AntiVirus\\Triggers:reboot",
};

// The names of the stored outcome of a scheduled scan, by exit code.
inline constexpr std::array<const char*, 6> kExitCodeNames = {
    "success", "invalid_argument", "failed", "infections_found", "skipped", "aborted"};

}  // namespace tavrel::ui
