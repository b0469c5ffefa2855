// The conversion operations a definition names: each moves one kind of value between a store key
// and an engine setting, or from the store to a registry value, through the accessors of the
// converter. Every operation handles its own failures by a log line and ends; none throws and none
// retries. A read that fails never leads to a write, so an unreachable store or a broken list never
// empties or cuts what the engine holds.
#include <cstdint>
#include <limits>

#include "imports.h"
#include "log.h"
#include "norv/security.h"
#include "norv/win32_registry.h"
#include "readers.h"
#include "settingssync/settings_converter.h"
#include "win32/owners.h"
#include "win32/registry.h"

using namespace settingssync;

namespace {

// One row of the action translation, used in both directions: the name the store holds and the
// name the engine holds. Several store names may share one engine name, so the way back depends on
// the order of the rows.
struct ActionName {
  const char* store;
  const char* engine;
};

// Searched from the top in both directions, so the engine's "no" comes back as "ask_after_scan".
constexpr ActionName kActionsOnInfection[] = {
    {"rename_automatically", "ren"},
    {"delete_automatically", "del"},
    {"disinfect_automatically", "dis"},
    {"ask_after_scan", "no"},
    {"report_only", "no"},
    {"quarantine_automatically", "quar"},
};

// The switch and the list of each exclusion kind are named here because the operations on them
// ignore the definition they are called with. Whichever of the two keys triggered the run, both
// are read again, so a change of the switch alone also rewrites the engine's list.
constexpr char16_t kOasEnabled[] =
    u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects_enabled";
constexpr char16_t kOasObjects[] =
    u"windows.scanning_exclusions.exclude_objects_from_realtime_scanning.excluded_objects";
constexpr char16_t kOdsEnabled[] =
    u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects_enabled";
constexpr char16_t kOdsObjects[] =
    u"windows.scanning_exclusions.exclude_objects_from_manual_scanning.excluded_objects";
constexpr char16_t kProcessesEnabled[] =
    u"windows.scanning_exclusions.exclude_processes_from_realtime_scanning."
    u"excluded_processes_enabled";
constexpr char16_t kProcesses[] =
    u"windows.scanning_exclusions.exclude_processes_from_realtime_scanning.excluded_processes";
// The four store keys from which convertDNSIsolationAllowedDomains builds one engine list. A
// change of one of them needs the other three read as well, since the engine's list is replaced as
// a whole.
constexpr char16_t kIsolationDomains[] = u"windows.firewall.network_isolation.allowed_domains";
constexpr char16_t kIsolationAdditionalDomains[] =
    u"windows.firewall.network_isolation.additional_allowed_domains";
constexpr char16_t kUpstreamProxy[] = u"windows.ruvo.metadata_upstream.proxy";
constexpr char16_t kCurrentProxy[] = u"windows.mossel2.current_proxy";
constexpr char kIsolationDomainsKey[] = "kavo.prop.qelf.isolation.domains";

// Covers a code for which the client library returns no text, so that the log lines never build a
// string from a null pointer.
std::string ConversionErrorText(int code) {
  const char16_t* text = keltra::TolmZendra_ErrorAsString(code);
  return text != nullptr ? Narrow(text) : std::string("Unknown");
}

// Serves the log lines only; the engine gets the items one by one through WriteMultiString. Items
// "a" and "b" give "a,b", and no items give an empty text. A comma inside an item is not escaped,
// so the text is not meant to be split again.
std::u16string JoinedWide(const std::vector<std::u16string>& items) {
  std::u16string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += u',';
    text += items[i];
  }
  return text;
}

// Builds the engine's variable-length record in a local buffer and hands it over, replacing the
// whole setting. An empty list is a valid record too, with count 0 and recordSize 12, and that is
// how a list is cleared.
NORVKAVO_Status WriteMultiString(const std::string& key, const std::vector<std::u16string>& items) {
  // The vector owns the record and zero-fills it, and the memory goes when the function returns,
  // on success and failure alike.
  std::vector<unsigned char> memory(NORVKAVO_MULTISTRING_BYTES(items.size()));
  auto* record = reinterpret_cast<NORVKAVO_MultiString*>(memory.data());
  record->size = 16;
  record->count = static_cast<uint32_t>(items.size());
  // The head takes 12 bytes and each string pointer 4, so three items give 12 + 4 * 3 = 24. The 4
  // is the pointer size of a 32-bit build; a 64-bit build would need another calculation.
  record->recordSize = static_cast<uint32_t>(12 + 4 * items.size());
  // The record borrows the characters of `items` and copies nothing, so the list must stay alive
  // and unchanged until the engine call below has returned.
  for (size_t i = 0; i < items.size(); ++i) record->strings[i] = items[i].c_str();
  return kavo::NORVKAVO_SetSettingMultiString(key.c_str(), record);
}

}  // namespace

