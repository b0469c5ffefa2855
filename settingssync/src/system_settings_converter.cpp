// The machine hive's definition table, the product information handed to the engine, the USB
// storage mode and the network-isolation controller description.
#include "settingssync/system_settings_converter.h"

#include <memory>

#include "imports.h"
#include "isolation_controllers.h"
#include "log.h"
#include "norv/task_scheduler.h"
#include "norv/win32_registry.h"

using namespace settingssync;

namespace {

using Kind = SystemConversion;
// Short names for the table's direction column. The direction settles on which side a row is
// subscribed and which side is the source at start; for kBoth that is the store.
constexpr int32_t kBoth = SettingDefinition::kBothWays;
constexpr int32_t kToEngine = SettingDefinition::kStoreToEngine;
constexpr int32_t kToStore = SettingDefinition::kEngineToStore;

// S-1-5-18 is the well-known identifier of the Windows LocalSystem account. The base class opens
// the store with it as the hive.
constexpr char16_t kHive[] = u"S-1-5-18";
// The product name, version and operator number that the engine is told are read from this key.
constexpr char16_t kHalvrinKey[] = u"SOFTWARE\\Norvane\\Halvrin";
// Below kHalvrinKey, for administrators alone.
constexpr char16_t kUninstallationKey[] = u"SOFTWARE\\Norvane\\Halvrin\\Uninstallation";
// Second place to look for the version, used when kHalvrinKey has none that can be read.
constexpr char16_t kTolmKey[] = u"SOFTWARE\\Norvane\\TOLM";
// Shared by four rows of the table. They all lead to the same conversion without arguments, so a
// change of any one has the whole list computed again.
constexpr char kIsolationDomains[] = "kavo.prop.qelf.isolation.domains";
// Used by the table row and also by the conversion, which reads this key directly and not through
// the row it was called for.
constexpr char16_t kControllerTypeKey[] =
    u"status.windows.remote_actions.controllers.full_network_isolation.type";
constexpr char kControllersEngineKey[] = "kavo.prop.sensor.caps.remote_actions";
// Does not appear in the table. The USB rows carry an empty engine key, because this one number is
// computed from four store keys.
constexpr char kUsbModeEngineKey[] = "kavo.prop.device_control.usb_mode";
// Both this switch and the next one must be on before the USB mode can be anything but 0.
constexpr char16_t kDeviceControlEnabled[] = u"windows.device_control.enabled";
constexpr char16_t kDeviceControlActivated[] = u"windows.device_control.activated";

// One row of the fixed table, made of pointers and plain values so that the table can be
// constexpr. The constructor turns it into a definition with its own strings and a bound
// conversion. A store key may stand in several rows; each of them is then subscribed and
// converted.
struct Row {
  const char16_t* storeKey;
  // Empty when the row has no engine key of its own. subscribeForChanges then makes no engine
  // subscription, even if the direction is kBoth.
  const char* engineKey;
  int32_t direction;
  // Selects the conversion in conversionFor and has to suit the direction: the kinds whose names
  // begin with kEngine stand in kToStore rows.
  Kind kind;
};

// The table up to the device-control rows, in its order.
constexpr Row kRows[] = {
    {u"windows.offload_scanning_agent.max_file_size", "kavo.prop.scan_box.max_file_size", kToEngine,
     Kind::kInteger},
    {u"windows.offload_scanning_agent.oas_timeout", "kavo.prop.scan_box.oas_timeout", kToEngine,
     Kind::kInteger},
    {u"windows.offload_scanning_agent.ods_timeout", "kavo.prop.scan_box.ods_timeout", kToEngine,
     Kind::kInteger},
    {u"windows.offload_scanning_agent.connection_timeout", "kavo.prop.scan_box.connection_timeout",
     kToEngine, Kind::kInteger},
    {u"windows.offload_scanning_agent.restore_timeout", "kavo.prop.scan_box.restore_timeout",
     kToEngine, Kind::kInteger},
    {u"windows.offload_scanning_agent.primary_server", "kavo.prop.scan_box.primary_server",
     kToEngine, Kind::kString},
    {u"windows.offload_scanning_agent.backup_server", "kavo.prop.scan_box.backup_server", kToEngine,
     Kind::kString},
    {u"windows.web_traffic_scanning.ip_reputation_filtering_mode",
     "kavo.prop.qelf.ip_reputation_filtering_mode", kToEngine, Kind::kInteger},
    {u"windows.web_traffic_scanning.dns_filtering_mode", "kavo.prop.qelf.dns_filtering_mode",
     kToEngine, Kind::kInteger},
    {u"windows.realtime_scanning.sentrel.applications", "", kBoth, Kind::kHashLists},
    {u"status.windows.firewall.network_isolation.dns_isolation", "kavo.stat.qelf.isolation.status",
     kToStore, Kind::kEngineIntegerToBool},
    {u"status.windows.firewall.network_isolation.whitelisted_processes",
     "kavo.users.S-1-5-20.stat.qelf.isolation.allowed_procs", kToStore, Kind::kEngineListToArray},
    {u"status.windows.firewall.network_isolation.additional_whitelisted_processes",
     "kavo.stat.qelf.isolation.allowed_procs", kToStore, Kind::kEngineListToArray},
    {u"status.windows.firewall.network_isolation.profile_isolation", "kavo.prop.qelf.isolation.en",
     kToEngine, Kind::kBool},
    {u"windows.firewall.network_isolation.allowed_domains", kIsolationDomains, kToEngine,
     Kind::kIsolationDomains},
    {u"windows.firewall.network_isolation.additional_allowed_domains", kIsolationDomains, kToEngine,
     Kind::kIsolationDomains},
    {u"windows.mossel2.current_proxy", kIsolationDomains, kToEngine, Kind::kIsolationDomains},
    {u"windows.ruvo.metadata_upstream.proxy", kIsolationDomains, kToEngine,
     Kind::kIsolationDomains},
    {kControllerTypeKey, kControllersEngineKey, kToEngine, Kind::kIsolationControllers},
    {u"status.windows.access_control.protected_paths.add_paths", "kavo.prop.hips.protected_paths",
     kToStore, Kind::kEngineJson},
    {u"status.windows.access_control.trusted_applications.allow_paths",
     "kavo.prop.oas.access_control.allowed_programs", kToStore, Kind::kEngineJson},
    {u"windows.realtime_scanning.file_scanning.scan_network_drives",
     "kavo.prop.oas.scan_network_drives", kBoth, Kind::kBool},
    {u"windows.realtime_scanning.file_scanning.protect_hosts_file",
     "kavo.prop.oas.spy.protect_hosts", kBoth, Kind::kBool},
    {u"windows.access_control.report_only", "kavo.prop.oas.access_control.report_only", kToEngine,
     Kind::kBool},
    {u"windows.web_traffic_scanning.scanning_options", "kavo.prop.qelf.wts.scanning_options", kBoth,
     Kind::kScanningModes},
    {u"windows.web_traffic_scanning.included_content_types",
     "kavo.prop.qelf.wts.scanning_rules.inc", kBoth, Kind::kContentTypeRules},
    {u"windows.web_traffic_scanning.excluded_content_types",
     "kavo.prop.qelf.wts.scanning_rules.exc", kBoth, Kind::kContentTypeRules},
    {u"windows.realtime_scanning.file_scanning.action_on_infection",
     "kavo.prop.oas.automatic_action", kToEngine, Kind::kActionOnInfection},
    {u"windows.realtime_scanning.file_scanning.scan_only_included_extensions_enabled",
     "kavo.prop.oas.included_extensions_enabled", kBoth, Kind::kBool},
    {u"windows.realtime_scanning.file_scanning.included_extensions",
     "kavo.prop.oas.included_extensions", kBoth, Kind::kString},
    {u"windows.realtime_scanning.file_scanning.excluded_extensions_enabled",
     "kavo.prop.oas.excluded_extensions_enabled", kBoth, Kind::kBool},
    {u"windows.realtime_scanning.file_scanning.excluded_extensions",
     "kavo.prop.oas.excluded_extensions", kBoth, Kind::kString},
    {u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects_enabled",
     "", kBoth, Kind::kRealtimeExcludedObjects},
    {u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects",
     "kavo.prop.oas.exclusions", kBoth, Kind::kRealtimeExcludedObjects},
    {u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects_enabled",
     "", kBoth, Kind::kManualScanExcludedObjects},
    {u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects",
     "kavo.prop.ods.exclusions", kBoth, Kind::kManualScanExcludedObjects},
    {u"windows.scanning_exclusions.exclude_processes_from_realtime_scanning."
     u"excluded_processes_enabled",
     "", kBoth, Kind::kExcludedProcesses},
    {u"windows.scanning_exclusions.exclude_processes_from_realtime_scanning.excluded_processes",
     "kavo.prop.oas.excluded_processes", kBoth, Kind::kExcludedProcesses},
    {u"windows.scanning_exclusions.excluded_applications.excluded_applications",
     "kavo.prop.qelf.excluded_applications", kBoth, Kind::kExcludedApplications},
    {u"windows.browsing_protection.content_type_filtering.block_web_content",
     "kavo.prop.qelf.wts.blocking_options", kBoth, Kind::kBlockingModes},
    {u"windows.browsing_protection.content_type_filtering.included_content_types",
     "kavo.prop.qelf.wts.blocking_rules.inc", kBoth, Kind::kContentTypeRules},
    {u"windows.browsing_protection.content_type_filtering.excluded_content_types",
     "kavo.prop.qelf.wts.blocking_rules.exc", kBoth, Kind::kContentTypeRules},
    {u"windows.sensor.enabled", "kavo.prop.sensor.en", kBoth, Kind::kBool},
    {u"windows.ruvo.metadata_upstream.proxy", "kavo.prop.ruvo.proxy", kToEngine, Kind::kString},
    {u"windows.ruvo.enabled", "kavo.prop.cloud.en", kBoth, Kind::kBool},
    {u"windows.ruvo.metadata_upstream.enabled", "kavo.prop.upstream.files.metadata", kBoth,
     Kind::kBool},
    {u"windows.mossel2.current_proxy", "kavo.prop.proxy", kToEngine, Kind::kString},
    {u"windows.client_auth.tessick.server", "kavo.prop.scan_box.tessick.url", kToEngine,
     Kind::kString},
    {u"windows.ruvo.status.cloud", "kavo.stat.cloud.status", kToStore, Kind::kBool},
    {u"status.windows.realtime_scanning.sentrel.enabled", "kavo.stat.hips.en", kToStore,
     Kind::kEngineIntegerToBool},
    {u"status.windows.realtime_scanning.file_scanning.enabled", "kavo.stat.oas.en", kToStore,
     Kind::kBool},
    {u"status.windows.scanning_platform.engines", "kavo.stat.engine", kToStore, Kind::kEngineJson},
    {u"status.windows.scanning_platform.updates", "updates", kToStore, Kind::kEngineJson},
    {u"status.windows.scanning_platform.counters.oas.deleted", "kavo.stat.counters.oas.deleted",
     kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.oas.disinfected",
     "kavo.stat.counters.oas.disinfected", kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.oas.disinfected_bs",
     "kavo.stat.counters.oas.disinfected_bs", kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.oas.infected", "kavo.stat.counters.oas.infected",
     kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.oas.infected_bs",
     "kavo.stat.counters.oas.infected_bs", kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.oas.renamed", "kavo.stat.counters.oas.renamed",
     kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.oas.suspected", "kavo.stat.counters.oas.suspected",
     kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.oas.suspected_bs",
     "kavo.stat.counters.oas.suspected_bs", kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.ods.deleted", "kavo.stat.counters.ods.deleted",
     kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.ods.disinfected",
     "kavo.stat.counters.ods.disinfected", kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.ods.disinfected_bs",
     "kavo.stat.counters.ods.disinfected_bs", kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.ods.infected", "kavo.stat.counters.ods.infected",
     kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.ods.infected_bs",
     "kavo.stat.counters.ods.infected_bs", kToStore, Kind::kEngineInteger},
    {u"status.windows.scanning_platform.counters.ods.renamed", "kavo.stat.counters.ods.renamed",
     kToStore, Kind::kEngineInteger},
    {u"status.windows.sensor.connected", "kavo.stat.sensor.connected", kToStore,
     Kind::kEngineIntegerToBool},
    {u"status.windows.email_scanning.spam_control.enabled", "kavo.prop.qelf2.email_scan.en",
     kToEngine, Kind::kBool},
    {u"windows.email_scanning.pop3.port", "kavo.prop.qelf2.email_scan.pop3.port", kToEngine,
     Kind::kInteger},
    {u"windows.email_scanning.senders_whitelisted_by_admin",
     "kavo.prop.qelf2.email_scan.exclusions", kToEngine, Kind::kSenderList},
    {u"windows.email_scanning.senders_blacklisted_by_admin",
     "kavo.prop.qelf2.email_scan.blocked_senders", kToEngine, Kind::kSenderList},
};

}  // namespace

