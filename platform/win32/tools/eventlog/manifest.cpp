/*
 * Turns the JSON text of an event manifest into provider declarations, or refuses the whole text
 * at the first thing that does not fit. ReadManifest walks the provider list and hands each
 * element to Provider, which relies on small readers for members, names, numbers, lists and
 * templates. These pass along a `where` path and report through Fail, whose exception is caught in
 * ReadManifest alone and becomes the error text. The result is therefore either complete or empty.
 */
#include "manifest.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "win32/utf.h"

namespace eventlog_tool {
namespace {

using nlohmann::json;
using win32::eventlog::EventDeclaration;
using win32::eventlog::FieldDeclaration;
using win32::eventlog::NamedValue;
using win32::eventlog::ProviderDeclaration;

constexpr size_t kMaxProviders = 256;
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxFields = 128;

// Carries a finished message from any depth of the readers up to ReadManifest. It does not derive
// from std::exception, so it needs a catch clause of its own there.
struct Invalid {
  std::string what;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw Invalid{where + ": " + what};
}

// The reference points into `object` and lives only as long as the document. The object test lets
// a number or list in an object's place fail with the same message, path included.
const json& Member(const json& object, const char* name, const std::string& where) {
  if (!object.is_object() || !object.contains(name))
    Fail(where, std::string("no \"") + name + "\"");
  return object.at(name);
}

// The limit counts UTF-8 bytes, not characters: 128 letters of two bytes each make 256 and are
// refused.
std::u16string Name(const json& value, const std::string& where) {
  if (!value.is_string()) Fail(where, "not a text");
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxNameBytes) Fail(where, "empty or longer than 255 bytes");
  std::u16string wide = win32::Utf8ToUtf16Strict(text);
  if (wide.empty()) Fail(where, "not valid UTF-8");
  return wide;
}

// Takes a JSON number or a text in C notation: base 0 reads "0x10" as 16 and "010" as 8. Negative
// numbers, fractions and null end in "not a number".
uint64_t Number(const json& value, uint64_t max, const std::string& where) {
  uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
  } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    number = static_cast<uint64_t>(value.get<int64_t>());
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    // strtoull reports overflow through errno and does not reset it on success, so an older error
    // would otherwise refuse a good number.
    errno = 0;
    number = std::strtoull(text.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the value, so "-1" would pass as a mask with all 64
    // bits set; the sign is refused by hand. `*end` catches trailing characters, as in "12x".
    if (text.empty() || text[0] == '-' || *end != 0 || errno != 0)
      Fail(where, "'" + text + "' is not a number");
  } else {
    Fail(where, "not a number");
  }
  // The check is made on 64 bits, before callers narrow the value: an id of 70000 is refused here,
  // where a bare cast to 16 bits would make it 4464.
  if (number > max) Fail(where, std::to_string(number) + " is out of range");
  return number;
}

// An absent member counts as 0, but a present one must be valid: an explicit null is an error, not
// 0.
uint64_t Optional(const json& object, const char* name, uint64_t max, const std::string& where) {
  if (!object.contains(name)) return 0;
  return Number(object.at(name), max, where + "." + name);
}

const json& List(const json& object, const char* name, const std::string& where) {
  // Static, because the function returns a reference: an absent list must outlive the call just as
  // a present one does.
  static const json kEmpty = json::array();
  if (!object.contains(name)) return kEmpty;
  const json& list = object.at(name);
  if (!list.is_array() || list.size() > kMaxEntries)
    Fail(where + "." + name, "not a list (of at most 4096 entries)");
  return list;
}

std::vector<NamedValue> Values(const json& provider, const char* name, const char* valueName,
                               uint64_t max, const std::string& where) {
  std::vector<NamedValue> values;
  const json& list = List(provider, name, where);
  for (size_t i = 0; i < list.size(); ++i) {
    std::string at = where + "." + name + "[" + std::to_string(i) + "]";
    values.push_back({Number(Member(list[i], valueName, at), max, at + "." + valueName),
                      Name(Member(list[i], "name", at), at + ".name")});
  }
  return values;
}