// ---- Dispatchers ------------------------------------------------------------------------------

void SettingsConverter::convertInt(const SettingDefinition& d, Side side, TolmZendraType_enum type,
                                   const void* value) {
  constexpr const char* kFunction = "SettingsConverter::convertInt";
  // Only the way to the engine passes on the notification's type and value. On the way to the
  // store the engine's current value is read again, because the engine's side hands no value to
  // the operations.
  if (side == ChangedSettingStorage_Zendra) {
    SYNC_LOG(5, "%s: %s -> %S", kFunction, Narrow(d.storeKey).c_str(), Wide(d.engineKey).c_str());
    convertIntZendra2KAVOAPI(d, type, value);
  } else if (side == ChangedSettingStorage_KAVOAPI) {
    SYNC_LOG(5, "%s: %S -> %s", kFunction, Wide(d.engineKey).c_str(), Narrow(d.storeKey).c_str());
    convertKAVOAPIInt2Zendra(d, side);
  } else {
    SYNC_LOG(2, "%s: Wrong setting convert function for %s, %S!!!", kFunction,
             Narrow(d.storeKey).c_str(), Wide(d.engineKey).c_str());
  }
}

void SettingsConverter::convertBoolSettingZendra2KAVOAPI(const SettingDefinition& d, Side side,
                                                         TolmZendraType_enum type,
                                                         const void* value) {
  // The two directions are not mirror images: the store's side can use the value that came with
  // the notification, while the engine's side has only the definition and asks the engine for the
  // value.
  if (side == ChangedSettingStorage_Zendra)
    convertFromZendraBoolToKAVOAPIBool(d, type, value);
  else if (side == ChangedSettingStorage_KAVOAPI)
    convertFromKAVOAPIBoolToZendraBool(d);
  else
    SYNC_LOG(2, "%s: Wrong setting convert function for %s, %S!!!",
             "SettingsConverter::convertBoolSettingZendra2KAVOAPI", Narrow(d.storeKey).c_str(),
             Wide(d.engineKey).c_str());
}

void SettingsConverter::convertStringSettingZendra2KAVOAPI(const SettingDefinition& d, Side side,
                                                           TolmZendraType_enum type,
                                                           const void* value) {
  // Same split as for bools: the notification's own value towards the engine, a fresh engine read
  // towards the store. A side outside the enumeration changes nothing and is only logged.
  if (side == ChangedSettingStorage_Zendra)
    convertFromZendraStringToKAVOAPIString(d, type, value);
  else if (side == ChangedSettingStorage_KAVOAPI)
    convertFromKAVOAPIStringToZendraString(d);
  else
    SYNC_LOG(2, "%s: Wrong setting convert function for %s, %S!!!",
             "SettingsConverter::convertStringSettingZendra2KAVOAPI", Narrow(d.storeKey).c_str(),
             Wide(d.engineKey).c_str());
}

// ---- Integers ---------------------------------------------------------------------------------