// Pairs the store's names with the engine's numbers, so all_content_types becomes 3. The table is
// built at the first call and lives until the program ends; bindStringToInt takes a copy for its
// closure.
const StringToIntTable& SystemSettingsConverter::ContentTypeScanningModes() {
  static const StringToIntTable table = {
      {"disabled", 0},
      {"only_included_content_types", 1},
      {"all_except_excluded_content_types", 2},
      {"all_content_types", 3},
      {"", 2},
  };
  return table;
}

// Gives the three names it shares with the scanning table the same numbers. The fallbacks passed
// in conversionFor differ, though: a name not listed gives 0 here and 2 for scanning.
const StringToIntTable& SystemSettingsConverter::ContentTypeBlockingModes() {
  // No "all_content_types": that name falls back to the default.
  static const StringToIntTable table = {
      {"disabled", 0},
      {"only_included_content_types", 1},
      {"all_except_excluded_content_types", 2},
      {"", 0},
  };
  return table;
}

// Each entry is a store key with its bit in the USB mode. The constructor makes the rows from this
// list and the conversion computes the mode from it, so a new entry gets its subscription and its
// bit together. The bits are joined by OR, so each must be a power of two that no other entry
// uses.
const std::vector<std::pair<std::u16string, int32_t>>& SystemSettingsConverter::UsbModeBits() {
  // Ascending key order.
  static const std::vector<std::pair<std::u16string, int32_t>> bits = {
      {u"windows.device_control.usb_mass_storage_no_execute", 2},
      {u"windows.device_control.usb_mass_storage_read_only", 1},
  };
  return bits;
}

