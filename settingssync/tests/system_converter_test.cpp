// The system converter as its constructor builds it, without store or engine: the definition
// table against a copy kept here, the value tables, and the controller description it sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "isolation_controllers.h"
#include "norv/string.h"
#include "settingssync/system_settings_converter.h"

namespace vantrel_test {
namespace {

using K = SystemConversion;

// A row is matched to a definition by position and not by key, because store keys repeat:
// windows.mossel2.current_proxy appears once for the isolation domains and once for
// kavo.prop.proxy. Moving, adding or removing a definition in the converter therefore needs the
// same edit at the same place here.
struct ExpectedRow {
  // UTF-8 here while the definition holds the key as wide text, so the test converts the
  // definition's side before it compares.
  const char* storeKey;
  // Engine keys may repeat too: four rows feed kavo.prop.qelf.isolation.domains, which the
  // converter merges into one list.
  const char* engineKey;
  // The definition's direction as a bare number. Rows with 2, such as the counters, are copied
  // from the engine into the store; the two rows with 3 at the end are the registry mirrors.
  int32_t direction;
  // Names the conversion the row uses. The definition's own conversion is merely tested for being
  // set, so a wrong one would go unnoticed without this field.
  SystemConversion kind;
};

// The machine hive's table, in its order.
const ExpectedRow kExpectedTable[] = {
    {"windows.offload_scanning_agent.max_file_size", "kavo.prop.scan_box.max_file_size", 1,
     K::kInteger},
    {"windows.offload_scanning_agent.oas_timeout", "kavo.prop.scan_box.oas_timeout", 1,
     K::kInteger},
    {"windows.offload_scanning_agent.ods_timeout", "kavo.prop.scan_box.ods_timeout", 1,
     K::kInteger},
    {"windows.offload_scanning_agent.connection_timeout", "kavo.prop.scan_box.connection_timeout",
     1, K::kInteger},
    {"windows.offload_scanning_agent.restore_timeout", "kavo.prop.scan_box.restore_timeout", 1,
     K::kInteger},
    {"windows.offload_scanning_agent.primary_server", "kavo.prop.scan_box.primary_server", 1,
     K::kString},
    {"windows.offload_scanning_agent.backup_server", "kavo.prop.scan_box.backup_server", 1,
     K::kString},
    {"windows.web_traffic_scanning.ip_reputation_filtering_mode",
     "kavo.prop.qelf.ip_reputation_filtering_mode", 1, K::kInteger},
    {"windows.web_traffic_scanning.dns_filtering_mode", "kavo.prop.qelf.dns_filtering_mode", 1,
     K::kInteger},
    {"windows.realtime_scanning.sentrel.applications", "", 0, K::kHashLists},
    {"status.windows.firewall.network_isolation.dns_isolation", "kavo.stat.qelf.isolation.status",
     2, K::kEngineIntegerToBool},
    {"status.windows.firewall.network_isolation.whitelisted_processes",
     "kavo.users.S-1-5-20.stat.qelf.isolation.allowed_procs", 2, K::kEngineListToArray},
    {"status.windows.firewall.network_isolation.additional_whitelisted_processes",
     "kavo.stat.qelf.isolation.allowed_procs", 2, K::kEngineListToArray},
    {"status.windows.firewall.network_isolation.profile_isolation", "kavo.prop.qelf.isolation.en",
     1, K::kBool},
    {"windows.firewall.network_isolation.allowed_domains", "kavo.prop.qelf.isolation.domains", 1,
     K::kIsolationDomains},
    {"windows.firewall.network_isolation.additional_allowed_domains",
     "kavo.prop.qelf.isolation.domains", 1, K::kIsolationDomains},
    {"windows.mossel2.current_proxy", "kavo.prop.qelf.isolation.domains", 1, K::kIsolationDomains},
    {"windows.ruvo.metadata_upstream.proxy", "kavo.prop.qelf.isolation.domains", 1,
     K::kIsolationDomains},
    {"status.windows.remote_actions.controllers.full_network_isolation.type",
     "kavo.prop.sensor.caps.remote_actions", 1, K::kIsolationControllers},
    {"status.windows.access_control.protected_paths.add_paths", "kavo.prop.hips.protected_paths", 2,
     K::kEngineJson},
    {"status.windows.access_control.trusted_applications.allow_paths",
     "kavo.prop.oas.access_control.allowed_programs", 2, K::kEngineJson},
    {"windows.realtime_scanning.file_scanning.scan_network_drives",
     "kavo.prop.oas.scan_network_drives", 0, K::kBool},
    {"windows.realtime_scanning.file_scanning.protect_hosts_file",
     "kavo.prop.oas.spy.protect_hosts", 0, K::kBool},
    {"windows.access_control.report_only", "kavo.prop.oas.access_control.report_only", 1, K::kBool},
    {"windows.web_traffic_scanning.scanning_options", "kavo.prop.qelf.wts.scanning_options", 0,
     K::kScanningModes},
    {"windows.web_traffic_scanning.included_content_types", "kavo.prop.qelf.wts.scanning_rules.inc",
     0, K::kContentTypeRules},
    {"windows.web_traffic_scanning.excluded_content_types", "kavo.prop.qelf.wts.scanning_rules.exc",
     0, K::kContentTypeRules},
    {"windows.realtime_scanning.file_scanning.action_on_infection",
     "kavo.prop.oas.automatic_action", 1, K::kActionOnInfection},
    {"windows.realtime_scanning.file_scanning.scan_only_included_extensions_enabled",
     "kavo.prop.oas.included_extensions_enabled", 0, K::kBool},
    {"windows.realtime_scanning.file_scanning.included_extensions",
     "kavo.prop.oas.included_extensions", 0, K::kString},
    {"windows.realtime_scanning.file_scanning.excluded_extensions_enabled",
     "kavo.prop.oas.excluded_extensions_enabled", 0, K::kBool},
    {"windows.realtime_scanning.file_scanning.excluded_extensions",
     "kavo.prop.oas.excluded_extensions", 0, K::kString},
    {"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects_enabled",
     "", 0, K::kRealtimeExcludedObjects},
    {"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects",
     "kavo.prop.oas.exclusions", 0, K::kRealtimeExcludedObjects},
    {"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects_enabled",
     "", 0, K::kManualScanExcludedObjects},
    {"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects",
     "kavo.prop.ods.exclusions", 0, K::kManualScanExcludedObjects},
    {"windows.scanning_exclusions.exclude_processes_from_realtime_scanning.excluded_processes_"
     "enabled",
     "", 0, K::kExcludedProcesses},
    {"windows.scanning_exclusions.exclude_processes_from_realtime_scanning.excluded_processes",
     "kavo.prop.oas.excluded_processes", 0, K::kExcludedProcesses},
    {"windows.scanning_exclusions.excluded_applications.excluded_applications",
     "kavo.prop.qelf.excluded_applications", 0, K::kExcludedApplications},
    {"windows.browsing_protection.content_type_filtering.block_web_content",
     "kavo.prop.qelf.wts.blocking_options", 0, K::kBlockingModes},
    {"windows.browsing_protection.content_type_filtering.included_content_types",
     "kavo.prop.qelf.wts.blocking_rules.inc", 0, K::kContentTypeRules},
    {"windows.browsing_protection.content_type_filtering.excluded_content_types",
     "kavo.prop.qelf.wts.blocking_rules.exc", 0, K::kContentTypeRules},
    {"windows.sensor.enabled", "kavo.prop.sensor.en", 0, K::kBool},
    {"windows.ruvo.metadata_upstream.proxy", "kavo.prop.ruvo.proxy", 1, K::kString},
    {"windows.ruvo.enabled", "kavo.prop.cloud.en", 0, K::kBool},
    {"windows.ruvo.metadata_upstream.enabled", "kavo.prop.upstream.files.metadata", 0, K::kBool},
    {"windows.mossel2.current_proxy", "kavo.prop.proxy", 1, K::kString},
    {"windows.client_auth.tessick.server", "kavo.prop.scan_box.tessick.url", 1, K::kString},
    {"windows.ruvo.status.cloud", "kavo.stat.cloud.status", 2, K::kBool},
    {"status.windows.realtime_scanning.sentrel.enabled", "kavo.stat.hips.en", 2,
     K::kEngineIntegerToBool},
    {"status.windows.realtime_scanning.file_scanning.enabled", "kavo.stat.oas.en", 2, K::kBool},
    {"status.windows.scanning_platform.engines", "kavo.stat.engine", 2, K::kEngineJson},
    {"status.windows.scanning_platform.updates", "updates", 2, K::kEngineJson},
    {"status.windows.scanning_platform.counters.oas.deleted", "kavo.stat.counters.oas.deleted", 2,
     K::kEngineInteger},
    {"status.windows.scanning_platform.counters.oas.disinfected",
     "kavo.stat.counters.oas.disinfected", 2, K::kEngineInteger},
    {"status.windows.scanning_platform.counters.oas.disinfected_bs",
     "kavo.stat.counters.oas.disinfected_bs", 2, K::kEngineInteger},
    {"status.windows.scanning_platform.counters.oas.infected", "kavo.stat.counters.oas.infected", 2,
     K::kEngineInteger},
    {"status.windows.scanning_platform.counters.oas.infected_bs",
     "kavo.stat.counters.oas.infected_bs", 2, K::kEngineInteger},
    {"status.windows.scanning_platform.counters.oas.renamed", "kavo.stat.counters.oas.renamed", 2,
     K::kEngineInteger},
    {"status.windows.scanning_platform.counters.oas.suspected", "kavo.stat.counters.oas.suspected",
     2, K::kEngineInteger},
    {"status.windows.scanning_platform.counters.oas.suspected_bs",
     "kavo.stat.counters.oas.suspected_bs", 2, K::kEngineInteger},
    {"status.windows.scanning_platform.counters.ods.deleted", "kavo.stat.counters.ods.deleted", 2,
     K::kEngineInteger},
    {"status.windows.scanning_platform.counters.ods.disinfected",
     "kavo.stat.counters.ods.disinfected", 2, K::kEngineInteger},
    {"status.windows.scanning_platform.counters.ods.disinfected_bs",
     "kavo.stat.counters.ods.disinfected_bs", 2, K::kEngineInteger},
    {"status.windows.scanning_platform.counters.ods.infected", "kavo.stat.counters.ods.infected", 2,
     K::kEngineInteger},
    {"status.windows.scanning_platform.counters.ods.infected_bs",
     "kavo.stat.counters.ods.infected_bs", 2, K::kEngineInteger},
    {"status.windows.scanning_platform.counters.ods.renamed", "kavo.stat.counters.ods.renamed", 2,
     K::kEngineInteger},
    {"status.windows.sensor.connected", "kavo.stat.sensor.connected", 2, K::kEngineIntegerToBool},
    {"status.windows.email_scanning.spam_control.enabled", "kavo.prop.qelf2.email_scan.en", 1,
     K::kBool},
    {"windows.email_scanning.pop3.port", "kavo.prop.qelf2.email_scan.pop3.port", 1, K::kInteger},
    {"windows.email_scanning.senders_whitelisted_by_admin", "kavo.prop.qelf2.email_scan.exclusions",
     1, K::kSenderList},
    {"windows.email_scanning.senders_blacklisted_by_admin",
     "kavo.prop.qelf2.email_scan.blocked_senders", 1, K::kSenderList},
    {"windows.device_control.usb_mass_storage_no_execute", "", 1, K::kUsbMode},
    {"windows.device_control.usb_mass_storage_read_only", "", 1, K::kUsbMode},
    {"windows.device_control.enabled", "", 1, K::kUsbMode},
    {"windows.device_control.activated", "", 1, K::kUsbMode},
    {"windows.general_settings.uninstallation_password", "", 3, K::kRegistry},
    {"windows.notifications.security.notify", "", 3, K::kRegistry},
};

// Walks the converter's definitions and the copy in step, so that a swap of two rows fails
// although the same set is present. Besides keys, direction and kind it checks that the registry
// fields are filled for mirror rows and empty for the rest, then pins the exact registry targets
// of the last two rows.
TEST(SystemConverterTableTest, TheTableHoldsItsDefinitionsInOrder) {
  // Null is enough because nothing here starts the converter or runs a conversion; the test reads
  // what the constructor built.
  SystemSettingsConverter converter(nullptr);
  // S-1-5-18 is the well-known SID of the Local System account, the same hive that the fixture's
  // raw store handle opens.
  EXPECT_EQ(converter.hive(), u"S-1-5-18");
  const std::vector<SettingDefinition>& definitions = converter.definitions();
  // ASSERT rather than EXPECT: the loop runs over the definitions and indexes the 78 expected rows
  // with the same counter, so a longer list of definitions would read past the table's end.
  ASSERT_EQ(definitions.size(), std::size(kExpectedTable));
  // The kinds are a list of their own, parallel to the definitions, and the loop reads entry i of
  // both; a length mismatch has to stop the test here.
  ASSERT_EQ(converter.conversionKinds().size(), definitions.size());
  for (size_t i = 0; i < definitions.size(); ++i) {
    // Counts from one, so a failure traced as "definition 77" concerns definitions[76].
    SCOPED_TRACE("definition " + std::to_string(i + 1));
    const ExpectedRow& row = kExpectedTable[i];
    EXPECT_EQ(NorvString::WideToUtf8(definitions[i].storeKey), row.storeKey);
    EXPECT_EQ(definitions[i].engineKey, row.engineKey);
    EXPECT_EQ(definitions[i].direction, row.direction);
    EXPECT_EQ(converter.conversionKinds()[i], row.kind);
    // A definition whose conversion was left unset fails here even when its kind is right.
    EXPECT_TRUE(static_cast<bool>(definitions[i].conversion));
    // Ties the registry fields to the direction both ways: a mirror row without a key path or
    // value name fails, and so does another row that has one.
    bool mirror = row.direction == SettingDefinition::kStoreToRegistry;
    EXPECT_EQ(definitions[i].registryKeyPath.empty(), !mirror);
    EXPECT_EQ(definitions[i].registryValueName.empty(), !mirror);
  }
  // 76 and 77 are the last two of the 78 rows, counted from zero. A definition inserted before
  // them shifts both numbers, so these lines have to move with the table.
  EXPECT_EQ(definitions[76].registryKeyPath, u"SOFTWARE\\Norvane\\Halvrin\\Uninstallation");
  EXPECT_EQ(definitions[76].registryValueName, u"UninstallationPassword");
  // The password's stored form goes to a key that administrators alone may read, hence this flag;
  // vantrel_test.cpp reads the key from other accounts to see its effect.
  EXPECT_TRUE(definitions[76].registryAdminsOnly);
  // The watchers list carries no such restriction: the flag is a property of the single row and
  // does not follow from the registry direction.
  EXPECT_FALSE(definitions[77].registryAdminsOnly);
  EXPECT_EQ(definitions[77].registryKeyPath, u"SOFTWARE\\Norvane\\Halvrin\\Restart");
  EXPECT_EQ(definitions[77].registryValueName, u"WatchersList");
}

TEST(SystemConverterTableTest, ValueTablesNameTheModesAndTheStorageBits) {
  // A mode name that the table lacks falls back to 2 for scanning: vantrel_test.cpp stores
  // some_new_mode and finds 2 in the engine, with a warning in the log.
  const StringToIntTable scanning = {{"disabled", 0},
                                     {"only_included_content_types", 1},
                                     {"all_except_excluded_content_types", 2},
                                     {"all_content_types", 3},
                                     {"", 2}};
  // Blocking has no all_content_types. That name is treated like an unknown one here and gives the
  // default 0, not the 3 it means for scanning.
  const StringToIntTable blocking = {{"disabled", 0},
                                     {"only_included_content_types", 1},
                                     {"all_except_excluded_content_types", 2},
                                     {"", 0}};
  EXPECT_EQ(SystemSettingsConverter::ContentTypeScanningModes(), scanning);
  EXPECT_EQ(SystemSettingsConverter::ContentTypeBlockingModes(), blocking);
  // The bits are combined into one mode when device control is both enabled and activated:
  // no-execute alone gives 2, read-only alone 1, both 2 | 1 = 3. The list is a vector, so the
  // order of its entries is compared too.
  const std::vector<std::pair<std::u16string, int32_t>> bits = {
      {u"windows.device_control.usb_mass_storage_no_execute", 2},
      {u"windows.device_control.usb_mass_storage_read_only", 1}};
  EXPECT_EQ(SystemSettingsConverter::UsbModeBits(), bits);
}

// Feeds comma-separated type lists to IsolationControllersJson and compares the returned text with
// the same structure built through nlohmann::json. The number of controllers is the number of
// commas plus one, so pieces without text are kept and not dropped.
TEST(SystemConverterTableTest, ControllerTypesGiveOneControllerPerPiece) {
  // The odd inputs carry the rules: two commas alone yield three controllers, a trailing comma
  // yields one more controller, and quotation marks inside a type must come out escaped for the
  // text to stay valid JSON.
  struct Case {
    const char* types;
    // Written out by hand and not split by the test, so that an error in the splitting cannot
    // repeat itself in the expectation.
    std::vector<std::string> pieces;
  } cases[] = {
      {"netfilter", {"netfilter"}},      {"netfilter,wfp", {"netfilter", "wfp"}},
      {"netfilter,", {"netfilter", ""}}, {",,", {"", "", ""}},
      {"a \"b\"", {"a \"b\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    nlohmann::json controllers = nlohmann::json::array();
    // The doubled braces make nlohmann build an object with the single member "type", and not a
    // two-element array.
    for (const std::string& piece : c.pieces) controllers.push_back({{"type", piece}});
    // json::array is spelled out so that the outer level stays an array holding one object; the
    // inner key and value pairs become that object.
    nlohmann::json expected =
        nlohmann::json::array({{{"controllers", controllers}, {"name", "full-network-isolation"}}});
    std::string text = settingssync::IsolationControllersJson(c.types);
    // An exact text comparison: dump() without arguments writes no blanks, and nlohmann::json
    // sorts object keys, so "controllers" comes before "name".
    EXPECT_EQ(text, expected.dump());
    // Offset 2 is directly after the opening bracket and brace, which makes "controllers" the
    // first key. This holds the order on its own, apart from how dump() sorts.
    EXPECT_EQ(text.find("\"controllers\""), 2u) << text;
  }
}

}  // namespace
}  // namespace vantrel_test