void SettingsConverter::convertIntZendra2KAVOAPI(const SettingDefinition& d,
                                                 TolmZendraType_enum type, const void* value) {
  // Takes the wanted number from the notification or else from the store, compares it with the
  // engine's and writes it only when it differs. That comparison ends the round when a number
  // which came from the engine is reported back by the store.
  constexpr const char* kFunction = "SettingsConverter::convertIntZendra2KAVOAPI";
  std::u16string engineKey = Wide(d.engineKey);
  int32_t wanted = 0;
  // Both conditions are needed before the pointer is read as a 64-bit integer. A call without a
  // value, or with another type, goes to the store read below instead.
  if (type == TolmZendraType_Integer && value != nullptr) {
    // The notification carries the store's 64-bit integer; one the engine's 32-bit setting cannot
    // hold is refused as the store read refuses it, rather than cut to its low half.
    int64_t notified = *static_cast<const int64_t*>(value);
    // For example 4294967297 (2^32 + 1) would become 1 after a plain cast, and the engine would
    // run with a number nobody set. Here it ends the operation and the engine keeps its old
    // number.
    if (notified < std::numeric_limits<int32_t>::min() ||
        notified > std::numeric_limits<int32_t>::max()) {
      SYNC_LOG(2, "%s: Failed to get %s value %i", kFunction, Narrow(d.storeKey).c_str(),
               static_cast<int>(TolmZendraError_InvalidType));
      return;
    }
    wanted = static_cast<int32_t>(notified);
  } else {
    int error = 0;
    // The default of 0 is never written, since every error returns before the write; a 0 that goes
    // further is one the store really holds.
    wanted = keltra::TolmZendra_GetInt32(handle_, d.storeKey.c_str(), 0, &error);
    // A key that is not set is an ordinary state, so it is logged at the detail level and the
    // engine keeps its own number. Other errors end the operation too, but are logged as failures.
    if (error == TolmZendraError_NotFound) {
      SYNC_LOG(5, "%s: %s not found %i", kFunction, Narrow(d.storeKey).c_str(), error);
      return;
    }
    if (error != 0) {
      SYNC_LOG(2, "%s: Failed to get %s value %i", kFunction, Narrow(d.storeKey).c_str(), error);
      return;
    }
  }
  int32_t current = 0;
  // The engine's number is read only to save a needless write. When this read fails the failure is
  // logged and the write below is still tried, because the wanted number is already known to be
  // good.
  NORVKAVO_Status status = kavo::NORVKAVO_GetSettingInt(d.engineKey.c_str(), &current);
  if (status != NORVKAVO_OK) {
    SYNC_LOG(2, "%s: Failed to get %S value %i", kFunction, engineKey.c_str(),
             static_cast<int>(status));
  } else if (current == wanted) {
    SYNC_LOG(5, "%s: %S %i -> %i - skip changing because current value is the same", kFunction,
             engineKey.c_str(), current, wanted);
    return;
  }
  status = kavo::NORVKAVO_SetSettingInt(d.engineKey.c_str(), wanted);
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: Failed to set %S value %i", kFunction, engineKey.c_str(),
             static_cast<int>(status));
  else
    SYNC_LOG(4, "%s: %S %i -> %i - ok", kFunction, engineKey.c_str(), current, wanted);
}

// Widens the engine's 32-bit number to the store's 64-bit integer, which keeps the sign: -1 stays
// -1. The write goes through setZendraInt64, which skips an unchanged value, so counters reported
// again with the same number cause no store change.
void SettingsConverter::convertKAVOAPIInt2Zendra(const SettingDefinition& d, Side side) {
  constexpr const char* kFunction = "SettingsConverter::convertKAVOAPIInt2Zendra";
  if (wrongSideForEngineToStore(kFunction, d, side)) return;
  int32_t value = 0;
  NORVKAVO_Status status = kavo::NORVKAVO_GetSettingInt(d.engineKey.c_str(), &value);
  if (status != NORVKAVO_OK) {
    SYNC_LOG(2, "%s: NORVKAVO_GetSettingInt(%S) FAILED: %d", kFunction, Wide(d.engineKey).c_str(),
             static_cast<int>(status));
    return;
  }
  setZendraInt64(d.storeKey, static_cast<int64_t>(value));
}

// Reduces a number to a yes or no: 0 gives false, and 1, 2 or -1 all give true. The number cannot
// be recovered from the store's bool, which is why the operation runs in this direction only.
void SettingsConverter::convertKAVOAPIInt2ZendraBool(const SettingDefinition& d, Side side) {
  constexpr const char* kFunction = "SettingsConverter::convertKAVOAPIInt2ZendraBool";
  if (wrongSideForEngineToStore(kFunction, d, side)) return;
  int32_t value = 0;
  NORVKAVO_Status status = kavo::NORVKAVO_GetSettingInt(d.engineKey.c_str(), &value);
  if (status != NORVKAVO_OK) {
    SYNC_LOG(2, "%s: NORVKAVO_GetSettingInt(%S) FAILED: %d", kFunction, Wide(d.engineKey).c_str(),
             static_cast<int>(status));
    return;
  }
  setZendraBool(d.storeKey, value != 0);
}

// ---- Bools and strings ------------------------------------------------------------------------