bool FieldName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // isalnum is undefined for negative values, which bytes above 0x7F become where char is
    // signed; hence the cast.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::vector<FieldDeclaration> Template(const json& fields, const std::string& where) {
  if (!fields.is_array() || fields.size() > kMaxFields)
    Fail(where, "not a list of at most 128 fields");
  std::vector<FieldDeclaration> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string at = where + "[" + std::to_string(i) + "]";
    const json& name = Member(fields[i], "name", at);
    const json& type = Member(fields[i], "type", at);
    if (!name.is_string() || !FieldName(name.get<std::string>()))
      Fail(at + ".name", "not a field name (letters, digits and '_', at most 64)");
    if (!type.is_string()) Fail(at + ".type", "not a text");
    auto parsed = win32::eventlog::FieldTypeFromName(type.get<std::string>());
    if (!parsed) Fail(at + ".type", "unknown type '" + type.get<std::string>() + "'");
    out.push_back({name.get<std::string>(), *parsed});
  }
  return out;
}

ProviderDeclaration Provider(const json& p, const std::string& where) {
  if (!p.is_object()) Fail(where, "not an object");
  ProviderDeclaration provider;
  provider.name = Name(Member(p, "name", where), where + ".name");
  const json& guid = Member(p, "guid", where);
  auto parsed = guid.is_string() ? win32::GuidFromText(win32::Utf8ToUtf16(guid.get<std::string>()))
                                 : std::nullopt;
  if (!parsed) Fail(where + ".guid", "not a GUID");
  provider.guid = *parsed;
  provider.channels = Values(p, "channels", "value", 0xFF, where);
  provider.levels = Values(p, "levels", "value", 0xFF, where);
  provider.keywords = Values(p, "keywords", "mask", UINT64_MAX, where);
  // Filled before the events are read, since an event refers to its template by name and unknown
  // names are refused.
  std::map<std::string, std::vector<FieldDeclaration>> templates;
  if (p.contains("templates")) {
    const json& t = p.at("templates");
    if (!t.is_object() || t.size() > kMaxEntries) Fail(where + ".templates", "not an object");
    for (const auto& [name, fields] : t.items())
      templates[name] = Template(fields, where + ".templates." + name);
  }
  // Ids must be unique within one provider whatever their version: id 1 in versions 0 and 1 counts
  // as declared twice.
  std::set<uint64_t> ids;
  const json& events = List(p, "events", where);
  for (size_t i = 0; i < events.size(); ++i) {
    std::string at = where + ".events[" + std::to_string(i) + "]";
    const json& e = events[i];
    EventDeclaration event;
    EVENT_DESCRIPTOR& d = event.descriptor;
    uint64_t id = Number(Member(e, "id", at), 0xFFFF, at + ".id");
    if (!ids.insert(id).second)
      Fail(at + ".id", "event " + std::to_string(id) + " is declared twice");
    d.Id = static_cast<USHORT>(id);
    d.Version = static_cast<UCHAR>(Optional(e, "version", 0xFF, at));
    d.Channel = static_cast<UCHAR>(Optional(e, "channel", 0xFF, at));
    d.Level = static_cast<UCHAR>(Optional(e, "level", 0xFF, at));
    d.Opcode = static_cast<UCHAR>(Optional(e, "opcode", 0xFF, at));
    d.Task = static_cast<USHORT>(Optional(e, "task", 0xFFFF, at));
    d.Keyword = Optional(e, "keywords", UINT64_MAX, at);
    if (e.contains("template")) {
      const json& name = e.at("template");
      if (!name.is_string() || templates.count(name.get<std::string>()) == 0)
        Fail(at + ".template", "names no template of the provider");
      event.fields = templates[name.get<std::string>()];
    }
    provider.events.push_back(std::move(event));
  }
  return provider;
}

}  // namespace

bool ReadManifest(std::string_view text, std::vector<ProviderDeclaration>* out,
                  std::string* error) {
  out->clear();
  // With exceptions turned off, malformed text, the empty text included, gives a discarded value
  // instead of a throw.
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) {
    *error = "not JSON text";
    return false;
  }
  try {
    const json& providers = Member(document, "providers", "manifest");
    if (!providers.is_array() || providers.empty() || providers.size() > kMaxProviders)
      Fail("providers", "not a list of 1 to 256 providers");
    std::set<GUID> guids;
    for (size_t i = 0; i < providers.size(); ++i) {
      std::string at = "providers[" + std::to_string(i) + "]";
      ProviderDeclaration provider = Provider(providers[i], at);
      if (!guids.insert(provider.guid).second) Fail(at + ".guid", "declared twice");
      out->push_back(std::move(provider));
    }
  } catch (const Invalid& invalid) {
    *error = invalid.what;
    // Drops the providers stored before the bad one: if providers[2] fails, the first two go as
    // well.
    out->clear();
    return false;
  } catch (const json::exception& e) {
    *error = e.what();
    out->clear();
    return false;
  }
  return true;
}

}  // namespace eventlog_tool