// Fills the table in a fixed order: the constant rows, the USB bits, the two device-control
// switches and the registry mirrors. Conversions are bound here and first called from Start, where
// synchronizeAll follows the same order.
SystemSettingsConverter::SystemSettingsConverter(Norv::TaskScheduler* scheduler)
    : SettingsConverter(scheduler, kHive) {
  // Sets room aside to avoid repeated growth; 100 is not a limit. kinds_ holds the kind of each
  // definition at the same index, so both lists must grow together.
  mutableDefinitions().reserve(100);
  kinds_.reserve(100);
  for (const Row& row : kRows) add(row.storeKey, row.engineKey, row.direction, row.kind);
  // These rows and the two after them have no engine key, because none of the settings maps to an
  // engine value alone. A change of any of the four has the complete mode computed again.
  for (const auto& [storeKey, bit] : UsbModeBits()) add(storeKey, "", kToEngine, Kind::kUsbMode);
  for (const char16_t* storeKey : {kDeviceControlEnabled, kDeviceControlActivated})
    add(storeKey, "", kToEngine, Kind::kUsbMode);
  // The stored form of the uninstallation password could be attacked offline: it is kept where
  // only administrators may read it.
  addRegistryMirror(u"windows.general_settings.uninstallation_password", u"UninstallationPassword",
                    kUninstallationKey, conversionFor(Kind::kRegistry), true);
  // This mirror is added directly, since addMirror has no parameter for restricting the key to
  // administrators. The kind therefore has to be pushed by hand; without it each later kind would
  // sit one index before its definition.
  kinds_.push_back(Kind::kRegistry);
  addMirror(u"windows.notifications.security.notify", u"SOFTWARE\\Norvane\\Halvrin\\Restart",
            u"WatchersList");
}

