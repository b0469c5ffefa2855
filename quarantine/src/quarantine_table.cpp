/*
 * Turns quarantine items from the engine into table rows, publishes the rows as a JSON document in
 * the settings store, and maintains the exclusion lists needed for restoring. Conversion is strict
 * about an item's time and lenient about its other fields, which fall back to defaults. The
 * exclusion lists are read, extended in memory and written back whole. Store errors are logged and
 * returned as false, while the parsing helpers throw and leave the handling to their callers.
 */
#include "norv/quarantine/quarantine_table.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <ctime>
#include <locale>
#include <stdexcept>

#include "norv/json_bounds.h"
#include "norv/legacy/exception.h"
#include "norv/legacy/logging.h"
#include "norv/legacy/str.h"
#include "norv/quarantine/wide_text.h"

namespace norv::fennick {
namespace {

using nlohmann::json;
using norv::json_structs::toUtf16;
using norv::json_structs::toUtf8;

constexpr char16_t kTablePath[] = u"status.windows.quarantine";
constexpr char16_t kExcludedPathsPath[] = u"windows.varnek.internal.excluded_paths";
constexpr char16_t kExcludedAppsPath[] = u"windows.varnek.internal.excluded_apps";
// The store's answer for a list that does not exist yet; readExclusions() treats it as an empty
// list, not as an error.
constexpr int kExclusionsNotFound = 10;
// Object types and infection types are separate numberings that happen to share the value 3 here,
// so the two constants must not be swapped.
constexpr int32_t kObjectTypeSpyware = 3;
constexpr int32_t kInfectionTypeSpyware = 3;
constexpr int32_t kInfectionTypeRiskware = 4;

// Object type names of the published table, by object type.
const char16_t* const kObjectTypeNames[] = {u"unknown", u"file", u"mime", u"spyware",
                                            u"system_virus"};

// Numbers outside 0 to 4 are published as "unknown". The upper bound has to follow the size of the
// name table, or the lookup would read past its end.
std::u16string objectTypeName(int32_t type) {
  if (type < 0 || type > 4) return kObjectTypeNames[0];
  return kObjectTypeNames[type];
}

// Uses the global locale in force at the time of the call, so that locale decides which names
// count as equal.
std::u16string lowerCase(const std::u16string& text) { return str::toLower(text, std::locale()); }

using Exclusion = ExclusionEntry;

std::u16string memberText(const json& entry, const char* name) {
  auto found = entry.find(name);
  if (found == entry.end()) return std::u16string();
  // A member of another type is a damaged list: the caller gives up without writing it back.
  return toUtf16(found->get<std::string>());
}

// Reads a list. False (after the error line) when the store cannot give it; a missing list is
// empty. A text that is not an array of objects throws.
bool readExclusions(TolmZendraSettingsHolder& settings, const char16_t* path, const char* keyName,
                    const char* what, std::vector<Exclusion>& list) {
  std::u16string text;
  const int error = settings.GetObjectAsString(path, text);
  if (error == kExclusionsNotFound) return true;
  if (error != 0) {
    NORV_LOG(logging::kError) << "Failed to get " << what << " exlusions '" << std::u16string(path)
                              << "', error(TolmZendraSettings::ErrorCode): " << error;
    return false;
  }
  list = parseExclusionList(toUtf8(text), keyName);
  return true;
}

// Replaces the whole stored value, so the list passed in must already contain the entries that are
// to stay.
bool writeExclusions(TolmZendraSettingsHolder& settings, const char16_t* path, const char* keyName,
                     const char* what, const std::vector<Exclusion>& list) {
  const int error = settings.SetObjectFromString(path, toUtf16(exclusionListText(list, keyName)));
  if (error == 0) return true;
  NORV_LOG(logging::kError) << "Failed to set " << what << " exlusions '" << std::u16string(path)
                            << "', error(TolmZendraSettings::ErrorCode): " << error;
  return false;
}

// The name must arrive in lower case; only the list's entries are converted here. A caller passing
// mixed case would find no match and add a duplicate.
bool containsFile(const std::vector<Exclusion>& list, const std::u16string& lowerName) {
  for (const Exclusion& entry : list)
    if (lowerCase(entry.key) == lowerName) return true;
  return false;
}

bool containsApp(const std::vector<Exclusion>& list, const std::u16string& lowerName,
                 const std::u16string& lowerType) {
  for (const Exclusion& entry : list)
    if (lowerCase(entry.key) == lowerName && lowerCase(entry.type) == lowerType) return true;
  return false;
}

// A row with a file name becomes a file exclusion, and only a row without one is tried as an app.
// Entries just added take part in the duplicate check, so "A.bin" followed by "a.bin" adds one
// entry. A row that fits neither kind is logged and does not fail the call.
void addExclusions(const std::vector<QuarantineTableRow>& rows, std::vector<Exclusion>& files,
                   std::vector<Exclusion>& apps) {
  for (const QuarantineTableRow& row : rows) {
    if (!row.fileName.empty()) {
      if (!containsFile(files, lowerCase(row.fileName))) {
        NORV_LOG(logging::kInfo) << "Add file '" << row.fileName << "' to exclusions";
        files.push_back(Exclusion{row.fileName, u"file"});
      }
    } else if (row.infectionType == kInfectionTypeSpyware ||
               row.infectionType == kInfectionTypeRiskware) {
      const std::u16string type =
          row.infectionType == kInfectionTypeSpyware ? u"Spyware" : u"Riskware";
      if (!containsApp(apps, lowerCase(row.infectionName), lowerCase(type))) {
        NORV_LOG(logging::kInfo) << "Add app '" << row.infectionName << "', type='" << type
                                 << "' to exclusions";
        apps.push_back(Exclusion{row.infectionName, type});
      }
    } else {
      NORV_LOG(logging::kInfo) << "Cannot add exclusion for infection: { itype='"
                               << boost::lexical_cast<std::string>(row.infectionType)
                               << "', iname='" << row.infectionName << "'}";
    }
  }
}

// Reads up to maxDigits decimal digits (at least one) at text[at], then the separator, if any.
bool digitsThen(const std::string& text, size_t& at, size_t maxDigits, char separator) {
  size_t count = 0;
  // Stops at maxDigits even when more digits follow, and the separator check then refuses the
  // surplus: "12345-" with a limit of 4 stops at the 5, which is not the dash.
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && count < maxDigits) {
    ++at;
    ++count;
  }
  if (count == 0) return false;
  // With no separator wanted, whatever follows the digits is left for the caller to judge.
  if (separator == '\0') return true;
  if (at >= text.size() || text[at] != separator) return false;
  ++at;
  return true;
}

// The engine's form of a time: "YYYY-MM-DD hh:mm:ss" with an optional fraction of a second, each
// field of a bounded count of digits. Anything else is refused before the date parser sees it,
// whose number conversions are not safe for digits beyond their range.
bool hasTimeShape(const std::string& text) {
  size_t at = 0;
  // The limits are upper bounds, so "9:5:0" passes as a time of day. Only the shape is checked: a
  // month of 13 passes here and is refused by the date parser.
  if (!digitsThen(text, at, 4, '-') || !digitsThen(text, at, 2, '-') ||
      !digitsThen(text, at, 2, ' ') || !digitsThen(text, at, 2, ':') ||
      !digitsThen(text, at, 2, ':') || !digitsThen(text, at, 2, '\0'))
    return false;
  if (at == text.size()) return true;
  if (text[at] != '.') return false;
  ++at;
  // A fraction needs one to nine digits and must end the text, so a bare trailing dot or a
  // trailing zone name is refused.
  return digitsThen(text, at, 9, '\0') && at == text.size();
}

}  // namespace