void SettingsConverter::convertFromZendraBoolToKAVOAPIBool(const SettingDefinition& d,
                                                           TolmZendraType_enum type,
                                                           const void* value) {
  // Writes 1 or 0 without first comparing with the engine, unlike the integer operation. A round
  // still settles, because the way back ends in setZendraBool, which does not write an unchanged
  // value.
  constexpr const char* kFunction = "SettingsConverter::convertFromZendraBoolToKAVOAPIBool";
  // A notification of this type stops here before anything is read, so neither its value nor the
  // stored one reaches the engine through it.
  if (type == TolmZendraType_Constraints) return;
  bool flag = false;
  if (!ZendraReader::readZendraBool(handle_, d.storeKey, type, value, flag)) return;
  SYNC_LOG(4, "%s: %ls -> %hs. Value: %d", kFunction, d.storeKey.c_str(), d.engineKey.c_str(),
           flag ? 1 : 0);
  NORVKAVO_Status status = kavo::NORVKAVO_SetSettingInt(d.engineKey.c_str(), flag ? 1 : 0);
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: NORVKAVO_SetSettingInt(%S) FAILED: %d", kFunction, Wide(d.engineKey).c_str(),
             static_cast<int>(status));
}

void SettingsConverter::convertFromZendraStringToKAVOAPIString(const SettingDefinition& d,
                                                               TolmZendraType_enum type,
                                                               const void* value) {
  // Follows the bool operation: no comparison on this side, and the round settles in
  // setZendraString on the way back. An empty text that was read successfully is written as such
  // and so clears the engine's setting.
  constexpr const char* kFunction = "SettingsConverter::convertFromZendraStringToKAVOAPIString";
  if (type == TolmZendraType_Constraints) return;
  std::u16string text;
  if (!ZendraReader::readZendraString(handle_, d.storeKey, type, value, text)) return;
  SYNC_LOG(4, "%s: %ls -> %hs", kFunction, d.storeKey.c_str(), d.engineKey.c_str());
  NORVKAVO_Status status = kavo::NORVKAVO_SetSettingString(d.engineKey.c_str(), text.c_str());
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: NORVKAVO_SetSettingString(%S) FAILED: %d", kFunction,
             Wide(d.engineKey).c_str(), static_cast<int>(status));
}

// The engine keeps its switches as integers, so the value is read as a number and whatever is not
// 0 counts as true. A failed read returns before the store is touched; otherwise the initial 0
// could be stored as a false nobody chose.
void SettingsConverter::convertFromKAVOAPIBoolToZendraBool(const SettingDefinition& d) {
  constexpr const char* kFunction = "SettingsConverter::convertFromKAVOAPIBoolToZendraBool";
  int32_t value = 0;
  NORVKAVO_Status status = kavo::NORVKAVO_GetSettingInt(d.engineKey.c_str(), &value);
  if (status != NORVKAVO_OK) {
    SYNC_LOG(2, "%s: NORVKAVO_GetSettingInt(%S) FAILED: %d", kFunction, Wide(d.engineKey).c_str(),
             static_cast<int>(status));
    return;
  }
  SYNC_LOG(4, "%s: %S -> %s, value=%d", kFunction, Wide(d.engineKey).c_str(),
           Narrow(d.storeKey).c_str(), static_cast<int>(value));
  setZendraBool(d.storeKey, value != 0);
}

void SettingsConverter::convertFromKAVOAPIStringToZendraString(const SettingDefinition& d) {
  bool ok = false;
  std::u16string value = getKAVOAPIString(d.engineKey, u"", ok);
  // `ok` is what tells a failed read from a setting that is really empty: the first ends here, the
  // second goes on and is stored as an empty string.
  if (!ok) return;
  SYNC_LOG(4, "%s: %S -> %s", "SettingsConverter::convertFromKAVOAPIStringToZendraString",
           Wide(d.engineKey).c_str(), Narrow(d.storeKey).c_str());
  setZendraString(d.storeKey, value);
}

// Carries the engine's JSON text to the store as it is; nothing here parses or checks it, so its
// form is left to setZendraObject.
void SettingsConverter::convertKAVOAPIJson2Zendra(const SettingDefinition& d, Side side) {
  constexpr const char* kFunction = "SettingsConverter::convertKAVOAPIJson2Zendra";
  if (wrongSideForEngineToStore(kFunction, d, side)) return;
  char* text = nullptr;
  NORVKAVO_Status status = kavo::NORVKAVO_QuerySettingValue(d.engineKey.c_str(), &text);
  if (status != NORVKAVO_OK) {
    SYNC_LOG(4, "%s: NORVKAVO_QuerySettingValue(%hs) error: %d", kFunction, d.engineKey.c_str(),
             static_cast<int>(status));
    return;
  }
  // Success without a text leaves the store's object unchanged. The string array operation below
  // differs: there success without a record stores an empty array.
  if (text == nullptr) return;
  // The text belongs to the engine library and must go back through its own free function. The
  // copy has to be made first, as the pointer is dead after that call.
  std::string json = text;
  kavo::NORVKAVO_FreeMemory(0, text);
  setZendraObject(d.storeKey, json);
}

