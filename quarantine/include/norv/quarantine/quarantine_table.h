// The quarantine table: the rows made from the engine's quarantined items, the document
// published at "status.windows.quarantine" for the user interface, the back end and the scanner,
// and the exclusions added for items about to be restored, so that a restored file or
// application is not caught again at once.
// Threads: called on the plug-in's executor thread; no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "norv/quarantine/quarantine_records.h"
#include "norv/quarantine/settings_holder.h"

namespace norv::fennick {

using norv::quarantine_handler::TolmZendraSettingsHolder;

struct QuarantineTableRow {
  int64_t objectId = 0;       // the item's "qrid"
  int32_t objectType = 0;     // 0 to 4
  int32_t infectionType = 0;  // 0 to 4
  // Seconds since 1970-01-01 00:00 UTC, kept in 64 bits so that times after 2038 stay ordered.
  int64_t quarantiningTime = 0;
  uint32_t size = 0;  // the low 32 bits of the item's size
  std::u16string infectionName;
  std::u16string fileName;  // the item's only content path; empty unless it has exactly one
};

// The row of one engine item. Throws a std::exception when the item's "time" is missing or does
// not read as a date and a time of day.
QuarantineTableRow makeTableRow(const norv::json_structs::QuarantineItem& item);

// The quarantining time of an engine "time" text ("YYYY-MM-DD hh:mm:ss", the computer's local
// time) in seconds since 1970-01-01 00:00 UTC. Throws a std::exception for text that does not
// read so.
int64_t quarantiningTimeOf(const std::string& localTime);

// Now, in whole seconds since 1970-01-01 00:00 UTC: the clock of "refresh_time" and of the age
// of quarantined items.
int64_t currentUtcSeconds();

// The row object of the published document.
nlohmann::json rowToJson(const QuarantineTableRow& row);
// The published document's compact UTF-8 text, keys in sorted order:
// {"quarantine_table": [row, ...], "refresh_time": refreshTime}.
std::string quarantineDocument(const std::vector<QuarantineTableRow>& rows, int64_t refreshTime);

// Publishes the rows, with the current time as "refresh_time". False (and a warning line) when
// the store refused the document.
bool sendQuarantineTable(TolmZendraSettingsHolder& settings,
                         const std::vector<QuarantineTableRow>& rows);

// One entry of an exclusion list as it is kept: its identifying text (the "path" of a file
// exclusion, the "name" of an application exclusion) and its "type".
struct ExclusionEntry {
  std::u16string key;
  std::u16string type;
};

// The entries of an exclusion list's JSON text (UTF-8); keyName is "path" or "name". Other
// members are dropped; a missing member reads as "". Throws a std::exception for text that is
// not JSON (or nests too deeply), not an array of objects, or has a member that is not a text.
std::vector<ExclusionEntry> parseExclusionList(const std::string& text, const char* keyName);
// The compact JSON text of entries, each as {keyName: key, "type": type}.
std::string exclusionListText(const std::vector<ExclusionEntry>& list, const char* keyName);

// Adds every row about to be restored to the file or application exclusions and writes both
// lists back. False, with an error line, when either list cannot be read or written.
bool AddRestoringItemsToExclusions(TolmZendraSettingsHolder& settings,
                                   const std::vector<QuarantineTableRow>& rows);

}  // namespace norv::fennick