// Adds the definition and its kind in one step, which keeps kinds_ in line with the definitions.
// Calling addSetting alone would break that.
void SystemSettingsConverter::add(const std::u16string& storeKey, const std::string& engineKey,
                                  int32_t direction, SystemConversion kind) {
  addSetting(storeKey, engineKey, direction, conversionFor(kind));
  kinds_.push_back(kind);
}

// Takes the key path before the value name, while addRegistryMirror takes them the other way
// round. Both are strings, so the compiler does not notice a swap.
void SystemSettingsConverter::addMirror(const std::u16string& storeKey,
                                        const std::u16string& registryKeyPath,
                                        const std::u16string& registryValueName) {
  addRegistryMirror(storeKey, registryValueName, registryKeyPath, conversionFor(Kind::kRegistry));
  kinds_.push_back(Kind::kRegistry);
}

// Turns a kind into a closure with the common conversion signature. The overload of bind is chosen
// by the member function's parameters, which also settles whether the operation gets to see the
// notified value. The closures refer to this converter and must not outlive it.
SettingConversion SystemSettingsConverter::conversionFor(SystemConversion kind) {
  using C = SettingsConverter;
  switch (kind) {
    case Kind::kInteger:
      return bind(&C::convertInt);
    case Kind::kString:
      return bind(&C::convertStringSettingZendra2KAVOAPI);
    // The table uses this operation for both-ways and engine-to-store rows as well, whatever its
    // name suggests; the side handed over with each call tells where the change came from.
    case Kind::kBool:
      return bind(&C::convertBoolSettingZendra2KAVOAPI);
    case Kind::kHashLists:
      return bind(&C::convertSentrelApplications);
    case Kind::kEngineIntegerToBool:
      return bind(&C::convertKAVOAPIInt2ZendraBool);
    case Kind::kEngineInteger:
      return bind(&C::convertKAVOAPIInt2Zendra);
    case Kind::kEngineListToArray:
      return bind(&C::convertKAVOAPIStringArray2Zendra);
    case Kind::kEngineJson:
      return bind(&C::convertKAVOAPIJson2Zendra);
    // The row is not passed on, because four of them share the engine key and each triggers the
    // same computation.
    case Kind::kIsolationDomains:
      return bindDNSIsolationAllowedDomains();
    case Kind::kIsolationControllers:
      // Ignores the notified value: the method reads kControllerTypeKey itself and so works with
      // what the store holds at that moment.
      return [this](const SettingDefinition&, Side, TolmZendraType_enum, const void*) {
        convertFromZendraToNetworkIsolationControllerType();
      };
    case Kind::kScanningModes:
      // The fallback 2 is the number of all_except_excluded_content_types, so a name missing from
      // the table is treated like that mode.
      return bindStringToInt(ContentTypeScanningModes(), 2);
    case Kind::kBlockingModes:
      // The fallback 0 is the number of disabled. A stored all_content_types, which this table
      // does not list, thus becomes 0.
      return bindStringToInt(ContentTypeBlockingModes(), 0);
    case Kind::kContentTypeRules:
      // Serves four rows, the included and excluded types of scanning and of blocking. The
      // definition's two keys tell which of them is meant.
      return bind(&C::convertContentTypeRules);
    case Kind::kActionOnInfection:
      return bind(&C::convertRealtimeScanningActionOnInfection);
    // This kind and the next two each stand in two rows, one for the list and one for its enabled
    // switch, so a change of either leads to the same operation. The definition passed in may be
    // the switch's, whose engine key is empty.
    case Kind::kRealtimeExcludedObjects:
      return bind(&C::convertOASExcludedObjects);
    case Kind::kManualScanExcludedObjects:
      return bind(&C::convertODSExcludedObjects);
    case Kind::kExcludedProcesses:
      return bind(&C::convertOASExcludedProcesses);
    case Kind::kExcludedApplications:
      return bind(&C::convertExcludedApplications);
    case Kind::kSenderList:
      return bind(&C::convertEmailSenderList);
    case Kind::kUsbMode:
      // The definition is handed over for the log line; the mode itself is computed from all four
      // USB keys and not from the one that changed.
      return [this](const SettingDefinition& d, Side, TolmZendraType_enum, const void*) {
        convertFromZendraToDeviceControlUsbMode(d);
      };
    case Kind::kRegistry:
      // The target comes with the definition, whose registry fields were filled by
      // addRegistryMirror.
      return bind(&C::convertStringSettingZendra2Registry);
  }
  // Reached for a value that no case lists. The empty conversion leaves the row without effect,
  // because the first synchronisation and both dispatchers skip rows that have none.
  return {};
}