void SettingsConverter::convertKAVOAPIStringArray2Zendra(const SettingDefinition& d, Side side) {
  constexpr const char* kFunction = "SettingsConverter::convertKAVOAPIStringArray2Zendra";
  if (wrongSideForEngineToStore(kFunction, d, side)) return;
  NORVKAVO_MultiString* record = nullptr;
  NORVKAVO_Status status = kavo::NORVKAVO_GetSettingMultiString(d.engineKey.c_str(), &record);
  if (status != NORVKAVO_OK) {
    SYNC_LOG(4, "%s: NORVKAVO_GetSettingMultiString(%hs) error: %d", kFunction, d.engineKey.c_str(),
             static_cast<int>(status));
    return;
  }
  // Stays empty when the engine reports success but gives no record, and the store then gets an
  // empty array. Only a failed status leaves the stored array alone.
  std::vector<std::string> items;
  if (record != nullptr) {
    // A null entry becomes an empty string rather than being skipped, so the store's array has as
    // many items as the record, in the same order. The strings are copied here because the record
    // that holds them is freed right after the loop.
    for (uint32_t i = 0; i < record->count; ++i)
      items.push_back(record->strings[i] != nullptr ? Narrow(record->strings[i]) : "");
    kavo::NORVKAVO_FreeMemory(0, record);
  }
  setZendraObject(d.storeKey, StringArrayJson(items));
}

void SettingsConverter::convertZendraStringToKAVOAPIInt(const SettingDefinition& d, Side side,
                                                        const StringToIntTable& table,
                                                        int32_t fallback, TolmZendraType_enum type,
                                                        const void* value) {
  // Looks the stored name up in the table and writes its number. The match is exact, including
  // upper and lower case, and the first matching row wins. A name without a row is not an error:
  // the fallback is written, so the engine does not stay on the mode of the previous name.
  constexpr const char* kFunction = "SettingsConverter::convertZendraStringToKAVOAPIInt";
  // There is no way back from number to name, so a change reported by the engine is ignored
  // without a log line.
  if (side == ChangedSettingStorage_KAVOAPI) return;
  bool error = false;
  std::u16string name = getZendraString(d.storeKey, u"", error, type, value);
  // An unreadable name must not reach the lookup: it would match no row, and the fallback would
  // replace the engine's current mode.
  if (error) return;
  std::string narrowName = Narrow(name);
  int32_t number = fallback;
  bool found = false;
  for (const auto& [text, code] : table) {
    if (text == narrowName) {
      number = code;
      found = true;
      break;
    }
  }
  if (!found)
    SYNC_LOG(3, "%s: Not found conversion for: '%s'. Fallback to default %d", kFunction,
             narrowName.c_str(), static_cast<int>(fallback));
  NORVKAVO_Status status = kavo::NORVKAVO_SetSettingInt(d.engineKey.c_str(), number);
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: Failed to set %S to %d. Err = %d", kFunction, Wide(d.engineKey).c_str(),
             static_cast<int>(number), static_cast<int>(status));
}

void SettingsConverter::convertRealtimeScanningActionOnInfection(const SettingDefinition& d,
                                                                 Side side,
                                                                 TolmZendraType_enum type,
                                                                 const void* value) {
  // Translates through kActionsOnInfection in either direction, for example
  // "quarantine_automatically" to "quar" and back. There is no fallback as in the name-to-number
  // operation: a name the table lacks is logged and the other side keeps its action.
  constexpr const char* kFunction = "SettingsConverter::convertRealtimeScanningActionOnInfection";
  if (side == ChangedSettingStorage_KAVOAPI) {
    bool ok = false;
    std::string engineValue = Narrow(getKAVOAPIString(d.engineKey, u"", ok));
    if (!ok) return;
    for (const ActionName& row : kActionsOnInfection) {
      if (engineValue == row.engine) {
        SYNC_LOG(4, "%s: Setting '%s' to '%s'", kFunction, Narrow(d.storeKey).c_str(), row.store);
        setZendraString(d.storeKey, Wide(row.store));
        return;
      }
    }
    SYNC_LOG(2, "%s: Not found conversion for '%S'!", kFunction, Wide(engineValue).c_str());
    return;
  }
  bool error = false;
  std::string storeValue = Narrow(getZendraString(d.storeKey, u"", error, type, value));
  if (error) return;
  for (const ActionName& row : kActionsOnInfection) {
    if (storeValue == row.store) {
      SYNC_LOG(4, "%s: Setting '%S' to '%s'", kFunction, Wide(d.engineKey).c_str(), row.engine);
      setKAVOAPIString(d.engineKey, Wide(row.engine));
      return;
    }
  }
  SYNC_LOG(2, "%s: Not found conversion for '%s'!", kFunction, storeValue.c_str());
}