// All or nothing: one entry that is not an object, or whose member is not a string, throws and
// discards the list. A missing member becomes an empty text.
std::vector<ExclusionEntry> parseExclusionList(const std::string& text, const char* keyName) {
  const json document = NorvJson::ParseOrThrow(text);
  if (!document.is_array()) throw std::invalid_argument("exclusion list is not an array");
  std::vector<ExclusionEntry> list;
  list.reserve(document.size());
  for (const json& entry : document) {
    if (!entry.is_object()) throw std::invalid_argument("exclusion entry is not an object");
    list.push_back(ExclusionEntry{memberText(entry, keyName), memberText(entry, "type")});
  }
  return list;
}

std::string exclusionListText(const std::vector<ExclusionEntry>& list, const char* keyName) {
  // Starts as an explicit array so that an empty list is written as "[]". A default JSON value
  // would give "null", which parseExclusionList() refuses.
  json document = json::array();
  for (const ExclusionEntry& entry : list)
    document.push_back(json{{keyName, toUtf8(entry.key)}, {"type", toUtf8(entry.type)}});
  return document.dump();
}

// Converts the engine's local time to seconds since the epoch. A fraction of a second is accepted
// but dropped, because std::tm has no field for it.
int64_t quarantiningTimeOf(const std::string& localTime) {
  if (!hasTimeShape(localTime))
    throw std::invalid_argument("quarantining time is not a date and a time of day");
  const boost::posix_time::ptime parsed = boost::posix_time::time_from_string(localTime);
  // Special values (not-a-date-time, infinities) throw here.
  std::tm fields = boost::posix_time::to_tm(parsed);
  // The engine writes the computer's local time; the system decides about daylight saving.
  fields.tm_isdst = -1;
  // -1 is also the valid result for the second before the epoch. Only errno tells that from a
  // failure, so it must be cleared before the call.
  errno = 0;
  const time_t seconds = std::mktime(&fields);
  if (seconds == static_cast<time_t>(-1) && errno != 0)
    throw std::out_of_range("quarantining time out of range");
  return static_cast<int64_t>(seconds);
}

