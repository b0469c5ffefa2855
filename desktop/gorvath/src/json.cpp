#include "json.h"

#include "imports.h"

namespace gorvath {

using namespace gorvath_imports;

std::string GetStringMember(json_object* object, const char* key) {
  json_object* member = nullptr;
  if (object == nullptr || !json_object_object_get_ex(object, key, &member) ||
      !json_object_is_type(member, jsonc::kTypeString))
    return {};
  const char* text = json_object_get_string(member);
  return text == nullptr ? std::string() : std::string(text);
}

json_object* GetItemsArray(json_object* object, size_t* count) {
  json_object* items = nullptr;
  if (object == nullptr || !json_object_object_get_ex(object, "items", &items)) return nullptr;
  if (count != nullptr && json_object_is_type(items, jsonc::kTypeArray))
    *count = json_object_array_length(items);
  return items;
}

json_object* ParseJson(const std::string& text) { return json_tokener_parse(text.c_str()); }

void ReleaseJson(json_object* object) {
  if (object != nullptr) json_object_put(object);
}

std::string TextWithoutKey(const std::string& text) {
  json_object* copy = ParseJson(text);
  std::string result;
  if (copy != nullptr && json_object_is_type(copy, jsonc::kTypeObject)) {
    json_object_object_del(copy, "key");
    result = json_object_to_json_string(copy);
  }
  ReleaseJson(copy);
  return result;
}

}  // namespace gorvath
