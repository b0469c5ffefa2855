// Every setting group's keys, member types, defaults and order, checked against one table for the
// three programs; each program's build of the groups runs this test and keeps the rows that are
// its own.
#include "zendra_settings/groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norv/string.h"
#include "zendra_settings/roots.h"

namespace {

using ZendraSettings::Model;
using ZendraSettings::Property;
using ZendraSettings::PropertyBase;
using ZendraSettings::PropertySet;
using ZendraSettings::StringList;
using ZendraSettings::TimePoint;

// Each program owns one bit and the rest are unions: ALL is 7, TG is 5, TC is 3. A row marked TC
// is kept for T (3 & 1) and for C (3 & 2) but dropped for G (3 & 4 is 0). A further program would
// need a bit of its own, 8, and a place in each mask that covers it.
constexpr unsigned T = 1, C = 2, G = 4, ALL = T | C | G, TG = T | G, TC = T | C;

// Yields exactly one bit, fixed at compile time, so the same table gives different expectations in
// each program's build.
constexpr unsigned ThisProgram() {
  // G is the fall-through: a ZENDRA_SETTINGS_PROGRAM value that equals neither of the two named
  // ones is checked against the G rows.
  return ZENDRA_SETTINGS_PROGRAM == ZENDRA_SETTINGS_TAVREL    ? T
         : ZENDRA_SETTINGS_PROGRAM == ZENDRA_SETTINGS_CORVASH ? C
                                                              : G;
}

// One expected member. Expected() turns a row into the same "path = value" text that Members()
// builds from a live group, so the spelling of the value has to match what Describe() returns,
// character for character.
struct Row {
  // The name without the "Settings::" prefix. CheckGroup() looks rows up by it and adds the prefix
  // itself when it compares the class name.
  const char* group;
  // The full key in UTF-8; the members hold theirs as wide text, which is converted before the
  // comparison.
  const char* path;
  // Member kind and default: bool, int, int64, time (ticks), text (UTF-8), wide, list, set.
  const char* value;
  // A mask of the program bits above; the row counts when it shares a bit with ThisProgram().
  unsigned programs;
};

// The groups' tables, in each group's declaration order.
const Row kRows[] = {
    // Settings::AntiVirus
    {"AntiVirus", "windows.realtime_scanning.scanning_enabled", "bool true", TG},
    {"AntiVirus", "windows.general_settings.allow_user_to_unload_products", "bool false", TG},
    {"AntiVirus", "windows.realtime_scanning.file_scanning.decide_action_automatically",
     "bool true", TG},
    {"AntiVirus", "windows.web_traffic_scanning.enabled", "bool true", TG},
    {"AntiVirus", "windows.submit_sample.enabled", "bool false", TG},
    {"AntiVirus", "windows.submit_sample.url", "text \"\"", TG},
    {"AntiVirus", "windows.email_scanning.spam_control.activated", "bool false", TG},
    {"AntiVirus", "windows.email_scanning.spam_control.enabled", "bool false", TG},
    // Settings::RealtimeScan
    {"RealtimeScan", "windows.realtime_scanning.file_scanning.action_on_infection", "text \"\"",
     TG},
    // Settings::ManualScan
    {"ManualScan", "windows.manual_scanning.scan_inside_archives", "bool true", TG},
    {"ManualScan", "windows.manual_scanning.scan_only_known_file_types", "bool true", TG},
    {"ManualScan", "windows.manual_scanning.priority", "bool true", TG},
    {"ManualScan", "windows.manual_scanning.action_on_infection", "text \"\"", TG},
    {"ManualScan", "windows.manual_scanning.scan_only_included_extensions_enabled", "bool false",
     TG},
    {"ManualScan", "windows.manual_scanning.included_extensions", "text \"\"", TG},
    {"ManualScan", "windows.manual_scanning.excluded_extensions_enabled", "bool false", TG},
    {"ManualScan", "windows.manual_scanning.excluded_extensions", "text \"\"", TG},
    {"ManualScan", "windows.datapipeline.scanning_reports.enabled", "bool true", TG},
    // Settings::ScheduledScan
    {"ScheduledScan", "windows.scheduled_scanning.enabled", "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_inside_compressed_files", "bool true", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_only_known_file_types", "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.run_scanning_with_low_priority", "bool true", TG},
    {"ScheduledScan", "status.windows.scheduled_scanning.last_scan.start", "time 0", TG},
    {"ScheduledScan", "status.windows.scheduled_scanning.last_scan.end", "time 0", TG},
    {"ScheduledScan", "status.windows.scheduled_scanning.last_scan.infections_count", "int 0", TG},
    {"ScheduledScan", "status.windows.scheduled_scanning.last_scan.result", "text \"\"", TG},
    {"ScheduledScan", "status.windows.scheduled_scanning.last_scan.report_path", "text \"\"", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.frequency", "text \"\"", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.weekly_frequency.monday",
     "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.weekly_frequency.tuesday",
     "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.weekly_frequency.wednesday",
     "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.weekly_frequency.thursday",
     "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.weekly_frequency.friday",
     "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.weekly_frequency.saturday",
     "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.weekly_frequency.sunday",
     "bool false", TG},
    {"ScheduledScan",
     "windows.scheduled_scanning.scan_frequency.monthly_frequency.first_scan.enabled", "bool false",
     TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.monthly_frequency.first_scan.day",
     "int 1", TG},
    {"ScheduledScan",
     "windows.scheduled_scanning.scan_frequency.monthly_frequency.second_scan.enabled",
     "bool false", TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.monthly_frequency.second_scan.day",
     "int 10", TG},
    {"ScheduledScan",
     "windows.scheduled_scanning.scan_frequency.monthly_frequency.third_scan.enabled", "bool false",
     TG},
    {"ScheduledScan", "windows.scheduled_scanning.scan_frequency.monthly_frequency.third_scan.day",
     "int 20", TG},
    {"ScheduledScan", "windows.scheduled_scanning.start_scanning.start", "text \"\"", TG},
    {"ScheduledScan", "windows.scheduled_scanning.start_scanning.start_after_idle", "text \"\"",
     TG},
    {"ScheduledScan", "windows.scheduled_scanning.start_scanning.start_time.hours", "int64 0", TG},
    {"ScheduledScan", "windows.scheduled_scanning.start_scanning.start_time.minutes", "int64 0",
     TG},
    {"ScheduledScan", "windows.scheduled_scanning.show_to_user", "bool true", TG},
    // Settings::AppAndFileControl
    {"AppAndFileControl", "windows.varnek.internal.blocked_apps", "set Settings::BlockedApp", ALL},
    {"AppAndFileControl", "windows.varnek.internal.excluded_apps", "set Settings::ExcludedApp",
     ALL},
    {"AppAndFileControl", "windows.varnek.internal.excluded_paths", "set Settings::ExcludedObject",
     ALL},
    {"AppAndFileControl", "windows.scanning_exclusions.excluded_paths_by_admin", "list", ALL},
    {"AppAndFileControl",
     "windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects_enabled",
     "bool false", ALL},
    {"AppAndFileControl",
     "windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects",
     "set Settings::ExcludedObjectArrayItem", ALL},
    {"AppAndFileControl",
     "windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects_enabled",
     "bool false", ALL},
    {"AppAndFileControl",
     "windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects",
     "set Settings::ExcludedObjectArrayItem", ALL},
    {"AppAndFileControl", "status.windows.quarantine.refresh_time", "int64 0", ALL},
    // Settings::Ransomware
    {"Ransomware", "windows.access_control.activated", "bool false", ALL},
    {"Ransomware", "windows.access_control.enabled", "bool false", ALL},
    {"Ransomware", "windows.advanced_behavior_blocking.activated", "bool true", ALL},
    {"Ransomware", "windows.advanced_behavior_blocking.enabled", "bool true", ALL},
    {"Ransomware", "windows.access_control.protected_paths.show_overlay_icon", "bool false", ALL},
    {"Ransomware", "windows.access_control.internal.protected_paths", "list", ALL},
    {"Ransomware", "windows.access_control.internal.protected_path_unsafe", "list", ALL},
    {"Ransomware", "windows.access_control.internal.protected_path_unsafe_system_drive",
     "wide \"\"", ALL},
    {"Ransomware", "windows.access_control.protected_paths.add_paths", "list", ALL},
    {"Ransomware", "windows.access_control.protected_paths.add_paths_by_admin", "list", ALL},
    {"Ransomware", "windows.access_control.protected_paths.exclude_paths", "list", ALL},
    {"Ransomware", "windows.access_control.internal.protected_path_defaults", "list", ALL},
    {"Ransomware", "status.windows.access_control.protected_paths.add_paths", "list", ALL},
    // Settings::Internal (its two child groups sit between members 6 and 7)
    {"Internal", "windows.varnek.internal.scheduled_scanning.last_exec_time", "time 0", ALL},
    {"Internal", "status.windows.av.varnek_protection_status", "text \"OK\"", ALL},
    {"Internal", "status.windows.av.virus_protection_status", "int 32", ALL},
    {"Internal", "windows.varnek.internal.unload_status", "wide \"\"", ALL},
    {"Internal", "windows.varnek.internal.unload_turnoff_trigger", "int 0", ALL},
    {"Internal", "windows.varnek.internal.unload_turnon_trigger", "int 0", ALL},
    {"Internal", "windows.offload_scanning_agent.activated", "bool false", ALL},
    {"Internal", "windows.offload_scanning_agent.enabled", "bool false", ALL},
    {"Internal", "internal.offload_scanning_agent.connected", "bool false", ALL},
    {"Internal", "status.windows.sensor.activated", "bool false", TC},
    {"Internal", "status.windows.sensor.enabled", "bool false", TC},
    {"Internal", "status.windows.sensor.connected", "bool false", TC},
    {"Internal", "windows.notifications.security.notify", "wide \"\"", ALL},
    // Settings::InternalStatistics
    {"InternalStatistics", "windows.varnek.internal.statistics.base.julian_date", "int 0", ALL},
    {"InternalStatistics", "windows.varnek.internal.statistics.base.realtime_scanning.scanned",
     "int 0", ALL},
    {"InternalStatistics", "windows.varnek.internal.statistics.base.realtime_scanning.infected",
     "int 0", ALL},
    {"InternalStatistics", "windows.varnek.internal.statistics.base.hips.process_launches.checked",
     "int 0", ALL},
    {"InternalStatistics", "windows.varnek.internal.statistics.base.hips.process_launches.blocked",
     "int 0", ALL},
    {"InternalStatistics", "windows.varnek.internal.statistics.daily_counters",
     "set Settings::DailyCounter", ALL},
    {"InternalStatistics", "windows.varnek.internal.statistics.summary_counters",
     "set Settings::DailyCounter", ALL},
    {"InternalStatistics", "windows.varnek.internal.statistics.start_time", "int64 0", ALL},
    {"InternalStatistics", "windows.varnek.internal.statistics.activated", "bool false", ALL},
    // Settings::Firewall
    {"Firewall", "windows.firewall.activated", "bool false", TG},
    {"Firewall", "windows.firewall.enabled", "bool false", TG},
    {"Firewall", "windows.firewall.winfw_enabled", "bool false", TG},
    {"Firewall", "status.windows.firewall.enabled_by_gpo", "bool false", TG},
    {"Firewall", "windows.firewall.profiles", "set Settings::FirewallProfileArrayItem", T},
    {"Firewall", "status.windows.firewall.current_security_level", "wide \"\"", TG},
    {"Firewall", "status.windows.firewall.current_security_level_name", "wide \"\"", TG},
    {"Firewall", "windows.firewall.current_profile_name", "wide \"\"", T},
    {"Firewall", "status.windows.firewall.network_isolation.enabled", "bool false", T},
    {"Firewall", "windows.firewall.automatic_profile_selection.enabled", "bool false", T},
    // Settings::BrowsingProtection
    {"BrowsingProtection", "windows.browsing_protection.enabled", "bool true", TG},
    {"BrowsingProtection", "windows.browsing_protection.block_suspicious_websites", "bool true",
     TG},
    {"BrowsingProtection", "windows.browsing_protection.block_illegal_websites", "bool false", TG},
    {"BrowsingProtection", "windows.browsing_protection.show_link_reputations_on_search_results",
     "bool true", TG},
    // Settings::BankingProtection
    {"BankingProtection", "windows.browsing_protection.banking_protection.enabled", "bool true",
     TG},
    {"BankingProtection",
     "windows.browsing_protection.banking_protection.allow_all_internet_connections", "bool false",
     TG},
    {"BankingProtection",
     "windows.browsing_protection.banking_protection.clear_clipboard_after_banking_session",
     "bool true", TG},
    // Settings::Sentrel, Settings::Gallowmere, Settings::PartnerSettings
    {"Sentrel", "windows.realtime_scanning.sentrel.sentrel_enabled", "bool true", TG},
    {"Gallowmere", "windows.trellan.login.enabled", "bool false", TG},
    {"PartnerSettings", "common.partner_settings.icon_png_data", "wide \"\"", TG},
    {"PartnerSettings", "common.partner_settings.icon_click_url", "wide \"\"", TG},
    // Settings::SoftwareUpdater
    {"SoftwareUpdater", "windows.software_updater.installation.reboot.postpone_for", "int 0", TG},
    {"SoftwareUpdater", "windows.software_updater.installation.reboot.ask_user", "bool false", TG},
    {"SoftwareUpdater", "windows.software_updater.installation.reboot.force_in", "int 0", TG},
    // VarnUserSettings
    {"VarnUserSettings", "windows.varnek.internal.triggers.protection_turn_on", "int 0", T},
    {"VarnUserSettings", "windows.varnek.internal.triggers.antivirus_turn_on", "int 0", T},
    {"VarnUserSettings", "windows.varnek.internal.last_oas_alert_json", "text \"\"", T},
};

// This program's rows of one group, as "path = value" lines.
std::vector<std::string> Expected(const std::string& group) {
  // Lines come out in table order, which is what lets a plain vector comparison check the
  // declaration order too. A group with no rows for this program gives an empty result rather than
  // a failure: "AntiVirus" has eight TG rows, so the C build gets none of them.
  std::vector<std::string> lines;
  // The rows of a group need not stand together for this scan, but their order relative to each
  // other matters. The group names are compared as text, not as pointers.
  for (const Row& row : kRows)
    if (group == row.group && (row.programs & ThisProgram()) != 0)
      lines.push_back(std::string(row.path) + " = " + row.value);
  return lines;
}

// Tests the member against one record type and writes to out only on a match. Because a miss
// leaves out untouched and returns false, Describe() can chain calls for several record types and
// use whatever the matching one wrote.
template <typename R>
bool DescribeSet(PropertyBase* p, std::string* out) {
  // The cast succeeds only for a set of this very record type, so a set declared with the wrong
  // record class gets a different description from the one its row asks for.
  auto* set = dynamic_cast<PropertySet<R>*>(p);
  if (set == nullptr) return false;
  *out = "set " + NorvString::WideToUtf8(R::kClassName);
  // No row carries this suffix, so a set that starts out with records fails the comparison, and
  // the output shows why.
  if (!set->Get().empty()) *out += " (not empty)";
  return true;
}

// The member's kind (by its class), its default and the store type it registered.
std::string Describe(PropertyBase* p, TolmZendraType_enum* expectedType) {
  // The type starts as Object, so the list and set branches below return without setting it; each
  // scalar branch overwrites it with Bool, Integer or String. out is used by the set branches
  // alone.
  std::string out;
  *expectedType = TolmZendraType_Object;
  // Each instance of Property is a class of its own, so these casts tell members apart by their
  // declared C++ type and not by their value: a default of 0 reads "int 0", "int64 0" or "time 0"
  // depending on the member.
  if (auto* b = dynamic_cast<Property<bool>*>(p)) {
    *expectedType = TolmZendraType_Bool;
    return std::string("bool ") + (b->Get() ? "true" : "false");
  }
  // int, int64 and time members all expect the store type Integer. Only the leading word separates
  // them, so a member widened from int to int64_t fails on the text and not on the type.
  if (auto* i = dynamic_cast<Property<int>*>(p)) {
    *expectedType = TolmZendraType_Integer;
    return "int " + std::to_string(i->Get());
  }
  // The row's word has to change along with the member's width: start_time.hours is listed as
  // "int64 0", while the monthly day members are plain "int".
  if (auto* l = dynamic_cast<Property<int64_t>*>(p)) {
    *expectedType = TolmZendraType_Integer;
    return "int64 " + std::to_string(l->Get());
  }
  // Prints the raw tick count since the clock's epoch, in whatever unit TimePoint has. A point at
  // the epoch gives "time 0", the default that the time rows expect.
  if (auto* t = dynamic_cast<Property<TimePoint>*>(p)) {
    *expectedType = TolmZendraType_Integer;
    return "time " + std::to_string(t->Get().time_since_epoch().count());
  }
  // The quotes keep an empty default visible: it reads text "" while the protection status reads
  // text "OK".
  if (auto* s = dynamic_cast<Property<std::string>*>(p)) {
    *expectedType = TolmZendraType_String;
    return "text \"" + s->Get() + "\"";
  }
  // Shares the store type String with the narrow text above, so the word "wide" is what records
  // that the member holds UTF-16. The value is converted to UTF-8 only to be comparable with the
  // table.
  if (auto* w = dynamic_cast<Property<std::u16string>*>(p)) {
    *expectedType = TolmZendraType_String;
    return "wide \"" + NorvString::WideToUtf8(w->Get()) + "\"";
  }
  // Only emptiness is reported, not the elements. The table's list rows all say plain "list", so a
  // list with a built-in default would fail here and need a richer description.
  if (auto* list = dynamic_cast<Property<StringList>*>(p))
    return list->Get().empty() ? "list" : "list (not empty)";
  // The chain stops at the first record type that matches, leaving its text in out. A new record
  // type used by a group has to be added here, or its members end up as "unknown member class".
  if (DescribeSet<Settings::BlockedApp>(p, &out) || DescribeSet<Settings::ExcludedApp>(p, &out) ||
      DescribeSet<Settings::ExcludedObject>(p, &out) ||
      DescribeSet<Settings::ExcludedObjectArrayItem>(p, &out) ||
      DescribeSet<Settings::DailyCounter>(p, &out))
    return out;
#if ZENDRA_SETTINGS_HAS_FIREWALL_PROFILES
  // Kept under the same condition as the record type's use in this build; the one row that names
  // this type is marked T.
  if (DescribeSet<Settings::FirewallProfileArrayItem>(p, &out)) return out;
#endif
  // Matches no row, so a member of a class that this function does not know makes the group
  // comparison fail instead of being passed over. The type is still Object at this point.
  return "unknown member class";
}

// The group's own members as "path = value" lines, checking on the way what construction sets.
std::vector<std::string> Members(const Model& group) {
  // The result follows the order of properties(), which the caller compares with the table's
  // order.
  std::vector<std::string> lines;
  // Covers the group's own members and does not descend into child groups. For Internal that means
  // 13 lines in the T build, without the nine of each child, so callers check child groups
  // separately.
  for (PropertyBase* p : group.properties()) {
    TolmZendraType_enum type;
    // Has to run before the type check below, since it is what fills in type from the member's C++
    // class.
    std::string value = Describe(p, &type);
    std::string path = NorvString::WideToUtf8(p->path);
    // The same joining as in Expected(), for example "windows.firewall.enabled = bool false".
    lines.push_back(path + " = " + value);
    // Compares the type the member registered with the one its C++ class calls for. These are
    // EXPECT checks, so one bad member does not hide the ones after it, and the path in the
    // message tells which it was.
    EXPECT_EQ(p->type, type) << path;
    // Compares addresses, so the group has to be passed by reference; a copy would not be the
    // object its members point back to.
    EXPECT_EQ(p->parent, &group) << path;
    // The groups checked here are only constructed and never loaded, so no member may hold a store
    // handle yet.
    EXPECT_EQ(p->handle, nullptr) << path;
  }
  return lines;
}

// Builds one group on its own, outside any root, and compares it with its rows. No store is needed
// because construction alone sets the keys, types and defaults under test.
template <typename Group>
void CheckGroup(const std::string& name) {
  // The checks inside Members() sit on the same source lines for every group; the trace adds the
  // group's name to their failures.
  SCOPED_TRACE(name);
  Group group;
  // One comparison of whole vectors catches a missing member, an extra one, a changed key or
  // default, and two members that swapped places.
  EXPECT_EQ(Members(group), Expected(name));
  // For "Firewall" the class name has to be "Settings::Firewall". A root class outside that
  // namespace does not fit this helper.
  EXPECT_EQ(NorvString::WideToUtf8(Group::kClassName), "Settings::" + name);
}

// Calls CheckGroup() for each group type this build has. A new group needs its rows in the table,
// a line here and an entry in the counts below.
TEST(SettingGroups, EveryGroupBindsItsKeysTypesAndDefaultsInOrder) {
  CheckGroup<Settings::AppAndFileControl>("AppAndFileControl");
  CheckGroup<Settings::Ransomware>("Ransomware");
  CheckGroup<Settings::InternalStatistics>("InternalStatistics");
  // Checks Internal's own members only; its two child groups are checked above as groups standing
  // alone, and again inside their parent by the tests further down.
  CheckGroup<Settings::Internal>("Internal");
#if ZENDRA_SETTINGS_HAS_PRODUCT_ROOT
  // The rows of the groups from here to the end of the block all lack the C bit, in line with
  // these classes being compiled only where the product root exists.
  CheckGroup<Settings::AntiVirus>("AntiVirus");
  CheckGroup<Settings::RealtimeScan>("RealtimeScan");
  CheckGroup<Settings::ManualScan>("ManualScan");
  CheckGroup<Settings::ScheduledScan>("ScheduledScan");
  CheckGroup<Settings::Firewall>("Firewall");
  CheckGroup<Settings::BrowsingProtection>("BrowsingProtection");
  CheckGroup<Settings::BankingProtection>("BankingProtection");
  CheckGroup<Settings::Sentrel>("Sentrel");
  CheckGroup<Settings::Gallowmere>("Gallowmere");
  CheckGroup<Settings::PartnerSettings>("PartnerSettings");
  CheckGroup<Settings::SoftwareUpdater>("SoftwareUpdater");
#endif
}

// Counts table rows and builds no group. The group checks compare the table with the classes, so a
// member removed from both would still match; these separate numbers make such a change show up.
TEST(SettingGroups, MembersCountPerProgram) {
  struct {
    const char* group;
    // One column per program, for T, C and G in that order. A zero means that the program has no
    // rows for the group.
    size_t tavrel, corvash, gorvath;
  } counts[] = {{"AntiVirus", 8, 0, 8},         {"RealtimeScan", 1, 0, 1},
                {"ManualScan", 9, 0, 9},        {"ScheduledScan", 28, 0, 28},
                {"AppAndFileControl", 9, 9, 9}, {"Ransomware", 13, 13, 13},
                {"Internal", 13, 13, 10},       {"InternalStatistics", 9, 9, 9},
                {"Firewall", 10, 0, 6},         {"BrowsingProtection", 4, 0, 4},
                {"BankingProtection", 3, 0, 3}, {"Sentrel", 1, 0, 1},
                {"Gallowmere", 1, 0, 1},        {"PartnerSettings", 2, 0, 2},
                {"SoftwareUpdater", 3, 0, 3},   {"VarnUserSettings", 3, 0, 0}};
  for (const auto& c : counts) {
    // Picks the column by the same three-way choice as ThisProgram(). Internal shows the effect of
    // the masks: 13 rows in all, three of them TC, which leaves 10 for G. Firewall has four T rows
    // among its ten, which leaves 6.
    size_t expected = ThisProgram() == T ? c.tavrel : ThisProgram() == C ? c.corvash : c.gorvath;
    EXPECT_EQ(Expected(c.group).size(), expected) << c.group;
  }
}

// Checks the links between Internal and its children in both directions, then the order of a walk
// through them. The place where the children are declared among the members does not show in the
// walk, which finishes Internal's own members first.
TEST(SettingGroups, InternalHoldsItsTwoChildGroupsAfterItsSixthMember) {
  Settings::Internal internal;
  // An ASSERT, because the indexing on the next lines would run past the end if a child were
  // absent.
  ASSERT_EQ(internal.children().size(), 2u);
  // Address comparisons: the child list has to point at the member objects themselves, in this
  // order, and not at copies.
  EXPECT_EQ(internal.children()[0], &internal.app_and_file_control);
  EXPECT_EQ(internal.children()[1], &internal.statistics);
  // The upward link of each child, which a group built on its own does not have; Ransomware's is
  // null in the next test.
  EXPECT_EQ(internal.app_and_file_control.parent, &internal);
  EXPECT_EQ(internal.statistics.parent, &internal);
  EXPECT_TRUE(internal.app_and_file_control.children().empty());
  EXPECT_TRUE(internal.statistics.children().empty());
  // Walk order: its own members, then the control group's, then the statistics'.
  std::vector<std::string> walk;
  // Unlike properties(), this reaches the members of child groups as well.
  internal.ForEachProperty(
      [&](PropertyBase* p) { walk.push_back(NorvString::WideToUtf8(p->path)); });
  // Built from the same rows as the walk should visit: 13 + 9 + 9 = 31 paths for T and C, 10 + 9 +
  // 9 = 28 for G.
  std::vector<std::string> expected;
  // The outer loop sets the order of the groups. One pass over the table would not do, since its
  // AppAndFileControl rows stand before those of Internal.
  for (const char* group : {"Internal", "AppAndFileControl", "InternalStatistics"})
    for (const Row& row : kRows)
      if (std::string(row.group) == group && (row.programs & ThisProgram()) != 0)
        expected.push_back(row.path);
  EXPECT_EQ(walk, expected);
  // Only a loaded "On" counts as enabled.
  EXPECT_FALSE(internal.IsProductEnabled());
}

// Ransomware is built alone here and so has neither children nor a parent. The remaining groups
// are reached through the product root, where the build has one.
TEST(SettingGroups, EveryOtherGroupHasNoChildren) {
  Settings::Ransomware ransomware;
  EXPECT_TRUE(ransomware.children().empty());
  EXPECT_EQ(ransomware.parent, nullptr);
#if ZENDRA_SETTINGS_HAS_PRODUCT_ROOT
  VarnSettings root;
  // Internal is skipped by address, being the one group under the root that has children of its
  // own.
  for (Model* child : root.children())
    if (child != &root.internal) {
      EXPECT_TRUE(child->children().empty());
    }
#endif
}

#if ZENDRA_SETTINGS_HAS_PRODUCT_ROOT
// Checks the root in three steps: the identity and order of its direct children, the members and
// defaults of each group in place, and the path order of a full walk.
TEST(SettingRoots, VarnSettingsHoldsThirteenGroupsInOrderAndWalksThemDepthFirst) {
  VarnSettings root;
  // The root holds groups only, so the walk below has to begin with the first member of
  // Ransomware.
  EXPECT_TRUE(root.properties().empty());
  EXPECT_EQ(root.parent, nullptr);
  EXPECT_EQ(root.handle, nullptr);
  // Pointers into this very root, so the comparison with children() checks which object stands at
  // each place and not merely its class.
  const std::vector<Model*> order = {&root.ransomware,
                                     &root.sentrel,
                                     &root.browsing_protection,
                                     &root.banking_protection,
                                     &root.scheduled_scan,
                                     &root.anti_virus,
                                     &root.partner_settings,
                                     &root.manual_scan,
                                     &root.software_updater,
                                     &root.gallowmere,
                                     &root.firewall,
                                     &root.realtime_scan,
                                     &root.internal};
  EXPECT_EQ(root.children(), order);
  // The upward link to the root, needed for each child in addition to its place in the list.
  for (Model* child : order) EXPECT_EQ(child->parent, &root);
  // Never loaded, every member of every group holds its table default.
  const char* names[] = {"Ransomware",      "Sentrel",    "BrowsingProtection", "BankingProtection",
                         "ScheduledScan",   "AntiVirus",  "PartnerSettings",    "ManualScan",
                         "SoftwareUpdater", "Gallowmere", "Firewall",           "RealtimeScan",
                         "Internal"};
  // order and names run in parallel, 13 entries each, so a group moved in one has to move in the
  // other. Members() also confirms that each member's parent is the group inside the root.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(Members(*order[i]), Expected(names[i]));
  // The two groups below Internal are not direct children of the root, and Members() does not
  // descend, so they need these checks of their own.
  EXPECT_EQ(Members(root.internal.app_and_file_control), Expected("AppAndFileControl"));
  EXPECT_EQ(Members(root.internal.statistics), Expected("InternalStatistics"));
  std::vector<std::string> walk;
  root.ForEachProperty([&](PropertyBase* p) { walk.push_back(NorvString::WideToUtf8(p->path)); });
  std::vector<std::string> expected;
  // Follows the children order above, with Internal's two groups right after Internal itself. By
  // the table this makes 114 paths for T and 107 for G, which lacks the four T rows of Firewall
  // and the three TC rows of Internal.
  for (const char* group :
       {"Ransomware", "Sentrel", "BrowsingProtection", "BankingProtection", "ScheduledScan",
        "AntiVirus", "PartnerSettings", "ManualScan", "SoftwareUpdater", "Gallowmere", "Firewall",
        "RealtimeScan", "Internal", "AppAndFileControl", "InternalStatistics"})
    for (const Row& row : kRows)
      if (std::string(row.group) == group && (row.programs & ThisProgram()) != 0)
        expected.push_back(row.path);
  EXPECT_EQ(walk, expected);
  // The same key never appears twice in the product tree.
  EXPECT_EQ(root.CollectObservers().size(), walk.size());
}
#endif

#if ZENDRA_SETTINGS_HAS_USER_ROOT
// This root is the reverse of the product root: it has no child groups and holds its three values
// directly, so Members() on the root itself covers all of it.
TEST(SettingRoots, VarnUserSettingsHoldsThreeInternalValues) {
  VarnUserSettings root;
  EXPECT_TRUE(root.children().empty());
  EXPECT_EQ(Members(root), Expected("VarnUserSettings"));
}
#endif

}  // namespace