// Both conversions work in UTC, so the computer's time zone does not enter the result.
int64_t currentUtcSeconds() {
  const time_t now = std::time(nullptr);
  std::tm fields{};
  if (gmtime_r(&now, &fields) == nullptr) return static_cast<int64_t>(now);
  return static_cast<int64_t>(timegm(&fields));
}

// Only the time is required: an item without one throws, because an empty text has no time shape.
// A missing id, type or size becomes 0, and type 0 is published as "unknown".
QuarantineTableRow makeTableRow(const norv::json_structs::QuarantineItem& item) {
  QuarantineTableRow row;
  row.objectId = item.qrid.valueOr(0);
  row.objectType = item.type.isSet() ? static_cast<int32_t>(item.type.value()) : 0;
  row.infectionType = item.itype.isSet() ? static_cast<int32_t>(item.itype.value()) : 0;
  row.quarantiningTime = quarantiningTimeOf(item.time.valueOr(std::string()));
  // Keeps the low 32 bits, so sizes wrap at 4 GiB: 4294967301 bytes become 5.
  row.size = static_cast<uint32_t>(static_cast<uint64_t>(item.size.valueOr(0)) & 0xFFFFFFFFu);
  row.infectionName = toUtf16(item.iname.valueOr(std::string()));
  // Only a single content entry gives a file name. With none or several it stays empty, and
  // addExclusions() then goes by the infection name.
  if (item.content.isSet() && item.content.value().size() == 1)
    row.fileName = toUtf16(item.content.value().front());
  return row;
}

json rowToJson(const QuarantineTableRow& row) {
  // The object type decides first: a row of type "file" gets "none" whatever its infection type.
  // Among spyware objects, an infection type other than kInfectionTypeSpyware is published as
  // "riskware".
  const bool spyware = row.objectType == kObjectTypeSpyware;
  std::u16string family;
  if (spyware) {
    // The family is everything after the first colon: "a:b:c" gives "b:c". Without a colon it
    // stays empty.
    const size_t colon = row.infectionName.find(u':');
    if (colon != std::u16string::npos) family = row.infectionName.substr(colon + 1);
  }
  const char* spywareType = !spyware                                     ? "none"
                            : row.infectionType == kInfectionTypeSpyware ? "spyware"
                                                                         : "riskware";
  return json{{"object_id", row.objectId},
              {"quarantining_time", row.quarantiningTime},
              {"object_type", toUtf8(objectTypeName(row.objectType))},
              {"spyware_type", spywareType},
              {"spyware_family", toUtf8(family)},
              {"infection_name", toUtf8(row.infectionName)},
              {"infected_file_name", toUtf8(row.fileName)},
              {"infected_file_size", row.size}};
}

std::string quarantineDocument(const std::vector<QuarantineTableRow>& rows, int64_t refreshTime) {
  // An explicit array, so that an empty quarantine is published as an empty table and not as null.
  json table = json::array();
  for (const QuarantineTableRow& row : rows) table.push_back(rowToJson(row));
  return json{{"quarantine_table", std::move(table)}, {"refresh_time", refreshTime}}.dump();
}

bool sendQuarantineTable(TolmZendraSettingsHolder& settings,
                         const std::vector<QuarantineTableRow>& rows) {
  NORV_LOG(logging::kDebug) << "Sending quarantine table to ZENDRA";
  const std::string document = quarantineDocument(rows, currentUtcSeconds());
  if (settings.SetObjectFromString(kTablePath, toUtf16(document)) != 0) {
    NORV_LOG(logging::kWarning) << "Sending quarantine table fail";
    return false;
  }
  return true;
}

// Returns false for a store error as well as for a damaged list; startMaintenance() turns that
// into a failed order.
bool AddRestoringItemsToExclusions(TolmZendraSettingsHolder& settings,
                                   const std::vector<QuarantineTableRow>& rows) {
  try {
    std::vector<Exclusion> files;
    if (!readExclusions(settings, kExcludedPathsPath, "path", "file", files)) return false;
    std::vector<Exclusion> apps;
    if (!readExclusions(settings, kExcludedAppsPath, "name", "apps", apps)) return false;
    // Both lists are read before either is written, so a damaged app list leaves the stored file
    // list as it was. The writes are separate: if the second fails, the first stays in place.
    addExclusions(rows, files, apps);
    if (!writeExclusions(settings, kExcludedPathsPath, "path", "file", files)) return false;
    return writeExclusions(settings, kExcludedAppsPath, "name", "apps", apps);
  } catch (const std::exception& error) {
    NORV_LOG(logging::kError) << "Failed to set exclusions, error - " << getExceptionText(error);
    return false;
  }
}

}  // namespace norv::fennick