// ---- Lists ------------------------------------------------------------------------------------

void SettingsConverter::saveArrayEnabledSettingsToKavoi(const std::u16string& enabledKey,
                                                        const std::u16string& listKey,
                                                        const std::string& engineKey,
                                                        const std::string& member) {
  // Reads the switch, then the list only if the switch is on, and replaces the engine's list. With
  // the switch off the empty list is written on purpose: the engine drops its exclusions while the
  // store keeps the entries for when the switch is turned on again.
  constexpr const char* kFunction = "SettingsConverter::saveArrayEnabledSettingsToKavoi";
  int error = 0;
  bool enabled = keltra::TolmZendra_GetBool(handle_, enabledKey.c_str(), false, &error);
  // An absent or unreadable switch is not the same as one that is off. The default of false must
  // not pass here, or the write below would empty the engine's exclusions.
  if (error != 0) {
    SYNC_LOG(3, "%s: %s cannot be read: %s", kFunction, Narrow(enabledKey).c_str(),
             ConversionErrorText(error).c_str());
    return;
  }
  std::vector<std::string> items;
  if (enabled) {
    int listError = 0;
    // The empty filter and compare keys switch both selections off, so every element gives its
    // member; the last argument has no effect without a compare key.
    items = getZendraExclusionsArrayAsStringArray(listKey, listError, member, "", "", false);
    // A list that could not be read whole leaves the engine's list as it is: half a list would
    // drop exclusions the administrator set.
    if (listError != 0) return;
  }
  setKAVOAPIStringArray(engineKey, items);
}

void SettingsConverter::convertOASExcludedObjects(const SettingDefinition&, Side side) {
  if (side == ChangedSettingStorage_KAVOAPI) return;
  saveArrayEnabledSettingsToKavoi(kOasEnabled, kOasObjects, "kavo.prop.oas.exclusions", "object");
}

void SettingsConverter::convertODSExcludedObjects(const SettingDefinition&, Side side) {
  if (side == ChangedSettingStorage_KAVOAPI) return;
  saveArrayEnabledSettingsToKavoi(kOdsEnabled, kOdsObjects, "kavo.prop.ods.exclusions", "object");
}

// The process list is a single string in the store, not an array, so it cannot go through
// saveArrayEnabledSettingsToKavoi and is split here. The rules are the same: an unreadable switch
// changes nothing, and a switch that is off empties the engine's list.
void SettingsConverter::convertOASExcludedProcesses(const SettingDefinition&, Side side) {
  constexpr const char* kFunction = "SettingsConverter::convertOASExcludedProcesses";
  if (side == ChangedSettingStorage_KAVOAPI) return;
  int error = 0;
  bool enabled = keltra::TolmZendra_GetBool(handle_, kProcessesEnabled, false, &error);
  if (error != 0) {
    SYNC_LOG(3,
             "%s: windows.scanning_exclusions.exclude_processes_from_realtime_scanning."
             "excluded_processes_enabled cannot be read: %s",
             kFunction, ConversionErrorText(error).c_str());
    return;
  }
  std::vector<std::string> names;
  if (enabled) {
    bool readError = false;
    std::u16string text = getZendraString(kProcesses, readError);
    // An unreadable list leaves the engine's as it is rather than emptying it.
    if (readError) return;
    for (const std::u16string& name : SplitProcessList(text)) names.push_back(Narrow(name));
  }
  setKAVOAPIStringArray("kavo.prop.oas.excluded_processes", names);
}

// This list has no switch of its own; each element carries one in its "enabled" member. An element
// with "enabled" false is left out of the engine's list but stays in the store.
void SettingsConverter::convertExcludedApplications(const SettingDefinition& d, Side side) {
  if (side == ChangedSettingStorage_KAVOAPI) return;
  int error = 0;
  std::vector<std::string> items =
      getZendraExclusionsArrayAsStringArray(d.storeKey, error, "application", "enabled", "", false);
  if (error != 0) return;
  setKAVOAPIStringArray(d.engineKey, items);
}