// ---- Start and the product information --------------------------------------------------------

void SystemSettingsConverter::Start() {
  // The base start goes first, since it initialises the engine platform that the product
  // information is written to. It returns no result, so the product information is tried even when
  // it ended early, and the retries below then cover the failure.
  SettingsConverter::Start();
  storeProductInfoWithRetry();
}

// Makes one attempt and queues a successor as long as productInfoStored_ is false. A missing
// product name, version or operator number keeps the chain going just like a refused write,
// because storeProductInfoInKAVOAPI then returns with the flag unchanged. There is no limit to the
// number of tries.
void SystemSettingsConverter::storeProductInfoWithRetry() {
  storeProductInfoInKAVOAPI();
  // Without a scheduler there is nothing to queue on, and the attempt just made remains the only
  // one.
  if (productInfoStored_ || scheduler() == nullptr) return;
  // The task holds a bare this, so it has to be gone from the scheduler before the converter is
  // deleted. The plug-in removes its queued tasks for that reason.
  scheduler()->AddTask(std::make_unique<Norv::FuncTask>([this] { storeProductInfoWithRetry(); }),
                       productInfoRetryMs_, 0);
}

// An unreadable name and an empty one look alike to the caller, and both put the product
// information off until the next retry.
std::u16string SystemSettingsConverter::getInstalledProductName() {
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  std::u16string name;
  int error = 0;
  if (!registry.ReadString(std::u16string(kHalvrinKey), u"ProductName", name, &error)) {
    SYNC_LOG(3, "%s: Cannot read product name", "SystemSettingsConverter::getInstalledProductName");
    return {};
  }
  return name;
}

