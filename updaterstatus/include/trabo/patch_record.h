// The patch entries of the patch storage: one PatchEntry per patch id, its JSON form (the patch
// record, with the derived update id) written and read back, and the update id itself.
// Plain values and free functions without shared state; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace norv::trabo::common {

struct PatchSpecifier {
  std::u16string id;
  int64_t region = 0;
  bool operator==(const PatchSpecifier&) const = default;
};

// The identifier text of the all-zero GUID, a new entry's specifier id.
inline constexpr char16_t kNullGuidText[] = u"00000000-0000-0000-0000-000000000000";

struct PatchEntry {
  // Severity and category 0, the specifier's id the all-zero GUID text and its region 0, the
  // other texts and the CVE list empty.
  PatchEntry(std::u16string bulletinId, std::u16string productName, std::u16string servicePack,
             std::u16string updateName, std::u16string endOfLife);

  std::u16string bulletinId;
  std::u16string productName;
  std::u16string servicePack;
  std::u16string updateName;
  uint16_t severity = 0;
  PatchSpecifier patchSpecifier;
  std::u16string endOfLife;
  uint16_t category = 0;
  std::u16string vendor;
  std::u16string userFriendlyUpdateName;
  std::vector<std::u16string> cveIds;
  std::u16string descriptionUrl;

  bool operator==(const PatchEntry&) const = default;
};

// The upper-cased Base64 text of the MD5 digest of the four texts' UTF-16LE units, concatenated:
// the same characters split otherwise between the texts give the same id. Only a-z change case,
// whatever the process's locale. Throws norv::BaseException "Bad argument: source is empty" when
// all four are empty (the digest refuses no bytes).
std::u16string makeUpdateId(const std::u16string& bulletinId, const std::u16string& productName,
                            const std::u16string& servicePack, const std::u16string& updateName);

// The patch record of an entry, every member written, with the entry's update id; throws as
// makeUpdateId does.
void to_json(nlohmann::json& json, const PatchEntry& entry);
// Reads a patch record. Missing and null members keep the read's defaults (empty texts and list,
// 0, an empty specifier id); "update_id" is not kept, the id is derived again when written.
// Throws the JSON library's type errors (nlohmann::json::exception) for a member of the wrong
// type; `entry` is assigned only when the whole record was read.
void from_json(const nlohmann::json& json, PatchEntry& entry);
// The same as a value: an entry made from five empty texts, then the record's members.
PatchEntry patchEntryFromJson(const nlohmann::json& json);

}  // namespace norv::trabo::common