// Splits one store array into two engine lists by the "trusted" member of its enabled elements:
// true goes to the allowed hashes, false to the blocked ones. A disabled element is in neither.
// The engine keys are fixed here, as one definition cannot name two of them.
void SettingsConverter::convertSentrelApplications(const SettingDefinition& d, Side side) {
  if (side != ChangedSettingStorage_Zendra) {
    SYNC_LOG(3, "%s: Only Zendra->KAVOAPI supported",
             "SettingsConverter::convertSentrelApplications");
    return;
  }
  int error = 0;
  std::vector<std::string> allowed = getZendraExclusionsArrayAsStringArray(
      d.storeKey, error, "sha1_hash", "enabled", "trusted", true);
  if (error != 0) return;
  // Both lists are read before either is written. If the second read failed after the first write,
  // the engine would hold a new allowed list beside an old blocked one, and a hash moved between
  // them could be in both.
  std::vector<std::string> blocked = getZendraExclusionsArrayAsStringArray(
      d.storeKey, error, "sha1_hash", "enabled", "trusted", false);
  if (error != 0) return;
  setKAVOAPIStringArray("kavo.prop.hips.admin_allowed_sha1", allowed);
  setKAVOAPIStringArray("kavo.prop.hips.admin_blocked_sha1", blocked);
}

// The pairs are written in the order in which getZendraWTSRules returns them, and after any read
// error nothing is written, so the engine never gets a part of the rules.
void SettingsConverter::convertContentTypeRules(const SettingDefinition& d, Side side) {
  if (side != ChangedSettingStorage_Zendra) return;
  int error = 0;
  std::vector<StringPair> rules = getZendraWTSRules(d.storeKey, error);
  if (error != 0) return;
  setKAVOAPIArrayOfArraysOfStrings(d.engineKey, rules);
}

void SettingsConverter::convertDNSIsolationAllowedDomains() {
  constexpr const char* kFunction = "SettingsConverter::convertDNSIsolationAllowedDomains";
  // The domains an isolated computer may still reach: a list that could not be read whole leaves
  // the engine's as it is, since a shorter one would cut the computer off them. A list the store
  // does not hold is empty.
  int error = 0;
  std::vector<std::u16string> domains = getZendraStrArray(kIsolationDomains, error);
  if (error != 0 && error != TolmZendraError_NotFound) return;
  std::vector<std::u16string> additional = getZendraStrArray(kIsolationAdditionalDomains, error);
  if (error != 0 && error != TolmZendraError_NotFound) return;
  for (std::u16string& domain : additional) domains.push_back(std::move(domain));
  // The proxies are treated more leniently than the domain lists: one that cannot be read counts
  // as not set, and the domains are written without it.
  bool unread = false;
  std::u16string upstream = ProxyHost(getZendraString(kUpstreamProxy, unread));
  if (unread) upstream.clear();
  std::u16string current = ProxyHost(getZendraString(kCurrentProxy, unread));
  if (unread) current.clear();
  // The current proxy comes first and the upstream one is added only if it differs. With both
  // hosts "p" the list gets "p" once; with no current proxy and upstream "p" it gets "p" from the
  // second line. They are compared with each other only, not with the domains above.
  if (!current.empty()) domains.push_back(current);
  if (!upstream.empty() && upstream != current) domains.push_back(upstream);
  SYNC_LOG(4, "%s: Setting '%hs' to '%ls'", kFunction, kIsolationDomainsKey,
           JoinedWide(domains).c_str());
  NORVKAVO_Status status = WriteMultiString(kIsolationDomainsKey, domains);
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: Failed to write allowed dns list to '%hs'. Error: %d", kFunction,
             kIsolationDomainsKey, static_cast<int>(status));
}

// Ignores the notification's type and value and reads the whole array from the store. A key the
// store does not hold gives an empty list, which is written too, so that removing the setting also
// clears the engine's senders.
void SettingsConverter::convertEmailSenderList(const SettingDefinition& d, Side side,
                                               TolmZendraType_enum, const void*) {
  constexpr const char* kFunction = "SettingsConverter::convertEmailSenderList";
  if (side != ChangedSettingStorage_Zendra) return;
  int error = 0;
  std::vector<std::u16string> senders = getZendraStrArray(d.storeKey, error);
  // A list that could not be read whole leaves the engine's as it is.
  if (error != 0 && error != TolmZendraError_NotFound) return;
  std::u16string joined = JoinedWide(senders);
  SYNC_LOG(4, "%s: Setting '%hs' to '%ls'", kFunction, d.engineKey.c_str(), joined.c_str());
  NORVKAVO_Status status = WriteMultiString(d.engineKey, senders);
  if (status != NORVKAVO_OK)
    SYNC_LOG(2, "%s: Failed to write '%ls' to '%hs'. Error: %d", kFunction, joined.c_str(),
             d.engineKey.c_str(), static_cast<int>(status));
}