// Success is the return value, so that a stored 0 can be told from a failed read. tenant is to be
// used only after true.
bool SystemSettingsConverter::getTenantID(uint32_t& tenant) {
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  int error = 0;
  if (!registry.ReadDword(std::u16string(kHalvrinKey), u"OperatorId", &tenant, &error)) {
    SYNC_LOG(3, "%s: Cannot read Tenant ID", "SystemSettingsConverter::getTenantID");
    return false;
  }
  return true;
}

// Reads all the values before the first write, so nothing is written while one is missing. The
// engine is thus not given a name without a version. An early return leaves productInfoStored_ as
// it was, which makes storeProductInfoWithRetry queue another attempt.
void SystemSettingsConverter::storeProductInfoInKAVOAPI() {
  constexpr const char* kFunction = "SystemSettingsConverter::storeProductInfoInKAVOAPI";
  std::u16string name = getInstalledProductName();
  if (name.empty()) return;
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  std::u16string version;
  int error = 0;
  // The second read takes place just when the first fails, so Version below kHalvrinKey wins over
  // InstallerVersion below kTolmKey. The attempt is given up when neither can be read.
  if (!registry.ReadString(std::u16string(kHalvrinKey), u"Version", version, &error) &&
      !registry.ReadString(std::u16string(kTolmKey), u"InstallerVersion", version, &error)) {
    SYNC_LOG(3, "%s: Cannot read tolm version: %d", kFunction, error);
    return;
  }
  uint32_t tenant = 0;
  if (!getTenantID(tenant)) return;
  SYNC_LOG(4, "%s: Storing: %s, %s, %u", kFunction, Narrow(name).c_str(), Narrow(version).c_str(),
           tenant);
  // Each write is tried whatever the others gave; all three are written again unless all worked.
  NORVKAVO_Status nameStatus =
      kavo::NORVKAVO_SetSettingString("kavo.prop.product.name", name.c_str());
  if (nameStatus != NORVKAVO_OK)
    SYNC_LOG(3, "%s: Failed to set product name: %d", kFunction, static_cast<int>(nameStatus));
  NORVKAVO_Status versionStatus =
      kavo::NORVKAVO_SetSettingString("kavo.prop.product.halvrin_version", version.c_str());
  if (versionStatus != NORVKAVO_OK)
    SYNC_LOG(3, "%s: Failed to set version: %d", kFunction, static_cast<int>(versionStatus));
  // The engine's setter takes a signed number. Values up to 2147483647 pass unchanged, and a
  // larger one arrives as a negative number with the same bits: 4294967295 becomes -1.
  NORVKAVO_Status tenantStatus =
      kavo::NORVKAVO_SetSettingInt("kavo.prop.product.tenant_id", static_cast<int32_t>(tenant));
  if (tenantStatus != NORVKAVO_OK)
    SYNC_LOG(3, "%s: Failed to set tenant ID: %d", kFunction, static_cast<int>(tenantStatus));
  productInfoStored_ =
      nameStatus == NORVKAVO_OK && versionStatus == NORVKAVO_OK && tenantStatus == NORVKAVO_OK;
}

