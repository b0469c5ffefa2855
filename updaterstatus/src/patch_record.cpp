#include "trabo/patch_record.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "norv/legacy/crypto.h"
#include "trabo/json_text.h"

namespace norv::trabo::common {
namespace {

// A member that is missing or null keeps the default; any other value is read by `read`.
template <class Read>
void readOptional(const nlohmann::json& object, const char* member, Read read) {
  auto found = object.find(member);
  if (found == object.end() || found->is_null()) return;
  read(*found);
}

void requireKind(const nlohmann::json& value, bool kind, const char* kindName) {
  if (!kind)
    throw nlohmann::json::type_error::create(
        302, std::string("type must be ") + kindName + ", but is " + value.type_name(), &value);
}

// Severity and category keep the low 16 bits of the number.
uint16_t readUint16(const nlohmann::json& value, const char* member) {
  return static_cast<uint16_t>(static_cast<uint64_t>(readJsonInteger(value, member)));
}

void readText(const nlohmann::json& object, const char* member, std::u16string& text) {
  readOptional(object, member, [&](const nlohmann::json& value) { text = fromJsonText(value); });
}

}  // namespace

PatchEntry::PatchEntry(std::u16string bulletinId, std::u16string productName,
                       std::u16string servicePack, std::u16string updateName,
                       std::u16string endOfLife)
    : bulletinId(std::move(bulletinId)),
      productName(std::move(productName)),
      servicePack(std::move(servicePack)),
      updateName(std::move(updateName)),
      patchSpecifier{kNullGuidText, 0},
      endOfLife(std::move(endOfLife)) {}

std::u16string makeUpdateId(const std::u16string& bulletinId, const std::u16string& productName,
                            const std::u16string& servicePack, const std::u16string& updateName) {
  const std::u16string joined = bulletinId + productName + servicePack + updateName;
  norv::crypto::Bytes bytes;
  bytes.reserve(joined.size() * 2);
  for (char16_t unit : joined) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  std::u16string id = norv::crypto::toBase64String(norv::crypto::md5(bytes));
  // The Base64 alphabet is ASCII: a-z are the only letters to change. The locale's own mapping
  // would give another id for the same patch under some locales (Turkish maps i to a dotted I).
  for (char16_t& unit : id)
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  return id;
}

void to_json(nlohmann::json& json, const PatchEntry& entry) {
  // Built apart and moved in at the end: the JSON library's converting constructor does not
  // release what a throwing conversion had already put into the value it was making.
  nlohmann::json record = nlohmann::json::object();
  record["update_id"] = toJsonText(
      makeUpdateId(entry.bulletinId, entry.productName, entry.servicePack, entry.updateName));
  nlohmann::json cveIds = nlohmann::json::array();
  for (const auto& cve : entry.cveIds) cveIds.push_back(toJsonText(cve));
  record["patch_specifier"] = {{"id", toJsonText(entry.patchSpecifier.id)},
                               {"region", entry.patchSpecifier.region}};
  record["bulletin_id"] = toJsonText(entry.bulletinId);
  record["product_name"] = toJsonText(entry.productName);
  record["service_pack"] = toJsonText(entry.servicePack);
  record["update_name"] = toJsonText(entry.updateName);
  record["end_of_life"] = toJsonText(entry.endOfLife);
  record["severity"] = static_cast<uint64_t>(entry.severity);
  record["category"] = static_cast<uint64_t>(entry.category);
  record["vendor"] = toJsonText(entry.vendor);
  record["user_friendly_update_name"] = toJsonText(entry.userFriendlyUpdateName);
  record["cve_id"] = std::move(cveIds);
  record["description_url"] = toJsonText(entry.descriptionUrl);
  json = std::move(record);
}

PatchEntry patchEntryFromJson(const nlohmann::json& json) {
  requireKind(json, json.is_object(), "object");
  PatchEntry entry(u"", u"", u"", u"", u"");
  entry.patchSpecifier.id.clear();
  readText(json, "bulletin_id", entry.bulletinId);
  readText(json, "product_name", entry.productName);
  readText(json, "service_pack", entry.servicePack);
  readText(json, "update_name", entry.updateName);
  readText(json, "end_of_life", entry.endOfLife);
  readText(json, "vendor", entry.vendor);
  readText(json, "user_friendly_update_name", entry.userFriendlyUpdateName);
  readText(json, "description_url", entry.descriptionUrl);
  readOptional(json, "severity", [&](const nlohmann::json& value) {
    entry.severity = readUint16(value, "severity");
  });
  readOptional(json, "category", [&](const nlohmann::json& value) {
    entry.category = readUint16(value, "category");
  });
  readOptional(json, "cve_id", [&](const nlohmann::json& value) {
    requireKind(value, value.is_array(), "array");
    for (const auto& cve : value) entry.cveIds.push_back(fromJsonText(cve));
  });
  readOptional(json, "patch_specifier", [&](const nlohmann::json& value) {
    requireKind(value, value.is_object(), "object");
    readText(value, "id", entry.patchSpecifier.id);
    readOptional(value, "region", [&](const nlohmann::json& region) {
      entry.patchSpecifier.region = readJsonInteger(region, "region");
    });
  });
  // "update_id" is derived from the entry whenever it is written; a stored one is not kept.
  return entry;
}

void from_json(const nlohmann::json& json, PatchEntry& entry) { entry = patchEntryFromJson(json); }

}  // namespace norv::trabo::common