// ---- Registry mirror --------------------------------------------------------------------------

void SettingsConverter::convertStringSettingZendra2Registry(const SettingDefinition& d, Side side,
                                                            TolmZendraType_enum type,
                                                            const void* value) {
  constexpr const char* kFunction = "SettingsConverter::convertStringSettingZendra2Registry";
  if (side != ChangedSettingStorage_Zendra || type == TolmZendraType_Constraints) return;
  std::u16string text;
  if (!ZendraReader::readZendraString(handle_, d.storeKey, type, value, text)) return;
  SYNC_LOG(4, "%s: %ls -> %ls", kFunction, d.storeKey.c_str(), d.registryValueName.c_str());
  // The key must exist already: the mirror only fills values of keys that setup made.
  Win32Registry registry;
  registry.SetRootKey(HKEY_LOCAL_MACHINE);
  int error = 0;
  // Both ways report a RegistryError code through `error`. The administrators-only way opens its
  // keys itself and makes the last key of the path if needed; it does not use `registry`.
  const bool written =
      d.registryAdminsOnly
          ? WriteAdminsOnlyRegistryString(d.registryKeyPath, d.registryValueName, text, &error)
          : registry.WriteString(d.registryKeyPath, d.registryValueName, text, &error);
  if (!written) SYNC_LOG(3, "%s: Failed to set registry value: %d", kFunction, error);
}

// Works in a fixed order: open the parent, open or make the key, write the value, and only then
// delete the parent's old value. A failure before the delete leaves the old value in place, so the
// text is not lost from both places.
bool SettingsConverter::WriteAdminsOnlyRegistryString(const std::u16string& keyPath,
                                                      const std::u16string& valueName,
                                                      const std::u16string& text, int* error) {
  const size_t slash = keyPath.rfind(u'\\');
  // The path needs a parent and a name: "A\B\C" splits into "A\B" and "C", while "A" and "A\" are
  // refused. The test for npos must come first, since npos + 1 wraps to 0.
  if (slash == std::u16string::npos || slash + 1 == keyPath.size()) {
    *error = RegistryErrorInvalidParameter;
    return false;
  }
  const std::u16string parentPath = keyPath.substr(0, slash);
  const std::u16string name = keyPath.substr(slash + 1);
  // Views as the other mirrors write: the process's own (this is the 32-bit flavour).
  win32::UniqueKey parent;
  // The parent is opened, never made, so a missing one ends as RegistryErrorNotFound.
  // KEY_CREATE_SUB_KEY is for making the key below it, and KEY_SET_VALUE is what the delete at the
  // end needs.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, parentPath.c_str(), 0,
                                 KEY_CREATE_SUB_KEY | KEY_SET_VALUE, parent.out());
  // A key made now gets the descriptor; one that exists was made so by an administrator (no other
  // account may make keys of the machine).
  SecurityAttributes adminsOnly;
  adminsOnly.SetAdminsOnly();
  win32::UniqueKey key;
  if (status == ERROR_SUCCESS) {
    // Null attributes would make Windows give a new key its default, inherited security, and the
    // text would then be open to whoever can read the parent. So a descriptor that could not be
    // built stops the write.
    if (adminsOnly.attributes == nullptr) {
      status = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      status = RegCreateKeyExW(parent.get(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, adminsOnly.attributes, key.out(), nullptr);
    }
  }
  // The size is in bytes and includes the terminating null, as REG_SZ expects: "abc" gives (3 + 1)
  // * 2 = 8, and an empty text gives 2.
  if (status == ERROR_SUCCESS)
    status = RegSetValueExW(key.get(), valueName.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  // `status` holds the first failure of the open, create and write steps, since each later step
  // runs only after success. The missing descriptor falls under RegistryErrorOther.
  if (status != ERROR_SUCCESS) {
    *error = status == ERROR_FILE_NOT_FOUND  ? RegistryErrorNotFound
             : status == ERROR_ACCESS_DENIED ? RegistryErrorAccessDenied
                                             : RegistryErrorOther;
    return false;
  }
  // The value's earlier place, which every account may read, keeps no copy of it.
  status = RegDeleteValueW(parent.get(), valueName.c_str());
  // Finding no old value is the normal case once an earlier run has removed it. Any other failure
  // returns false although the new value is already written, so that the copy left in the parent
  // key shows up in the caller's log.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    *error = RegistryErrorOther;
    return false;
  }
  *error = RegistryErrorSuccess;
  return true;
}