// ---- Computed engine values -------------------------------------------------------------------

void SystemSettingsConverter::convertFromZendraToDeviceControlUsbMode(const SettingDefinition& d) {
  // Uses nothing from the notification and reads the store keys again, because the mode depends on
  // all of them while a notification concerns one.
  constexpr const char* kFunction =
      "SystemSettingsConverter::convertFromZendraToDeviceControlUsbMode";
  // A switch that cannot be read counts as off.
  int error = 0;
  // The second switch is read only if the first is on. Either one being off is enough to make the
  // mode 0.
  bool on = getZendraBool(kDeviceControlEnabled, false, error) &&
            getZendraBool(kDeviceControlActivated, false, error);
  // Stays 0 when a switch is off, and that 0 is still written below, so that an earlier mode is
  // withdrawn. With both switches on, read_only alone gives 1, no_execute alone gives 2 and both
  // give 2 | 1 = 3. With activated off the result is 0 whatever the two bits are.
  int32_t mode = 0;
  if (on) {
    for (const auto& [storeKey, bit] : UsbModeBits())
      if (getZendraBool(storeKey, false, error)) mode |= bit;
  }
  // Sent to the engine without a comparison. At start the conversion runs once for each of its
  // four rows, so the same number is written four times.
  setKAVOAPIInteger(kUsbModeEngineKey, mode);
  SYNC_LOG(5, "%s: %hs = 0x%x (%s)", kFunction, kUsbModeEngineKey, static_cast<unsigned>(mode),
           Narrow(d.storeKey).c_str());
}

// Reads the controller types from the store, has IsolationControllersJson turn them into a JSON
// text and gives that to the engine as a string. setKAVOAPIString compares first, so nothing is
// written when the engine already holds the same text.
void SystemSettingsConverter::convertFromZendraToNetworkIsolationControllerType() {
  constexpr const char* kFunction =
      "SystemSettingsConverter::convertFromZendraToNetworkIsolationControllerType";
  bool error = false;
  // Without a notified value this overload reads the store, so the text is the current one even
  // when a notification led here.
  std::u16string types = getZendraString(kControllerTypeKey, error);
  if (error) {
    SYNC_LOG(2, "%s: Failer to read '%s' value. Error: %d", kFunction,
             Narrow(kControllerTypeKey).c_str(), 1);
    return;
  }
  // With an empty value, as with one that cannot be read, the method ends before the write. The
  // engine then keeps the description it had and is not given an empty one.
  if (types.empty()) return;
  std::string narrowTypes = Narrow(types);
  SYNC_LOG(4, "%s: Got controllertype: '%s'", kFunction, narrowTypes.c_str());
  std::string text = IsolationControllersJson(narrowTypes);
  SYNC_LOG(5, "%s: Result is: %s", kFunction, text.c_str());
  setKAVOAPIString(kControllersEngineKey, Wide(text));
}
